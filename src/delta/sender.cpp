// The sender: answers the generator's requests with each file's delta,
// forwards attribute-only records, follows the phases, and removes sources
// the receiver has under --remove-source-files.
#include "src/delta/xfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "src/delta/log_items.h"
#include "src/delta/send_state.h"
#include "src/delta/token.h"
#include "src/filelist/flist_build.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/read_window.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// The read window's size unless three blocks are larger.
static constexpr int64_t SEND_READ_SIZE = 262144;

// The entry a file index names: in its list, or for the directory index in
// front of an incremental list, in the directory list.
static file_entry* entry_of_index(file_list* list, int ndx) {
  int i = ndx - list->base_index;
  if (i >= 0) return i < list->count ? list->entries[i] : nullptr;
  // The index just before a list stands for the directory that owns it.
  file_list* dirs = flist_run.dir_list;
  if (!dirs || i != -1) return nullptr;
  i = list->dir_ndx;
  return i >= 0 && i < dirs->count ? dirs->entries[i] : nullptr;
}

static void count_created(const file_entry* e) {
  item_counts& c = totals.created_counts;
  c.total++;
  uint32_t m = e->mode;
  if (sys::is_reg(m)) return;
  if (sys::is_dir(m))
    c.dirs++;
  else if (sys::is_lnk(m))
    c.symlinks++;
  else if (sys::is_chr(m) || sys::is_blk(m))
    c.devices++;
  else
    c.specials++;
}

// The receiving side accounts for a requested file that will not come.
static void report_not_sent(int ndx) {
  if (proto.negotiated_protocol >= 30) send_msg_int(MSG_NOT_SENT, ndx);
}

static int64_t device_size(int fd) {
  int64_t end = sys::lseek(fd, 0, sys::SEEK_FROM_END);
  sys::lseek(fd, 0, sys::SEEK_FROM_START);
  return end > 0 ? end : 0;
}

// Opens the source for reading. A name that became a symlink is not
// followed unless symlinks are copied as their targets, and one that became
// a FIFO cannot stall the run: it is opened without waiting and refused.
static int open_source(const char* fname, sys::file_stat* st) {
  unsigned flags = sys::OPEN_READ | sys::OPEN_NONBLOCK;
  if (!settings.copy_links && !settings.copy_unsafe_links) flags |= sys::OPEN_NOFOLLOW;
  int fd = open_for_read(fname, flags);
  if (fd < 0) return -1;
  if (sys::fstat(fd, st) != 0) {
    int err = errno;
    io_error_word |= ERRBIT_GENERAL;
    msg_oserror(LC_ERROR_XFER, err, "fstat failed");
    sys::close(fd);
    exit_cleanup(EXIT_FILE_IO);
  }
  uint32_t m = st->mode;
  if (!sys::is_reg(m) && !sys::is_chr(m) && !sys::is_blk(m)) {
    sys::close(fd);
    errno = sys::is_dir(m) ? EISDIR : EINVAL;
    return -1;
  }
  // Reads of a regular file never wait on O_NONBLOCK anyway.
  if (!sys::is_reg(m)) sys::set_nonblocking(fd, false);
  return fd;
}

