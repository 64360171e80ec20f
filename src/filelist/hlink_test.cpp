// Hard-link groups: matching a received list into member chains and carrying
// a group across incremental lists.
#include "src/filelist/hlink.h"

#include <gtest/gtest.h>

#include "src/filelist/hlink_test_support.h"
#include "src/util/exit.h"

namespace {

using namespace hlink_test;

TEST_F(HlinkTest, MatchingChainsMembersInListOrder) {
  settle(false);
  make_list({{"a", 9}, {"b", 4}, {"c", 9}, {"plain", -1}, {"d", 4}, {"e", 9}, {"lone", 2}});
  group_hard_links(flist_run.list_chain_head);
  struct expect {
    const char* name;
    uint32_t flags;
    const char* prev;  // null: -1
  };
  const expect table[] = {
      {"a", EF_HLINK_MEMBER | EF_LINK_LEADER, nullptr},
      {"c", EF_HLINK_MEMBER, "a"},
      {"e", EF_HLINK_MEMBER | EF_LINK_TAIL, "c"},
      {"b", EF_HLINK_MEMBER | EF_LINK_LEADER, nullptr},
      {"d", EF_HLINK_MEMBER | EF_LINK_TAIL, "b"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(flags(t.name) & STATE_BITS, t.flags) << t.name;
    EXPECT_EQ(link_of(t.name), t.prev ? ndx(t.prev) : -1) << t.name;
  }
  // A group with one name in the list is an ordinary file.
  EXPECT_EQ(flags("lone") & STATE_BITS, (uint32_t)EF_LINK_SETTLED);
  EXPECT_EQ(flags("plain") & STATE_BITS, 0u);
}

TEST_F(HlinkTest, IncrementalGroupContinuesInALaterList) {
  settle(true);
  file_list* first = make_list({{"a", 0}, {"b", 0}});
  int gnum = first->base_index;
  for (const char* n : {"a", "b"}) *entry_hlink_group(entry(n)) = gnum;
  group_hard_links(first);
  EXPECT_TRUE(flags("b") & EF_LINK_TAIL);

  file_list* second = make_list({{"c", gnum}, {"d", gnum}});
  group_hard_links(second);
  EXPECT_FALSE(flags("b") & EF_LINK_TAIL) << "the earlier last member is no longer last";
  EXPECT_FALSE(flags("c") & EF_LINK_LEADER);
  EXPECT_EQ(link_of("c"), ndx("b"));
  EXPECT_EQ(link_of("d"), ndx("c"));
  EXPECT_TRUE(flags("d") & EF_LINK_TAIL);
  // The group number stays readable beside the link.
  EXPECT_EQ(*entry_hlink_group(entry("d")), gnum);
  // With incremental lists one name in a list still belongs to a group.
  file_list* third = make_list({{"e", gnum}});
  group_hard_links(third);
  EXPECT_EQ(flags("e") & (EF_HLINK_MEMBER | EF_LINK_TAIL), EF_HLINK_MEMBER | EF_LINK_TAIL);
  EXPECT_EQ(link_of("e"), ndx("d"));
}

#ifndef _WIN32
TEST_F(HlinkTest, GroupNumberBeforeTheListIsAProtocolError) {
  settle(true);
  make_list({{"x", 0}});  // base index 1 with incremental lists
  file_list* list = make_list({{"a", 1}, {"b", 1}});
  EXPECT_EXIT(group_hard_links(list), ::testing::ExitedWithCode(2), "precedes flist start");
}
#endif

}  // namespace
