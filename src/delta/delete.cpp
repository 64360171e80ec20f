// Removal of one destination entry (recursively for directories), counted
// for --delete or silent when it makes way for a new entry.
#include "src/delta/delete.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/backup.h"
#include "src/delta/xfer.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Shared with callers so they can read how many deletions --max-delete refused.
deletion_state deletion;

// Masks out the backup bit from the make-room group, so only a single type bit names a type. It
// returns null for no type bit or several.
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

// Builds a log item marked as gone and formats it with the "del." tag.
static void log_deletion_line(int code, const char* format, const char* name, uint32_t mode) {
  log_item item;
  item.name = name;
  item.mode = mode;
  item.item_flags = CHG_GONE;
  format_log_line(code, format, "del.", item);
}

// There are two independent outputs: the client or terminal line (with INFO_DEL or an out format),
// and the log-file line, which is skipped on dry runs.
void report_deletion(const char* name, uint32_t mode) {
  if (info_gte(INFO_DEL, 1) || settings.out_format) {
    size_t len = std::strlen(name);
    // A server speaking protocol 29+ sends the name as a message for the client to print, as long
    // as it fits.
    if (role.am_server && proto.negotiated_protocol >= 29 && len < MAXPATHLEN) {
      // A directory's name travels with its terminator.
      send_msg(MSG_DELETION, name, len + (sys::is_dir(mode) ? 1 : 0), 0);
    } else {
      // The user's format is used only when it contains %i or %o. Otherwise the plain "deleting
      // %n" line is printed.
      const char* fmt = settings.out_format && (format_has_escape(settings.out_format, 'i') ||
                                                format_has_escape(settings.out_format, 'o'))
                            ? settings.out_format
                            : "deleting %n";
      log_deletion_line(LC_CLIENT, fmt, name, mode);
    }
  }
  if (!settings.dry_run && (settings.log_file || !logs.log_file_name.empty()))
    log_deletion_line(LC_LOG, settings.log_file_format ? settings.log_file_format : "deleting %n",
                      name, mode);
}

// Regular files add only to the total. Every other type also bumps its own counter.
static void count_deletion(uint32_t mode) {
  item_counts& d = totals.deleted_counts;
  d.total++;
  if (sys::is_dir(mode)) d.dirs++;
  else if (sys::is_lnk(mode)) d.symlinks++;
  else if (sys::is_chr(mode) || sys::is_blk(mode)) d.devices++;
  else if (!sys::is_reg(mode)) d.specials++;
}

// Whether name already carries the backup suffix (then no backup is made of
// it when backups live beside the files).
static bool is_backup_name(const char* name) {
  // Defaults to "~". An empty suffix never matches, and the name must be longer than the suffix,
  // so a name of just "~" is not a backup.
  const char* suffix = settings.backup_suffix ? settings.backup_suffix : "~";
  size_t n = std::strlen(name), s = std::strlen(suffix);
  return s && n > s && std::strcmp(name + n - s, suffix) == 0;
}

// Empties a directory. Names the filter rules exclude (perishable rules do
// not count here) stay and keep the directory; so do mount points.
int delete_dir_contents(const char* path, int flags) {
  if (debug_gte(DEBUG_DEL, 3))
    msg_printf(LC_INFO, "delete_dir_contents(%s) flags=%d\n", path, flags);
  sys::file_stat dir_st;
  if (sys::lstat(path, &dir_st) < 0) return errno == ENOENT ? DR_SUCCESS : DR_NOT_EMPTY;
  if (!sys::is_dir(dir_st.mode)) return DR_NOT_EMPTY;

  size_t plen = std::strlen(path);
  // Every path from here reaches leave_dir_rules below, so the rule state is always restored.
  dir_rules_state* saved = enter_dir_rules(path, plen);
  int result = DR_SUCCESS;
  struct child {
    std::string name;
    sys::file_stat st;
  };
  // Children are gathered and the stream closed before any of them is removed.
  std::vector<child> kids;
  sys::dir_stream* d = open_dir(path);
  if (!d) {
    if (errno != ENOENT) {
      msg_oserror(LC_ERROR_XFER, errno, "opendir %s failed", full_fname(path));
      result = DR_NOT_EMPTY;
    }
  } else {
    // Inside "." the bare names are used, without a "./" prefix.
    bool dot = std::strcmp(path, ".") == 0;
    while (const char* n = sys::readdir(d)) {
      if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
      std::string full = dot ? std::string(n) : std::string(path) + "/" + n;
      if (full.size() >= MAXPATHLEN) {
        msg_printf(LC_ERROR_XFER, "skipping overly long name: %s/%s\n", path, n);
        result = DR_NOT_EMPTY;
        continue;
      }
      sys::file_stat st;
      if (sys::lstat(full.c_str(), &st) < 0) {
        if (errno != ENOENT) result = DR_NOT_EMPTY;
        continue;
      }
      if (is_filtered_out(full.c_str(), sys::is_dir(st.mode) ? IS_DIR_NAME : IS_FILE_NAME,
                          FILTER_ALL)) {
        result = DR_NOT_EMPTY;  // protected
        continue;
      }
      kids.push_back({full, st});
    }
    sys::closedir(d);
  }

  // Without DEL_RECURSE, any surviving child leaves the directory not empty.
  if (!kids.empty() && !(flags & DEL_RECURSE)) result = DR_NOT_EMPTY;
  if (!kids.empty() && (flags & DEL_RECURSE)) {
    // Each entry is a deletion of its own: counted, reported, limited.
    int child_flags = (flags & ~(DEL_RECURSE | DEL_MAKE_ROOM | DEL_NO_UID_WRITE)) | DEL_DIR_IS_EMPTY;
    // Walks the gathered list from the end.
    for (size_t i = kids.size(); i-- > 0;) {
      const char* cp = kids[i].name.c_str();
      const sys::file_stat& st = kids[i].st;
      if (sys::is_dir(st.mode) && st.dev != dir_st.dev) {
        if (debug_gte(DEBUG_DEL, 1))
          msg_printf(LC_INFO, "mount point, %s, pins parent directory\n", cp);
        result = DR_NOT_EMPTY;
        continue;
      }
      // Makes a non-root user's own read-only entries owner-writable first. Directories get 0700
      // so that their contents can be listed and removed.
      if (!settings.am_root && st.uid == sys::getuid() && !(st.mode & 0200))
        do_chmod(cp, (st.mode | (sys::is_dir(st.mode) ? 0700 : 0200)) & 07777);
      if (sys::is_dir(st.mode)) {
        int r = delete_dir_contents(cp, child_flags | DEL_RECURSE);
        // Reaching the deletion limit ends the whole walk and passes DR_AT_LIMIT up to every
        // caller.
        if (r == DR_AT_LIMIT) {
          result = DR_AT_LIMIT;
          break;
        }
        if (r != DR_SUCCESS) {
          result = DR_NOT_EMPTY;
          continue;
        }
      }
      int r = delete_item(cp, st.mode, child_flags);
      if (r == DR_AT_LIMIT) {
        result = DR_AT_LIMIT;
        break;
      }
      if (r != DR_SUCCESS) result = DR_NOT_EMPTY;
    }
  }
  leave_dir_rules(saved);
  if (result == DR_NOT_EMPTY)
    msg_printf(LC_INFO, "cannot delete non-empty directory: %s\n", path);
  return result;
}

