// Building file lists from the source tree and sending them, receiving them
// back into identical lists, and listing one local directory on demand.
#include "src/filelist/flist_build.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/filelist/flist_increc.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/uidlist.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

static constexpr int PATH_BUF = (int)MAXPATHLEN;

// Wall-clock milliseconds from whole seconds plus microseconds; for example sec=10 and usec=2500
// give 10002. Used to time building the list and writing its end.
static int64_t now_ms() {
  int64_t sec = 0;
  int32_t usec = 0;
  sys::time_of_day(&sec, &usec);
  return sec * 1000 + usec / 1000;
}

static bool module_rules_present() { return filters.module_rules.head != nullptr; }

// A negative value means undecided. The first call settles it, and later calls keep that answer.
// Progress is shown only for a non-incremental, non-server run that transfers directories at
// INFO_FLIST level 1 or above.
static void decide_list_progress() {
  if (flist_build.show_list_progress >= 0) return;
  flist_build.show_list_progress = !flist_run.wire.incremental && !role.am_server &&
                                   settings.xfer_dirs > 0 && info_gte(INFO_FLIST, 1);
}

// Ends the line opened by "building file list ... " or "receiving file list ... ". At INFO_FLIST
// level 2 it prints the count: 1 gives "1 file to consider" and 5 gives "5 files to consider",
// because the " " or "s " string carries the space.
static void close_list_progress(const file_list* list) {
  if (!flist_build.show_list_progress) return;
  if (!info_gte(INFO_FLIST, 2)) {
    msg_printf(LC_INFO, "done\n");
  } else {
    msg_printf(LC_INFO, "%s file%sto consider\n", format_count(list->count, settings.human_readable),
               list->count == 1 ? " " : "s ");
  }
  flist_build.progress_line_open = false;
}

// Tallies one kind counter per entry sent or received. Regular files match no branch and are not
// counted here.
static void count_kind(uint32_t mode) {
  if (sys::is_dir(mode))
    totals.file_counts.dirs++;
  else if (sys::is_lnk(mode))
    totals.file_counts.symlinks++;
  else if (sys::is_chr(mode) || sys::is_blk(mode))
    totals.file_counts.devices++;
  else if (sys::is_fifo(mode) || sys::is_sock(mode))
    totals.file_counts.specials++;
}

// Directory strings outlive every list: each is made once and kept.
static const char* keep_string(const char* s, size_t len) {
  // The copy is never freed. Entries keep pointers to it as dir_part or source root, and
  // enter_source_dir compares those pointers before it compares text.
  char* copy = new_array(char, len + 1);
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// ---- status ----------------------------------------------------------------------

static int stat_following(const char* path, sys::file_stat* st, bool follow_links,
                          bool follow_dirlinks, const dir_entry_ref* in = nullptr) {
  // With a directory reference the descriptor-relative call is used, so a name read from an open
  // directory stream is resolved through that directory and not through the path again.
  auto do_stat = [&](sys::file_stat* out) {
    return in ? sys::stat_in(in->dir, path, in->base, out) : sys::stat(path, out);
  };
  // Following every link uses plain stat, so a dangling link fails here with the stat error.
  if (follow_links) return do_stat(st);
  // Otherwise the link itself is examined. With follow_dirlinks, a link whose target is a
  // directory takes the target's status. A link to a non-directory, or a broken link, keeps its
  // own lstat result and still returns 0.
  if ((in ? sys::lstat_in(in->dir, path, in->base, st) : sys::lstat(path, st)) < 0) return -1;
  if (follow_dirlinks && sys::is_lnk(st->mode)) {
    sys::file_stat target;
    if (do_stat(&target) == 0 && sys::is_dir(target.mode)) *st = target;
  }
  return 0;
}

// Follows links according to the global --copy-links setting.
int link_stat(const char* path, sys::file_stat* st, bool follow_dirlinks) {
  return stat_following(path, st, settings.copy_links != 0, follow_dirlinks);
}

int readlink_stat(const char* path, sys::file_stat* st, char* target, bool follow_links,
                  const dir_entry_ref* in_dir) {
  // Cleared first, so a non-link leaves an empty target.
  if (target) target[0] = '\0';
  if (stat_following(path, st, follow_links, settings.copy_dirlinks != 0, in_dir) < 0) return -1;
  if (target && sys::is_lnk(st->mode)) {
    // At most PATH_BUF-1 bytes are read and the terminator is added by hand, because readlink does
    // not write one.
    sys::ssize n = in_dir ? sys::readlink_in(in_dir->dir, path, in_dir->base, target, PATH_BUF - 1)
                          : sys::readlink(path, target, PATH_BUF - 1);
    if (n < 0) return -1;
    target[n] = '\0';
  }
  return 0;
}

void report_dir_vanished(const char* path) {
  // errno is saved before any message call can change it. ENOENT counts as a vanished directory
  // with a warning; any other error sets the general error bit.
  int err = errno;
  if (err == ENOENT) {
    io_error_word |= ERRBIT_VANISHED;
    msg_printf(LC_WARNING, "%s has vanished: %s\n", "directory", full_fname(path));
  } else {
    io_error_word |= ERRBIT_GENERAL;
    msg_oserror(LC_ERROR_XFER, err, "link_stat %s failed", full_fname(path));
  }
}

// ---- argument splitting -------------------------------------------------------

static bool has_dotdot_component(const char* s) {
  // Tests the start of each component, at the string start and after every slash. "a/../b" matches
  // at "../b"; "a..b" and "x/..." do not, since the third byte must be '/' or the end.
  for (const char* p = s; *p;) {
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2])) return true;
    const char* slash = std::strchr(p, '/');
    if (!slash) break;
    p = slash + 1;
  }
  return false;
}

static void append_or_die(char* buf, const char* tail) {
  // Needs len+add+1 bytes within PATH_BUF, because the tail's terminator is copied too.
  size_t len = std::strlen(buf), add = std::strlen(tail);
  if (len + add >= (size_t)PATH_BUF) report_overflow("send_file_list", __FILE__, __LINE__);
  std::memcpy(buf + len, tail, add + 1);
}

