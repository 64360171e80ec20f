// The generator's decision for one entry of the file list: compare it with
// the destination, settle it locally (directories, symlinks, devices,
// attributes) or request its data from the sender with block sums.
#include "src/delta/generator.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "src/delta/basis.h"
#include "src/delta/delete.h"
#include "src/delta/delete_scan.h"
#include "src/delta/dest_prefetch.h"
#include "src/delta/hard_links.h"
#include "src/delta/log_items.h"
#include "src/delta/xfer.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Printed by fail_dir and by a daemon's refusal of a directory. Each is followed by setting
// gen.skip_dir, so the entries below are passed over.
static constexpr const char* SKIP_CONTENTS_MSG =
    "*** Skipping any contents from this failed directory ***\n";

// Maps a mode to the kind that picks the handler. Character and block devices share KIND_DEVICE,
// FIFOs and sockets share KIND_SPECIAL, and anything else is KIND_UNSUPPORTED. Stat results are
// mapped too, so comparing the two kinds detects a type change.
int entry_kind_of(uint32_t mode) {
  if (sys::is_reg(mode)) return KIND_REG;
  if (sys::is_dir(mode)) return KIND_DIR;
  if (sys::is_lnk(mode)) return KIND_SYMLINK;
  if (sys::is_chr(mode) || sys::is_blk(mode)) return KIND_DEVICE;
  if (sys::is_fifo(mode) || sys::is_sock(mode)) return KIND_SPECIAL;
  return KIND_UNSUPPORTED;
}

// The platform's device number from the entry's major and minor.
static uint64_t entry_rdev(const file_entry* e) {
  // Minor's low 8 bits go to bits 0–7 and major's low 12 bits to bits 8–19. The rest of minor goes
  // from bit 20 up, and the rest of major from bit 44 up. For major 8 and minor 1 the result is
  // 0x801. The value is compared with st->rdev and passed to install_entry.
  uint64_t maj = entry_rdev_major(e), min = entry_rdev_minor(e);
  return ((maj & 0xfffff000ull) << 32) | ((maj & 0xfffull) << 8) | ((min & 0xffffff00ull) << 12) |
         (min & 0xffull);
}

// The redo phase is marked by min_sum_length being SUM_LENGTH_REDO. In it a regular file is never
// current, and the size-limit, update, existing-file and read-ahead shortcuts are bypassed.
static bool redo_active() { return xfer.min_sum_length == SUM_LENGTH_REDO; }

// Returns 1 when the destination st already matches the entry and 0 when it does not. It returns
// -1 for KIND_UNSUPPORTED, which no case handles.
int entry_is_current(int kind, const char* path, const file_entry* entry,
                     const sys::file_stat* st) {
  switch (kind) {
    case KIND_REG: {
      // Size is compared first, so a size mismatch never costs a checksum read.
      if (st->size != entry_size(entry) || redo_active()) return 0;
      if (settings.always_checksum) {
        const char* want = entry_sum(entry);
        int len = flist_run.layout.sum_len;
        // Without a sent sum or a positive sum length nothing can prove equality, so the file
        // counts as changed. The compare is capped at MAX_DIGEST_LEN, the size of got.
        if (!want || len <= 0) return 0;
        uint8_t got[MAX_DIGEST_LEN] = {};
        file_checksum(path, st, got);
        return std::memcmp(got, want, (size_t)(len < MAX_DIGEST_LEN ? len : MAX_DIGEST_LEN)) == 0;
      }
      // With size_only an equal size alone decides. With ignore_times an equal size is never
      // enough. Otherwise same_mtime decides.
      if (settings.size_only) return 1;
      if (settings.ignore_times) return 0;
      return same_mtime(entry->mtime, st->mtime);
    }
    case KIND_DIR:
      return 1;
    case KIND_SYMLINK: {
      if (!sys::is_lnk(st->mode)) return 0;
      char buf[MAXPATHLEN];
      // One byte is kept free for the terminator written below.
      sys::ssize n = sys::readlink(path, buf, sizeof buf - 1);
      if (n < 0) return 0;
      buf[n] = '\0';
      return std::strcmp(buf, entry_link_target(entry)) == 0;
    }
    case KIND_SPECIAL:
      // FIFOs and sockets need only the same file type; devices also need the same device number.
      return (st->mode & sys::IFMT) == (entry->mode & sys::IFMT);
    case KIND_DEVICE:
      return (st->mode & sys::IFMT) == (entry->mode & sys::IFMT) && st->rdev == entry_rdev(entry);
  }
  return -1;
}

// ---- reports ----------------------------------------------------------------------------

static bool times_kept_for(const file_entry* e) {
  // Times are applied only with preserve_mtimes, and for directories and symlinks only when their
  // times are not omitted.
  if (!settings.preserve_mtimes) return false;
  if (entry_is_dir(e)) return !settings.omit_dir_times;
  if (entry_is_link(e)) return !settings.omit_link_times;
  return true;
}

uint32_t item_flags_for(const file_entry* entry, int stat_result, const sys::file_stat* st,
                        uint32_t flags, const char* xname) {
  // A missing destination adds only CHG_NEW, with no comparisons. Otherwise each differing
  // attribute adds its bit: size for regular files, mtime when times are kept, the low 12
  // permission bits for non-links, owner only when am_root is nonzero, and group unless
  // EF_SKIP_GROUP is set.
  uint32_t iflags = flags;
  if (stat_result != 0 || !st) return iflags | CHG_NEW;
  bool is_link = entry_is_link(entry);
  if (entry_is_reg(entry) && st->size != entry_size(entry)) iflags |= CHG_SIZE;
  if (times_kept_for(entry)) {
    if (!same_mtime(entry->mtime, st->mtime)) iflags |= CHG_MTIME;
  } else if ((iflags & (CHG_DATA | CHG_LOCAL)) && !(iflags & CHG_MATCHED) && !(xname && !*xname)) {
    iflags |= CHG_MTIME;
  }
  // When a symlink's time could not be set, gen.symlink_timeset_failed_flags are added, but only
  // for a local change.
  if (is_link && (entry->flags & EF_TIME_FAILED) && (iflags & CHG_LOCAL))
    iflags |= gen.symlink_timeset_failed_flags;
  if (settings.preserve_atimes && !entry_is_dir(entry) && entry_atime(entry) != st->atime)
    iflags |= CHG_ATIME;
  if (!is_link && (entry->mode & 07777) != (st->mode & 07777)) iflags |= CHG_PERMS;
  if (settings.preserve_uid && settings.am_root != 0 && entry_uid(entry) != st->uid)
    iflags |= CHG_OWNER;
  if (settings.preserve_gid && !(entry->flags & EF_SKIP_GROUP) && entry_gid(entry) != st->gid)
    iflags |= CHG_GROUP;
  return iflags;
}

