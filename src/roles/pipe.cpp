// Child transports: remote shell and local server.
#include "src/roles/pipe.h"

#include <cctype>
#include <cstring>

#include "platform/sys.h"
#include "src/options/server_args.h"
#include "src/roles/cleanup.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// MAX_ARGS caps the whole command vector; MAX_SHELL_WORDS caps just the words split from the shell
// command, leaving room for the options appended after them.
static constexpr size_t MAX_ARGS = 1000;
static constexpr size_t MAX_SHELL_WORDS = 860;

// Only spaces separate words; tabs stay inside words. A quote opens a stretch that can join text
// on both sides: a"b c"d gives "ab cd". "" alone still yields one empty word, because in_word is
// set when the quote opens.
bool split_shell_words(const std::string& cmd, std::vector<std::string>* words, char* bad_quote) {
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < cmd.size(); i++) {
    char c = cmd[i];
    if (quote) {
      if (c == quote) {
        // Inside a stretch, a doubled quote character adds one literal quote ('it''s' gives it's);
        // a single one closes the stretch.
        if (i + 1 < cmd.size() && cmd[i + 1] == quote) {
          word += c;
          i++;
        } else {
          quote = 0;
        }
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'')
      quote = c;
    else
      word += c;
  }
  if (quote) {
    *bad_quote = quote;
    return false;
  }
  if (in_word) words->push_back(word);
  return true;
}

[[noreturn]] static void args_overflow() {
  msg_printf(LC_ERROR, "internal: args[] overflowed in do_cmd()\n");
  exit_cleanup(EXIT_SYNTAX);
}

std::vector<std::string> build_command(const char* shell_cmd, const std::string& host,
                                       const std::string& user,
                                       const std::vector<std::string>& remote_args) {
  std::vector<std::string> args;
  // A batch read or a local server gets no shell part, only "." and the remote arguments.
  if (!settings.read_batch && !role.local_server) {
    std::string cmd;
    if (shell_cmd)
      cmd = shell_cmd;
    else if (const char* env = sys::getenv("KORVO_RSH"))
      cmd = env;
    else
      cmd = "ssh";
    char bad = 0;
    if (!split_shell_words(cmd, &args, &bad)) {
      msg_printf(LC_ERROR, "Missing trailing-%c in remote-shell command.\n", bad);
      exit_cleanup(EXIT_SYNTAX);
    }
    if (args.size() > MAX_SHELL_WORDS) args_overflow();
    // Compares only the last path component, so "/usr/bin/ssh" gets the address-family flag just
    // as "ssh" does.
    std::string base = args.empty() ? std::string() : args[0];
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);

    // Adds "-l user" unless this is a daemon connection whose shell command already has a -l
    // followed by a value that is not an option.
    if (!user.empty()) {
      bool has_l = false;
      if (role.daemon_connection == 1)
        for (size_t i = 0; i + 1 < args.size(); i++)
          if (args[i] == "-l" && !args[i + 1].empty() && args[i + 1][0] != '-') has_l = true;
      if (!has_l) {
        args.push_back("-l");
        args.push_back(user);
      }
    }
    if (base == "ssh") {
      // A hint of 2 adds -4 and a hint of 23 adds -6; any other value adds neither.
      if (settings.default_af_hint == 2) args.push_back("-4");
      if (settings.default_af_hint == 23) args.push_back("-6");
    }
    args.push_back(host);
    args.push_back(settings.korvo_path ? settings.korvo_path : "korvo");
    // Only a still-negative blocking_io is changed, so an explicit setting wins;
    // spawn_remote_shell keeps blocking pipes once this is positive.
    if (settings.blocking_io < 0 && (base == "rsh" || base == "remsh")) settings.blocking_io = 1;
    if (role.daemon_connection == 1) {
      args.push_back("--server");
      args.push_back("--daemon");
    } else {
      server_options(&args, settings.protect_args > 0);
    }
    // Leaves room for the "." below and at least one further argument.
    if (args.size() >= MAX_ARGS - 2) args_overflow();
  }
  // The "." goes before the remote paths. When arguments are protected it follows the empty
  // marker, and do_cmd adds a fresh "." to the visible part.
  args.push_back(".");
  if (!role.daemon_connection) {
    for (const auto& a : remote_args) {
      if (args.size() >= MAX_ARGS - 1) args_overflow();
      args.push_back(quote_server_arg(nullptr, a));
    }
  }
  if (debug_gte(DEBUG_CMD, 2)) {
    std::string line;
    for (size_t i = 0; i < args.size(); i++) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "cmd[%zu]=", i);
      line += buf + args[i] + " ";
    }
    line += "\n";
    rwrite(LC_CLIENT, line.data(), line.size());
  }
  return args;
}

// Words made only of letters, digits and ",.-_=+@/" are shown bare; all others, including empty
// ones, are shown in double quotes. The word count ends the line.
void show_command_line(const char* prefix, const std::vector<std::string>& args) {
  std::string line = prefix;
  line += ' ';
  for (const auto& a : args) {
    bool plain = !a.empty();
    for (char c : a)
      if (!std::isalnum((unsigned char)c) && !std::strchr(",.-_=+@/", c)) plain = false;
    if (plain)
      line += a;
    else
      line += "\"" + a + "\"";
    line += ' ';
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, " (%zu args)\n", args.size());
  line += buf;
  rwrite(LC_CLIENT, line.data(), line.size());
}

