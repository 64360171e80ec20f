// Hash table: sizing, growth at three quarters, lookups, keys of both widths
// and the fatal cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/filelist/hashtable.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "test_support.h"

namespace {

// Holds the text of every log message routed through capture_message; SetUp clears it, so each
// test's find() calls see only that test's own output.
std::string captured;
// Appends exactly len bytes, so the text need not end at len, and returns true; the other
// arguments are ignored.
bool capture_message(int, const char* text, size_t len, bool) {
  captured.append(text, len);
  return true;
}

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    captured.clear();
    // Routing logs into capture_message lets the debug-line tests inspect output; TearDown puts
    // null back so later tests do not write into this buffer.
    logs.send_to_generator = capture_message;
  }
  void TearDown() override { logs.send_to_generator = nullptr; }
};

TEST_F(HashTable, SizeRoundsUpToPowerOfTwo) {
  struct row {
    int32_t requested, size;
  };
  // Traced rounding: 0 and -5 fall back to the minimum 16, 17 rounds up to 32, 1000 to 1024 and
  // 1025 to 2048, while exact powers of two stay as asked.
  const row rows[] = {{0, 16}, {-5, 16}, {1, 16}, {16, 16}, {17, 32},
                      {1000, 1024}, {1024, 1024}, {1025, 2048}};
  for (const row& r : rows) {
    hashtable* t = hashtable_create(r.requested, false);
    EXPECT_EQ(t->size, r.size) << "requested " << r.requested;
    EXPECT_EQ(t->entries, 0);
    // Matches the 16-byte ht_node size asserted beside the struct.
    EXPECT_EQ(t->node_size, 16);
    hashtable_free(t);
  }
}

TEST_F(HashTable, DebugLinesNameRequestedSizeOnlyWhenItDiffers) {
  levels.debug[DEBUG_HASH] = 1;
  hashtable* t = hashtable_create(1000, true);
  // The requested size is named only because 1000 was rounded to 1024; the 16-node table below
  // gives no "req:" part.
  EXPECT_NE(captured.find("(req: 1000, size: 1024, keys: 64-bit)"), std::string::npos) << captured;
  captured.clear();
  hashtable* u = hashtable_create(16, false);
  EXPECT_NE(captured.find("(size: 16, keys: 32-bit)"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("req:"), std::string::npos);
  captured.clear();
  hashtable_free(u);
  // Freeing also writes a debug line while DEBUG_HASH is on.
  EXPECT_NE(captured.find("destroyed hashtable"), std::string::npos);
  hashtable_free(t);
}

TEST_F(HashTable, InsertAndFind) {
  for (bool wide : {false, true}) {
    hashtable* t = hashtable_create(16, wide);
    std::vector<int> values(300);
    for (int i = 0; i < 300; i++) {
      // Wide keys put i + 1 in the high word, so every key is non-zero and the keys differ above
      // bit 32 (i = 0 gives 1 << 33). Narrow keys are i * 7919 + 1, so i = 0 gives 1 and never the
      // empty-node key 0.
      int64_t key = wide ? ((int64_t)(i + 1) << 33) | i : i * 7919 + 1;
      ht_node* n = hashtable_lookup(t, key, &values[i]);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->data, &values[i]);
    }
    EXPECT_EQ(t->entries, 300);
    // Growth doubles the table whenever an insert finds more than three quarters used. At 256 the
    // limit is 192 and 300 is above it; at 512 the limit is 384, so the table ends at 512.
    EXPECT_EQ(t->size, 512);
    for (int i = 0; i < 300; i++) {
      int64_t key = wide ? ((int64_t)(i + 1) << 33) | i : i * 7919 + 1;
      ht_node* n = hashtable_lookup(t, key, nullptr);
      ASSERT_NE(n, nullptr) << "key " << key;
      EXPECT_EQ(n->data, &values[i]);
      // Present key with data_if_new: the old node comes back unchanged.
      EXPECT_EQ(hashtable_lookup(t, key, &values[0])->data, &values[i]);
    }
    EXPECT_EQ(t->entries, 300);
    hashtable_free(t);
  }
}

TEST_F(HashTable, NarrowTablesCompareLow32Bits) {
  hashtable* t = hashtable_create(16, false);
  int a = 0;
  // 0x500000007 has low word 7 and high word 5; a 32-bit table keeps only the low word, so a
  // lookup of 7 finds this node.
  hashtable_lookup(t, 0x500000007LL, &a);
  ht_node* n = hashtable_lookup(t, 7, nullptr);
  ASSERT_NE(n, nullptr) << "the high word is not part of a 32-bit key";
  EXPECT_EQ(n->data, &a);

  hashtable* w = hashtable_create(16, true);
  hashtable_lookup(w, 0x500000007LL, &a);
  // In a 64-bit table 7 and 0x500000007 are different keys, so 7 is absent.
  EXPECT_EQ(hashtable_lookup(w, 7, nullptr), nullptr);
  EXPECT_NE(hashtable_lookup(w, 0x500000007LL, nullptr), nullptr);
  hashtable_free(t);
  hashtable_free(w);
}

