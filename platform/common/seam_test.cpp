// Behaviour every back end of the seam must share: socket pairs, waiting,
// loopback sockets, attributes set through a descriptor and the replay
// queries outside a replay child.
#include "platform/sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/unit/test_support.h"

namespace {

class Seam : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (started) return;
    started = true;
    static char arg0[] = "korvo_tests";
    static char* store[] = {arg0, nullptr};
    int argc = 1;
    char** argv = store;
    sys::platform_start(&argc, &argv);
  }
};

TEST_F(Seam, SocketPairAndWaiting) {
  int p[2];
  ASSERT_EQ(sys::socketpair(p), 0);
  EXPECT_TRUE(sys::is_socket(p[0]));
  sys::poll_fd f{p[0], sys::POLL_IN, 0};
  EXPECT_EQ(sys::poll(&f, 1, 0), 0);
  sys::fd_group rd;
  rd.add(p[0]);
  EXPECT_EQ(sys::select(&rd, nullptr, nullptr, 0), 0);
  ASSERT_EQ(sys::write(p[1], "abc", 3), 3);
  EXPECT_EQ(sys::poll(&f, 1, 2000), 1);
  EXPECT_TRUE(f.revents & sys::POLL_IN);
  rd = sys::fd_group();
  rd.add(p[0]);
  rd.add(p[1]);
  EXPECT_EQ(sys::select(&rd, nullptr, nullptr, 2000), 1);
  EXPECT_TRUE(rd.has(p[0]));
  char buf[4] = {};
  EXPECT_EQ(sys::read(p[0], buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  sys::close(p[0]);
  sys::close(p[1]);
}

TEST_F(Seam, LoopbackConnectAcceptAndAddresses) {
  std::vector<sys::sock_address> addrs;
  ASSERT_EQ(sys::resolve("127.0.0.1", "0", sys::FAMILY_INET, true, &addrs), 0);
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(sys::address_text(addrs[0]), "127.0.0.1");
  int l = sys::socket(sys::FAMILY_INET);
  ASSERT_GE(l, 0);
  EXPECT_EQ(sys::set_socket_option(l, sys::SOCKOPT_REUSEADDR, 1), 0);
  ASSERT_EQ(sys::bind(l, addrs[0]), 0);
  ASSERT_EQ(sys::listen(l, 5), 0);
  sys::sock_address where;
  ASSERT_EQ(sys::local_address(l, &where), 0);
  EXPECT_NE(where.port, 0);

  int c = sys::socket(sys::FAMILY_INET);
  ASSERT_GE(c, 0);
  ASSERT_EQ(sys::set_nonblocking(c, true), 0);
  int r = sys::connect(c, where);
  if (r < 0) {
    EXPECT_EQ(errno, EINPROGRESS);
    sys::poll_fd w{c, sys::POLL_OUT, 0};
    EXPECT_EQ(sys::poll(&w, 1, 5000), 1);
  }
  int err = -1;
  ASSERT_EQ(sys::socket_error(c, &err), 0);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(sys::set_nonblocking(c, false), 0);
  sys::sock_address peer;
  int a = sys::accept(l, &peer);
  ASSERT_GE(a, 0);
  sys::sock_address mine;
  ASSERT_EQ(sys::local_address(c, &mine), 0);
  EXPECT_EQ(peer.port, mine.port);
  sys::sock_address other;
  ASSERT_EQ(sys::peer_address(c, &other), 0);
  EXPECT_EQ(other.port, where.port);
  EXPECT_EQ(sys::set_socket_option(c, sys::SOCKOPT_TCP_NODELAY, 1), 0);
  ASSERT_EQ(sys::write(c, "hi", 2), 2);
  char buf[2];
  EXPECT_EQ(sys::read(a, buf, 2), 2);
  ASSERT_EQ(sys::shutdown(c, sys::SHUT_WRITE), 0);
  EXPECT_EQ(sys::read(a, buf, 2), 0);
  for (int fd : {a, c, l}) sys::close(fd);
  // A refused connection reports itself.
  int d = sys::socket(sys::FAMILY_INET);
  EXPECT_EQ(sys::connect(d, where), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  sys::close(d);
}

TEST_F(Seam, ReadableNamesAndMissingOnes) {
  test_support::temp_dir dir;
  test_support::write_file(dir / "f", "x");
  EXPECT_EQ(sys::access_readable((dir / "f").c_str()), 0);
  EXPECT_EQ(sys::access_readable(dir.path().c_str()), 0);
  errno = 0;
  EXPECT_EQ(sys::access_readable((dir / "missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A written file takes its times and mode through the descriptor still open
// for writing, and keeps them once closed (as the receiver finishes files).
TEST_F(Seam, TimesAndModeThroughAnOpenDescriptor) {
  test_support::temp_dir dir;
  std::string path = dir / "f";
  int fd = sys::open(path.c_str(), sys::OPEN_RDWR | sys::OPEN_CREATE | sys::OPEN_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys::write(fd, "data", 4), 4);
  EXPECT_EQ(sys::fset_times(fd, 1600000000, 0, 1700000000, 0), 0);
  EXPECT_EQ(sys::fchmod(fd, 0444), 0);
  EXPECT_EQ(sys::fchown(fd, (uint32_t)-1, (uint32_t)-1), 0);
  ASSERT_EQ(sys::close(fd), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.size, 4);
  // Read-only is what both back ends keep of the mode.
  EXPECT_EQ(st.mode & 0200, 0u);
  EXPECT_EQ(sys::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(sys::fset_times(-1, 0, 0, 0, 0), -1);
}

TEST_F(Seam, NotAReplayChild) {
  EXPECT_FALSE(sys::in_replay_child());
  EXPECT_EQ(sys::replay_seed(), 0);
  int p[2];
  ASSERT_EQ(sys::pipe(p), 0);
  EXPECT_FALSE(sys::is_socket(p[0]));
  EXPECT_EQ(sys::bind(p[0], sys::sock_address{}), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  sys::close(p[0]);
  sys::close(p[1]);
}

// A nice value takes the nearest setting the system has. The child's part:
// exits 0 and says so when every value read back as expected; a raise the
// system refuses for want of privilege is skipped, any other difference is
// a fault with its own exit code.
[[noreturn]] void set_and_read_back_priorities() {
  struct {
    int nice, posix, windows;
  } cases[] = {{-15, -15, -10}, {-3, -3, -5}, {0, 0, 0}, {4, 4, 5}, {12, 12, 19}, {19, 19, 19}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const auto& c = cases[i];
    if (sys::set_cpu_priority(c.nice) < 0) {
      if (errno == EPERM || errno == EACCES) continue;
      std::exit(20 + (int)i);
    }
#ifdef _WIN32
    int want = c.windows;
#else
    int want = c.posix;
#endif
    int got = 99;
    if (sys::cpu_priority(&got) != 0 || got != want) {
      std::fprintf(stderr, "nice %d read back as %d\n", c.nice, got);
      std::exit(40 + (int)i);
    }
  }
  errno = 0;
  if (sys::set_cpu_priority(20) == 0 || errno != EINVAL) std::exit(60);
  std::fprintf(stderr, "checked\n");
  std::exit(0);
}

// The I/O half, for a system that has I/O priorities: best-effort with a
// level and idle read back where the system can tell.
[[noreturn]] void set_and_read_back_io_priorities() {
  errno = 0;
  if (sys::set_io_priority(2, 8) == 0 || errno != EINVAL) std::exit(61);
  if (sys::set_io_priority(2, 5) != 0) std::exit(62);
  int cls = 0, level = 0;
  if (sys::io_priority(&cls, &level) == 0 && (cls != 2 || level != 5)) std::exit(63);
  if (sys::set_io_priority(3, 0) != 0) std::exit(64);
  if (sys::io_priority(&cls, &level) == 0 && cls != 3) std::exit(65);
  std::fprintf(stderr, "checked\n");
  std::exit(0);
}

// In a child, so that the test runner keeps its priority.
TEST_F(Seam, PriorityTakesTheNearestSetting) {
  EXPECT_EXIT(set_and_read_back_priorities(), ::testing::ExitedWithCode(0), "checked");
}

TEST_F(Seam, IoPriorityTakesTheNearestSetting) {
  // Normal I/O is what the runner has already, so asking for it here is
  // harmless, and a system without I/O priorities says so.
  if (sys::set_io_priority(0, 0) != 0)
    GTEST_SKIP() << "the system refuses I/O priorities: " << sys::error_text(errno);
  EXPECT_EXIT(set_and_read_back_io_priorities(), ::testing::ExitedWithCode(0), "checked");
}

}  // namespace
