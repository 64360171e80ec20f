// Tests of the output categories: word lists, priorities, ladders and caps.
#include "src/options/output_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/util/role_state.h"
#include "test_support.h"

namespace {

class output_levels_test : public ::testing::Test {
 protected:
  // The levels and priorities are process-wide, so every test starts and ends from the reset
  // state.
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
};

// Copies the global array into a vector, so a whole table can be compared in one assertion.
std::vector<int> info_levels() { return std::vector<int>(levels.info, levels.info + COUNT_INFO); }
std::vector<int> debug_levels() { return std::vector<int>(levels.debug, levels.debug + COUNT_DEBUG); }

struct words_case {
  const char* words;
  // Pairs of category and level. Any category not listed is expected at 0.
  std::vector<std::pair<info_category, int>> expected;  // every other category at 0
};

TEST_F(output_levels_test, info_word_lists) {
  // "flist9" is clamped to the maximum of 4. The empty word in ",," is skipped. "NONE5" ignores
  // its digits. Mixed case still matches.
  const words_case cases[] = {
      {"all", {{INFO_BACKUP, 1}, {INFO_COPY, 1}, {INFO_DEL, 1}, {INFO_FLIST, 1}, {INFO_MISC, 1},
               {INFO_MOUNT, 1}, {INFO_NAME, 1}, {INFO_NONREG, 1}, {INFO_PROGRESS, 1},
               {INFO_REMOVE, 1}, {INFO_SKIP, 1}, {INFO_STATS, 1}, {INFO_SYMSAFE, 1}}},
      {"flist9", {{INFO_FLIST, 4}}},
      {"FLIST", {{INFO_FLIST, 1}}},
      {"Flist2,,name3", {{INFO_FLIST, 2}, {INFO_NAME, 3}}},
      {"all,none,name2", {{INFO_NAME, 2}}},
      {"name2,name0", {}},
      {"NONE5", {}},
      {"", {}},
      {",", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // A reset is needed for each case, because earlier cases leave levels behind that the next
    // case would not overwrite.
    test_support::reset_process_state();
    set_info_words(c.words, LEVEL_PRIORITY_USER);
    std::vector<int> expected(COUNT_INFO, 0);
    for (const auto& e : c.expected) expected[e.first] = e.second;
    EXPECT_EQ(info_levels(), expected);
  }
  test_support::reset_process_state();
  set_info_words("ALL2", LEVEL_PRIORITY_USER);
  EXPECT_EQ(info_levels(), std::vector<int>(COUNT_INFO, 2));
  set_debug_words("all4", LEVEL_PRIORITY_USER);
  EXPECT_EQ(debug_levels(), std::vector<int>(COUNT_DEBUG, 4));
}

TEST_F(output_levels_test, a_lower_priority_never_overrides) {
  // FLIST set to 0 by the user survives the implied ladder. NAME, which the user did not set,
  // still reaches 2 from the ladder.
  set_info_words("flist0", LEVEL_PRIORITY_USER);
  levels_for_verbosity(2);
  EXPECT_EQ(levels.info[INFO_FLIST], 0);
  EXPECT_EQ(levels.info[INFO_NAME], 2);
  // The other order gives the same result.
  test_support::reset_process_state();
  levels_for_verbosity(2);
  set_info_words("flist0", LEVEL_PRIORITY_USER);
  EXPECT_EQ(levels.info[INFO_FLIST], 0);
  // Equal priorities: the later setter wins.
  set_info_words("flist3", LEVEL_PRIORITY_USER);
  EXPECT_EQ(levels.info[INFO_FLIST], 3);
  EXPECT_EQ(levels.info_priority[INFO_FLIST], LEVEL_PRIORITY_USER);
}

TEST_F(output_levels_test, verbosity_ladders) {
  // A negative verbosity runs no rung.
  levels_for_verbosity(-1);
  EXPECT_EQ(info_levels(), std::vector<int>(COUNT_INFO, 0));

  levels_for_verbosity(0);
  std::vector<int> expected(COUNT_INFO, 0);
  expected[INFO_NONREG] = 1;
  EXPECT_EQ(info_levels(), expected);
  EXPECT_EQ(debug_levels(), std::vector<int>(COUNT_DEBUG, 0));

  test_support::reset_process_state();
  levels_for_verbosity(2);
  // The expected vector already holds NONREG at 1 from verbosity 0. Verbosity 2 adds the rest, and
  // MISC and NAME reach 2 through "MISC2" and "NAME2".
  for (info_category c : {INFO_COPY, INFO_DEL, INFO_FLIST, INFO_STATS, INFO_SYMSAFE, INFO_NONREG,
                          INFO_BACKUP, INFO_MOUNT, INFO_REMOVE, INFO_SKIP})
    expected[c] = 1;
  expected[INFO_MISC] = expected[INFO_NAME] = 2;
  EXPECT_EQ(info_levels(), expected);
  std::vector<int> dexpected(COUNT_DEBUG, 0);
  for (debug_category c : {DEBUG_BIND, DEBUG_CMD, DEBUG_CONNECT, DEBUG_DEL, DEBUG_DELTASUM,
                           DEBUG_DUP, DEBUG_FILTER, DEBUG_FLIST, DEBUG_ICONV})
    dexpected[c] = 1;
  EXPECT_EQ(debug_levels(), dexpected);

  test_support::reset_process_state();
  levels_for_verbosity(5);
  std::vector<int> five_info = info_levels(), five_debug = debug_levels();
  // DELTASUM climbs one level per rung from 2 to 5 and ends at 4. IO appears in no ladder, so it
  // stays 0.
  EXPECT_EQ(levels.debug[DEBUG_DELTASUM], 4);
  EXPECT_EQ(levels.debug[DEBUG_FLIST], 4);
  EXPECT_EQ(levels.debug[DEBUG_CHDIR], 1);
  EXPECT_EQ(levels.debug[DEBUG_IO], 0);
  test_support::reset_process_state();
  // Verbosities above 5 are clamped to the top rung, so 7 matches 5.
  levels_for_verbosity(7);
  EXPECT_EQ(info_levels(), five_info);
  EXPECT_EQ(debug_levels(), five_debug);
}

TEST_F(output_levels_test, cap_lowers_to_what_a_verbosity_grants) {
  set_info_words("name2,progress2", LEVEL_PRIORITY_USER);
  levels_for_verbosity(3);
  std::vector<int> before_info = info_levels(), before_debug = debug_levels();
  // Any verbosity above 5 returns before capping anything.
  cap_levels_for_verbosity(6);
  EXPECT_EQ(info_levels(), before_info);
  EXPECT_EQ(debug_levels(), before_debug);

  // Rungs 0 and 1 grant NAME only level 1, so the user's 2 drops to 1. PROGRESS appears in no
  // ladder, so it drops to 0. Debug rungs 0 and 1 are empty, so every debug level becomes 0.
  cap_levels_for_verbosity(1);
  EXPECT_EQ(levels.info[INFO_NAME], 1);
  EXPECT_EQ(levels.info[INFO_PROGRESS], 0);
  EXPECT_EQ(levels.info[INFO_NONREG], 1);
  EXPECT_EQ(debug_levels(), std::vector<int>(COUNT_DEBUG, 0));

  // Negative levels stay; a negative verbosity grants nothing.
  test_support::reset_process_state();
  levels_for_verbosity(1);
  levels.info[INFO_SKIP] = -2;
  // A negative verbosity leaves every limit at 0. The -2 is already below its limit and is kept.
  cap_levels_for_verbosity(-1);
  std::vector<int> expected(COUNT_INFO, 0);
  expected[INFO_SKIP] = -2;
  EXPECT_EQ(info_levels(), expected);
}

TEST_F(output_levels_test, negation_silences_and_restores) {
  levels_for_verbosity(2);
  std::vector<int> info = info_levels(), debug = debug_levels();
  negate_output_levels();
  EXPECT_FALSE(info_gte(INFO_NAME, 1));
  EXPECT_FALSE(debug_gte(DEBUG_CMD, 1));
  // The value -2 is NAME's level 2 from the ladder, negated.
  EXPECT_EQ(levels.info[INFO_NAME], -2);
  negate_output_levels();
  EXPECT_EQ(info_levels(), info);
  EXPECT_EQ(debug_levels(), debug);
}

TEST_F(output_levels_test, unknown_words_are_ignored_by_a_server) {
  role.am_server = 1;
  // "bogus" is unknown and "3" starts with a digit. Both are skipped on a server, while "name2"
  // still applies.
  set_info_words("bogus,name2,3", LEVEL_PRIORITY_USER);
  EXPECT_EQ(levels.info[INFO_NAME], 2);
}

// The word list as the help shows it for each ladder level.
std::string ladder_text(const category_table& t, int v) {
  // The help priority keeps describe_levels from skipping these entries as implied.
  signed char lev[COUNT_DEBUG] = {};
  unsigned char prio[COUNT_DEBUG] = {};
  set_levels_from_words(t, lev, prio, t.ladder[v], LEVEL_PRIORITY_HELP);
  return describe_levels(t, lev, prio, WHERE_ALL);
}

TEST_F(output_levels_test, describing_levels) {
  // The names come out in table order, so CONNECT comes before CMD even though the ladder text
  // lists them the other way.
  EXPECT_EQ(ladder_text(debug_categories, 2), "BIND,CONNECT,CMD,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV");
  EXPECT_EQ(ladder_text(debug_categories, 0), "");
  EXPECT_EQ(ladder_text(info_categories, 0), "NONREG");
  EXPECT_EQ(ladder_text(info_categories, 2), "BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP");

  // Only what was set above the implied priority is described.
  levels_for_verbosity(3);
  // Everything here came from the ladder at the implied priority, so nothing is described.
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_ALL), "");
  set_info_words("name2,progress0", LEVEL_PRIORITY_USER);
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_ALL),
            "NAME2,PROGRESS0");
  // PROGRESS only exists on the client.
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority,
                            WHERE_SERVER | WHERE_RECEIVER),
            "NAME2");

  // With every category set, the common level becomes a prefix.
  test_support::reset_process_state();
  set_info_words("all,name2,del0", LEVEL_PRIORITY_USER);
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_ALL),
            "ALL,DEL0,NAME2");
  set_info_words("none,stats3", LEVEL_PRIORITY_USER);
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_ALL),
            "NONE,STATS3");
  set_info_words("all3", LEVEL_PRIORITY_USER);
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_ALL), "ALL3");
  // Five of a side sharing a level are enough; fewer are listed one by one.
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_SENDER), "ALL3");
  EXPECT_EQ(describe_levels(info_categories, levels.info, levels.info_priority, WHERE_CLIENT),
            "FLIST3,PROGRESS3,STATS3");
}

