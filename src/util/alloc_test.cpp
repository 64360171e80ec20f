// Allocation limits, growable arrays and index sets.
#include "src/util/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Settings such as max_alloc are global to the process, so every test starts and ends with them
// reset.
class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
};

TEST_F(AllocTest, ZeroFilledAndResized) {
  int* p = new_array0(int, 100);
  for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
  p[99] = 7;
  // Only p[99] is checked after the resize, because a realloc keeps the old contents but does not
  // zero the 900 new ints.
  p = realloc_array(p, int, 1000);
  EXPECT_EQ(p[99], 7);
  std::free(p);
}

TEST_F(AllocTest, LimitWithoutFileReturnsNull) {
  settings.max_alloc = 1 << 20;
  // A count of 2 MiB one-byte items against a 1 MiB limit returns null instead of exiting, because
  // no file is passed.
  EXPECT_EQ(my_alloc(nullptr, 2 << 20, 1, nullptr, 0), nullptr);
  void* ok = my_alloc(nullptr, 1000, 1, nullptr, 0);
  EXPECT_NE(ok, nullptr);
  std::free(ok);
}

#ifndef _WIN32
// EXPECT_EXIT runs the statement in a child process, and the test is left out on Windows. The
// expected message shows the file path relative to the source tree.
TEST_F(AllocTest, LimitEndsTheRunWithCode22) {
  settings.max_alloc = 1 << 20;
  EXPECT_EXIT(new_array(char, 2 << 20), ::testing::ExitedWithCode(22),
              "exceeded --max-alloc=1048576 setting \\(file=src/util/alloc_test.cpp, line=");
}
#endif

TEST_F(AllocTest, ExpandItemList) {
  item_list list;
  for (int i = 0; i < 1000; i++) *(int*)expand_item_list(&list, sizeof(int), "ints", 0) = i;
  EXPECT_EQ(list.count, 1000u);
  // Doubling from 1 reaches 1024, the first power of two that is at least 1000.
  EXPECT_EQ(list.malloced, 1024u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(((int*)list.items)[i], i);
  std::free(list.items);

  item_list stepped;
  expand_item_list(&stepped, 1, "bytes", -10);
  EXPECT_EQ(stepped.malloced, 10u);
  for (int i = 0; i < 10; i++) expand_item_list(&stepped, 1, "bytes", -10);
  // The first call gives capacity 10 with one item. Nine more calls fill it to count 10, and the
  // tenth call finds it full and grows it by 10 to 20.
  EXPECT_EQ(stepped.malloced, 20u);
  std::free(stepped.items);

  item_list up_to;
  expand_item_list(&up_to, 1, "bytes", 64);
  EXPECT_EQ(up_to.malloced, 64u);
  std::free(up_to.items);
}

TEST_F(AllocTest, IndexBitSet) {
  index_bit_set set;
  index_bit_set_init(&set, 400000);
  EXPECT_EQ(index_bit_set_next(&set, -1), -1);
  // These indexes sit on both sides of a word boundary (31, 32), on both sides of a slab boundary
  // (131071, 131072), and at the last valid index.
  for (int i : {5, 31, 32, 131071, 131072, 399999}) index_bit_set_insert(&set, i);
  index_bit_set_insert(&set, 400000);  // out of range: ignored
  int want[] = {5, 31, 32, 131071, 131072, 399999};
  int at = -1;
  for (int w : want) {
    at = index_bit_set_next(&set, at);
    EXPECT_EQ(at, w);
  }
  EXPECT_EQ(index_bit_set_next(&set, at), -1);
  index_bit_set_free(&set);
}

TEST_F(AllocTest, WipeBuffer) {
  char secret[] = "hunter2";
  wipe_buffer(secret, sizeof secret);
  for (char c : secret) EXPECT_EQ(c, 0);
}

}  // namespace
