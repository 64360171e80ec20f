// Temporary names and putting finished files in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/backup.h"
#include "src/delta/xfer.h"
#include "src/filelist/flist.h"
#include "src/protocol/compat_state.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Runs in dir and goes back where it was.
struct cwd_guard {
  // Holds the starting directory. An empty string marks a failed getcwd, and the destructor then
  // stays where it is rather than changing to an unset path.
  char saved[MAXPATHLEN];
  explicit cwd_guard(const std::string& dir) {
    if (!sys::getcwd(saved, sizeof saved)) saved[0] = '\0';
    EXPECT_EQ(sys::chdir(dir.c_str()), 0);
  }
  ~cwd_guard() {
    if (saved[0]) sys::chdir(saved);
  }
};

// Each row gives a --temp-dir (or none), a destination name and the expected template. Without a
// temp dir the template stays in the name's own directory with a dot put before the base name,
// unless the base already starts with one, so "dir/.profile" gets no second dot. With a temp dir
// only the base name goes under it, so "a/b/c" becomes "/tmp/c.XXXXXX".
TEST(TempName, Shapes) {
  struct row {
    const char* tmpdir;
    const char* name;
    const char* want;
  };
  const row rows[] = {
      {nullptr, "dir/.profile", "dir/.profile.XXXXXX"},
      {"/tmp", "dir/.profile", "/tmp/.profile.XXXXXX"},
      {nullptr, "dir/notes.txt", "dir/.notes.txt.XXXXXX"},
      {nullptr, "plain", ".plain.XXXXXX"},
      {"/tmp", "a/b/c", "/tmp/c.XXXXXX"},
  };
  for (const row& r : rows) {
    // The reset runs for each row so that a tmpdir set by the row before cannot leak into this
    // one.
    test_support::reset_process_state();
    // settings.tmpdir is a plain char pointer, so the literal's const is cast away. The reset
    // after the loop drops the pointer again.
    settings.tmpdir = (char*)r.tmpdir;
    char out[MAXPATHLEN];
    // With false, the six X's come back as a literal template. UniqueNamesSkipExistingFiles shows
    // that true yields a real, unused name.
    ASSERT_TRUE(temp_name(out, r.name, false)) << r.name;
    EXPECT_STREQ(out, r.want);
  }
  test_support::reset_process_state();
}

// Every base is 300 bytes, and at most 246 of them may be kept. In "utf8 after ascii" the
// sequences start at byte 1, and 245 is no multiple of 3, so byte 246 lies inside a sequence and
// at least the "x" must stay. In "ascii before utf8" at least the 240 ASCII bytes must stay. In
// "dot at the cut" the dot is byte 245, the kept part may not end in it, and only the 245 a's
// qualify.
TEST(TempName, LongBaseNamesAreCutSafely) {
  struct row {
    const char* what;
    std::string base;
    size_t min_kept;
  };
  // 300 bytes each; the cut falls at byte 246.
  std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros;
  while (euros.size() < 300) euros += euro;
  std::string dotted = std::string(245, 'a') + "." + std::string(54, 'b');
  const row rows[] = {
      {"ascii", std::string(300, 'a'), 246},
      // A cut inside non-ASCII text drops every high-bit byte before it.
      {"utf8", euros.substr(0, 300), 0},
      {"utf8 after ascii", "x" + euros.substr(0, 299), 1},
      {"ascii before utf8", std::string(240, 'a') + euros.substr(0, 60), 240},
      {"dot at the cut", dotted, 245},
  };
  for (const row& r : rows) {
    test_support::reset_process_state();
    char out[MAXPATHLEN];
    std::string name = "d/" + r.base;
    ASSERT_TRUE(temp_name(out, name.c_str(), false)) << r.what;
    std::string got = out;
    ASSERT_EQ(got.substr(0, 3), "d/.") << r.what;
    ASSERT_EQ(got.substr(got.size() - 7), ".XXXXXX") << r.what;
    // The output is "d/." + kept + ".XXXXXX", so the kept part is the output less 3 bytes in front
    // and 7 behind. A 246-byte keep gives a 256-byte output.
    std::string kept = got.substr(3, got.size() - 10);
    EXPECT_LE(kept.size(), 246u) << r.what;
    EXPECT_GE(kept.size(), r.min_kept) << r.what;
    // The kept part must be a prefix of the base: it is cut, never altered.
    EXPECT_EQ(kept, r.base.substr(0, kept.size())) << r.what;
    if (!kept.empty()) {
      EXPECT_NE(kept.back(), '.') << r.what;
    }
    // Never inside a multi-byte sequence: what follows the kept part starts
    // a character (not a continuation byte).
    EXPECT_NE((unsigned char)r.base[kept.size()] & 0xC0, 0x80) << r.what;
  }
  test_support::reset_process_state();
}

