// Tests of per-directory rule files while a tree is walked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_test_support.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/totals_state.h"
#include "test_support.h"

using filter_testing::render;

namespace {

// Works in a scratch directory whose path is root_. Tests put rule files there and walk it with
// switch_rule_dir, checking names against filters.main_rules.
class dir_rules : public filter_testing::filter_fixture {
 protected:
  void SetUp() override {
    filter_fixture::SetUp();
    root_ = tmp_.path();
  }
  // The transfer root: names below are relative to it.
  void stand_in(const std::string& dir) { ASSERT_TRUE(change_dir(dir.c_str(), CD_SKIP_CHDIR)); }
  // Fails the test at once if the directory cannot be created, so later checks never run against a
  // missing tree.
  void make_dir(const std::string& rel) { ASSERT_EQ(sys::mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
  void file(const std::string& rel, const std::string& text) { tmp_.write(rel, text); }
  // depth goes to switch_rule_dir, which first leaves every level at that depth or deeper and only
  // then enters dir.
  void enter(const char* dir, int depth) { switch_rule_dir(dir, std::strlen(dir), depth); }
  // Returns 1 for an include match, -1 for an exclude match and 0 when no rule matches.
  int check(const char* name, int kind = IS_FILE_NAME) {
    return match_rule_list(&filters.main_rules, LC_INFO, name, kind);
  }

  filter_testing::scratch tmp_;
  std::string root_;
};

// The root file excludes *.tmp and a root-anchored /top-only. sub's file re-includes keep.tmp and
// anchors /anchored to sub. other's file starts with "!", which clears the rules it would inherit.
TEST_F(dir_rules, deeper_rules_come_first_and_are_undone_on_leaving) {
  make_dir("sub");
  make_dir("sub/deep");
  make_dir("other");
  file(".korvo-filter", "- *.tmp\n- /top-only\n");
  file("sub/.korvo-filter", "+ keep.tmp\n- /anchored\n");
  file("other/.korvo-filter", "!\n- other-only\n");
  stand_in(root_);
  parse_rule_text(&filters.main_rules, ": .korvo-filter", 0, 0);

  enter(".", 0);
  EXPECT_EQ(check("a.tmp"), -1);
  EXPECT_EQ(check("keep.tmp"), -1);
  EXPECT_EQ(check("top-only"), -1);
  // "/top-only" is anchored to the directory holding the rule file, so it matches the name at the
  // root but not below sub.
  EXPECT_EQ(check("sub/top-only"), 0);

  enter("sub", 1);
  // Deeper files' rules are tried first, so sub's include of keep.tmp beats the inherited *.tmp
  // exclude.
  EXPECT_EQ(check("sub/keep.tmp"), 1);
  EXPECT_EQ(check("sub/x.tmp"), -1);
  EXPECT_EQ(check("sub/anchored"), -1);
  EXPECT_EQ(check("anchored"), 0);

  enter("sub/deep", 2);
  EXPECT_EQ(check("sub/deep/keep.tmp"), 1);
  EXPECT_EQ(check("sub/deep/anchored"), 0);

  // A sibling at depth 1 leaves sub and sub/deep first.
  enter("other", 1);
  EXPECT_EQ(check("other/a.tmp"), 0);  // the clear rule dropped the inherited rules
  EXPECT_EQ(check("other/other-only"), -1);
  EXPECT_EQ(check("other/keep.tmp"), 0);

  // Entering sub again reads its file afresh; nothing from other survives, and the root rules are
  // inherited again.
  enter("sub", 1);
  EXPECT_EQ(check("sub/other-only"), 0);
  EXPECT_EQ(check("sub/keep.tmp"), 1);
  EXPECT_EQ(check("sub/y.tmp"), -1);

  // Leaving every level drops all rules read from the files. Only the dir-merge rule itself
  // remains in the active table.
  switch_rule_dir(nullptr, 0, 0);
  EXPECT_EQ(check("a.tmp"), 0);
  EXPECT_EQ(filters.dir_merge_count, 1);
}

TEST_F(dir_rules, no_inherit_and_no_prefix_files) {
  make_dir("sub");
  file(".ignore", "a\n");
  file("sub/.ignore", "b\n");
  stand_in(root_);
  // "n" stops the rules inheriting into subdirectories, and "-" makes every line an exclude
  // without a prefix. So the root's "a" applies only at the root and sub's "b" only in sub.
  parse_rule_text(&filters.main_rules, ":n- .ignore", 0, 0);
  enter(".", 0);
  EXPECT_EQ(check("a"), -1);
  EXPECT_EQ(check("b"), 0);
  enter("sub", 1);
  EXPECT_EQ(check("sub/a"), 0);
  EXPECT_EQ(check("sub/b"), -1);
  enter(".", 0);
  EXPECT_EQ(check("a"), -1);
  EXPECT_EQ(check("sub/b"), 0);
}

TEST_F(dir_rules, exclude_self_and_nested_dir_merge_files) {
  make_dir("sub");
  file(".f", ": .inner\n");
  file("sub/.inner", "- nested\n");
  stand_in(root_);
  // "e" puts an exclude of the file's own name ahead of the dir-merge rule. Reading .f then
  // defines a second dir-merge, so the active count becomes 2.
  parse_rule_text(&filters.main_rules, ":e .f", 0, 0);
  EXPECT_EQ(render(filters.main_rules), "- .f|: .f");
  enter(".", 0);
  EXPECT_EQ(check(".f"), -1);
  EXPECT_EQ(filters.dir_merge_count, 2);
  enter("sub", 1);
  EXPECT_EQ(check("sub/nested"), -1);
  enter(".", 0);
  EXPECT_EQ(check("sub/nested"), 0);
  // Leaving the root retires the dir-merge rule its file defined.
  switch_rule_dir(nullptr, 0, 0);
  EXPECT_EQ(filters.dir_merge_count, 1);
  enter(".", 0);
  enter("sub", 1);
  EXPECT_EQ(check("sub/nested"), -1);
  switch_rule_dir(nullptr, 0, 0);
}

// A name starting with "/" makes the first directory entered also read the file in every directory
// above it. With stand_in at parent/child, both parent's and child's files apply at once, while
// sub's applies only once sub is entered.
TEST_F(dir_rules, parent_directories_are_scanned_for_rooted_names) {
  make_dir("parent");
  make_dir("parent/child");
  make_dir("parent/child/sub");
  file("parent/.korvo-filter", "- from-parent\n");
  file("parent/child/.korvo-filter", "- from-child\n");
  file("parent/child/sub/.korvo-filter", "- from-sub\n");
  stand_in(root_ + "/parent/child");
  add_rule_arg(RULE_ARG_FILTER, ": /.korvo-filter");
  // Debug level 2 for filters prints the parent-scan messages that the test looks for in captured
  // stdout.
  levels.debug[DEBUG_FILTER] = 2;
  testing::internal::CaptureStdout();
  enter(".", 0);
  std::string out = testing::internal::GetCapturedStdout();
  levels.debug[DEBUG_FILTER] = 0;
  EXPECT_NE(out.find("performing parent_dirscan for mergelist #0 [per-dir .korvo-filter]"),
            std::string::npos);
  EXPECT_NE(out.find("completed parent_dirscan"), std::string::npos);
  EXPECT_EQ(check("from-parent"), -1);
  EXPECT_EQ(check("from-child"), -1);
  EXPECT_EQ(check("from-sub"), 0);
  enter("sub", 1);
  EXPECT_EQ(check("sub/from-sub"), -1);
  EXPECT_EQ(check("sub/from-parent"), -1);
  switch_rule_dir(nullptr, 0, 0);
  EXPECT_EQ(check("from-parent"), 0);
}

// A 1000-character file name joined to the directory is too long. Entering the directory must
// report the error on stderr and set ERRBIT_GENERAL instead of reading a file.
TEST_F(dir_rules, long_directory_names_are_reported) {
  stand_in(root_);
  std::string name(1000, 'n');
  parse_rule_text(&filters.main_rules, (": " + name).c_str(), 0, 0);
  io_error_word = 0;
  testing::internal::CaptureStderr();
  enter(".", 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot add local filter rules in long-named directory: "),
            std::string::npos);
  EXPECT_EQ(io_error_word & ERRBIT_GENERAL, ERRBIT_GENERAL);
  switch_rule_dir(nullptr, 0, 0);
}

TEST_F(dir_rules, sanitized_names_stay_inside_the_module) {
  make_dir("mod");
  make_dir("outside");
  file("outside/rules", "- leaked\n");
  file("mod/rules", "- inside\n");
  std::string module = root_ + "/mod";
  stand_in(module);
  // The transfer is made to look like one inside a daemon module at root_/mod, with path
  // sanitizing on.
  paths.sanitize_paths = true;
  paths.module_path = module.c_str();
  paths.module_dirlen = module.size();
  parse_rule_text(&filters.main_rules, ": ../outside/rules", 0, 0);
  enter(".", 0);
  // "../outside/rules" is confined inside the module, so outside/rules is never read and "leaked"
  // stays unmatched.
  EXPECT_EQ(check("leaked"), 0);
  switch_rule_dir(nullptr, 0, 0);
  // A plain merge of a name leading outside is confined the same way.
  parse_rule_text(&filters.main_rules, ". ../rules", 0, 0);
  EXPECT_EQ(check("inside"), -1);
  EXPECT_EQ(check("leaked"), 0);
  paths.module_path = nullptr;
}

}  // namespace
