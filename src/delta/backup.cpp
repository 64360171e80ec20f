// Backup naming and making: rename, hard link or copy to the path plus the
// suffix, or to the same path below the backup directory.
#include "src/delta/backup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// Makes the directory levels between the backup directory and the backup
// name. Levels of the source path that exist give their permissions.
static bool make_backup_dirs(const char* backup_name, const char* path) {
  // The backup directory is made first; an existing one is fine. Then each '/' in the name past
  // that root ends a level: a non-directory there is removed, the level is made, and its
  // permissions come from the same relative part of path. With backup_dir "bak/" and path "a/b/c",
  // level "bak/a" takes the permissions of "a".
  size_t root = std::strlen(settings.backup_dir);
  if (do_mkdir(settings.backup_dir, 0777) < 0 && errno != EEXIST) {
    msg_oserror(LC_ERROR_XFER, errno, "backup mkdir %s failed", full_fname(settings.backup_dir));
    return false;
  }
  std::string name = backup_name;
  for (size_t i = root; i < name.size(); i++) {
    if (name[i] != '/') continue;
    std::string level = name.substr(0, i);
    sys::file_stat st;
    if (sys::lstat(level.c_str(), &st) == 0) {
      // A level that is already a directory is kept as it is, permissions included.
      if (sys::is_dir(st.mode)) continue;
      if (do_unlink(level.c_str()) < 0) {
        msg_oserror(LC_ERROR_XFER, errno, "backup lstat %s failed", full_fname(level.c_str()));
        return false;
      }
    } else if (errno != ENOENT) {
      msg_oserror(LC_ERROR_XFER, errno, "backup lstat %s failed", full_fname(level.c_str()));
      return false;
    }
    if (do_mkdir(level.c_str(), 0777) < 0 && errno != EEXIST) {
      msg_oserror(LC_ERROR_XFER, errno, "backup mkdir %s failed", full_fname(level.c_str()));
      return false;
    }
    // The matching source level: the same relative part of path.
    std::string source = std::string(path).substr(0, i - root);
    sys::file_stat sst;
    if (sys::stat(source.c_str(), &sst) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "backup stat %s failed", full_fname(source.c_str()));
      // A source level that cannot be stat'd is reported but does not stop the backup.
      continue;
    }
    do_chmod(level.c_str(), sst.mode & 07777);
  }
  return true;
}

bool backup_path_for(const char* path, char* out) {
  // With no suffix set, "~" is used.
  const char* suffix = settings.backup_suffix ? settings.backup_suffix : "~";
  int n;
  if (settings.backup_dir && *settings.backup_dir) {
    const char* dir = settings.backup_dir;
    // A separating slash is added only when the directory lacks a trailing one.
    bool slash = dir[std::strlen(dir) - 1] == '/';
    n = std::snprintf(out, MAXPATHLEN, "%s%s%s%s", dir, slash ? "" : "/", path, suffix);
  } else {
    n = std::snprintf(out, MAXPATHLEN, "%s%s", path, suffix);
  }
  // A negative result or one of MAXPATHLEN or more means the name was cut, so it is refused.
  if (n < 0 || (size_t)n >= MAXPATHLEN) {
    msg_printf(LC_ERROR_XFER, "backup filename too long\n");
    return false;
  }
  if (settings.backup_dir && *settings.backup_dir && !make_backup_dirs(out, path)) return false;
  return true;
}

// Removes what stands at the backup name so that a retry can take it.
static bool clear_backup_name(const char* name) {
  sys::file_stat st;
  // An absent name counts as cleared; a directory is removed only if empty.
  if (sys::lstat(name, &st) < 0) return errno == ENOENT;
  if (sys::is_dir(st.mode)) return do_rmdir(name) == 0;
  return do_unlink(name) == 0;
}

