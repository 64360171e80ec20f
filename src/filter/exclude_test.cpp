// Tests of rule parsing, matching, rule files and the checks of announced names.
#include "src/filter/exclude.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filter/filter_test_support.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

using filter_testing::literal_rx;
using filter_testing::render;

namespace {

// Exercises the filter code through its public functions against the shared filters, settings,
// paths, role and levels records, which the tests set by hand before each call. Most tests parse
// rule texts into filters.main_rules, module_rules or implied_rules and compare the render() text,
// in which rules are joined by "|" and an empty list is "". Others check match_rule_list and
// is_filtered_out results, or the exit code and message of a run that EXPECT_RUN_EXITS ends.
// Table-driven tests call reset_filter_rules before each row, because parsing appends to the
// shared list and bumps shared counters. Tests that need an ending run return early through
// SKIP_WITHOUT_EXIT_TESTS where that cannot be checked.
class rule_parsing : public filter_testing::filter_fixture {};

// One row: every text is parsed in order into main_rules with the same template flags and PF_
// bits, and the whole list must render as expected.
struct parse_case {
  std::vector<const char*> texts;
  uint32_t template_flags;
  int pf;
  const char* expected;  // render() of main_rules
};

TEST_F(rule_parsing, rule_kinds_modifiers_and_forms) {
  const parse_case cases[] = {
      // Names and single characters.
      {{"- *.o"}, 0, 0, "- *.o"},
      {{"exclude *.o"}, 0, 0, "- *.o"},
      {{"+ foo"}, 0, 0, "+ foo"},
      {{"include foo"}, 0, 0, "+ foo"},
      {{"include_foo"}, 0, 0, "+ foo"},
      {{"exclude\tfoo"}, 0, 0, "- foo"},
      {{"H foo", "S bar"}, 0, 0, "-s foo|+s bar"},
      {{"hide foo", "show bar"}, 0, 0, "-s foo|+s bar"},
      {{"P foo", "R bar"}, 0, 0, "-r foo|+r bar"},
      {{"protect foo", "risk bar"}, 0, 0, "-r foo|+r bar"},
      // Modifiers, with and without a comma.
      {{"-/ foo"}, 0, 0, "-/ foo"},
      {{"-,/ foo"}, 0, 0, "-/ foo"},
      {{"exclude,/ foo"}, 0, 0, "-/ foo"},
      {{"-! *.c"}, 0, 0, "-! *.c"},
      {{"-p foo", "-x user.*", "-sr both"}, 0, 0, "-p foo|-x user.*|-sr both"},
      {{"+s foo", "+r bar"}, 0, 0, "+s foo|+r bar"},
      {{"-_foo"}, 0, 0, "- foo"},
      // Trailing "/" means directories only.
      {{"- foo/"}, 0, 0, "- foo/"},
      {{"- /"}, 0, 0, "- /"},
      // Dir-merge rules keep their modifiers.
      {{":n- .ignore"}, 0, 0, ":n- .ignore"},
      {{"dir-merge,nw+ .keep"}, 0, 0, ":nw+ .keep"},
      {{":e .f"}, 0, 0, "- .f|: .f"},
      {{"dir-merge,e sub/.f"}, 0, 0, "- .f|: sub/.f"},
      {{":C"}, 0, 0, ":C .cvsignore"},
      // Clear rules.
      {{"- a", "- b", "!", "- c"}, 0, 0, "- c"},
      {{"- a", "clear"}, 0, 0, ""},
      {{"- a", "! "}, 0, 0, ""},
      // Old-prefix form (--exclude / --include, old peers).
      {{"foo"}, 0, PF_OLD_PREFIXES, "- foo"},
      {{"+ foo", "- bar"}, 0, PF_OLD_PREFIXES, "+ foo|- bar"},
      {{"- + foo"}, 0, PF_OLD_PREFIXES, "- + foo"},
      {{"-foo"}, 0, PF_OLD_PREFIXES, "- -foo"},
      {{"foo"}, RULE_INCLUDE, PF_OLD_PREFIXES, "+ foo"},
      {{"- foo"}, RULE_INCLUDE, PF_OLD_PREFIXES, "- foo"},
      {{"a", "!", "b"}, 0, PF_OLD_PREFIXES, "- b"},
      {{"!x"}, 0, PF_OLD_PREFIXES, "- !x"},
      // Word splitting.
      {{"  - a   + b\t-/ c  "}, RULE_WORD_SPLIT, 0, "- a|+ b|-/ c"},
      {{"- a ! - b"}, RULE_WORD_SPLIT, 0, "- b"},
      {{"x y"}, RULE_WORD_SPLIT | RULE_NO_PREFIXES, 0, "- x|- y"},
      {{"x y"}, RULE_WORD_SPLIT | RULE_NO_PREFIXES | RULE_INCLUDE, 0, "+ x|+ y"},
      // Templates pass their side and some flags.
      {{"- foo"}, RULE_SENDER, 0, "-s foo"},
      {{"+ foo"}, RULE_RECEIVER | RULE_PERISHABLE | RULE_ANCHORED, 0, "+/rp foo"},
      // Parse options of the daemon's lists.
      {{"- foo/bar", "- /top", "- plain"}, 0, PF_ABS_IF_SLASH, "-/ foo/bar|-/ /top|- plain"},
      {{"- dir/", "+ keep/"}, 0, PF_DIR_TO_TSTAR, "- dir/***|+ keep/"},
  };
  for (const parse_case& c : cases) {
    // Without the reset, a row would render the rules of earlier rows too, and a dir-merge name
    // seen before would be dropped as a duplicate.
    reset_filter_rules();
    for (const char* t : c.texts) parse_rule_text(&filters.main_rules, t, c.template_flags, c.pf);
    // texts[0] in the failure message identifies which row broke.
    EXPECT_EQ(render(filters.main_rules), c.expected) << c.texts[0];
  }
}

TEST_F(rule_parsing, wildcard_analysis_and_slash_count) {
  struct {
    const char* text;
    uint32_t flags;
    int slashes;
  } cases[] = {
      {"- foo", 0, 0},
      {"- a/b/c", 0, 2},
      {"- *.o", RULE_HAS_WILD, 0},
      {"- [ab]", RULE_HAS_WILD, 0},
      {"- a?", RULE_HAS_WILD, 0},
      {"- a/**/b", RULE_HAS_WILD | RULE_HAS_DSTAR, 2},
      {"- **/b", RULE_HAS_WILD | RULE_HAS_DSTAR | RULE_DSTAR_FIRST, 1},
      {"- dir/***", RULE_HAS_WILD | RULE_HAS_DSTAR | RULE_TSTAR_LAST, 1},
      {"- dir/", RULE_DIR_ONLY, 0},
  };
  // Masking keeps the comparison to the analysis bits, since the rule also carries kind and side
  // bits in rflags.
  const uint32_t analysed = RULE_HAS_WILD | RULE_HAS_DSTAR | RULE_DSTAR_FIRST | RULE_TSTAR_LAST |
                            RULE_DIR_ONLY;
  for (const auto& c : cases) {
    reset_filter_rules();
    parse_rule_text(&filters.main_rules, c.text, 0, 0);
    // An empty list here ends the whole test, not just the row, because the next lines dereference
    // head.
    ASSERT_NE(filters.main_rules.head, nullptr);
    EXPECT_EQ(filters.main_rules.head->rflags & analysed, c.flags) << c.text;
    EXPECT_EQ(filters.main_rules.head->u.slash_count, c.slashes) << c.text;
  }
}

// With delete_excluded, plain "-" and "+" rules become sender-only ("-s", "+s"), while protect
// rules (either "-r" or "P") and dir-merge rules keep their form.
TEST_F(rule_parsing, delete_excluded_makes_plain_rules_sender_only) {
  settings.delete_excluded = 1;
  parse_rule_text(&filters.main_rules, "- a", 0, 0);
  parse_rule_text(&filters.main_rules, "+ b", 0, 0);
  parse_rule_text(&filters.main_rules, "-r c", 0, 0);
  parse_rule_text(&filters.main_rules, "P d", 0, 0);
  parse_rule_text(&filters.main_rules, ": .f", 0, 0);
  EXPECT_EQ(render(filters.main_rules), "-s a|+s b|-r c|-r d|: .f");
}

// trust_sender_filter turns on as soon as a dir-merge rule is parsed; the announced-name test
// further down relies on this to skip the rule check. saw_xattr_rule turns on with the first "x"
// modifier.
TEST_F(rule_parsing, dir_merge_sets_trust_and_xattr_rules_are_noted) {
  EXPECT_EQ(filters.trust_sender_filter, 0);
  parse_rule_text(&filters.main_rules, "- a", 0, 0);
  EXPECT_EQ(filters.trust_sender_filter, 0);
  parse_rule_text(&filters.main_rules, ": .f", 0, 0);
  EXPECT_EQ(filters.trust_sender_filter, 1);
  EXPECT_EQ(filters.saw_xattr_rule, 0);
  parse_rule_text(&filters.main_rules, "-x user.x", 0, 0);
  EXPECT_EQ(filters.saw_xattr_rule, 1);
}

// Duplicates are judged by the last component, so ":n sub/.f" repeats ".f" and is dropped even
// though its modifiers differ. dir_merge_count counts only the kept rules.
TEST_F(rule_parsing, duplicate_dir_merge_names_are_ignored) {
  parse_rule_text(&filters.main_rules, ": .f", 0, 0);
  parse_rule_text(&filters.main_rules, ":n sub/.f", 0, 0);
  parse_rule_text(&filters.main_rules, ": .g", 0, 0);
  EXPECT_EQ(render(filters.main_rules), ": .f|: .g");
  EXPECT_EQ(filters.dir_merge_count, 2);
  // Clearing the list retires its dir-merge rules.
  parse_rule_text(&filters.main_rules, "!", 0, 0);
  EXPECT_EQ(filters.dir_merge_count, 0);
  parse_rule_text(&filters.main_rules, ": .f", 0, 0);
  EXPECT_EQ(render(filters.main_rules), ": .f");
}

// A 1024-byte pattern is dropped with a message on stderr that quotes it, and a 1023-byte one is
// kept, so the longest pattern kept is 1023 bytes.
TEST_F(rule_parsing, over_long_patterns_are_discarded) {
  std::string long_pattern(1024, 'a');
  std::string ok_pattern(1023, 'a');
  testing::internal::CaptureStderr();
  parse_rule_text(&filters.main_rules, ("- " + long_pattern).c_str(), 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(filters.main_rules.head, nullptr);
  EXPECT_NE(err.find("discarding over-long filter: " + long_pattern), std::string::npos);
  parse_rule_text(&filters.main_rules, ("- " + ok_pattern).c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- " + ok_pattern);
}

// At debug level 1 only a rule with trailing white space is reported, so "- bar" prints nothing;
// at level 2 every added rule is reported. The "[client]" tag is the role the fixture leaves in
// place.
TEST_F(rule_parsing, trailing_white_space_caution) {
  levels.debug[DEBUG_FILTER] = 1;
  testing::internal::CaptureStdout();
  parse_rule_text(&filters.main_rules, "- foo ", 0, 0);
  parse_rule_text(&filters.main_rules, "- bar", 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[client] add_rule(- foo ) -- CAUTION: trailing whitespace!\n");
  levels.debug[DEBUG_FILTER] = 2;
  testing::internal::CaptureStdout();
  parse_rule_text(&filters.main_rules, "- baz", 0, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[client] add_rule(- baz)\n");
}

// One malformed rule: the text, the template it is parsed under, and the message that must appear
// when the run ends.
struct error_case {
  const char* text;
  uint32_t template_flags;
  int pf;
  const char* message;
};

// Positions count from 0 in the whole text: in "protect,r foo" the 'r' is at index 8, after the
// seven letters and the comma. 'e', 'n' and 'w' are rejected on plain rules, a merge rule takes
// only one kind sign, "P" takes no side modifier, and under RULE_WORD_SPLIT the message shows only
// the word that failed ("-").
TEST_F(rule_parsing, malformed_rules_end_the_run_with_code_1) {
  // Every row ends the run, so the test is skipped where an ending run cannot be checked.
  SKIP_WITHOUT_EXIT_TESTS();
  const error_case cases[] = {
      {"x foo", 0, 0, "Unknown filter rule: x foo"},
      {"excludes foo", 0, 0, "Unknown filter rule: excludes foo"},
      {"Hide foo", 0, 0, "invalid modifier 'i' at position 1 in filter rule: Hide foo"},
      {"-z foo", 0, 0, "invalid modifier 'z' at position 1 in filter rule: -z foo"},
      {"-,/z foo", 0, 0, "invalid modifier 'z' at position 3 in filter rule: -,/z foo"},
      {"-e foo", 0, 0, "invalid modifier 'e' at position 1 in filter rule: -e foo"},
      {"+n foo", 0, 0, "invalid modifier 'n' at position 1 in filter rule: +n foo"},
      {"-w foo", 0, 0, "invalid modifier 'w' at position 1 in filter rule: -w foo"},
      {"-+ foo", 0, 0, "invalid modifier '+' at position 1 in filter rule: -+ foo"},
      {".! foo", 0, 0, "invalid modifier '!' at position 1 in filter rule: .! foo"},
      {".+- foo", 0, 0, "invalid modifier '-' at position 2 in filter rule: .+- foo"},
      {".C+ foo", 0, 0, "invalid modifier '+' at position 2 in filter rule: .C+ foo"},
      {"HC foo", 0, 0, "invalid modifier 'C' at position 1 in filter rule: HC foo"},
      {"Ps foo", 0, 0, "invalid modifier 's' at position 1 in filter rule: Ps foo"},
      {"protect,r foo", 0, 0, "invalid modifier 'r' at position 8 in filter rule: protect,r foo"},
      {":s .f", 0, 0, "invalid modifier 's' at position 1 in filter rule: :s .f"},
      {"!x", 0, 0, "'!' rule has trailing characters: !x"},
      {"clear x", 0, 0, "'!' rule has trailing characters: clear x"},
      {"-", 0, 0, "unexpected end of filter rule: -"},
      {"- ", 0, 0, "unexpected end of filter rule: - "},
      {"exclude", 0, 0, "unexpected end of filter rule: exclude"},
      {"merge", 0, 0, "unexpected end of filter rule: merge"},
      {"- foo -", RULE_WORD_SPLIT, 0, "unexpected end of filter rule: -"},
      {"-s foo", RULE_RECEIVER, 0,
       "specified-side merge file contains specified-side filter: -s foo"},
  };
  for (const error_case& c : cases) {
    // SCOPED_TRACE labels any failure with the row's rule text.
    SCOPED_TRACE(c.text);
    EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, c.text, c.template_flags, c.pf), 1,
                     literal_rx(c.message));
  }
}

// ---- matching ----------------------------------------------------------------------

class rule_matching : public filter_testing::filter_fixture {};

// One match row: the rules are parsed in order, and name of the given IS_ kind must give 1
// (include), -1 (exclude) or 0 (no rule matched).
struct match_case {
  std::vector<const char*> rules;
  const char* name;
  int kind;
  int expected;
};

TEST_F(rule_matching, first_match_evaluation) {
  const int F = IS_FILE_NAME, D = IS_DIR_NAME, X = IS_XATTR_NAME;
  const match_case cases[] = {
      // Last component only, at any depth.
      {{"- *.o"}, "a.o", F, -1},
      {{"- *.o"}, "x/y/a.o", F, -1},
      {{"- *.o"}, "a.c", F, 0},
      {{"- *.o"}, "a.o/b", F, 0},
      // A leading "/" anchors to the transfer root.
      {{"- /*.o"}, "a.o", F, -1},
      {{"- /*.o"}, "x/a.o", F, 0},
      {{"- /*.o"}, "/a.o", F, -1},
      // Directory-only rules.
      {{"- foo/"}, "foo", D, -1},
      {{"- foo/"}, "x/foo", D, -1},
      {{"- foo/"}, "foo", F, 0},
      {{"-! foo/"}, "foo", F, -1},
      // Keep directories, exclude everything else.
      {{"+ */", "- *"}, "x", D, 1},
      {{"+ */", "- *"}, "a/b", D, 1},
      {{"+ */", "- *"}, "x", F, -1},
      // Negation.
      {{"-! *.c"}, "a.c", F, 0},
      {{"-! *.c"}, "a.h", F, -1},
      {{"-! *.c"}, "d", D, -1},
      // Literal patterns end at a component boundary.
      {{"- foo"}, "foo", F, -1},
      {{"- foo"}, "a/foo", F, -1},
      {{"- foo"}, "afoo", F, 0},
      {{"- a/b"}, "a/b", F, -1},
      {{"- a/b"}, "x/a/b", F, -1},
      {{"- a/b"}, "xa/b", F, 0},
      {{"- a/b"}, "b", F, 0},
      {{"- /a/b"}, "a/b", F, -1},
      {{"- /a/b"}, "x/a/b", F, 0},
      // Wildcards with slashes match the last slash_count+1 elements.
      {{"- a/*/c"}, "a/x/c", F, -1},
      {{"- a/*/c"}, "z/a/x/c", F, -1},
      {{"- a/*/c"}, "a/x/y/c", F, 0},
      // "**" matches anywhere and across "/".
      {{"- a/**/c"}, "a/x/y/c", F, -1},
      {{"- a/**/c"}, "z/a/x/c", F, -1},
      {{"- **/c"}, "c", F, -1},
      {{"- **/c"}, "x/y/c", F, -1},
      {{"- **/c"}, "x/yc", F, 0},
      {{"- /a/**"}, "a/x/y", F, -1},
      {{"- /a/**"}, "b/a/x", F, 0},
      // A trailing "***" also matches the directory itself.
      {{"- foo/***"}, "foo", D, -1},
      {{"- foo/***"}, "foo/x/y", F, -1},
      {{"- foo/***"}, "foo", F, 0},
      // First match wins.
      {{"+ keep.o", "- *.o"}, "keep.o", F, 1},
      {{"- *.o", "+ keep.o"}, "keep.o", F, -1},
      // Extended-attribute rules match only attribute names.
      {{"-x user.*"}, "user.foo", X, -1},
      {{"-x user.*"}, "user.foo", F, 0},
      {{"- user.*"}, "user.foo", X, 0},
      // Empty names never match.
      {{"- *"}, "", F, 0},
      {{"- *"}, "/", F, 0},
  };
  // Each row needs a fresh list, or rules from earlier rows would match first.
  for (const match_case& c : cases) {
    reset_filter_rules();
    for (const char* r : c.rules) parse_rule_text(&filters.main_rules, r, 0, 0);
    EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, c.name, c.kind), c.expected)
        << c.rules[0] << " vs " << c.name << " kind " << c.kind;
  }
}

// The "/" modifier puts curr_dir in front of the name before comparing, so with curr_dir "/home/u"
// the rule "/home/u/src/x" matches "src/x". "/src/y" would need "/home/u/src/y" and does not
// match. In a module, only the part after the first module_dirlen bytes is used: "/srv/mod" is 8
// bytes, so the prefix becomes "/sub".
TEST_F(rule_matching, anchored_modifier_prepends_current_directory) {
  // curr_dir_len is set by hand next to the text, and it must equal the text's length (7 here).
  std::strcpy(paths.curr_dir, "/home/u");
  paths.curr_dir_len = 7;
  parse_rule_text(&filters.main_rules, "-/ /home/u/src/x", 0, 0);
  parse_rule_text(&filters.main_rules, "-/ /src/y", 0, 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "src/x", IS_FILE_NAME), -1);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "src/y", IS_FILE_NAME), 0);
  // Inside a module the prefix is relative to the module.
  std::strcpy(paths.curr_dir, "/srv/mod/sub");
  paths.curr_dir_len = 12;
  paths.module_dirlen = 8;
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, "-/ /sub/x", 0, 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "x", IS_FILE_NAME), -1);
}