void report_item(const file_entry* entry, int ndx, int stat_result, const sys::file_stat* st,
                 uint32_t flags, uint8_t basis_type, const char* xname, int f_out) {
  // Nothing is reported in batch replay. Only significant changes are shown, unless name info
  // level 2, more than one %i in the stdout format, or a non-empty xname asks for the item.
  if (settings.read_batch) return;
  uint32_t iflags = item_flags_for(entry, stat_result, st, flags, xname);
  bool worth = (iflags & CHG_SIGNIFICANT) || info_gte(INFO_NAME, 2) ||
               logs.stdout_format_has_i > 1 || (xname && *xname);
  if (!worth) return;
  // From protocol 29 the item goes to the sender as its index, the low 16 flag bits, the basis
  // type and xname; with a negative f_out nothing is sent. Older protocols log it here instead.
  if (proto.negotiated_protocol >= 29) {
    if (f_out < 0) return;
    write_ndx_and_attrs(f_out, ndx, (int)(iflags & 0xFFFF), basis_type, xname,
                        xname ? (int)std::strlen(xname) : 0);
  } else {
    log_transfer_item(logs.logfile_format_has_i ? LC_INFO : LC_CLIENT, entry, iflags, xname);
  }
}

// ---- --list-only ------------------------------------------------------------------------

static void permission_text(uint32_t mode, char* out) {
  // Writes an ls-style string of 11 bytes: a type letter, nine permission letters and the
  // terminator. Set-id and sticky bits replace their x with s or t, or with S or T when that x is
  // clear. Mode 04755 on a regular file gives "-rwsr-xr-x"; 04644 gives "-rwSr--r--".
  static const char rwx[] = "rwxrwxrwx";
  char t = '-';
  switch (mode & sys::IFMT) {
    case sys::IFDIR: t = 'd'; break;
    case sys::IFLNK: t = 'l'; break;
    case sys::IFCHR: t = 'c'; break;
    case sys::IFBLK: t = 'b'; break;
    case sys::IFIFO: t = 'p'; break;
    case sys::IFSOCK: t = 's'; break;
  }
  out[0] = t;
  for (int i = 0; i < 9; i++) out[1 + i] = (mode & (0400u >> i)) ? rwx[i] : '-';
  if (mode & sys::ISUID) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & sys::ISGID) out[6] = (mode & 0010) ? 's' : 'S';
  if (mode & sys::ISVTX) out[9] = (mode & 0001) ? 't' : 'T';
  out[10] = '\0';
}

void list_entry_line(const file_entry* entry, const char* name) {
  // Implied parent directories are hidden from the listing unless implied_dirs is set.
  if (entry_is_dir(entry) && (entry->flags & EF_IMPLIED_PARENT) && !settings.implied_dirs) return;
  int size_width = settings.human_readable ? 14 : 11;
  int atime_width = settings.preserve_atimes ? 20 : 0;
  int crtime_width = settings.preserve_crtimes ? 20 : 0;
  // Mode 0 marks a missing argument. "*missing" is padded to the width of the columns it replaces,
  // so names stay aligned: with 11-wide sizes and no extra times the pad is 10+1+11+1+19 = 42.
  if (!entry->mode) {
    msg_printf(LC_INFO, "%-*s %s\n", 10 + 1 + size_width + 1 + 19 + atime_width + crtime_width,
               "*missing", name);
    return;
  }
  char perms[11];
  permission_text(entry->mode, perms);
  std::string atime = atime_width ? time_text(entry_atime(entry)) : "";
  std::string crtime = crtime_width ? time_text(entry_crtime(entry)) : "";
  // " -> target" is appended only for symlinks that are preserved.
  bool show_target = entry_is_link(entry) && settings.preserve_links;
  msg_printf(LC_INFO, "%s %*s %s%*s%*s %s%s%s\n", perms, size_width,
             format_count(entry_size(entry), settings.human_readable),
             time_text(entry->mtime).c_str(), atime_width, atime.c_str(), crtime_width,
             crtime.c_str(), name, show_target ? " -> " : "",
             show_target ? entry_link_target(entry) : "");
}

// ---- helpers ------------------------------------------------------------------------------

// Whether e lies below the directory entry dir.
static bool lies_below(const file_entry* e, const file_entry* dir) {
  // The directory itself never counts as below itself; depth and path prefix decide the rest.
  return e != dir && entry_depth(e) > entry_depth(dir) && is_path_prefix(e, dir);
}

static void add_deferred_symlink(file_entry* entry, int ndx, const char* name, bool itemizing,
                                 int log_code) {
  // Queues a symlink to be made later. The name is copied into a new array, since the record
  // outlives this call.
  auto* d = (deferred_symlink*)expand_item_list(&gen.deferred, sizeof(deferred_symlink),
                                                "add_deferred_symlink", 0);
  size_t len = std::strlen(name);
  char* copy = new_array(char, len + 1);
  std::memcpy(copy, name, len + 1);
  *d = {entry, ndx, copy, itemizing, log_code};
}