TEST_F(HashTable, GrowsOnlyWhenAboveThreeQuarters) {
  hashtable* t = hashtable_create(16, false);
  int d = 0;
  for (int i = 1; i <= 13; i++) hashtable_lookup(t, i, &d);
  // The limit for 16 nodes is 16 * 3 / 4 = 12, and it is checked before inserting. The 13th insert
  // sees 12 entries, which is not above 12, so the table stays at 16.
  EXPECT_EQ(t->size, 16) << "13th key arrives at 12 entries, which is not above 12";
  EXPECT_EQ(t->entries, 13);

  // A lookup without data never grows.
  EXPECT_NE(hashtable_lookup(t, 5, nullptr), nullptr);
  EXPECT_EQ(hashtable_lookup(t, 99, nullptr), nullptr);
  EXPECT_EQ(t->size, 16);
  EXPECT_EQ(t->entries, 13);

  levels.debug[DEBUG_HASH] = 1;
  // Even a key that is present makes an inserting lookup grow first.
  ht_node* n = hashtable_lookup(t, 5, &d);
  // The 14th inserting lookup sees 13 > 12 and doubles to 32 before it searches; entries stays 13
  // because key 5 was already present.
  EXPECT_EQ(t->size, 32);
  EXPECT_EQ(t->entries, 13);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->key, 5);
  EXPECT_NE(captured.find("growing hashtable"), std::string::npos);
  EXPECT_NE(captured.find("(size: 32, keys: 32-bit)"), std::string::npos) << captured;
  // Every key survives the rehash into 32 nodes.
  for (int i = 1; i <= 13; i++) EXPECT_NE(hashtable_lookup(t, i, nullptr), nullptr) << i;
  hashtable_free(t);
}

TEST_F(HashTable, GrowthKeepsNodesWhoseDataWasCleared) {
  hashtable* t = hashtable_create(16, true);
  int d = 0;
  for (int i = 1; i <= 13; i++) hashtable_lookup(t, i * 1000003LL, &d);
  // Data may be cleared through the returned node; the node keeps its non-zero key, so it still
  // counts as used.
  hashtable_lookup(t, 3 * 1000003LL, nullptr)->data = nullptr;
  hashtable_lookup(t, 777, &d);  // grows
  ASSERT_EQ(t->size, 32);
  ht_node* n = hashtable_lookup(t, 3 * 1000003LL, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->data, nullptr);
  // The 13 earlier keys plus 777; rehashing kept the node whose data is null.
  EXPECT_EQ(t->entries, 14);
  hashtable_free(t);
}

TEST_F(HashTable, CollidingKeysProbeLinearly) {
  // Runs of probing: 700 keys in 1024 nodes, all found again.
  hashtable* t = hashtable_create(1 << 10, false);
  std::vector<int> v(700);
  // Seven hundred is below three quarters of 1024 (768), so the table never grows and all keys
  // stay in the first 1024 nodes.
  for (int i = 0; i < 700; i++) hashtable_lookup(t, (i + 1) * 1024, &v[i]);
  for (int i = 0; i < 700; i++) EXPECT_EQ(hashtable_lookup(t, (i + 1) * 1024, nullptr)->data, &v[i]);
  hashtable_free(t);
}

class HashTableDeathTest : public ::testing::Test {
 protected:
  // No capture sink is installed here; EXPECT_EXIT matches its patterns against the dying
  // process's stderr.
  void SetUp() override { test_support::reset_process_state(); }
};

TEST_F(HashTableDeathTest, FatalCases) {
  // 2^30 + 1 is above HASHTABLE_MAX_SIZE, so creation ends the run with code 22 instead of
  // rounding up to 2^31.
  EXPECT_EXIT(hashtable_create((1 << 30) + 1, false), ::testing::ExitedWithCode(22),
              "hashtable_create: requested size 1073741825 is too large");
  // 0x100000000 has a low word of 0, which in a 32-bit table is the empty-node key.
  EXPECT_EXIT(
      {
        hashtable* t = hashtable_create(16, false);
        hashtable_lookup(t, 0x100000000LL, nullptr);
      },
      ::testing::ExitedWithCode(13), "Internal hashtable error: illegal key supplied!");
  // Key 0 is refused in 64-bit tables as well, because 0 marks empty nodes there too.
  EXPECT_EXIT(
      {
        hashtable* t = hashtable_create(16, true);
        hashtable_lookup(t, 0, nullptr);
      },
      ::testing::ExitedWithCode(13), "illegal key supplied");
}

}  // namespace