// The same perishable rule stops matching once ignore_perishable is set, as happens while
// deletions are being decided.
TEST_F(rule_matching, perishable_rules_are_skipped_while_deleting) {
  parse_rule_text(&filters.main_rules, "-p *.tmp", 0, 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "a.tmp", IS_FILE_NAME), -1);
  filters.ignore_perishable = 1;
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "a.tmp", IS_FILE_NAME), 0);
}

// side_mark is set by hand on two parsed rules. Normally only RULE_ONLY_HERE rules (and rules for
// both sides) apply; with checking_sender_names set, RULE_ONLY_THERE rules apply and
// RULE_ONLY_HERE rules are skipped.
TEST_F(rule_matching, side_marks_choose_the_rules_of_each_check) {
  parse_rule_text(&filters.main_rules, "- here", 0, 0);
  parse_rule_text(&filters.main_rules, "- there", 0, 0);
  filters.main_rules.head->side_mark = RULE_ONLY_HERE;
  filters.main_rules.head->next->side_mark = RULE_ONLY_THERE;
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "here", IS_FILE_NAME), -1);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "there", IS_FILE_NAME), 0);
  filters.checking_sender_names = 1;
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "here", IS_FILE_NAME), 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "there", IS_FILE_NAME), -1);
}

// The report names the action from the rule kind and the active role: an exclude rule is "hiding"
// on the sender and "protecting" on the generator. It shows the pattern with its trailing "/".
// Each role flag is cleared before the next is set, so that only one role is active per step.
TEST_F(rule_matching, match_report_names_the_action) {
  levels.debug[DEBUG_FILTER] = 1;
  role.startup_phase = 0;
  parse_rule_text(&filters.main_rules, "- foo/", 0, 0);
  parse_rule_text(&filters.main_rules, "+ *.c", 0, 0);
  role.am_sender = 1;
  testing::internal::CaptureStdout();
  match_rule_list(&filters.main_rules, LC_INFO, "a/foo", IS_DIR_NAME);
  match_rule_list(&filters.main_rules, LC_INFO, "x.c", IS_FILE_NAME);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sender] hiding directory a/foo because of pattern foo/\n"
            "[sender] showing file x.c because of pattern *.c\n");
  role.am_sender = 0;
  role.am_generator = 1;
  testing::internal::CaptureStdout();
  match_rule_list(&filters.main_rules, LC_INFO, "a/foo", IS_DIR_NAME);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[generator] protecting directory a/foo because of pattern foo/\n");
  // The receiver reports only at level 3.
  role.am_generator = 0;
  // At debug level 1 the receiver prints nothing for a match.
  role.am_receiver = 1;
  testing::internal::CaptureStdout();
  match_rule_list(&filters.main_rules, LC_INFO, "x.c", IS_FILE_NAME);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A module's patterns are kept in the form the file system compares names in.