void send_files(int f_in, int f_out) {
  const int max_phase = proto.negotiated_protocol >= 29 ? 2 : 1;
  const bool itemizing = role.am_server ? logs.logfile_format_has_i : logs.stdout_format_has_i;
  const int log_code = settings.log_before_transfer ? LC_LOG : LC_INFO;
  char xname[MAXPATHLEN + 1];
  char fname[MAXPATHLEN];

  if (debug_gte(DEBUG_SEND, 1)) msg_printf(LC_INFO, "send_files starting\n");
  if (settings.whole_file < 0) settings.whole_file = 0;
  sending.io_error_at_start = io_error_word;
  // The receiving side reports each file it has, for --remove-source-files.
  io_hooks.received_ok = sender_received_ok;

  const bool incremental = proto.incremental != 0;
  if (incremental) install_sender_list_hooks(f_out);
  for (;;) {
    if (incremental) {
      send_extra_file_list(f_out, LIST_AHEAD_SENDER);
      // Idle moments may add lists only while nothing else is being
      // written: never inside a file's data.
      io.extra_lists_allowed = !flist_run.flist_eof;
    }
    int iflags = 0;
    uint8_t basis = BASIS_DEST;
    int xlen = -1;
    file_list* was_current = flist_run.current_list;
    int ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &basis, xname, &xlen);
    if (incremental) {
      io.extra_lists_allowed = false;
      if (flist_run.current_list != was_current) recount_entries_through_current();
    }

    if (ndx == INDEX_DONE && incremental && flist_run.list_chain_head) {
      // The generator is done with the oldest list; the last one doubles as
      // the end of the first pass.
      free_flist(flist_run.list_chain_head);
      recount_entries_through_current();
      if (flist_run.list_chain_head || !flist_run.flist_eof) {
        write_file_index(f_out, INDEX_DONE);
        continue;
      }
    }
    if (ndx == INDEX_DONE) {
      file_list* cur = flist_run.current_list;
      if (!role.am_server && info_gte(INFO_PROGRESS, 2) && cur) {
        NEEDED_HOOK(progress_calls, set_position)(cur->base_index + cur->count - 1 - cur->seq_no);
        NEEDED_HOOK(progress_calls, finish)(0);
      }
      if (xfer.phase >= max_phase) break;
      xfer.phase++;
      if (debug_gte(DEBUG_SEND, 1)) msg_printf(LC_INFO, "send_files phase=%d\n", xfer.phase);
      write_file_index(f_out, INDEX_DONE);
      continue;
    }

    file_list* list = flist_run.current_list;
    file_entry* e = entry_of_index(list, ndx);
    if (!entry_is_active(e)) {
      msg_printf(LC_ERROR, "korvo: refusing transfer of cleared file index %d\n", ndx);
      exit_cleanup(EXIT_PROTOCOL);
    }
    const char* root = entry_source_root(e);
    const char* slash = root && *root ? "/" : "";
    if (!root) root = "";
    entry_path(e, fname);
    if (debug_gte(DEBUG_SEND, 1))
      msg_printf(LC_INFO, "send_files(%d, %s%s%s)\n", ndx, root, slash, fname);

    if (!(iflags & CHG_DATA)) {
      decide_item_logging(e, (uint32_t)iflags, itemizing, xname);
      write_ndx_and_attrs(f_out, ndx, iflags, basis, xname, xlen);
      if (iflags & CHG_NEW) count_created(e);
      continue;
    }
    if (xfer.phase == 2) {
      msg_printf(LC_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }

    // A second request for a file is the redo pass: full-length strong sums,
    // a plain rewrite without backup or append.
    bool redo = (e->flags & EF_SENT) != 0;
    enter_redo_settings(redo);
    if (!redo && (iflags & CHG_NEW)) totals.created_counts.total++;

    sending.updating_basis =
        (basis == BASIS_PARTIAL_DIR && proto.inplace_with_partial) ||
        (settings.inplace &&
         (proto.negotiated_protocol >= 29 ? basis == BASIS_DEST : backups_in_force() == 0));

    totals.files_transferred++;
    totals.size_transferred += (uint64_t)entry_size(e);
    if (!role.am_server) NEEDED_HOOK(progress_calls, set_position)(ndx - list->seq_no);
    note_item_start_totals();

    // A dry run asks for no data and sends no sums.
    if (!settings.do_xfers) {
      log_transfer_item(LC_CLIENT, e, (uint32_t)iflags, nullptr);
      write_ndx_and_attrs(f_out, ndx, iflags, basis, xname, xlen);
      continue;
    }

    sum_struct* s = receive_sums(f_in);

    if (std::strlen(root) + std::strlen(slash) + std::strlen(fname) >= MAXPATHLEN) {
      io_error_word |= ERRBIT_GENERAL;
      msg_printf(LC_ERROR_XFER, "path too long: %s%s%s\n", root, slash, fname);
      free_sums(s);
      report_not_sent(ndx);
      continue;
    }
    // The name is relative to the entry's source root (reported on failure).
    if (!enter_source_dir(e, nullptr, 0, false)) {
      free_sums(s);
      report_not_sent(ndx);
      continue;
    }
    sys::file_stat st;
    int fd = open_source(fname, &st);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        int code = role.am_daemon && proto.negotiated_protocol < 28 ? LC_ERROR : LC_WARNING;
        io_error_word |= ERRBIT_VANISHED;
        msg_printf(code, "file has vanished: %s\n", full_fname(fname));
      } else {
        io_error_word |= ERRBIT_GENERAL;
        msg_oserror(LC_ERROR_XFER, err, "send_files failed to open %s", full_fname(fname));
      }
      free_sums(s);
      report_not_sent(ndx);
      continue;
    }
    int64_t size = st.size;
    if (sys::is_chr(st.mode) || sys::is_blk(st.mode)) {
      if (!settings.copy_devices) {
        msg_printf(LC_ERROR, "attempt to copy device contents without --copy-devices\n");
        exit_cleanup(EXIT_PROTOCOL);
      }
      if (size == 0) size = device_size(fd);
    }
    // Appending needs the receiver's part unchanged in the source; a source
    // shorter than the list said, or than the part the receiver holds, has
    // been rewritten.
    if (append_in_force() > 0 && (size < entry_size(e) || s->flength > size)) {
      msg_printf(LC_WARNING, "skipped diminished file: %s\n", full_fname(fname));
      free_sums(s);
      sys::close(fd);
      report_not_sent(ndx);
      continue;
    }

    read_window* map = nullptr;
    if (size > 0) {
      int64_t read_size = std::min<int64_t>(std::max<int64_t>(SEND_READ_SIZE, 3 * (int64_t)s->blength),
                                            INT32_MAX / 2);
      map = open_window(fd, size, (int32_t)read_size, s->blength);
      window_fd_at_start(map);
    }
    if (debug_gte(DEBUG_DELTASUM, 2)) {
      msg_printf(LC_INFO, "send_files mapped %s%s%s of size %s\n", root, slash, fname,
                 format_count(size, 0));
    }

    write_ndx_and_attrs(f_out, ndx, iflags, basis, xname, xlen);
    // Recording only: the data goes into the batch file alone; the receiver
    // is told to expect none.
    int f_xfer = settings.write_batch < 0 && io.batch_fd >= 0 ? io.batch_fd : f_out;
    // The receiver needs the header as the generator sent it; under --append
    // the block count is not needed here and may have been dropped.
    sum_struct head = *s;
    if (append_in_force() > 0 && !head.count && head.blength > 0 && head.flength > 0)
      head.count = (int32_t)((head.flength + head.blength - 1) / head.blength);
    write_sum_head(f_xfer, &head);

    if (debug_gte(DEBUG_DELTASUM, 2))
      msg_printf(LC_INFO, "calling match_sums %s%s%s\n", root, slash, fname);
    if (settings.log_before_transfer)
      log_transfer_item(LC_CLIENT, e, (uint32_t)iflags, nullptr);
    else if (!role.am_server && info_gte(INFO_NAME, 1) && levels.info[INFO_PROGRESS] == 1)
      msg_printf(LC_CLIENT, "%s\n", fname);

    init_skip_compress();
    choose_file_compress_level(fname);
    match_sums(f_xfer, s, map, size);
    if (info_gte(INFO_PROGRESS, 1)) NEEDED_HOOK(progress_calls, finish)(size);

    log_transfer_item(log_code, e, (uint32_t)iflags, nullptr);

    if (map) {
      int err = close_window(map);
      if (err) {
        io_error_word |= ERRBIT_GENERAL;
        msg_oserror(LC_ERROR_XFER, err, "read errors mapping %s", full_fname(fname));
      }
    }
    sys::close(fd);
    free_sums(s);
    if (debug_gte(DEBUG_SEND, 1))
      msg_printf(LC_INFO, "sender finished %s%s%s\n", root, slash, fname);
    e->flags |= EF_SENT;
  }

  enter_redo_settings(false);
  if (io_error_word != sending.io_error_at_start && proto.negotiated_protocol >= 30)
    send_msg_int(MSG_IO_ERROR_BITS, io_error_word);
  if (debug_gte(DEBUG_SEND, 1)) msg_printf(LC_INFO, "send files finished\n");
  match_report();
  write_file_index(f_out, INDEX_DONE);
}

