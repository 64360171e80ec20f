// Tests of wildcard expansion of server-side arguments.
#include "src/filter/wildcards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/win_args.h"
#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Each test runs in a fresh temporary tree holding the directories d1, d2 and sub and the files
// listed below, with the process moved into it; TearDown moves back to the saved directory.
class wildcards : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_filter_rules();
    root_ = sys::rewrite_drive_path(tmp_.path());
    for (const char* d : {"d1", "d2", "sub"}) sys::mkdir((root_ + "/" + d).c_str(), 0755);
    // "[x].c" has class characters in its name, so "*.c" finds it as a plain entry; names are
    // sorted bytewise and '[' comes before 'a', which puts it first in the results.
    for (const char* f : {"a.c", "b.c", "c.h", "dfile", "d1/x", "d2/y", "[x].c"})
      test_support::write_file(tmp_ / f, "");
    // Arguments are relative to the directory the server stands in.
    char buf[MAXPATHLEN];
    ASSERT_NE(sys::getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    // Expansion opens "." and stats relative names, so the working directory must be the tree
    // root.
    ASSERT_EQ(sys::chdir(root_.c_str()), 0);
  }
  void TearDown() override {
    sys::chdir(saved_cwd_.c_str());
    reset_filter_rules();
    test_support::reset_process_state();
  }
  std::vector<std::string> expand(const std::string& rel) {
    std::vector<std::string> out;
    expand_wildcards(rel.c_str(), &out);
    return out;
  }
  test_support::temp_dir tmp_;
  std::string root_;
  std::string saved_cwd_;
};

TEST_F(wildcards, components_are_matched_against_the_tree) {
  struct {
    const char* arg;
    std::vector<std::string> expected;
  } cases[] = {
      {"*.c", {"[x].c", "a.c", "b.c"}},
      {"[ab].c", {"a.c", "b.c"}},
      {"?.h", {"c.h"}},
      {"d*/x", {"d1/x"}},          // d2 has no x; dfile is not a directory
      {"d*", {"d1", "d2", "dfile"}},
      {"*/y", {"d2/y"}},
      {"sub/", {"sub/"}},
      {"./a.c", {"./a.c"}},
      {"d1/../b.c", {"b.c"}},
      {"*.none", {"*.none"}},      // nothing matched: the argument itself
      {"nodir/*.c", {"nodir/*.c"}},
      {"plain-missing", {"plain-missing"}},
      {"/../x/*", {"/x/*"}},
  };
  // "d1/../b.c" is tidied to "b.c" before matching, "./a.c" keeps its "./", and an argument that
  // matches nothing comes back cleaned but otherwise unchanged.
  for (const auto& c : cases) EXPECT_EQ(expand(c.arg), c.expected) << c.arg;
}

TEST_F(wildcards, module_rules_hide_matches) {
  load_module_rules(nullptr, nullptr, nullptr, nullptr, "b.c d2/");
  EXPECT_EQ(expand("*.c"), (std::vector<std::string>{"[x].c", "a.c"}));
  EXPECT_EQ(expand("d*/*"), (std::vector<std::string>{"d1/x"}));
}

TEST_F(wildcards, module_arguments) {
  paths.sanitize_paths = true;
  std::vector<std::string> out;
  // The leading "mod" is cut off, leaving "/x mod/y"; this splits at " mod/" into "/x" and "/y",
  // and cleaning drops the leading "/" from each.
  glob_expand_module("mod", "mod/x mod/y", &out);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
  out.clear();
  glob_expand_module("mod", "mod/../../etc/passwd", &out);
  EXPECT_EQ(out, (std::vector<std::string>{"etc/passwd"}));
  out.clear();
  // With protected arguments the text is a single path, so the space and the second "mod/" stay in
  // the name.
  settings.protect_args = 1;
  glob_expand_module("mod", "mod/x mod/y", &out);
  EXPECT_EQ(out, (std::vector<std::string>{"x mod/y"}));
  out.clear();
  glob_expand_module("mod", "", &out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
