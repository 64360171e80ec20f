// Tests of the daemon's pid file.
#include "src/daemon/clientserver.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sys.h"
#include "src/daemon/daemon_test_support.h"
#include "src/daemon/socket.h"
#include "src/util/exit.h"

namespace {

// Each test starts from the fixture's reset process and configuration state, so claim_pid_file
// sees only the pid file set by load_with_pid_file.
class PidFile : public daemon_test::fixture {
 protected:
  // A configuration whose only setting is the pid file's name.
  std::string load_with_pid_file(const std::string& name) {
    std::string pid = dir / name;
    EXPECT_EQ(load_config(conf("k.conf", "pid file = " + pid + "\n").c_str(), true), 1);
    return pid;
  }
  // The exact text claim_pid_file writes: the decimal pid followed by a newline.
  static std::string own_pid_line() { return std::to_string(sys::getpid()) + "\n"; }
};

TEST_F(PidFile, WritesThePidOverAnOldSmallFile) {
  std::string pid = load_with_pid_file("k.pid");
  // The older, shorter content is truncated away, not appended to.
  test_support::write_file(pid, "99999\n");
  claim_pid_file();
  EXPECT_EQ(test_support::read_file(pid), own_pid_line());
  EXPECT_EQ(exit_rec.pidfile_owner, sys::getpid());
  EXPECT_STREQ(exit_steps.pid_file, pid.c_str());
  // claim_pid_file keeps the descriptor open for its lock, so each test that claims a file closes
  // it itself.
  sys::close(sockets.pid_file_fd);
}

TEST_F(PidFile, NothingWithoutAName) {
  EXPECT_EQ(load_config(conf("k.conf", "port = 1\n").c_str(), true), 1);
  claim_pid_file();
  EXPECT_EQ(sockets.pid_file_fd, -1);
  EXPECT_EQ(exit_rec.pidfile_owner, 0);
}

#ifndef _WIN32
// A symlink at the name is unlinked and a regular file is created in its place, while the link's
// target keeps its content.
TEST_F(PidFile, ALinkInItsPlaceIsReplacedNotWrittenThrough) {
  std::string pid = load_with_pid_file("k.pid");
  std::string victim = dir / "victim";
  test_support::write_file(victim, "keep me\n");
  ASSERT_EQ(sys::symlink(victim.c_str(), pid.c_str()), 0);
  claim_pid_file();
  EXPECT_EQ(test_support::read_file(victim), "keep me\n");
  sys::file_stat st;
  ASSERT_EQ(sys::lstat(pid.c_str(), &st), 0);
  EXPECT_TRUE(sys::is_reg(st.mode));
  EXPECT_EQ(test_support::read_file(pid), own_pid_line());
  sys::close(sockets.pid_file_fd);
}
#endif

// 100 bytes is over the 32-byte limit, so the run ends with EXIT_FILE_IO before truncating, and
// the content survives.
TEST_F(PidFile, AnOversizedFileIsNotTruncated) {
  std::string pid = load_with_pid_file("big.pid");
  std::string big(100, 'x');
  test_support::write_file(pid, big);
  EXPECT_EXIT(claim_pid_file(), ::testing::ExitedWithCode(EXIT_FILE_IO),
              "failed to find small pid file");
  EXPECT_EQ(test_support::read_file(pid), big);
}

}  // namespace
