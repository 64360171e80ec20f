// The receiver: reads the sender's stream, rebuilds each requested file from
// its basis into a temporary file (or in place), verifies it, puts it in
// place and reports the outcome to the generator.
#include "src/delta/xfer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/sys.h"
#include "src/delta/backup.h"
#include "src/delta/fileio.h"
#include "src/delta/log_items.h"
#include "src/delta/rebuild.h"
#include "src/delta/stale_temps.h"
#include "src/delta/send_state.h"
#include "src/filelist/flist.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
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

// Outcome of one file.
enum recv_outcome : int {
  RECV_FINISH_FAILED = -1,  // verified or not, it could not be put anywhere
  RECV_BAD = 0,             // failed verification
  RECV_OK = 1,
  RECV_DELAYED = 2,         // parked in the partial directory for the final pass
};

namespace {
struct receiver_run {
  index_bit_set delayed;
  bool delayed_ready = false;
  bool redoing = false;
  // Replaying a batch: the generator's wanted indexes, merged with the
  // batch's; and the files this replay failed, which the batch's redo pass
  // may carry again.
  int gen_next = -1;
  int gen_lists_done = 0;
  bool gen_ended = false;
  std::deque<int> batch_redo;
  int redo_next = -1;
};
receiver_run rx;
}  // namespace

// The entry of a file index, or null for an index that names a list's
// directory rather than one of its entries.
static file_entry* entry_of(int ndx) {
  file_list* list = flist_of_index(ndx, "recv_files");
  int i = ndx - list->base_index;
  if (i >= 0) return i < list->count ? list->entries[i] : nullptr;
  // The index just before a list stands for the directory that owns it.
  file_list* dirs = flist_run.dir_list;
  if (!proto.incremental || !dirs || list->dir_ndx < 0 || list->dir_ndx >= dirs->count) return nullptr;
  return dirs->entries[list->dir_ndx];
}

// The generator regenerates a group's waiting members when the member it
// transferred fails, so it must hear of the failure.
static bool link_group_member(const file_entry* entry) {
  return settings.preserve_hard_links && entry && (entry->flags & EF_HLINK_MEMBER);
}

// ---- replaying a batch ------------------------------------------------------------------

// A file the replay's generator wants but the batch does not carry: this
// destination stays behind the recorded one, which is an error.
static void no_batched_update(int ndx, bool redo) {
  file_list* list = flist_of_index(ndx, "recv_files");
  int i = ndx - list->base_index;
  char name[MAXPATHLEN];
  const char* shown = "?";
  if (i >= 0 && i < list->count && entry_is_active(list->entries[i]))
    shown = entry_path(list->entries[i], name);
  msg_printf(LC_ERROR_XFER, "(No batched update for%s \"%s\")\n", redo ? " resend of" : "", shown);
  if (proto.incremental && !settings.dry_run) send_msg_int(MSG_NOT_SENT, ndx);
}

