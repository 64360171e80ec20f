// Client naming: the address from the environment or the socket, the
// confirmed host name, trusted proxies and proxy headers.
#include "src/daemon/clientname.h"

#include <gtest/gtest.h>

#include <string>

#include "src/daemon/access.h"
#include "src/daemon/clientname_test_support.h"
#include "src/util/role_state.h"

namespace {

using daemon_test::addr;
using daemon_test::fake;
using daemon_test::logged;

// Each test starts from a fresh process state with log lines captured. TearDown forgets the client
// names again.
class ClientName : public daemon_test::names_fixture {};

// A connected TCP pair through a listener on the loopback interface.
struct tcp_link {
  // Each descriptor stays -1 until opened, and the destructor closes only the opened ones,
  // including after a failed open.
  int listener = -1, client = -1, server = -1;
  ~tcp_link() {
    for (int fd : {listener, client, server})
      if (fd >= 0) sys::close(fd);
  }
  // false when the system cannot make such a link (no IPv6, say).
  bool open(const char* listen_at, const char* connect_to, bool v6only = true) {
    sys::sock_address where;
    if (sys::parse_numeric_address(listen_at, &where) != 0) return false;
    listener = sys::socket(where.family);
    if (listener < 0) return false;
    // Passing false lets an IPv4 client reach an IPv6 wildcard listener, which is how the
    // mapped-address case is produced.
    if (where.family == sys::FAMILY_INET6)
      sys::set_socket_option(listener, sys::SOCKOPT_V6ONLY, v6only ? 1 : 0);
    sys::sock_address bound;
    if (sys::bind(listener, where) < 0 || sys::listen(listener, 1) < 0 ||
        sys::local_address(listener, &bound) < 0)
      return false;
    sys::sock_address to;
    if (sys::parse_numeric_address(connect_to, &to) != 0) return false;
    // The client connects to the port the listener actually got, as read back through
    // local_address.
    to.port = bound.port;
    client = sys::socket(to.family);
    if (client < 0 || sys::connect(client, to) < 0) return false;
    // server is the accepted end, whose peer is the client socket; the tests hand it to
    // peer_address.
    server = sys::accept(listener, nullptr);
    return server >= 0;
  }
};

// The four variables a remote shell may leave, saved and cleared for a test.
class shell_env {
 public:
  static constexpr const char* names[4] = {"REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT",
                                           "SSH2_CLIENT"};
  // Saves each variable and whether it was set at all, then clears them so rows start with none
  // set.
  shell_env() {
    for (int i = 0; i < 4; i++) {
      const char* v = sys::getenv(names[i]);
      saved_[i] = v ? v : "";
      had_[i] = v != nullptr;
    }
    clear();
  }
  // Puts saved values back and unsets the variables that were unset before, so later tests see the
  // original environment.
  ~shell_env() {
    for (int i = 0; i < 4; i++)
      if (had_[i])
        sys::setenv(names[i], saved_[i].c_str());
      else
        sys::unsetenv(names[i]);
  }
  void clear() {
    for (const char* n : names) sys::unsetenv(n);
  }

