// The listener's connection child on Windows: a new instance of a program
// that inherits one accepted socket and serves it.
#include "platform/windows/win_test_support.h"

namespace {

using namespace win_test;

class WinConnectionChild : public ::testing::Test {
 protected:
  void SetUp() override { ensure_platform(); }
};

// An accepted connection (*accepted) and its client end (result).
int loopback_connection(int* accepted) {
  int lfd = sys::socket(sys::FAMILY_INET);
  sys::sock_address a;
  a.family = sys::FAMILY_INET;
  a.addr[0] = 127;
  a.addr[3] = 1;
  EXPECT_EQ(0, sys::bind(lfd, a));
  EXPECT_EQ(0, sys::listen(lfd, 1));
  sys::sock_address bound;
  EXPECT_EQ(0, sys::local_address(lfd, &bound));
  int client = sys::socket(sys::FAMILY_INET);
  EXPECT_EQ(0, sys::connect(client, bound));
  *accepted = sys::accept(lfd, nullptr);
  sys::close(lfd);
  return client;
}

TEST_F(WinConnectionChild, ChildServesTheInheritedSocket) {
  int accepted = -1;
  int client = loopback_connection(&accepted);
  ASSERT_GE(accepted, 0);
  int pid = sys::start_connection_child(accepted, probe({"connection-child"}));
  ASSERT_GT(pid, 0) << sys::error_text(errno);
  // The listener's copy goes; the connection lives on in the child.
  sys::close(accepted);
  ASSERT_EQ(4, sys::write(client, "ping", 4));
  // Everything up to the end: the child closing its socket must end the
  // connection, so no other process may hold a copy.
  EXPECT_EQ("child got ping\n", read_everything(client));
  sys::close(client);
  int st = 0;
  ASSERT_EQ(pid, sys::waitpid(pid, &st, 0));
  EXPECT_EQ(0, sys::exit_status(st));
}

TEST_F(WinConnectionChild, ArgumentNamingNoSocketIsRefused) {
  for (const char* arg : {"--daemon-connection=12345", "--daemon-connection=1x",
                          "--daemon-connection="}) {
    SCOPED_TRACE(arg);
    run_result r = run(probe({arg, "connection-child"}));
    EXPECT_EQ(14, r.exit);
  }
  // Not in first place it is no platform argument at all.
  run_result r = run(probe({"args", "--daemon-connection=12345"}));
  EXPECT_EQ(0, r.exit);
  EXPECT_NE(std::string::npos, r.out.find("[--daemon-connection=12345]")) << r.out;
}

TEST_F(WinConnectionChild, NonSocketDescriptorIsRefused) {
  int p[2];
  ASSERT_EQ(0, sys::pipe(p));
  EXPECT_EQ(-1, sys::start_connection_child(p[0], probe({"connection-child"})));
  EXPECT_EQ(ENOTSOCK, errno);
  sys::close(p[0]);
  sys::close(p[1]);
}

}  // namespace
