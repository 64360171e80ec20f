// Program entry and role dispatch.
#include "src/roles/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/clientserver.h"
#include "src/daemon/hooks.h"
#include "src/filelist/flist_state.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/filter/wildcards.h"
#include "src/options/batch.h"
#include "src/options/chmod.h"
#include "src/options/options.h"
#include "src/options/usage.h"
#include "src/protocol/compat.h"
#include "src/roles/cleanup.h"
#include "src/roles/client.h"
#include "src/roles/copy_as.h"
#include "src/roles/hooks.h"
#include "src/roles/transfer.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Limits of the secluded argument list: one string must fit the line
// buffer, and the client never sends more than its command vector holds.
static constexpr size_t SECLUDED_LINE_MAX = 1024;
static constexpr size_t SECLUDED_ARGS_MAX = 1000;

// Reads one byte of the secluded list from descriptor 0; the stream ending
// before the list does ends the run.
static void read_secluded_byte(char* c, size_t received) {
  for (;;) {
    sys::ssize n = sys::read(0, c, 1);
    if (n == 1) return;
    if (n == 0) {
      msg_printf(LC_ERROR, "korvo: connection unexpectedly closed (%d bytes received so far) [%s]\n",
                 (int)received, role_name());
      exit_cleanup(EXIT_STREAM_IO);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      sys::poll_fd p{0, sys::POLL_IN, 0};
      sys::poll(&p, 1, -1);
      continue;
    }
    msg_oserror(LC_ERROR, errno, "read of the secluded arguments failed");
    exit_cleanup(EXIT_STREAM_IO);
  }
}

// A server started with --secluded-args: the real argument list arrives on
// the stream as NUL-ended strings closed by an empty one, read a byte at a
// time so that none of the protocol after it is consumed. The strings after
// the first "." are paths that no shell has expanded, so their wildcards are
// expanded here. The strings live for the whole process.
static void read_secluded_args(int* argc, const char*** argv) {
  static std::vector<std::string> strings;
  static std::vector<const char*> vec;
  std::string line;
  size_t received = 0, count = 0;
  bool past_dot = false;
  for (;;) {
    char c;
    read_secluded_byte(&c, received);
    received++;
    if (c != '\0') {
      if (line.size() + 1 >= SECLUDED_LINE_MAX) {
        msg_printf(LC_ERROR, "a secluded argument is longer than %d bytes\n",
                   (int)SECLUDED_LINE_MAX - 1);
        exit_cleanup(EXIT_SYNTAX);
      }
      line += c;
      continue;
    }
    if (line.empty()) break;
    if (++count > SECLUDED_ARGS_MAX) {
      msg_printf(LC_ERROR, "more than %d secluded arguments\n", (int)SECLUDED_ARGS_MAX);
      exit_cleanup(EXIT_SYNTAX);
    }
    if (past_dot)
      expand_wildcards(line.c_str(), &strings);
    else
      strings.push_back(line);
    if (line == ".") past_dot = true;
    line.clear();
  }
  vec.clear();
  for (const auto& a : strings) vec.push_back(a.c_str());
  vec.push_back(nullptr);
  *argc = (int)strings.size();
  *argv = vec.data();
}

// Opens the batch files before anything starts, so that a batch that cannot
// be written or read ends the run before the destination is touched.
static void open_batch_files(int typed_argc, const char* const* typed, int argc,
                             const char** args) {
  keep_batch_command(typed_argc, typed, argc, args);
  if (settings.write_batch) {
    // A receiver started by replay finds both files made and written up to
    // the split by its parent; it appends its part after the split
    // (do_recv), by a full name because the destination is its directory by
    // then.
    if (!sys::in_replay_child()) {
      prepare_batch_files();
      store_batch_flags(batch.fd);
    }
    if (sys::realpath(settings.batch_name, &batch.path) < 0) batch.path = settings.batch_name;
    return;
  }
  prepare_batch_files();
  int fd = sys::replayable_input(batch.fd);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "Batch file %s open error", settings.batch_name);
    exit_cleanup(EXIT_FILE_IO);
  }
  batch.fd = fd;
  load_batch_flags(batch.fd);
}

void korvo_main(int argc, char** argv) {
  // First of all: every layer ends the process through the exit sequence
  // installed here, and calls upward through these routines.
  install_program_hooks();
  sys::platform_start(&argc, &argv);

  install_exit_signal_handlers();
  // A daemon module's hook command, started by this program's daemon.
  if (argc == 3 && std::strcmp(argv[1], HOOK_CHILD_ARG) == 0) run_hook_child(argv[2]);
  role.start_time = sys::time_now();
  role.my_uid = sys::geteuid();
  role.my_gid = sys::getegid();
  // Acting as user id 0 is the superuser state: owners, groups and devices
  // are kept. --super, --no-super and --fake-super override it.
  role.acts_as_root = role.my_uid == 0;
  settings.am_root = role.acts_as_root ? 1 : 0;
  if (!sys::getenv("SSH_ASKPASS")) sys::unsetenv("DISPLAY");
  totals = transfer_totals();

  if (argc < 2) {
    usage(stderr);
    exit_cleanup(EXIT_SYNTAX);
  }

  const int typed_argc = argc;
  const char** args = (const char**)argv;
  if (!parse_arguments(&argc, &args)) {
    print_parse_failure();
    exit_cleanup(EXIT_SYNTAX);
  }
  if (role.am_server && settings.protect_args == 1) {
    settings.protect_args = 2;
    read_secluded_args(&argc, &args);
    if (!parse_arguments(&argc, &args)) {
      print_parse_failure();
      exit_cleanup(EXIT_SYNTAX);
    }
  }
  // The filter options were collected in order as rule texts; parse them now
  // so that a malformed rule is reported before anything starts.
  for (const auto& text : settings.filter_rule_args) add_rule_arg(RULE_ARG_FILTER, text.c_str());

  change_dir(nullptr);

  if (!role.am_server && role.am_daemon) run_daemon();
  if (argc < 1) {
    usage(stderr);
    exit_cleanup(EXIT_SYNTAX);
  }
  if (!role.am_server && (settings.write_batch || settings.read_batch))
    open_batch_files(typed_argc, (const char* const*)argv, argc, args);
  // Recording only: the data goes to the batch file, not to the destination.
  if (settings.write_batch < 0) settings.dry_run = 1;
  if (role.am_server) {
    if (role.am_daemon) {
      // A daemon reached through a remote shell: one connection on the
      // shell's standard input and output.
      sys::set_nonblocking(0, true);
      sys::set_nonblocking(1, true);
      serve_connection(0, 1);
      exit_cleanup(EXIT_OK);
    }
    launch_server_role(0, 1, argc, args);
  }

  // A --copy-as naming no one stops the run before any server is started.
  if (settings.copy_as) resolve_copy_as();
  int ret = launch_client_role(argc, args);
  if (ret == -1) exit_cleanup(EXIT_START_CLIENT);
  exit_cleanup(ret);
}
