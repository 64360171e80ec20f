// The generator's deletion scans: extraneous entries of one destination
// directory, the whole-list pass of --delete-before/--delete-after, and the
// list of deletions that --delete-delay keeps until the end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/filelist/flist.h"

constexpr size_t DELAY_CHUNK = 20480;  // the delete-delay list grows by this much

struct delete_scan_state {
  bool io_error_warned = false;
  // --one-file-system: the devices of the top directories.
  std::vector<uint64_t> top_devices;
  // --delete-delay records: ["!"] mode-in-hex " " path NUL, in memory only,
  // so that nothing outside this process can add to or change them.
  char* delay_buf = nullptr;
  size_t delay_len = 0;
  size_t delay_size = 0;
};
extern delete_scan_state del_scan;
void reset_delete_scan_state();

// Deletes what the sender's list lacks in one destination directory (path
// relative to the destination, dir_entry its list entry). A null path only
// drops the per-directory filter state.
void delete_in_dir(const char* path, const file_entry* dir_entry);

// --delete-during for a directory the generator has just handled: scans a
// content directory, or only switches the per-directory rules to it.
void delete_during_dir(const char* path, const file_entry* dir_entry);

// The --delete-before / --delete-after pass over the first file list.
void full_delete_scan();

// Records one delayed deletion. False when the record cannot be kept.
bool remember_delete(const char* path, uint32_t mode, int flags);
// Deletes every delayed record, each checked first; clears the list.
void run_delayed_deletes();

// Whether a destination-relative path may be deleted: relative, no "." or
// ".." or empty components, and every parent a real directory (a symlink to
// one only with --keep-dirlinks), so nothing outside the destination is hit.
bool delete_path_is_safe(const char* path);
