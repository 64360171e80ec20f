// Pool allocator: extent sizing, downward carving, positions and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/pool_alloc.h"
#include "test_support.h"

namespace {

// State recorded by note_exhausted, cleared in SetUp before each test.
int exhausted_calls = 0;
std::string exhausted_msg;
void note_exhausted(const char* msg, const char*, int) {
  exhausted_calls++;
  exhausted_msg = msg ? msg : "";
}

// Counts the extents by following next from the live head.
int chain_length(const alloc_pool* pool) {
  int n = 0;
  for (const pool_extent* e = pool->extent_chain; e; e = e->next) n++;
  return n;
}

class PoolAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    exhausted_calls = 0;
    exhausted_msg.clear();
  }
};

TEST_F(PoolAlloc, ExtentSizeAndFlagsFromParameters) {
  struct row {
    size_t size, granule;
    unsigned flags;
    size_t want_size, want_granule;
    unsigned want_flags;
  };
  // Traces: {0,0} takes 32768 and 8, and 8 is a power of two. 262144 minus the header is 262112.
  // 20 is not above the 32-byte header, so the size becomes the granule, 16. Granule 1 forces
  // POOLF_NO_ALIGN. Granule 12 is not a power of two, so 1000 rounds by division to 1008. With
  // POOLF_NO_ALIGN, 1001 is kept and no POW2 bit is set.
  const row rows[] = {
      {0, 0, 0, 32768, 8, POOLF_POW2_GRANULE},
      {262144, 0, POOLF_HEADER_INSIDE, 262112, 8,
       POOLF_HEADER_INSIDE | POOLF_HEADER_FIRST | POOLF_POW2_GRANULE},
      {131072, 0, POOLF_HEADER_INSIDE, 131040, 8,
       POOLF_HEADER_INSIDE | POOLF_HEADER_FIRST | POOLF_POW2_GRANULE},
      {20, 16, POOLF_HEADER_INSIDE, 16, 16,
       POOLF_HEADER_INSIDE | POOLF_HEADER_FIRST | POOLF_POW2_GRANULE},
      {1000, 1, 0, 1000, 1, POOLF_NO_ALIGN},
      {1000, 12, 0, 1008, 12, 0},
      {1001, 8, POOLF_NO_ALIGN, 1001, 8, POOLF_NO_ALIGN},
      {100, 8, POOLF_ZERO_FILL, 104, 8, POOLF_ZERO_FILL | POOLF_POW2_GRANULE},
  };
  for (const row& r : rows) {
    alloc_pool* p = pool_new(r.size, r.granule, nullptr, r.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->extent_size, r.want_size) << "size " << r.size << " granule " << r.granule;
    EXPECT_EQ(p->granule, r.want_granule);
    EXPECT_EQ(p->flags, r.want_flags) << "size " << r.size << " granule " << r.granule;
    pool_delete(p);
  }
}

TEST_F(PoolAlloc, BlocksAreCutDownwardAndRounded) {
  // With the header inside, 131072 leaves 131040 usable bytes.
  alloc_pool* p = pool_new(131072, 0, note_exhausted, POOLF_HEADER_INSIDE);
  char* a = (char*)pool_take(p, 5, "a");
  ASSERT_NE(a, nullptr);
  pool_extent* ext = p->extent_chain;
  EXPECT_EQ(ext->start, (char*)ext + POOL_HEADER_LEN) << "header first in the extent";
  // 5 rounds up to 8 and is cut from the top: 131040 - 8 = 131032.
  EXPECT_EQ(a, ext->start + 131032);
  char* b = (char*)pool_take(p, 16, "b");
  EXPECT_EQ(b + 16, a) << "second block directly below the first";
  char* c = (char*)pool_take(p, 0, "c");
  EXPECT_EQ(c + 8, b) << "length 0 takes one granule";
  // The three takes, 5→8, 16 and 0→8, each come off free_bytes.
  EXPECT_EQ(ext->free_bytes, (size_t)131040 - 8 - 16 - 8);
  std::memset(a, 1, 5);  // the blocks are usable memory
  pool_delete(p);
}

