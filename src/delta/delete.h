// Removal of destination entries: one file, symlink or directory tree, for
// --delete and to make way for an entry of another type.
#pragma once

#include <cstdint>

enum delete_flag : int {
  DEL_NO_UID_WRITE = 0x01,   // make the entry owner-writable first
  DEL_RECURSE = 0x02,        // directories are emptied first
  DEL_DIR_IS_EMPTY = 0x04,   // known empty: do not scan it
  DEL_FOR_FILE = 0x08,       // make way for a new regular file
  DEL_FOR_DIR = 0x10,
  DEL_FOR_SYMLINK = 0x20,
  DEL_FOR_DEVICE = 0x40,
  DEL_FOR_SPECIAL = 0x80,
  DEL_FOR_BACKUP = 0x100,
  DEL_MAKE_ROOM = 0x1F8,
};

enum delete_result : int {
  DR_SUCCESS = 0,
  DR_FAILURE = 1,
  DR_AT_LIMIT = 2,
  DR_NOT_EMPTY = 3,
};

struct deletion_state {
  int skipped = 0;  // counted deletions refused by --max-delete
};
extern deletion_state deletion;

// Removes path (of the given mode); directories are emptied first when
// flags has DEL_RECURSE. Returns a DR_ result.
int delete_item(const char* path, uint32_t mode, int flags);
// Empties a directory, leaving what the filter rules protect. DR_ result.
int delete_dir_contents(const char* path, int flags);
// Announces a counted deletion: to the client from a server, else printed,
// and to the log file.
void report_deletion(const char* name, uint32_t mode);
