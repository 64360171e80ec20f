// Settling the destination argument on the receiving side.
#include "src/roles/local_name.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Each test runs inside a fresh temporary directory, with process state reset on both sides. The
// starting directory is saved so that TearDown can go back to it.
class LocalNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    ASSERT_NE(sys::getcwd(start_, sizeof start_), nullptr);
    // Uses change_dir rather than sys::chdir so that paths.curr_dir follows the temporary
    // directory; the tests compare against it.
    ASSERT_TRUE(change_dir(tmp.path().c_str()));
  }
  void TearDown() override {
    sys::chdir(start_);
    test_support::reset_process_state();
  }
  std::string cwd() {
    char buf[1024];
    return sys::getcwd(buf, sizeof buf) ? buf : "";
  }
  test_support::temp_dir tmp;
  char start_[1024];
};

TEST_F(LocalNameTest, ExistingDirectoryIsEntered) {
  ASSERT_EQ(sys::mkdir((tmp / "dst").c_str(), 0755), 0);
  std::string name;
  bool top = false;
  // Five items into an existing directory: it is entered and names stay relative, so false is
  // returned.
  EXPECT_FALSE(get_local_name(5, "dst", FIRST_NOT_DIR, &name, &top));
  EXPECT_EQ(std::string(paths.curr_dir), tmp / "dst");
}

TEST_F(LocalNameTest, MissingDestinationForManyFilesIsCreated) {
  std::string name;
  bool top = false;
  // A missing destination for several items is created and entered; with "." first it also becomes
  // the marked top directory.
  EXPECT_FALSE(get_local_name(3, "newdir", FIRST_DOT, &name, &top));
  EXPECT_TRUE(top);
  EXPECT_EQ(std::string(paths.curr_dir), tmp / "newdir");
}

TEST_F(LocalNameTest, SingleFileTakesTheDestinationName) {
  ASSERT_EQ(sys::mkdir((tmp / "sub").c_str(), 0755), 0);
  std::string name;
  bool top = false;
  // One item under a missing name in an existing directory: the parent is entered and the name
  // returned, with nothing created yet.
  EXPECT_TRUE(get_local_name(1, "sub/renamed", FIRST_NOT_DIR, &name, &top));
  EXPECT_EQ(name, "renamed");
  EXPECT_EQ(std::string(paths.curr_dir), tmp / "sub");
  EXPECT_FALSE(test_support::exists(tmp / "sub/renamed"));
}

TEST_F(LocalNameTest, MkpathCreatesLeadingDirectories) {
  settings.mkpath = 1;
  std::string name;
  bool top = false;
  // --mkpath makes "a/b" and keeps "c" as the item's name.
  EXPECT_TRUE(get_local_name(1, "a/b/c", FIRST_NOT_DIR, &name, &top));
  EXPECT_EQ(name, "c");
  EXPECT_EQ(std::string(paths.curr_dir), tmp / "a/b");
}

TEST_F(LocalNameTest, NoDestinationMeansListing) {
  std::string name;
  bool top = false;
  // Both a null destination and list_only return false; the second call must not create "x".
  EXPECT_FALSE(get_local_name(3, nullptr, FIRST_NOT_DIR, &name, &top));
  settings.list_only = 1;
  EXPECT_FALSE(get_local_name(3, "x", FIRST_NOT_DIR, &name, &top));
  EXPECT_FALSE(test_support::exists(tmp / "x"));
}

#ifndef _WIN32
// Each rejection of an existing plain file ends the process. A file given with a trailing slash
// exits with code 1, the syntax code; the others exit with code 3.
TEST_F(LocalNameTest, FileWhereADirectoryIsNeeded) {
  test_support::write_file(tmp / "plain", "x");
  std::string name;
  bool top = false;
  EXPECT_EXIT(get_local_name(2, "plain", FIRST_NOT_DIR, &name, &top), ::testing::ExitedWithCode(3),
              "ERROR: destination must be a directory when copying more than 1 file");
  for (first_entry_kind dir : {FIRST_DOT, FIRST_DIR})
    EXPECT_EXIT(get_local_name(1, "plain", dir, &name, &top), ::testing::ExitedWithCode(3),
                "ERROR: cannot overwrite non-directory with a directory");
  EXPECT_EXIT(get_local_name(1, "plain/", FIRST_NOT_DIR, &name, &top), ::testing::ExitedWithCode(1),
              "ERROR: destination path is not a directory");
}
#endif

}  // namespace
