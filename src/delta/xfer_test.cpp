// Sum headers and request records: round trips and every check of peer values.
#include "src/delta/xfer.h"

#include <gtest/gtest.h>

#include "src/protocol/checksum_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/settings_state.h"

using namespace proto_test;

namespace {

// Tests the sum-header and request-record codecs over in-memory streams: encoded captures what a
// writer emits, and decoded feeds bytes to a reader. EXPECT_EXIT checks that each malformed header
// ends the run with its exit code and message. Each test starts from reset state at protocol 31
// with a 16-byte strong-sum stride, which sets the 131072 block limit and the strong-sum bound of
// 16 that the bad cases probe.
class XferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    reset_xfer_state();
    proto.negotiated_protocol = 31;
    checksums.xfer_length = 16;
  }
};

// Builds a sum header as the four 32-bit fields in wire order: count, block length, strong-sum
// length, remainder.
std::string head(int32_t count, int32_t blen, int32_t s2, int32_t rem) {
  return le32((uint32_t)count) + le32((uint32_t)blen) + le32((uint32_t)s2) + le32((uint32_t)rem);
}

TEST_F(XferTest, SumHeaderRoundTripsAndComputesCoveredLength) {
  sum_struct s;
  s.count = 701;
  s.blength = 700;
  s.s2length = 2;
  s.remainder = 1;
  std::string w = encoded([&](int f) { write_sum_head(f, &s); });
  EXPECT_EQ(w, head(701, 700, 2, 1));
  sum_struct r;
  decoded(w, [&](int f) {
    read_sum_head(f, &r);
    return 0;
  });
  EXPECT_EQ(r.count, 701);
  // 490001 = 701 * 700 - (700 - 1), since the last block holds one byte.
  EXPECT_EQ(r.flength, 490001);
  EXPECT_EQ(encoded([](int f) { write_sum_head(f, nullptr); }), head(0, 0, 0, 0));
}

TEST_F(XferTest, OldProtocolsCarryNoStrongSumLength) {
  // Protocol 26 carries no strong-sum length. The writer emits three fields, and the reader takes
  // s2length from xfer.min_sum_length.
  proto.negotiated_protocol = 26;
  xfer.min_sum_length = 2;
  sum_struct s;
  s.count = 1;
  s.blength = 700;
  s.s2length = 2;
  s.remainder = 1;
  std::string w = encoded([&](int f) { write_sum_head(f, &s); });
  EXPECT_EQ(w, le32(1) + le32(700) + le32(1));
  sum_struct r;
  decoded(w, [&](int f) {
    read_sum_head(f, &r);
    return 0;
  });
  EXPECT_EQ(r.s2length, 2);
}

TEST_F(XferTest, MalformedSumHeadersAreFatal) {
  struct bad_case {
    std::string wire;
    const char* message;
  } cases[] = {
      {head(-1, 700, 2, 0), "Invalid checksum count -1"},
      {head(1, -5, 2, 0), "Invalid block length -5"},
      {head(1, 131073, 2, 0), "Invalid block length 131073"},
      {head(3, 0, 2, 0), "Invalid zero block length"},
      {head(1, 700, 17, 0), "Invalid checksum length 17"},
      {head(1, 700, -1, 0), "Invalid checksum length -1"},
      {head(1, 700, 2, -1), "Invalid remainder length -1"},
      // A remainder equal to the block length is a whole block, and a
      // remainder without blocks covers nothing.
      {head(1, 700, 2, 700), "Invalid remainder length 700"},
      {head(0, 700, 2, 5), "Invalid remainder length 5"},
  };
  // EXPECT_EXIT runs each case in a child process, so one fatal exit does not stop the loop. The
  // message is matched against the error output.
  for (const auto& c : cases) {
    EXPECT_EXIT(decoded(c.wire,
                        [](int f) {
                          sum_struct s;
                          read_sum_head(f, &s);
                          return 0;
                        }),
                ::testing::ExitedWithCode(EXIT_PROTOCOL), c.message)
        << c.message;
  }
}

TEST_F(XferTest, HugeBlockCountsStopAtTheAllocationLimit) {
  settings.max_alloc = 1 << 20;
  // A count of 0x7FFFFFFF passes every header check but cannot fit a 1 MiB --max-alloc, so the run
  // ends with EXIT_NO_MEMORY.
  EXPECT_EXIT(decoded(head(0x7FFFFFFF, 131072, 16, 0),
                      [](int f) {
                        receive_sums(f);
                        return 0;
                      }),
              ::testing::ExitedWithCode(EXIT_NO_MEMORY), "");
}

TEST_F(XferTest, ReceivedSumsCarryOffsetsAndTheShortLastBlock) {
  // Two blocks carry 2-byte strong sums. The second strong sum lands at offset 16 in sum2 because
  // the stride is xfer_length, not s2length.
  std::string w = head(2, 700, 2, 100) + le32(0x11111111) + "ab" + le32(0x22222222) + "cd";
  sum_struct* s = decoded(w, [](int f) { return receive_sums(f); });
  ASSERT_EQ(s->count, 2);
  EXPECT_EQ(s->blocks[1].offset, 700);
  EXPECT_EQ(s->blocks[1].len, 100);
  EXPECT_EQ(s->blocks[1].sum1, 0x22222222u);
  EXPECT_EQ(std::string((char*)s->sum2 + 16, 2), "cd");
  EXPECT_EQ(s->flength, 800);
  free_sums(s);
}

TEST_F(XferTest, RedoSettingsSuspendAndRestoreBackupAndAppend) {
  settings.make_backups = 1;
  settings.append_mode = 1;
  enter_redo_settings(true);
  EXPECT_EQ(xfer.min_sum_length, SUM_LENGTH_REDO);
  EXPECT_EQ(backups_in_force(), 0);
  EXPECT_EQ(append_in_force(), 0);
  // A second entry into the redo pass leaves nothing extra to undo; one call with false restores
  // both.
  enter_redo_settings(true);
  enter_redo_settings(false);
  EXPECT_EQ(xfer.min_sum_length, SUM_LENGTH_FIRST);
  EXPECT_EQ(backups_in_force(), 1);
  EXPECT_EQ(append_in_force(), 1);
  EXPECT_EQ(settings.make_backups, 1);  // the user's settings are never touched
}

}  // namespace
