// Tests of daemon sockets: option lists, direct and proxied connections
// against loopback peers, connect programs, and the accept loop.
#include "src/daemon/socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_support.h"
#include "platform/sys.h"
#include "src/util/settings_state.h"

namespace {

using daemon_test::all_messages;

class SocketTest : public daemon_test::fixture {
 protected:
  void SetUp() override {
    daemon_test::fixture::SetUp();
    platform_once();
    reset_socket_state();
    // Both variables are cleared before and after each test, so a proxy or connect program set by
    // one test cannot reroute the connections of the next.
    sys::unsetenv("KORVO_PROXY");
    sys::unsetenv("KORVO_CONNECT_PROG");
  }
  void TearDown() override {
    sys::unsetenv("KORVO_PROXY");
    sys::unsetenv("KORVO_CONNECT_PROG");
    // Closes every descriptor registered through keep; a test that closes one itself must clear
    // open_fds first, or the number would be closed a second time here.
    for (int fd : open_fds) sys::close(fd);
    daemon_test::fixture::TearDown();
  }
  // Runs sys::platform_start at most once per process, guarded by the function-local flag;
  // argv_store and arg0 are static so the pointers handed over stay valid after this returns.
  static void platform_once() {
    static bool done = false;
    if (done) return;
    done = true;
    static char arg0[] = "korvo_tests";
    static char* argv_store[] = {arg0, nullptr};
    int argc = 1;
    char** argv = argv_store;
    sys::platform_start(&argc, &argv);  // sockets on Windows
  }
  // Registers a non-negative descriptor for closing in TearDown and returns it unchanged, so a
  // call can be wrapped inline; a -1 from a failed call is passed through and not recorded.
  int keep(int fd) {
    if (fd >= 0) open_fds.push_back(fd);
    return fd;
  }
  // A listening socket on 127.0.0.1 with a free port.
  int loopback_listener(int* port) {
    int fd = keep(sys::socket(sys::FAMILY_INET));
    sys::sock_address a;
    a.family = sys::FAMILY_INET;
    a.addr[0] = 127;
    a.addr[3] = 1;
    EXPECT_EQ(0, sys::bind(fd, a));
    // The backlog of 5 lets a client connect finish before accept is called, which the tests rely
    // on since they connect first and accept afterwards.
    EXPECT_EQ(0, sys::listen(fd, 5));
    sys::sock_address bound;
    EXPECT_EQ(0, sys::local_address(fd, &bound));
    *port = bound.port;
    return fd;
  }
  // Descriptors closed in TearDown, in the order they were kept.
  std::vector<int> open_fds;
};

// Collects bytes until at least want have arrived, the peer closes, a read fails, or 10 seconds
// pass with nothing to read; one read may bring more than want, so callers compare the whole
// result.
std::string read_some(int fd, size_t want) {
  std::string out;
  char buf[512];
  while (out.size() < want) {
    sys::poll_fd p{fd, sys::POLL_IN, 0};
    if (sys::poll(&p, 1, 10000) <= 0) break;
    sys::ssize n = sys::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// Loops over partial writes until the whole string is sent; an error or zero-byte write ends it
// silently, and the test then sees the shortfall in what the peer reads.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    sys::ssize n = sys::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

// ---- socket options -------------------------------------------------------------------------

TEST_F(SocketTest, OptionListSetsKnownOptionsAndReportsTheRest) {
  struct row {
    const char* text;
    const char* message;  // expected substring, or "" for silence
  };
  // Every row names SO_SNDBUF=65536 and TCP_NODELAY somewhere, so the same checks hold for each:
  // an unknown name or malformed value is reported, yet the valid entries before and after it are
  // still applied. Commas, spaces and tabs all separate entries, and names match only in upper
  // case.
  const row rows[] = {
      {"SO_SNDBUF=65536,TCP_NODELAY", ""},
      {"BOGUS SO_SNDBUF=65536\tTCP_NODELAY", "Unknown socket option BOGUS\n"},
      {"tcp_nodelay,SO_SNDBUF=65536,TCP_NODELAY", "Unknown socket option tcp_nodelay\n"},
      {"SO_SNDBUF=65536,SO_KEEPALIVE=zero,TCP_NODELAY=1",
       "syntax error -- SO_KEEPALIVE needs a decimal value\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Each row checks only its own messages.
    daemon_test::captured().clear();
    int fd = keep(sys::socket(sys::FAMILY_INET));
    apply_sockopt_text(fd, r.text);
    // keepalive starts at -1 so that only a value really read back as 0 passes the check below.
    int nodelay = 0, sndbuf = 0, keepalive = -1;
    ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_TCP_NODELAY, &nodelay));
    ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_SNDBUF, &sndbuf));
    ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_KEEPALIVE, &keepalive));
    EXPECT_NE(0, nodelay);
    // At least, not equal: the system may report a larger buffer than the one requested.
    EXPECT_GE(sndbuf, 65536);
    EXPECT_EQ(0, keepalive);  // the malformed value is not applied as 0 or 1
    // An empty expected message means no output at all, not just the absence of one text.
    if (*r.message)
      EXPECT_NE(std::string::npos, all_messages().find(r.message)) << all_messages();
    else
      EXPECT_EQ("", all_messages());
  }
}