// The caller's memory source is used for the record and every extent, and a
// refusal from it reaches the exhausted handler.
static int source_calls;
// Fails from the third call on: call one is the pool record and call two the first header-first
// extent.
static void* limited_source(size_t bytes, bool zero) {
  if (++source_calls > 2) return nullptr;
  return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

TEST_F(PoolAlloc, CallersMemorySourceIsUsedAndItsRefusalReported) {
  source_calls = 0;
  alloc_pool* p = pool_new(1024, 0, note_exhausted, POOLF_HEADER_INSIDE, limited_source);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(pool_take(p, 900, "first extent"), nullptr);
  // One call for the record and one for the single block holding header and data.
  EXPECT_EQ(source_calls, 2);
  // 900 rounds to 904, leaving 120 bytes, so a new extent is needed and the third call is refused.
  EXPECT_EQ(pool_take(p, 900, "second extent"), nullptr);
  EXPECT_EQ(exhausted_calls, 1);
  EXPECT_EQ(exhausted_msg, "second extent");
  pool_delete(p);
}

TEST_F(PoolAlloc, NewExtentWhenLiveOneIsShort) {
  alloc_pool* p = pool_new(1024, 0, note_exhausted, 0);
  void* first = pool_take(p, 1000, "x");
  pool_extent* old = p->extent_chain;
  void* second = pool_take(p, 100, "x");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(p->extent_chain, old);
  EXPECT_EQ(p->extent_chain->next, old);
  // 1000 is already a multiple of 8, leaving 24 bytes; 100 rounds to 104, which does not fit, so a
  // second extent opens.
  EXPECT_EQ(old->free_bytes, 24u) << "the old extent keeps its unused tail";
  EXPECT_NE(first, second);
  EXPECT_EQ(chain_length(p), 2);
  pool_delete(p);
}

TEST_F(PoolAlloc, OversizedRequestCallsExhaustedHandler) {
  alloc_pool* p = pool_new(1024, 0, note_exhausted, 0);
  // A request equal to extent_size fits exactly.
  EXPECT_NE(pool_take(p, 1024, "fits"), nullptr);
  EXPECT_EQ(pool_take(p, 1025, "too big"), nullptr);
  EXPECT_EQ(exhausted_calls, 1);
  EXPECT_EQ(exhausted_msg, "too big");
  // (size_t)-1 fails the first size check, before rounding could overflow.
  EXPECT_EQ(pool_take(p, (size_t)-1, "huge"), nullptr) << "no wrap-around while rounding";
  EXPECT_EQ(exhausted_calls, 2);
  pool_delete(p);

  // Without a handler, a failure just returns null. A null pool returns before any handler, so the
  // count stays 2.
  alloc_pool* quiet = pool_new(64, 0, nullptr, 0);
  EXPECT_EQ(pool_take(quiet, 65, "none"), nullptr);
  pool_delete(quiet);
  EXPECT_EQ(pool_take(nullptr, 8, "no pool"), nullptr);
  EXPECT_EQ(exhausted_calls, 2);
}

TEST_F(PoolAlloc, ZeroFillOnNewAndResetExtents) {
  alloc_pool* p = pool_new(256, 0, nullptr, POOLF_ZERO_FILL);
  unsigned char* a = (unsigned char*)pool_take(p, 256, "z");
  for (int i = 0; i < 256; i++) ASSERT_EQ(a[i], 0);
  std::memset(a, 0xAB, 256);
  // The whole extent is taken, so free_bytes is 0 and the position is start. As the head with
  // nothing taken since, release resets it and memsets it to zero.
  void* pos = pool_position(p, 0);
  // Nothing taken since: the live extent is reset and cleared.
  pool_release_older(p, pos);
  EXPECT_EQ(p->extent_chain->free_bytes, 256u);
  unsigned char* again = (unsigned char*)pool_take(p, 256, "z");
  // The reset extent is reused, so the block comes back at the same address.
  EXPECT_EQ(again, a);
  for (int i = 0; i < 256; i++) ASSERT_EQ(again[i], 0);
  pool_delete(p);
}

TEST_F(PoolAlloc, PositionWithSlackClosesTheExtent) {
  alloc_pool* p = pool_new(131072, 0, nullptr, POOLF_HEADER_INSIDE);
  EXPECT_EQ(pool_position(p, 0), nullptr) << "no extent yet";
  // 131040 - 4000 = 127040 is a multiple of 8, so exactly 4000 bytes stay free.
  pool_take(p, 131040 - 4000, "fill");
  pool_extent* ext = p->extent_chain;
  ASSERT_EQ(ext->free_bytes, 4000u);
  EXPECT_EQ(pool_position(p, 0), ext->start + 4000) << "slack 0 never closes";
  // 4000 free bytes is under the 8192 slack, so the extent is closed and its start returned.
  EXPECT_EQ(pool_position(p, 8192), ext->start);
  EXPECT_EQ(ext->free_bytes, 0u);
  EXPECT_EQ(ext->lost_bytes, 4000u);
  pool_take(p, 8, "next");
  EXPECT_NE(p->extent_chain, ext) << "next allocation opens a new extent";
  pool_delete(p);
}

TEST_F(PoolAlloc, ReleaseOlderKeepsOnlyWhatTheLaterListUses) {
  alloc_pool* p = pool_new(1024, 0, nullptr, 0);
  // Three "lists": the first fills two extents, the second starts in the
  // third extent, the third shares that extent.
  pool_take(p, 1000, "l1");
  // Only 24 bytes are left in the first extent, so this opens a second; pos2 is its start + 24.
  pool_take(p, 1000, "l1");
  void* pos2 = pool_position(p, 0);
  pool_take(p, 1000, "l2");
  pool_extent* l2_extent = p->extent_chain;
  void* pos3 = pool_position(p, 0);
  pool_take(p, 16, "l3");
  ASSERT_EQ(chain_length(p), 3);

  // pos2 lies in the second extent, which nothing was taken from after it:
  // that extent goes with the first.
  pool_release_older(p, pos2);
  EXPECT_EQ(chain_length(p), 1);
  EXPECT_EQ(p->extent_chain, l2_extent);

  // pos3 lies in the live extent and l3 took memory after it: nothing older
  // than that extent remains, so nothing more is freed.
  pool_release_older(p, pos3);
  EXPECT_EQ(chain_length(p), 1);
  EXPECT_EQ(p->extent_chain->free_bytes, 1024u - 1000 - 16);

  pool_release_older(p, nullptr);  // "none" is ignored
  // A stack address lies inside no extent's range.
  int outside = 0;
  pool_release_older(p, &outside);  // not in any extent: ignored
  EXPECT_EQ(chain_length(p), 1);
  pool_delete(p);
}

TEST_F(PoolAlloc, ReleaseAtUntouchedLivePositionLeavesOneEmptyExtent) {
  alloc_pool* p = pool_new(512, 0, nullptr, POOLF_HEADER_INSIDE);
  // Usable size is 512 - 32 = 480, and 400 leaves 80, so each take opens a new extent.
  for (int i = 0; i < 5; i++) pool_take(p, 400, "old");
  ASSERT_EQ(chain_length(p), 5);
  // This is the head's start + 80, its current mark, so release resets the head and frees the four
  // older extents.
  void* pos = pool_position(p, 0);
  pool_release_older(p, pos);
  ASSERT_EQ(chain_length(p), 1);
  EXPECT_EQ(p->extent_chain->free_bytes, p->extent_size);
  EXPECT_EQ(p->extent_chain->lost_bytes, 0u);
  pool_delete(p);
}

TEST_F(PoolAlloc, ReleaseAtClosedExtentFreesItWhenNotLive) {
  alloc_pool* p = pool_new(1024, 0, nullptr, 0);
  pool_take(p, 1000, "a");
  // 24 free bytes is under the slack of 100, so the extent closes and its start is returned.
  void* pos = pool_position(p, 100);  // closes the extent: position is its start
  pool_extent* closed = p->extent_chain;
  EXPECT_EQ(pos, closed->start);
  pool_take(p, 8, "b");
  ASSERT_EQ(chain_length(p), 2);
  // The closed extent's mark is its start and it is not the head, so it and anything older are
  // freed.
  pool_release_older(p, pos);
  EXPECT_EQ(chain_length(p), 1);
  EXPECT_NE(p->extent_chain, closed);
  pool_delete(p);
}

}  // namespace
