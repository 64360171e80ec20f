// The generator's half of hard-link groups: choosing a new member when the
// chosen one is dropped, and linking waiting members once their leader is in
// place.
#include "src/delta/hard_links.h"

#include <gtest/gtest.h>

#include "src/delta/generator.h"
#include "src/filelist/hlink_test_support.h"
#include "src/util/log.h"

namespace {

using namespace hlink_test;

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