TEST_F(SocketTest, OptionValuesAndEmptyLists) {
  int fd = keep(sys::socket(sys::FAMILY_INET));
  // A space separates these two entries just as a comma would.
  apply_sockopt_text(fd, "SO_KEEPALIVE=1 SO_RCVBUF=32768");
  int keepalive = 0, rcvbuf = 0;
  ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_KEEPALIVE, &keepalive));
  ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_RCVBUF, &rcvbuf));
  EXPECT_NE(0, keepalive);
  EXPECT_GE(rcvbuf, 32768);
  // The value 0 turns keepalive off again, so a value is honoured both ways, not just as presence.
  apply_sockopt_text(fd, "SO_KEEPALIVE=0");
  ASSERT_EQ(0, sys::get_socket_option(fd, sys::SOCKOPT_KEEPALIVE, &keepalive));
  EXPECT_EQ(0, keepalive);
  // Empty, null and separator-only lists set nothing and print nothing.
  apply_sockopt_text(fd, "");
  apply_sockopt_text(fd, nullptr);
  apply_sockopt_text(fd, " ,, \t");
  EXPECT_EQ("", all_messages());
  // A descriptor that is no socket: each option reports its failure.
  int p[2];
  ASSERT_EQ(0, sys::pipe(p));
  keep(p[0]);
  keep(p[1]);
  // The pipe end takes no socket option, so the failure is reported under the option's name.
  apply_sockopt_text(p[0], "TCP_NODELAY");
  EXPECT_NE(std::string::npos, all_messages().find("failed to set socket option TCP_NODELAY"));
}

TEST_F(SocketTest, DescriptorIsSocket) {
  int p[2];
  ASSERT_EQ(0, sys::pipe(p));
  keep(p[0]);
  keep(p[1]);
  EXPECT_FALSE(descriptor_is_socket(p[0]));
  EXPECT_TRUE(descriptor_is_socket(keep(sys::socket(sys::FAMILY_INET))));
}

// ---- direct connections ---------------------------------------------------------------------

TEST_F(SocketTest, DirectConnectionToLoopbackListener) {
  int port = 0;
  int lfd = loopback_listener(&port);
  for (const char* bind_addr : {(const char*)nullptr, "127.0.0.1"}) {
    SCOPED_TRACE(bind_addr ? bind_addr : "no bind address");
    int fd = keep(open_tcp_socket("127.0.0.1", port, bind_addr, AF_HINT_INET));
    ASSERT_GE(fd, 0) << all_messages();
    // The descriptor is handed back in blocking mode.
    EXPECT_FALSE(sys::is_nonblocking(fd));
    // The exchange in both directions shows the accepted descriptor is the other end of this
    // round's connection.
    int acc = keep(sys::accept(lfd, nullptr));
    ASSERT_GE(acc, 0);
    write_all(fd, "ping");
    EXPECT_EQ("ping", read_some(acc, 4));
    write_all(acc, "pong");
    EXPECT_EQ("pong", read_some(fd, 4));
  }
}

