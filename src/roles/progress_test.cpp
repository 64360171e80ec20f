// Summary lines and progress lines.
#include "src/roles/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/util/levels_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    progress = progress_state();
    // Messages of class "info" go to standard error, where death tests look.
    settings.stderr_mode = 1;
  }
  void TearDown() override { test_support::reset_process_state(); }
};

#ifndef _WIN32
// The regular-file count is derived rather than stored: 1,234 total minus 230 dirs minus 4 links
// gives "reg: 1,000". An all-zero count prints no parenthesis. The only kinds listed are nonzero
// ones, so a total of 3 with nothing else shows just "reg: 3".
TEST_F(ProgressTest, ItemCounts) {
  EXPECT_EXIT(
      {
        item_counts c;
        c.total = 1234;
        c.dirs = 230;
        c.symlinks = 4;
        print_item_counts("Number of files", c);
        item_counts empty;
        print_item_counts("Number of created files", empty);
        item_counts only_reg;
        only_reg.total = 3;
        print_item_counts("Number of deleted files", only_reg);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Number of files: 1,234 \\(reg: 1,000, dir: 230, link: 4\\)\n"
      "Number of created files: 0\n"
      "Number of deleted files: 3 \\(reg: 3\\)\n");
}

TEST_F(ProgressTest, SummaryOfAQuickRun) {
  EXPECT_EXIT(
      {
        levels.info[INFO_STATS] = 1;
        totals.start_time = 100;
        totals.end_time = 100;  // under a second: the rate divides by 0.5
        totals.summary_written = 1000;
        totals.summary_read = 500;
        totals.total_size = 3000;
        settings.dry_run = 1;
        print_summary();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\nsent 1,000 bytes  received 500 bytes  3,000.00 bytes/sec\n"
      "total size is 3,000  speedup is 2.00 \\(DRY RUN\\)\n");
}

// With a negative write_batch the tag is "(BATCH ONLY)" even though dry_run is also set. The regex
// skips the middle statistics lines and checks only the first lines and the last ones. All-zero
// totals give a speedup of 0.00.
TEST_F(ProgressTest, FullStatisticsFollowTheProtocol) {
  EXPECT_EXIT(
      {
        levels.info[INFO_STATS] = 2;
        settings.write_batch = -1;
        settings.dry_run = 1;
        settings.protocol_version = 28;
        totals.start_time = -1;
        print_summary();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Number of files: 0\nNumber of regular files transferred: 0\n(.|\n)*"
      "bytes/sec\ntotal size is 0  speedup is 0.00 \\(BATCH ONLY\\)\n");
}

// 2,048 bytes over 2 s (3,000,000 − 1,000,000 µs) is 1,024 B/s, shown as 1.02KB/s, so the unit is
// 1,000 bytes. The check count is total − position − 1 = 10 − 4 − 1 = 5. It is labelled "ir-chk"
// because lists_complete is false.
TEST_F(ProgressTest, ProgressLines) {
  EXPECT_EXIT(
      {
        levels.info[INFO_PROGRESS] = 1;
        totals.files_transferred = 3;
        totals.file_counts.total = 10;
        progress.position = 4;
        progress.start.time_us = 1000000;
        print_progress_line(2048, 2048, 3000000, true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "          2,048B 100%   1.02KB/s    0:00:02 \\(xfr#3, ir-chk=5/10\\)\n");
  EXPECT_EXIT(
      {
        levels.info[INFO_PROGRESS] = 1;
        progress.samples[0].time_us = 1000000;
        print_progress_line(100, 1000000000000LL, 2000000, false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "            100B   0%     100B/s   \\?\\?:\\?\\?:\\?\\?  $");
}

// Once lists are complete the label becomes "to-chk" (2 − 0 − 1 = 1). Trailing spaces are appended
// so that the new line covers the rest of the previous 40-character line.
TEST_F(ProgressTest, SecondLevelPadsShorterLines) {
  EXPECT_EXIT(
      {
        levels.info[INFO_PROGRESS] = 2;
        progress.lists_complete = true;
        progress.last_line_length = 40;
        totals.file_counts.total = 2;
        print_progress_line(10, 10, 2000000, true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\(xfr#0, to-chk=1/2\\) {20}$");
}
#endif

// The first call records the start offset (10) and the first sample. A second call within the same
// second adds no sample, so the newest sample keeps both the first call's time and its offset.
TEST_F(ProgressTest, UpdatesLessThanASecondApartPrintNothing) {
  levels.info[INFO_PROGRESS] = 1;
  settings.quiet = 1;
  report_progress(10, 100);  // starts the clock
  int64_t first = progress.samples[progress.newest].time_us;
  report_progress(20, 100);
  EXPECT_EQ(progress.samples[progress.newest].time_us, first);
  EXPECT_EQ(progress.samples[progress.newest].offset, progress.start.offset);
}

}  // namespace
