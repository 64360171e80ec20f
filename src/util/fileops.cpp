// Guarded file operations and the retrying rename, unlink and copy.
#include "src/util/fileops.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// A name whose change would land outside the daemon module (through a
// link planted in it) is refused as if access were denied.
// changes_tree: the call may change what a directory name resolves to, so
// no judgement of a directory outlives it.
static bool confined(const char* name, bool follow_last, bool changes_tree) {
  // follow_last decides whether a link in the last component is judged by what it points to.
  bool inside = inside_module(name, follow_last);
  // Cached directory judgements are dropped before the result is used, even when the name is
  // refused, so later checks resolve directories again after a change.
  if (changes_tree) paths.judged_dir.clear();
  if (inside) return true;
  // EACCES makes a name outside the module fail as a plain permission denial.
  errno = EACCES;
  return false;
}

// A modifying call is about to be made on name.
static void note_change(const char* name) {
  // Counts only requests that passed every check in gate, so dry runs and refusals are not
  // counted.
  paths.tree_changes++;
  if (!paths.keep_changed_names) return;
  // Only the first CHANGED_NAMES_KEPT names are stored. After that the overflow flag records that
  // the list is incomplete.
  if (paths.changed_names.size() < CHANGED_NAMES_KEPT)
    paths.changed_names.emplace_back(name);
  else
    paths.changed_names_overflow = true;
}

// Common gate: 1 = skip (dry run, success), -1 = refused, 0 = go ahead.
// follow_last: the call acts on what a link in the last place points at.
static int gate(const char* name, bool follow_last = false, bool changes_tree = true) {
  // Dry run is checked first, so it reports success even for a null name, and it takes precedence
  // over list-only and read-only modules.
  if (settings.dry_run) return 1;
  if (settings.list_only || paths.module_read_only) {
    errno = EROFS;
    return -1;
  }
  // A null name is reported as EFAULT only when no mode has already decided the result.
  if (!name) {
    errno = EFAULT;
    return -1;
  }
  if (!confined(name, follow_last, changes_tree)) return -1;
  note_change(name);
  return 0;
}

// Turns the gate's result into a call result: 0 for a dry run, -1 when refused, otherwise what the
// call returns. changes_tree is always true here.
#define GATED(name, follow_last, call)       \
  do {                                       \
    int g_ = gate(name, follow_last, true);  \
    if (g_) return g_ > 0 ? 0 : -1;          \
    return call;                             \
  } while (0)