// The parent of an entry must be a directory the sender listed (or the
// root), so that a crafted name cannot reach through something else.
// Returns false when the entry must be passed over.
static bool parent_is_listed(const file_entry* file, const char* fname) {
  // An entry without a dir_part belongs to ".".
  const char* dn = file->dir_part ? file->dir_part : ".";
  // The last accepted parent is cached, so a run of siblings is checked only once.
  if (gen.have_last_parent && std::strcmp(dn, gen.last_parent) == 0) return true;
  if (proto.incremental || std::strcmp(dn, ".") == 0) {
    // The owning list's directory was handled before its contents.
  } else if (settings.relative_paths > 0 && !settings.implied_dirs) {
    // Parents are not listed in this mode; missing ones are made below.
  } else if (!(gen.prior_dir[0] && std::strcmp(dn, gen.prior_dir) == 0)) {
    // Only when none of the cases above applies is the parent looked up, in the current list or
    // else the chain head, and it must be a directory entry.
    file_list* list = flist_run.current_list ? flist_run.current_list : flist_run.list_chain_head;
    int i = list ? find_entry_by_name(list, dn, 1) : -1;
    const file_entry* parent = i >= 0 ? list->order[i] : nullptr;
    bool ok = parent && entry_is_dir(parent);
    // With missing_args 2, a missing entry may sit under a parent that is itself a missing
    // argument. A parent absent from the list refuses the entry with a warning.
    if (!ok && settings.missing_args == 2 && !file->mode) {
      if (parent && !parent->mode) {
        ok = true;
      } else if (!parent) {
        // Never a reason to delete anything: the entry is refused.
        msg_printf(LC_ERROR_XFER, "WARNING: parent dir is absent in the file list: %s\n", dn);
        return false;
      }
    }
    // Any other parent that is not a listed directory ends the run with EXIT_PROTOCOL.
    if (!ok) {
      msg_printf(LC_ERROR, "ABORTING due to invalid path from sender: %s/%s\n", dn,
                 file->base_name);
      exit_cleanup(EXIT_PROTOCOL);
    }
  }
  // In relative mode without implied dirs, a parent not found on disk is created for any entry
  // that has a mode. A failure is reported, but the entry still goes on.
  if (settings.relative_paths > 0 && !settings.implied_dirs && file->mode &&
      std::strcmp(dn, ".") != 0) {
    sys::file_stat pst;
    if (sys::stat(dn, &pst) < 0 && create_path(fname, 1) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "recv_generator: mkdir %s failed", full_fname(dn));
    }
  }
  // A name too long for the cache is accepted but not cached, so its siblings are checked again.
  size_t n = std::strlen(dn);
  if (n < sizeof gen.last_parent) {
    std::memcpy(gen.last_parent, dn, n + 1);
    gen.have_last_parent = true;
  }
  return true;
}

// b defaults to "", so a format with one %s can be passed too. Messages appear only at skip info
// level 1 or higher.
static void skip_message(const char* fmt, const char* a, const char* b = "") {
  if (info_gte(INFO_SKIP, 1)) msg_printf(LC_INFO, fmt, a, b);
}

// ---- per kind -------------------------------------------------------------------------------

struct gen_ctx {
  // Per-entry state that recv_generator fills and the per-kind handlers read and update.
  char* fname;
  file_entry* file;
  int ndx;
  bool itemizing;
  int log_code;
  int f_out;
  int statret;  // 0 exists, -1 missing
  // The errno of a failed lstat. It defaults to ENOENT, so an entry whose lstat was skipped counts
  // as plainly missing.
  int stat_errno;
  sys::file_stat st;
  // DEL_ flags gathered by recv_generator and passed to delete_item whenever something must make
  // way.
  int del_opts;
  // A missing entry matched in a basis_dir: reported as that entry (a full
  // match is not reported at all).
  bool quiet = false;
  // Set when a basis dir holds a match for a missing entry; match_st is that match's stat.
  bool matched = false;
  sys::file_stat match_st{};
};

// For reports, a basis-dir match stands in for the missing destination, with status 0 and the
// match's stat.
static int report_ret(const gen_ctx& c) { return c.matched ? 0 : c.statret; }
static const sys::file_stat* report_st(const gen_ctx& c) { return c.matched ? &c.match_st : &c.st; }

// Looks a missing non-regular entry up in the basis_dir list; false when a
// --compare-dest match settles it.
static bool match_in_basis_dirs(gen_ctx& c) {
  // Only a missing destination is looked up, and only when basis dirs were given.
  if (c.statret == 0 || !settings.basis_dir_count) return true;
  char alt[MAXPATHLEN];
  sys::file_stat st = c.st;
  int j = try_dests_non(c.file, c.fname, c.ndx, alt, &st, c.itemizing, c.log_code, c.f_out);
  // When try_dests_non settles the entry, a non-directory under the compare kind needs nothing
  // more, so false tells the caller to stop. Otherwise the entry is still made but not reported.
  if (j == BASIS_FOUND_SETTLED) {
    if (settings.basis_dir_kind == BASIS_DIR_COMPARE && !entry_is_dir(c.file)) return false;
    c.quiet = true;
  } else if (j >= 0) {
    c.matched = true;
    c.match_st = st;
  }
  return true;
}

// The directory is marked missing and becomes gen.skip_dir, so recv_generator passes over every
// later entry below it.
static void fail_dir(gen_ctx& c) {
  msg_printf(LC_ERROR_XFER, "%s", SKIP_CONTENTS_MSG);
  c.file->flags |= EF_DIR_MISSING;
  gen.skip_dir = c.file;
}

