// Deletion: the per-directory scan against the sender's list, names kept by
// filter rules, the deletion limit, backups of deleted files, the checks on
// delayed records and on paths that could lead outside the destination.
#include "src/delta/delete_scan.h"

#include "src/delta/backup.h"
#include "src/delta/gen_test_support.h"
#include "src/filter/exclude.h"
#include "src/util/log.h"
#include "src/util/totals_state.h"

using namespace gen_test;

namespace {

// Octal st_mode values: a regular file with permissions 644 and a directory with 755. In hex they
// are 81a4 and 41ed, the forms the delayed records below carry.
constexpr uint32_t REG = 0100644, DIR = 0040755;

// Uses lstat, so a symbolic link counts as existing without being followed.
bool exists(const char* p) {
  sys::file_stat st;
  return sys::lstat(p, &st) == 0;
}

class DeleteScan : public GenFixture {
 protected:
  // The deletion state, the filter rules, the totals, the sender's error word and the
  // transfer-error flag are all globals, so each test starts from zeroed copies of them.
  void SetUp() override {
    GenFixture::SetUp();
    reset_delete_scan_state();
    reset_filter_rules();
    totals = transfer_totals();
    io_error_word = 0;
    logs.transfer_error = false;
  }
  void TearDown() override {
    reset_delete_scan_state();
    reset_filter_rules();
    GenFixture::TearDown();
  }
  // Points the list chain and the current list at the fixture's list before scanning. The second
  // call, with a null path, drops the per-directory filter state the first call set up.
  void scan(const char* dir_name, int list_index) {
    flist_run.list_chain_head = list;
    flist_run.current_list = list;
    delete_in_dir(dir_name, list->order[list_index]);
    delete_in_dir(nullptr, nullptr);
  }
};

// Each surviving name has its own reason: listed, listed under another type, protected by "P
// *.prot", or excluded by "- excl". olddir keeps its protected file, so olddir itself cannot go
// and is not counted.
TEST_F(DeleteScan, ExtraneousEntriesGoListedAndFilteredOnesStay) {
  settings.delete_mode = 1;
  settings.delete_during = 1;
  settle();
  add(".", DIR);
  add("d", DIR);
  add("d/kept", REG);
  add("kept", REG);
  add("typechange", DIR);  // a file at the destination: matched regardless of type
  sort_and_dedupe(list, false);
  parse_rule_text(&filters.main_rules, "P *.prot", 0, 0);
  parse_rule_text(&filters.main_rules, "- excl", 0, 0);
  ASSERT_EQ(sys::mkdir("d", 0755), 0);
  for (const char* f : {"kept", "gone", "a.prot", "excl", "typechange", "d/kept", "d/gone"})
    test_support::write_file(f, "x");
  ASSERT_EQ(sys::mkdir("olddir", 0755), 0);
  test_support::write_file("olddir/inner", "x");
  test_support::write_file("olddir/b.prot", "x");
  ASSERT_EQ(sys::mkdir("olddir2", 0755), 0);
  test_support::write_file("olddir2/inner", "x");

  scan(".", 0);
  EXPECT_TRUE(exists("kept"));
  EXPECT_TRUE(exists("typechange"));
  EXPECT_TRUE(exists("a.prot"));
  EXPECT_TRUE(exists("excl"));
  EXPECT_TRUE(exists("d/gone")) << "only the scanned directory";
  EXPECT_FALSE(exists("gone"));
  EXPECT_FALSE(exists("olddir/inner"));
  EXPECT_TRUE(exists("olddir/b.prot")) << "protected inside a deleted directory";
  EXPECT_FALSE(exists("olddir2"));
  // gone, olddir/inner, olddir2/inner, olddir2
  EXPECT_EQ(totals.deleted_counts.total, 4);
  EXPECT_EQ(totals.deleted_counts.dirs, 1);
}

// While the sender reports an I/O error, the scan deletes nothing and sets io_error_warned. With
// ignore_errors set, the same scan goes ahead.
TEST_F(DeleteScan, SenderIoErrorSkipsDeletionUnlessIgnored) {
  settings.delete_mode = 1;
  settle();
  add(".", DIR);
  sort_and_dedupe(list, false);
  test_support::write_file("gone", "x");
  io_error_word = ERRBIT_GENERAL;
  scan(".", 0);
  EXPECT_TRUE(exists("gone"));
  EXPECT_TRUE(del_scan.io_error_warned);
  settings.ignore_errors = 1;
  scan(".", 0);
  EXPECT_FALSE(exists("gone"));
  settings.ignore_errors = 0;
}

// With a limit of 1, the second counted deletion is refused and tallied in deletion.skipped. A
// DEL_FOR_DIR deletion still happens and adds nothing to the total, so the total stays 1.
TEST_F(DeleteScan, LimitStopsCountedDeletionsButNotMakeWay) {
  settle();
  settings.max_delete = 1;
  for (const char* f : {"one", "two", "way"}) test_support::write_file(f, "x");
  EXPECT_EQ(delete_item("one", REG, DEL_RECURSE), DR_SUCCESS);
  EXPECT_EQ(delete_item("two", REG, DEL_RECURSE), DR_AT_LIMIT);
  EXPECT_EQ(deletion.skipped, 1);
  EXPECT_TRUE(exists("two"));
  EXPECT_EQ(delete_item("way", REG, DEL_FOR_DIR), DR_SUCCESS);
  EXPECT_FALSE(exists("way"));
  EXPECT_EQ(totals.deleted_counts.total, 1);
  // Settings outlive the test, so the limit is set back here.
  settings.max_delete = INT32_MIN;
}

// f is backed up as f~ before it goes. g~ already ends in the suffix, so it is deleted without a
// g~~ backup.
TEST_F(DeleteScan, DeletedFilesAreBackedUp) {
  settle();
  settings.make_backups = 1;
  settings.backup_suffix = (char*)"~";
  test_support::write_file("f", "data");
  test_support::write_file("g~", "old backup");
  EXPECT_EQ(delete_item("f", REG, DEL_RECURSE), DR_SUCCESS);
  EXPECT_EQ(test_support::read_file("f~"), "data");
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(delete_item("g~", REG, DEL_RECURSE), DR_SUCCESS);
  EXPECT_FALSE(exists("g~"));
  EXPECT_FALSE(exists("g~~")) << "no backup of a backup";
  settings.make_backups = 0;
  settings.backup_suffix = nullptr;
}

// Record layout, worked: "!81a4 d/f" plus NUL is 10 bytes, "81a4 top" plus NUL is 9, and "41ed d"
// plus NUL is 7, which makes 26. The "!" comes from DEL_NO_UID_WRITE. Records run in the order
// they were added, so d/f goes before d.
TEST_F(DeleteScan, DelayedRecordsRoundTrip) {
  settle();
  settings.delete_during = 2;
  ASSERT_EQ(sys::mkdir("d", 0755), 0);
  test_support::write_file("d/f", "x");
  test_support::write_file("top", "x");
  ASSERT_TRUE(remember_delete("d/f", REG, DEL_RECURSE | DEL_NO_UID_WRITE));
  ASSERT_TRUE(remember_delete("top", REG, DEL_RECURSE));
  ASSERT_TRUE(remember_delete("d", DIR, DEL_RECURSE));
  std::string recs(del_scan.delay_buf, del_scan.delay_len);
  EXPECT_EQ(recs, std::string("!81a4 d/f\0" "81a4 top\0" "41ed d\0", 26));
  EXPECT_TRUE(exists("top"));
  run_delayed_deletes();
  EXPECT_FALSE(exists("top"));
  EXPECT_FALSE(exists("d"));
  EXPECT_EQ(totals.deleted_counts.total, 3);
  EXPECT_EQ(del_scan.delay_len, 0u);
  settings.delete_during = 0;
}

// Every record is checked before anything is deleted from it; a bad one
// stops the pass, and the entries named after it survive.
TEST_F(DeleteScan, BadDelayedRecordsStopThePass) {
  settle();
  struct row {
    const char* what;
    std::string record;
  };
  // Each row breaks exactly one rule of the record format or of path safety. The rest of each
  // record is well formed.
  const row rows[] = {
      {"absolute", std::string("81a4 /etc/passwd\0", 17)},
      {"dot-dot", std::string("81a4 d/../victim\0", 17)},
      {"leading dot-dot", std::string("81a4 ../victim\0", 15)},
      {"empty component", std::string("81a4 d//victim\0", 15)},
      {"dot component", std::string("81a4 ./victim\0", 14)},
      {"the destination itself", std::string("41ed .\0", 7)},
      {"empty path", std::string("81a4 \0", 6)},
      {"no mode", std::string(" victim\0", 8)},
      {"no type bits", std::string("1a4 victim\0", 11)},
      {"upper-case hex", std::string("81A4 victim\0", 12)},
      {"too many digits", std::string("0000081a4 victim\0", 17)},
      {"no space", std::string("81a4victim\0", 11)},
      {"no terminator", std::string("81a4 victim", 11)},
      {"overlong name", "81a4 " + std::string(1100, 'v') + std::string(1, '\0')},
  };
  // Per row: a good record is added through remember_delete. Then the bad record and a good
  // "after" record are written straight into the buffer, so only run_delayed_deletes' checks meet
  // them.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset_delete_scan_state();
    test_support::write_file("first", "x");
    test_support::write_file("after", "x");
    ASSERT_TRUE(remember_delete("first", REG, DEL_RECURSE));
    std::string tail = r.record + std::string("81a4 after\0", 11);
    // The buffer grows to hold the existing records plus the bad and trailing ones. delay_len then
    // covers all of them.
    size_t need = del_scan.delay_len + tail.size();
    del_scan.delay_buf = realloc_array(del_scan.delay_buf, char, need);
    std::memcpy(del_scan.delay_buf + del_scan.delay_len, tail.data(), tail.size());
    del_scan.delay_len = need;
    run_delayed_deletes();
    // The record before the bad one was carried out, and the one after it was not.
    EXPECT_FALSE(exists("first"));
    EXPECT_TRUE(exists("after"));
    // Removes "after" so the next row starts from the same files.
    sys::unlink("after");
  }
}