int do_unlink(const char* path) { GATED(path, false, sys::unlink(path)); }
int do_rmdir(const char* path) { GATED(path, false, sys::rmdir(path)); }
// The gate sees the original path, but the call gets the path with trailing slashes removed. A
// lone "/" is kept; for example "d//" becomes "d".
int do_mkdir(const char* path, uint32_t mode) {
  int g = gate(path);
  if (g) return g > 0 ? 0 : -1;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return sys::mkdir(p.c_str(), mode);
}
// Only from goes through the gate. to is checked only when the gate allows the call, so a dry run
// with a null to still returns 0. Both names are counted as changes.
int do_rename(const char* from, const char* to) {
  int g = gate(from);
  if (!g && !to) {
    errno = EFAULT;
    return -1;
  }
  if (g) return g > 0 ? 0 : -1;
  if (!confined(to, false, true)) return -1;
  note_change(to);
  return sys::rename(from, to);
}
// Follows the same order as do_rename: the existing name is gated, and the new name is confined
// and noted only when the call will really be made.
int do_link(const char* existing, const char* new_name) {
  int g = gate(existing);
  if (!g && !new_name) {
    errno = EFAULT;
    return -1;
  }
  if (g) return g > 0 ? 0 : -1;
  if (!confined(new_name, false, true)) return -1;
  note_change(new_name);
  return sys::link(existing, new_name);
}
// Only link_path is gated and confined; target is checked only for null.
int do_symlink(const char* target, const char* link_path) {
  int g = gate(link_path);
  if (!g && !target) {
    errno = EFAULT;
    return -1;
  }
  if (g) return g > 0 ? 0 : -1;
  return sys::symlink(target, link_path);
}
// Opening for write follows a link in the last place but does not change what directories resolve
// to, so cached judgements are kept.
int do_open_for_write(const char* path, unsigned flags, uint32_t mode) {
  int g = gate(path, true, false);
  if (g) return g > 0 ? 0 : -1;
  return sys::open(path, flags, mode);
}
int do_chmod(const char* path, uint32_t mode) {
  // For a link mode, the link itself is judged rather than its target, and no chmod is made; the
  // call returns 0.
  int g = gate(path, !sys::is_lnk(mode), false);
  if (g) return g > 0 ? 0 : -1;
  if (sys::is_lnk(mode)) return 0;
  // Only the permission bits are passed, so any file-type bits in mode are dropped.
  int r = sys::chmod(path, mode & 07777);
  // A failure only matters while permissions are preserved.
  if (r < 0 && !settings.preserve_perms) return 0;
  return r;
}
int do_set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
                 uint32_t mtime_ns, bool follow) {
  int g = gate(path, follow, false);
  if (g) return g > 0 ? 0 : -1;
  return sys::set_times(path, atime, atime_ns, mtime, mtime_ns, follow);
}
int do_mknod(const char* path, uint32_t mode, uint64_t rdev) {
  int g = gate(path);
  if (g) return g > 0 ? 0 : -1;
  // With fake super (am_root below 0), the device is not created; the file is made exclusively, so
  // an existing name fails.
  if (settings.am_root < 0) {
    // Fake super: an empty regular file stands in for the device.
    int fd = sys::open(path, sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_EXCL, 0600);
    if (fd < 0) return -1;
    sys::close(fd);
    return 0;
  }
  return sys::mknod(path, mode, rdev);
}
// Works on a descriptor, so there is no name to confine or note; only the dry-run and read-only
// modes apply.
int do_ftruncate(int fd, int64_t len) {
  if (settings.dry_run) return 0;
  if (settings.list_only || paths.module_read_only) {
    errno = EROFS;
    return -1;
  }
  return sys::ftruncate(fd, len);
}
int do_mkstemp(char* templ, uint32_t mode) {
  int g = gate(templ, false, false);
  if (g) return g > 0 ? 0 : -1;
  return sys::mkstemp(templ, mode);
}

// Reading is not gated by dry-run or read-only modes, only by confinement. Without OPEN_NOFOLLOW,
// a link in the last place is judged by where it leads.
int open_for_read(const char* path, unsigned flags) {
  bool follow = !(flags & sys::OPEN_NOFOLLOW);
  if (!confined(path, follow, false)) return -1;
  if (settings.open_noatime) flags |= sys::OPEN_NOATIME;
  return sys::open(path, flags);
}

sys::dir_stream* open_dir(const char* path) {
  if (!confined(path, true, false)) return nullptr;
  return sys::opendir(path);
}

// The static counter cycles through 1 to 999 across all calls: after 999 it wraps to 1. This gives
// names from .korvo001 to .korvo999.
int unlink_retrying(const char* path) {
  static int counter = 0;
  if (do_unlink(path) == 0) return 0;
  // Only a busy executable (ETXTBSY) leads to moving the file aside; every other failure returns
  // -1.
  if (errno != ETXTBSY) return -1;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // The directory part keeps its trailing slash so the new name can be appended directly. A name
  // without a slash gives a bare name in the current directory.
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  for (int tries = 0; tries < 999; tries++) {
    counter = counter % 999 + 1;
    char name[16];
    std::snprintf(name, sizeof name, ".korvo%03d", counter);
    std::string target = dir + name;
    sys::file_stat st;
    // Names that already exist are passed over. After 999 of them, the function gives up with
    // ETXTBSY.
    if (sys::lstat(target.c_str(), &st) == 0) continue;
    if (do_rename(path, target.c_str()) < 0) return -1;
    if (info_gte(INFO_MISC, 1))
      msg_printf(LC_INFO, "renaming %s to %s because of text busy\n", path, target.c_str());
    return 0;
  }
  errno = ETXTBSY;
  return -1;
}