static void handle_dir(gen_ctx& c) {
  file_entry* file = c.file;
  if (!settings.implied_dirs && (file->flags & EF_IMPLIED_PARENT)) return;
  // A failed delete gives up on the directory and its contents; a successful one turns the name
  // into a missing one.
  if (c.statret == 0 && !sys::is_dir(c.st.mode)) {
    if (delete_item(c.fname, c.st.mode, c.del_opts | DEL_FOR_DIR) != DR_SUCCESS) {
      fail_dir(c);
      return;
    }
    c.statret = -1;
  }
  // In a dry run a missing directory is not made. The first one is remembered, so later entries
  // below it skip their lstat.
  if (settings.dry_run && c.statret != 0) {
    if (!gen.dry_missing_dir) gen.dry_missing_dir = file;
    file->flags |= EF_DIR_MISSING;
  }
  // A directory made by handle_dir_early is handled as new: it is reported as created and mkdir is
  // tried again, where EEXIST is accepted.
  if (file->flags & EF_MADE_EARLY) c.statret = -1;
  if (!settings.preserve_perms)
    file->mode = (uint16_t)perms_for_dest(file->mode, c.st.mode, default_new_perms, c.statret == 0);
  match_in_basis_dirs(c);
  if (c.itemizing && c.f_out != -1 && !c.quiet) {
    uint32_t flags = report_ret(c) ? (uint32_t)CHG_LOCAL : 0u;
    report_item(file, c.ndx, report_ret(c), report_st(c), flags, BASIS_DEST, nullptr, c.f_out);
  }
  if (c.statret != 0) {
    uint32_t mode = file->mode & 07777;
    // For a negative am_root, owner rwx is added so the process can work inside the directory it
    // makes.
    if (settings.am_root < 0) mode |= 0700;
    int rc = do_mkdir(c.fname, mode);
    // EF_MADE_EMPTY lets in_dir_made_empty skip the lstat for this directory's entries.
    if (rc == 0 && !settings.dry_run) file->flags |= EF_MADE_EMPTY;
    if (rc < 0 && errno != EEXIST) {
      bool made = false;
      // With relative paths, ENOENT points to a missing parent. The parents are created and mkdir
      // is retried once, and EEXIST then counts as success.
      if (errno == ENOENT && settings.relative_paths > 0 && create_path(c.fname, 1) >= 0)
        made = do_mkdir(c.fname, mode) == 0 || errno == EEXIST;
      if (!made) {
        msg_oserror(LC_ERROR_XFER, errno, "recv_generator: mkdir %s failed", full_fname(c.fname));
        fail_dir(c);
        return;
      }
    }
  }
  // The name is printed with a slash only when apply_attrs returns true, name info is on, and a
  // log code and an output exist.
  if (apply_attrs(c.fname, file, c.statret == 0 ? &c.st : nullptr, nullptr, 0) &&
      info_gte(INFO_NAME, 1) && c.log_code != LC_NONE && c.f_out != -1)
    msg_printf(c.log_code, "%s/\n", c.fname);
  // A run killed between its last move out of the partial directory and the
  // rmdir after it leaves that directory empty, and no later file of this
  // directory may ever come to remove it. None of this run's files can be in
  // it yet: they are all requested after their directory.
  if (c.statret == 0 && !settings.dry_run && settings.partial_dir && *settings.partial_dir != '/') {
    // Only a relative partial dir lives inside each directory, and the path is tried only when it
    // fits MAXPATHLEN.
    std::string parked = std::string(c.fname) + "/" + settings.partial_dir;
    if (parked.size() < MAXPATHLEN) do_rmdir(parked.c_str());
  }
  // Keep the directory usable for the rest of the run; touch-up restores it.
  if (!settings.am_root && gen.adjust_dirs && !settings.dry_run && (file->mode & 0700) != 0700) {
    // A non-root run with adjust_dirs gives a directory that lacks owner rwx that access now.
    // dir_perms_pending records that its real mode is still owed.
    if (do_chmod(c.fname, (file->mode & 07777) | 0700) < 0)
      msg_oserror(LC_ERROR_XFER, errno, "failed to modify permissions on %s", full_fname(c.fname));
    gen.dir_perms_pending = true;
  }
  // Deletion during the walk happens here only without incremental lists, with an output, and
  // outside a redo.
  if (!proto.incremental && c.f_out != -1 && !redo_active()) delete_during_dir(c.fname, file);
}

// A directory met as an entry of an incremental list: its own list settles
// it later. Only when directory times are kept is it made now, so that
// creating it later does not disturb its parent's restored time.
static void handle_dir_early(gen_ctx& c) {
  file_entry* file = c.file;
  if (!gen.dir_times_pending) return;
  if (!settings.implied_dirs && (file->flags & EF_IMPLIED_PARENT)) return;
  // An existing directory is left for the owner visit. Anything else in the way is deleted, and if
  // that fails the function returns silently.
  if (c.statret == 0 && sys::is_dir(c.st.mode)) return;
  if (c.statret == 0) {
    if (delete_item(c.fname, c.st.mode, c.del_opts | DEL_FOR_DIR) != DR_SUCCESS) return;
  }
  // Only owner bits are used now, all three for a negative am_root. handle_dir applies the full
  // mode on the owner visit.
  uint32_t mode = file->mode & 0700;
  if (settings.am_root < 0) mode |= 0700;
  // In a dry run only EF_MADE_EARLY is set, so no later step takes the directory to be empty.
  if (do_mkdir(c.fname, mode) == 0)
    file->flags |= settings.dry_run ? EF_MADE_EARLY : EF_MADE_EARLY | EF_MADE_EMPTY;
}

