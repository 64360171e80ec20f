// Guarded file operations: every modifying file-system call of the transfer
// logic goes through these, so that --dry-run, --list-only and read-only
// modules are honoured in one place. Plus the retrying rename and unlink and
// the file copier used when a rename crosses devices.
#pragma once

#include <cstdint>

#include "platform/sys.h"

int do_unlink(const char* path);
int do_rmdir(const char* path);
int do_mkdir(const char* path, uint32_t mode);  // trailing slashes ignored
int do_rename(const char* from, const char* to);
int do_link(const char* existing, const char* new_name);
int do_symlink(const char* target, const char* link_path);
int do_open_for_write(const char* path, unsigned flags, uint32_t mode);
int do_chmod(const char* path, uint32_t mode);
int do_set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
                 uint32_t mtime_ns, bool follow);
int do_mknod(const char* path, uint32_t mode, uint64_t rdev);
int do_ftruncate(int fd, int64_t len);
int do_mkstemp(char* templ, uint32_t mode);

// Reading, where a daemon connection confines names to its module: what a
// link planted in the module would lead out of it fails with EACCES. With
// --open-noatime the file's access time is left alone where the system allows.
int open_for_read(const char* path, unsigned flags);
sys::dir_stream* open_dir(const char* path);

// Removes a file; a busy executable is moved aside to ".korvoNNN" instead.
int unlink_retrying(const char* path);

// Renames from -> to. Returns 0 after a rename, 1 after a copy (different
// devices), -1 or -2 on failure. partial_name is used as the target of a
// cross-device copy when given.
int rename_retrying(const char* from, const char* to, const char* partial_name);

// Copies source to dest. With dest_fd < 0 the data goes to a temporary file
// beside dest that is renamed over it once complete, so the old dest is never
// lost on failure. Returns 0 or -1 (reported as a transfer error).
int copy_file(const char* source, const char* dest, int dest_fd, uint32_t mode);