static std::string module_form(const char* posix, const char* windows) {
  // On file systems that fold case, a module's patterns are stored in upper case, so the expected
  // rendering differs.
  return sys::names_fold_case() ? windows : posix;
}

// The module's parameters are added in the order filter, include, exclude, and the filter text is
// split into words, giving three rules. The leading "/" of "/secret" becomes the "/" modifier.
// ENOENT is set only for a non-xattr name the module excludes. The plain "*.bak" rule never
// matches an xattr name.
TEST_F(rule_matching, module_rules_come_first_and_set_enoent) {
  load_module_rules("- /secret + *.pub -x user.bad", nullptr, "keep", nullptr, "*.bak");
  EXPECT_EQ(render(filters.module_rules),
            module_form("-/ /secret|+ *.pub|-x user.bad|+ keep|- *.bak",
                        "-/ /SECRET|+ *.PUB|-x USER.BAD|+ KEEP|- *.BAK"));
  parse_rule_text(&filters.main_rules, "- *.pub", 0, 0);
  errno = 0;
  EXPECT_TRUE(is_filtered_out("secret", IS_FILE_NAME, FILTER_MODULE));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_TRUE(is_filtered_out("user.bad", IS_XATTR_NAME, FILTER_MODULE));
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(is_filtered_out("x.bak", IS_XATTR_NAME, FILTER_MODULE));
  // At FILTER_ALL, x.bak is still excluded by the module rules; the main rules have no rule for
  // it.
  EXPECT_TRUE(is_filtered_out("x.bak", IS_FILE_NAME, FILTER_ALL));
  // Main rules only count at the full level; either list may exclude.
  EXPECT_FALSE(is_filtered_out("x.pub", IS_FILE_NAME, FILTER_MODULE));
  // The module's "+ *.pub" does not stop the main list's "- *.pub" at FILTER_ALL: a name is out
  // when either list excludes it.
  EXPECT_TRUE(is_filtered_out("x.pub", IS_FILE_NAME, FILTER_ALL));
  parse_rule_text(&filters.main_rules, "- other", 0, 0);
  EXPECT_TRUE(is_filtered_out("other", IS_FILE_NAME, FILTER_ALL));
  EXPECT_FALSE(is_filtered_out("other", IS_FILE_NAME, FILTER_MODULE));
  EXPECT_FALSE(is_filtered_out("other", IS_FILE_NAME, FILTER_NONE));
  // Directory excludes of the module cover everything below.
  reset_filter_rules();
  load_module_rules(nullptr, nullptr, nullptr, nullptr, "private/");
  EXPECT_EQ(render(filters.module_rules), module_form("- private/***", "- PRIVATE/***"));
  EXPECT_TRUE(is_filtered_out("private/x/y", IS_FILE_NAME, FILTER_MODULE));
  EXPECT_TRUE(is_filtered_out("private", IS_DIR_NAME, FILTER_MODULE));
}