static void handle_symlink(gen_ctx& c) {
  file_entry* file = c.file;
  const char* target = entry_link_target(file);
  // With safe_symlinks, a link whose target leads out of the tree is ignored.
  if (settings.safe_symlinks && symlink_escapes_tree(target, c.fname)) {
    if (info_gte(INFO_NAME, 1))
      msg_printf(LC_INFO, "ignoring unsafe symlink \"%s\" -> \"%s\"\n", c.fname, target);
    return;
  }
  if (!match_in_basis_dirs(c)) return;
  // A link that already points at the same target only gets its attributes applied.
  if (c.statret == 0 && entry_is_current(KIND_SYMLINK, c.fname, file, &c.st) == 1) {
    if (c.itemizing) report_item(file, c.ndx, 0, &c.st, 0, BASIS_DEST, nullptr, c.f_out);
    apply_attrs(c.fname, file, &c.st, nullptr, c.itemizing ? 0 : ATTR_REPORT);
    return;
  }
  // Under --delay-symlinks, outside a dry run, the link is queued and made later.
  if (settings.delay_symlinks && !settings.dry_run) {
    add_deferred_symlink(file, c.ndx, c.fname, c.itemizing, c.log_code);
    return;
  }
  // DEL_FOR_SYMLINK lets install_entry clear whatever occupies the name.
  int make_way = c.statret == 0 ? DEL_FOR_SYMLINK : 0;
  if (!install_entry(file, c.fname, target, nullptr, 0, c.statret == 0 ? &c.st : nullptr, make_way))
    return;
  apply_attrs(c.fname, file, nullptr, nullptr, 0);
  // Reported as a local change with CHG_SUM. A basis-dir match makes the report compare against
  // the match.
  if (c.itemizing && !c.quiet)
    report_item(file, c.ndx, report_ret(c), report_st(c), CHG_LOCAL | CHG_SUM, BASIS_DEST, nullptr,
                c.f_out);
  if (c.log_code != LC_NONE && info_gte(INFO_NAME, 1))
    msg_printf(c.log_code, "%s -> %s\n", c.fname, target);
}

static void handle_device(gen_ctx& c, int kind) {
  file_entry* file = c.file;
  if (!match_in_basis_dirs(c)) return;
  if (c.statret == 0 && entry_is_current(kind, c.fname, file, &c.st) == 1) {
    if (c.itemizing) report_item(file, c.ndx, 0, &c.st, 0, BASIS_DEST, nullptr, c.f_out);
    apply_attrs(c.fname, file, &c.st, nullptr, c.itemizing ? 0 : ATTR_REPORT);
    return;
  }
  // Specials carry no device number, so 0 is passed.
  uint64_t rdev = kind == KIND_DEVICE ? entry_rdev(file) : 0;
  if (debug_gte(DEBUG_GENR, 1))
    msg_printf(LC_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", c.fname, (unsigned)file->mode,
               kind == KIND_DEVICE ? (long)entry_rdev_major(file) : 0L,
               kind == KIND_DEVICE ? (long)entry_rdev_minor(file) : 0L);
  // Something already at the name is cleared with the delete flag that fits the kind.
  int make_way = c.statret != 0 ? 0 : kind == KIND_DEVICE ? DEL_FOR_DEVICE : DEL_FOR_SPECIAL;
  if (!install_entry(file, c.fname, nullptr, nullptr, rdev, c.statret == 0 ? &c.st : nullptr,
                     make_way))
    return;
  apply_attrs(c.fname, file, nullptr, nullptr, 0);
  if (c.itemizing && !c.quiet)
    report_item(file, c.ndx, report_ret(c), report_st(c), CHG_LOCAL | CHG_SUM, BASIS_DEST, nullptr,
                c.f_out);
  if (c.log_code != LC_NONE && info_gte(INFO_NAME, 1)) msg_printf(c.log_code, "%s\n", c.fname);
}

// Removes a stale partial file (and its directory, once empty).
static void drop_partial(const std::string& partial) {
  // The directory part is taken up to the last slash. It is removed only for a relative partial
  // dir, and only after the file itself was unlinked.
  if (do_unlink(partial.c_str()) == 0 && settings.partial_dir && *settings.partial_dir != '/') {
    size_t slash = partial.rfind('/');
    if (slash != std::string::npos) do_rmdir(partial.substr(0, slash).c_str());
  }
}

// Asks the sender for an entry's data: it sends the index with itemize flags, then the basis's
// block sums or an empty sum head. basis_name is unused, and basis_fd and basis_len describe the
// opened basis.
static void request_file(gen_ctx& c, const char* basis_name, int basis_fd, int64_t basis_len,
                         uint8_t basis_type, const char* xname, int real_statret,
                         const sys::file_stat* real_st) {
  file_entry* file = c.file;
  if (settings.remove_source_files && !settings.delay_updates && xfer.phase == 0 &&
      !settings.dry_run) {
    // With --remove-source-files the generator waits while 50 files are in flight, or 10 holding
    // at least 131072 bytes, handling finished files each round. Twelve files totalling 200000
    // bytes make it wait; twelve totalling 100000 do not.
    while (gen.files_in_flight >= 50 ||
           (gen.files_in_flight >= 10 && gen.bytes_in_flight >= 131072)) {
      check_for_finished_files(c.itemizing, c.log_code, false);
      wait_for_receiver();
    }
    gen.files_in_flight++;
    gen.bytes_in_flight += entry_size(file);
  }
  note_link_member_sent(file, c.ndx);
  (void)basis_name;
  // The list stays until the receiver has answered for this file (only runs
  // that move data get an answer).
  if (proto.incremental && settings.do_xfers) {
    if (file_list* list = flist_of_index(c.ndx, nullptr)) list->pending++;
  }
  // CHG_DATA is always set. When itemizing, a non-destination basis and an xname announce that
  // they follow, and the differences from the real destination are added.
  uint32_t iflags = CHG_DATA;
  if (c.itemizing) {
    if (settings.always_checksum) iflags |= CHG_SUM;
    if (basis_type != BASIS_DEST) iflags |= CHG_BASIS_FOLLOWS;
    if (xname) iflags |= CHG_XNAME_FOLLOWS;
    iflags = item_flags_for(file, real_statret, real_st, iflags, xname);
  }
  if (settings.read_batch) {
    // A replaying receiver reads nothing but the indexes wanted.
    write_file_index(c.f_out, c.ndx);
  } else {
    write_ndx_and_attrs(c.f_out, c.ndx, (int)(iflags & 0xFFFF), basis_type, xname,
                        xname ? (int)std::strlen(xname) : 0);
  }
  // No data will come back to finish the group: show its links now.
  if (!settings.do_xfers) finish_link_group(file, c.fname, c.ndx, nullptr, c.itemizing, c.log_code, -1);
  if (!settings.do_xfers || settings.read_batch) return;
  // In whole-file mode, with no basis, or with an empty basis, an empty sum head is sent instead
  // of block sums.
  if (gen.whole_file || basis_fd < 0 || basis_len == 0) {
    write_sum_head(c.f_out, nullptr);
    return;
  }
  if (debug_gte(DEBUG_DELTASUM, 2))
    msg_printf(LC_INFO, "generating and sending sums for %d\n", c.ndx);
  // If send_block_sums fails, a warning is logged and the empty sum head is sent instead.
  if (send_block_sums(basis_fd, basis_len, c.f_out, -1) < 0) {
    msg_printf(LC_WARNING, "WARNING: file is too large for checksum sending: %s\n",
               full_fname(c.fname));
    write_sum_head(c.f_out, nullptr);
  }
}