// Loops until every byte is written. EINTR retries at once; EAGAIN, which the non-blocking pipe
// can return, waits 1 ms first. Other errors end the process with EXIT_STREAM_IO.
static void write_fully(int fd, const char* p, size_t n) {
  while (n) {
    sys::ssize w = sys::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (errno == EAGAIN) sys::sleep_ms(1);
        continue;
      }
      msg_oserror(LC_ERROR, errno, "write failed sending protected args");
      exit_cleanup(EXIT_STREAM_IO);
    }
    p += w;
    n -= (size_t)w;
  }
}

// Sends "korvo" and then everything after the first empty entry, each entry NUL-terminated and an
// empty entry written as ".", with one more NUL to end the list. {"ssh","h","-s","",".","a b"}
// sends "korvo\0.\0a b\0\0"; with no marker only "korvo\0\0" goes out.
void send_secluded_args(int fd, const std::vector<std::string>& args) {
  // The entries after the empty marker are the ones to send.
  size_t marker = 0;
  while (marker < args.size() && !args[marker].empty()) marker++;
  std::vector<std::string> sent = {"korvo"};
  for (size_t i = marker + 1; i < args.size(); i++) sent.push_back(args[i]);
  if (debug_gte(DEBUG_CMD, 1)) {
    std::vector<std::string> shown(sent.begin() + 1, sent.end());
    show_command_line("protected args:", shown);
  }
  std::string buf;
  for (const auto& a : sent) {
    buf += a.empty() ? "." : a;
    buf += '\0';
  }
  buf += '\0';
  write_fully(fd, buf.data(), buf.size());
}

static int spawn_remote_shell(const std::vector<std::string>& args, int* f_in, int* f_out) {
  if (debug_gte(DEBUG_CMD, 1)) show_command_line("opening connection using:", args);
  int to_child, from_child;
  // The child's stdin becomes to_child and its stdout from_child. Failure to start it ends the
  // process with EXIT_IPC.
  int pid = sys::spawn_with_pipes(args, &to_child, &from_child);
  if (pid < 0) {
    msg_oserror(LC_ERROR, errno, "Failed to exec %s", args[0].c_str());
    exit_cleanup(EXIT_IPC);
  }
  // Known to the exit path from here on: a shell that fails before the
  // protocol starts still hands its status to the user.
  role.child_pid = pid;
  // The pipes turn non-blocking unless blocking_io is positive (set explicitly, or by rsh/remsh in
  // build_command).
  if (settings.blocking_io <= 0) {
    sys::set_nonblocking(to_child, true);
    sys::set_nonblocking(from_child, true);
  }
  *f_in = from_child;
  *f_out = to_child;
  return pid;
}

static int spawn_local_server(const std::vector<std::string>& cmd_args, int* f_in, int* f_out) {
  std::string self;
  if (!sys::own_executable_path(&self)) {
    msg_oserror(LC_ERROR, errno, "Failed to start local server %s", "(unknown path)");
    exit_cleanup(EXIT_IPC);
  }
  // The local child is this same executable, given the server options with protection off, so the
  // whole command travels as argv.
  std::vector<std::string> args = {self};
  // Everything travels on the command line to a local server.
  server_options(&args, false);
  // A remote server is told through --remote-option, but the local one writes
  // the destination of this very command, so it takes the identity too.
  if (settings.copy_as) args.push_back(std::string("--copy-as=") + settings.copy_as);
  args.insert(args.end(), cmd_args.begin(), cmd_args.end());
  if (debug_gte(DEBUG_CMD, 1)) show_command_line("opening local server using:", args);
  int to_child, from_child;
  int pid = sys::spawn_with_pipes(args, &to_child, &from_child);
  if (pid < 0) {
    msg_oserror(LC_ERROR, errno, "Failed to start local server %s", self.c_str());
    exit_cleanup(EXIT_IPC);
  }
  role.child_pid = pid;
  sys::set_nonblocking(to_child, true);
  sys::set_nonblocking(from_child, true);
  // Cleared once the child is running.
  role.local_server = 0;
  *f_in = from_child;
  *f_out = to_child;
  return pid;
}

int do_cmd(const char* shell_cmd, const std::string& host, const std::string& user,
           const std::vector<std::string>& remote_args, int* f_in, int* f_out) {
  // Builds the full vector first, even for a batch read, so the --debug=cmd output appears in
  // every case.
  std::vector<std::string> args = build_command(shell_cmd, host, user, remote_args);
  if (settings.read_batch) return -1;
  if (role.local_server) {
    // --append needs the delta path, and the server would refuse it with 'W'.
    if (settings.whole_file < 0 && !settings.write_batch && !settings.append_mode)
      settings.whole_file = 1;
    return spawn_local_server(args, f_in, f_out);
  }
  // Protection applies only to the remote-shell path, never to a daemon connection.
  bool secluded = settings.protect_args > 0 && !role.daemon_connection;
  if (!secluded) return spawn_remote_shell(args, f_in, f_out);
  // Only the part before the marker goes on the remote command line; the
  // rest travels through the stream, out of the remote shell's reach.
  size_t marker = 0;
  while (marker < args.size() && !args[marker].empty()) marker++;
  // The visible command is everything before the marker, plus "." in place of the rest. The rest
  // is written into the new child's input, so the spawn has to come first.
  std::vector<std::string> visible(args.begin(), args.begin() + (long)marker);
  visible.push_back(".");
  int pid = spawn_remote_shell(visible, f_in, f_out);
  send_secluded_args(*f_out, args);
  return pid;
}