// A module on a non-sending side keeps the "P" rule but drops the "H" rule, which only the sender
// applies.
TEST_F(rule_matching, module_rules_drop_rules_for_the_other_side) {
  role.am_sender = 0;
  load_module_rules("H hidden P kept", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(render(filters.module_rules), module_form("-r kept", "-r KEPT"));
}

// ---- command-line arguments ----------------------------------------------------------

TEST_F(rule_parsing, command_line_kinds) {
  // "ex" holds a rule, two comment lines, an empty line and an include with the old "+ " prefix;
  // "in" holds a plain name and an exclude.
  filter_testing::scratch dir;
  dir.write("ex", "a\n# comment\n; comment\n\n+ b\n");
  dir.write("in", "c\n- d\n");
  add_rule_arg(RULE_ARG_EXCLUDE, "*.o");
  add_rule_arg(RULE_ARG_EXCLUDE, "+ inc");
  add_rule_arg(RULE_ARG_INCLUDE, "keep");
  add_rule_arg(RULE_ARG_FILTER, "P prot");
  add_rule_arg(RULE_ARG_FILTER, ": /.korvo-filter");
  add_rule_arg(RULE_ARG_FILTER, "- .korvo-filter");
  add_rule_arg(RULE_ARG_EXCLUDE_FROM, (dir / "ex").c_str());
  add_rule_arg(RULE_ARG_INCLUDE_FROM, (dir / "in").c_str());
  add_rule_arg(RULE_ARG_EXCLUDE_LINE, "# not a rule");
  add_rule_arg(RULE_ARG_EXCLUDE_LINE, "line");
  add_rule_arg(RULE_ARG_INCLUDE_LINE, "iline");
  add_rule_arg(RULE_ARG_EXCLUDE, "#literal");
  // Rules keep the option order, and file lines are inserted where their option came. Lines of an
  // include file default to "+" while their "- " prefix still wins. The EXCLUDE_LINE "# not a
  // rule" is skipped as a comment, but the plain EXCLUDE "#literal" is kept as a pattern.
  EXPECT_EQ(render(filters.main_rules),
            "- *.o|+ inc|+ keep|-r prot|: /.korvo-filter|- .korvo-filter|- a|+ b|+ c|- d|"
            "- line|+ iline|- #literal");
}

// ---- rule files -----------------------------------------------------------------------

class rule_files : public filter_testing::filter_fixture {};

// A lone "\r" ends a line as "\r\n" does, so "+ b\r# c" is a rule followed by a comment line. The
// nested "merge" line pulls in "more" at its place in the list. With "w" each word becomes its own
// rule; without it the whole line, tab included, is one pattern. In ".C" mode the "!" drops the
// two earlier names. With "e" the file's own last component is excluded before its rules.
TEST_F(rule_files, merge_files_and_their_forms) {
  filter_testing::scratch dir;
  dir.write("rules", "- a\r\n+ b\r# c\n;d\n\nmerge " + dir / "more" + "\n");
  dir.write("more", "- from-more\n");
  dir.write("words", "one two\tthree\n");
  dir.write("cvs", "x.tmp y.tmp\n! z\n");
  parse_rule_text(&filters.main_rules, (". " + dir / "rules").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- a|+ b|- from-more");
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, (".w+ " + dir / "words").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "+ one|+ two|+ three");
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, (".- " + dir / "words").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- one two\tthree");
  // A CVS-style file: "!" clears what came before.
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, (".C " + dir / "cvs").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- z");
  // Exclude-self adds a rule for the file's own name first.
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, ("merge,e " + dir / "more").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- more|- from-more");
  reset_filter_rules();
  parse_rule_text(&filters.main_rules, (".e " + dir / "more").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- more|- from-more");
}

TEST_F(rule_files, nul_separated_lines_with_from0) {
  filter_testing::scratch dir;
  // The length 13 is given because a std::string built from the bare literal would stop at the
  // first NUL.
  dir.write("z", std::string("- a b\0+ c\nd\0\0", 13));
  settings.eol_nulls = 1;
  read_rule_file(&filters.main_rules, (dir / "z").c_str(), 0, 0);
  // With eol_nulls only NUL ends a line, so the "\n" stays inside the second pattern and the empty
  // line between the two final NULs adds nothing.
  EXPECT_EQ(render(filters.main_rules), "- a b|+ c\nd");
}

// A line of 5118 bytes is read whole and then fails as a pattern, being longer than 1023. A
// 5119-byte line is dropped while reading, and reading goes on with "- after".
TEST_F(rule_files, line_length_limit) {
  filter_testing::scratch dir;
  std::string ok(5118 - 2, 'a'), bad(5119 - 2, 'b');
  dir.write("f", "- " + ok + "\n- " + bad + "\n- after\n");
  testing::internal::CaptureStderr();
  read_rule_file(&filters.main_rules, (dir / "f").c_str(), 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The 5118-byte line is parsed (and its pattern is too long to keep);
  // the 5119-byte line is discarded as a line.
  EXPECT_EQ(render(filters.main_rules), "- after");
  // Messages for rules that came from a file give the file and line instead of the rule text, so
  // neither run of letters appears on stderr.
  EXPECT_NE(err.find("discarding over-long filter: <rule from " + dir / "f" + " line 1>"),
            std::string::npos);
  EXPECT_NE(err.find("discarding over-long filter: <rule from " + dir / "f" + " line 2>"),
            std::string::npos);
  EXPECT_EQ(err.find("aaaa"), std::string::npos);
  EXPECT_EQ(err.find("bbbb"), std::string::npos);
}

TEST_F(rule_files, missing_files) {
  filter_testing::scratch dir;
  // With no PF_FATAL_ERRORS bit, a file that cannot be opened adds nothing and does not end the
  // run.
  read_rule_file(&filters.main_rules, (dir / "none").c_str(), 0, 0);
  EXPECT_EQ(filters.main_rules.head, nullptr);
  SKIP_WITHOUT_EXIT_TESTS();
  // --exclude-from and --include-from files, and "." merge rules, must exist: each ends the run
  // with code 11, and the system's error text follows the name.
  EXPECT_RUN_EXITS(add_rule_arg(RULE_ARG_EXCLUDE_FROM, (dir / "none").c_str()), 11,
                   literal_rx("failed to open exclude file " + dir / "none") + ".*No such file");
  EXPECT_RUN_EXITS(add_rule_arg(RULE_ARG_INCLUDE_FROM, (dir / "none").c_str()), 11,
                   literal_rx("failed to open include file " + dir / "none"));
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "none").c_str(), 0, 0), 11,
                   literal_rx("failed to open exclude file " + dir / "none"));
  // A name that came from a file is not shown.
  dir.write("outer", "- x\n. " + dir / "none" + "\n");
  EXPECT_RUN_EXITS(
      parse_rule_text(&filters.main_rules, (". " + dir / "outer").c_str(), 0, 0), 11,
      literal_rx("failed to open exclude file <rule from " + dir / "outer" + " line 2>\n"));
}