// Handles a regular file in order: size limits, a non-file in the way, --update, then the choice
// of basis. An up-to-date file only gets its attributes; anything else is requested from the
// sender.
static void handle_regular(gen_ctx& c) {
  file_entry* file = c.file;
  int64_t size = entry_size(file);
  bool redo = redo_active();
  // The size limits, where a negative value means unset, do not apply in a redo.
  if (!redo && settings.max_size >= 0 && size > settings.max_size) {
    skip_message("%s is over max-size\n", c.fname);
    return;
  }
  if (!redo && settings.min_size >= 0 && size < settings.min_size) {
    skip_message("%s is under min-size\n", c.fname);
    return;
  }
  if (c.statret == 0 && !sys::is_reg(c.st.mode)) {
    // With write_devices, a character or block device at the name stays and is written to as the
    // file.
    bool keep_device = settings.write_devices && (sys::is_chr(c.st.mode) || sys::is_blk(c.st.mode));
    if (!keep_device) {
      if (delete_item(c.fname, c.st.mode, c.del_opts | DEL_FOR_FILE) != DR_SUCCESS) {
        drop_link_member(file, c.itemizing, c.log_code);
        return;
      }
      // After removal the name counts as missing with ENOENT, so it is requested without a stat
      // error.
      c.statret = -1;
      c.stat_errno = ENOENT;
    }
  }
  // A negative window means exact times: only a newer destination is kept.
  int64_t window = settings.modify_window > 0 ? settings.modify_window : 0;
  // A file is skipped when the source mtime minus the destination mtime is below the window. With
  // window 0, source 100 and destination 101 give -1, so it is skipped; equal times give 0 and it
  // is not. With window 2, source 100 and destination 99 give 1, so it is skipped.
  if (settings.update_only && !redo && c.statret == 0 && sys::is_reg(c.st.mode) &&
      file->mtime - c.st.mtime < window) {
    skip_message("%s is newer\n", c.fname);
    drop_link_member(file, c.itemizing, c.log_code);
    return;
  }

  // The basis, first hit wins: a basis_dir file, the partial file, a fuzzy
  // match; else the destination itself.
  std::string partial;
  sys::file_stat pst;
  // A partial file counts only when name_in_partial_dir yields a path that lstat shows is a
  // regular file.
  bool have_partial = settings.partial_dir && name_in_partial_dir(c.fname, &partial) &&
                      sys::lstat(partial.c_str(), &pst) == 0 && sys::is_reg(pst.mode);
  const char* basis_name = c.fname;
  uint8_t basis_type = BASIS_DEST;
  sys::file_stat basis_st = c.st;
  int basis_ret = c.statret;
  char alt[MAXPATHLEN];
  const char* xname = nullptr;
  // Basis dirs are tried when the destination is missing or the kind is not BASIS_DIR_COPY. A
  // settled result ends the entry, and j ≥ 0 is the basis type of the alternative found.
  if (settings.basis_dir_count &&
      (c.statret != 0 || settings.basis_dir_kind != BASIS_DIR_COPY)) {
    int j = try_dests_file(file, c.fname, c.ndx, alt, &basis_st, c.statret == 0, c.itemizing,
                           c.log_code, c.f_out);
    if (j == BASIS_FOUND_SETTLED) return;
    if (j >= 0) {
      basis_name = alt;
      basis_type = (uint8_t)j;
      basis_ret = 0;
    }
  }
  // The partial file is used here only when no basis has been found yet.
  if (basis_ret != 0 && have_partial) {
    basis_name = partial.c_str();
    basis_type = BASIS_PARTIAL_DIR;
    basis_st = pst;
    basis_ret = 0;
  }
  // The fuzzy search looks in the entry's directory, or in "" when solo_name is set.
  const char* dir = gen.solo_name ? "" : file->dir_part ? file->dir_part : "";
  if (basis_ret != 0 && settings.fuzzy_basis &&
      fuzzy_basis_for(file, c.fname, dir, alt, &basis_st, &basis_type, &xname)) {
    basis_name = alt;
    basis_ret = 0;
  }
  // With still no basis, a waiting link member stops here, and a stat error other than ENOENT
  // drops the entry. Otherwise the whole file is requested with no basis.
  if (basis_ret != 0) {
    if (link_member_waits(file)) return;
    if (c.stat_errno != ENOENT) {
      errno = c.stat_errno;
      msg_oserror(LC_ERROR_XFER, c.stat_errno, "recv_generator: failed to stat %s",
                  full_fname(c.fname));
      drop_link_member(file, c.itemizing, c.log_code);
      return;
    }
    request_file(c, nullptr, -1, 0, BASIS_DEST, nullptr, -1, nullptr);
    return;
  }

  // Only a destination basis can be current. In that case a stale partial file is removed, with
  // always_checksum times are set exactly, the link group is finished, and under
  // --remove-source-files the sender is told the file succeeded.
  if (basis_type == BASIS_DEST && c.statret == 0 && sys::is_reg(c.st.mode) &&
      entry_is_current(KIND_REG, c.fname, file, &c.st) == 1) {
    if (have_partial) drop_partial(partial);
    if (c.itemizing) report_item(file, c.ndx, 0, &c.st, 0, BASIS_DEST, nullptr, c.f_out);
    apply_attrs(c.fname, file, &c.st, nullptr,
                (c.itemizing ? 0 : ATTR_REPORT) | (settings.always_checksum ? ATTR_EXACT_TIMES : 0));
    finish_link_group(file, c.fname, c.ndx, &c.st, c.itemizing, c.log_code, -1);
    if (settings.remove_source_files && c.f_out >= 0) send_msg_success(c.fname, c.ndx);
    return;
  }
  // In append mode a destination at least as long as the source leaves nothing to append.
  if (append_in_force() && c.statret == 0 && c.st.size >= size) {
    drop_link_member(file, c.itemizing, c.log_code);
    return;
  }
  // Once the destination has proved not current, a partial file beats it as the basis.
  if (basis_type == BASIS_DEST && have_partial) {
    basis_name = partial.c_str();
    basis_type = BASIS_PARTIAL_DIR;
    basis_st = pst;
  }

  int fd = -1;
  // A basis is opened only when data moves, outside batch replay and whole-file mode. A failed
  // open falls back to a request with no basis.
  if (settings.do_xfers && !settings.read_batch && !gen.whole_file) {
    if (settings.fuzzy_basis) fuzzy_mark_used(dir, file->base_name);
    fd = open_for_read(basis_name, sys::OPEN_READ);
    if (fd < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "failed to open %s, continuing", full_fname(basis_name));
      request_file(c, nullptr, -1, 0, BASIS_DEST, nullptr, -1, nullptr);
      return;
    }
    // --inplace with --backup makes its backup copy here once backups exist.
    if (debug_gte(DEBUG_DELTASUM, 3))
      msg_printf(LC_INFO, "gen mapped %s of size %s\n", basis_name,
                 format_count(basis_st.size, 0));
  }
  // The real destination's stat goes along for the itemize flags, kept separate from the basis
  // length.
  request_file(c, basis_name, fd, basis_st.size, basis_type, xname, c.statret, &c.st);
  if (fd >= 0) sys::close(fd);
}

