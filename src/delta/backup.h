// Backups of files that are about to be replaced or deleted (--backup,
// --suffix, --backup-dir).
#pragma once

#include <cstddef>

enum backup_result : int {
  BACKUP_FAILED = 0,
  BACKUP_RENAMED = 1,  // the file is gone from its place
  BACKUP_KEPT = 2,     // linked or copied: the file is still in place
  BACKUP_NOTHING = 3,  // no such file, or nothing that can be backed up
};

// The backup name of path (out holds 1024 bytes). With --backup-dir the
// missing directories below it are created. False when there is none.
bool backup_path_for(const char* path, char* out);

// Backs up path; with prefer_rename the file is moved to the backup name.
int make_backup(const char* path, bool prefer_rename);