// The expected output keeps all 1015 d's and cuts only the base. The d's plus "/" and "." make
// 1017 bytes. The base "f" is dropped entirely and the prefix's dot doubles as the suffix's dot,
// so the result is 1016 + 7 = 1023 bytes. A directory one byte longer leaves no room, and
// temp_name fails.
TEST(TempName, RoomRunsOut) {
  test_support::reset_process_state();
  char out[MAXPATHLEN];
  // A directory part that leaves no room at all: the suffix takes the last
  // byte of the prefix; one byte more is too long.
  std::string dir(1015, 'd');  // with "/" and "." the prefix is 1017 bytes
  ASSERT_TRUE(temp_name(out, (dir + "/f").c_str(), false));
  EXPECT_EQ(std::strlen(out), 1016u + 7u);
  EXPECT_STREQ(out + 1016, ".XXXXXX");
  std::string longer(1016, 'd');
  EXPECT_FALSE(temp_name(out, (longer + "/f").c_str(), false));
}

TEST(TempName, UniqueNamesSkipExistingFiles) {
  test_support::reset_process_state();
  test_support::temp_dir dir;
  std::string name = dir / "file";
  char first[MAXPATHLEN], second[MAXPATHLEN];
  ASSERT_TRUE(temp_name(first, name.c_str(), true));
  EXPECT_EQ(std::string(first).rfind(dir / ".file.", 0), 0u);
  // Creating the first name on disk forces the second call to pick a different name, one that does
  // not exist yet.
  test_support::write_file(first, "");
  ASSERT_TRUE(temp_name(second, name.c_str(), true));
  EXPECT_STRNE(first, second);
  EXPECT_FALSE(test_support::exists(second));
}

class FinishTest : public ::testing::Test {
 protected:
  // Every test in the fixture runs with protocol 31 and with permissions and modification times
  // preserved; the mode and mtime checks below rely on this.
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    flist_wire_params w;
    proto.negotiated_protocol = 31;
    settle_entry_layout(w);
    settings.preserve_perms = 1;
    settings.preserve_mtimes = 1;
  }
  void TearDown() override {
    // Entries made through entry() are freed here, once per test.
    for (file_entry* e : made) free_entry(e);
    reset_flist_state();
    test_support::reset_process_state();
  }
  // Makes an entry with the given mode and mtime, sets the first byte of its base name to 'f', and
  // records the entry for TearDown.
  file_entry* entry(uint32_t mode, int64_t mtime) {
    file_entry* e = alloc_entry(nullptr, mode, 0, 1, -1, "t");
    e->base_name[0] = 'f';
    e->mtime = mtime;
    made.push_back(e);
    return e;
  }
  // A finished temporary file beside dest (or under --temp-dir).
  std::string make_temp(const std::string& dest, const std::string& data, file_entry* e) {
    char tmp[MAXPATHLEN];
    // open_temp writes the chosen path into tmp and returns a descriptor. The data is written and
    // the file closed before finish_file ever sees it.
    int fd = open_temp(tmp, dest.c_str(), e);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(sys::write(fd, data.data(), data.size()), (sys::ssize)data.size());
    sys::close(fd);
    return tmp;
  }
  // Returns the directory's names sorted, so tests can compare them with a fixed vector. The tests
  // use this to show that no temporary file is left behind.
  std::vector<std::string> listing(const std::string& d) {
    std::vector<std::string> names;
    sys::dir_stream* ds = sys::opendir(d.c_str());
    while (const char* n = sys::readdir(ds)) names.push_back(n);
    sys::closedir(ds);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<file_entry*> made;
  test_support::temp_dir dir;
};

