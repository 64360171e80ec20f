// The exit path: code table, code derivation from the run's error flags,
// and the summary line.
#include "src/roles/cleanup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/sys.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_exit_state();
    role.startup_phase = 0;
  }
};

TEST_F(CleanupTest, ExitCodeTexts) {
  EXPECT_STREQ(exit_code_text(EXIT_SYNTAX), "syntax or usage error");
  EXPECT_STREQ(exit_code_text(EXIT_STREAM_IO), "error in korvo protocol data stream");
  EXPECT_STREQ(exit_code_text(EXIT_VANISHED), "some files vanished before they could be transferred");
  EXPECT_STREQ(exit_code_text(EXIT_CMD_NOT_FOUND), "remote command not found");
  EXPECT_EQ(exit_code_text(6), nullptr);
  EXPECT_EQ(exit_code_text(0), nullptr);
}

#ifndef _WIN32
TEST_F(CleanupTest, GeneralErrorOutranksVanished) {
  EXPECT_EXIT(
      {
        io_error_word = ERRBIT_VANISHED | ERRBIT_GENERAL;
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_PARTIAL),
      "korvo error: some files/attrs were not transferred \\(see previous errors\\) \\(code 23\\)");
}

TEST_F(CleanupTest, VanishedAloneIsAWarning) {
  EXPECT_EXIT(
      {
        io_error_word = ERRBIT_VANISHED;
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_VANISHED),
      "korvo warning: some files vanished before they could be transferred \\(code 24\\) at "
      "src/roles/cleanup_test.cpp\\([0-9]+\\) \\[\\w+=" KORVO_VERSION "\\]");
}

TEST_F(CleanupTest, DeleteLimit) {
  EXPECT_EXIT(
      {
        io_error_word = ERRBIT_DELETE_LIMIT;
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_DELETE_LIMIT), "the --max-delete limit stopped deletions");
}

TEST_F(CleanupTest, TransferErrorGives23) {
  EXPECT_EXIT(
      {
        msg_printf(LC_ERROR_XFER, "one file failed\n");
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_PARTIAL), "one file failed");
}

TEST_F(CleanupTest, FirstReasonWins) {
  // A flush that fails while ending successfully is not success: the re-entry
  // supplies the code, but the place of the first request is kept.
  const std::string flush_place =
      "\\(code 12\\) at src/roles/cleanup_test.cpp\\(" + std::to_string(__LINE__ + 4) + "\\)";
  EXPECT_EXIT(
      {
        exit_steps.flush_output = [](int) { exit_cleanup(EXIT_STREAM_IO); };
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_STREAM_IO), flush_place);
  EXPECT_EXIT(
      {
        exit_steps.flush_output = nullptr;
        exit_steps.send_error_exit = [](int) -> bool { exit_cleanup(EXIT_SOCKET_IO); };
        proto.version_settled = true;
        proto.negotiated_protocol = 31;
        exit_cleanup(EXIT_FILE_IO);
      },
      ::testing::ExitedWithCode(EXIT_FILE_IO), "error in file IO \\(code 11\\)");
}

TEST_F(CleanupTest, PeerReportedExitWritesNoSummary) {
  EXPECT_EXIT(
      {
        exit_steps.send_error_exit = [](int) -> bool { std::abort(); };
        proto.version_settled = true;
        proto.negotiated_protocol = 31;
        _exit_cleanup(EXIT_PARTIAL, __FILE__, -__LINE__);
      },
      ::testing::ExitedWithCode(EXIT_PARTIAL), "^$");
}

// A child reaped the way the child-exit handler does it: the system no
// longer knows it, only the table does.
static int reaped_child(int code) {
  int pid = sys::fork();
  if (pid == 0) std::_Exit(code);
  int status = 0;
  if (sys::waitpid(pid, &status, 0) != pid) return -1;
  for (auto& slot : child_status_table) {
    if (slot.pid == 0) {
      slot.status = status;
      slot.pid = pid;
      break;
    }
  }
  return pid;
}

TEST_F(CleanupTest, EveryWaitFindsAStatusAlreadyCollected) {
  int pid = reaped_child(126);
  ASSERT_GT(pid, 0);
  int code = 0;
  EXPECT_EQ(poll_child_exit(pid, &code), 1);
  EXPECT_EQ(code, 126);
  // Taken once: the slot is free again and the child is gone for good.
  for (const auto& slot : child_status_table) EXPECT_NE(slot.pid, pid);
  EXPECT_EQ(poll_child_exit(pid, &code), -1);

  pid = reaped_child(23);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(await_child_exit(pid), 23);
}

TEST_F(CleanupTest, ExitTakesTheTransportChildsLargerCode) {
  // The stream broke because the remote shell ended; its status is the
  // reason the user must see, even after the handler collected it.
  EXPECT_EXIT(
      {
        role.child_pid = reaped_child(127);
        exit_cleanup(EXIT_STREAM_IO);
      },
      ::testing::ExitedWithCode(EXIT_CMD_NOT_FOUND), "korvo error: remote command not found \\(code 127\\)");
  // One still running when the stream breaks is waited for a moment.
  EXPECT_EXIT(
      {
        int pid = sys::fork();
        if (pid == 0) {
          sys::sleep_ms(200);
          std::_Exit(124);
        }
        role.child_pid = pid;
        exit_cleanup(EXIT_SOCKET_IO);
      },
      ::testing::ExitedWithCode(EXIT_SHELL_FAILED), "korvo error: remote shell failed \\(code 124\\)");
  // A smaller code does not replace the stored one.
  EXPECT_EXIT(
      {
        role.child_pid = reaped_child(1);
        exit_cleanup(EXIT_STREAM_IO);
      },
      ::testing::ExitedWithCode(EXIT_STREAM_IO), "\\(code 12\\)");
}

TEST_F(CleanupTest, UnexplainedCode) {
  EXPECT_EXIT(exit_cleanup(7), ::testing::ExitedWithCode(7), "korvo error: unexplained error \\(code 7\\)");
}
#endif

}  // namespace