// Splits one source argument into a directory to enter and a name to list, and returns the kind.
// dir_buf is static, so *dir_part stays valid only until the next call; *name points into buf,
// which may be rewritten here.
int split_source_arg(char* buf, char** dir_part, char** name) {
  static char dir_buf[PATH_BUF];
  *dir_part = nullptr;
  int kind = ARG_PLAIN;
  // In relative mode "/./" marks where the transferred path begins: "src/./a/b" gives dir "src"
  // and name "a/b". A leading "/./" gives dir "/".
  if (settings.relative_paths > 0) {
    char* fn = buf;
    if (char* p = std::strstr(buf, "/./")) {
      if (p == buf) {
        std::strcpy(dir_buf, "/");
      } else {
        std::memcpy(dir_buf, buf, (size_t)(p - buf));
        dir_buf[p - buf] = '\0';
        tidy_path(dir_buf, 0);
      }
      *dir_part = dir_buf;
      fn = p + 3;
      while (*fn == '/') fn++;
    }
    // A name starting "./" with more after it moves state 0 to -1, so send_file_list adds a "."
    // entry before this argument's entries.
    if (fn[0] == '.' && fn[1] == '/' && fn[2] && flist_build.implied_dot_state == 0)
      flist_build.implied_dot_state = -1;
    int len = tidy_path(fn, TIDY_KEEP_TRAILING_SLASH | TIDY_DROP_TRAILING_DOT);
    // A tidied name of one byte is the root or the current directory: "/" becomes "/.", and both
    // count as dot directories.
    if (len == 1) {
      if (fn[0] == '/') {
        std::strcpy(fn, "/.");
        kind = ARG_DOT_DIR;
      } else if (fn[0] == '.') {
        kind = ARG_DOT_DIR;
      }
    } else if (len > 1 && fn[len - 1] == '/') {
      fn[len - 1] = '\0';
      kind = ARG_TRAILING_SLASH;
    }
    // In relative mode a ".." component anywhere ends the run with a syntax error.
    if (has_dotdot_component(fn)) {
      msg_printf(LC_ERROR, "found \"..\" dir in relative path: %s\n", fn);
      exit_cleanup(EXIT_SYNTAX);
    }
    if (!*fn) {
      std::strcpy(fn, ".");
      kind = ARG_DOT_DIR;
    }
    *name = fn;
    return kind;
  }

  // Non-relative names are normalized to end in "." when they name a directory's contents. ""
  // becomes ".", "dir/" becomes "dir/.", "./" becomes ".", ".." becomes "../.", and "a/.." becomes
  // "a/../.".
  size_t len = std::strlen(buf);
  if (!len) {
    std::strcpy(buf, ".");
    kind = ARG_DOT_DIR;
  } else if (buf[len - 1] == '/') {
    if (len == 2 && buf[0] == '.')
      std::strcpy(buf, ".");
    else
      append_or_die(buf, ".");
    kind = ARG_DOT_DIR;
  } else if (!std::strcmp(buf, "..") || (len >= 3 && !std::strcmp(buf + len - 3, "/.."))) {
    append_or_die(buf, "/.");
    kind = ARG_DOT_DIR;
  } else if (!std::strcmp(buf, ".") || (len >= 2 && !std::strcmp(buf + len - 2, "/."))) {
    kind = ARG_DOT_DIR;
  }
  // The split is at the last slash. Without one there is no directory part and the whole buffer is
  // the name.
  char* slash = std::strrchr(buf, '/');
  if (!slash) {
    *name = buf;
    return kind;
  }
  // "/x" gives directory "/" and name "x".
  if (slash == buf) {
    std::strcpy(dir_buf, "/");
  } else {
    std::memcpy(dir_buf, buf, (size_t)(slash - buf));
    dir_buf[slash - buf] = '\0';
  }
  *dir_part = dir_buf;
  *name = slash + 1;
  // An empty name after the last slash is replaced by ".", written over the slash position;
  // dir_buf already holds its own copy of the directory.
  if (!**name) {
    *name = slash;  // reuse the buffer tail for "."
    std::strcpy(*name, ".");
    kind = ARG_DOT_DIR;
  }
  return kind;
}

// ---- source directories ----------------------------------------------------------

static void reset_to_start_dir() { change_dir(flist_build.start_dir, CD_SKIP_CHDIR); }

// Tests each leading prefix that ends at a slash, and then the whole path, against the module
// rules. "a/b/c" tests "a", "a/b" and "a/b/c". A path too long for the buffer is not treated as
// excluded.
static bool dir_excluded_by_module(const char* dir) {
  if (!module_rules_present()) return false;
  char tmp[PATH_BUF];
  size_t len = std::strlen(dir);
  if (len >= sizeof tmp) return false;
  std::memcpy(tmp, dir, len + 1);
  for (size_t i = 1; i <= len; i++) {
    if (i < len && tmp[i] != '/') continue;
    char save = tmp[i];
    tmp[i] = '\0';
    bool out = is_filtered_out(tmp, IS_DIR_NAME, FILTER_MODULE);
    tmp[i] = save;
    if (out) return true;
  }
  return false;
}

// Makes dir, or the entry's source root, the current source directory and changes into it,
// returning true when already there. With is_new the text is copied once with keep_string;
// otherwise the given string is already kept and is stored by pointer.
bool enter_source_dir(file_entry* e, const char* dir, int len, bool is_new) {
  const char* cand;
  if (is_new && dir) {
    if (len < 0) len = (int)std::strlen(dir);
    // Same length and bytes as the current source directory: no copy is kept and no directory
    // change is made.
    if (flist_build.source_dir && (int)std::strlen(flist_build.source_dir) == len &&
        !std::memcmp(flist_build.source_dir, dir, (size_t)len)) {
      return true;
    }
    cand = keep_string(dir, (size_t)len);
    // A relative directory is resolved from the start directory, so the tracked directory is reset
    // first.
    if (*cand != '/') reset_to_start_dir();
    // A directory excluded by module rules fails as if absent, with ENOENT.
    if (dir_excluded_by_module(cand)) {
      errno = ENOENT;
      goto failed;
    }
  } else {
    cand = e ? entry_source_root(e) : dir;
    const char* cur = flist_build.source_dir;
    // Kept strings are shared, so pointer equality is tried before strcmp. Two nulls mean the
    // start directory is already current.
    if (cand == cur || (cand && cur && !std::strcmp(cand, cur))) return true;
    if (cand && *cand != '/') reset_to_start_dir();
  }
  // Set before the change, so the failure path can name it. A null cand changes back to the start
  // directory.
  flist_build.source_dir = cand;
  flist_build.source_dir_len = cand ? (int)std::strlen(cand) : 0;
  if (change_dir(cand ? cand : flist_build.start_dir, CD_NORMAL)) return true;

failed : {
  // On failure the general error bit is set, the start directory is restored, and the source
  // directory is cleared, so the next call compares against nothing.
  int err = errno;
  io_error_word |= ERRBIT_GENERAL;
  msg_oserror(LC_ERROR_XFER, err, "change_dir %s failed", full_fname(cand));
  if (cand) change_dir(flist_build.start_dir, CD_NORMAL);
  flist_build.source_dir = nullptr;
  flist_build.source_dir_len = 0;
  return false;
}
}

// ---- making entries ---------------------------------------------------------------

