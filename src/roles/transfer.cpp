// The roles of a transfer once a stream exists: what each end sets up in
// which order, the receiving side's split, the end of the run and the totals.
#include "src/roles/transfer.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/daemon/clientserver.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/loadparm.h"
#include "src/delta/token.h"
#include "src/delta/xfer.h"
#include "src/filelist/flist_build.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/flist_state.h"
#include "src/filelist/hlink.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/filter/rule_exchange.h"
#include "src/options/batch.h"
#include "src/options/priority.h"
#include "src/protocol/checksum.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/roles/cleanup.h"
#include "src/roles/copy_as.h"
#include "src/roles/local_name.h"
#include "src/roles/progress.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// ---- the stream under the list and rule codecs ------------------------------------------

static void stream_write(void*, const void* buf, size_t len) {
  write_buf(iobuf.out_fd, buf, len);
}
static void stream_read(void*, void* buf, size_t len) { read_buf(iobuf.in_fd, buf, len); }
// Binds the rule and list codecs to the live stream. There is no context pointer; writes go
// through the buffered iobuf.out_fd and reads come from iobuf.in_fd.
static const rule_channel stream_rules = {nullptr, stream_write, stream_read};
// A replay has nobody to send its rules to.
static void discard_write(void*, const void*, size_t) {}
// Reads still come from the stream, which carries the replayed data, while writes are dropped.
static const rule_channel no_rules = {nullptr, discard_write, stream_read};

// The descriptors are registered and buffered before negotiate_protocol uses them. The proto and
// checksums values copied into the list's wire parameters exist only after it returns, so this
// must run before any list or rule exchange.
static void enter_stream(int f_in, int f_out) {
  io_set_sock_fds(f_in, f_out);
  io_start_buffering_out(f_out);
  io_start_buffering_in(f_in);
  negotiate_protocol(f_out, f_in);
  // A replay child hands the seed in use on to a later split.
  sys::note_checksum_seed(checksums.seed);
  // The list records take their shape from what was just negotiated.
  flist_wire_params& w = flist_run.wire;
  w.incremental = proto.incremental != 0;
  w.varint_flags = proto.varint_entry_flags != 0;
  w.safe_list_end = proto.safe_list_end != 0;
  w.id0_names = proto.send_id0_names != 0;
  // file_sum_len is set only when a file-entry checksum was negotiated; otherwise it keeps its
  // prior value.
  if (checksums.file_entry) w.file_sum_len = digest_length(checksums.file_entry->type, true);
  totals.start_time = role.start_time;
}

// Installed as logs.send_to_generator in a server's receiver child. It relays each message over
// the multiplexed pipe and reports success when send_msg returns nonzero.
static bool receiver_to_generator(int code, const char* text, size_t len, bool) {
  return send_msg(code, text, len, 0) != 0;
}

// ---- totals and the end of the run ---------------------------------------------------------

// The totals as a sending server passes them to a receiving client.
static void send_totals(int f) {
  // The order is fixed: read, written, size, then build and transfer times for protocol 29 and
  // later. The reader at the receiving client must consume the values in the same order.
  put_varlong(f, totals.total_read, 3);
  put_varlong(f, totals.total_written, 3);
  put_varlong(f, totals.total_size, 3);
  if (proto.negotiated_protocol >= 29) {
    put_varlong(f, totals.list_build_ms, 3);
    put_varlong(f, totals.list_transfer_ms, 3);
  }
}

// Every caller gets the end time stamped and the read and written counts snapshotted for the
// summary; the generator stops there. The remaining branches pick who sends and who reads. A
// daemon continues only as a sender with a real descriptor. Callers pass −1 where there is no peer
// to talk to, which still lets a batch-writing client sender record totals.
void exchange_totals(int f) {
  totals.end_time = sys::time_now();
  totals.summary_read = totals.total_read;
  totals.summary_written = totals.total_written;
  if (role.am_generator) return;
  if (role.am_daemon && !(role.am_sender && f >= 0)) return;
  int p = proto.negotiated_protocol;
  if (role.am_server && role.am_sender) {
    if (f >= 0) send_totals(f);
  } else if (!role.am_server && role.am_sender && settings.write_batch && io.batch_fd >= 0) {
    // The replay is a receiving client: it reads what a sending server sends.
    send_totals(io.batch_fd);
  } else if (!role.am_server && !role.am_sender && f >= 0) {
    // Perspective swaps here: the first value, the server's bytes read, becomes this client's
    // bytes written, and the server's bytes written become its bytes read.
    totals.summary_written = read_varlong(f, 3);
    totals.summary_read = read_varlong(f, 3);
    totals.total_size = read_varlong(f, 3);
    if (p >= 29) {
      totals.list_build_ms = read_varlong(f, 3);
      totals.list_transfer_ms = read_varlong(f, 3);
    }
  }
}