 private:
  std::string saved_[4];
  bool had_[4] = {};
};

TEST_F(ClientName, AddressOfDaemonOverRemoteShell) {
  tcp_link link;
  ASSERT_TRUE(link.open("127.0.0.1", "127.0.0.1"));
  shell_env env;
  const std::string long_value = "10.0.0.1" + std::string(120, '9');
  struct row {
    int daemon_mode;
    const char* values[4];  // REMOTE_HOST, SSH_CONNECTION, SSH_CLIENT, SSH2_CLIENT
    const char* expected;
  };
  const row rows[] = {
      {-1, {nullptr, nullptr, nullptr, nullptr}, "0.0.0.0"},
      {-1, {"192.0.2.7", "192.0.2.8 50000 10.0.0.1 22", nullptr, nullptr}, "192.0.2.7"},
      {-1, {nullptr, "192.0.2.8 50000 10.0.0.1 22", "192.0.2.9 1 2", nullptr}, "192.0.2.8"},
      {-1, {nullptr, nullptr, "fe80::1%eth0 50000 22", nullptr}, "fe80::1%eth0"},
      {-1, {nullptr, nullptr, nullptr, "2001:db8::2 50000 22"}, "2001:db8::2"},
      // The first variable that is set decides, even when it is no address.
      {-1, {"client.example", "192.0.2.8 50000 10.0.0.1 22", nullptr, nullptr}, "127.0.0.1"},
      {-1, {long_value.c_str(), nullptr, nullptr, nullptr}, "127.0.0.1"},
      // A listening daemon's child always asks its socket.
      {1, {"192.0.2.7", nullptr, nullptr, nullptr}, "127.0.0.1"},
  };
  for (const auto& r : rows) {
    // Every row needs an empty cache, since peer_address keeps its first answer.
    reset_client_names();
    env.clear();
    // Mode -1 reads the environment first, while mode 1 goes straight to the socket.
    role.am_daemon = r.daemon_mode;
    for (int i = 0; i < 4; i++)
      if (r.values[i]) sys::setenv(shell_env::names[i], r.values[i]);
    EXPECT_STREQ(peer_address(link.server), r.expected)
        << "mode " << r.daemon_mode << " first value " << (r.values[0] ? r.values[0] : "-");
  }
  // Determined once: later calls give the same text whatever changed.
  sys::setenv("REMOTE_HOST", "192.0.2.200");
  EXPECT_STREQ(peer_address(link.server), "127.0.0.1");
}

TEST_F(ClientName, AddressOfSocketPeer) {
  tcp_link v4;
  ASSERT_TRUE(v4.open("127.0.0.1", "127.0.0.1"));
  EXPECT_STREQ(peer_address(v4.server), "127.0.0.1");

  // An IPv4 client of a dual-stack listener arrives as ::ffff:127.0.0.1.
  tcp_link mapped;
  if (!mapped.open("::", "127.0.0.1", false)) GTEST_SKIP() << "no dual-stack IPv6 listener here";
  sys::sock_address raw;
  // Confirms the raw peer really is IPv6, so the next expectation proves the conversion to IPv4
  // text.
  ASSERT_EQ(sys::peer_address(mapped.server, &raw), 0);
  EXPECT_EQ(raw.family, sys::FAMILY_INET6);
  reset_client_names();
  EXPECT_STREQ(peer_address(mapped.server), "127.0.0.1");

  tcp_link v6;
  if (!v6.open("::1", "::1")) GTEST_SKIP() << "no IPv6 loopback here";
  reset_client_names();
  EXPECT_STREQ(peer_address(v6.server), "::1");
}

TEST_F(ClientName, PeerThatIsNoSocketEndsTheProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "death tests are not run on the Windows target (no fork to run them in)";
#else
  logs.send_to_generator = nullptr;  // the report goes to standard error
  int p[2];
  ASSERT_EQ(sys::pipe(p), 0);
  // A pipe end is no socket, so reading its peer fails. The child is expected to exit with code 10
  // and print the getpeername message.
  EXPECT_EXIT(peer_address(p[0]), ::testing::ExitedWithCode(10), "getpeername on fd[0-9]+ failed");
  sys::close(p[0]);
  sys::close(p[1]);
#endif
}

TEST_F(ClientName, HostNameIsConfirmedByForwardLookup) {
  // This name is 155 characters; only its first 99, kept_name, may be kept or sent to the forward
  // lookup.
  const std::string long_name = std::string(150, 'a') + ".test";
  const std::string kept_name = long_name.substr(0, 99);
  // Same address as the fe80::7%2 row but on interface 3, so the forward answer does not match.
  sys::sock_address scoped = addr("fe80::7");
  scoped.scope = 3;
  struct row {
    const char* address;
    const char* expected;
    const char* log_start;  // what the log begins with ("" for nothing)
  };
  const row rows[] = {
      {"0.0.0.0", "UNKNOWN", ""},
      {"300.1.1.1", "UNKNOWN", "malformed address 300.1.1.1: "},
      {"192.0.2.1", "UNKNOWN", "name lookup failed for 192.0.2.1: "},
      {"192.0.2.2", "UNKNOWN", "forward name lookup for two.test failed: "},
      {"192.0.2.3", "UNKNOWN",
       "192.0.2.3 is not a known address for \"three.test\": spoofed address?\n"},
      {"192.0.2.4", "UNKNOWN", "no known address for \"four.test\": spoofed address?\n"},
      {"192.0.2.5", "five.test", ""},
      {"2001:db8::6", "six.test", ""},
      {"2001:db8::66", "UNKNOWN",
       "compare_addrinfo_sockaddr: response family 4 != 6\n"
       "2001:db8::66 is not a known address for \"sixsix.test\": spoofed address?\n"},
      {"fe80::7%2", "UNKNOWN",
       "fe80::7%2 is not a known address for \"seven.test\": spoofed address?\n"},
      {"192.0.2.8", kept_name.c_str(), ""},
  };
  for (const auto& r : rows) {
    reset_client_names();
    // reset_client_names put the platform resolver back, so the fakes are installed again for
    // every row.
    use_fake_names();
    // The tables are rebuilt each row, which also empties forward_asked. After the loop it
    // therefore holds only the last row's lookup.
    fake = daemon_test::fake_names();
    fake.reverse = {{"192.0.2.2", "two.test"},     {"192.0.2.3", "three.test"},
                    {"192.0.2.4", "four.test"},    {"192.0.2.5", "five.test"},
                    {"2001:db8::6", "six.test"},   {"2001:db8::66", "sixsix.test"},
                    {"fe80::7%2", "seven.test"},   {"192.0.2.8", long_name}};
    fake.forward = {{"three.test", {addr("192.0.2.99")}},
                    {"four.test", {}},
                    {"five.test", {addr("192.0.2.50"), addr("192.0.2.5")}},
                    {"six.test", {addr("2001:db8::6")}},
                    {"sixsix.test", {addr("192.0.2.66")}},  // another family only
                    {"seven.test", {scoped}},
                    {kept_name, {addr("192.0.2.8")}}};
    logged.clear();
    EXPECT_STREQ(peer_host_name(r.address), r.expected) << r.address;
    // rfind at position 0 returns 0 only when logged starts with log_start.
    EXPECT_EQ(logged.rfind(r.log_start, 0), 0u) << r.address << ": " << logged;
    // An empty log_start matches any log, so those rows must also have logged nothing.
    if (!*r.log_start) {
      EXPECT_EQ(logged, "") << r.address;
    }
  }
  // The confirmed name is the one kept, never the longer one offered.
  EXPECT_EQ(fake.forward_asked, std::vector<std::string>{kept_name});

  // Determined once per process.
  reset_client_names();
  // The fake tables from the last row are still in place; only the lookup functions need
  // reinstalling.
  use_fake_names();
  EXPECT_STREQ(peer_host_name("192.0.2.5"), "five.test");
  // Counts reverse lookups made so far, so the second call can be shown to add none.
  int calls = fake.reverse_calls;
  EXPECT_STREQ(peer_host_name("192.0.2.1"), "five.test");
  EXPECT_EQ(fake.reverse_calls, calls);
}

// The real resolver with loopback names only (from the hosts file).
TEST_F(ClientName, LoopbackNameThroughTheResolver) {
  std::string reverse;
  if (sys::reverse_lookup(addr("127.0.0.1"), &reverse) != 0)
    GTEST_SKIP() << "this resolver has no name for 127.0.0.1";
  // peer_host_name keeps at most 99 characters, so the expected name is cut the same way.
  EXPECT_STREQ(peer_host_name("127.0.0.1"), reverse.substr(0, 99).c_str());

  std::vector<sys::sock_address> found;
  if (sys::resolve("localhost", nullptr, sys::FAMILY_INET, false, &found) != 0)
    GTEST_SKIP() << "this resolver cannot resolve localhost";
  // A sentinel that shows whether module_allows_host wrote a host name.
  std::string host = "UNDETERMINED";
  EXPECT_TRUE(module_allows_host("LocalHost", nullptr, true, "127.0.0.1", &host));
  EXPECT_EQ(host, "localhost");
  host = "UNDETERMINED";
  // For an address localhost does not resolve to, refusal is expected and the sentinel must stay
  // untouched.
  EXPECT_FALSE(module_allows_host("localhost", nullptr, true, "192.0.2.1", &host));
  EXPECT_EQ(host, "UNDETERMINED");
}

TEST_F(ClientName, TrustedProxiesByAddressOnly) {
  use_fake_names();
  fake.forward["proxy.lan"] = {addr("10.0.0.5")};
  struct row {
    const char* list;
    const char* address;
    bool trusted;
  };
  // Null and empty lists trust no one, and network ranges match. The wildcard and host names never
  // match.
  const row rows[] = {
      {nullptr, "10.0.0.5", false},
      {"", "10.0.0.5", false},
      {"10.0.0.0/24", "10.0.0.5", true},
      {"10.0.0.0/24, 2001:db8::/32", "2001:db8::1", true},
      {"10.0.0.0/24", "10.0.1.5", false},
      {"*", "10.0.0.5", false},
      {"proxy.lan", "10.0.0.5", false},
      {"undetermined", "10.0.0.5", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(proxy_allows_peer(r.list, r.address), r.trusted)
        << (r.list ? r.list : "(unset)") << " " << r.address;
  // No row made a forward lookup, not even the one naming proxy.lan.
  EXPECT_TRUE(fake.forward_asked.empty());
}

// Stores each int as one char, so binary headers can be written as byte lists.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back((char)c);
  return s;
}

const std::string v2_sig = bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                                  0x54, 0x0A});

