// The exit-code table, the records the exit sequence reads, and the entry
// point that forwards to the installed sequence.
#include "src/util/exit.h"
#include "src/util/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each slot stays null until the layer that owns that step installs it. A null step means the step
// has nothing to do in this process.
exit_hooks exit_steps;
exit_records exit_rec;
// Written from the interrupt handler, hence volatile. 0 means nothing is pending, a positive value
// means the peer must be told, and -1 means the signal has already been taken.
volatile int pending_kill_signal = 0;

namespace {

struct exit_code_row {
  int code;
  const char* text;
};

// Searched linearly by exit_code_text. Codes without a row, such as EXIT_OK, get null.
const exit_code_row exit_code_table[] = {
    {EXIT_SYNTAX, "syntax or usage error"},
    {EXIT_PROTOCOL, "protocol incompatibility"},
    {EXIT_FILE_SELECT, "errors selecting input/output files, dirs"},
    {EXIT_UNSUPPORTED, "requested action not supported"},
    {EXIT_START_CLIENT, "error starting client-server protocol"},
    {EXIT_SOCKET_IO, "error in socket IO"},
    {EXIT_FILE_IO, "error in file IO"},
    {EXIT_STREAM_IO, "error in korvo protocol data stream"},
    {EXIT_DIAGNOSTICS, "errors with program diagnostics"},
    {EXIT_IPC, "error in IPC code"},
    {EXIT_CRASHED, "sibling process crashed"},
    {EXIT_TERMINATED, "sibling process terminated abnormally"},
    {EXIT_USR1, "received SIGUSR1"},
    {EXIT_SIGNAL, "received SIGINT, SIGTERM, or SIGHUP"},
    {EXIT_WAITPID, "waitpid() failed"},
    {EXIT_NO_MEMORY, "error allocating core memory buffers"},
    {EXIT_PARTIAL, "some files/attrs were not transferred (see previous errors)"},
    {EXIT_VANISHED, "some files vanished before they could be transferred"},
    {EXIT_DELETE_LIMIT, "the --max-delete limit stopped deletions"},
    {EXIT_TIMEOUT, "timeout in data send/receive"},
    {EXIT_CONNECT_TIMEOUT, "timeout waiting for daemon connection"},
    {EXIT_SHELL_FAILED, "remote shell failed"},
    {EXIT_SHELL_KILLED, "remote shell killed"},
    {EXIT_CMD_NOT_RUN, "remote command could not be run"},
    {EXIT_CMD_NOT_FOUND, "remote command not found"},
};

// Stays null until set_exit_routine is called. Until then _exit_cleanup uses its own fallback
// exit.
exit_routine installed_exit_routine = nullptr;

}  // namespace

const char* exit_code_text(int code) {
  for (const auto& r : exit_code_table)
    if (r.code == code) return r.text;
  return nullptr;
}

// A null name gives an empty string. The prefix is stripped only when KORVO_SOURCE_ROOT is defined
// and the path begins with it; otherwise the path comes back unchanged.
const char* source_relative(const char* file) {
  if (!file) return "";
#ifdef KORVO_SOURCE_ROOT
  size_t n = std::strlen(KORVO_SOURCE_ROOT);
  if (std::strncmp(file, KORVO_SOURCE_ROOT, n) == 0) return file + n;
#endif
  return file;
}

void set_exit_routine(exit_routine routine) { installed_exit_routine = routine; }

// Ends through exit_cleanup, so when an exit routine is installed the full exit sequence runs with
// code 4.
void missing_hook(const char* name) {
  msg_printf(LC_ERROR, "korvo: internal error: the %s routine is not installed\n", name);
  exit_cleanup(EXIT_UNSUPPORTED);
}

void _exit_cleanup(int code, const char* file, int line) {
  // The routine is expected not to return. If it does return, the fallback below still reports the
  // request and ends the process.
  if (installed_exit_routine) installed_exit_routine(code, file, line);
  std::fprintf(stderr, "korvo: internal error: no exit routine installed (code %d at %s(%d))\n",
               code, source_relative(file), line < 0 ? -line : line);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

// Clears any earlier record first, so only one file is recorded at a time and its copied names are
// not leaked. The names are duplicated, so the caller's strings need not outlive the record.
void record_partial_file(const char* temp_name, const char* final_name, void* entry, int read_fd,
                         int write_fd) {
  forget_partial_file();
  exit_rec.partial.temp_name = temp_name ? strdup(temp_name) : nullptr;
  exit_rec.partial.final_name = final_name ? strdup(final_name) : nullptr;
  exit_rec.partial.entry = entry;
  exit_rec.partial.read_fd = read_fd;
  exit_rec.partial.write_fd = write_fd;
  // A new record starts with no literal data received, so an interrupted run does not keep it
  // until note_partial_literal is called.
  exit_rec.partial.literal_received = false;
}

void note_partial_literal() { exit_rec.partial.literal_received = true; }

// Frees the owned names, then restores the defaults: null names and descriptors of -1.
void forget_partial_file() {
  std::free(exit_rec.partial.temp_name);
  std::free(exit_rec.partial.final_name);
  exit_rec.partial = partial_file_record();
}

void record_pidfile_owner(int pid) { exit_rec.pidfile_owner = pid; }

// Setting the flag to -1 before exiting means a second call from the I/O engine returns at once.
// flush_ok_after_signal lets the exit sequence still do a final flush.
void handle_pending_signal() {
  if (pending_kill_signal <= 0) return;
  pending_kill_signal = -1;
  exit_rec.flush_ok_after_signal = 1;
  exit_cleanup(EXIT_SIGNAL);
}

// Calls forget_partial_file first, so the duplicated names are freed before the record is
// overwritten with defaults.
void reset_exit_records() {
  forget_partial_file();
  exit_rec = exit_records();
  pending_kill_signal = 0;
}