// Marks the process as shutting down first. Before protocol 29 the peer sends a single done int.
// From 29 on, an index is read with its attributes.
void end_of_run_handshake(int f_in, int f_out) {
  role.shutting_down = 1;
  int p = proto.negotiated_protocol;
  if (p < 29) {
    int v = read_int(f_in);
    if (v != INDEX_DONE) {
      msg_printf(LC_ERROR, "Invalid packet at end of run (%d) [%s]\n", v, role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    io.run_ended = true;
    return;
  }
  int iflags, xlen;
  uint8_t basis;
  char xname[MAXPATHLEN + 1];
  int ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &basis, xname, &xlen);
  // From protocol 31 the first done gets an answer: the sender echoes it on f_out. The receiver,
  // called with f_out = −1, writes its done to the buffered output instead. A second index must
  // then also be done; any other value ends the run with a protocol error.
  if (p >= 31 && ndx == INDEX_DONE) {
    if (role.am_sender) {
      write_file_index(f_out, INDEX_DONE);
    } else {
      if (settings.read_batch) collect_replay_deletions(io.batch_gen_fd);
      // The receiver answers its generator, which waits for this before
      // its goodbye: the sender's last words are then known to be read.
      write_int(f_out >= 0 ? f_out : iobuf.out_fd, INDEX_DONE);
    }
    flush_output(FLUSH_ALL);
    ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &basis, xname, &xlen);
  }
  if (ndx != INDEX_DONE) {
    msg_printf(LC_ERROR, "Invalid packet at end of run (%d) [%s]\n", ndx, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  io.run_ended = true;
}

// Only a client prints the pending newline and the summary. Every role then flushes data and both
// message classes, and exits at once with a partial status if any transfer error was logged.
void finish_on_usr2() {
  if (!role.am_server) {
    if (logs.output_needs_newline) {
      rwrite(LC_CLIENT, "\n", 1);
      logs.output_needs_newline = false;
    }
    print_summary();
  }
  flush_output(FLUSH_ALL);
  msg_flush(LC_INFO);
  msg_flush(LC_ERROR);
  sys::exit_now(logs.transfer_error ? EXIT_PARTIAL : EXIT_OK);
}

// Adapts finish_on_usr2 to the no-argument stop hook that the receiver installs.
static void stop_hook() { finish_on_usr2(); }

// ---- the receiving side's split ------------------------------------------------------------

// A receiver started by replay writes nothing of the batch while it catches
// up; from the split on it appends what it reads to what its parent wrote.
static void resume_batch_recording(int f_in) {
  // The batch file is opened for appending, so this child adds to what its parent wrote; a failure
  // to open it ends the run with a file I/O error. The same descriptor goes into batch.fd and
  // io.batch_fd, and f_in is marked as the input whose bytes are recorded.
  int fd = sys::open(batch.path.c_str(), sys::OPEN_WRITE | sys::OPEN_APPEND);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "Batch file %s open error", batch.path.c_str());
    exit_cleanup(EXIT_FILE_IO);
  }
  batch.fd = fd;
  io.batch_fd = fd;
  io.batch_in_fd = f_in;
}

