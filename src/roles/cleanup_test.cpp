// The exit path: code table, code derivation from the run's error flags,
// and the summary line.
#include "src/roles/cleanup.h"

#include <gtest/gtest.h>

#include "src/roles/role_state.h"
#include "src/roles/totals_state.h"
#include "src/util/log.h"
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
      "src/roles/cleanup_test.cpp\\([0-9]+\\) \\[\\w+=3.5.2\\]");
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
  EXPECT_EXIT(
      {
        exit_steps.flush_output = [](int) { exit_cleanup(EXIT_STREAM_IO); };
        exit_cleanup(0);
      },
      ::testing::ExitedWithCode(EXIT_STREAM_IO), "\\(code 12\\) at src/roles/cleanup_test.cpp\\(78\\)");
  EXPECT_EXIT(
      {
        exit_steps.flush_output = nullptr;
        exit_steps.send_error_exit = [](int) -> bool { exit_cleanup(EXIT_SOCKET_IO); };
        logs.negotiated_protocol = 31;
        exit_cleanup(EXIT_FILE_IO);
      },
      ::testing::ExitedWithCode(EXIT_FILE_IO), "error in file IO \\(code 11\\)");
}

TEST_F(CleanupTest, PeerReportedExitWritesNoSummary) {
  EXPECT_EXIT(
      {
        exit_steps.send_error_exit = [](int) -> bool { std::abort(); };
        logs.negotiated_protocol = 31;
        _exit_cleanup(EXIT_PARTIAL, __FILE__, -__LINE__);
      },
      ::testing::ExitedWithCode(EXIT_PARTIAL), "^$");
}

TEST_F(CleanupTest, UnexplainedCode) {
  EXPECT_EXIT(exit_cleanup(7), ::testing::ExitedWithCode(7), "korvo error: unexplained error \\(code 7\\)");
}
#endif

}  // namespace