// An entry of the incremental list of a directory this run made: nothing
// was in it then, and since then only this run's own requests, each for one
// name and made after the name's own visit, have put anything there. Its
// destination is missing without asking the file system (a lstat saved for
// every entry of a first copy). A redo visits a name a second time.
static bool in_dir_made_empty(const file_entry* file) {
  file_list* cur = flist_run.current_list;
  // Only lists owned by a directory count, and never in a redo.
  if (!proto.incremental || !cur || cur->dir_ndx < 0 || redo_active()) return false;
  const file_entry* dir = list_owner(cur);
  return dir && dir != file && entry_is_dir(dir) && (dir->flags & EF_MADE_EMPTY) &&
         file->dir_part && !(file->flags & EF_IMPLIED_PARENT);
}

// Takes the attributes read ahead for the entry when they show it needs
// nothing; anything else is looked at afresh. A redo always looks afresh.
static bool read_ahead_is_current(gen_ctx& c, int kind) {
  // Only regular files and directories use read-ahead. The read-ahead stat must be of the same
  // kind, current, and matching in attributes, or the entry is looked at afresh.
  if ((kind != KIND_REG && kind != KIND_DIR) || redo_active()) return false;
  sys::file_stat st;
  if (!prefetch_take(c.file, &st) || entry_kind_of(st.mode) != kind) return false;
  if (entry_is_current(kind, c.fname, c.file, &st) != 1 || !attributes_match(c.file, &st))
    return false;
  c.st = st;
  return true;
}

// ---- the decision ---------------------------------------------------------------------------