static void check_receiver_dirs() {
  // Trailing slashes are trimmed but a lone "/" is kept, so "bak//" is checked as "bak". A missing
  // backup dir is accepted and reported as new; any other stat failure ends the run.
  if (settings.backup_dir && settings.backup_dir_len >= 0) {
    std::string dir = settings.backup_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    sys::file_stat st;
    if (sys::stat(dir.c_str(), &st) == 0) {
      if (!sys::is_dir(st.mode)) {
        msg_printf(LC_ERROR, "The backup-dir is not a directory: %s\n", dir.c_str());
        exit_cleanup(EXIT_SYNTAX);
      }
      if (info_gte(INFO_BACKUP, 1)) msg_printf(LC_INFO, "backup_dir is %s\n", settings.backup_dir);
    } else if (errno != ENOENT) {
      msg_printf(LC_ERROR, "Failed to stat %s: %s\n", dir.c_str(), sys::error_text(errno));
      exit_cleanup(EXIT_FILE_IO);
    } else if (info_gte(INFO_BACKUP, 1)) {
      msg_printf(LC_INFO, "(new) backup_dir is %s\n", settings.backup_dir);
    }
  }
  // Unlike the backup dir, a missing temp-dir is a syntax error, and so is a path that exists but
  // is not a directory.
  if (settings.tmpdir) {
    sys::file_stat st;
    if (sys::stat(settings.tmpdir, &st) < 0) {
      if (errno == ENOENT) {
        msg_printf(LC_ERROR, "The temp-dir does not exist: %s\n", settings.tmpdir);
        exit_cleanup(EXIT_SYNTAX);
      }
      msg_printf(LC_ERROR, "Failed to stat temp-dir %s: %s\n", settings.tmpdir,
                 sys::error_text(errno));
      exit_cleanup(EXIT_FILE_IO);
    }
    if (!sys::is_dir(st.mode)) {
      msg_printf(LC_ERROR, "The temp-dir is not a directory: %s\n", settings.tmpdir);
      exit_cleanup(EXIT_SYNTAX);
    }
  }
}