TEST_F(DeleteScan, PathSafety) {
  settle();
  ASSERT_EQ(sys::mkdir("real", 0755), 0);
  test_support::write_file("file", "x");
  // The symbolic-link rows run only where links can be made.
  bool links = symlinks_work();
  if (links) {
    // "escape" leads to the side directory, outside the destination.
    ASSERT_EQ(sys::symlink(side.path().c_str(), "escape"), 0);
  }
  struct row {
    const char* path;
    bool safe;
  };
  // "real/sub/x" fails because sub does not exist, and "file/x" because its parent is a regular
  // file. "x" passes even though nothing by that name exists.
  const row rows[] = {
      {".", true},          {"x", true},       {"real/x", true},   {"real/sub/x", false},
      {"/x", false},        {"", false},       {"../x", false},    {"real/../x", false},
      {"real//x", false},   {"./x", false},    {"file/x", false},  {"real/.", false},
  };
  for (const row& r : rows) EXPECT_EQ(delete_path_is_safe(r.path), r.safe) << r.path;
  if (!links) return;
  EXPECT_FALSE(delete_path_is_safe("escape/x"));
  settings.keep_dirlinks = 1;
  EXPECT_TRUE(delete_path_is_safe("escape/x")) << "--keep-dirlinks follows on purpose";
  settings.keep_dirlinks = 0;

  // A delayed record whose parent became a symlink is refused; the rest go on.
  test_support::write_file(side.path() + "/victim", "outside");
  test_support::write_file("later", "x");
  ASSERT_TRUE(remember_delete("escape/victim", REG, DEL_RECURSE));
  ASSERT_TRUE(remember_delete("later", REG, DEL_RECURSE));
  run_delayed_deletes();
  EXPECT_EQ(test_support::read_file(side.path() + "/victim"), "outside");
  EXPECT_FALSE(exists("later"));
  EXPECT_TRUE(logs.transfer_error);
}

