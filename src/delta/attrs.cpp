// Attributes of destination entries: the permissions a new or existing entry
// gets, time comparison, whether attributes already match, and setting them.
#include "src/delta/generator.h"

#include <cerrno>

#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

uint32_t default_new_perms = 0755;

// Permission bits including setuid, setgid and sticky, besides the nine rwx bits.
static constexpr uint32_t PERM_BITS = 07777;

// A window of zero or less asks for equality; otherwise the absolute difference, taken larger
// minus smaller, may be up to the window, so with 2 the times 10 and 12 match but 10 and 13 do
// not.
bool same_mtime(int64_t t1, int64_t t2) {
  int w = settings.modify_window;
  if (w <= 0) return t1 == t2;
  int64_t d = t1 > t2 ? t1 - t2 : t2 - t1;
  return d <= w;
}

uint32_t perms_for_dest(uint32_t entry_mode, uint32_t existing_mode, uint32_t default_perms,
                        bool exists) {
  // A new entry keeps its type bits and only the permission bits also set in default_perms:
  // 0104755 with 0755 gives 0100755, with 04755 it keeps setuid.
  if (!exists) return entry_mode & (~PERM_BITS | default_perms);
  // An existing entry takes the entry's type bits and the permission bits already on disk.
  uint32_t mode = (entry_mode & ~PERM_BITS) | (existing_mode & PERM_BITS);
  // Only regular files: with no x on the entry every x bit goes, and with x on the entry but none
  // on disk, x is added below each r, so 0640 gives 0640 | 0110 = 0750.
  if (settings.preserve_executability && sys::is_reg(entry_mode)) {
    if (!(entry_mode & 0111))
      mode &= ~0111u;
    else if (!(existing_mode & 0111))
      mode |= (mode & 0444) >> 2;
  }
  return mode;
}

// As do_chmod: a failure only matters while permissions are preserved.
static int chmod_open_file(int fd, uint32_t mode) {
  // Only the permission bits reach fchmod; a failure counts as success unless permissions are
  // preserved.
  int r = sys::fchmod(fd, mode & PERM_BITS);
  return r < 0 && !settings.preserve_perms ? 0 : r;
}

// am_root counts as root when nonzero, negative values included.
static bool owner_kept() { return settings.preserve_uid && settings.am_root != 0; }
static bool group_kept(const file_entry* e) {
  // EF_SKIP_GROUP on the entry withdraws group preservation for that entry alone.
  return settings.preserve_gid && !(e->flags & EF_SKIP_GROUP);
}

bool attributes_match(const file_entry* entry, const sys::file_stat* st) {
  // Symbolic links are taken as matching whatever the stat holds.
  if (entry_is_link(entry)) return true;
  if (settings.preserve_mtimes && !same_mtime(entry->mtime, st->mtime)) return false;
  if (settings.preserve_perms) {
    // Full permission comparison takes precedence; executability alone compares only whether any x
    // bit is set, so 0600 and 0644 match while 0700 and 0644 do not.
    if ((entry->mode & PERM_BITS) != (st->mode & PERM_BITS)) return false;
  } else if (settings.preserve_executability) {
    if (((entry->mode & 0111) != 0) != ((st->mode & 0111) != 0)) return false;
  }
  if (owner_kept() && entry_uid(entry) != st->uid) return false;
  if (group_kept(entry) && entry_gid(entry) != st->gid) return false;
  return true;
}

// What attributes are set on: a name, or (fd not -1) the open file itself,
// which needs no lookup and no confinement check of the name.
struct attr_target {
  const char* name;
  int fd;
};

static int target_stat(attr_target t, sys::file_stat* st) {
  // lstat on a name examines a symbolic link itself, not what it points to.
  return t.fd >= 0 ? sys::fstat(t.fd, st) : sys::lstat(t.name, st);
}

// Sets owner and group; false after a reported failure.
static bool apply_ownership(attr_target t, const file_entry* entry, sys::file_stat* st,
                            int* result) {
  const char* name = t.name;
  // Only the ids that differ are changed, and each is logged with its old and new value.
  bool change_uid = owner_kept() && st->uid != entry_uid(entry);
  bool change_gid = group_kept(entry) && st->gid != entry_gid(entry);
  if (!change_uid && !change_gid) return true;
  uint32_t uid = change_uid ? entry_uid(entry) : st->uid;
  uint32_t gid = change_gid ? entry_gid(entry) : st->gid;
  if (debug_gte(DEBUG_OWN, 1)) {
    if (change_uid) msg_printf(LC_INFO, "set uid of %s from %u to %u\n", name, st->uid, uid);
    if (change_gid) msg_printf(LC_INFO, "set gid of %s from %u to %u\n", name, st->gid, gid);
  }
  // A negative am_root or a dry run skips the system call, yet the change bits below are still
  // reported.
  if (settings.am_root >= 0 && !settings.dry_run) {
    // An id of -1 asks chown to leave that id as it is, so only the differing id is changed.
    uint32_t to_uid = change_uid ? uid : (uint32_t)-1, to_gid = change_gid ? gid : (uint32_t)-1;
    if ((t.fd >= 0 ? sys::fchown(t.fd, to_uid, to_gid) : sys::lchown(name, to_uid, to_gid)) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "%s %s failed", change_uid ? "chown" : "chgrp",
                  full_fname(name));
      return false;
    }
    if (change_uid && uid == (uint32_t)-1)
      msg_printf(LC_ERROR_XFER, "uid 4294967295 (-1) is impossible to set on %s\n",
                 full_fname(name));
    if (change_gid && gid == (uint32_t)-1)
      msg_printf(LC_ERROR_XFER, "gid 4294967295 (-1) is impossible to set on %s\n",
                 full_fname(name));
    // A change of owner clears these bits on most systems.
    if (st->mode & (sys::ISUID | sys::ISGID)) {
      sys::file_stat again;
      if (target_stat(t, &again) == 0) st->mode = again.mode;
    }
  }
  if (change_uid) *result |= ATTR_OWNER_CHANGED;
  if (change_gid) *result |= ATTR_GROUP_CHANGED;
  return true;
}