// Adds the signature and four info bytes, writing the length high byte first. The length defaults
// to the body's size but can be set apart from it, making a header that claims more bytes than it
// carries.
std::string v2(int ver_cmd, int family, const std::string& body, int len = -1) {
  if (len < 0) len = (int)body.size();
  return v2_sig + bytes({ver_cmd, family, len >> 8, len & 0xff}) + body;
}

TEST_F(ClientName, ProxyHeaders) {
  // Source address, destination address, source port 5000, destination 873.
  const std::string tcp4_body = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0x13, 0x88, 0x03, 0x69});
  // 16 source bytes, 16 zero destination bytes and 4 port bytes make 36, the exact TCP6 length.
  const std::string tcp6_body =
      bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}) +
      std::string(16, '\0') + bytes({0x13, 0x88, 0x03, 0x69});
  // "PROXY UNKNOWN" (13 bytes), 92 spaces and "\r\n" make 107 bytes, the most a v1 line may have;
  // the next line is one byte longer.
  const std::string line_at_limit = "PROXY UNKNOWN" + std::string(107 - 15, ' ') + "\r\n";
  const std::string line_over_limit = "PROXY UNKNOWN" + std::string(108 - 15, ' ') + "\r\n";
  struct row {
    const char* what;
    std::string header;
    bool valid;
    const char* address;  // the client address afterwards when valid
  };
  // Every row starts with this cached address; valid headers that name no source leave it in
  // place.
  const char* kept = "203.0.113.9";  // what the socket said
  // A LOCAL v2 header ignores its TCP4 family and body, while an unhandled v2 family is accepted
  // with the socket's address kept. The 65535-length row fails on its length alone. The NUL row is
  // built with an explicit length of 45 so the NUL survives.
  const row rows[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\r\n", true, "192.0.2.1"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 5000 873\r\n", true, "2001:db8::1"},
      {"v1 tab after PROXY", "PROXY\tTCP4 192.0.2.1 198.51.100.2 5000 873\r\n", true, "192.0.2.1"},
      {"v1 unknown", "PROXY UNKNOWN\r\n", true, kept},
      {"v1 unknown with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", true, kept},
      {"v1 longest line", line_at_limit, true, kept},
      {"v1 line too long", line_over_limit, false, nullptr},
      {"v1 source port 0", "PROXY TCP4 192.0.2.1 198.51.100.2 0 873\r\n", false, nullptr},
      {"v1 destination port 0", "PROXY TCP4 192.0.2.1 198.51.100.2 5000 0\r\n", false, nullptr},
      {"v1 port too big", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 873\r\n", false, nullptr},
      {"v1 port with junk", "PROXY TCP4 192.0.2.1 198.51.100.2 50x0 873\r\n", false, nullptr},
      {"v1 signed port", "PROXY TCP4 192.0.2.1 198.51.100.2 +500 873\r\n", false, nullptr},
      {"v1 missing port", "PROXY TCP4 192.0.2.1 198.51.100.2 5000\r\n", false, nullptr},
      {"v1 extra field", "PROXY TCP4 192.0.2.1 198.51.100.2 5000 873 1\r\n", false, nullptr},
      {"v1 trailing space", "PROXY TCP4 192.0.2.1 198.51.100.2 5000 873 \r\n", false, nullptr},
      {"v1 double space", "PROXY TCP4 192.0.2.1  198.51.100.2 5000 873\r\n", false, nullptr},
      {"v1 bad source", "PROXY TCP4 192.0.2.256 198.51.100.2 5000 873\r\n", false, nullptr},
      {"v1 bad destination", "PROXY TCP4 192.0.2.1 host 5000 873\r\n", false, nullptr},
      {"v1 zone", "PROXY TCP6 fe80::1%eth0 2001:db8::2 5000 873\r\n", false, nullptr},
      {"v1 other protocol", "PROXY UDP4 192.0.2.1 198.51.100.2 5000 873\r\n", false, nullptr},
      {"v1 no blank after PROXY", "PROXYTCP4 192.0.2.1 198.51.100.2 5000 873\r\n", false, nullptr},
      {"v1 no carriage return", "PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\n", false, nullptr},
      {"v1 early carriage return", "PROXY TCP4 192.0.2.1\r 198.51.100.2 5000 873\r\n", false,
       nullptr},
      {"v1 short line", "PROXY\r\nabcdef", false, nullptr},
      {"v1 end of input", "PROXY TCP4 192.0.2.1", false, nullptr},
      {"v1 NUL inside", std::string("PROXY TCP4 192.0.2.1\0 198.51.100.2 5000 873\r\n", 45), false,
       nullptr},
      {"v2 local", v2(0x20, 0x00, ""), true, kept},
      {"v2 local with body", v2(0x20, 0x11, tcp4_body), true, kept},
      {"v2 proxy TCP4", v2(0x21, 0x11, tcp4_body), true, "192.0.2.1"},
      {"v2 proxy TCP6", v2(0x21, 0x21, tcp6_body), true, "2001:db8::5"},
      {"v2 proxy other family", v2(0x21, 0x31, std::string(216, 'x')), true, kept},
      {"v2 proxy unspecified family", v2(0x21, 0x00, ""), true, kept},
      {"v2 TCP4 with extra bytes", v2(0x21, 0x11, tcp4_body + "xxxx"), false, nullptr},
      {"v2 TCP4 too short", v2(0x21, 0x11, tcp4_body.substr(0, 8)), false, nullptr},
      {"v2 TCP6 with IPv4 length", v2(0x21, 0x21, tcp4_body), false, nullptr},
      {"v2 version 1", v2(0x11, 0x11, tcp4_body), false, nullptr},
      {"v2 version 3", v2(0x31, 0x11, tcp4_body), false, nullptr},
      {"v2 command 2", v2(0x22, 0x11, tcp4_body), false, nullptr},
      {"v2 length 217", v2(0x21, 0x31, std::string(217, 'x')), false, nullptr},
      {"v2 length 65535", v2(0x21, 0x31, std::string(300, 'x'), 0xffff), false, nullptr},
      {"v2 body cut short", v2(0x21, 0x11, tcp4_body.substr(0, 5), 12), false, nullptr},
      {"v2 header cut short", v2_sig + bytes({0x21, 0x11}), false, nullptr},
      {"neither", "GET / HTTP/1.1\r\n\r\n", false, nullptr},
      {"short input", "PROX", false, nullptr},
      {"empty input", "", false, nullptr},
  };
  // These bytes follow a valid header; reading them back shows the parser stopped exactly at the
  // header's end.
  const std::string after = "@KORVOD: 31.0\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset_client_names();
    // A cached address and host are preset so each row shows whether they are replaced or kept.
    client_names.addr = kept;
    client_names.host = "proxy.lan";
    int fds[2];
    ASSERT_EQ(sys::socketpair(fds), 0);
    // Valid headers are followed by the greeting; invalid ones end the input
    // so that a reader looking for more stops at the end.
    std::string sent = r.valid ? r.header + after : r.header;
    ASSERT_EQ(sys::write(fds[1], sent.data(), sent.size()), (sys::ssize)sent.size());
    // The reader must see the end of input rather than wait for more.
    sys::shutdown(fds[1], sys::SHUT_WRITE);
    EXPECT_EQ(accept_proxy_preamble(fds[0]), r.valid);
    if (r.valid) {
      EXPECT_EQ(client_names.addr, r.address);
      // The host survives only when the address was left alone; a new address clears it.
      EXPECT_EQ(client_names.host, std::string(r.address) == kept ? "proxy.lan" : "");
      // Nothing past the header was taken from the stream.
      std::string rest(after.size() + 1, '\0');
      size_t got = 0;
      for (sys::ssize n; got < rest.size(); got += (size_t)n)
        if ((n = sys::read(fds[0], &rest[got], rest.size() - got)) <= 0) break;
      EXPECT_EQ(rest.substr(0, got), after);
    } else {
      // A refused header never changes the cached address, even when part of the header was
      // already read.
      EXPECT_EQ(client_names.addr, kept);
    }
    sys::close(fds[0]);
    sys::close(fds[1]);
  }
}

}  // namespace