file_entry* make_file(const char* name, file_list* list, sys::file_stat* given, uint32_t make_flags,
                      int filter_level, const dir_entry_ref* in_dir) {
  // Builds one entry from a path, or returns null for any skip: validates and tidies the name,
  // gets its status, applies filters and options, allocates it and fills its fields. The entry is
  // not appended here; add_and_send_entry does that.
  char thisname[PATH_BUF];
  char target[PATH_BUF];
  target[0] = '\0';
  size_t nlen = std::strlen(name);
  // Names of PATH_BUF bytes or more are skipped with the general error bit set, not truncated.
  if (nlen >= (size_t)PATH_BUF) {
    io_error_word |= ERRBIT_GENERAL;
    msg_printf(LC_ERROR_XFER, "skipping overly long name: %s\n", name);
    return nullptr;
  }
  std::memcpy(thisname, name, nlen + 1);
  tidy_path(thisname, 0);
  if (paths.sanitize_paths) {
    char tmp[PATH_BUF];
    if (!confine_path(tmp, thisname, "", 0, false)) {
      io_error_word |= ERRBIT_GENERAL;
      msg_printf(LC_ERROR_XFER, "skipping overly long name: %s\n", name);
      return nullptr;
    }
    std::strcpy(thisname, tmp);
  }
  // The directory's descriptor names the entry only if the name is still the
  // one read from it.
  if (in_dir && std::strcmp(thisname, name) != 0) in_dir = nullptr;

  // Implied parents pass EF_FOLLOW_LINKS, so a link standing for a parent directory is listed as
  // the directory.
  const bool follow_links = settings.copy_links || (make_flags & EF_FOLLOW_LINKS);
  sys::file_stat st;
  bool fresh = false;
  // A given status is trusted only for a directory or for mode 0, the zeroed status of a missing
  // argument. Anything else is read again here.
  if (given && (sys::is_dir(given->mode) || given->mode == 0)) {
    st = *given;
  } else {
    fresh = true;
    if (readlink_stat(thisname, &st, target, follow_links, in_dir) < 0) {
      int err = errno;
      // A name that filters would exclude anyway is dropped silently, even though reading its
      // status failed.
      if (filter_level != FILTER_NONE && (is_filtered_out(thisname, IS_FILE_NAME, filter_level) ||
                                          is_filtered_out(thisname, IS_DIR_NAME, filter_level))) {
        return nullptr;
      }
      if (err != ENOENT) {
        io_error_word |= ERRBIT_GENERAL;
        msg_oserror(LC_ERROR_XFER, err, "readlink_stat(%s) failed", full_fname(thisname));
        return nullptr;
      }
      // ENOENT while links are being followed, when lstat finds a link, means the link has no
      // referent. Any other ENOENT counts as a vanished file.
      sys::file_stat lst;
      if ((follow_links || settings.copy_unsafe_links || settings.copy_dirlinks) &&
          sys::lstat(thisname, &lst) == 0 && sys::is_lnk(lst.mode)) {
        io_error_word |= ERRBIT_GENERAL;
        msg_printf(LC_ERROR_XFER, "symlink has no referent: %s\n", full_fname(thisname));
        return nullptr;
      }
      io_error_word |= ERRBIT_VANISHED;
      msg_printf(LC_WARNING, "file has vanished: %s\n", full_fname(thisname));
      return nullptr;
    }
    // A munging sender sends a munged link as it was first sent to it.
    static const char munged_prefix[] = "/korvod-munged/";
    const size_t munged_len = sizeof munged_prefix - 1;
    // A target starting with the prefix, and longer than it, has the prefix removed by shifting
    // the rest down with its terminator.
    if (settings.munge_symlinks && sys::is_lnk(st.mode) && std::strlen(target) > munged_len &&
        std::strncmp(target, munged_prefix, munged_len) == 0)
      std::memmove(target, target + munged_len, std::strlen(target + munged_len) + 1);
    // An unsafe link under --copy-unsafe-links takes its referent's status, and its target is
    // cleared, so the referent is sent in its place.
    if (sys::is_lnk(st.mode) && settings.copy_unsafe_links && symlink_escapes_tree(target, thisname)) {
      if (info_gte(INFO_SYMSAFE, 1))
        msg_printf(LC_INFO, "copying unsafe symlink \"%s\" -> \"%s\"\n", full_fname(thisname), target);
      sys::file_stat real;
      if (sys::stat(thisname, &real) < 0) {
        io_error_word |= ERRBIT_GENERAL;
        msg_printf(LC_ERROR_XFER, "symlink has no referent: %s\n", full_fname(thisname));
        return nullptr;
      }
      st = real;
      target[0] = '\0';
    }
  }
  // A name of a daemon module reached through a link planted in it is
  // not listed: its directory lies outside the module.
  if (!inside_module(thisname, false)) {
    io_error_word |= ERRBIT_GENERAL;
    msg_oserror(LC_ERROR_XFER, EACCES, "skipping %s", full_fname(thisname));
    return nullptr;
  }
  // Only a status read here is checked. A given zero mode from a missing argument passes through.
  if (fresh && st.mode == 0) {
    io_error_word |= ERRBIT_GENERAL;
    msg_printf(LC_INFO, "skipping file with bogus (zero) st_mode: %s\n", full_fname(thisname));
    return nullptr;
  }

  uint32_t flags = make_flags;
  // Command-line arguments arrive with FILTER_NONE, because send_file_list has already filtered
  // them.
  if (filter_level != FILTER_NONE) {
    if (sys::is_dir(st.mode)) {
      // Directories are skipped unless directories are transferred or the caller asks to keep them
      // or follow links.
      if (settings.xfer_dirs <= 0 && !(make_flags & (EF_FOLLOW_LINKS | EF_KEEP_DIRS))) {
        msg_printf(LC_INFO, "skipping directory %s\n", thisname);
        return nullptr;
      }
      // A content directory on a device other than the argument's is skipped under a level above
      // 1. Otherwise it is kept as a mount point without content, and descend_if_directory will
      // not enter it.
      if (settings.one_file_system && (flags & EF_CONTENT_DIR) && !(flags & EF_TOP_LEVEL) &&
          st.dev != flist_build.source_fs_device) {
        if (settings.one_file_system > 1) {
          if (info_gte(INFO_MOUNT, 1))
            msg_printf(LC_INFO, "[%s] skipping mount-point dir %s\n", role_name(), thisname);
          return nullptr;
        }
        flags &= ~(uint32_t)(EF_TOP_LEVEL | EF_CONTENT_DIR);
        flags |= EF_MOUNT_POINT;
      }
    } else {
      flags &= ~(uint32_t)EF_CONTENT_DIR;
    }
    if (is_filtered_out(thisname, sys::is_dir(st.mode) ? IS_DIR_NAME : IS_FILE_NAME, filter_level))
      return nullptr;
    // Unreadable non-links are skipped when the skip_unreadable hook says so.
    if (!sys::is_lnk(st.mode) && NEEDED_HOOK(flist_run.hooks, skip_unreadable)() &&
        sys::access_readable(thisname) < 0)
      return nullptr;
  } else if (!sys::is_dir(st.mode)) {
    flags &= ~(uint32_t)EF_CONTENT_DIR;
  }

  // --copy-devices sends a device as a regular file of its size.
  if (settings.copy_devices && role.am_sender && (sys::is_chr(st.mode) || sys::is_blk(st.mode))) {
    // The device keeps its permission bits and gets the current time. A zero size is replaced by
    // the offset of a seek to the end, and a failed seek leaves the size at 0.
    st.mode = sys::IFREG | (st.mode & 07777);
    st.mtime = sys::time_now();
    if (st.size == 0) {
      int fd = open_for_read(thisname, sys::OPEN_READ);
      if (fd >= 0) {
        int64_t end = sys::lseek(fd, 0, sys::SEEK_FROM_END);
        if (end < 0) {
          msg_oserror(LC_ERROR, errno, "failed to get device size via seek: %s", full_fname(thisname));
          end = 0;
        }
        st.size = end;
        if (sys::lseek(fd, 0, sys::SEEK_FROM_START) < 0)
          msg_oserror(LC_ERROR, errno, "failed to seek device back to start: %s", full_fname(thisname));
        sys::close(fd);
      }
    }
  }

  const char* slash = std::strrchr(thisname, '/');
  const char* base = slash ? slash + 1 : thisname;
  size_t base_len = std::strlen(base);
  // An empty base name produces no entry.
  if (!base_len) return nullptr;
  bool is_link = sys::is_lnk(st.mode);
  long link_len = is_link ? (long)std::strlen(target) : -1;
  // Sizes above 32 bits set EF_SIZE64 before allocation, because the slot layout depends on the
  // flags and set_entry_size requires the flag to be right already.
  if (sys::is_reg(st.mode) && (uint64_t)st.size > 0xFFFFFFFFull) flags |= EF_SIZE64;
  // Only the low 16 bits are stored, so make-time bits such as EF_DIVERT_DIR (0x10000) never reach
  // the entry.
  uint32_t stored = flags & 0xFFFF;

  file_list* home = list;
  // A diverted directory is allocated in the directory list's pool so it outlives its list. The
  // caller still appends it to list.
  if (list && (make_flags & EF_DIVERT_DIR) && sys::is_dir(st.mode) && flist_run.dir_list &&
      !list->private_pool)
    home = flist_run.dir_list;
  file_entry* e = alloc_entry(home, st.mode, stored, base_len, link_len, "make_file");

  if (debug_gte(DEBUG_FLIST, 2))
    msg_printf(LC_INFO, "[%s] make_file(%s,*,%d)\n", role_name(), thisname, filter_level);

  // Entries of one directory share one copy of its name.
  static char* last_dir = nullptr;
  static size_t last_dir_len = 0;
  if (slash) {
    size_t dlen = (size_t)(slash - thisname);
    // For "/x" the directory is kept as "/", one byte long.
    if (slash == thisname) dlen = 1;  // "/x": the root
    if (!last_dir || last_dir_len != dlen || std::memcmp(last_dir, thisname, dlen)) {
      last_dir = (char*)keep_string(thisname, dlen);
      last_dir_len = dlen;
    }
    e->dir_part = last_dir;
  }

  if (sys::is_reg(st.mode) || !role.am_sender || true) {
    set_entry_size(e, sys::is_dir(st.mode) || sys::is_reg(st.mode) || is_link ? st.size : 0);
  }
  e->mtime = st.mtime;
  if (settings.preserve_uid) set_entry_uid(e, st.uid);
  if (settings.preserve_gid) set_entry_gid(e, st.gid);
  if (settings.preserve_atimes && !sys::is_dir(st.mode)) set_entry_atime(e, st.atime);
  if (mode_has_rdev(st.mode)) {
    // Major takes rdev bits 8-19 plus the bits from 32 up above the low 12; minor takes bits 0-7
    // plus bits from 12 up above the low 8. For example rdev 0x0801 gives major 8 and minor 1.
    uint32_t maj = (uint32_t)((st.rdev >> 8) & 0xfff) | (uint32_t)((st.rdev >> 32) & ~0xfffu);
    uint32_t min = (uint32_t)(st.rdev & 0xff) | (uint32_t)((st.rdev >> 12) & ~0xffu);
    set_entry_rdev(e, maj, min);
  }
  std::memcpy(e->base_name, base, base_len + 1);
  // The link target is stored after the base name's terminator, with its own terminator.
  if (is_link) std::memcpy(e->base_name + base_len + 1, target, (size_t)link_len + 1);
  // The sender records the source root so enter_source_dir can return to it for this entry later.
  if (role.am_sender) set_entry_source_root(e, flist_build.source_dir);

  if (settings.always_checksum && role.am_sender && sys::is_reg(st.mode)) {
    // entry_sum is null for modes without a checksum. The digest buffer is zeroed and only its
    // first sum_len bytes are stored.
    if (char* sum = entry_sum(e)) {
      uint8_t digest[64] = {};
      file_checksum(thisname, &st, digest);
      std::memcpy(sum, digest, (size_t)flist_run.layout.sum_len);
    }
  }

  // Below protocol 28 every regular file is a hard-link candidate; from 28 on, any non-directory
  // with more than one link is. Lists with a private pool never note one, and every other entry
  // clears the candidate.
  if (list && !list->private_pool && settings.preserve_hard_links &&
      ((proto.negotiated_protocol < 28 && sys::is_reg(st.mode)) ||
       (proto.negotiated_protocol >= 28 && !sys::is_dir(st.mode) && st.nlink > 1)))
    note_hard_link_candidate(st.dev, st.ino);
  else
    clear_hard_link_candidate();
  return e;
}