TEST_F(rule_files, errors_in_files_never_show_the_rule_text) {
  SKIP_WITHOUT_EXIT_TESTS();
  filter_testing::scratch dir;
  dir.write("f", "- ok\r\n\r\nsecret-text\n");
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "f").c_str(), 0, 0), 1,
                   literal_rx("Unknown filter rule: <rule from " + dir / "f" + " line 3>"));
  dir.write("g", "-q secret\n");
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "g").c_str(), 0, 0), 1,
                   literal_rx("invalid modifier in filter rule: <rule from " + dir / "g" +
                              " line 1>"));
  // A file named inside another file is described by where it was named.
  dir.write("h", ". " + dir / "g" + "\n");
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "h").c_str(), 0, 0), 1,
                   literal_rx("invalid modifier in filter rule: <rule from a file named at " +
                              dir / "h" + " line 1 line 1>"));
  // A sender-side ".s" merge file may not hold "P", which is a receiver-side rule.
  dir.write("side", "P foo\n");
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (".s " + dir / "side").c_str(), 0, 0),
                   1,
                   literal_rx("specified-side merge file contains specified-side filter: "
                              "<rule from " + dir / "side" + " line 1>"));
}

TEST_F(rule_files, nesting_is_limited_to_32_files) {
  filter_testing::scratch dir;
  auto chain = [&](int files) {
    for (int i = 1; i <= files; i++) {
      std::string body = "- level" + std::to_string(i) + "\n";
      if (i < files) body += ". " + dir / ("f" + std::to_string(i + 1)) + "\n";
      dir.write(("f" + std::to_string(i)), body);
    }
  };
  // 32 files give 32 rules, one per file.
  chain(32);
  parse_rule_text(&filters.main_rules, (". " + dir / "f1").c_str(), 0, 0);
  int count = 0;
  for (rule_rec* r = filters.main_rules.head; r; r = r->next) count++;
  EXPECT_EQ(count, 32);
  SKIP_WITHOUT_EXIT_TESTS();
  chain(33);
  // Each file's name came from the file before, so only that place is shown.
  std::string where = dir / "f1";
  for (int i = 2; i <= 32; i++) where = "a file named at " + where + " line 2";
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "f1").c_str(), 0, 0), 11,
                   literal_rx("[client] merge-file include depth limit (32) exceeded at " +
                              where + " line 2\n"));
  // A file that merges itself ends the same way instead of recursing forever.
  dir.write("self", ". " + dir / "self" + "\n");
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "self").c_str(), 0, 0), 11,
                   "depth limit \\(32\\)");
}

