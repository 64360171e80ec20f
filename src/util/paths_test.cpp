// Path cleaning, confinement, quoting, directory creation and the
// unsafe-symlink test.
#include "src/util/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Each test runs between calls to reset_process_state, because the tests set globals such as
// settings.dry_run, settings.partial_dir and paths.module_name.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
};

// tidy_path writes in place, so the input is copied to a writable buffer. A refusal shows as
// "<refused>", and any other result checks that the returned length matches the string.
std::string tidy(const char* in, int flags) {
  char buf[MAXPATHLEN];
  std::strcpy(buf, in);
  int n = tidy_path(buf, flags);
  if (n < 0) return "<refused>";
  EXPECT_EQ((size_t)n, std::strlen(buf));
  return buf;
}

// "a/../../b" shows a ".." that is kept once nothing is left to remove. Without
// TIDY_COLLAPSE_DOTDOT, "a/b/../" keeps its "..".
TEST_F(PathsTest, TidyPath) {
  struct Case {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"a//b/./c/", 0, "a/b/c"},
      {"/../x", TIDY_COLLAPSE_DOTDOT, "/x"},
      {"../x", TIDY_REFUSE_DOTDOT, "<refused>"},
      {"a/../x", TIDY_REFUSE_DOTDOT, "<refused>"},
      {"a/b/../c", TIDY_COLLAPSE_DOTDOT, "a/c"},
      {"../a/../b", TIDY_COLLAPSE_DOTDOT, "../b"},
      {"a/../../b", TIDY_COLLAPSE_DOTDOT, "../b"},
      {"../../x", TIDY_COLLAPSE_DOTDOT, "../../x"},
      {"a/b/..", TIDY_COLLAPSE_DOTDOT, "a"},
      {"a/..", TIDY_COLLAPSE_DOTDOT, "."},
      {"./a", 0, "a"},
      {"./a/./b", TIDY_KEEP_DOT_DIRS, "./a/./b"},
      {"a/.", TIDY_KEEP_DOT_DIRS | TIDY_DROP_TRAILING_DOT, "a"},
      {"dir/", TIDY_KEEP_TRAILING_SLASH, "dir/"},
      {"/", 0, "/"},
      {"//", 0, "/"},
      {"", 0, "."},
      {".", 0, "."},
      {"a/b/../", 0, "a/b/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy(c.in, c.flags), c.out) << c.in;
}

// Each case goes through both output modes, a caller buffer and a fresh malloc copy, and they must
// agree. Depth 1 lets one leading ".." through.
TEST_F(PathsTest, ConfinePath) {
  struct Case {
    const char* in;
    const char* root;
    int depth;
    const char* out;
  } cases[] = {
      {"../../etc/passwd", nullptr, 0, "etc/passwd"},
      {"/etc/passwd", "/data", 0, "/data/etc/passwd"},
      {"/etc/passwd", "/", 0, "/etc/passwd"},
      {"a/../../b", nullptr, 0, "b"},
      {"a/b/../c", nullptr, 0, "a/c"},
      {"../x", nullptr, 1, "../x"},
      {"../../x", nullptr, 1, "../x"},
      {"./a//./b", nullptr, 0, "a/b"},
      {"..", nullptr, 0, "."},
      {"/../..", "/data", 0, "/data"},
  };
  for (const auto& c : cases) {
    char buf[MAXPATHLEN];
    ASSERT_NE(confine_path(buf, c.in, c.root, c.depth, false), nullptr);
    EXPECT_STREQ(buf, c.out) << c.in;
    char* fresh = confine_path(nullptr, c.in, c.root, c.depth, false);
    EXPECT_STREQ(fresh, c.out);
    std::free(fresh);
  }
  // 2000 characters make one component longer than MAXPATHLEN, so the buffer form returns null.
  std::string longp(2000, 'a');
  char buf[MAXPATHLEN];
  EXPECT_EQ(confine_path(buf, longp.c_str(), nullptr, 0, false), nullptr);
}

// The link path sets the starting depth. "../x" escapes from "link" but not from "dir/link".
// "a/../../x" is unsafe at any depth because of its inner "..".
TEST_F(PathsTest, SymlinkEscapesTree) {
  struct Case {
    const char* target;
    const char* link;
    bool unsafe;
  } cases[] = {
      {"../x", "link", true},
      {"../x", "dir/link", false},
      {"a/../../x", "link", true},
      {"a/../../x", "d1/d2/d3/link", true},
      {"", "link", true},
      {"/etc/passwd", "dir/link", true},
      {"sub/file", "link", false},
      {"./sub/../file", "link", true},
      {"../../x", "a/b/link", false},
      {"../../../x", "a/b/link", true},
      {"..", "a/link", false},
      {"..", "link", true},
      {"x/..", "link", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(symlink_escapes_tree(c.target, c.link), c.unsafe) << c.target << " at " << c.link;
}

// With a 4-byte buffer the caller gets "abc", while the return value, 7, is the length of the
// whole "abc/def".
TEST_F(PathsTest, JoinPath) {
  char buf[16];
  EXPECT_EQ(join_path(buf, sizeof buf, "a", "b"), 3u);
  EXPECT_STREQ(buf, "a/b");
  EXPECT_EQ(join_path(buf, sizeof buf, "a/", "b"), 3u);
  EXPECT_STREQ(buf, "a/b");
  EXPECT_EQ(join_path(buf, sizeof buf, "", "b"), 2u);
  EXPECT_STREQ(buf, "/b");
  EXPECT_EQ(join_path(buf, 4, "abc", "def"), 7u);
  EXPECT_STREQ(buf, "abc");
}

// change_dir really moves the process, so the start directory is saved and restored at the end.
// CD_SKIP_CHDIR accepts "virtual", which never exists, because it makes no chdir call.
TEST_F(PathsTest, ChangeDirTracksAndQuotes) {
  test_support::temp_dir tmp;
  char start[MAXPATHLEN];
  ASSERT_NE(sys::getcwd(start, sizeof start), nullptr);
  ASSERT_EQ(sys::mkdir((tmp / "sub").c_str(), 0755), 0);
  ASSERT_TRUE(change_dir(tmp.path().c_str()));
  ASSERT_TRUE(change_dir("sub"));
  EXPECT_EQ(std::string(full_fname("f")), "\"" + tmp.path() + "/sub/f\"");
  EXPECT_STREQ(full_fname("/abs"), "\"/abs\"");
  ASSERT_TRUE(change_dir(".."));
  EXPECT_EQ(std::string(paths.curr_dir), tmp.path());
  EXPECT_FALSE(change_dir("missing"));
  EXPECT_EQ(std::string(paths.curr_dir), tmp.path());  // restored on failure
  ASSERT_TRUE(change_dir("virtual", CD_SKIP_CHDIR));
  EXPECT_EQ(std::string(paths.curr_dir), tmp.path() + "/virtual");
  paths.module_name = "m";
  // module_dirlen covering the whole tracked path leaves no directory part, so the name is shown
  // bare with the module name after it.
  paths.module_dirlen = paths.curr_dir_len;
  EXPECT_STREQ(full_fname("f"), "\"f\" (in m)");
  ASSERT_EQ(sys::chdir(start), 0);
}

// The counts are directories made: 3 for a/b/c, 0 once they exist, and 2 for x/y when bit 1 leaves
// out "file". A regular file in the way makes the call fail, and a dry run makes nothing.
TEST_F(PathsTest, CreatePath) {
  test_support::temp_dir tmp;
  std::string p = tmp / "a/b/c";
  EXPECT_EQ(create_path(p.c_str(), 0), 3);
  sys::file_stat st;
  ASSERT_EQ(sys::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode));
  EXPECT_EQ(create_path(p.c_str(), 0), 0);  // existing directories count as success
  std::string q = tmp / "x/y/file";
  EXPECT_EQ(create_path(q.c_str(), 1), 2);  // all but the last component
  EXPECT_FALSE(test_support::exists(q));
  test_support::write_file(tmp / "plain", "data");
  std::string r = tmp / "plain/sub";
  EXPECT_LT(create_path(r.c_str(), 0), 0);
  settings.dry_run = 1;
  std::string d = tmp / "dry/run";
  EXPECT_GE(create_path(d.c_str(), 0), 1);
  EXPECT_FALSE(test_support::exists(tmp / "dry"));
}

// With no partial_dir set, no name is made. A relative partial_dir goes beside the file, while an
// absolute one gets only the base name.
TEST_F(PathsTest, PartialDirNames) {
  std::string out;
  EXPECT_FALSE(name_in_partial_dir("d/f", &out));
  settings.partial_dir = (char*)".~part";
  ASSERT_TRUE(name_in_partial_dir("d/f", &out));
  EXPECT_EQ(out, "d/.~part/f");
  ASSERT_TRUE(name_in_partial_dir("f", &out));
  EXPECT_EQ(out, ".~part/f");
  settings.partial_dir = (char*)"/tmp/p";
  ASSERT_TRUE(name_in_partial_dir("d/f", &out));
  EXPECT_EQ(out, "/tmp/p/f");
}

#ifndef _WIN32
// prepare_partial_dir must lstat the name, unlink the planted link and make a real directory,
// which the final lstat confirms.
TEST_F(PathsTest, PreparePartialDirNeverFollowsALink) {
  test_support::temp_dir tmp;
  settings.partial_dir = (char*)".~part";
  ASSERT_EQ(sys::mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  // A sender planted a symlink under the partial directory's name.
  ASSERT_EQ(sys::symlink((tmp / "elsewhere").c_str(), (tmp / ".~part").c_str()), 0);
  std::string name = tmp / ".~part/f";
  ASSERT_TRUE(prepare_partial_dir(name.c_str(), true));
  sys::file_stat st;
  ASSERT_EQ(sys::lstat((tmp / ".~part").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode)) << "the link was replaced by a real directory";
}
#endif

}  // namespace