file_entry* add_and_send_entry(int f, file_list* list, const char* name, sys::file_stat* st,
                               uint32_t make_flags, int filter_level,
                               const dir_entry_ref* in_dir) {
  // Makes the entry, writes its record when f is a stream descriptor, and appends it. f < 0 builds
  // a local list only, as get_dirlist does.
  file_entry* e = make_file(name, list, st, make_flags, filter_level, in_dir);
  if (!e) return nullptr;
  // The hook adjusts only the permission bits; the file type is kept, and links keep their mode
  // unchanged.
  if (!entry_is_link(e))
    e->mode = (uint16_t)((e->mode & sys::IFMT) |
                         (NEEDED_HOOK(flist_run.hooks, adjust_mode)(e->mode) & 07777));
  if (f >= 0) {
    char full[PATH_BUF];
    const char* fname = entry_path(e, full);
    // The record carries the index the entry is about to take: base_index plus the current count.
    if (!write_entry_record(f, e, fname, list->base_index + list->count)) return nullptr;
    count_kind(e->mode);
    // Progress is printed at every 100th entry. The offset adds entries already counted by
    // get_dirlist.
    int shown = list->count + flist_build.progress_offset;
    if (shown % 100 == 0 && info_gte(INFO_FLIST, 2) && flist_build.show_list_progress > 0 &&
        !settings.quiet) {
      msg_printf(LC_CLIENT, " %s files...", format_count(shown, settings.human_readable));
      flist_build.progress_line_open = true;
    }
  }
  // Room is made first, because append_entry requires it.
  grow_flist(list, 1);
  append_entry(list, e);
  return e;
}

// ---- walking directories --------------------------------------------------------------

void scan_directory(int f, file_list* list, char* path, int len, uint32_t make_flags) {
  // Appends each entry of path to list, then descends into the new directories. path is edited in
  // place, must hold PATH_BUF bytes, and is cut back to its first len bytes on return.
  sys::dir_stream* d = open_dir(path);
  if (!d) {
    int err = errno;
    // ENOENT is reported as a vanished directory only on the sender. ENOTDIR is silent when the
    // caller allows a file (EF_MAYBE_FILE); other errors are reported.
    if (err == ENOENT) {
      if (role.am_sender) report_dir_vanished(path);
    } else if (!(err == ENOTDIR && (make_flags & EF_MAYBE_FILE))) {
      io_error_word |= ERRBIT_GENERAL;
      msg_oserror(LC_ERROR_XFER, err, "opendir %s failed", full_fname(path));
    }
    return;
  }
  // Only entries appended from this point on are descended below.
  int start = list->count;
  int plen = len;
  // A slash is appended unless the path is "/". For "a/b" (len 3), plen becomes 4 and room is
  // PATH_BUF-5 bytes for each name.
  if (!(plen == 1 && path[0] == '/')) {
    if (plen < PATH_BUF - 1) path[plen++] = '/';
  }
  path[plen] = '\0';
  int room = plen >= PATH_BUF - 1 ? 0 : PATH_BUF - 1 - plen;
  // f == -2 comes from get_dirlist ignoring filters, so only module rules apply.
  int level = f == -2 ? FILTER_MODULE : FILTER_ALL;
  for (;;) {
    // errno is cleared so a null from readdir can tell the end of the directory from an error.
    errno = 0;
    const char* dname = sys::readdir(d);
    if (!dname) {
      if (errno) {
        int err = errno;
        io_error_word |= ERRBIT_GENERAL;
        // The path is cut at len to name the directory in the message, then the slash is put back
        // before the loop continues.
        path[len] = '\0';
        msg_oserror(LC_ERROR_XFER, err, "readdir(%s)", full_fname(path));
      }
      break;
    }
    if (!std::strcmp(dname, ".") || !std::strcmp(dname, "..")) continue;
    size_t dl = std::strlen(dname);
    if (!dl) {
      io_error_word |= ERRBIT_GENERAL;
      path[len] = '\0';
      msg_printf(LC_ERROR_XFER, "cannot send file with empty name in %s\n", full_fname(path));
      path[len] = plen > len ? '/' : '\0';
      continue;
    }
    if (dl > (size_t)room) {
      io_error_word |= ERRBIT_GENERAL;
      path[len] = '\0';
      msg_printf(LC_ERROR_XFER, "filename overflows max-path len by %u: %s/%s\n",
                 (unsigned)(dl - (size_t)room), path, dname);
      path[len] = plen > len ? '/' : '\0';
      continue;
    }
    std::memcpy(path + plen, dname, dl + 1);
    // The open stream and base name let stat and readlink resolve the entry through the directory
    // already opened.
    dir_entry_ref ref{d, path + plen};
    add_and_send_entry(f, list, path, nullptr, make_flags, level, &ref);
    path[plen] = '\0';
  }
  sys::closedir(d);
  path[len] = '\0';

  // No descent when directories are diverted (incremental sub-lists come later), when nothing is
  // sent, or without --recurse. Only entries start..end-1 are entered; deeper ones are handled by
  // the nested calls.
  if ((make_flags & EF_DIVERT_DIR) || f < 0 || !settings.recurse) return;
  int end = list->count;
  for (int i = start; i < end; i++) descend_if_directory(f, list, list->entries[i], path, len, make_flags);
}

