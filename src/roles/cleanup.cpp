// The exit path of every process, the exit-code table and the signal handlers.
#include "src/roles/cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/filelist/flist_build_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// How long the exit path waits for a transport child whose stream broke.
static constexpr int CHILD_END_GRACE_MS = 2000;
child_status_slot child_status_table[7];

namespace {

// Kept across re-entry so that no step runs twice and the first reason wins.
struct exit_state {
  int step = 0;
  bool have_code = false;
  int code = 0;
  const char* file = nullptr;
  int line = 0;
  int first_call_code = 0;
  volatile int called_from_signal = 0;
};
exit_state ex;

}  // namespace

void reset_exit_state() {
  reset_exit_records();
  ex = exit_state();
  for (auto& slot : child_status_table) slot.pid = 0;
}

void write_exit_summary(int code, const char* file, int line) {
  if (code == 0 || role.am_sender) {
    msg_printf(LC_LOG, "sent %s bytes  received %s bytes  total size %s\n",
               format_count(totals.total_written, 1), format_count(totals.total_read, 1),
               format_count(totals.total_size, 1));
  }
  if (code != 0 && role.am_server != 2) {
    const char* text = exit_code_text(code);
    if (!text) text = "unexplained error";
    msg_printf(code == EXIT_VANISHED ? LC_WARNING : LC_ERROR,
               code == EXIT_VANISHED ? "korvo warning: %s (code %d) at %s(%d) [%s=%s]\n"
                                     : "korvo error: %s (code %d) at %s(%d) [%s=%s]\n",
               text, code, source_relative(file), line, role_name(), KORVO_VERSION);
  }
}