// With module_name set, only regular files are read as rule files. A directory or /dev/zero is
// skipped quietly under pf 0, and a "." merge of the directory ends with code 11 and an "Invalid"
// error text.
TEST_F(rule_files, only_plain_files_are_read_inside_a_module) {
  filter_testing::scratch dir;
  dir.write("ok", "- fine\n");
  sys::mkdir((dir / "subdir").c_str(), 0755);
  paths.module_name = "mod";
  parse_rule_text(&filters.main_rules, (". " + dir / "ok").c_str(), 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- fine");
  // A directory, or a device that never ends, is not read.
  read_rule_file(&filters.main_rules, (dir / "subdir").c_str(), 0, 0);
  sys::file_stat st;
  // /dev/zero is tried only where it exists.
  if (sys::stat("/dev/zero", &st) == 0)
    read_rule_file(&filters.main_rules, "/dev/zero", 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- fine");
  SKIP_WITHOUT_EXIT_TESTS();
  EXPECT_RUN_EXITS(parse_rule_text(&filters.main_rules, (". " + dir / "subdir").c_str(), 0, 0),
                   11, literal_rx("failed to open exclude file " + dir / "subdir") + ".*Invalid");
}

// A rule file whose own name the module rules exclude is not read at all, so its "- x" never
// appears.
TEST_F(rule_files, files_hidden_by_the_module_rules_are_ignored) {
  filter_testing::scratch dir;
  dir.write("secret", "- x\n");
  load_module_rules(nullptr, nullptr, nullptr, nullptr, "secret");
  parse_rule_text(&filters.main_rules, (". " + dir / "secret").c_str(), 0, 0);
  EXPECT_EQ(filters.main_rules.head, nullptr);
}

// ---- CVS ignores --------------------------------------------------------------------

TEST_F(rule_files, cvs_ignores_combine_builtin_home_and_environment) {
  // "-C" merges the built-in list, the .cvsignore in $HOME and the words of $CVSIGNORE. The
  // environment is put back right after the parse, since cvs_rules is built once and is not
  // reread.
  filter_testing::scratch home;
  home.write(".cvsignore", "*.local\n");
  // HOME is saved to restore it; an unset HOME is saved as "".
  std::string old_home = sys::getenv("HOME") ? sys::getenv("HOME") : "";
  sys::setenv("HOME", home.path().c_str());
  sys::setenv("CVSIGNORE", "*.env extra");
  parse_rule_text(&filters.main_rules, "-C", 0, 0);
  sys::setenv("HOME", old_home.c_str());
  sys::unsetenv("CVSIGNORE");

  struct {
    const char* name;
    int kind;
    int expected;
  } cases[] = {
      {"x.o", IS_FILE_NAME, -1}, {"core", IS_FILE_NAME, -1}, {"a/b/CVS", IS_DIR_NAME, -1},
      {".git", IS_DIR_NAME, -1}, {".git", IS_FILE_NAME, 0},  {"x.local", IS_FILE_NAME, -1},
      {"x.env", IS_FILE_NAME, -1}, {"extra", IS_FILE_NAME, -1}, {"x.c", IS_FILE_NAME, 0},
      {"#x", IS_FILE_NAME, -1},  {"x~", IS_FILE_NAME, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, c.name, c.kind), c.expected) << c.name;
  // The built-in list is perishable from protocol 30 on.
  ASSERT_NE(filters.cvs_rules.head, nullptr);
  // The built-in rules carry "p", so with ignore_perishable x.o matches nothing, while the home
  // file's *.local still excludes.
  EXPECT_EQ(render(filters.cvs_rules).substr(0, 12), "-p RCS|-p SC");
  filters.ignore_perishable = 1;
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "x.o", IS_FILE_NAME), 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "x.local", IS_FILE_NAME), -1);
}

