// Commands a daemon module runs around a transfer: starting a hook, feeding
// it the request, collecting its verdict, and the run after the transfer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sets a hook variable of the serving process; the environment refusing one
// is an internal error (exit code 4).
void set_env_str(const char* name, const char* value);

// How send_hook_request treats the pipe after the request.
enum hook_kind : int {
  HOOK_PRE_XFER = 0,    // closed after the request
  HOOK_EARLY_EXEC = 1,  // the early input follows, then closed
  HOOK_NAME_CONV = 2,   // stays open for later requests
};

// The program argument that makes a process a hook child (followed by the
// command line); its input carries the request of send_hook_request.
inline constexpr char HOOK_CHILD_ARG[] = "--daemon-hook";
// Longest request or argument string a hook child takes.
inline constexpr size_t HOOK_STRING_MAX = 5119;

// Starts a hook child for command: a new instance of this program (so that
// one path serves every platform) that reads the request from *write_fd's
// other end, sets KORVO_REQUEST and KORVO_ARGn and runs the command with
// that pipe as its standard input and, when read_fd is given, *read_fd's
// pipe as its standard output (otherwise its output is discarded, never
// mixed into the connection). The caller owns the descriptors. Returns the
// child's id or -1.
int prepare_hook(const char* command, int* write_fd, int* read_fd);

// The bytes send_hook_request writes: the request ("(NONE)" when null) and
// the arguments NUL-terminated (all of early_args and args without element
// 0, or all of args when there is no early list), one 0 byte, and for an
// early-exec hook the early input.
std::string hook_request_bytes(const char* request, const std::vector<std::string>* early_args,
                               const std::vector<std::string>& args, hook_kind kind,
                               std::string_view early_input);
// Writes hook_request_bytes to fd and closes fd unless kind is
// HOOK_NAME_CONV. False when the write failed (fd is closed all the same).
bool send_hook_request(int fd, const char* request, const std::vector<std::string>* early_args,
                       const std::vector<std::string>& args, hook_kind kind,
                       std::string_view early_input = {});

// The failure text of a hook: description, wait status (negative: the wait
// failed with err), and its output on the following line.
std::string hook_failure_text(const char* desc, int status, int err, std::string_view output);
// Reads up to 5119 bytes of the child's output from read_fd ("\r\n" becomes
// "\n"; more is read and dropped so the child never blocks), closes read_fd,
// waits for pid, and returns nothing on exit code 0, else hook_failure_text.
std::optional<std::string> finish_pre_exec(const char* desc, int pid, int read_fd);

// Runs a command line: through the system's command interpreter, or with
// KORVO_SHELL set, as that shell with "-c" and command. Returns the wait
// status, or -1 when it could not be run.
int run_shell_command(const char* command);

// Entry of a hook child (see prepare_hook): never returns; exits with the
// command's exit code, or 1 when it ended by a signal or the input failed.
[[noreturn]] void run_hook_child(const char* command);

// After the transfer: sets KORVO_RAW_STATUS and KORVO_EXIT_STATUS from the
// transfer's wait status, runs command and returns the exit code the
// serving process ends with (the transfer's, or -1 when the command could
// not be run).
int run_post_xfer(const char* command, int raw_status);

// Waits for a child and gives its raw wait status, taking it from the
// child-exit handler's records when the handler reaped it first. -1 when
// there is no such child.
int wait_hook_child(int pid);