TEST_F(FinishTest, ReplacesTheDestinationByRename) {
  std::string dest = dir / "f";
  test_support::write_file(dest, "old contents");
  // A second name for the old file shows it is replaced, not overwritten.
  ASSERT_EQ(sys::link(dest.c_str(), (dir / "keep").c_str()), 0);
  file_entry* e = entry(0100640, 1234567);
  std::string tmp = make_temp(dest, "new contents", e);
  // The sixth argument true allows times to be set; TimesAreLeftAloneWhenNotAllowed passes false.
  ASSERT_TRUE(finish_file(dest.c_str(), tmp.c_str(), dest.c_str(), nullptr, e, true, true));
  EXPECT_EQ(test_support::read_file(dest), "new contents");
  // "keep" still holds the old contents. So the name "f" now points to a new file while the old
  // file lives on under its second name.
  EXPECT_EQ(test_support::read_file(dir / "keep"), "old contents");
  EXPECT_FALSE(test_support::exists(tmp));
  sys::file_stat st;
  ASSERT_EQ(sys::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1234567);
#ifndef _WIN32  // the Windows layer keeps only coarse permission bits
  EXPECT_EQ(st.mode & 07777, 0640u);
#endif
  // Only "f" and "keep" remain, so the temporary was renamed into place rather than left beside
  // it.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "keep"}));
}

TEST_F(FinishTest, TimesAreLeftAloneWhenNotAllowed) {
  std::string dest = dir / "f";
  file_entry* e = entry(0100600, 1000);
  std::string tmp = make_temp(dest, "data", e);
  ASSERT_TRUE(finish_file(dest.c_str(), tmp.c_str(), nullptr, nullptr, e, false, true));
  sys::file_stat st;
  ASSERT_EQ(sys::stat(dest.c_str(), &st), 0);
  // With false, the entry's mtime of 1000 is not applied, and the file keeps the time it got when
  // it was written.
  EXPECT_NE(st.mtime, 1000);
}

TEST_F(FinishTest, BackupKeepsTheOldFile) {
  std::string dest = dir / "f";
  test_support::write_file(dest, "old");
  // With backups on and suffix "~", the replaced contents must end up in "f~".
  settings.make_backups = 1;
  settings.backup_suffix = (char*)"~";
  file_entry* e = entry(0100644, 1000);
  std::string tmp = make_temp(dest, "new", e);
  ASSERT_TRUE(finish_file(dest.c_str(), tmp.c_str(), dest.c_str(), nullptr, e, true, true));
  EXPECT_EQ(test_support::read_file(dest), "new");
  EXPECT_EQ(test_support::read_file(dest + "~"), "old");
}

TEST_F(FinishTest, FailedRenameLeavesNoTemporaryBehind) {
  std::string dest = dir / "missing-dir/f";
  file_entry* e = entry(0100644, 1000);
  std::string tmp = make_temp(dir / "f", "data", e);
  // The destination's directory does not exist, so the rename fails. finish_file returns false,
  // and the temporary is removed anyway.
  EXPECT_FALSE(finish_file(dest.c_str(), tmp.c_str(), nullptr, nullptr, e, true, true));
  EXPECT_FALSE(test_support::exists(tmp));
  // With a (relative) partial name the data is kept there instead.
  cwd_guard in_dir(dir.path());
  tmp = make_temp("f", "data", e);
  EXPECT_FALSE(finish_file("missing-dir/f", tmp.c_str(), nullptr, "f.partial", e, true, true));
  EXPECT_EQ(test_support::read_file(dir / "f.partial"), "data");
}

// A temporary directory on another file system makes the rename cross
// devices: the data is copied beside the destination and renamed over it.
TEST_F(FinishTest, AcrossDevicesTheOldFileStaysUntilTheNewIsComplete) {
  std::string other = "/dev/shm";
  sys::file_stat a, b;
  // The test needs /dev/shm on a different device from the test directory; otherwise it is
  // skipped.
  if (sys::stat(other.c_str(), &a) < 0 || sys::stat(dir.path().c_str(), &b) < 0 || a.dev == b.dev)
    GTEST_SKIP() << "no second file system to cross to";
  // The process id keeps the directories of parallel runs apart.
  std::string tmpdir = other + "/korvo-finish-test-" + std::to_string(sys::getpid());
  ASSERT_EQ(sys::mkdir(tmpdir.c_str(), 0700), 0);
  settings.tmpdir = (char*)tmpdir.c_str();

  std::string dest = dir / "f";
  test_support::write_file(dest, "old contents");
  ASSERT_EQ(sys::link(dest.c_str(), (dir / "keep").c_str()), 0);
  file_entry* e = entry(0100640, 7654321);
  std::string tmp = make_temp(dest, "new contents", e);
  // The temporary must really lie on the other file system for the rename to cross devices.
  EXPECT_EQ(tmp.rfind(tmpdir, 0), 0u);
  EXPECT_TRUE(finish_file(dest.c_str(), tmp.c_str(), nullptr, nullptr, e, true, true));
  EXPECT_EQ(test_support::read_file(dest), "new contents");
  EXPECT_EQ(test_support::read_file(dir / "keep"), "old contents");
  sys::file_stat st;
  ASSERT_EQ(sys::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 7654321);
#ifndef _WIN32  // the Windows layer keeps only coarse permission bits
  EXPECT_EQ(st.mode & 07777, 0640u);
#endif
  EXPECT_FALSE(test_support::exists(tmp));
  // "keep" still holds the old contents and only "f" and "keep" are listed. So the copy made
  // beside the destination was renamed over it, and no copy is left over.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "keep"}));
  sys::rmdir(tmpdir.c_str());
}