// ---- --remove-source-files ----------------------------------------------------------

// The directories between the source root and the file must still be real
// directories: a symlink put there since the list was made would point the
// removal somewhere else.
static bool parent_is_safe(const char* fname) {
  if (settings.copy_links || settings.copy_dirlinks) return true;
  char dir[MAXPATHLEN];
  size_t len = std::strlen(fname);
  if (len >= sizeof dir) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(dir, fname, len + 1);
  for (char* p = dir; (p = std::strchr(p, '/')) != nullptr; p++) {
    if (p == dir) continue;  // an absolute name's leading slash
    *p = '\0';
    sys::file_stat st;
    if (sys::lstat(dir, &st) < 0) return false;
    if (!sys::is_dir(st.mode)) {
      errno = sys::is_lnk(st.mode) ? ELOOP : ENOTDIR;
      return false;
    }
    *p = '/';
  }
  return true;
}

// known_id: dev and ino name the file the receiver wrote (a local copy).
static void remove_sent_source(int ndx, bool known_id, uint64_t dev, uint64_t ino) {
  if (!settings.remove_source_files) return;
  file_list* list = flist_of_index(ndx, "successful_send");
  int i = ndx - list->base_index;
  if (i < 0) {
    msg_printf(LC_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, list->base_index,
               list->base_index + list->count - 1, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  file_entry* e = list->entries[i];
  if (!entry_is_active(e)) return;
  if (!enter_source_dir(e, nullptr, 0, false)) return;  // reported there
  char fname[MAXPATHLEN];
  entry_path(e, fname);

  const char* failed_op;
  sys::file_stat st;
  if (!parent_is_safe(fname)) {
    failed_op = "secure-open-parent";
  } else if ((settings.copy_links ? sys::stat(fname, &st) : sys::lstat(fname, &st)) < 0) {
    failed_op = "re-lstat";
  } else {
    if (known_id && st.dev == dev && st.ino == ino) {
      msg_printf(LC_ERROR_XFER, "ERROR: Skipping sender remove of destination file: %s\n", fname);
      return;
    }
    if (st.size != entry_size(e) || st.mtime != e->mtime) {
      msg_printf(LC_ERROR_XFER, "ERROR: Skipping sender remove for changed file: %s\n", fname);
      return;
    }
    if (do_unlink(fname) == 0) {
      if (info_gte(INFO_REMOVE, 1)) msg_printf(LC_INFO, "sender removed %s\n", fname);
      return;
    }
    failed_op = "remove";
  }
  int err = errno;
  if (err == ENOENT)
    msg_printf(LC_INFO, "sender file already removed: %s\n", fname);
  else
    msg_oserror(LC_ERROR_XFER, err, "sender failed to %s %s", failed_op, fname);
}

void successful_send(int ndx) { remove_sent_source(ndx, false, 0, 0); }

static uint32_t le32_at(const char* p) {
  const unsigned char* u = (const unsigned char*)p;
  return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

void sender_received_ok(int ndx, const char* payload, size_t len) {
  uint64_t dev = 0, ino = 0;
  if (payload && len >= MSG_RECEIVED_OK_LOCAL_LEN) {
    dev = le32_at(payload + 4) | (uint64_t)le32_at(payload + 8) << 32;
    ino = le32_at(payload + 12) | (uint64_t)le32_at(payload + 16) << 32;
  }
  // All zeros: the receiver could not look at what it wrote.
  remove_sent_source(ndx, dev || ino, dev, ino);
}
