// The POSIX file-system layer on Windows: name mapping, long paths, stat,
// times, links, renames, read-only rules, directories and stat prefetch.
#include "platform/windows/win_test_support.h"
#include "platform/windows/stat_cache.h"
#include "test_support.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

using namespace win_test;

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override { ensure_platform(); }
  // Each test gets its own directory, and at() joins a name onto it with the '/' operator, so
  // every path handed to the sys:: calls is in POSIX form.
  test_support::temp_dir tmp;
  std::string at(const std::string& name) { return tmp / name; }

  // Creates or truncates the file and writes data in full. A failed open also reports errno next
  // to the path. The default content is four bytes, which later size checks rely on.
  void make(const std::string& path, const std::string& data = "data") {
    int fd = sys::open(path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << " " << errno;
    ASSERT_EQ(sys::write(fd, data.data(), data.size()), (sys::ssize)data.size());
    sys::close(fd);
  }
  // Converts a POSIX path to the Windows form, so a test can inspect what was stored through raw
  // Win32 calls instead of through the layer under test.
  std::wstring native(const std::string& posix) {
    std::wstring w;
    EXPECT_EQ(sys::win::windows_path(posix.c_str(), &w), 0);
    return w;
  }
  // Names as Windows stores them.
  std::set<std::wstring> raw_names(const std::string& dir) {
    std::set<std::wstring> out;
    WIN32_FIND_DATAW fd;
    // Lists the directory through Win32 directly, skipping the layer's name mapping. A directory
    // that cannot be opened yields an empty set, not an error.
    HANDLE h = FindFirstFileW((native(dir) + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      std::wstring n = fd.cFileName;
      if (n != L"." && n != L"..") out.insert(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
  }
  std::set<std::string> listed(const std::string& dir) {
    std::set<std::string> out;
    // Lists through the layer, so names come back unmapped. The errno check after the loop asserts
    // that readdir ended the stream rather than failing.
    sys::dir_stream* d = sys::opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d) return out;
    while (const char* n = sys::readdir(d)) out.insert(n);
    EXPECT_EQ(errno, 0);
    sys::closedir(d);
    return out;
  }
};

// Shifts a character up by 0xF000, so ':' (0x3A) becomes U+F03A. This is the stored form the cases
// below expect for characters Windows will not accept as written.
std::wstring mapped(wchar_t c) { return std::wstring(1, (wchar_t)(0xF000 + c)); }

TEST_F(WinFiles, ReservedAndDeviceNamesAreStoredMappedAndListedBack) {
  // Each case pairs a POSIX name with the exact name Windows should hold. Only the offending
  // character is shifted: a device name such as CON or nul.txt changes just its first letter, and
  // a trailing dot is shifted. A backslash or a drive colon stays inside one name instead of
  // acting as a separator.
  struct Case {
    const char* name;
    std::wstring stored;
  } cases[] = {
      {"a:b", L"a" + mapped(L':') + L"b"},
      {"why?", L"why" + mapped(L'?')},
      {"CON", mapped(L'C') + L"ON"},
      {"nul.txt", mapped(L'n') + L"ul.txt"},
      {"trail.", L"trail" + mapped(L'.')},
      {"..\\up", L".." + mapped(L'\\') + L"up"},
      {"C:\\drive", L"C" + mapped(L':') + mapped(L'\\') + L"drive"},
  };
  ASSERT_EQ(sys::mkdir(at("d").c_str(), 0755), 0);
  std::set<std::string> want;
  std::set<std::wstring> want_raw;
  for (const auto& c : cases) {
    // The content is the name itself, so the size check below proves that lstat reached this very
    // file and not a device or some other entry.
    make(at("d/") + c.name, c.name);
    want.insert(c.name);
    want_raw.insert(c.stored);
    sys::file_stat st;
    ASSERT_EQ(sys::lstat((at("d/") + c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.size, (int64_t)std::strlen(c.name));
  }
  // Comparing both views shows that the mapping is applied on the way in and undone on the way
  // out.
  EXPECT_EQ(raw_names(at("d")), want_raw);
  EXPECT_EQ(listed(at("d")), want);
  // Nothing escaped into the parent or went to a device.
  EXPECT_EQ(raw_names(tmp.path()), std::set<std::wstring>{L"d"});
  // Removing each entry by its POSIX name must reach the mapped entry. The empty raw listing
  // afterwards shows that nothing was left behind under another name.
  for (const auto& c : cases) EXPECT_EQ(sys::unlink((at("d/") + c.name).c_str()), 0) << c.name;
  EXPECT_EQ(listed(at("d")), std::set<std::string>{});
  EXPECT_EQ(raw_names(at("d")).size(), 0u);
}

TEST_F(WinFiles, LongPathsWork) {
  std::string p = tmp.path();
  // Each level adds 62 characters (a separator plus 61), so five levels add 310 characters to the
  // temp path. That is past the classic 260-character limit.
  std::string comp(60, 'L');
  for (int i = 0; i < 5; i++) {
    p += "/" + comp + std::to_string(i);
    ASSERT_EQ(sys::mkdir(p.c_str(), 0755), 0) << p.size();
  }
  ASSERT_GT(native(p).size(), 300u);
  EXPECT_EQ(native(p).substr(0, 4), L"\\\\?\\");
  std::string f = p + "/file";
  make(f, "long");
  sys::file_stat st;
  ASSERT_EQ(sys::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.size, 4);
  EXPECT_EQ(listed(p), std::set<std::string>{"file"});
  EXPECT_EQ(sys::rename(f.c_str(), (p + "/moved").c_str()), 0);
  EXPECT_EQ(sys::unlink((p + "/moved").c_str()), 0);
  // Removes the directories deepest first, trimming one component per step, so each rmdir finds an
  // empty directory.
  for (int i = 4; i >= 0; i--) {
    EXPECT_EQ(sys::rmdir(p.c_str()), 0);
    p = p.substr(0, p.rfind('/'));
  }
}

TEST_F(WinFiles, TimesKeepHundredNanoseconds) {
  make(at("t"));
  // Both times are kept in 100-nanosecond units. So 123456789 ns reads back as 123456700, and
  // 987654321 ns as 987654300.
  ASSERT_EQ(sys::set_times(at("t").c_str(), 1600000000, 123456789, 1700000000, 987654321, true), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::stat(at("t").c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.mtime_ns, 987654300u);
  EXPECT_EQ(st.atime, 1600000000);
  EXPECT_EQ(st.atime_ns, 123456700u);
  // The test expects ctime to equal mtime, uid to be 1000, and one block for the four-byte file.
  EXPECT_EQ(st.ctime, st.mtime);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(st.blocks, 1);
}

TEST_F(WinFiles, ReadOnlyRules) {
  make(at("ro"));
  ASSERT_EQ(sys::chmod(at("ro").c_str(), 0444), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::stat(at("ro").c_str(), &st), 0);
  // Mode 0444 must clear all three write bits as stat reports them.
  EXPECT_EQ(st.mode & 0222, 0u);
  int fd = sys::open(at("ro").c_str(), sys::OPEN_WRITE);
  // Opening for write must fail with EACCES. A successful open is tolerated only under Wine, and
  // only while the file's attributes read as nonzero.
  if (fd >= 0) {
    sys::close(fd);
    // Wine keeps the attribute as Unix permission bits, which root ignores.
    if (!sys::win::running_on_wine() || GetFileAttributesW(native(at("ro")).c_str()) == 0)
      ADD_FAILURE() << "a read-only file was opened for writing";
  } else {
    EXPECT_EQ(errno, EACCES);
  }
  // Renaming onto a read-only file replaces it; the new file keeps its own
  // attributes.
  make(at("new"), "fresh");
  // The file that replaces the read-only one keeps its own write bit, checked next, and not the
  // write bit of the target it replaced.
  ASSERT_EQ(sys::rename(at("new").c_str(), at("ro").c_str()), 0);
  ASSERT_EQ(sys::stat(at("ro").c_str(), &st), 0);
  EXPECT_NE(st.mode & 0200, 0u);
  EXPECT_EQ(test_support::read_file(at("ro")), "fresh");
  // Deleting a read-only file succeeds.
  ASSERT_EQ(sys::chmod(at("ro").c_str(), 0444), 0);
  EXPECT_EQ(sys::unlink(at("ro").c_str()), 0);
  EXPECT_FALSE(test_support::exists(at("ro")));
  // Directories ignore the write bit.
  ASSERT_EQ(sys::mkdir(at("dir").c_str(), 0755), 0);
  // chmod on a directory succeeds and the entry stays a directory. unlink on it then fails with
  // EISDIR.
  EXPECT_EQ(sys::chmod(at("dir").c_str(), 0555), 0);
  ASSERT_EQ(sys::stat(at("dir").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode));
  EXPECT_EQ(sys::unlink(at("dir").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
}

// A mode with no group or other bits keeps everybody else out, yet the
// owner can still use, re-permit, rename and remove the file.
TEST_F(WinFiles, OwnerOnlyModesCloseTheFileToOthers) {
  make(at("private"), "secret");
  // A list that lets Everyone in is open to others.
  PSECURITY_DESCRIPTOR open_sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &open_sd, nullptr));
  // Installs, through Win32, a list that lets Everyone in. file_open_to_others must report this
  // state as 1.
  ASSERT_TRUE(SetFileSecurityW(native(at("private")).c_str(), DACL_SECURITY_INFORMATION, open_sd));
  LocalFree(open_sd);
  int fd = sys::open(at("private").c_str(), sys::OPEN_READ);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys::file_open_to_others(fd), 1);
  sys::close(fd);

  // Mode 0600 must close the list: file_open_to_others becomes 0, and stat shows no other bits
  // while the owner keeps read and write.
  ASSERT_EQ(sys::chmod(at("private").c_str(), 0600), 0);
  fd = sys::open(at("private").c_str(), sys::OPEN_READ);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys::file_open_to_others(fd), 0);
  sys::close(fd);
  sys::file_stat st;
  ASSERT_EQ(sys::stat(at("private").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0007, 0u);
  EXPECT_EQ(st.mode & 0600, 0600u);
  // Appending after the tightening proves the owner kept write access: the content grows from
  // secret to secret!.
  fd = sys::open(at("private").c_str(), sys::OPEN_WRITE | sys::OPEN_APPEND);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(sys::write(fd, "!", 1), 1);
  sys::close(fd);
  EXPECT_EQ(test_support::read_file(at("private")), "secret!");
  // Once more: nothing changes, nothing fails.
  ASSERT_EQ(sys::chmod(at("private").c_str(), 0600), 0);
  ASSERT_EQ(sys::chmod(at("private").c_str(), 0644), 0);
  ASSERT_EQ(sys::rename(at("private").c_str(), at("moved").c_str()), 0);
  EXPECT_EQ(sys::unlink(at("moved").c_str()), 0);
}

TEST_F(WinFiles, RenameReplacesFilesAndEmptyDirectories) {
  make(at("a"), "A");
  make(at("b"), "B");
  // Renaming onto an existing file replaces it, so b now holds A.
  ASSERT_EQ(sys::rename(at("a").c_str(), at("b").c_str()), 0);
  EXPECT_EQ(test_support::read_file(at("b")), "A");
  ASSERT_EQ(sys::mkdir(at("d1").c_str(), 0755), 0);
  ASSERT_EQ(sys::mkdir(at("d2").c_str(), 0755), 0);
  make(at("d1/in"));
  // The source directory takes the place of the empty d2 and brings its entry along.
  ASSERT_EQ(sys::rename(at("d1").c_str(), at("d2").c_str()), 0);
  EXPECT_TRUE(test_support::exists(at("d2/in")));
  EXPECT_FALSE(test_support::exists(at("d1")));
}

// A file held open without shared deletion blocks a rename only while it
// is held; one closed a moment later must not fail the rename.
TEST_F(WinFiles, RenameWaitsForAHolderThatLetsGoSoon) {
  make(at("new"), "N");
  make(at("old"), "O");
  // Shares reads only, not deletion, so a replace onto old is refused while this handle is open.
  HANDLE h = CreateFileW(native(at("old")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // If the raw move succeeded here, the system ignores sharing and the wait below would prove
  // nothing.
  ASSERT_FALSE(MoveFileExW(native(at("new")).c_str(), native(at("old")).c_str(),
                           MOVEFILE_REPLACE_EXISTING))
      << "this system does not enforce sharing; nothing to test";
  // From here the thread owns h. It sleeps 150 ms and then closes the handle, so the rename below
  // only succeeds if it keeps trying for at least that long.
  HANDLE closer = CreateThread(
      nullptr, 0,
      [](void* held) -> DWORD {
        Sleep(150);
        CloseHandle(static_cast<HANDLE>(held));
        return 0;
      },
      h, 0, nullptr);
  EXPECT_EQ(sys::rename(at("new").c_str(), at("old").c_str()), 0) << errno;
  // Joins the thread and releases its handle before checking the content.
  WaitForSingleObject(closer, INFINITE);
  CloseHandle(closer);
  EXPECT_EQ(test_support::read_file(at("old")), "N");
}

TEST_F(WinFiles, HardLinksShareTheFile) {
  make(at("orig"), "same");
  ASSERT_EQ(sys::link(at("orig").c_str(), at("twin").c_str()), 0);
  sys::file_stat a, b;
  ASSERT_EQ(sys::stat(at("orig").c_str(), &a), 0);
  ASSERT_EQ(sys::stat(at("twin").c_str(), &b), 0);
  // Both names report two links, one inode and one device. The inode's top bit is clear, so it
  // stays non-negative when read as a signed 64-bit value.
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.dev, b.dev);
  EXPECT_EQ(a.ino >> 63, 0u);
}

TEST_F(WinFiles, MungedLinksAreSymlinkFilesWindowsNeverFollows) {
  const char* target = "/korvod-munged/..\\..\\C:\\Windows";
  ASSERT_EQ(sys::symlink(target, at("m").c_str()), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::lstat(at("m").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_lnk(st.mode));
  // The link's size equals the length of its target string.
  EXPECT_EQ(st.size, (int64_t)std::strlen(target));
  char buf[256];
  sys::ssize n = sys::readlink(at("m").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, (size_t)n), target);
  // With a 5-byte buffer, readlink returns 5 and writes no terminator.
  EXPECT_EQ(sys::readlink(at("m").c_str(), buf, 5), 5);  // truncated, no terminator
  // To Windows it is a plain file with the system attribute.
  DWORD attrs = GetFileAttributesW(native(at("m")).c_str());
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_SYSTEM);
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  // stat also reports the link as a regular file. readlink on a plain file fails with EINVAL.
  ASSERT_EQ(sys::stat(at("m").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_reg(st.mode));
  make(at("plain"));
  EXPECT_EQ(sys::readlink(at("plain").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sys::unlink(at("m").c_str()), 0);
}

TEST_F(WinFiles, SymbolicLinks) {
  make(at("target.txt"), "t");
  int r = sys::symlink("target.txt", at("rl").c_str());
  // Skips only on EPERM under Wine; any other failure reaches the assert.
  if (r < 0 && errno == EPERM && sys::win::running_on_wine())
    GTEST_SKIP() << "Wine does not create symbolic links";
  ASSERT_EQ(r, 0) << errno;
  sys::file_stat st;
  ASSERT_EQ(sys::lstat(at("rl").c_str(), &st), 0);
  EXPECT_TRUE(sys::is_lnk(st.mode));
  // A link's size is its target's length: target.txt has 10 characters.
  EXPECT_EQ(st.size, 10);
  char buf[64];
  EXPECT_EQ(sys::readlink(at("rl").c_str(), buf, sizeof buf), 10);
  // Backslashes in a target are name characters, never separators.
  ASSERT_EQ(sys::symlink("..\\..\\x", at("bs").c_str()), 0);
  sys::ssize n = sys::readlink(at("bs").c_str(), buf, sizeof buf);
  // A non-positive result builds an empty string, so a failed readlink shows up as a content
  // mismatch.
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "..\\..\\x");
}

TEST_F(WinFiles, OpenDispositions) {
  make(at("f"), "12345");
  // OPEN_EXCL on an existing file fails with EEXIST, and reading a missing file fails with ENOENT.
  EXPECT_EQ(sys::open(at("f").c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(sys::open(at("missing").c_str(), sys::OPEN_READ), -1);
  EXPECT_EQ(errno, ENOENT);
  // Append writes after the five existing bytes, giving 1234567. The truncating open that follows
  // is checked through fstat on the still-open descriptor.
  int fd = sys::open(at("f").c_str(), sys::OPEN_WRITE | sys::OPEN_APPEND);
  ASSERT_GE(fd, 0);
  sys::write(fd, "67", 2);
  sys::close(fd);
  EXPECT_EQ(test_support::read_file(at("f")), "1234567");
  fd = sys::open(at("f").c_str(), sys::OPEN_WRITE | sys::OPEN_TRUNC);
  ASSERT_GE(fd, 0);
  sys::file_stat st;
  ASSERT_EQ(sys::fstat(fd, &st), 0);
  EXPECT_TRUE(sys::is_reg(st.mode));
  EXPECT_EQ(st.size, 0);
  sys::close(fd);
  ASSERT_EQ(sys::mkdir(at("dir").c_str(), 0755), 0);
  EXPECT_EQ(sys::open(at("dir").c_str(), sys::OPEN_WRITE), -1);
  EXPECT_EQ(errno, EISDIR);
  // /dev/null opens for writing, accepts one byte and stats as a character device. A pipe's read
  // end stats as a FIFO.
  fd = sys::open("/dev/null", sys::OPEN_WRITE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys::write(fd, "x", 1), 1);
  ASSERT_EQ(sys::fstat(fd, &st), 0);
  EXPECT_TRUE(sys::is_chr(st.mode));
  sys::close(fd);
  int p[2];
  ASSERT_EQ(sys::pipe(p), 0);
  ASSERT_EQ(sys::fstat(p[0], &st), 0);
  EXPECT_TRUE(sys::is_fifo(st.mode));
  sys::close(p[0]);
  sys::close(p[1]);
}

TEST_F(WinFiles, ModesFromNamesAndAttributes) {
  make(at("tool.EXE"));
  make(at("doc.txt"));
  sys::file_stat exe, doc, dir;
  ASSERT_EQ(sys::stat(at("tool.EXE").c_str(), &exe), 0);
  ASSERT_EQ(sys::stat(at("doc.txt").c_str(), &doc), 0);
  ASSERT_EQ(sys::stat(tmp.path().c_str(), &dir), 0);
  EXPECT_TRUE(sys::is_reg(doc.mode));
  EXPECT_TRUE(sys::is_dir(dir.mode));
  EXPECT_NE(doc.mode & 0400, 0u);
  EXPECT_NE(doc.mode & 0200, 0u);
  // Without an access list the name decides execution; with one the list
  // does, and then both files have the same bits.
  if ((doc.mode & 0777) != (exe.mode & 0777)) {
    EXPECT_EQ(exe.mode & 0111, 0111u);
  }
}

TEST_F(WinFiles, TemporaryFiles) {
  // Both templates start out the same, and mkstemp rewrites each in place. Distinct results
  // therefore prove that each call picks a fresh name.
  std::string t1 = at("tmp.XXXXXX"), t2 = t1;
  int a = sys::mkstemp(t1.data(), 0600);
  int b = sys::mkstemp(t2.data(), 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(sys::write(a, "x", 1), 1);
  sys::close(a);
  sys::close(b);
  std::string bad = at("noplaceholder");
  // A template without the XXXXXX run is rejected with EINVAL.
  EXPECT_EQ(sys::mkstemp(bad.data(), 0600), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(WinFiles, CurrentDirectoryIsTracked) {
  // The starting directory is saved so that the final chdir can restore it for the tests that run
  // after this one.
  char saved[4096], now[4096];
  ASSERT_NE(sys::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(sys::mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_EQ(sys::chdir(at("sub").c_str()), 0);
  ASSERT_NE(sys::getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), at("sub"));
  make("rel");  // relative to the tracked directory
  EXPECT_TRUE(test_support::exists(at("sub/rel")));
  ASSERT_EQ(sys::chdir(".."), 0);
  ASSERT_NE(sys::getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), tmp.path());
  // A 3-byte buffer is too small, so getcwd fails with ERANGE rather than returning a cut name.
  EXPECT_EQ(sys::getcwd(now, 3), nullptr);
  EXPECT_EQ(errno, ERANGE);
  // chdir into a file fails with ENOTDIR, and chdir into a missing path fails with ENOENT.
  EXPECT_EQ(sys::chdir(at("sub/rel").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(sys::chdir(at("nowhere").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // A /cygdrive drive path is accepted and reported back unchanged.
  ASSERT_EQ(sys::chdir("/cygdrive/c"), 0);
  ASSERT_NE(sys::getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, "/cygdrive/c");
  ASSERT_EQ(sys::chdir(saved), 0);
}

TEST_F(WinFiles, DirectoryListing) {
  ASSERT_EQ(sys::mkdir(at("empty").c_str(), 0755), 0);
  EXPECT_TRUE(listed(at("empty")).empty());
  make(at("f"));
  // opendir on a file fails with ENOTDIR, and on a missing name with ENOENT. The final listing
  // holds only the two entries made here.
  EXPECT_EQ(sys::opendir(at("f").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(sys::opendir(at("none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(listed(tmp.path()), (std::set<std::string>{"empty", "f"}));
}

TEST_F(WinFiles, PrefetchedStatusMatchesDirectStatusAndSeesChanges) {
  ASSERT_EQ(sys::mkdir(at("tree").c_str(), 0755), 0);
  // Forty files sized 0 to 39 bytes plus a subdirectory give the prefetch varied sizes and both
  // kinds of entry.
  for (int i = 0; i < 40; i++) make(at("tree/f") + std::to_string(i), std::string(i, 'x'));
  ASSERT_EQ(sys::mkdir(at("tree/sub").c_str(), 0755), 0);
  make(at("tree/sub/deep"));
  std::set<std::string> names = listed(at("tree"));  // registers and queues the entries
  // Gives the queued stats time to finish, so the lstat calls below can be answered from
  // prefetched results.
  Sleep(200);
  for (const auto& n : names) {
    std::string p = at("tree/") + n;
    sys::file_stat cached, direct;
    ASSERT_EQ(sys::lstat(p.c_str(), &cached), 0);
    // stat_wide on the native path gives the direct answer that each compared field must match.
    ASSERT_EQ(sys::win::stat_wide(native(p), true, &direct), 0);
    EXPECT_EQ(cached.mode, direct.mode) << n;
    EXPECT_EQ(cached.size, direct.size) << n;
    EXPECT_EQ(cached.mtime, direct.mtime) << n;
    EXPECT_EQ(cached.mtime_ns, direct.mtime_ns) << n;
    EXPECT_EQ(cached.ino, direct.ino) << n;
  }
  // A change made through the layer is never hidden by a prefetched result.
  listed(at("tree"));
  Sleep(100);
  // A fresh listing has just queued f3 again, so the lstat right after this chmod must show the
  // new read-only mode.
  ASSERT_EQ(sys::chmod(at("tree/f3").c_str(), 0444), 0);
  sys::file_stat st;
  ASSERT_EQ(sys::lstat(at("tree/f3").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0200, 0u);
  sys::chmod(at("tree/f3").c_str(), 0644);
  // A name that was never listed fails with ENOENT.
  EXPECT_EQ(sys::lstat(at("tree/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(WinFiles, StatThreadsFollowTheEnvironment) {
  ASSERT_EQ(sys::mkdir(at("s").c_str(), 0755), 0);
  make(at("s/a"));
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"0", "workers=0"}, {"3", "workers=3"}, {"500", "workers=64"}};
  for (const auto& c : cases) {
    // The variable is set only around one probe run and removed right after. The cases show that 0
    // and 3 are reported as given, while 500 is reported as 64.
    sys::setenv("KORVO_STAT_THREADS", c.value);
    run_result r = run(probe({"statthreads", at("s")}));
    sys::unsetenv("KORVO_STAT_THREADS");
    EXPECT_EQ(r.exit, 0);
    // Only the first line of the probe's output is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.want) << c.value;
  }
}

}  // namespace
