// Name keys: what the Windows file system treats as the same name.
#include "platform/windows/win_test_support.h"
#include "test_support.h"

#include <string>

namespace {

using namespace win_test;

// Each test first runs ensure_platform() and gets its own temp_dir in tmp, so the folders one test
// makes never meet another test's.
class WinNameKeys : public ::testing::Test {
 protected:
  void SetUp() override { ensure_platform(); }
  test_support::temp_dir tmp;
};

// With the second argument false, name_key only upper-cases the text, letters beyond ASCII
// included, and keeps every slash where it was; an empty name gives an empty key.
TEST_F(WinNameKeys, CaseFoldsLikeTheFileSystem) {
  EXPECT_TRUE(sys::names_fold_case());
  struct row {
    const char* in;
    const char* key;
  } rows[] = {
      {"secret.txt", "SECRET.TXT"},
      {"/Private/p.txt", "/PRIVATE/P.TXT"},
      {"caf\xc3\xa9", "CAF\xc3\x89"},  // beyond ASCII too
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(sys::name_key(r.in, false), r.key) << r.in;
}

// Makes a folder whose long name has spaces and holds one file, asks Windows for its short path,
// and takes the last component of that path as the alias.
TEST_F(WinNameKeys, ShortAliasesNameTheirLongEntry) {
  std::string dir = tmp / "Long Secret Folder";
  ASSERT_EQ(sys::mkdir(dir.c_str(), 0755), 0);
  int fd = sys::open((dir + "/inner.txt").c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0644);
  ASSERT_GE(fd, 0);
  sys::close(fd);
  std::wstring full;
  ASSERT_EQ(sys::win::windows_path(dir.c_str(), &full), 0);
  wchar_t shortened[1024];
  DWORD n = GetShortPathNameW(full.c_str(), shortened, 1024);
  ASSERT_GT(n, 0u);
  // On success n is the length without the terminator, so s holds exactly the short path.
  std::wstring s(shortened, n);
  std::string alias = sys::win::wide_to_utf8(s.substr(s.find_last_of(L'\\') + 1).c_str());
  // A short path whose last part is the long name itself shows that no alias exists to test.
  if (alias == "Long Secret Folder") GTEST_SKIP() << "the volume keeps no 8.3 aliases";

  char old[4096];
  ASSERT_NE(sys::getcwd(old, sizeof old), nullptr);
  // The aliases below are relative, so they must resolve from inside tmp; the old directory is
  // restored at the end.
  ASSERT_EQ(sys::chdir(tmp.path().c_str()), 0);
  // With true, each existing component is looked up, so the alias comes back as the folder's long
  // name before folding.
  EXPECT_EQ(sys::name_key((alias + "/inner.txt").c_str(), true), "LONG SECRET FOLDER/INNER.TXT");
  EXPECT_EQ(sys::name_key(("/" + alias).c_str(), true), "/LONG SECRET FOLDER");
  // Below a missing entry nothing is looked up; the text is only folded.
  EXPECT_EQ(sys::name_key(("gone/" + alias).c_str(), true), "GONE/" + sys::name_key(alias.c_str(), false));
  sys::chdir(old);
}

}  // namespace
