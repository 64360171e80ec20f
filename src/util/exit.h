// Exit codes and the one way a process ends. Every layer ends a process
// through exit_cleanup; the exit sequence itself belongs to the top layer,
// which installs it at start-up with set_exit_routine, so that no low module
// depends on the roles above it.
#pragma once

#include <cstdint>

enum exit_code : int {
  EXIT_OK = 0,
  EXIT_SYNTAX = 1,
  EXIT_PROTOCOL = 2,
  EXIT_FILE_SELECT = 3,
  EXIT_UNSUPPORTED = 4,
  EXIT_START_CLIENT = 5,
  EXIT_SOCKET_IO = 10,
  EXIT_FILE_IO = 11,
  EXIT_STREAM_IO = 12,
  EXIT_DIAGNOSTICS = 13,
  EXIT_IPC = 14,
  EXIT_CRASHED = 15,
  EXIT_TERMINATED = 16,
  EXIT_USR1 = 19,
  EXIT_SIGNAL = 20,
  EXIT_WAITPID = 21,
  EXIT_NO_MEMORY = 22,
  EXIT_PARTIAL = 23,
  EXIT_VANISHED = 24,
  EXIT_DELETE_LIMIT = 25,
  EXIT_TIMEOUT = 30,
  EXIT_CONNECT_TIMEOUT = 35,
  EXIT_SHELL_FAILED = 124,
  EXIT_SHELL_KILLED = 125,
  EXIT_CMD_NOT_RUN = 126,
  EXIT_CMD_NOT_FOUND = 127,
};

// Text of an exit code, or null when the table has no row for it.
const char* exit_code_text(int code);

// The source file of an exit request, relative to the source tree.
const char* source_relative(const char* file);

// Ends the process through the installed exit routine. A negative line marks
// an exit that follows the peer's error-exit message: no second error
// message is produced. Without a routine (a start-up fault) it says so and
// exits with code.
[[noreturn]] void _exit_cleanup(int code, const char* file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

// The exit sequence; it never returns.
using exit_routine = void (*)(int code, const char* file, int line);
void set_exit_routine(exit_routine routine);

// A routine that a lower layer calls upward and that the running program
// needs was never installed: an internal error that ends the run (code 4),
// never a silent skip. needed_hook hands back the installed routine.
[[noreturn]] void missing_hook(const char* name);
template <class Fn>
Fn needed_hook(Fn installed, const char* name) {
  if (!installed) missing_hook(name);
  return installed;
}
#define NEEDED_HOOK(table, slot) needed_hook((table).slot, #table "." #slot)

// The file being received, so that an interrupted run can keep or remove it.
struct partial_file_record {
  char* temp_name = nullptr;   // owned copy
  char* final_name = nullptr;  // owned copy
  void* entry = nullptr;
  int read_fd = -1;
  int write_fd = -1;
  bool literal_received = false;
};
void record_partial_file(const char* temp_name, const char* final_name, void* entry, int read_fd,
                         int write_fd);
void forget_partial_file();
// Literal data has arrived for the recorded file (an interrupted run keeps it
// only then).
void note_partial_literal();
void record_pidfile_owner(int pid);

// Steps of the exit sequence that the layers owning the work install when
// they start; a step that is not installed has nothing to do in this process.
struct exit_hooks {
  void (*flush_output)(int level) = nullptr;           // 0 normal, 1 full, 2 messages only
  bool (*send_error_exit)(int code) = nullptr;         // tell the peer why we stop
  void (*drain_input)() = nullptr;                     // read until the peer closes
  void (*flush_partial_output)(int fd) = nullptr;      // sparse or buffered writes
  bool (*keep_partial_file)(const partial_file_record&) = nullptr;
  const char* pid_file = nullptr;
  // Last of all, once the exit code is settled: work that must follow the
  // whole run (a daemon module's post-transfer command); returns the code
  // the process ends with.
  int (*after_run)(int code) = nullptr;
};
extern exit_hooks exit_steps;

// What the exit sequence reads besides its own progress: the file being
// received, the pid-file owner, and whether a signal noticed by the I/O
// engine allows a final flush.
struct exit_records {
  partial_file_record partial;
  int pidfile_owner = 0;
  volatile int flush_ok_after_signal = 0;
};
extern exit_records exit_rec;

// Set by the interrupt handler when the peer must be told; the I/O engine
// notices it at its next wait and calls handle_pending_signal().
extern volatile int pending_kill_signal;
void handle_pending_signal();

// For tests and the exit sequence's reset: the records above, emptied.
void reset_exit_records();
