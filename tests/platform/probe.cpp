// A small Windows program the platform tests start: it exercises process
// start, signals, the server bridges and the fork by replay from the outside.
#include "platform/sys.h"
#include "platform/windows/stat_cache.h"
#include "platform/windows/win_support.h"

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void say(const std::string& s) {
  std::string line = s + "\n";
  sys::write(1, line.data(), line.size());
}

static std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    sys::ssize r = sys::read(fd, buf, n - out.size() < sizeof buf ? n - out.size() : sizeof buf);
    if (r < 0 && errno == EAGAIN) {
      sys::poll_fd p{fd, sys::POLL_IN, 0};
      sys::poll(&p, 1, 1000);
      continue;
    }
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

static std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    sys::ssize r = sys::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

static volatile int usr2_seen = 0;
static void on_usr2(int) { usr2_seen = 1; }

// The fork scenario. Protocol input comes from a spawned "source"; standard
// input carries names (as --files-from=- would); both are read before the
// split and must reach the replay child unchanged.
static int fork_scenario(const char* self, const std::string& variant) {
  bool was_replaying = sys::in_replay_child();
  say("before fork");
  std::string names = read_all(0);
  int to = -1, from = -1;
  int pid = sys::spawn_with_pipes({self, "source"}, &to, &from);
  if (pid < 0) {
    say("spawn failed");
    return 2;
  }
  std::string head = read_n(from, 5);
  sys::write(to, "x", 1);  // vanishes in the replay child
  sys::note_checksum_seed(4242);
  int ep[2];
  if (sys::socketpair(ep) < 0) return 3;
  if (variant == "die" && sys::in_replay_child()) sys::exit_now(3);
  if (variant == "stranger" && sys::in_replay_child()) {
    // Connections with a wrong token, or with none at all, must not stop
    // the real child from being accepted.
    unsigned port = sys::win::replay_parent_port();
    for (int k = 0; k < 2; k++) {
      SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((u_short)port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(s, (sockaddr*)&a, sizeof a);
      if (k == 0) {
        std::string bad = std::string(32, 'f') + "E\n";
        ::send(s, bad.data(), (int)bad.size(), 0);
      }
    }
  }
  if (variant == "orphan") {
    if (sys::in_replay_child())
      Sleep(3000);
    else
      CreateThread(nullptr, 0, [](void*) -> DWORD { Sleep(1000); _exit(9); }, nullptr, 0, nullptr);
  }
  std::string password_before;
  bool prompted = false;
  if (variant == "password" || variant == "nopassword") {
    // The parent was told a password; the replay child must get the same
    // answer without prompting.
    if (!sys::in_replay_child() && variant == "password")
      sys::win::remember_password("pa55 w\xC3\xB6rd");
    if (sys::in_replay_child()) prompted = sys::prompt_password("Password: ", &password_before);
  }
  int child = sys::fork_receiver(from, to, ep);
  if (child < 0) {
    say(std::string("fork failed errno=") + std::to_string(errno));
    return 4;
  }
  if (child == 0) {
    sys::close(ep[0]);
    say("child was_replaying=" + std::to_string(was_replaying) +
        " now=" + std::to_string(sys::in_replay_child()) + " seed=" +
        std::to_string(sys::replay_seed()));
    say("child head=" + head + " names=" + names);
    if (variant == "password" || variant == "nopassword") say("child password=" + std::to_string(prompted) + ":" + password_before);
    std::string live = read_n(from, 3);
    say("child live=" + live);
    sys::write(ep[1], "report\n", 7);
    sys::close(ep[1]);
    return 0;
  }
  sys::close(ep[1]);
  say("parent head=" + head + " names=" + names);
  sys::write(to, "go", 2);
  std::string rep = read_n(ep[0], 7);
  say("parent got " + rep.substr(0, 6));
  int st = 0;
  if (sys::waitpid(child, &st, 0) != child) return 5;
  say("receiver exit=" + std::to_string(sys::exit_status(st)));
  sys::waitpid(pid, &st, 0);
  return 0;
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fork-orphan") {
    // The orphaned child's message must reach the test through our output.
    SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
    _dup2(1, 2);
  }
  sys::platform_start(&argc, &argv);
  mode = argc > 1 ? argv[1] : "";
  if (mode == "connection-child") {
    // Started by start_connection_child: serve the inherited socket.
    int fd = sys::take_connection_socket();
    if (fd < 0) {
      say("no connection");
      return 3;
    }
    std::string got = read_n(fd, 4);
    std::string reply = "child got " + got + "\n";
    sys::write(fd, reply.data(), reply.size());
    sys::close(fd);
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; i++) say(std::string("[") + argv[i] + "]");
    return 0;
  }
  if (mode == "env") {
    const char* v = sys::getenv(argv[2]);
    say(v ? std::string("set ") + v : "unset");
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "idle") {
    say("ready");
    for (int i = 0; i < 300; i++) sys::sleep_ms(100);
    return 0;
  }
  if (mode == "usr2") {
    sys::set_signal_handler(sys::SIGNO_USR2, on_usr2);
    say("ready");
    for (int i = 0; i < 300 && !usr2_seen; i++) sys::poll(nullptr, 0, 100);
    return usr2_seen ? 23 : 1;
  }
  if (mode == "serve") {
    // Run with --server: descriptors 0 and 1 are bridged sockets.
    std::string in = read_all(0);
    std::string reply = "got " + std::to_string(in.size()) + "\n" + std::string(1 << 20, 'z');
    sys::write(1, reply.data(), reply.size());
    sys::exit_now(0);
  }
  if (mode == "serve-fork") {
    // A receiving server: protocol on the bridged descriptors 0 and 1.
    say("before fork");
    std::string head = read_n(0, 5);
    int ep[2];
    if (sys::socketpair(ep) < 0) return 3;
    int child = sys::fork_receiver(0, 1, ep);
    if (child < 0) return 4;
    if (child == 0) {
      sys::close(ep[0]);
      std::string live = read_n(0, 3);
      std::string rep = "child head=" + head + " live=" + live + "\n";
      sys::write(ep[1], rep.data(), rep.size());
      sys::close(ep[1]);
      return 0;
    }
    sys::close(ep[1]);
    sys::close(0);
    say("forked head=" + head);
    std::string rep = read_all(ep[0]);
    sys::write(1, rep.data(), rep.size());
    int st = 0;
    sys::waitpid(child, &st, 0);
    say("receiver exit=" + std::to_string(sys::exit_status(st)));
    sys::exit_now(0);
  }
  if (mode == "source") {
    sys::write(1, "ABCDE", 5);
    std::string go = read_n(0, 3);  // "x" then "go"
    sys::write(1, "FGH", 3);
    return 0;
  }
  if (mode.compare(0, 4, "fork") == 0)
    return fork_scenario(argv[0], mode.size() > 5 ? mode.substr(5) : "");
  if (mode == "statthreads") {
    sys::dir_stream* d = sys::opendir(argv[2]);
    if (!d) return 2;
    while (const char* n = sys::readdir(d)) {
      sys::file_stat st;
      sys::lstat((std::string(argv[2]) + "/" + n).c_str(), &st);
    }
    sys::closedir(d);
    say("workers=" + std::to_string(sys::win::stat_cache_workers()));
    return 0;
  }
  say("unknown mode");
  return 1;
}
