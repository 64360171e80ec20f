// Hard-link groups: matching a received list into member chains, carrying a
// group across incremental lists, choosing a new member when the chosen one
// is dropped, and linking waiting members once their leader is in place.
#include "src/filelist/hlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/delta/generator.h"
#include "src/protocol/compat_state.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

constexpr uint32_t REG = 0100644;

class HlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    reset_hlink_state();
    settings.preserve_hard_links = 1;
  }
  void TearDown() override {
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_hlink_state();
    reset_flist_state();
    test_support::reset_process_state();
  }

  void settle(bool incremental) {
    flist_wire_params w;
    w.protocol = 31;
    w.incremental = incremental;
    settle_entry_layout(w);
    proto.negotiated_protocol = 31;
    proto.incremental = incremental;
  }

  // A list of (name, group number) pairs; group -1 makes a plain file.
  file_list* make_list(const std::vector<std::pair<std::string, int>>& names) {
    file_list* list = new_flist(0, "test");
    grow_flist(list, (int64_t)names.size());
    for (const auto& [name, group] : names) {
      uint32_t flags = group >= 0 ? (uint32_t)EF_HLINK_MEMBER : 0u;
      file_entry* e = alloc_entry(list, REG, flags, name.size(), -1, "test");
      std::memcpy(e->base_name, name.c_str(), name.size() + 1);
      if (group >= 0) *entry_hlink_group(e) = group;
      append_entry(list, e);
      by_name_[name] = {list, list->count - 1};
    }
    return list;
  }

  file_entry* entry(const std::string& name) {
    auto [list, pos] = by_name_.at(name);
    return list->order[pos];
  }
  int ndx(const std::string& name) {
    auto [list, pos] = by_name_.at(name);
    return list->base_index + pos;
  }
  int link_of(const std::string& name) {
    file_entry* e = entry(name);
    int32_t* p = entry_hlink_prev(e);
    return p ? *p : *entry_hlink_group(e);
  }
  uint32_t flags(const std::string& name) { return entry(name)->flags; }

  std::map<std::string, std::pair<file_list*, int>> by_name_;
};

constexpr uint32_t STATE_BITS = EF_HLINK_MEMBER | EF_LINK_LEADER | EF_LINK_TAIL |
                                EF_LINK_SETTLED | EF_LINK_PENDING | EF_SENT | EF_LINK_DROPPED;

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