// cvs_home, when set, is used in place of $HOME to find .cvsignore.
TEST_F(rule_files, cvs_home_can_be_overridden) {
  filter_testing::scratch home;
  home.write(".cvsignore", "mine\n");
  filters.cvs_home = nullptr;
  std::string root = home.path();
  filters.cvs_home = root.c_str();
  parse_rule_text(&filters.main_rules, "-C", 0, 0);
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "mine", IS_FILE_NAME), -1);
  // root is destroyed when the test ends, so the pointer is cleared before later tests could use
  // it.
  filters.cvs_home = nullptr;
}

// ---- the receiving side's checks -------------------------------------------------------

class announced_names : public filter_testing::filter_fixture {};

// side_mark is set by hand: receiver rules get RULE_ONLY_HERE, sender rules RULE_ONLY_THERE, and
// the rest RULE_BOTH_SIDES. The check then applies the rules as the sender would, so "H *.hid"
// rejects x.hid while "P *.keep" lets x.keep through. Rejection ends the run with code 4.
TEST_F(announced_names, own_rules_as_the_sender_applies_them) {
  parse_rule_text(&filters.main_rules, "- *.o", 0, 0);
  parse_rule_text(&filters.main_rules, "P *.keep", 0, 0);
  parse_rule_text(&filters.main_rules, "H *.hid", 0, 0);
  // What the sending of the rules marks on a receiving client.
  for (rule_rec* r = filters.main_rules.head; r; r = r->next)
    r->side_mark = r->rflags & RULE_RECEIVER ? RULE_ONLY_HERE
                   : r->rflags & RULE_SENDER ? RULE_ONLY_THERE
                                              : RULE_BOTH_SIDES;
  check_announced_name("a.c", false);
  check_announced_name("x.keep", false);  // protect rules are ours only
  SKIP_WITHOUT_EXIT_TESTS();
  EXPECT_RUN_EXITS(check_announced_name("sub/a.o", false), 4,
                   literal_rx("ERROR: rejecting excluded file-list name: sub/a.o\n"));
  EXPECT_RUN_EXITS(check_announced_name("x.hid", false), 4,
                   literal_rx("ERROR: rejecting excluded file-list name: x.hid\n"));
}

// Either skip_sender_filter_check or an active dir-merge rule (through trust_sender_filter) skips
// the check of the rules, so a.o passes both times. SUCCEED marks returning normally as the pass.
TEST_F(announced_names, trusting_the_sender_skips_the_rule_check) {
  parse_rule_text(&filters.main_rules, "- *.o", 0, 0);
  settings.skip_sender_filter_check = 1;
  check_announced_name("a.o", false);
  settings.skip_sender_filter_check = 0;
  parse_rule_text(&filters.main_rules, ": .f", 0, 0);
  check_announced_name("a.o", false);
  SUCCEED();
}