void descend_if_directory(int f, file_list* list, file_entry* e, char* path, int len,
                          uint32_t make_flags) {
  // Inactive entries, non-directories and mount points are not entered.
  if (!entry_is_active(e) || !entry_is_dir(e) || (e->flags & EF_MOUNT_POINT)) return;
  // The caller's first len bytes of path are saved so the buffer can be restored after the scan.
  char old[PATH_BUF];
  std::memcpy(old, path, (size_t)len);
  old[len] = '\0';
  if (!entry_path(e, path)) return;
  int plen = (int)std::strlen(path);
  // A trailing slash is removed so scan_directory appends exactly one.
  if (plen > 1 && path[plen - 1] == '/') path[--plen] = '\0';
  // Per-directory rules are in force only while this directory is scanned.
  dir_rules_state* saved = enter_dir_rules(path, (size_t)plen);
  scan_directory(f, list, path, plen, make_flags);
  leave_dir_rules(saved);
  std::memcpy(path, old, (size_t)len + 1);
}

// Adds entries for each directory leading up to limit in name. Without incremental lists the
// prefix already sent is skipped; with them a repeated parent only files the rest of the name.
void emit_parent_dirs(int f, file_list* list, char* name, char* start, char* limit,
                      uint32_t make_flags, int kind) {
  const bool inc = flist_run.wire.incremental;
  char* last = flist_build.last_implied_path;
  int llen = flist_build.last_implied_len;
  size_t want = (size_t)(limit - name);
  int depth = 0;
  char* p = start;
  if (inc) {
    // The same parents as last time: only file the rest of the name.
    file_entry* le = flist_build.last_implied_entry;
    const char* root = le ? entry_source_root(le) : nullptr;
    const char* cur = flist_build.source_dir;
    // Same source root and same parent text as the last implied directory: the remainder after
    // limit is filed under that entry and nothing is sent.
    if (le && (root == cur || (root && cur && !std::strcmp(root, cur))) && (size_t)llen == want &&
        !std::memcmp(last, name, want)) {
      add_relname(le, kind, limit + 1);
      return;
    }
  } else {
    size_t i = 0;
    // depth counts the slashes in the shared prefix, matching the depth given to switch_rule_dir
    // for the parents added below.
    while (i < want && (int)i < llen && name[i] == last[i]) {
      if (name[i] == '/') depth++;
      i++;
    }
    // Nothing to send when the parent is already covered. Last "a/b/c" with want "a/b" returns
    // here.
    if (i == want && ((int)i == llen || last[i] == '/')) return;
    // Restart after the last shared "/".
    p = name + i;
    while (p > start && p[-1] != '/') p--;
    if (p < start) p = start;
  }

  // The main rules are set aside while parents are added, and restored below.
  rule_list saved_main = filters.main_rules;
  filters.main_rules.head = filters.main_rules.tail = nullptr;
  // Parents never carry top-level or content flags or bits above 0x1FFFF. They are marked implied
  // and follow links.
  uint32_t flags = (make_flags & ~(uint32_t)(EF_TOP_LEVEL | EF_CONTENT_DIR) & 0x1FFFF) |
                   EF_IMPLIED_PARENT | EF_FOLLOW_LINKS;
  char save_limit = *limit;
  *limit = '\0';
  for (char* s = std::strchr(p, '/'); s; s = std::strchr(s + 1, '/')) {
    // The leading slash of an absolute name is not a parent.
    if (s == name) continue;
    *s = '\0';
    file_entry* e = add_and_send_entry(f, list, name, nullptr, flags, FILTER_ALL);
    depth++;
    if (!inc && e && entry_is_dir(e)) switch_rule_dir(name, std::strlen(name), depth);
    *s = '/';
  }
  depth++;
  file_entry* e = add_and_send_entry(f, list, name, nullptr, flags, FILTER_ALL);
  if (!inc && e && entry_is_dir(e)) switch_rule_dir(name, std::strlen(name), depth);
  if (inc) flist_build.last_implied_entry = e && entry_is_dir(e) ? e : nullptr;
  size_t n = std::strlen(name);
  // The last path is recorded only if it fits; otherwise the previous one stays.
  if (n < (size_t)BUILD_PATH_MAX) {
    std::memcpy(last, name, n + 1);
    flist_build.last_implied_len = (int)n;
  }
  *limit = save_limit;
  filters.main_rules = saved_main;
  if (inc && flist_build.last_implied_entry) add_relname(flist_build.last_implied_entry, kind, limit + 1);
}

// ---- the end of a list -----------------------------------------------------------------

void mark_flist_eof() {
  // Both the list code and the I/O layer learn that no more lists follow.
  flist_run.flist_eof = true;
  io.flist_eof = true;
  if (debug_gte(DEBUG_FLIST, 3)) msg_printf(LC_INFO, "[%s] flist_eof=1\n", role_name());
}

// Ends a list. An unchanged error word, compared with reference_word, or --ignore-errors gives the
// normal end: two zero varints or one zero byte. With the safe list end the error word goes inside
// the end marker. Otherwise the plain end is written, and send_file_list sends the word
// separately.
void write_list_end(int f, int reference_word) {
  const flist_wire_params& w = flist_run.wire;
  if (io_error_word == reference_word || settings.ignore_errors) {
    if (w.varint_flags) {
      rec_write_varint(f, 0);
      rec_write_varint(f, 0);
    } else {
      rec_write_byte(f, 0);
    }
    return;
  }
  if (w.safe_list_end) {
    if (w.varint_flags)
      rec_write_varint(f, 0);
    else
      rec_write_u16(f, (uint16_t)TX_ERROR_END_VALUE);
    rec_write_varint(f, io_error_word);
    return;
  }
  // An incremental run deleting during the transfer stops here rather than send an end that cannot
  // carry the error.
  if (settings.delete_during && w.incremental) {
    msg_printf(LC_ERROR_XFER, "FATAL I/O ERROR: dying to avoid a --delete-%s issue with a pre-3.0.7 receiver.\n",
               settings.delete_during == 2 ? "delay" : "during");
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  if (w.varint_flags) {
    rec_write_varint(f, 0);
    rec_write_varint(f, 0);
  } else {
    rec_write_byte(f, 0);
  }
}

// ---- --files-from -----------------------------------------------------------------------

// One name of a --files-from list; false at the end. Names from the peer are
// NUL-terminated and an empty one ends the list.
static bool next_files_from_name(int f, char* buf) {
  // A list on the other end arrives through the stream, NUL-separated.
  bool from_peer = settings.files_from_host_set != 0;
  // Peer lists arrive through the stream NUL-separated, and an empty name ends them. Local lists
  // end at end of file, with NUL or, unless --from0 style eol_nulls is set, newline or CR
  // separating names.
  int fd = settings.files_from_fd;
  bool nul = from_peer || settings.eol_nulls;
  for (;;) {
    size_t n = 0;
    bool any = false, too_long = false;
    for (;;) {
      char c;
      if (from_peer) {
        c = (char)rec_read_byte(fd);
      } else {
        sys::ssize r = sys::read(fd, &c, 1);
        // A read interrupted by a signal is retried. End of file with no bytes read ends the list.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          if (!any) return false;
          break;
        }
      }
      any = true;
      if (c == '\0' || (!nul && (c == '\n' || c == '\r'))) break;
      // An over-long name is still read through to its separator, then skipped with the general
      // error bit set.
      if (n + 1 < (size_t)PATH_BUF)
        buf[n++] = c;
      else
        too_long = true;
    }
    buf[n] = '\0';
    if (from_peer && !n) return false;
    if (too_long) {
      io_error_word |= ERRBIT_GENERAL;
      msg_printf(LC_ERROR_XFER, "skipping overly long name: %s\n", buf);
      continue;
    }
    // Empty names are skipped, so "\r\n" yields no blank name. Local lines starting with '#' or
    // ';' are comments.
    if (!n) continue;
    if (!from_peer && (buf[0] == '#' || buf[0] == ';')) continue;
    char tmp[PATH_BUF];
    if (!confine_path(tmp, buf, "", 0, true)) {
      io_error_word |= ERRBIT_GENERAL;
      msg_printf(LC_ERROR_XFER, "skipping overly long name: %s\n", buf);
      continue;
    }
    std::strcpy(buf, tmp);
    return true;
  }
}

