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

}  // namespace