TEST_F(SocketTest, RefusedConnectionNamesTheAddress) {
  int port = 0;
  int lfd = loopback_listener(&port);
  // Closing the listener leaves nothing on the port, so the connect is refused; open_fds is
  // cleared so TearDown does not close the number again.
  sys::close(lfd);
  open_fds.clear();
  EXPECT_EQ(-1, open_tcp_socket("127.0.0.1", port, nullptr, AF_HINT_INET));
  // The message carries the host as given and then the address tried, in parentheses.
  EXPECT_NE(std::string::npos, all_messages().find("failed to connect to 127.0.0.1 (127.0.0.1)"))
      << all_messages();
}

// ---- HTTP CONNECT proxy ---------------------------------------------------------------------

// A fake proxy: accepts one connection, reads the request up to its empty
// line, answers with the scripted reply and then the tunnelled bytes.
struct fake_proxy {
  // Filled by the proxy thread; the test reads it only after join.
  std::string request;
  std::thread thread;
  // linger: wait for the client to finish before closing.
  void start(int lfd, std::string reply, bool linger = true) {
    // The thread captures this, so the fake_proxy must outlive join. Reading one byte at a time
    // stops exactly after the empty line, so nothing sent after the request is counted in it.
    thread = std::thread([this, lfd, reply, linger] {
      int fd = sys::accept(lfd, nullptr);
      if (fd < 0) return;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && sys::read(fd, &c, 1) == 1)
        request.push_back(c);
      write_all(fd, reply);
      // With linger the proxy waits for one byte, end of stream or the 10-second limit of
      // read_some before closing.
      if (linger) read_some(fd, 1);
      sys::close(fd);
    });
  }
  // Harmless when no thread was started.
  void join() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(SocketTest, ProxyRepliesAcceptedOrRefused) {
  // 2000 characters on one line, more than the client accepts for either a status or a header
  // line.
  const std::string long_line(2000, 'A');
  std::string many_headers = "HTTP/1.0 200 OK\r\n";
  // Each filler header is short, so only their count of 300 can trip the limit the last-but-one
  // row expects.
  for (int i = 0; i < 300; i++) many_headers += "X-Filler: 1\r\n";
  many_headers += "\r\n";
  struct row {
    const char* name;
    std::string reply;
    bool connected;
    std::string message;
  };
  const row rows[] = {
      {"200 with headers", "HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\nDATA",
       true, ""},
      {"bare 200", "HTTP/1.0 200\n\nDATA", true, ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "bad response from proxy -- HTTP/1.1 407 Proxy Authentication Required\n"},
      {"not http", "SSH-2.0-server\r\n\r\n", false, "bad response from proxy -- SSH-2.0-server\n"},
      {"long status line", long_line + "\r\n\r\n", false, "proxy response line too long\n"},
      {"long header line", "HTTP/1.0 200 OK\r\n" + long_line + "\r\n\r\n", false,
       "proxy response header line too long\n"},
      {"endless headers", many_headers, false, "proxy response has too many header lines\n"},
      {"closed early", "HTTP/1.0 200 OK\r\n", false, "failed to read from proxy"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    daemon_test::captured().clear();
    int port = 0;
    int lfd = loopback_listener(&port);
    sys::setenv("KORVO_PROXY", ("127.0.0.1:" + std::to_string(port)).c_str());
    fake_proxy proxy;
    // Every row but "closed early" lingers; in that row the proxy closes right after its partial
    // reply, so the client's read reaches end of stream.
    proxy.start(lfd, r.reply, r.connected || r.message != "failed to read from proxy");
    // With KORVO_PROXY set, the connection goes to the fake proxy and the target name travels
    // verbatim in the CONNECT line checked after join.
    int fd = open_tcp_socket("target.example", 873, nullptr, AF_HINT_INET);
    if (r.connected) {
      ASSERT_GE(fd, 0) << all_messages();
      // Nothing after the proxy's empty line was consumed.
      EXPECT_EQ("DATA", read_some(fd, 4));
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_NE(std::string::npos, all_messages().find(r.message)) << all_messages();
    }
    // Closing the client end lets a lingering proxy thread see end of stream at once, so join does
    // not wait out the 10-second read.
    if (fd >= 0) sys::close(fd);
    proxy.join();
    // Refused replies still followed the same request, which carries no header when no credentials
    // are given.
    EXPECT_EQ("CONNECT target.example:873 HTTP/1.0\r\n\r\n", proxy.request);
  }
}

TEST_F(SocketTest, ProxyCredentialsTravelAsBasicAuthorization) {
  int port = 0;
  int lfd = loopback_listener(&port);
  sys::setenv("KORVO_PROXY", ("us@r:p@ss@127.0.0.1:" + std::to_string(port)).c_str());
  fake_proxy proxy;
  proxy.start(lfd, "HTTP/1.0 200 OK\r\n\r\n");
  int fd = keep(open_tcp_socket("host", 8873, nullptr, AF_HINT_INET));
  EXPECT_GE(fd, 0) << all_messages();
  // The byte ends the lingering proxy's wait without the 10-second timeout.
  if (fd >= 0) write_all(fd, "x");
  proxy.join();
  // "us@r:p@ss" in base64, with padding.
  EXPECT_EQ("CONNECT host:8873 HTTP/1.0\r\nProxy-Authorization: Basic dXNAcjpwQHNz\r\n\r\n",
            proxy.request);
}

TEST_F(SocketTest, ProxySpecificationsAndTargetsRefusedBeforeAnyRequest) {
  int port = 0;
  int lfd = loopback_listener(&port);
  std::string at_proxy = "127.0.0.1:" + std::to_string(port);
  struct row {
    std::string proxy;
    std::string target;
    const char* message;
  };
  // In order: a user with no password, a missing port, a port too large, a value over the
  // 1023-character limit, credentials of 801 characters, a carriage return in the target, and a
  // target of 1100 characters.
  const row rows[] = {
      {"user@" + at_proxy, "h", "invalid KORVO_PROXY value: should be USER:PASS@HOST:PORT\n"},
      {"127.0.0.1", "h", "invalid KORVO_PROXY value: should be HOST:PORT\n"},
      {"127.0.0.1:1234567890", "h", "invalid KORVO_PROXY value: should be HOST:PORT\n"},
      {std::string(1100, 'a') + ":1", "h", "longer than 1023 characters"},
      {std::string(400, 'u') + ":" + std::string(400, 'p') + "@" + at_proxy, "h",
       "authentication information is too long\n"},
      {at_proxy, "bad\rhost", "invalid control character in proxy CONNECT host\n"},
      {at_proxy, std::string(1100, 'h'), "proxy CONNECT request too long\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    daemon_test::captured().clear();
    sys::setenv("KORVO_PROXY", r.proxy.c_str());
    EXPECT_EQ(-1, open_tcp_socket(r.target.c_str(), 873, nullptr, AF_HINT_INET));
    EXPECT_NE(std::string::npos, all_messages().find(r.message)) << all_messages();
    // The connections that did reach the proxy sent nothing.
    sys::fd_group g;
    g.add(lfd);
    while (sys::select(&g, nullptr, nullptr, 0) > 0) {
      int acc = sys::accept(lfd, nullptr);
      if (acc < 0) break;
      sys::poll_fd p{acc, sys::POLL_IN, 0};
      if (sys::poll(&p, 1, 200) > 0) {
        char c;
        EXPECT_EQ(0, sys::read(acc, &c, 1));
      }
      sys::close(acc);
      g = sys::fd_group{};
      g.add(lfd);
    }
  }
}

TEST_F(SocketTest, ConnectionTimeoutEndsTheRunWhileTheProxyIsSilent) {
  int port = 0;
  int lfd = loopback_listener(&port);
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  int pid = sys::fork();
  // Platforms without fork cannot run the child whose exit code is watched.
  if (pid < 0 && errno == ENOSYS) GTEST_SKIP() << "no fork here to watch the exit code";
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The proxy accepts (through the backlog) and never answers.
    sys::setenv("KORVO_PROXY", ("127.0.0.1:" + std::to_string(port)).c_str());
    // One-second limit; the proxy side is accepted by the backlog only, so the client waits for a
    // reply that never comes.
    settings.connect_timeout = 1;
    open_tcp_socket("target", 873, nullptr, AF_HINT_INET);
    // Reached only if open_tcp_socket returns; the parent expects status 35 instead, so the
    // timeout must end the process itself.
    sys::exit_now(99);
  }
  int status = 0;
  ASSERT_EQ(pid, sys::waitpid(pid, &status, 0));
  EXPECT_TRUE(sys::exited_normally(status));
  EXPECT_EQ(35, sys::exit_status(status));
  (void)lfd;
}

// ---- connect program ------------------------------------------------------------------------

TEST_F(SocketTest, ConnectProgramCommandQuotesOrRefusesTheHost) {
  // The shell's own quote character ('Q' below); a shell that expands '%'
  // even inside its quotes (the Windows command interpreter) refuses hosts
  // holding one.
  std::string sample;
  // The first character of a quoted plain word is the platform's quote character.
  ASSERT_TRUE(sys::shell_quote_word("h", &sample));
  const char quote = sample[0];
  // False where a host holding '%' cannot be quoted; the rows with such hosts then expect a
  // refusal.
  const bool percent_inert = sys::shell_quote_word("a%PATH%b", &sample);
  struct row {
    const char* prog;
    const char* host;
    bool ok;
    const char* command;
  };
  // %H becomes the quoted host, %% a single %, while %x and a trailing % stay as written; a
  // command without %H ignores the host entirely. Hosts beginning with '-', '+', '~' or '%', the
  // empty host, and hosts holding ';', a quote, "$(" or a space are refused.
  const row rows[] = {
      {"nc %H 873", "daemon.example", true, "nc Qdaemon.exampleQ 873"},
      {"p %H%% %x %", "fe80::1%eth0", percent_inert, "p Qfe80::1%eth0Q% %x %"},
      {"p %H", "h%PATH%", percent_inert, "p Qh%PATH%Q"},
      {"plain command", "-anything;goes", true, "plain command"},
      {"p %H", "-oProxyCommand=x", false, ""},
      {"p %H", "+h", false, ""},
      {"p %H", "~h", false, ""},
      {"p %H", "%h", false, ""},
      {"p %H", "", false, ""},
      {"p %H", "h;reboot", false, ""},
      {"p %H", "h'q", false, ""},
      {"p %H", "h$(x)", false, ""},
      {"p %H", "h h", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.prog) + " / " + r.host);
    daemon_test::captured().clear();
    std::string cmd;
    EXPECT_EQ(r.ok, connect_program_command(r.prog, r.host, &cmd));
    if (r.ok) {
      std::string want = r.command;
      // The rows write Q for the quote so that one table serves every platform.
      for (char& c : want)
        if (c == 'Q') c = quote;
      EXPECT_EQ(want, cmd);
      EXPECT_EQ("", all_messages());
    } else {
      // A refusal prints exactly this one line.
      EXPECT_EQ("unsafe host characters for KORVO_CONNECT_PROG\n", all_messages());
    }
  }
}

