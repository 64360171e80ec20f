// The daemon dialogue from both ends. As the daemon: a client's greeting,
// early input, module request, answer to the challenge and argument lists,
// against a configuration this target owns. As the client: the daemon's
// greeting, message-of-the-day lines, "@ERROR" and "@KORVOD:" replies and
// its challenge. Either side stops where the transfer would begin.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/daemon/clientserver.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

// Modules of every kind the dialogue treats differently; no hook commands,
// no identity changes, the log to nowhere.
const fuzz::scratch_dir& site() {
  static fuzz::scratch_dir d;
  static std::string conf;
  static bool ready = [] {
    d.mkdir("open");
    d.mkdir("open/sub");
    d.link_findings("open");
    d.write("open/a.txt", "data\n");
    d.mkdir("locked");
    d.write("secrets", "joe:secret\n@staff:teampw\nann:pw2\n");
    chmod((d / "secrets").c_str(), 0600);
    d.write("password", "secret\n");
    chmod((d / "password").c_str(), 0600);
    d.write("early", "early bytes\n");
    d.write("motd", "Welcome\nsecond line\n");
    // No name lookups: the dialogue must not reach the network.
    conf = "log file = /dev/null\nreverse lookup = no\nforward lookup = no\n"
           "motd file = " + d / "motd" + "\n"
           "use chroot = false\n"
           "[open]\n  path = " + d / "open" + "\n  comment = an open module\n"
           "  read only = false\n  exclude = *.tmp /secret\n  refuse options = delete-* c\n"
           "  max verbosity = 3\n  incoming chmod = Dg+s,Fo-w\n"
           "[locked]\n  path = " + d / "locked" + "\n  auth users = joe:rw, @staff:ro, *:deny\n"
           "  secrets file = " + d / "secrets" + "\n  strict modes = true\n"
           "[hidden]\n  path = " + d / "open" + "\n  list = no\n  hosts allow = 10.0.0.0/8\n"
           "[nopath]\n  comment = none\n"
           "[chrooted]\n  path = " + d / "open" + "/./sub\n  use chroot = yes\n";
    d.write("korvod.conf", conf);
    return true;
  }();
  (void)ready;
  return d;
}

pthread_t input_thread;
bool input_thread_known = false;

[[noreturn]] void stop_before_transfer(int, int, int, const char**) { throw fuzz::exit_thrown{0}; }

}  // namespace

// A daemon that refuses a client's options pauses before it closes, so the
// client reads the message first (400 ms per refused input here). The
// pauses of the thread running inputs are skipped; the fuzzer's own threads
// still sleep.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (input_thread_known && pthread_equal(pthread_self(), input_thread)) return 0;
  return (int)syscall(SYS_nanosleep, req, rem);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  const fuzz::scratch_dir& d = site();
  input_thread = pthread_self();
  input_thread_known = true;
  std::string conf = d / "korvod.conf";
  std::string password = d / "password";
  std::string early = d / "early";

  fuzz::fd_sweep sweep;
  fuzz::begin_input();
  daemon_hooks.start_server = stop_before_transfer;
  int f_in = fuzz::input_fd(in.data, in.size);
  int f_out = fuzz::null_fd();
  {
    fuzz::inside_dir here(d);
    fuzz::guarded([&] {
      if (mode & 1) {
        // A daemon reached over a remote shell: the connection is the
        // input and output, the client's address comes from the shell.
        role.am_daemon = 1;
        role.am_server = 1;
        settings.config_file = conf.data();
        serve_connection(f_in, f_out);
        return;
      }
      // The client's side: which module and paths it asks for.
      static const std::vector<std::string> requests[] = {
          {"open/a.txt"}, {"locked/"}, {""}, {"open/a b", "open/-dash", "open/c"}};
      settings.password_file = password.data();
      settings.motd = (mode >> 1) & 1;
      settings.protect_args = (mode >> 2) & 1;
      if (mode & 8) settings.early_input_file = early.data();
      role.am_sender = (mode >> 4) & 1;
      daemon_handshake_client(f_in, f_out, mode & 0x80 ? "joe" : "", requests[(mode >> 5) & 3]);
    });
  }
  fuzz::end_input();
  return 0;
}