void recv_generator(char* fname, file_entry* file, int ndx, bool itemizing, int log_code,
                    int f_out) {
  int kind = entry_kind_of(file->mode);
  if (debug_gte(DEBUG_GENR, 1)) msg_printf(LC_INFO, "recv_generator(%s,%d)\n", fname, ndx);
  if (settings.list_only) {
    // A directory met inside an incremental list is listed with its own list.
    file_list* cur = flist_run.current_list;
    // The owning directory of an incremental list has index base_index - 1. Any other directory in
    // the list is a child that is listed later with its own list.
    if (!(kind == KIND_DIR && proto.incremental && cur && ndx != cur->base_index - 1))
      list_entry_line(file, fname);
    return;
  }
  if (gen.skip_dir) {
    // Entries below gen.skip_dir are passed over: directories are marked missing and others are
    // dropped from their link group. The first entry outside clears gen.skip_dir.
    if (lies_below(file, gen.skip_dir)) {
      if (kind == KIND_DIR)
        file->flags |= EF_DIR_MISSING;
      else
        drop_link_member(file, itemizing, log_code);
      return;
    }
    gen.skip_dir = nullptr;
  }
  // A daemon module's own rules bind whatever the client sends.
  if (filters.module_rules.head && std::strcmp(fname, ".") != 0 &&
      is_filtered_out(fname, kind == KIND_DIR ? IS_DIR_NAME : IS_FILE_NAME, FILTER_MODULE)) {
    file_list* cur = flist_run.current_list;
    // A directory met inside an incremental list is refused with its own list.
    if (kind == KIND_DIR && proto.incremental && cur && ndx != cur->base_index - 1) return;
    if (kind != KIND_DIR) drop_link_member(file, itemizing, log_code);
    // A transfer error: the client must not report the refused name as sent.
    msg_printf(LC_ERROR_XFER, "ERROR: daemon refused to receive %s \"%s\"\n",
               kind == KIND_DIR ? "directory" : "file", fname);
    if (kind == KIND_DIR) {
      msg_printf(LC_ERROR_XFER, "%s", SKIP_CONTENTS_MSG);
      file->flags |= EF_DIR_MISSING;
      gen.skip_dir = file;
    }
    return;
  }

  // statret starts at -1 with ENOENT, so when the lstat below is skipped the entry counts as
  // missing.
  gen_ctx c{fname, file, ndx, itemizing, log_code, f_out, -1, ENOENT, {}, 0};
  bool below_dry_missing = gen.dry_missing_dir && lies_below(file, gen.dry_missing_dir);
  // The dry-run missing directory is forgotten once an entry outside it is met.
  if (!below_dry_missing && gen.dry_missing_dir) gen.dry_missing_dir = nullptr;
  // The parent check is skipped below a dry-run missing directory and when dry_run is above 1.
  if (settings.dry_run <= 1 && !below_dry_missing) {
    if (!parent_is_listed(file, fname)) return;
  }
  // With incremental lists a directory is visited twice: as an entry of its
  // parent's list (dir_early), then as the owner of its own, where it is
  // settled in full. What the first visit found stands for the second
  // unless this process changed the tree since.
  file_list* cur = flist_run.current_list;
  bool incremental_dir = kind == KIND_DIR && proto.incremental && cur;
  bool dir_early = incremental_dir && ndx != cur->base_index - 1;
  bool as_owner = incremental_dir && !dir_early;
  if (!below_dry_missing && !in_dir_made_empty(file)) {
    // Read-ahead attributes are tried first, or the stat remembered from the early visit for the
    // owner visit, and lstat runs only when neither is there.
    if (read_ahead_is_current(c, kind) || (as_owner && prefetch_take_dir(file, &c.st))) {
      c.statret = 0;
    } else if (sys::lstat(fname, &c.st) == 0) {
      c.statret = 0;
      // With keep_dirlinks, a symlink that leads to a directory stands for that directory.
      if (kind == KIND_DIR && settings.keep_dirlinks && sys::is_lnk(c.st.mode)) {
        sys::file_stat follow;
        if (sys::stat(fname, &follow) == 0 && sys::is_dir(follow.mode)) c.st = follow;
      }
    } else {
      c.stat_errno = errno;
    }
    // The early visit's stat is kept for the owner visit of the same directory.
    if (dir_early && c.statret == 0 && sys::is_dir(c.st.mode)) prefetch_remember_dir(file, c.st);
  }

  if (!file->mode) {
    // A missing source argument (--delete-missing-args).
    if (settings.missing_args == 2 && c.statret == 0 &&
        !is_filtered_out(fname, sys::is_dir(c.st.mode) ? IS_DIR_NAME : IS_FILE_NAME,
                         FILTER_ALL)) {
      // A missing argument is deleted only when it exists, is not filtered out, and its path stays
      // inside the destination. It is deleted recursively under delete or force.
      if (!delete_path_is_safe(fname)) {
        msg_printf(LC_ERROR_XFER, "not deleting %s: its path leads outside the destination\n",
                   fname);
        return;
      }
      delete_item(fname, c.st.mode,
                  settings.delete_mode || settings.force_delete ? DEL_RECURSE : 0);
    }
    return;
  }

  bool redo = redo_active();
  if (settings.ignore_non_existing && !redo && c.statret != 0) {
    // An early visit simply returns; other directories become gen.skip_dir, so their contents are
    // skipped too.
    if (dir_early) return;
    if (kind == KIND_DIR) {
      file->flags |= EF_DIR_MISSING;
      gen.skip_dir = file;
    }
    drop_link_member(file, itemizing, log_code);
    skip_message("not creating new %s \"%s\"\n", kind == KIND_DIR ? "directory" : "file", fname);
    return;
  }

  if (settings.delete_mode || settings.force_delete) c.del_opts |= DEL_RECURSE;
  // A non-root owner's file without owner write permission gets DEL_NO_UID_WRITE for any delete.
  if (!settings.am_root && c.statret == 0 && !(c.st.mode & 0200) && c.st.uid == sys::getuid())
    c.del_opts |= DEL_NO_UID_WRITE;

  // An existing directory over a directory is not skipped, so its contents are still visited.
  if (settings.ignore_existing && !redo && c.statret == 0 &&
      !(kind == KIND_DIR && sys::is_dir(c.st.mode))) {
    const char* suffix = "";
    // At skip level 2 the message says why the existing file differs or matches.
    if (info_gte(INFO_SKIP, 2)) {
      if (entry_kind_of(c.st.mode) != kind)
        suffix = " (type change)";
      else if (entry_is_current(kind, fname, file, &c.st) == 1)
        suffix = attributes_match(file, &c.st) ? " (uptodate)" : " (attr change)";
      else
        suffix = settings.always_checksum ? " (sum change)" : " (file change)";
    }
    skip_message("%s exists%s\n", fname, suffix);
    drop_link_member(file, itemizing, log_code);
    return;
  }

  if (dir_early) {
    handle_dir_early(c);
    return;
  }
  if (kind == KIND_DIR) {
    handle_dir(c);
    size_t n = std::strlen(fname);
    // prior_dir lets parent_is_listed accept this directory's entries without a lookup.
    if (n < sizeof gen.prior_dir) std::memcpy(gen.prior_dir, fname, n + 1);
    return;
  }
  // Without preserve_perms the mode is computed from the destination and default_new_perms.
  if (!settings.preserve_perms)
    file->mode = (uint16_t)perms_for_dest(file->mode, c.st.mode, default_new_perms,
                                          c.statret == 0);
  // A hard-link follower may be settled by link_follower_handled, which ends the entry.
  if (link_follower_handled(file, ndx, fname, c.statret, c.statret == 0 ? &c.st : nullptr,
                            itemizing, log_code))
    return;
  switch (kind) {
    case KIND_SYMLINK:
      if (settings.preserve_links) {
        handle_symlink(c);
        return;
      }
      break;
    case KIND_DEVICE:
      // --drop-D: the receiver creates no devices or specials at all.
      if (settings.preserve_devices && settings.am_root != 0 && !settings.drop_devices) {
        handle_device(c, kind);
        return;
      }
      break;
    case KIND_SPECIAL:
      if (settings.preserve_specials && !settings.drop_devices) {
        handle_device(c, kind);
        return;
      }
      break;
    case KIND_REG:
      handle_regular(c);
      return;
  }
  // Unsupported kinds and kinds whose preserve option is off end here.
  if (info_gte(INFO_NONREG, 1))
    msg_printf(LC_INFO, "skipping non-regular file \"%s\"\n", fname);
}