TEST_F(SocketTest, ConnectProgramRunsOnTheReturnedDescriptor) {
  sys::setenv("KORVO_CONNECT_PROG", "echo via-%H");
  // With KORVO_CONNECT_PROG set, the descriptor returned reads the program's output rather than a
  // network peer.
  int fd = keep(open_daemon_socket("daemon.example", 873, nullptr, 0));
  ASSERT_GE(fd, 0) << all_messages();
  std::string out = read_some(fd, 100);
  // The shell removes the quotes where it understands them.
  EXPECT_NE(std::string::npos, out.find("via-")) << out;
  EXPECT_NE(std::string::npos, out.find("daemon.example")) << out;

  sys::setenv("KORVO_CONNECT_PROG", "echo %H");
  // A refused host gives -1, with the message below.
  EXPECT_EQ(-1, open_daemon_socket("-x", 873, nullptr, 0));
  EXPECT_NE(std::string::npos,
            all_messages().find("unsafe host characters for KORVO_CONNECT_PROG\n"));
}

// ---- listener -------------------------------------------------------------------------------

int serve_with_pid(int f_in, int f_out) {
  // Reads one byte and answers with it and the serving process id; 3 is returned when no byte
  // arrives.
  char c;
  // One byte in, then who served it.
  if (sys::read(f_in, &c, 1) != 1) return 3;
  std::string reply = std::string(1, c) + " served by " + std::to_string(sys::getpid()) + "\n";
  write_all(f_out, reply);
  return 0;
}

