// Removal of one destination entry (recursively for directories), counted
// for --delete or silent when it makes way for a new entry.
#include "src/delta/delete.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/options/levels_state.h"
#include "src/options/settings_state.h"
#include "src/roles/cleanup.h"
#include "src/roles/role_state.h"
#include "src/roles/totals_state.h"
#include "src/util/fileops.h"
#include "src/util/log.h"
#include "src/util/paths.h"

deletion_state deletion;

static const char* make_way_type(int flags) {
  switch (flags & (DEL_MAKE_ROOM & ~DEL_FOR_BACKUP)) {
    case DEL_FOR_FILE: return "regular file";
    case DEL_FOR_DIR: return "directory";
    case DEL_FOR_SYMLINK: return "symlink";
    case DEL_FOR_DEVICE: return "device file";
    case DEL_FOR_SPECIAL: return "special file";
  }
  return nullptr;
}

// Empties a directory. Entries on another device pin it (mount points).
static int delete_dir_contents(const char* path, int flags) {
  if (debug_gte(DEBUG_DEL, 3))
    msg_printf(LC_INFO, "delete_dir_contents(%s) flags=%d\n", path, flags);
  // Per-directory filter rules that protect names are applied by the
  // deletion scans; a plain removal sees every entry.
  sys::file_stat dir_st;
  if (sys::lstat(path, &dir_st) < 0) return errno == ENOENT ? DR_SUCCESS : DR_NOT_EMPTY;
  sys::dir_stream* d = sys::opendir(path);
  if (!d) return errno == ENOENT ? DR_SUCCESS : DR_NOT_EMPTY;
  std::vector<std::string> names;
  while (const char* n = sys::readdir(d)) names.emplace_back(n);
  sys::closedir(d);
  if (names.empty()) return DR_SUCCESS;
  if (!(flags & DEL_RECURSE)) return DR_NOT_EMPTY;

  int result = DR_SUCCESS;
  int child_flags = (flags & ~(DEL_DIR_IS_EMPTY | DEL_NO_UID_WRITE)) | DEL_RECURSE;
  for (size_t i = names.size(); i-- > 0;) {
    std::string child = std::string(path) + "/" + names[i];
    if (child.size() >= MAXPATHLEN) {
      result = DR_NOT_EMPTY;
      continue;
    }
    sys::file_stat st;
    if (sys::lstat(child.c_str(), &st) < 0) {
      if (errno != ENOENT) result = DR_NOT_EMPTY;
      continue;
    }
    if (sys::is_dir(st.mode) && st.dev != dir_st.dev) {
      if (debug_gte(DEBUG_DEL, 1))
        msg_printf(LC_INFO, "mount point, %s, pins parent directory\n", child.c_str());
      result = DR_NOT_EMPTY;
      continue;
    }
    int f = child_flags;
    if (!settings.am_root && st.uid == sys::getuid() && !(st.mode & 0200)) f |= DEL_NO_UID_WRITE;
    if (delete_item(child.c_str(), st.mode, f) != DR_SUCCESS) result = DR_NOT_EMPTY;
  }
  return result;
}

int delete_item(const char* path, uint32_t mode, int flags) {
  if (debug_gte(DEBUG_DEL, 2))
    msg_printf(LC_INFO, "delete_item(%s) mode=%o flags=%d\n", path, (unsigned)mode, flags);
  if (flags & DEL_NO_UID_WRITE)
    do_chmod(path, (mode | (sys::is_dir(mode) ? 0700 : 0200)) & 07777);

  int result;
  const char* what = sys::is_dir(mode) ? "rmdir" : "unlink";
  if (sys::is_dir(mode) && !(flags & DEL_DIR_IS_EMPTY)) {
    result = delete_dir_contents(path, flags);
    if (result == DR_AT_LIMIT) return result;
    if (result == DR_NOT_EMPTY) {
      msg_printf(LC_INFO, "cannot delete non-empty directory: %s\n", path);
      goto check_make_way;
    }
  }

  if (!(flags & DEL_MAKE_ROOM) && settings.max_delete >= 0 &&
      totals.deleted_counts.total >= settings.max_delete) {
    deletion.skipped++;
    return DR_AT_LIMIT;
  }

  // Backups of deleted files (--backup) are made here once they exist.
  {
    int r = sys::is_dir(mode) ? do_rmdir(path) : unlink_retrying(path);
    if (r == 0 || errno == ENOENT) {
      if (r == 0 && !(flags & DEL_MAKE_ROOM)) {
        // The lead wires the "deleting" item line (with CHG_GONE) here.
        if (info_gte(INFO_DEL, 1))
          msg_printf(LC_INFO, "deleting %s%s\n", path, sys::is_dir(mode) ? "/" : "");
        totals.deleted_counts.total++;
        if (sys::is_dir(mode)) totals.deleted_counts.dirs++;
        else if (sys::is_lnk(mode)) totals.deleted_counts.symlinks++;
        else if (sys::is_chr(mode) || sys::is_blk(mode)) totals.deleted_counts.devices++;
        else if (!sys::is_reg(mode)) totals.deleted_counts.specials++;
      }
      return DR_SUCCESS;
    }
    if (sys::is_dir(mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
      msg_printf(LC_INFO, "cannot delete non-empty directory: %s\n", path);
      result = DR_NOT_EMPTY;
    } else {
      msg_oserror(LC_ERROR_XFER, errno, "delete_file: %s(%s) failed", what, full_fname(path));
      result = DR_FAILURE;
    }
  }

check_make_way:
  if (flags & DEL_MAKE_ROOM) {
    const char* type = make_way_type(flags);
    int reasons = 0;
    for (int bit = DEL_FOR_FILE; bit <= DEL_FOR_BACKUP; bit <<= 1) reasons += (flags & bit) != 0;
    if (reasons != 1) {
      msg_printf(LC_ERROR, "delete_item: invalid make-way flags %d\n", flags);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    msg_printf(LC_ERROR_XFER, "could not make way for %s %s: %s\n",
               flags & DEL_FOR_BACKUP ? "backup" : "new", type ? type : "file", path);
  }
  return result;
}