TEST_F(output_levels_test, remote_info_option_names_the_far_side_categories) {
  // Nothing has been set by the user yet, so no option is produced.
  EXPECT_EQ(make_remote_info_option(true), "");
  set_info_words("progress2,remove,del2,stats3", LEVEL_PRIORITY_USER);
  // Pushing: the server receives (DEL) and reports statistics (STATS).
  EXPECT_EQ(make_remote_info_option(true), "--info=DEL2,STATS3");
  // Pulling: the server sends (REMOVE).
  EXPECT_EQ(make_remote_info_option(false), "--info=REMOVE,STATS3");
  role.am_server = 1;
  // On a server the far side is the client. Pulling makes it the sender, so the mask is client or
  // sender, which takes in PROGRESS (1), REMOVE (4) and STATS (3) but not DEL (8).
  EXPECT_EQ(make_remote_info_option(false), "--info=PROGRESS2,REMOVE,STATS3");
}

#if GTEST_HAS_DEATH_TEST
TEST_F(output_levels_test, unknown_words_end_a_client) {
  // Exit code 1 is the syntax exit. "name" is applied before "bogus" ends the process.
  EXPECT_EXIT(set_info_words("name,bogus2", LEVEL_PRIORITY_USER), ::testing::ExitedWithCode(1),
              "Unknown --info item: \"bogus\"");
  EXPECT_EXIT(set_debug_words("7", LEVEL_PRIORITY_USER), ::testing::ExitedWithCode(1),
              "Unknown --debug item: \"7\"");
  // A prefix of a name is not accepted, because names are matched by full length.
  EXPECT_EXIT(set_info_words("nam", LEVEL_PRIORITY_USER), ::testing::ExitedWithCode(1),
              "Unknown --info item: \"nam\"");
}

TEST_F(output_levels_test, malformed_tables_are_internal_errors) {
  std::vector<output_category> items(info_categories.items, info_categories.items + COUNT_INFO);
  category_table shorter = info_categories;
  shorter.count = COUNT_INFO - 1;
  EXPECT_EXIT(check_category_table(shorter), ::testing::ExitedWithCode(4),
              "internal error: COUNT_INFO is wrong! \\(12 != 13\\)");
  // After the swap, index 3 holds MISC, whose position is 4, so the check stops there.
  std::swap(items[3], items[4]);
  category_table swapped = info_categories;
  swapped.items = items.data();
  EXPECT_EXIT(check_category_table(swapped), ::testing::ExitedWithCode(4),
              "internal error on INFO_MISC: 4 != 3");
  // The real tables pass the check without exiting.
  check_category_table(info_categories);
  check_category_table(debug_categories);
}
#endif

}  // namespace