// ---- sending ------------------------------------------------------------------------------

static bool name_excluded_with_parents(const char* fn) {
  // In relative mode with module rules, tests each parent prefix: "a/b/c" tests "a" and "a/b". The
  // starting offset of 1 never tests a lone leading slash.
  if (settings.relative_paths <= 0 || !module_rules_present()) return false;
  char tmp[PATH_BUF];
  std::strncpy(tmp, fn, sizeof tmp - 1);
  tmp[sizeof tmp - 1] = '\0';
  for (char* s = std::strchr(tmp + 1, '/'); s; s = std::strchr(s + 1, '/')) {
    *s = '\0';
    bool out = is_filtered_out(tmp, IS_DIR_NAME, FILTER_MODULE);
    *s = '/';
    if (out) return true;
  }
  return false;
}

file_list* send_file_list(int f, int argc, char* argv[]) {
  decide_list_progress();
  const bool inc = flist_run.wire.incremental;
  const int protocol = proto.negotiated_protocol;
  rwrite(LC_LOG, "building file list\n", 18);
  if (flist_build.show_list_progress > 0 && !settings.quiet) {
    msg_printf(LC_CLIENT, "%s ... ", "building file list");
    flist_build.progress_line_open = true;
  } else if (inc && info_gte(INFO_FLIST, 1) && !role.am_server) {
    msg_printf(LC_CLIENT, "sending incremental file list\n");
  }
  // The stream position and clock are taken here to compute list_bytes and list_build_ms.
  int64_t start_written = stream_out_position();
  int64_t start_ms = now_ms();
  // From protocol 30, relative paths always send implied parent directories.
  if (settings.relative_paths > 0 && protocol >= 30) flist_build.implied_dirs_always = true;
  bool implied_dirs = settings.implied_dirs || flist_build.implied_dirs_always;

  uint32_t base_flags = settings.recurse ? (uint32_t)EF_CONTENT_DIR : 0u;
  file_list* list = new_flist(0, "send_file_list");
  grow_flist(list, 32768);
  // Incremental: directories get their own private-pool list so they can be walked later for
  // sub-lists, and EF_DIVERT_DIR routes them there. Otherwise the directory list is the list
  // itself.
  if (inc) {
    // Directories outlive their lists: they are walked later for sub-lists.
    flist_run.dir_list = new_flist(LIST_PRIVATE_POOL, "send_file_list");
    grow_flist(flist_run.dir_list, 32768);
    base_flags |= EF_DIVERT_DIR;
  } else {
    flist_run.dir_list = list;
  }
  // The number of directories added by this call is passed to link_new_dirs.
  const int dirs_before = totals.file_counts.dirs;

  // With --files-from, a non-empty first argument is the directory the names are relative to;
  // failing to enter it is fatal.
  if (settings.files_from && argc > 0 && argv[0] && *argv[0]) {
    if (!change_dir(argv[0], CD_NORMAL)) {
      msg_oserror(LC_ERROR_XFER, errno, "change_dir %s failed", full_fname(argv[0]));
      exit_cleanup(EXIT_FILE_SELECT);
    }
  }
  // The start directory is recorded once and kept for the whole run.
  if (!flist_build.start_dir) {
    change_dir(".", CD_SKIP_CHDIR);  // make sure the tracked directory is known
    if (!paths.curr_dir_len && !sys::getcwd(paths.curr_dir, sizeof paths.curr_dir)) {
      msg_oserror(LC_ERROR, errno, "getcwd()");
      exit_cleanup(EXIT_FILE_SELECT);
    }
    if (!paths.curr_dir_len) paths.curr_dir_len = std::strlen(paths.curr_dir);
    flist_build.start_dir = (char*)keep_string(paths.curr_dir, paths.curr_dir_len);
  }

  int arg_i = 0;
  char fbuf[PATH_BUF];
  for (;;) {
    if (settings.files_from) {
      if (!next_files_from_name(f, fbuf)) break;
    } else {
      if (arg_i >= argc) break;
      const char* a = argv[arg_i++];
      size_t alen = std::strlen(a);
      if (alen >= (size_t)PATH_BUF) {
        io_error_word |= ERRBIT_GENERAL;
        msg_printf(LC_ERROR_XFER, "skipping overly long name: %s\n", a);
        continue;
      }
      std::memcpy(fbuf, a, alen + 1);
      if (paths.sanitize_paths) {
        char tmp[PATH_BUF];
        if (!confine_path(tmp, fbuf, "", 0, true)) continue;
        std::strcpy(fbuf, tmp);
      }
    }

    char* dir = nullptr;
    char* fn = nullptr;
    int kind = split_source_arg(fbuf, &dir, &fn);

    bool entered;
    // A directory part differing from the previous argument's is entered fresh. No directory after
    // one returns to the start directory. Otherwise the current source directory is entered again.
    if (dir && (flist_build.last_arg_dir_len < 0 || std::strcmp(dir, flist_build.last_arg_dir))) {
      entered = enter_source_dir(nullptr, dir, -1, true);
      std::strncpy(flist_build.last_arg_dir, dir, sizeof flist_build.last_arg_dir - 1);
      flist_build.last_arg_dir_len = (int)std::strlen(flist_build.last_arg_dir);
    } else if (!dir && flist_build.last_arg_dir_len != 0) {
      entered = enter_source_dir(nullptr, nullptr, 0, false);
      flist_build.last_arg_dir[0] = '\0';
      flist_build.last_arg_dir_len = 0;
    } else {
      entered = enter_source_dir(nullptr, flist_build.source_dir, -1, false);
    }
    if (!entered) {
      // A "." pending for this argument is dropped when its directory cannot be entered.
      if (flist_build.implied_dot_state == -1) flist_build.implied_dot_state = 0;
      continue;
    }

    // The implied "." is sent once, before the first entries of an argument that started with
    // "./".
    if (flist_build.implied_dot_state == -1) {
      add_and_send_entry(f, list, ".", nullptr, (base_flags & ~(uint32_t)EF_CONTENT_DIR) | EF_IMPLIED_PARENT,
                         FILTER_ALL);
      flist_build.implied_dot_state = 1;
    }

    sys::file_stat st;
    // Dot and trailing-slash arguments follow a link to a directory, so "link/" lists the
    // directory's contents.
    bool follow = kind != ARG_PLAIN || settings.copy_dirlinks;
    int err = 0;
    bool missing = false;
    if (link_stat(fn, &st, follow) < 0) {
      err = errno;
      missing = true;
    } else if (kind != ARG_DOT_DIR && is_filtered_out(fn, sys::is_dir(st.mode) ? IS_DIR_NAME : IS_FILE_NAME,
                                                      FILTER_MODULE)) {
      // Exclusion by module rules is treated as if the name were absent (ENOENT).
      err = ENOENT;
      missing = true;
    } else if (name_excluded_with_parents(fn)) {
      err = ENOENT;
      missing = true;
    }
    if (missing) {
      if (err != ENOENT) io_error_word |= ERRBIT_GENERAL;
      // Without --missing-args, or for an error other than ENOENT, the name is reported and
      // skipped. Level 1 skips silently; higher levels send the name with a zeroed status.
      if (!settings.missing_args || err != ENOENT) {
        msg_oserror(LC_ERROR_XFER, err, "link_stat %s failed", full_fname(fn));
        continue;
      }
      if (settings.missing_args == 1) continue;
      st = sys::file_stat();
    }

    // Main filters apply to every argument except dot directories, and not to a missing one.
    if (kind != ARG_DOT_DIR && st.mode != 0 &&
        is_filtered_out(fn, sys::is_dir(st.mode) ? IS_DIR_NAME : IS_FILE_NAME, FILTER_ALL))
      continue;

    if (sys::is_dir(st.mode) && settings.xfer_dirs <= 0) {
      msg_printf(LC_INFO, "skipping directory %s\n", fn);
      continue;
    }

    // Incremental relative names send only their first directory now, after a leading "./" if
    // there is one. "a/b/c" sends "a" and files "b/c" under it.
    if (inc && settings.relative_paths > 0 && fn[0] && std::strchr(fn + 1, '/')) {
      // Only the first directory goes now; the rest of the name follows in
      // that directory's sub-list.
      char* limit = std::strchr(fn + 1, '/');
      if (fn[0] == '.' && fn[1] == '/') limit = std::strchr(fn + 2, '/');
      if (limit) {
        emit_parent_dirs(f, list, fn, fn, limit, base_flags, st.mode == 0 ? (int)ARG_MISSING : (int)kind);
        continue;
      }
    } else if (!inc && implied_dirs && settings.relative_paths > 0) {
      char* slash = std::strrchr(fn + (fn[0] ? 1 : 0), '/');
      if (fn[0] && slash) emit_parent_dirs(f, list, fn, fn, slash, base_flags, ARG_PLAIN);
    }

    // Kept for make_file's --one-file-system device comparison.
    if (settings.one_file_system) flist_build.source_fs_device = st.dev;

    // Without --recurse a plain argument, or any argument when directories are not transferred,
    // becomes a single entry. Otherwise it is a top-level content directory.
    if (!settings.recurse && (kind == ARG_PLAIN || settings.xfer_dirs <= 0)) {
      add_and_send_entry(f, list, fn, &st, base_flags, FILTER_NONE);
    } else {
      file_entry* e = add_and_send_entry(f, list, fn, &st, base_flags | EF_TOP_LEVEL | EF_CONTENT_DIR,
                                         FILTER_NONE);
      if (e && !inc) {
        char path[PATH_BUF];
        // Non-incremental lists descend at once. A length of 0 makes the uninitialized path buffer
        // irrelevant, because descend_if_directory writes the entry's own path.
        descend_if_directory(f, list, e, path, 0, base_flags);
      } else if (e && kind == ARG_DOT_DIR) {
        // A directory's contents named by the argument belong to this list.
        char path[PATH_BUF];
        int len = (int)std::strlen(fn);
        std::memcpy(path, fn, (size_t)len + 1);
        // The rule directory for the top level is switched only on the first such argument, moving
        // scan_depth from -1 to 0.
        if (flist_build.scan_depth == -1) {
          flist_build.scan_depth = 0;
          switch_rule_dir(path, (size_t)len, 0);
        }
        scan_directory(f, list, path, len, base_flags);
      }
    }
  }

  int64_t built = now_ms();
  // At least 1 ms is recorded.
  totals.list_build_ms = built - start_ms > 0 ? built - start_ms : 1;

  // Reference 0: any error bit set during building gives the error end.
  write_list_end(f, 0);
  if (settings.preserve_hard_links && protocol >= 30 && !inc) forget_hard_link_table();
  if (flist_build.progress_line_open) close_list_progress(list);
  totals.list_transfer_ms = now_ms() - built;

  // The list is sorted after sending; the receiver applies the same sort_and_dedupe order.
  sort_and_dedupe(list, false);
  flist_run.entry_total += list->count;
  flist_build.entries_through_current += list->count;

  if (!inc && owner_lists_on_wire(settings.numeric_ids)) send_owner_lists(f);
  // Below protocol 30 the error word follows as a plain int. From 30 without the safe end, a
  // non-zero word is sent as a message.
  if (protocol < 30)
    rec_write_int(f, settings.ignore_errors ? 0 : io_error_word);
  else if (!flist_run.wire.safe_list_end && io_error_word && !settings.ignore_errors)
    send_msg_int(MSG_IO_ERROR_BITS, io_error_word);

  totals.list_bytes = (uint64_t)(stream_out_position() - start_written);
  totals.file_counts.total = list->count;
  if (debug_gte(DEBUG_FLIST, 3)) dump_flist(list);
  if (debug_gte(DEBUG_FLIST, 2)) msg_printf(LC_INFO, "send_file_list done\n");

  if (inc) {
    flist_build.scan_depth = 1;
    link_new_dirs(-1, list, totals.file_counts.dirs - dirs_before);
    list->dir_ndx = -1;
    // dir_ndx becomes 0 when the first active entry is the transfer root ".".
    if (flist_run.entry_total > 0 && list->first_active < list->count) {
      const file_entry* first = list->entries[list->first_active];
      if (entry_is_active(first) && !first->dir_part && !std::strcmp(first->base_name, ".")) list->dir_ndx = 0;
    }
    seal_list_pool(list);
    // More directories are pending, so the list returns without the lists-end marker. A
    // single-entry total sends the next list at once.
    if (flist_build.next_dir_index >= 0) {
      // A receiver holding a single entry asks for the next list at once.
      if (flist_run.entry_total == 1) send_extra_file_list(f, 1);
      return list;
    }
    write_list_index(f, INDEX_LISTS_END);
  }
  mark_flist_eof();
  return list;
}