int delete_item(const char* path, uint32_t mode, int flags) {
  if (debug_gte(DEBUG_DEL, 2))
    msg_printf(LC_INFO, "delete_item(%s) mode=%o flags=%d\n", path, (unsigned)mode, flags);
  // Caller-requested make-writable step, done before any removal attempt.
  if (flags & DEL_NO_UID_WRITE)
    do_chmod(path, (mode | (sys::is_dir(mode) ? 0700 : 0200)) & 07777);

  int result;
  const char* what = sys::is_dir(mode) ? "rmdir" : "unlink";
  // Perishable rules are switched off while the directory is emptied, so only non-perishable
  // filter rules protect a name. The old value is restored afterwards.
  if (sys::is_dir(mode) && !(flags & DEL_DIR_IS_EMPTY)) {
    int saved = filters.ignore_perishable;
    filters.ignore_perishable = 1;
    result = delete_dir_contents(path, flags);
    filters.ignore_perishable = saved;
    if (result == DR_AT_LIMIT) return result;
    // Skips the removal, but a make-room caller still gets the "could not make way" message.
    if (result == DR_NOT_EMPTY) goto check_make_way;
  }

  // The limit covers only counted deletions, not make-room ones. Checking before removal keeps the
  // total at or below --max-delete; a negative value means no limit. With --max-delete=0 the first
  // counted deletion is refused.
  if (!(flags & DEL_MAKE_ROOM) && settings.max_delete >= 0 &&
      totals.deleted_counts.total >= settings.max_delete) {
    deletion.skipped++;
    return DR_AT_LIMIT;
  }

  {
    int r;
    if (sys::is_dir(mode)) {
      r = do_rmdir(path);
    } else if (backups_in_force() > 0 && !(flags & DEL_FOR_BACKUP) &&
               (settings.backup_dir || !is_backup_name(path))) {
      what = "make_backup";
      int b = make_backup(path, true);
      if (b == BACKUP_FAILED) {
        r = -1;
        // Supplies EIO when make_backup left errno at 0, so the error message names a cause.
        if (!errno) errno = EIO;
      } else if (b == BACKUP_RENAMED) {
        r = 0;
      } else {
        // Any other backup result still needs the original removed.
        what = "unlink";
        r = unlink_retrying(path);
      }
    } else {
      r = unlink_retrying(path);
    }
    // An entry that vanished meanwhile counts as success, but it is neither reported nor counted.
    if (r == 0 || errno == ENOENT) {
      if (r == 0 && !(flags & DEL_MAKE_ROOM)) {
        report_deletion(path, mode);
        count_deletion(mode);
      }
      return DR_SUCCESS;
    }
    // A directory that refills or keeps protected entries is reported as not empty rather than as
    // a failure.
    if (sys::is_dir(mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
      msg_printf(LC_INFO, "cannot delete non-empty directory: %s\n", path);
      result = DR_NOT_EMPTY;
    } else {
      msg_oserror(LC_ERROR_XFER, errno, "delete_file: %s(%s) failed", what, full_fname(path));
      result = DR_FAILURE;
    }
  }

check_make_way:
  // Exactly one make-way reason bit must be set. Any other combination ends the run.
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
