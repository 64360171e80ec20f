// Guarded file operations and the safe copy used across devices.
#include "src/util/fileops.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

using test_support::exists;
using test_support::read_file;
using test_support::write_file;

// Each test gets its own temporary directory, and the global settings and paths state is reset
// before and after.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
  test_support::temp_dir tmp;
};

// Every call reports success, yet the file is still there and nothing was created. The chmod mode
// includes IFREG so the non-link path is exercised.
TEST_F(FileOpsTest, DryRunChangesNothing) {
  write_file(tmp / "f", "data");
  settings.dry_run = 1;
  EXPECT_EQ(do_unlink((tmp / "f").c_str()), 0);
  EXPECT_EQ(do_mkdir((tmp / "d/").c_str(), 0755), 0);
  EXPECT_EQ(do_rename((tmp / "f").c_str(), (tmp / "g").c_str()), 0);
  EXPECT_EQ(do_chmod((tmp / "f").c_str(), sys::IFREG | 0600), 0);
  EXPECT_TRUE(exists(tmp / "f"));
  EXPECT_FALSE(exists(tmp / "d"));
  EXPECT_FALSE(exists(tmp / "g"));
}

// Both list-only and a read-only module refuse with EROFS. Once both are cleared, a null path
// reaches the EFAULT check.
TEST_F(FileOpsTest, ListOnlyAndReadOnlyModulesRefuse) {
  write_file(tmp / "f", "data");
  settings.list_only = 1;
  EXPECT_EQ(do_unlink((tmp / "f").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  settings.list_only = 0;
  paths.module_read_only = true;
  EXPECT_EQ(do_mkdir((tmp / "d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  paths.module_read_only = false;
  EXPECT_EQ(do_unlink(nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(exists(tmp / "f"));
}

// The directory is created under the name "d"; its trailing slashes are dropped.
TEST_F(FileOpsTest, MkdirIgnoresTrailingSlashes) {
  EXPECT_EQ(do_mkdir((tmp / "d//").c_str(), 0755), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::stat((tmp / "d").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode));
}

TEST_F(FileOpsTest, CopyFileReplacesOnlyWhenComplete) {
  // 100000 bytes needs several 8192-byte reads, so the read and write loop runs many times.
  write_file(tmp / "src", std::string(100000, 'n'));
  write_file(tmp / "dst", "old contents");
  ASSERT_EQ(copy_file((tmp / "src").c_str(), (tmp / "dst").c_str(), -1, sys::IFREG | 0644), 0);
  EXPECT_EQ(read_file(tmp / "dst"), std::string(100000, 'n'));

  // A source that cannot be read leaves the old destination in place and no
  // temporary file behind.
  write_file(tmp / "dst2", "keep me");
  // The missing source fails at open, before any temporary file is created.
  EXPECT_EQ(copy_file((tmp / "missing").c_str(), (tmp / "dst2").c_str(), -1, sys::IFREG | 0644),
            -1);
  EXPECT_EQ(read_file(tmp / "dst2"), "keep me");
  int entries = 0;
  sys::dir_stream* d = sys::opendir(tmp.path().c_str());
  ASSERT_NE(d, nullptr);
  while (sys::readdir(d)) entries++;
  sys::closedir(d);
  // No ".dst2.XXXXXX" temporary file remains next to the three files.
  EXPECT_EQ(entries, 3);  // src, dst, dst2
}

TEST_F(FileOpsTest, RenameRetrying) {
  write_file(tmp / "a", "A");
  // When both names are equal, 0 is returned and the file is not touched.
  EXPECT_EQ(rename_retrying((tmp / "a").c_str(), (tmp / "a").c_str(), nullptr), 0);
  EXPECT_EQ(rename_retrying((tmp / "a").c_str(), (tmp / "b").c_str(), nullptr), 0);
  EXPECT_EQ(read_file(tmp / "b"), "A");
  // A missing source fails with an error other than ETXTBSY or EXDEV, so the result is -1 with no
  // retry.
  EXPECT_EQ(rename_retrying((tmp / "nope").c_str(), (tmp / "c").c_str(), nullptr), -1);
}

}  // namespace