// Steps run from the stored step onwards; each advances the counter first so
// that a failure inside a step, which re-enters here, never repeats it.
void run_exit_sequence(int code, const char* file, int line) {
  sys::set_signal_handler(sys::SIGNO_USR1, nullptr);
  sys::set_signal_handler(sys::SIGNO_USR2, nullptr);

  if (!ex.have_code) {
    ex.have_code = true;
    ex.code = code;
    ex.file = file;
    ex.line = line < 0 ? -line : line;
  }
  if (role.am_server && code == 0) role.am_server = 2;

  int final_code = ex.code;
  partial_file_record& partial = exit_rec.partial;
  switch (ex.step) {
    case 0:
      ex.step = 1;
      ex.first_call_code = code;
      // An open progress line ("building file list ... " included) is ended
      // first, so the last messages start on a line of their own.
      if (logs.output_needs_newline || flist_build.progress_line_open) {
        std::fputc('\n', stdout);
        logs.output_needs_newline = false;
      }
      if (debug_gte(DEBUG_EXIT, 2))
        msg_printf(LC_INFO, "[%s] _exit_cleanup(code=%d, file=%s, line=%d): entered\n",
                   role_name(), code, source_relative(file), line);
      [[fallthrough]];
    case 1:
      ex.step = 2;
      if (role.child_pid > 0) {
        int child_code;
        int r = poll_child_exit(role.child_pid, &child_code);
        // A stream that broke usually means the child is ending: its end of
        // the pipe closes a moment before its status can be collected, and
        // that status (a remote shell's 124 to 127) is the real reason.
        for (int waited = 0; r == 0 && waited < CHILD_END_GRACE_MS &&
                             (ex.code == EXIT_STREAM_IO || ex.code == EXIT_SOCKET_IO);
             waited += 10) {
          sys::sleep_ms(10);
          r = poll_child_exit(role.child_pid, &child_code);
        }
        if (r == 1) {
          role.child_pid = -1;
          if (child_code > ex.code) ex.code = child_code;
        }
      }
      [[fallthrough]];
    case 2:
      ex.step = 3;
      if (partial.literal_received && (partial.temp_name || partial.write_fd >= 0)) {
        if (partial.read_fd >= 0) sys::close(partial.read_fd);
        partial.read_fd = -1;
        if (partial.write_fd >= 0) {
          if (!ex.called_from_signal && exit_steps.flush_partial_output)
            exit_steps.flush_partial_output(partial.write_fd);
          sys::close(partial.write_fd);
          partial.write_fd = -1;
        }
        if (partial.temp_name && partial.final_name && settings.keep_partial &&
            exit_steps.keep_partial_file) {
          // The receiver knows how to finish it into place; without a partial
          // directory it gets time 0 so no later quick check trusts it.
          if (exit_steps.keep_partial_file(partial)) {
            std::free(partial.temp_name);
            partial.temp_name = nullptr;
          }
        }
      }
      [[fallthrough]];
    case 3:
      ex.step = 4;
      if (exit_rec.flush_ok_after_signal) {
        exit_rec.flush_ok_after_signal = 0;
        if (code == EXIT_SIGNAL && exit_steps.flush_output) exit_steps.flush_output(1);
      }
      if (ex.code == 0 && code == 0 && exit_steps.flush_output) exit_steps.flush_output(1);
      [[fallthrough]];
    case 4:
      ex.step = 5;
      if (partial.temp_name) {
        do_unlink(partial.temp_name);
        std::free(partial.temp_name);
        partial.temp_name = nullptr;
      }
      if (exit_rec.pidfile_owner == sys::getpid() && exit_steps.pid_file && *exit_steps.pid_file)
        sys::unlink(exit_steps.pid_file);
      if (ex.code == 0) {
        ex.code = code;
        if (io_error_word & (ERRBIT_DELETE_LIMIT | ERRBIT_VANISHED))
          ex.code = (io_error_word & ERRBIT_VANISHED) ? EXIT_VANISHED : EXIT_DELETE_LIMIT;
        if ((io_error_word & ERRBIT_GENERAL) || logs.transfer_error) ex.code = EXIT_PARTIAL;
      } else if (ex.code == EXIT_VANISHED || ex.code == EXIT_DELETE_LIMIT) {
        // A warning code may come from the peer or a child while this
        // process saw worse: a script must hear of the file that failed.
        if (io_error_word & ERRBIT_VANISHED) ex.code = EXIT_VANISHED;
        if ((io_error_word & ERRBIT_GENERAL) || logs.transfer_error) ex.code = EXIT_PARTIAL;
      }
      if ((ex.code != 0 && line > 0) || role.am_daemon ||
          ((settings.log_file || !logs.log_file_name.empty()) &&
           (role.am_server || levels.info[INFO_STATS] <= 0)))
        write_exit_summary(ex.code, ex.file, ex.line);
      [[fallthrough]];
    case 5:
      ex.step = 6;
      if (debug_gte(DEBUG_EXIT, 1))
        msg_printf(LC_INFO,
                   "[%s] _exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)%s\n",
                   role_name(), ex.first_call_code, source_relative(ex.file), ex.line, ex.code,
                   settings.dry_run ? " (DRY RUN)" : "");
      [[fallthrough]];
    case 6:
      ex.step = 7;
      if (ex.code != 0 && ex.code != EXIT_SOCKET_IO && ex.code != EXIT_STREAM_IO &&
          ex.code != EXIT_USR1 && ex.code != EXIT_TIMEOUT && !role.shutting_down) {
        if ((proto.version_settled && proto.negotiated_protocol >= 31) || role.am_receiver) {
          if (line > 0 && exit_steps.send_error_exit) {
            if (debug_gte(DEBUG_EXIT, 3))
              msg_printf(LC_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n", role_name(),
                         ex.code);
            exit_steps.send_error_exit(ex.code);
          }
          if (!role.am_sender && exit_steps.flush_output) exit_steps.flush_output(2);
          // Draining lets the peer read our reason before the stream closes.
          // After the peer's own error exit (line < 0) it is the peer that
          // waits for our end: draining too would leave both ends waiting.
          if (line > 0 && exit_steps.drain_input) exit_steps.drain_input();
        } else if (!role.am_sender && exit_steps.flush_output) {
          exit_steps.flush_output(2);
        }
      }
      [[fallthrough]];
    case 7:
      ex.step = 8;
      if (role.am_server && ex.code != 0) sys::sleep_ms(100);
      [[fallthrough]];
    default:
      break;
  }
  final_code = ex.code;
  if (exit_steps.after_run) {
    // Once only, even when the step itself ends through this sequence.
    int (*after)(int) = exit_steps.after_run;
    exit_steps.after_run = nullptr;
    final_code = after(final_code);
  }
  if (ex.called_from_signal) sys::exit_now(final_code);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(final_code);
}