// Returns 0 after a reported failure, otherwise the ATTR_ bits of what changed. Without a stat
// supplied, a dry run returns 1 at once, since the file may not exist.
static int apply_attrs_to(attr_target t, file_entry* entry, sys::file_stat* st_in, int flags) {
  const char* name = t.name;
  sys::file_stat st;
  if (st_in) {
    st = *st_in;
  } else {
    if (settings.dry_run) return 1;
    if (target_stat(t, &st) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "stat %s failed", full_fname(name));
      return 0;
    }
  }
  bool is_link = entry_is_link(entry);
  bool is_dir = entry_is_dir(entry);
  int result = 0;

  uint32_t new_mode = entry->mode;
  // When permissions are not preserved, a directory keeps a setgid bit it already has instead of
  // losing it to the chmod below.
  if (is_dir && !settings.preserve_perms && (st.mode & sys::ISGID)) new_mode |= sys::ISGID;
  // --chmod rules were applied to the entry's mode when the list arrived.

  if (!is_link && !apply_ownership(t, entry, &st, &result)) return 0;

  if ((is_dir && settings.omit_dir_times) || (is_link && settings.omit_link_times))
    flags |= ATTR_SKIP_MTIME | ATTR_SKIP_ATIME | ATTR_SKIP_CRTIME;
  if (!settings.preserve_mtimes) flags |= ATTR_SKIP_MTIME;
  if (!settings.preserve_atimes || is_dir) flags |= ATTR_SKIP_ATIME;
  // ATTR_EXACT_TIMES asks for equality; otherwise the modify window applies, so with window 5 a
  // difference of 3 sets nothing.
  bool set_m = !(flags & ATTR_SKIP_MTIME) &&
               ((flags & ATTR_EXACT_TIMES) ? st.mtime != entry->mtime
                                            : !same_mtime(st.mtime, entry->mtime));
  // Without atime preservation this is the current atime, and ATTR_SKIP_ATIME is already set
  // above.
  int64_t want_atime = settings.preserve_atimes ? entry_atime(entry) : st.atime;
  bool set_a = !(flags & ATTR_SKIP_ATIME) &&
               ((flags & ATTR_EXACT_TIMES) ? st.atime != want_atime
                                            : !same_mtime(st.atime, want_atime));
  if (set_m || set_a) {
    int64_t m = set_m ? entry->mtime : st.mtime;
    // A time that is set gets zero nanoseconds; one left alone keeps its own.
    uint32_t m_ns = set_m ? 0 : st.mtime_ns;
    int64_t a = set_a ? want_atime : st.atime;
    uint32_t a_ns = set_a ? 0 : st.atime_ns;
    if ((t.fd >= 0 ? sys::fset_times(t.fd, a, a_ns, m, m_ns)
                   : do_set_times(name, a, a_ns, m, m_ns, !is_link)) < 0) {
      // A failed time set on a regular entry ends the call with 0; on a link it only marks the
      // entry.
      if (!is_link) {
        msg_oserror(LC_ERROR_XFER, errno, "failed to set times on %s", full_fname(name));
        return 0;
      }
      // Some platforms cannot time a link; that is reported, not an error.
      entry->flags |= EF_TIME_FAILED;
    } else {
      if (set_m) result |= ATTR_MTIME_SET;
      if (set_a) result |= ATTR_ATIME_SET;
    }
  }

  if (!is_link && (st.mode & PERM_BITS) != (new_mode & PERM_BITS)) {
    // With a negative am_root no chmod is made, yet ATTR_PERMS_CHANGED is still reported.
    if (settings.am_root >= 0 && (t.fd >= 0 ? chmod_open_file(t.fd, new_mode)
                                            : do_chmod(name, new_mode)) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "failed to set permissions on %s", full_fname(name));
      return 0;
    }
    result |= ATTR_PERMS_CHANGED;
  }

  // At this level, with ATTR_REPORT, each name is printed, with "is uptodate" when nothing
  // changed.
  if ((flags & ATTR_REPORT) && info_gte(INFO_NAME, 2)) {
    if (result)
      msg_printf(LC_CLIENT, "%s\n", name);
    else
      msg_printf(LC_CLIENT, "%s is uptodate\n", name);
  }
  return result;
}

int apply_attrs(const char* name, file_entry* entry, sys::file_stat* st, const char* basis_name,
                int flags) {
  (void)basis_name;  // only extended attributes would copy from the basis
  // Sets attributes by name, with the stat supplied by the caller when there is one.
  return apply_attrs_to({name, -1}, entry, st, flags);
}

int apply_attrs_open(const char* name, int fd, file_entry* entry, int flags) {
  // Sets attributes through the open descriptor and always stats it anew.
  return apply_attrs_to({name, fd}, entry, nullptr, flags);
}