// ---- receiving -----------------------------------------------------------------------------

file_list* recv_file_list(int f, int dir_index) {
  // Reads one list, the first or a directory's sub-list, entry by entry until a zero flags word.
  // dir_index >= 0 names the directory in the directory list whose sub-list this is.
  const bool inc = flist_run.wire.incremental;
  const int protocol = proto.negotiated_protocol;
  decide_list_progress();
  // The first call, with no chain yet, prints the banner and parses the user and group maps once.
  if (!flist_run.list_chain_head) {
    if (flist_build.show_list_progress > 0 && !settings.quiet) {
      msg_printf(LC_CLIENT, "%s ... ", "receiving file list");
      flist_build.progress_line_open = true;
    } else if (inc && info_gte(INFO_FLIST, 1) && !role.am_server) {
      msg_printf(LC_CLIENT, "receiving incremental file list\n");
    }
    rwrite(LC_LOG, "receiving file list\n", 20);
    if (settings.usermap) parse_id_map(settings.usermap, true);
    if (settings.groupmap) parse_id_map(settings.groupmap, false);
  }
  int64_t start_read = stream_in_position();

  if (inc && dir_index >= 0) {
    file_list* dl = flist_run.dir_list;
    // A sub-list is accepted only while lists are still held, for an index in range, for an active
    // directory, and once per directory; each violation ends the run.
    if (!flist_run.list_chain_head) {
      msg_printf(LC_ERROR_XFER, "korvo: refusing sub-flist after final flist was freed\n");
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (!dl || dir_index >= dl->count) {
      msg_printf(LC_ERROR_XFER, "korvo: refusing invalid dir_ndx %u >= %u\n", (unsigned)dir_index,
                 (unsigned)(dl ? dl->count : 0));
      exit_cleanup(EXIT_PROTOCOL);
    }
    file_entry* d = dl->entries[dir_index];
    if (!entry_is_active(d)) {
      msg_printf(LC_ERROR_XFER, "korvo: refusing flist for cleared dir_ndx %d\n", dir_index);
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (d->flags & EF_SUBLIST_RECEIVED) {
      msg_printf(LC_ERROR_XFER, "korvo: refusing malicious duplicate flist for dir %d\n", dir_index);
      exit_cleanup(EXIT_PROTOCOL);
    }
    d->flags |= EF_SUBLIST_RECEIVED;
  }

  file_list* list = new_flist(0, "recv_file_list");
  // A sub-list holds one directory, mostly a few entries: it grows as it
  // needs, instead of every one taking (and the system zeroing) 256 KiB.
  if (!inc || dir_index < 0) grow_flist(list, 32768);
  if (inc && dir_index >= 0) list->dir_ndx = dir_index;
  // Without incremental lists the one list is also the directory list. A first incremental list
  // (base_index 1) creates the private-pool directory list.
  if (!inc) {
    flist_run.dir_list = list;
  } else if (list->base_index == 1 && !flist_run.dir_list) {
    flist_run.dir_list = new_flist(LIST_PRIVATE_POOL, "recv_file_list");
    grow_flist(flist_run.dir_list, 32768);
  }
  int dirs_before = flist_run.dir_list->count;

  for (;;) {
    int err = 0;
    int xflags = read_entry_flags(f, &err);
    // A zero flags word ends the list.
    if (!xflags) break;
    grow_flist(list, 1);
    file_entry* e = recv_file_entry(f, list, xflags);
    count_kind(e->mode);
    // Incremental directories go into both the directory list and this list.
    if (inc && entry_is_dir(e)) {
      grow_flist(flist_run.dir_list, 1);
      append_entry(flist_run.dir_list, e);
    }
    append_entry(list, e);
    if (list->count % 100 == 0 && info_gte(INFO_FLIST, 2) && flist_build.show_list_progress > 0 &&
        !settings.quiet) {
      msg_printf(LC_CLIENT, " %s files...", format_count(list->count, settings.human_readable));
      flist_build.progress_line_open = true;
    }
    if (debug_gte(DEBUG_FLIST, 2)) {
      const char* n = entry_path(e, nullptr);
      msg_printf(LC_INFO, "recv_file_name(%s)\n", n ? n : "<NULL>");
    }
  }
  flist_run.entry_total += list->count;
  if (debug_gte(DEBUG_FLIST, 2)) msg_printf(LC_INFO, "received %d names\n", list->count);
  if (flist_build.progress_line_open) close_list_progress(list);

  if (inc) {
    // Only the directories added by this list are sorted in the directory list.
    sort_new_dirs(dirs_before);
    seal_list_pool(list);
  } else if (f >= 0) {
    // Also without lists on the wire: the mapping rules and the groups this
    // side cannot give still apply to every entry.
    recv_owner_lists(f, list);
    mark_flist_eof();
  }

  // In relative mode leading slashes are stripped from directory parts during sorting.
  sort_and_dedupe(list, settings.relative_paths > 0);

  if (protocol < 30) {
    int word = rec_read_int(f);
    // Only the low 3 bits of the peer's word are taken, and only without --ignore-errors.
    if (!settings.ignore_errors) io_error_word |= word & 7;
  } else if (inc && list->base_index == 1) {
    list->dir_ndx = -1;
    if (flist_run.entry_total > 0 && flist_run.dir_list->count > 0 && list->first_active < list->count) {
      file_entry* first = list->entries[list->first_active];
      if (entry_is_active(first) && !first->dir_part && !std::strcmp(first->base_name, "."))
        list->dir_ndx = 0;
    }
  }

  if (debug_gte(DEBUG_FLIST, 3)) dump_flist(list);
  if (debug_gte(DEBUG_FLIST, 2)) msg_printf(LC_INFO, "recv_file_list done\n");
  // Added to, not set, because every sub-list received counts toward the totals.
  totals.list_bytes += (uint64_t)(stream_in_position() - start_read);
  totals.file_counts.total += list->count;
  return list;
}

// ---- one local directory ----------------------------------------------------------------------

file_list* get_dirlist(char* dirname, int len, int flags) {
  // scan_directory writes into the path, so a length of -1 first copies the name into a local
  // buffer; a name too long for it gives null.
  char buf[PATH_BUF];
  if (len < 0) {
    size_t n = std::strlen(dirname);
    if (n >= sizeof buf) return nullptr;
    std::memcpy(buf, dirname, n + 1);
    dirname = buf;
    len = (int)n;
  }
  file_list* list = new_flist(LIST_PRIVATE_POOL, "get_dirlist");
  // No descent: scan_directory never recurses for a list that is not sent.
  int f = (flags & GETDIR_IGNORE_FILTERS) ? -2 : -1;
  scan_directory(f, list, dirname, len,
                 EF_CONTENT_DIR | EF_KEEP_DIRS | ((flags & GETDIR_MAYBE_FILE) ? EF_MAYBE_FILE : 0));
  // Later progress counts continue after these entries.
  if (info_gte(INFO_PROGRESS, 1)) flist_build.progress_offset += list->count;
  // Sorted without pruning, so the directory is listed as it is found.
  sort_and_dedupe(list, false, false);
  if (debug_gte(DEBUG_FLIST, 3)) dump_flist(list);
  return list;
}

// ---- debugging -----------------------------------------------------------------------------------

void dump_flist(const file_list* list) {
  // Sender lines show each entry's source root; receiver lines show its depth.
  msg_printf(LC_INFO, "[%s] flist start=%d, used=%d, low=%d, high=%d\n", role_name(), list->base_index,
             list->count, list->first_active, list->last_active);
  for (int i = 0; i < list->count; i++) {
    const file_entry* e = list->entries[i];
    char root[32];
    const char* first;
    if (role.am_sender) {
      first = entry_source_root(e) ? entry_source_root(e) : "<NULL>";
    } else {
      std::snprintf(root, sizeof root, "%d", entry_depth(e));
      first = root;
    }
    bool active = entry_is_active(e);
    // Inactive entries print with empty names.
    const char* dir = active && e->dir_part ? e->dir_part : "";
    const char* sep = active && e->dir_part ? "/" : "";
    const char* base = active ? e->base_name : "";
    const char* trail = active && entry_is_dir(e) ? "/" : "";
    char uid[32] = "", gid[48] = "";
    // The uid is shown on the sender or when running as root. The gid is parenthesized when
    // EF_SKIP_GROUP is set.
    if (settings.preserve_uid && (role.am_sender || settings.am_root > 0))
      std::snprintf(uid, sizeof uid, " uid=%u", entry_uid(e));
    if (settings.preserve_gid) {
      bool skip = e->flags & EF_SKIP_GROUP;
      std::snprintf(gid, sizeof gid, " gid=%s%u%s", skip ? "(" : "", entry_gid(e), skip ? ")" : "");
    }
    msg_printf(LC_INFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%s%s%s flags=%x\n", role_name(),
               list->base_index + i, first, dir, sep, base, trail, (unsigned)e->mode,
               format_count(entry_size(e), settings.human_readable), uid, gid, (unsigned)e->flags);
  }
}