// skip_link_member over a group a, b, c whose members are in the given states.
TEST_F(HlinkTest, DroppedMemberHandsOverToAnother) {
  struct skip_case {
    const char* what;
    uint32_t a, b, c;      // extra flags before the skip
    const char* skipped;
    const char* expect;    // member to generate, or null
    uint32_t expect_flags; // state bits it then has
  };
  const skip_case cases[] = {
      {"last of three new names", EF_LINK_PENDING, EF_LINK_PENDING, EF_SENT, "c", "b",
       EF_HLINK_MEMBER | EF_LINK_TAIL | EF_LINK_PENDING},
      {"prior member already transferring", EF_LINK_PENDING, EF_SENT, EF_SENT, "c", nullptr, 0},
      {"prior member done", 0, EF_LINK_SETTLED, EF_SENT, "c", nullptr, 0},
      {"a middle name that was never requested", EF_LINK_PENDING, 0, 0, "b", nullptr, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    settle(false);
    by_name_.clear();
    make_list({{"a", 1}, {"b", 1}, {"c", 1}});
    group_hard_links(flist_run.list_chain_head);
    entry("a")->flags |= (uint16_t)k.a;
    entry("b")->flags |= (uint16_t)k.b;
    entry("c")->flags |= (uint16_t)k.c;
    file_list* l = nullptr;
    int got = skip_link_member(entry(k.skipped), &l);
    EXPECT_TRUE(flags(k.skipped) & EF_LINK_DROPPED);
    if (!k.expect) {
      EXPECT_EQ(got, -1);
      continue;
    }
    ASSERT_EQ(got, ndx(k.expect));
    EXPECT_EQ(l, flist_run.list_chain_head);
    EXPECT_EQ(flags(k.expect) & STATE_BITS, k.expect_flags);
  }
}

TEST_F(HlinkTest, FailedSentMemberPassesItsWaitersToTheFirstOfThem) {
  settle(false);
  make_list({{"a", 1}, {"b", 1}, {"c", 1}});
  group_hard_links(flist_run.list_chain_head);
  // a was requested; b and c found it sent and wait for it.
  entry("a")->flags |= EF_SENT;
  ASSERT_EQ(check_link_member(entry("b"), ndx("b"), "b", -1, nullptr, false, LC_NONE), 1);
  ASSERT_EQ(check_link_member(entry("c"), ndx("c"), "c", -1, nullptr, false, LC_NONE), 1);
  EXPECT_EQ(flags("c") & (EF_SENT | EF_LINK_PENDING), EF_SENT | EF_LINK_PENDING);
  file_list* l = nullptr;
  int got = skip_link_member(entry("a"), &l);
  ASSERT_GE(got, 0);
  const std::string chosen = got == ndx("b") ? "b" : "c";
  ASSERT_EQ(got, ndx(chosen));
  // It leads now and will be requested itself: no longer waiting on a send.
  EXPECT_EQ(flags(chosen) & (EF_LINK_LEADER | EF_LINK_TAIL | EF_SENT),
            EF_LINK_LEADER | EF_LINK_TAIL);
  // The other waiter hangs off it and is linked when it is in place.
  const std::string other = chosen == "b" ? "c" : "b";
  EXPECT_EQ(link_of(chosen), ndx(other));
}

TEST_F(HlinkTest, FinishingLinksWaitingMembersButNotDroppedOnes) {
  test_support::temp_dir dir;
  ASSERT_EQ(sys::chdir(dir.path().c_str()), 0);
  settle(false);
  make_list({{"a", 1}, {"b", 1}, {"kept", 1}, {"c", 1}});
  group_hard_links(flist_run.list_chain_head);
  test_support::write_file("c", "the transferred data");
  test_support::write_file("kept", "a newer file that --update kept");
  for (const char* n : {"a", "b"}) entry(n)->flags |= EF_LINK_PENDING;
  entry("kept")->flags |= EF_LINK_DROPPED;
  entry("c")->flags |= EF_SENT;
  finish_link_group(entry("c"), "c", ndx("c"), nullptr, false, LC_NONE, -1);

  sys::file_stat c, a, b, kept;
  ASSERT_EQ(sys::lstat("c", &c), 0);
  ASSERT_EQ(sys::lstat("a", &a), 0);
  ASSERT_EQ(sys::lstat("b", &b), 0);
  ASSERT_EQ(sys::lstat("kept", &kept), 0);
  EXPECT_EQ(a.ino, c.ino);
  EXPECT_EQ(b.ino, c.ino);
  EXPECT_NE(kept.ino, c.ino);
  EXPECT_EQ(c.nlink, 3u);
  EXPECT_EQ(test_support::read_file("kept"), "a newer file that --update kept");
  for (const char* n : {"a", "b"}) {
    EXPECT_EQ(flags(n) & (EF_LINK_SETTLED | EF_LINK_PENDING), (uint32_t)EF_LINK_SETTLED) << n;
    EXPECT_EQ(link_of(n), ndx("c")) << n;
  }
  EXPECT_EQ(flags("c") & (EF_LINK_SETTLED | EF_LINK_LEADER), EF_LINK_SETTLED | EF_LINK_LEADER);

  // A member checked later whose prior member is settled is linked to the
  // group's leader, replacing the different file at its name.
  file_entry* late = entry("kept");
  late->flags &= (uint16_t)~EF_LINK_DROPPED;
  *entry_hlink_group(late) = ndx("b");
  EXPECT_EQ(check_link_member(late, ndx("kept"), "kept", 0, &kept, false, LC_NONE), 1);
  ASSERT_EQ(sys::lstat("kept", &kept), 0);
  EXPECT_EQ(kept.ino, c.ino);
  EXPECT_EQ(test_support::read_file("kept"), "the transferred data");
  EXPECT_EQ(link_of("kept"), ndx("c"));
  ASSERT_EQ(sys::chdir("/"), 0);
}

}  // namespace
