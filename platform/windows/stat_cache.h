// Prefetching of lstat results by worker threads while a tree is scanned.
#pragma once

#include <string>
#include <vector>

#include "platform/sys.h"

namespace sys::win {

constexpr int STAT_CACHE_MISS = -2;

// The stat core shared with the workers (nofollow: lstat).
int stat_wide(const std::wstring& wpath, bool nofollow, file_stat* st);
// Names of a directory (with "." and ".."); 0 or -1 with errno.
int list_directory(const std::wstring& dir, std::vector<std::wstring>* out);

// Forgets everything: every call that changes the tree calls it first.
void stat_cache_discard();
// A prefetched lstat result (0, or -1 with errno), or STAT_CACHE_MISS.
int stat_cache_lookup(const std::wstring& wpath, file_stat* st);
// A listing of dir made less than 10 seconds ago, reused by opendir.
bool stat_cache_listing(const std::wstring& dir, std::vector<std::wstring>* names);
// Registers a fresh listing and queues lstat jobs for its entries; starts
// the workers at the first call unless "KORVO_STAT_THREADS" is 0.
void stat_cache_register(const std::wstring& dir, const std::vector<std::wstring>& names);
// Worker threads started so far (for tests).
int stat_cache_workers();

}  // namespace sys::win