int rename_retrying(const char* from, const char* to, const char* partial_name) {
  // When both names are the same, 0 is returned without making any call.
  if (std::strcmp(from, to) == 0) return 0;
  // Makes at most four attempts. A busy target is moved aside by unlink_retrying and the rename is
  // tried again.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (do_rename(from, to) == 0) return 0;
    if (errno == ETXTBSY) {
      if (unlink_retrying(to) < 0) return -1;
      continue;
    }
    // Only a cross-device failure (EXDEV) falls through to copying.
    if (errno != EXDEV) return -1;
    const char* target = to;
    if (partial_name) {
      // Failures on the copy route return -2, unlike the -1 of a failed rename.
      if (!prepare_partial_dir(partial_name, true)) return -2;
      target = partial_name;
    }
    sys::file_stat st;
    // The copy takes the source's mode, or 0600 when the source cannot be stat'ed.
    uint32_t mode = sys::stat(from, &st) == 0 ? st.mode : 0600;
    if (copy_file(from, target, -1, mode) < 0) return -2;
    // The source is removed after a successful copy, and the result of that unlink is ignored. The
    // return value 1 tells the caller that a copy was made.
    do_unlink(from);
    return 1;
  }
  return -1;
}

// Loops over short writes and retries after EINTR, so 0 means the whole buffer was written.
static int write_all(int fd, const char* buf, size_t len) {
  while (len) {
    sys::ssize n = sys::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

int copy_file(const char* source, const char* dest, int dest_fd, uint32_t mode) {
  int ifd = sys::open(source, sys::OPEN_READ);
  if (ifd < 0) {
    msg_oserror(LC_ERROR_XFER, errno, "open %s", full_fname(source));
    return -1;
  }
  std::string temp;
  int ofd = dest_fd;
  if (ofd < 0) {
    // Copy beside the destination and rename over it at the end: the old
    // file stays intact until the new data is complete.
    std::string d = dest;
    size_t slash = d.rfind('/');
    std::string base = slash == std::string::npos ? d : d.substr(slash + 1);
    // For dest "a/b" the template is "a/.b.XXXXXX", a hidden name in the same directory, so the
    // final rename does not cross devices.
    temp = (slash == std::string::npos ? std::string() : d.substr(0, slash + 1)) + "." + base +
           ".XXXXXX";
    // The template, with room for its terminator, must fit in MAXPATHLEN; otherwise the function
    // fails with ENAMETOOLONG before creating any file.
    if (temp.size() >= MAXPATHLEN) {
      sys::close(ifd);
      errno = ENAMETOOLONG;
      msg_oserror(LC_ERROR_XFER, errno, "open %s", full_fname(dest));
      return -1;
    }
    std::vector<char> tbuf(temp.begin(), temp.end());
    tbuf.push_back('\0');
    // Only the owner bits of mode are used for the temporary file. do_mkstemp fills in the XXXXXX
    // in the buffer, so temp is read back from it on the next line.
    ofd = do_mkstemp(tbuf.data(), mode & 0700);
    temp = tbuf.data();
    if (ofd < 0) {
      int e = errno;
      sys::close(ifd);
      msg_oserror(LC_ERROR_XFER, e, "open %s", full_fname(dest));
      return -1;
    }
  }
  char buf[8192];
  int result = 0;
  for (;;) {
    sys::ssize n = sys::read(ifd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      msg_oserror(LC_ERROR_XFER, errno, "read %s", full_fname(source));
      result = -1;
      break;
    }
    if (write_all(ofd, buf, (size_t)n) < 0) {
      // A write error names the temporary file when one is in use, because that is where the write
      // failed.
      msg_oserror(LC_ERROR_XFER, errno, "write %s", full_fname(temp.empty() ? dest : temp.c_str()));
      result = -1;
      break;
    }
  }
  sys::close(ifd);
  // fsync runs only when the copy so far succeeded and do_fsync is set.
  if (result == 0 && settings.do_fsync && sys::fsync(ofd) < 0) {
    msg_oserror(LC_ERROR_XFER, errno, "fsync failed on %s", full_fname(dest));
    result = -1;
  }
  // A descriptor supplied by the caller is left open and is not renamed; only the function's own
  // temporary file is closed and moved into place.
  if (dest_fd < 0) {
    if (sys::close(ofd) < 0 && result == 0) {
      msg_oserror(LC_ERROR_XFER, errno, "close failed on %s", full_fname(dest));
      result = -1;
    }
    // Even a close failure blocks the rename, so a possibly incomplete file never replaces dest.
    if (result == 0 && do_rename(temp.c_str(), dest) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "rename %s", full_fname(dest));
      result = -1;
    }
    // On any failure the temporary file is removed and dest is left as it was.
    if (result < 0) do_unlink(temp.c_str());
  }
  return result;
}