// Whether the generator asked for ndx (of the list with sequence number
// seq, counted from 1). Both sides go up through the indexes, so the generator's requests
// are read up to ndx; those passed over are reported. A done marker from the
// generator closes one list (incremental lists) or the whole first pass.
static bool generator_wants(int ndx, int seq) {
  while (!rx.gen_ended && rx.gen_next < ndx) {
    if (proto.incremental && seq <= rx.gen_lists_done) return false;
    if (rx.gen_next >= 0) no_batched_update(rx.gen_next, false);
    // The generator may be waiting for what this side has said so far.
    flush_output(FLUSH_ALL);
    rx.gen_next = read_int(io.batch_gen_fd);
    if (rx.gen_next == INDEX_DONE) {
      if (proto.incremental)
        rx.gen_lists_done++;
      else
        rx.gen_ended = true;
    } else if (rx.gen_next < 0) {
      msg_printf(LC_ERROR, "Invalid file index from the replay generator: %d [%s]\n", rx.gen_next,
                 role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
  }
  if (rx.gen_ended || rx.gen_next != ndx) return false;
  rx.gen_next = -1;
  return true;
}

// The redo pass of a replay takes again only what this replay failed.
static bool replay_wants_redo(int ndx) {
  while (rx.redo_next < ndx) {
    if (rx.redo_next >= 0) no_batched_update(rx.redo_next, true);
    if (rx.batch_redo.empty()) return false;
    rx.redo_next = rx.batch_redo.front();
    rx.batch_redo.pop_front();
  }
  if (rx.redo_next != ndx) return false;
  rx.redo_next = -1;
  return true;
}

// Files this replay failed below index limit, which the batch can no longer
// carry again: reported, and the list they belong to can go.
static void forget_replay_redos(int limit) {
  while (!rx.batch_redo.empty() && rx.batch_redo.front() < limit) {
    no_batched_update(rx.batch_redo.front(), true);
    rx.batch_redo.pop_front();
  }
}

// Reads and drops one file's data (the basis could not be examined or the
// output could not be made).
static void discard_data(int f_in, file_entry* entry, int ndx) {
  rebuild_file(f_in, nullptr, -1, 0, nullptr, -1, entry, false);
  if (proto.incremental || link_group_member(entry)) send_msg_int(MSG_NOT_SENT, ndx);
}

// Sets a file's modification time to 0: data kept under its final name
// without being verified must never pass a later time comparison.
static void mark_unfinished(const char* path) {
  do_set_times(path, sys::time_now(), 0, 0, 0, true);
}

// A basis name below a directory that must not be left through a link: the
// directories on the way are checked with lstat and the file itself is
// opened without following a link. rel is relative to root (root may be
// null: rel is then taken from the current directory).
static int open_confined(const char* root, const char* rel) {
  char path[MAXPATHLEN];
  size_t n = root ? join_path(path, sizeof path, root, rel) : (size_t)std::snprintf(path, sizeof path, "%s", rel);
  if (n >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  size_t start = root ? n - std::strlen(rel) : 0;
  if (path[start] == '/') start++;
  for (size_t i = start; path[i]; i++) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    sys::file_stat st;
    int r = sys::lstat(path, &st);
    path[i] = '/';
    if (r < 0) return -1;
    if (!sys::is_dir(st.mode)) {
      errno = sys::is_lnk(st.mode) ? ELOOP : ENOTDIR;
      return -1;
    }
  }
  // Only a regular file serves: a link is not followed, and a FIFO or device
  // planted there must not stall or feed the open.
  sys::file_stat st;
  if (sys::lstat(path, &st) < 0) return -1;
  if (!sys::is_reg(st.mode)) {
    errno = sys::is_lnk(st.mode) ? ELOOP : EINVAL;
    return -1;
  }
  return sys::open(path, sys::OPEN_READ | sys::OPEN_NOFOLLOW | sys::OPEN_NONBLOCK);
}

// An extra name from the peer names one file in a directory: one component.
static bool is_single_component(const char* name) {
  return *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// dir/name, or name alone without a directory; false when it does not fit.
static bool name_in_dir(char* out, const char* dir, const char* name) {
  if (dir && *dir) return join_path(out, MAXPATHLEN, dir, name) < MAXPATHLEN;
  size_t n = std::strlen(name);
  if (n >= MAXPATHLEN) return false;
  std::memcpy(out, name, n + 1);
  return true;
}

[[noreturn]] static void refuse_fuzzy(const char* xname) {
  msg_printf(LC_ERROR_XFER, "korvo: refusing malicious fuzzy operation for %s\n", xname);
  exit_cleanup(EXIT_PROTOCOL);
}

// Opens the output in place, adding owner write permission for the open when
// that is what stands in the way.
static int open_in_place(const char* path) {
  unsigned flags = sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_NOFOLLOW;
  int fd = do_open_for_write(path, flags, 0600);
  if (fd >= 0 || errno != EACCES) return fd;
  sys::file_stat st;
  if (sys::lstat(path, &st) < 0 || !sys::is_reg(st.mode) || (st.mode & 0200)) {
    errno = EACCES;
    return -1;
  }
  if (do_chmod(path, (st.mode & 07777) | 0200) < 0) {
    errno = EACCES;
    return -1;
  }
  fd = do_open_for_write(path, flags, 0600);
  int err = errno;
  if (sys::chmod(path, st.mode & 07777) < 0) {
    if (fd >= 0) sys::close(fd);
    return -1;
  }
  errno = err;
  return fd;
}

static void count_created(const file_entry* entry) {
  item_counts& c = totals.created_counts;
  c.total++;
  uint32_t type = entry->mode & sys::IFMT;
  if (type == sys::IFDIR) c.dirs++;
  else if (type == sys::IFLNK) c.symlinks++;
  else if (type == sys::IFCHR || type == sys::IFBLK) c.devices++;
  else if (type == sys::IFIFO || type == sys::IFSOCK) c.specials++;
}

// The final pass of --delay-updates: every parked file moves from the
// partial directory over its destination.
static void handle_delayed_updates() {
  if (!rx.delayed_ready) return;
  for (int ndx = -1; (ndx = index_bit_set_next(&rx.delayed, ndx)) >= 0;) {
    file_entry* entry = entry_of(ndx);
    char fname[MAXPATHLEN];
    if (!entry || !entry_path(entry, fname)) continue;
    std::string partial;
    if (!name_in_partial_dir(fname, &partial)) continue;
    if (backups_in_force() > 0 && make_backup(fname, false) == BACKUP_FAILED) continue;
    if (debug_gte(DEBUG_RECV, 1))
      msg_printf(LC_INFO, "renaming %s to %s\n", partial.c_str(), fname);
    if (rename_retrying(partial.c_str(), fname, nullptr) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "rename failed for %s (from %s)", full_fname(fname),
                  partial.c_str());
      continue;
    }
    if (settings.remove_source_files || (settings.preserve_hard_links && (entry->flags & EF_HLINK_MEMBER)))
      send_msg_success(fname, ndx);
    prepare_partial_dir(partial.c_str(), false);
  }
}

// Exit path: a file cut short is kept as the partial file. Without a partial
// directory it takes the final name with modification time 0.
static bool keep_partial_on_exit(const partial_file_record& rec) {
  const char* partial = rec.final_name;
  if (settings.partial_dir && !prepare_partial_dir(partial, true)) return false;
  if (!settings.partial_dir) mark_unfinished(rec.temp_name);
  return finish_file(partial, rec.temp_name, nullptr, nullptr, (file_entry*)rec.entry, false,
                     !settings.partial_dir);
}

void recv_files(int f_in, int f_gen, const char* solo_name) {
  file_list* first = flist_run.current_list ? flist_run.current_list : flist_run.list_chain_head;
  if (debug_gte(DEBUG_RECV, 1))
    msg_printf(LC_INFO, "recv_files(%d) starting\n", first ? first->count : 0);
  int log_code = settings.log_before_transfer ? LC_LOG : LC_INFO;
  default_new_perms = 0777 & ~sys::file_creation_mask();
  int max_phase = proto.negotiated_protocol >= 29 ? 2 : 1;
  int itemizing = role.am_server ? logs.logfile_format_has_i : logs.stdout_format_has_i;
  int phase = 0;

  exit_steps.keep_partial_file = keep_partial_on_exit;
  exit_steps.flush_partial_output = flush_pending_output;
  if (settings.delay_updates && first && !rx.delayed_ready) {
    int total = first->base_index + first->count;
    for (file_list* l = flist_run.list_chain_head; l; l = l->next)
      if (l->base_index + l->count > total) total = l->base_index + l->count;
    index_bit_set_init(&rx.delayed, total > 0 ? total : 1);
    rx.delayed_ready = true;
  }

  char xname[MAXPATHLEN + 1];
  char fname_buf[MAXPATHLEN];
  char basis_buf[MAXPATHLEN];
  char tmp_name[MAXPATHLEN];
  char rel_buf[MAXPATHLEN];
  char root_buf[MAXPATHLEN];
  for (;;) {
    forget_partial_file();
    int iflags = 0;
    uint8_t basis_type = BASIS_DEST;
    int xlen = -1;
    int ndx = read_ndx_and_attrs(f_in, f_gen, &iflags, &basis_type, xname, &xlen);
    if (ndx == INDEX_DONE && proto.incremental && flist_run.list_chain_head) {
      // The oldest list is finished with; the last one doubles as the end
      // of the first pass.
      file_list* old = flist_run.list_chain_head;
      if (settings.read_batch) {
        generator_wants(old->base_index + old->count, old->seq_no);
        // The batch would have redone a file of this list before leaving it.
        forget_replay_redos(old->base_index + old->count);
      }
      free_flist(old);
      if (flist_run.list_chain_head || !flist_run.flist_eof) continue;
    }
    if (ndx == INDEX_DONE) {
      if (settings.read_batch && phase == 0 && !proto.incremental) generator_wants(INT_MAX, 0);
      if (settings.read_batch && phase == 1) replay_wants_redo(INT_MAX);
      if (phase++ >= max_phase) break;
      if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "recv_files phase=%d\n", phase);
      if (phase == 2 && settings.delay_updates) handle_delayed_updates();
      write_int(f_gen, INDEX_DONE);
      continue;
    }

    file_entry* entry = entry_of(ndx);
    if (!entry && !(iflags & CHG_DATA)) continue;
    if (!entry || !entry_is_active(entry)) {
      msg_printf(LC_ERROR, "korvo: refusing transfer of cleared file index %d\n", ndx);
      exit_cleanup(EXIT_PROTOCOL);
    }
    const char* fname = solo_name ? solo_name : entry_path(entry, fname_buf);
    if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "recv_files(%s)\n", fname);
    if (filters.module_rules.head && std::strcmp(fname, ".") != 0 &&
        is_filtered_out(fname, IS_FILE_NAME, FILTER_MODULE)) {
      msg_printf(LC_ERROR, "ERROR: rejecting file transfer request for daemon excluded file: %s\n",
                 fname);
      exit_cleanup(EXIT_PROTOCOL);
    }

    if (!(iflags & CHG_DATA)) {
      decide_item_logging(entry, (uint32_t)iflags, itemizing != 0, xname);
      if (iflags & CHG_NEW) count_created(entry);
      continue;
    }
    if (phase == 2) {
      msg_printf(LC_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    rx.redoing = (entry->flags & EF_SENT) != 0;
    enter_redo_settings(rx.redoing);
    if (!rx.redoing && (iflags & CHG_NEW)) count_created(entry);
    totals.files_transferred++;
    totals.size_transferred += (uint64_t)entry_size(entry);
    file_list* list = flist_of_index(ndx, "recv_files");
    if (!role.am_server) NEEDED_HOOK(progress_calls, set_position)(ndx - list->seq_no);

    if (settings.read_batch) {
      bool wanted = rx.redoing ? replay_wants_redo(ndx) : generator_wants(ndx, list->seq_no);
      if (!wanted) {
        msg_printf(LC_INFO, "(Skipping batched update for%s \"%s\")\n",
                   rx.redoing ? " resend of" : "", fname);
        rebuild_file(f_in, nullptr, -1, 0, nullptr, -1, entry, false);
        continue;
      }
    }
    if (!settings.do_xfers) {
      log_transfer_item(LC_CLIENT, entry, (uint32_t)iflags, nullptr);
      if (settings.read_batch) rebuild_file(f_in, nullptr, -1, 0, nullptr, -1, entry, false);
      continue;
    }
    if (settings.write_batch < 0) {
      log_transfer_item(LC_CLIENT, entry, (uint32_t)iflags, nullptr);
      if (!role.am_server) rebuild_file(f_in, nullptr, -1, 0, nullptr, -1, entry, false);
      if (proto.incremental) send_msg_int(MSG_RECEIVED_OK, ndx);
      continue;
    }

    // The partial name: in the partial directory, or the destination itself.
    std::string partial_store;
    const char* partial = nullptr;
    if (settings.partial_dir) {
      if (name_in_partial_dir(fname, &partial_store)) partial = partial_store.c_str();
    } else {
      partial = fname;
    }

    // The basis the generator chose.
    const char* basis = fname;
    int basis_fd = -1;
    bool confined = false;  // below a basis dir or in the partial dir
    const char* confine_root = nullptr;
    const char* confine_rel = nullptr;
    if (proto.negotiated_protocol >= 29) {
      const char* dir = entry->dir_part;
      switch (basis_type) {
        case BASIS_DEST:
          break;
        case BASIS_BACKUP:
          basis = backup_path_for(fname, basis_buf) ? basis_buf : nullptr;
          break;
        case BASIS_PARTIAL_DIR:
          basis = settings.partial_dir ? partial : nullptr;
          if (basis) {
            // Only the file itself is checked: the partial directory is ours.
            const char* slash = std::strrchr(basis, '/');
            confine_rel = slash ? slash + 1 : basis;
            if (slash) {
              std::snprintf(root_buf, sizeof root_buf, "%.*s", (int)(slash - basis), basis);
              confine_root = root_buf;
            }
            confined = true;
          }
          break;
        case BASIS_FUZZY:
          if (!settings.fuzzy_basis || !is_single_component(xname)) refuse_fuzzy(xname);
          basis = name_in_dir(basis_buf, solo_name ? nullptr : dir, xname) ? basis_buf : nullptr;
          if (basis && dir && *dir && !solo_name) confine_root = dir;
          confine_rel = xname;
          confined = true;
          break;
        default:
          if (basis_type > BASIS_FUZZY) {
            int j = basis_type - BASIS_FUZZY - 1;
            if (j >= settings.basis_dir_count) {
              msg_printf(LC_ERROR, "invalid basis_dir index: %d.\n", j);
              exit_cleanup(EXIT_PROTOCOL);
            }
            // List j + 1 exists only at fuzzy level 2 (one list per basis_dir).
            if (settings.fuzzy_basis <= j + 1 || !is_single_component(xname)) refuse_fuzzy(xname);
            confine_root = settings.basis_dir[j];
            confine_rel = rel_buf;
            if (!name_in_dir(rel_buf, solo_name ? nullptr : dir, xname) ||
                !name_in_dir(basis_buf, confine_root, rel_buf))
              confine_root = nullptr;
          } else if (basis_type >= settings.basis_dir_count) {
            msg_printf(LC_ERROR, "invalid basis_dir index: %d.\n", basis_type);
            exit_cleanup(EXIT_PROTOCOL);
          } else {
            confine_root = settings.basis_dir[basis_type];
            confine_rel = fname;
            if (!name_in_dir(basis_buf, confine_root, fname)) confine_root = nullptr;
          }
          basis = confine_root ? basis_buf : nullptr;
          confined = true;
          break;
      }
      if (!basis || (filters.module_rules.head &&
                     is_filtered_out(basis, IS_FILE_NAME, FILTER_MODULE))) {
        basis = fname;
        basis_type = BASIS_DEST;
        confined = false;
        confine_root = nullptr;
      }
    } else {
      sys::file_stat st;
      if (settings.inplace && backups_in_force() > 0 && backup_path_for(fname, basis_buf) &&
          sys::lstat(basis_buf, &st) == 0)
        basis = basis_buf;
      else if (partial && settings.partial_dir)
        basis = partial;
    }

    // A file the generator found missing has no basis to open: its block
    // sums are empty, so no byte of the output can come from one.
    bool no_basis = proto.negotiated_protocol >= 29 && basis_type == BASIS_DEST &&
                    (iflags & CHG_NEW) && basis == fname;
    if (no_basis) basis_fd = -1;
    else if (confined) basis_fd = open_confined(confine_root, confine_rel);
    else basis_fd = open_for_read(basis, sys::OPEN_READ);

    if (basis_fd < 0 && basis_type == BASIS_PARTIAL_DIR && proto.negotiated_protocol >= 29) {
      if (role.am_daemon && proto.inplace_with_partial) {
        msg_printf(LC_ERROR, "korvo: refusing unconfined partial basis for %s\n", fname);
        exit_cleanup(EXIT_PROTOCOL);
      }
      basis = fname;
      basis_type = BASIS_DEST;
    }
    if (basis_fd < 0 && proto.negotiated_protocol < 29) {
      if (basis != fname) {
        basis = fname;
        basis_fd = open_for_read(basis, sys::OPEN_READ);
      }
      if (basis_fd < 0 && settings.basis_dir_count > 0) {
        join_path(basis_buf, sizeof basis_buf, settings.basis_dir[0], fname);
        basis = basis_buf;
        basis_fd = open_confined(settings.basis_dir[0], fname);
      }
    }

    bool one_inplace = basis_type == BASIS_PARTIAL_DIR && settings.partial_dir &&
                       proto.inplace_with_partial && basis_fd >= 0;
    bool updating_basis =
        one_inplace || (settings.inplace && (basis_type == BASIS_BACKUP || basis == fname));

    sys::file_stat st;
    st.size = 0;
    if (basis_fd >= 0 && sys::fstat(basis_fd, &st) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "fstat %s failed", full_fname(basis));
      sys::close(basis_fd);
      discard_data(f_in, entry, ndx);
      continue;
    }
    if (basis_fd >= 0 && sys::is_dir(st.mode) && basis == fname) {
      msg_printf(LC_ERROR_XFER, "recv_files: %s is a directory\n", full_fname(basis));
      sys::close(basis_fd);
      discard_data(f_in, entry, ndx);
      continue;
    }
    bool device_basis = settings.write_devices && (sys::is_chr(st.mode) || sys::is_blk(st.mode));
    if (basis_fd >= 0 && !sys::is_reg(st.mode) && !device_basis) {
      sys::close(basis_fd);
      basis_fd = -1;
      st.size = 0;
    }
    if (!settings.preserve_perms)
      entry->mode = (uint16_t)perms_for_dest(entry->mode, st.mode, default_new_perms, basis_fd >= 0);

    // The output.
    int out_fd;
    const char* temp = nullptr;
    const char* out_name = fname;
    if (settings.inplace || one_inplace) {
      out_name = one_inplace ? partial : fname;
      if (one_inplace) temp = partial;  // finished by a rename like a temporary file
      out_fd = open_in_place(out_name);
      if (out_fd < 0) {
        msg_oserror(LC_ERROR_XFER, errno, "open %s failed", full_fname(out_name));
      } else if (updating_basis) {
        record_partial_file(nullptr, nullptr, entry, basis_fd, out_fd);
      }
    } else {
      out_fd = open_temp(tmp_name, fname, entry);
      if (out_fd >= 0) {
        temp = tmp_name;
        record_partial_file(tmp_name, partial, entry, basis_fd, out_fd);
      }
    }
    if (out_fd < 0) {
      if (basis_fd >= 0) sys::close(basis_fd);
      discard_data(f_in, entry, ndx);
      continue;
    }

    if (settings.log_before_transfer)
      log_transfer_item(LC_CLIENT, entry, (uint32_t)iflags, nullptr);
    else if (!role.am_server && info_gte(INFO_NAME, 1) && levels.info[INFO_PROGRESS] == 1)
      msg_printf(LC_INFO, "%s\n", fname);
    note_item_start_totals();

    int result = rebuild_file(f_in, basis, basis_fd, st.size, fname, out_fd, entry, updating_basis);
    if (!settings.log_before_transfer) log_transfer_item(log_code, entry, (uint32_t)iflags, nullptr);
    if (basis_fd >= 0) sys::close(basis_fd);
    // A verified temporary that goes straight over its target takes its
    // attributes while still open: no lookups of its name, no stat by name.
    bool attrs_set = result == RECV_OK && temp && !one_inplace && !settings.inplace &&
                     (!settings.delay_updates || !partial) && !settings.dry_run;
    if (attrs_set) apply_attrs_open(temp, out_fd, entry, ATTR_EXACT_TIMES);
    if (sys::close(out_fd) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "close failed on %s", full_fname(out_name));
      exit_cleanup(EXIT_FILE_IO);
    }
    // The descriptors are closed; only a temporary file remains to clean up.
    forget_partial_file();
    if (temp && !one_inplace) record_partial_file(temp, partial, entry, -1, -1);

    // Completion.
    bool kept = false;  // unverified data remains somewhere
    if ((result == RECV_OK && (!settings.delay_updates || !partial)) || settings.inplace) {
      if (partial == fname) partial = nullptr;
      if (result != RECV_OK && settings.inplace) mark_unfinished(fname);
      if (!finish_file(fname, temp, basis, partial, entry, result == RECV_OK, true, attrs_set)) {
        result = RECV_FINISH_FAILED;
      } else if (partial && basis == partial) {
        if (!one_inplace) do_unlink(partial);
        prepare_partial_dir(partial, false);
      }
      // A run killed while writing this file left its temporary beside it.
      if (result == RECV_OK && !settings.tmpdir) remove_stale_temps(fname);
      kept = settings.inplace;
    } else if (settings.keep_partial && partial && (!one_inplace || settings.delay_updates)) {
      if (settings.partial_dir && !prepare_partial_dir(partial, true)) {
        msg_printf(LC_ERROR, "Unable to create partial-dir for %s -- discarding %s.\n", fname,
                   result == RECV_OK ? "completed file" : "partial file");
        do_unlink(temp);
        result = RECV_FINISH_FAILED;
      } else {
        if (result != RECV_OK && !settings.partial_dir) mark_unfinished(temp);
        if (!finish_file(partial, temp, basis, nullptr, entry, result == RECV_OK,
                         !settings.partial_dir)) {
          result = RECV_FINISH_FAILED;
        } else if (settings.delay_updates && result == RECV_OK) {
          index_bit_set_insert(&rx.delayed, ndx);
          result = RECV_DELAYED;
        } else {
          kept = true;
        }
      }
    } else if (!one_inplace && temp) {
      do_unlink(temp);
    } else if (one_inplace) {
      kept = true;
    }
    forget_partial_file();

    if (result == RECV_DELAYED) continue;
    if (result == RECV_OK) {
      if (proto.incremental || settings.remove_source_files ||
          (settings.preserve_hard_links && (entry->flags & EF_HLINK_MEMBER)))
        send_msg_success(fname, ndx);
      continue;
    }
    if (result == RECV_BAD) {
      bool error = rx.redoing;
      if (error || info_gte(INFO_NAME, 1) || logs.stdout_format_has_i) {
        const char* what = !kept ? "discarded"
                           : settings.partial_dir && !settings.inplace ? "put into partial-dir"
                                                                        : "retained";
        const char* again = error ? "" : settings.read_batch ? " (may try again)" : " (will try again)";
        msg_printf(error ? LC_ERROR_XFER : LC_WARNING, "%s: %s failed verification -- update %s%s.\n",
                   error ? "ERROR" : "WARNING", fname, what, again);
      }
      if (!rx.redoing) {
        if (settings.read_batch) rx.batch_redo.push_back(ndx);
        send_msg_int(MSG_RESEND, ndx);
        entry->flags |= EF_SENT;
        continue;
      }
    }
    if (proto.incremental || link_group_member(entry)) send_msg_int(MSG_NOT_SENT, ndx);
  }

  enter_redo_settings(false);
  if (phase == 2 && max_phase == 1 && settings.delay_updates) handle_delayed_updates();
  if (rx.delayed_ready) {
    index_bit_set_free(&rx.delayed);
    rx.delayed_ready = false;
  }
  if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "recv_files finished\n");
}