// The receiving end never follows links, so all three link-copy settings are cleared before the
// split and both processes inherit that.
int do_recv(int f_in, int f_out, const char* local_name) {
  settings.copy_links = 0;
  settings.copy_dirlinks = 0;
  settings.copy_unsafe_links = 0;
  // Both processes need the groups, so they are matched before the split.
  if (settings.preserve_hard_links && !proto.incremental)
    group_hard_links(flist_run.list_chain_head);
  // The socket pair links the two halves: the receiver writes multiplexed messages to end 1 and
  // the generator reads them from end 0.
  int error_pipe[2];
  if (sys::socketpair(error_pipe) < 0) {
    msg_oserror(LC_ERROR, errno, "pipe failed in do_recv");
    exit_cleanup(EXIT_IPC);
  }
  check_receiver_dirs();
  flush_output(FLUSH_ALL);

  // A replay's generator tells its receiver what it wants over the error
  // pipe's other direction: there is no sender to tell.
  if (settings.read_batch) f_out = error_pipe[0];
  bool replayed = sys::in_replay_child();
  int pid = sys::fork_receiver(f_in, f_out, error_pipe);
  if (pid < 0) {
    msg_oserror(LC_ERROR, errno, "fork failed in do_recv");
    exit_cleanup(EXIT_IPC);
  }
  // Child branch: it becomes the receiver. It stops multiplexing onto the stream, drops its copy
  // of f_out unless the descriptor is shared or a replay needs it, and sends all its output to the
  // generator through error_pipe[1].
  if (pid == 0) {
    role.am_receiver = 1;
    if (replayed && settings.write_batch && !role.am_server) resume_batch_recording(f_in);
    // The transport child belongs to the generator; the receiver must not
    // take its status for its own.
    role.child_pid = -1;
    if (role.am_server) logs.send_to_generator = receiver_to_generator;
    sys::close(error_pipe[0]);
    if (settings.read_batch) io.batch_gen_fd = error_pipe[1];
    io_end_multiplex_out(IOBUF_FREE_BUFS);
    if (f_in != f_out && !settings.read_batch) sys::close(f_out);
    io.sock_out_fd = -1;
    settings.bwlimit = 0;
    io_hooks.stop_requested = stop_hook;
    io_start_multiplex_out(error_pipe[1]);
    recv_files(f_in, error_pipe[1], local_name);
    flush_output(FLUSH_ALL);
    exchange_totals(f_in);
    if (logs.output_needs_newline) {
      rwrite(LC_CLIENT, "\n", 1);
      logs.output_needs_newline = false;
    }
    // A done marker tells the generator the files are finished. The read total follows as 8 bytes,
    // least significant first: byte i holds bits 8i to 8i+7, so 0x0102 gives 02 01 00 00 00 00 00
    // 00.
    write_int(error_pipe[1], INDEX_DONE);
    char buf[8];
    int64_t v = totals.total_read;
    for (int i = 0; i < 8; i++) buf[i] = (char)((uint64_t)v >> (8 * i));
    send_msg(MSG_TOTAL_READ, buf, 8, 0);
    if (proto.negotiated_protocol >= 33) {
      v = (int64_t)totals.blocks_touched;
      for (int i = 0; i < 8; i++) buf[i] = (char)((uint64_t)v >> (8 * i));
      send_msg(MSG_BLOCKS_TOUCHED, buf, 8, 0);
    }
    flush_output(FLUSH_ALL);
    if (proto.negotiated_protocol >= 29) {
      io.eof_state = -1;
      end_of_run_handshake(f_in, -1);
      msg_printf(LC_ERROR, "Invalid packet at end of run [%s]\n", role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    while (!role.stop_requested) sys::sleep_ms(20);
    finish_on_usr2();
  }

  // Parent branch: it becomes the generator. It closes the receiver's pipe end and its own input
  // copy. It then reads the receiver's messages, and relayed lists when incremental, from
  // error_pipe[0] while writing requests to f_out.
  role.am_generator = 1;
  // Received names were checked by the receiver; relayed sub-lists are ours.
  clear_rule_list(&filters.implied_rules);
  // Further lists reach the generator as bytes its receiver relays.
  if (proto.incremental) install_generator_list_hooks(error_pipe[0]);
  if (settings.write_batch) stop_batch_recording();
  io_end_multiplex_in(IOBUF_FREE_BUFS);
  sys::close(error_pipe[1]);
  if (f_in != f_out) sys::close(f_in);
  io.sock_in_fd = -1;
  io_start_buffering_out(f_out);
  io_start_multiplex_in(error_pipe[0]);
  io_hooks.entry_status = generator_entry_status;
  // With incremental lists the grouping skipped before the split happens here, once for each list
  // already in the chain.
  if (settings.preserve_hard_links && proto.incremental && flist_run.list_chain_head) {
    for (file_list* l = flist_run.list_chain_head; l; l = l->next) group_hard_links(l);
  }

  generate_files(f_out, local_name);

  exchange_totals(-1);
  flush_output(FLUSH_ALL);
  // The receiver has not yet read the sender's answer to the last done
  // marker; stopping it now could leave the sender writing into a closed
  // stream.
  if (proto.negotiated_protocol >= 31)
    while (io.done_markers_seen < 4) take_relayed_list();
  role.shutting_down = 1;
  // From protocol 24 a done marker tells the sender the generator is finished. USR2 then stops the
  // receiver through its stop hook, and the child's exit status becomes this function's result.
  if (proto.negotiated_protocol >= 24) write_file_index(f_out, INDEX_DONE);
  flush_output(FLUSH_ALL);
  sys::kill(pid, sys::SIGNO_USR2);
  return await_child_exit(pid);
}

// ---- the server ----------------------------------------------------------------------------

void do_server_sender(int f_in, int f_out, int argc, const char** argv) {
  // The client asked for this priority on a pull as much as on a push.
  apply_priority_settings();
  apply_copy_as();
  if (debug_gte(DEBUG_SEND, 1))
    msg_printf(LC_INFO, "server_sender starting pid=%d\n", sys::getpid());
  // A daemon module refuses to serve as a source when it is write-only. It also refuses source
  // removal when it is read-only.
  if (role.am_daemon && daemon_service.module >= 0) {
    if (lp_write_only(daemon_service.module)) {
      msg_printf(LC_ERROR, "ERROR: module is write only\n");
      exit_cleanup(EXIT_SYNTAX);
    }
    if (daemon_conn.read_only && settings.remove_source_files) {
      msg_printf(LC_ERROR, "ERROR: --remove-%s-files cannot be used with a read-only module\n",
                 settings.remove_source_files == 1 ? "source" : "sent");
      exit_cleanup(EXIT_SYNTAX);
    }
  }
  if (argc < 1) {
    msg_printf(LC_ERROR, "ERROR: do_server_sender called without args\n");
    exit_cleanup(EXIT_SYNTAX);
  }
  const char* dir = argv[0];
  // argv[0] is always the directory to serve from; the change into it happens only when relative
  // paths are off (zero or negative).
  if (!settings.relative_paths || settings.relative_paths < 0) {
    if (!change_dir(dir)) {
      msg_oserror(LC_ERROR, errno, "change_dir#3 %s failed", full_fname(dir));
      exit_cleanup(EXIT_FILE_SELECT);
    }
  }
  argc--;
  argv++;
  // With no names left, recursive, dirs or list-only runs send ".". The array is static because
  // argv keeps pointing at it after this block.
  static const char* dot[] = {".", nullptr};
  if (argc == 0 && (settings.recurse || settings.xfer_dirs || settings.list_only)) {
    argc = 1;
    argv = dot;
  }
  file_list* list = send_file_list(f_out, argc, (char**)argv);
  // An empty or missing list ends the server cleanly with no file transfer.
  if (!list || list->count == 0) {
    io_end_buffering_in(IOBUF_FREE_BUFS);
    exit_cleanup(EXIT_OK);
  }
  io_start_buffering_in(f_in);
  send_files(f_in, f_out);
  flush_output(FLUSH_ALL);
  exchange_totals(f_out);
  if (proto.negotiated_protocol >= 24) end_of_run_handshake(f_in, f_out);
  flush_output(FLUSH_ALL);
  exit_cleanup(EXIT_OK);
}

// The shape of the first received entry, for settling the destination.
static first_entry_kind first_entry_of(const file_list* list) {
  if (!list || list->count <= 0) return FIRST_NOT_DIR;
  const file_entry* e = list->entries[0];
  if (!sys::is_dir(e->mode)) return FIRST_NOT_DIR;
  return std::strcmp(e->base_name, ".") == 0 ? FIRST_DOT : FIRST_DIR;
}

std::string receive_server_lists(int f_in, int argc, const char** argv) {
  if (debug_gte(DEBUG_RECV, 1))
    msg_printf(LC_INFO, "server_recv(%d) starting pid=%d\n", argc, sys::getpid());
  // A read-only module cannot receive, so the run stops before anything is read.
  if (role.am_daemon && daemon_service.module >= 0 && daemon_conn.read_only) {
    msg_printf(LC_ERROR, "ERROR: module is read only\n");
    exit_cleanup(EXIT_SYNTAX);
  }
  apply_priority_settings();
  apply_copy_as();
  if (argc > 0) {
    const char* dir = argv[0];
    if (!change_dir(dir)) {
      msg_oserror(LC_ERROR, errno, "change_dir#4 %s failed", full_fname(dir));
      exit_cleanup(EXIT_FILE_SELECT);
    }
    argc--;
    argv++;
  }
  if (proto.negotiated_protocol >= 30)
    io_start_multiplex_in(f_in);
  else
    io_start_buffering_in(f_in);
  // Rules are read before the file list, which is received after them.
  recv_rules(&stream_rules);
  if (settings.files_from_fd >= 0) {
    begin_names_relay(settings.files_from_fd);
    // The descriptor is cleared once the relay owns it, so no later code starts it a second time.
    settings.files_from_fd = -1;
  }
  file_list* list = recv_file_list(f_in, -1);
  if (!list) {
    msg_printf(LC_ERROR, "server_recv: recv_file_list error\n");
    exit_cleanup(EXIT_FILE_SELECT);
  }
  // A lone first entry says nothing about the destination's shape: the
  // sender has already sent the next list, which does.
  if (proto.incremental && flist_run.entry_total == 1) recv_list_announcement(f_in);
  std::string name;
  bool solo = false;
  if (argc > 0) {
    bool top = false;
    // solo reports whether one destination name applies to the whole transfer. When it does not,
    // an empty string is returned and server_recv passes nullptr to do_recv.
    solo = get_local_name(flist_run.entry_total, argv[0], first_entry_of(list), &name, &top);
    if (top) list->entries[0]->flags |= EF_TOP_LEVEL;
  }
  verify_compare_dirs();
  return solo ? name : std::string();
}

void server_recv(int f_in, int f_out, int argc, const char** argv) {
  std::string local_name = receive_server_lists(f_in, argc, argv);
  exit_cleanup(do_recv(f_in, f_out, local_name.empty() ? nullptr : local_name.c_str()));
}

void enter_server_stream(int f_in, int f_out) {
  sys::set_nonblocking(f_in, true);
  sys::set_nonblocking(f_out, true);
  enter_stream(f_in, f_out);
  if (proto.negotiated_protocol >= 23) io_start_multiplex_out(f_out);
}

// do_server_sender ends every path in exit_cleanup, so server_recv is reached only by a receiving
// server.
void launch_server_role(int f_in, int f_out, int argc, const char** argv) {
  enter_server_stream(f_in, f_out);
  if (role.am_sender) {
    settings.keep_dirlinks = 0;
    if (proto.generator_msgs_to_sender)
      io_start_multiplex_in(f_in);
    else
      io_start_buffering_in(f_in);
    recv_rules(&stream_rules);
    if (settings.files_from_host_set) settings.files_from_fd = f_in;
    do_server_sender(f_in, f_out, argc, argv);
  }
  server_recv(f_in, f_out, argc, argv);
}

// ---- the client ----------------------------------------------------------------------------

int client_run(int f_in, int f_out, int child_pid, int argc, const char** argv,
               const char* dest_arg) {
  apply_priority_settings();
  apply_copy_as();
  role.child_pid = child_pid;
  // A replay reads a batch file rather than a live stream, so it skips the nonblocking switch.
  if (!settings.read_batch) {
    sys::set_nonblocking(f_in, true);
    sys::set_nonblocking(f_out, true);
  }
  enter_stream(f_in, f_out);
  int p = proto.negotiated_protocol;
  bool ff_remote = settings.files_from_host_set != 0;

  if (role.am_sender) {
    settings.keep_dirlinks = 0;
    if (p >= 30)
      io_start_multiplex_out(f_out);
    else
      io_start_buffering_out(f_out);
    // With remote files-from below protocol 31, input stays buffered until the list is sent,
    // because f_in carries the names themselves; it switches to multiplexed at 681.
    if (p >= 31 || (!ff_remote && p >= 23))
      io_start_multiplex_in(f_in);
    else
      io_start_buffering_in(f_in);
    send_filter_rules(&stream_rules);
    if (ff_remote) settings.files_from_fd = f_in;
    // For a sender the batch records what goes out on f_out; the receiving branch at 713 records
    // f_in instead.
    if (settings.write_batch && batch.fd >= 0) start_batch_recording(batch.fd, f_out, true);
    file_list* list = send_file_list(f_out, argc, (char**)argv);
    if (debug_gte(DEBUG_FLIST, 3)) msg_printf(LC_INFO, "file list sent\n");
    if (p >= 23 && p <= 30 && ff_remote) io_start_multiplex_in(f_in);
    (void)list;
    flush_output(FLUSH_SOME);
    send_files(f_in, f_out);
    flush_output(FLUSH_ALL);
    exchange_totals(-1);
    if (p >= 24) end_of_run_handshake(f_in, f_out);
    int status = 0;
    if (child_pid != -1) {
      if (debug_gte(DEBUG_EXIT, 2)) msg_printf(LC_INFO, "client_run waiting on %d\n", child_pid);
      flush_output(FLUSH_ALL);
      status = await_child_exit(child_pid);
    }
    print_summary();
    flush_output(FLUSH_ALL);
    exit_cleanup(status);
  }

  // A replay sets up no multiplexing because there is no live peer, and it sends its rules through
  // no_rules.
  if (!settings.read_batch) {
    if (p >= 23) io_start_multiplex_in(f_in);
    if (proto.generator_msgs_to_sender)
      io_start_multiplex_out(f_out);
    else
      io_start_buffering_out(f_out);
  }
  send_filter_rules(settings.read_batch ? &no_rules : &stream_rules);
  // Local files-from names are relayed to the sender, and each piece also feeds the implied-name
  // rules through the hooks.
  if (settings.files_from_fd >= 0 && !ff_remote) {
    io_hooks.relayed_name = add_implied_name_piece;
    io_hooks.names_relay_end = finish_implied_names;
    begin_names_relay(settings.files_from_fd);
    settings.files_from_fd = -1;
  }
  if (settings.write_batch && batch.fd >= 0) start_batch_recording(batch.fd, f_in, false);
  file_list* list = recv_file_list(f_in, -1);
  if (list && proto.incremental && flist_run.entry_total == 1) recv_list_announcement(f_in);
  int status = 0;
  // An empty list skips the fork entirely: only the totals are exchanged and the summary printed.
  if (list && list->count) {
    std::string name;
    bool top = false;
    bool solo = get_local_name(flist_run.entry_total, dest_arg, first_entry_of(list), &name, &top);
    if (top) list->entries[0]->flags |= EF_TOP_LEVEL;
    verify_compare_dirs();
    status = do_recv(f_in, f_out, solo ? name.c_str() : nullptr);
  } else {
    exchange_totals(-1);
    print_summary();
  }
  if (child_pid != -1) {
    if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "client_run2 waiting on %d\n", child_pid);
    flush_output(FLUSH_ALL);
    int child = await_child_exit(child_pid);
    // The worse of the two statuses wins, so a failing transport child is not hidden by a
    // successful receive.
    if (child > status) status = child;
  }
  return status;
}
