// Commands a daemon module runs around a transfer: starting a hook, feeding
// it the request, collecting its verdict, and the run after the transfer.
#include "src/daemon/hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sys.h"
#include "src/daemon/clientserver.h"
#include "src/util/exit.h"
#include "src/util/log.h"

// A refused variable is logged with errno's text and ends the process through exit_cleanup, rather
// than being reported to the caller.
void set_env_str(const char* name, const char* value) {
  if (sys::setenv(name, value) < 0) {
    msg_oserror(LC_ERROR, errno, "set_env_str(%s) failed", name);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
}

// Without this program's own path nothing is spawned and -1 is returned. The child is this program
// run again with HOOK_CHILD_ARG and command, which leads to run_hook_child.
int prepare_hook(const char* command, int* write_fd, int* read_fd) {
  std::string self;
  if (!sys::own_executable_path(&self)) return -1;
  int to_child, from_child;
  int pid = sys::spawn_with_pipes({self, HOOK_CHILD_ARG, command}, &to_child, &from_child);
  if (pid < 0) return -1;
  *write_fd = to_child;
  // read_fd is optional. When it is null, the child's output pipe is closed at once.
  if (read_fd) {
    *read_fd = from_child;
  } else {
    // Nobody reads it: the command's writes fail rather than block.
    sys::close(from_child);
  }
  return pid;
}

std::string hook_request_bytes(const char* request, const std::vector<std::string>* early_args,
                               const std::vector<std::string>& args, hook_kind kind,
                               std::string_view early_input) {
  // A null request becomes "(NONE)". An empty request still gets its NUL, so the bytes begin with
  // a lone 0.
  std::string out = request ? request : "(NONE)";
  out += '\0';
  auto add = [&out](const std::string& a) {
    out += a;
    out += '\0';
  };
  if (early_args) {
    for (const auto& a : *early_args) add(a);
    // Starting at 1 skips element 0 of args when an early list is given. Example: early
    // {"korvod","-s"} with args {"korvod","--server"} sends korvod, -s, --server.
    for (size_t j = 1; j < args.size(); j++) add(args[j]);
  } else {
    for (const auto& a : args) add(a);
  }
  // This extra 0 reads as the empty string that ends the argument loop of run_hook_child. Anything
  // after it is left in the pipe for the command itself.
  out += '\0';
  if (kind == HOOK_EARLY_EXEC) out += early_input;
  return out;
}

bool send_hook_request(int fd, const char* request, const std::vector<std::string>* early_args,
                       const std::vector<std::string>& args, hook_kind kind,
                       std::string_view early_input) {
  std::string bytes = hook_request_bytes(request, early_args, args, kind, early_input);
  bool ok = true;
  size_t done = 0;
  // Short writes continue from done, and EINTR retries. A zero return or any other error stops the
  // loop with false, but fd is still closed below for kinds other than HOOK_NAME_CONV.
  while (done < bytes.size()) {
    sys::ssize n = sys::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += (size_t)n;
  }
  // Closing gives the child end of input after the request. The name converter keeps its pipe for
  // later requests.
  if (kind != HOOK_NAME_CONV) sys::close(fd);
  return ok;
}

// Example: status 256 with output "denied\n" gives "... returned failure (256):\ndenied\n". The
// colon appears only when there is output, and the error text only when status is negative.
std::string hook_failure_text(const char* desc, int status, int err, std::string_view output) {
  std::string text = desc;
  text += " returned failure (" + std::to_string(status) + ")";
  if (status < 0) {
    text += ": ";
    text += sys::error_text(err);
  }
  if (!output.empty()) text += ":";
  text += "\n";
  text += output;
  return text;
}

int wait_hook_child(int pid) {
  for (;;) {
    int status = 0;
    // Success is the wait returning this pid. EINTR retries, and any error other than ECHILD gives
    // -1 at once.
    if (sys::waitpid(pid, &status, 0) == pid) return status;
    if (errno == EINTR) continue;
    if (errno != ECHILD) return -1;
    // The child-exit handler may have collected it before this wait.
    if (NEEDED_HOOK(daemon_hooks, take_reaped_status)(pid, &status)) return status;
    // errno is set back to ECHILD because the caller reads it for the failure text.
    errno = ECHILD;
    return -1;
  }
}

std::optional<std::string> finish_pre_exec(const char* desc, int pid, int read_fd) {
  std::string output;
  char buf[4096];
  for (;;) {
    sys::ssize n = sys::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output is capped at HOOK_STRING_MAX, but reading goes on to end of input so that the child's
    // writes never block. A '\r' is removed when a '\n' follows it; the check looks at the stored
    // text, so a pair split across two reads is still joined.
    for (sys::ssize j = 0; j < n && output.size() < HOOK_STRING_MAX; j++) {
      if (buf[j] == '\n' && !output.empty() && output.back() == '\r') output.pop_back();
      output += buf[j];
    }
  }
  sys::close(read_fd);
  int status = wait_hook_child(pid);
  // errno is saved right after the wait, since wait_hook_child reports a failed wait through it.
  int err = errno;
  // Only a normal exit with code 0 counts as success. An end by signal or a failed wait gives the
  // failure text.
  if (status >= 0 && sys::exited_normally(status) && sys::exit_status(status) == 0)
    return std::nullopt;
  return hook_failure_text(desc, status, err, output);
}

int run_shell_command(const char* command) {
  // KORVO_SHELL, when set, replaces the system command interpreter, and the command is passed
  // after "-c".
  const char* shell = sys::getenv("KORVO_SHELL");
  if (!shell) return sys::system_command(command);
  return sys::run_program({shell, "-c", command});
}

// One NUL-terminated string of the request, read a byte at a time so that
// what follows stays in the pipe for the command. False at end of input or
// when the string runs past HOOK_STRING_MAX.
static bool read_hook_string(std::string* out) {
  out->clear();
  for (;;) {
    char c;
    sys::ssize n = sys::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (c == '\0') return true;
    // The size check comes before appending, so a string of exactly HOOK_STRING_MAX bytes is
    // accepted and one byte more fails.
    if (out->size() >= HOOK_STRING_MAX) return false;
    *out += c;
  }
}

void run_hook_child(const char* command) {
  std::string s;
  // The first string is the request. Each later one becomes KORVO_ARG0, KORVO_ARG1 and so on,
  // until the empty string. Bytes after that stay on standard input for the command, which is how
  // an early-exec hook receives the early input.
  if (!read_hook_string(&s)) sys::exit_now(1);
  set_env_str("KORVO_REQUEST", s.c_str());
  for (int j = 0;; j++) {
    if (!read_hook_string(&s)) sys::exit_now(1);
    if (s.empty()) break;
    char name[32];
    // 32 bytes hold "KORVO_ARG" followed by any int.
    std::snprintf(name, sizeof name, "%s%d", "KORVO_ARG", j);
    set_env_str(name, s.c_str());
  }
  int status = run_shell_command(command);
  // A command that could not run, or that ended by a signal, gives exit code 1. Otherwise its own
  // exit code passes through.
  if (status < 0 || !sys::exited_normally(status)) sys::exit_now(1);
  sys::exit_now(sys::exit_status(status));
}

int run_post_xfer(const char* command, int raw_status) {
  // A transfer ended by a signal has code -1. Example: a raw status of 512 is a normal exit with
  // code 2, so KORVO_RAW_STATUS=512 and KORVO_EXIT_STATUS=2.
  int code = sys::exited_normally(raw_status) ? sys::exit_status(raw_status) : -1;
  set_env_str("KORVO_RAW_STATUS", std::to_string(raw_status).c_str());
  set_env_str("KORVO_EXIT_STATUS", std::to_string(code).c_str());
  // The hook's own wait status is not used. Only a failure to run it changes the returned code, to
  // -1.
  if (run_shell_command(command) < 0) return -1;
  return code;
}