// ---- signals ------------------------------------------------------------------------

static void interrupt_handler(int sig) {
  ex.called_from_signal = 1;
  sys::sleep_ms(400);
  if (sig == sys::SIGNO_TERM && role.am_daemon && !role.am_server) _exit_cleanup(0, __FILE__, __LINE__);
  if (!pending_kill_signal && (role.am_server || role.am_receiver)) {
    // The peer must hear why we stop: let the I/O loop exit in normal context.
    pending_kill_signal = sig;
    ex.called_from_signal = 0;
    return;
  }
  _exit_cleanup(EXIT_SIGNAL, __FILE__, __LINE__);
}

static void usr1_handler(int) {
  ex.called_from_signal = 1;
  _exit_cleanup(EXIT_USR1, __FILE__, __LINE__);
}

static void usr2_handler(int) { role.stop_requested = 1; }

static void child_handler(int) {
  for (;;) {
    int status;
    int pid = sys::waitpid(-1, &status, sys::WAIT_NOHANG);
    if (pid <= 0) break;
    for (auto& slot : child_status_table) {
      if (slot.pid == 0) {
        // The status first: a reader that sees the pid sees its status.
        slot.status = status;
        slot.pid = pid;
        break;
      }
    }
  }
}

void install_exit_signal_handlers() {
  sys::set_signal_handler(sys::SIGNO_USR1, usr1_handler);
  sys::set_signal_handler(sys::SIGNO_USR2, usr2_handler);
  sys::set_signal_handler(sys::SIGNO_CHLD, child_handler);
  sys::set_signal_handler(sys::SIGNO_INT, interrupt_handler);
  sys::set_signal_handler(sys::SIGNO_HUP, interrupt_handler);
  sys::set_signal_handler(sys::SIGNO_TERM, interrupt_handler);
  sys::set_signal_handler(sys::SIGNO_PIPE, nullptr);
  sys::set_signal_handler(sys::SIGNO_XFSZ, nullptr);
}

static int child_exit_code(int status) {
  return sys::exited_normally(status) ? sys::exit_status(status) : EXIT_TERMINATED;
}

bool take_reaped_status(int pid, int* status) {
  for (auto& slot : child_status_table) {
    if (slot.pid == pid) {
      *status = slot.status;
      slot.pid = 0;
      return true;
    }
  }
  return false;
}

int poll_child_exit(int pid, int* code) {
  for (;;) {
    int status = 0;
    int r = sys::waitpid(pid, &status, sys::WAIT_NOHANG);
    if (r == pid) {
      *code = child_exit_code(status);
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != ECHILD) return -1;
    // The child-exit handler may have reaped it already.
    for (auto& slot : child_status_table) {
      if (slot.pid == pid) {
        *code = child_exit_code(slot.status);
        slot.pid = 0;
        return 1;
      }
    }
    errno = ECHILD;
    return -1;
  }
}

int await_child_exit(int pid) {
  // A child that is already finishing is seen within a few milliseconds;
  // one that takes longer is looked at every 20.
  int pause_ms = 1;
  for (;;) {
    int code;
    int r = poll_child_exit(pid, &code);
    if (r == 1) return code;
    if (r < 0) {
      msg_oserror(LC_ERROR, errno, "waitpid");
      return EXIT_WAITPID;
    }
    sys::sleep_ms(pause_ms);
    if (pause_ms < 20) pause_ms = pause_ms * 2 > 20 ? 20 : pause_ms * 2;
    if (exit_steps.flush_output) exit_steps.flush_output(1);
  }
}