// The scan reads a directory reached through a parent that leads outside,
// but deletes nothing there; a directory this run made is not read at all.
TEST_F(DeleteScan, NothingGoesBelowAParentLeadingOutsideOrInAMadeDirectory) {
  settings.delete_mode = 1;
  settings.delete_during = 1;
  settle();
  add(".", DIR);
  add("made", DIR);
  // The entry below the link is added only where links work. A null pointer later skips the second
  // half of the test.
  file_entry* below = symlinks_work() ? add("escape/inner", DIR) : nullptr;
  sort_and_dedupe(list, false);
  // Searches the sorted list linearly for a full path and returns its index, or -1 when it is
  // absent.
  auto index_of = [&](const char* path) {
    char buf[MAXPATHLEN];
    for (int i = 0; i < list->count; i++)
      if (!std::strcmp(entry_path(list->order[i], buf), path)) return i;
    return -1;
  };

  ASSERT_EQ(sys::mkdir("made", 0755), 0);
  test_support::write_file("made/stray", "x");
  // Marks "made" as a directory this run created empty. The scan then does not read it, so the
  // stray file survives.
  list->order[index_of("made")]->flags |= EF_MADE_EMPTY;
  scan("made", index_of("made"));
  EXPECT_TRUE(exists("made/stray")) << "a directory made by this run is not scanned";
  EXPECT_EQ(totals.deleted_counts.total, 0);

  // The skip comes after the made-directory checks, so those checks still run without links.
  if (!below) GTEST_SKIP() << "no symbolic links here (Wine makes none)";
  ASSERT_EQ(sys::mkdir((side.path() + "/inner").c_str(), 0755), 0);
  test_support::write_file(side.path() + "/inner/victim", "outside");
  // The link is made after the list was built, so the scan's parent "escape" leads outside the
  // destination. The victim must survive and nothing may be counted.
  ASSERT_EQ(sys::symlink(side.path().c_str(), "escape"), 0);
  scan("escape/inner", index_of("escape/inner"));
  EXPECT_EQ(test_support::read_file(side.path() + "/inner/victim"), "outside");
  EXPECT_EQ(totals.deleted_counts.total, 0);
}

}  // namespace