// One set of transfer settings and requested paths. Names of the given kind must be accepted or
// rejected, and is_implied_parent must be true or false for the listed names.
struct implied_case {
  int relative, recurse, dirs;
  std::vector<const char*> args;
  std::vector<std::pair<const char*, int>> accepted;  // name, kind
  std::vector<std::pair<const char*, int>> rejected;
  std::vector<const char*> parents;  // is_implied_parent true
  std::vector<const char*> not_parents;
};

// Rows to note: without relative paths, names are announced from the last component, so "src/dir"
// makes "." a parent and "dir" a full include, while "src/dir/" covers its contents at the top.
// With xfer_dirs but no recurse, only one level below dir is covered. In relative mode "/./" marks
// where the announced path starts, "//" and "y/.." are collapsed, and bracket or "*" arguments
// also act as patterns.
TEST_F(announced_names, implied_includes_cover_requested_paths) {
  const int F = IS_FILE_NAME, D = IS_DIR_NAME;
  const implied_case cases[] = {
      {0, 1, 0, {"src/dir"}, {{"dir", D}, {"dir/a", F}, {"dir/a/b", F}},
       {{"other", F}, {"dirx", F}, {"x/dir", F}}, {"."}, {"dir"}},
      {0, 1, 0, {"src/dir/"}, {{"a", F}, {"a/b/c", F}}, {}, {}, {"."}},
      {0, 0, 1, {"dir"}, {{"dir", D}, {"dir/a", F}}, {{"dir/a/b", F}}, {}, {}},
      {0, 0, 0, {"dir/file.txt"}, {{"file.txt", F}}, {{"file.txt/x", F}, {"dir", D}}, {}, {}},
      {1, 1, 0, {"src/./a/b"}, {{"a", D}, {"a/b", D}, {"a/b/c", F}},
       {{"a", F}, {"a/x", F}, {"src", D}}, {"a"}, {"a/b"}},
      {1, 1, 0, {"/abs/x//y/../z/"}, {{"abs/x/z/w", F}, {"abs", D}}, {{"z", D}}, {"abs/x"}, {}},
      {1, 1, 0, {"/abs/x//y/./z/"}, {{"z/w", F}}, {{"abs", D}}, {}, {}},
      {1, 0, 0, {"a/../b"}, {{"b", F}}, {{"a", D}}, {}, {}},
      {0, 0, 0, {"d/f[1].txt"}, {{"f[1].txt", F}, {"f1.txt", F}}, {{"f2.txt", F}}, {}, {}},
      {0, 0, 0, {"d/*.c"}, {{"a.c", F}}, {{"a.h", F}}, {}, {}},
      {0, 1, 0, {"one", "two"}, {{"one/x", F}, {"two/y", F}}, {{"three", F}}, {}, {}},
  };
  for (const implied_case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    reset_filter_rules();
    settings.relative_paths = c.relative;
    settings.recurse = c.recurse;
    settings.xfer_dirs = c.dirs;
    // Each row's paths are recorded as a receiving client's arguments.
    for (const char* a : c.args) add_implied_include(a, false);
    // An accepted name must return; an ending run here would fail the test.
    for (auto& [name, kind] : c.accepted) check_announced_name(name, kind == D);
    for (auto& [name, kind] : c.rejected) {
      SCOPED_TRACE(name);
      EXPECT_RUN_EXITS(check_announced_name(name, kind == D), 4,
                       literal_rx(std::string("ERROR: rejecting unrequested file-list name: ") +
                                  name + "\n"));
    }
    for (const char* p : c.parents) EXPECT_TRUE(is_implied_parent(p)) << c.args[0] << " " << p;
    for (const char* p : c.not_parents)
      EXPECT_FALSE(is_implied_parent(p)) << c.args[0] << " " << p;
  }
}

// With skip_module the first component ("mod") is dropped, and without relative paths only "dir"
// remains, so it is covered together with everything below it. skip_sender_arg_check records
// nothing at all.
TEST_F(announced_names, implied_include_variants) {
  settings.recurse = 1;
  add_implied_include("mod/sub/dir", true);
  EXPECT_EQ(render(filters.implied_rules), "+ /dir|+ /dir/**");
  reset_filter_rules();
  settings.skip_sender_arg_check = 1;
  add_implied_include("x", false);
  EXPECT_EQ(filters.implied_rules.head, nullptr);
  EXPECT_FALSE(is_implied_parent("."));
  settings.skip_sender_arg_check = 0;
  // Parents are recorded once.
  reset_filter_rules();
  settings.relative_paths = 1;
  settings.recurse = 0;
  add_implied_include("a/b", false);
  add_implied_include("a/c", false);
  // The shared parent "/a/" is recorded once, before the two requested paths.
  EXPECT_EQ(render(filters.implied_rules), "+ /a/|+ /a/b|+ /a/c");
  // Brackets get a second, escaped rule.
  reset_filter_rules();
  add_implied_include("x[1]/y", false);
  // Each path containing "[" is recorded twice, as written and with the "[" escaped, for both the
  // parent and the path.
  EXPECT_EQ(render(filters.implied_rules), "+ /x[1]/|+ /x\\[1]/|+ /x[1]/y|+ /x\\[1]/y");
}

// "b" is cut at the chunk's end and completed by "c", giving "bc". "part" is discarded by
// drop_implied_partial_name. The 1020 x's plus "yyyy" make one 1024-byte name, which is not
// recorded, while the "e" after it is.
TEST_F(announced_names, files_from_names_arrive_in_pieces) {
  settings.relative_paths = 1;
  add_implied_names_chunk("a\0b", 3);
  add_implied_names_chunk("c\0", 2);
  add_implied_names_chunk("part", 4);
  drop_implied_partial_name();
  add_implied_names_chunk("d\0", 2);
  EXPECT_EQ(render(filters.implied_rules), "+ /a|+ /bc|+ /d");
  std::string big(1020, 'x');
  add_implied_names_chunk(big.data(), big.size());
  add_implied_names_chunk("yyyy\0e\0", 7);
  EXPECT_EQ(render(filters.implied_rules), "+ /a|+ /bc|+ /d|+ /e");
}

}  // namespace
