#include "src/util/exit.h"

#include <gtest/gtest.h>

namespace {

// A process whose start-up never installed the sequence must still end with
// the code it was asked for, and say why nothing else happened.
TEST(ExitEntry, WithoutARoutineTheCodeStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        set_exit_routine(nullptr);
        exit_cleanup(EXIT_FILE_SELECT);
      },
      ::testing::ExitedWithCode(3), "korvo: internal error: no exit routine installed \\(code 3 at ");
}

// A routine the run needs but nobody installed ends the run as an internal
// error instead of silently skipping the step it stands for.
TEST(ExitEntry, AMissingNeededHookIsAnInternalError) {
  struct {
    int (*count)() = nullptr;
  } table;
  EXPECT_EXIT(NEEDED_HOOK(table, count)(), ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
              "internal error: the table.count routine is not installed");
  table.count = [] { return 7; };
  EXPECT_EQ(NEEDED_HOOK(table, count)(), 7);
}

}  // namespace