TEST_F(FinishTest, BackupNames) {
  struct row {
    const char* dir;
    const char* suffix;
    const char* path;
    const char* want;
  };
  // With a backup dir ("bak/" under dir, empty suffix) the path goes below it unchanged. Without
  // one the suffix is simply appended. The want field is unused in the backup-dir row.
  std::string bdir = dir / "bak/";
  const row rows[] = {
      {nullptr, "~", "a/b", "a/b~"},
      {nullptr, ".old", "x", "x.old"},
      {bdir.c_str(), "", "sub/deeper/f", nullptr},
  };
  // The working directory is changed so that relative paths such as "sub/deeper/f" resolve inside
  // dir.
  cwd_guard in_dir(dir.path());
  for (const row& r : rows) {
    settings.backup_dir = (char*)r.dir;
    settings.backup_suffix = (char*)r.suffix;
    char out[MAXPATHLEN];
    if (r.dir) {
      // These source levels give the backup hierarchy modes to copy; "sub/deeper" at 0700 is what
      // the mode check below expects.
      sys::mkdir("sub", 0755);
      sys::mkdir("sub/deeper", 0700);
      ASSERT_TRUE(backup_path_for(r.path, out));
      EXPECT_EQ(std::string(out), bdir + r.path);
      // The hierarchy below the backup directory is made, with the
      // permissions of the source levels.
      sys::file_stat st;
      ASSERT_EQ(sys::stat((bdir + "sub/deeper").c_str(), &st), 0);
      EXPECT_TRUE(sys::is_dir(st.mode));
#ifndef _WIN32  // the Windows layer keeps only coarse permission bits
      EXPECT_EQ(st.mode & 0777, 0700u);
#endif
    } else {
      ASSERT_TRUE(backup_path_for(r.path, out));
      EXPECT_STREQ(out, r.want);
    }
  }
}

// A missing file yields BACKUP_NOTHING. Otherwise the backup is KEPT with "f" still in place, or
// RENAMED with "f" gone when prefer_rename is set. An older "f~" is replaced in every case, since
// it must hold "current" afterwards.
TEST_F(FinishTest, MakeBackupResults) {
  cwd_guard in_dir(dir.path());
  settings.backup_suffix = (char*)"~";
  struct row {
    const char* what;
    bool exists;
    bool prefer_rename;
    bool old_backup;  // a backup from before stands in the way
    int result;
    bool still_in_place;
  };
  const row rows[] = {
      {"missing", false, false, false, BACKUP_NOTHING, false},
      {"linked", true, false, false, BACKUP_KEPT, true},
      {"renamed", true, true, false, BACKUP_RENAMED, false},
      {"old backup replaced", true, false, true, BACKUP_KEPT, true},
      {"old backup replaced by rename", true, true, true, BACKUP_RENAMED, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Both names are removed first, so each row starts from nothing whatever the row before left
    // behind.
    sys::unlink("f");
    sys::unlink("f~");
    if (r.exists) test_support::write_file("f", "current");
    if (r.old_backup) test_support::write_file("f~", "older");
    EXPECT_EQ(make_backup("f", r.prefer_rename), r.result);
    EXPECT_EQ(test_support::exists("f"), r.still_in_place);
    if (r.exists) {
      EXPECT_EQ(test_support::read_file("f~"), "current");
    }
  }
}

}  // namespace