static int copy_for_backup(const char* path, const char* bak, const sys::file_stat& st) {
  // A symlink is recreated at the backup name from its target instead of being copied; without
  // link preservation nothing is backed up.
  if (sys::is_lnk(st.mode)) {
    if (!settings.preserve_links) return BACKUP_NOTHING;
    char target[MAXPATHLEN];
    sys::ssize n = sys::readlink(path, target, sizeof target - 1);
    if (n < 0) {
      if (info_gte(INFO_SYMSAFE, 1))
        msg_printf(LC_INFO, "not backing up symlink with unreadable target \"%s\"\n", path);
      // An unreadable or unsafe target makes no backup, yet reports BACKUP_KEPT, so the caller
      // goes on.
      return BACKUP_KEPT;
    }
    target[n] = '\0';
    if (settings.safe_symlinks && symlink_escapes_tree(target, path)) {
      if (info_gte(INFO_SYMSAFE, 1))
        msg_printf(LC_INFO, "not backing up unsafe symlink \"%s\" -> \"%s\"\n", path, target);
      return BACKUP_KEPT;
    }
    if (do_symlink(target, bak) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "link %s -> \"%s\"", full_fname(path), bak);
      return BACKUP_FAILED;
    }
    if (debug_gte(DEBUG_BACKUP, 1))
      msg_printf(LC_INFO, "make_backup: SYMLINK %s successful.\n", path);
    return BACKUP_KEPT;
  }
  if (!sys::is_reg(st.mode)) {
    if (info_gte(INFO_NONREG, 1))
      msg_printf(LC_INFO, "make_bak: skipping non-regular file %s\n", path);
    return BACKUP_NOTHING;
  }
  // A regular file is copied, then given its original permissions and times.
  if (copy_file(path, bak, -1, st.mode) < 0) {
    msg_oserror(LC_ERROR_XFER, errno, "keep_backup failed: %s -> \"%s\"", full_fname(path), bak);
    return BACKUP_FAILED;
  }
  do_chmod(bak, st.mode & 07777);
  do_set_times(bak, st.atime, st.atime_ns, st.mtime, st.mtime_ns, true);
  if (debug_gte(DEBUG_BACKUP, 1)) msg_printf(LC_INFO, "make_backup: COPY %s successful.\n", path);
  return BACKUP_KEPT;
}

int make_backup(const char* path, bool prefer_rename) {
  sys::file_stat st;
  // Nothing at the path means nothing to back up.
  if (sys::lstat(path, &st) < 0) return BACKUP_NOTHING;
  char bak[MAXPATHLEN];
  if (!backup_path_for(path, bak)) return BACKUP_FAILED;

  int result = BACKUP_FAILED;
  // Up to two attempts: a rename, or a hard link for regular files. When the backup name is taken
  // (EEXIST, EISDIR or ENOTEMPTY), the first attempt clears it and the second retries.
  for (int attempt = 0; attempt < 2 && result == BACKUP_FAILED; attempt++) {
    if (prefer_rename) {
      if (do_rename(path, bak) == 0) {
        if (debug_gte(DEBUG_BACKUP, 1))
          msg_printf(LC_INFO, "make_backup: RENAME %s successful.\n", path);
        result = BACKUP_RENAMED;
      }
    } else if (sys::is_reg(st.mode)) {
      if (do_link(path, bak) == 0) {
        if (debug_gte(DEBUG_BACKUP, 1))
          msg_printf(LC_INFO, "make_backup: HLINK %s successful.\n", path);
        result = BACKUP_KEPT;
      } else if (errno != EEXIST && errno != EISDIR) {
        // No link possible: copied below, so the file never leaves its
        // place before its replacement is renamed over it.
        break;
      }
    } else {
      break;  // not linkable: copied below
    }
    if (result != BACKUP_FAILED) break;
    if (errno != EEXIST && errno != EISDIR && errno != ENOTEMPTY) break;
    if (attempt == 0 && !clear_backup_name(bak)) break;
  }
  // Every failed route falls back to a copy: whatever stands at the backup name is cleared and the
  // path is stat'd afresh first.
  if (result == BACKUP_FAILED) {
    if (sys::lstat(bak, &st) == 0) clear_backup_name(bak);
    sys::lstat(path, &st);
    result = copy_for_backup(path, bak, st);
  }
  // When path and backup name were already two links to one file, the rename leaves the path in
  // place, so it is unlinked here.
  if (result == BACKUP_RENAMED && !sys::is_dir(st.mode) && st.nlink > 1) {
    // A rename between two names of one file changes nothing.
    sys::file_stat now;
    if (sys::lstat(path, &now) == 0) do_unlink(path);
  }
  if (result == BACKUP_RENAMED || result == BACKUP_KEPT) {
    if (info_gte(INFO_BACKUP, 1)) msg_printf(LC_INFO, "backed up %s to %s\n", path, bak);
  }
  return result;
}