TEST_F(SocketTest, AcceptLoopServesConnectionsInTurnInChildren) {
  int port = 0;
  // Binding and closing a probe listener yields a free port number for the listener child to bind.
  int probe_fd = loopback_listener(&port);
  sys::close(probe_fd);
  open_fds.clear();
  std::fflush(nullptr);
  int listener = sys::fork();
  if (listener < 0 && errno == ENOSYS)
    GTEST_SKIP() << "no fork here: the platform test of start_connection_child covers the "
                    "listener's children";
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    // Static storage keeps the string valid for as long as the accept loop runs; bind_address
    // takes a non-const pointer.
    static char loopback[] = "127.0.0.1";
    settings.bind_address = loopback;
    // The child serves each connection through serve_with_pid until the TERM signal sent below.
    start_accept_loop(port, serve_with_pid);
  }
  std::vector<std::string> replies;
  for (char tag : {'a', 'b'}) {
    int fd = -1;
    // The listener needs a moment to bind.
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
      daemon_test::captured().clear();
      fd = open_tcp_socket("127.0.0.1", port, nullptr, AF_HINT_INET);
      if (fd < 0) sys::sleep_ms(50);
    }
    ASSERT_GE(fd, 0) << all_messages();
    write_all(fd, std::string(1, tag));
    // Reading up to 1000 bytes ends when the serving child closes the connection.
    replies.push_back(read_some(fd, 1000));
    sys::close(fd);
  }
  // Stops the listener and reaps it so it outlives neither the test nor its port.
  sys::kill(listener, sys::SIGNO_TERM);
  int status = 0;
  EXPECT_EQ(listener, sys::waitpid(listener, &status, 0));
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(0u, replies[0].rfind("a served by ", 0)) << replies[0];
  EXPECT_EQ(0u, replies[1].rfind("b served by ", 0)) << replies[1];
  // A reply written by the listener itself would end with its own id.
  std::string listener_id = " " + std::to_string(listener) + "\n";
  // Each connection had a child of its own, not the listener.
  EXPECT_EQ(std::string::npos, replies[0].find(listener_id));
  // Dropping the tag and the space leaves "served by <pid>", so differing tails mean differing
  // serving processes.
  EXPECT_NE(replies[0].substr(2), replies[1].substr(2));
}

}  // namespace
