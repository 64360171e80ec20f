// The generator's decision for single entries: requests for regular files and
// what suppresses them, local creation of directories, symlinks and special
// files, the parent check and missing-argument entries.
#include "src/delta/gen_test_support.h"

#include "src/protocol/wire.h"
#include "src/util/exit.h"

using namespace gen_test;

namespace {

constexpr uint32_t REG = 0100644, DIR = 0040755, LNK = 0120777;

// Writes the file and sets both its access and modification times to mtime, with zero nanoseconds.
// A failed ASSERT here returns only from this helper, so the calling test keeps running.
void make_file(const std::string& name, const std::string& data, int64_t mtime) {
  test_support::write_file(name, data);
  ASSERT_EQ(sys::set_times(name.c_str(), mtime, 0, mtime, 0, true), 0);
}

// Adds nothing of its own. Each test relies on GenFixture's settings, settle, add, generate and
// requests, and must change settings before calling settle.
class GenEntry : public GenFixture {};

// Regular files: which situations lead to a request, and its shape.
TEST_F(GenEntry, RegularFileDecisions) {
  // One scenario per row. set adjusts the global settings before settle, existing null means
  // nothing is at the destination, and want_sums asks whether block checksums of the basis are
  // sent.
  struct row {
    const char* what;
    void (*set)();
    const char* existing;  // contents at the destination, or null
    int64_t existing_mtime;
    int64_t size, mtime;  // the sender's entry
    bool redo;
    bool want_request;
    bool want_sums;  // a non-zero header
  };
  const std::string five = "12345";
  // Example: "size differs" puts 4 bytes where the sender lists 5, so a request carries sums.
  // "empty basis" has a file, but with zero bytes there are no blocks, so the request's header
  // count stays 0.
  const row rows[] = {
      {"missing", [] {}, nullptr, 0, 5, 1000, false, true, false},
      {"same size and time", [] {}, "12345", 1000, 5, 1000, false, false, false},
      {"time differs", [] {}, "12345", 1000, 5, 2000, false, true, true},
      {"size differs", [] {}, "1234", 1000, 5, 1000, false, true, true},
      {"empty basis", [] {}, "", 1000, 5, 2000, false, true, false},
      {"size-only", [] { settings.size_only = 1; }, "12345", 1000, 5, 2000, false, false, false},
      {"ignore-times", [] { settings.ignore_times = 1; }, "12345", 1000, 5, 1000, false, true,
       true},
      {"update, dest newer", [] { settings.update_only = 1; }, "12345", 3000, 5, 2000, false,
       false, false},
      {"update, dest older", [] { settings.update_only = 1; }, "12345", 1000, 5, 2000, false,
       true, true},
      {"existing, missing", [] { settings.ignore_non_existing = 1; }, nullptr, 0, 5, 1000, false,
       false, false},
      {"ignore-existing", [] { settings.ignore_existing = 1; }, "1234", 1000, 5, 2000, false,
       false, false},
      {"max-size", [] { settings.max_size = 4; }, nullptr, 0, 5, 1000, false, false, false},
      {"min-size", [] { settings.min_size = 6; }, nullptr, 0, 5, 1000, false, false, false},
      {"whole-file", [] { settings.whole_file = 1; }, "12345", 1000, 5, 2000, false, true, false},
      // The redo pass lifts every skip and always transfers.
      {"redo, update", [] { settings.update_only = 1; }, "12345", 3000, 5, 2000, true, true, true},
      {"redo, same", [] {}, "12345", 1000, 5, 1000, true, true, true},
      {"redo, size-only", [] { settings.size_only = 1; }, "12345", 1000, 5, 2000, true, true,
       true},
      {"redo, max-size", [] { settings.max_size = 4; }, "12345", 1000, 5, 2000, true, true, true},
      {"redo, ignore-existing", [] { settings.ignore_existing = 1; }, "12345", 1000, 5, 2000, true,
       true, true},
  };
  // Each row runs TearDown and SetUp so no setting or file from an earlier row leaks in. set runs
  // before settle because settle reads the settings.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    r.set();
    settle();
    if (r.existing) make_file("f", r.existing, r.existing_mtime);
    add("f", REG, r.size, r.mtime);
    // generate_files settles whole-file mode; the single-entry calls need it too.
    gen.whole_file = settings.whole_file > 0;
    // The redo setting is switched on only around the call and switched back afterwards, so the
    // row leaves it off.
    if (r.redo) enter_redo_settings(true);
    generate(0);
    if (r.redo) enter_redo_settings(false);
    std::vector<request> got = requests();
    // A skipped file may still be reported, for example for attributes, so only a request without
    // CHG_DATA is rejected.
    if (!r.want_request) {
      EXPECT_TRUE(got.empty() || !(got[0].iflags & CHG_DATA));
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ndx, 0);
    EXPECT_TRUE(got[0].iflags & CHG_DATA);
    // CHG_NEW must be set exactly when no destination file was created for the row.
    EXPECT_EQ((got[0].iflags & CHG_NEW) != 0, r.existing == nullptr);
    EXPECT_EQ(got[0].count != 0, r.want_sums);
    if (r.want_sums) {
      // For this 5-byte file the block length is 700 in every case. Only the strong sum length
      // changes, from 2 to 16 on the redo pass.
      EXPECT_EQ(got[0].blength, 700);
      EXPECT_EQ(got[0].s2length, r.redo ? 16 : 2);
    }
  }
}

TEST_F(GenEntry, UnchangedFileGetsAttributesFixedAndReported) {
  settings.preserve_perms = 1;
  settings.preserve_mtimes = 1;
  settle();
  make_file("f", "abc", 1000);
  // The size and time match the entry, but 0600 differs from the listed 0640. The only report must
  // therefore be CHG_PERMS, and the mode must be applied to the file.
  ASSERT_EQ(sys::chmod("f", 0600), 0);
  add("f", 0100640, 3, 1000);
  generate(0);
  std::vector<request> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].iflags, (uint32_t)CHG_PERMS);
  sys::file_stat st;
  ASSERT_EQ(sys::stat("f", &st), 0);
#ifndef _WIN32
  EXPECT_EQ(st.mode & 07777, 0640u);
#endif
}

TEST_F(GenEntry, PartialFileBecomesTheBasis) {
  settings.partial_dir = (char*)".part";
  settle();
  ASSERT_EQ(sys::mkdir(".part", 0755), 0);
  make_file(".part/f", "half", 1000);
  add("f", REG, 5, 1000);
  generate(0);
  std::vector<request> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].iflags & CHG_BASIS_FOLLOWS);
  EXPECT_EQ(got[0].basis, BASIS_PARTIAL_DIR);
  // The 4-byte partial file is shorter than the 700-byte block, so it makes one block whose
  // remainder is its full length of 4.
  EXPECT_EQ(got[0].count, 1);
  EXPECT_EQ(got[0].remainder, 4);
}

TEST_F(GenEntry, DirectoryIsCreatedAndReportedNew) {
  settle();
  add("d", DIR);
  add("d/sub", DIR);
  // Entries are generated in list order. The parent d must exist before index 1 can create d/sub
  // inside it.
  generate(0);
  generate(1);
  sys::file_stat st;
  ASSERT_EQ(sys::stat("d/sub", &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode));
  std::vector<request> got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].iflags, (uint32_t)(CHG_NEW | CHG_LOCAL));
  EXPECT_EQ(got[1].ndx, 1);
}

// A regular file at the directory's name must not stop the directory from being created.
TEST_F(GenEntry, FileInTheWayOfADirectoryIsReplaced) {
  settle();
  make_file("d", "x", 1000);
  add("d", DIR);
  generate(0);
  sys::file_stat st;
  ASSERT_EQ(sys::stat("d", &st), 0);
  EXPECT_TRUE(sys::is_dir(st.mode));
}

TEST_F(GenEntry, ContentsOfAFailedDirectoryAreSkipped) {
  settle();
  // A name longer than any file system allows makes the mkdir fail.
  std::string dir(300, 'p');
  add(dir, DIR);
  add(dir + "/f", REG, 3, 1000);
  add("z", REG, 3, 1000);
  generate(0);
  // The failed mkdir marks the directory entry, and that mark is what makes index 1 get no
  // request.
  EXPECT_TRUE(list->order[0]->flags & EF_DIR_MISSING);
  generate(1);
  generate(2);
  std::vector<request> got = requests();
  // The directory's own report, then nothing for its contents, then "z".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ndx, 0);
  EXPECT_EQ(got[1].ndx, 2);
  EXPECT_TRUE(got[1].iflags & CHG_DATA);
}

// The existing field selects what sits at "l" first. With safe_symlinks the target climbs out of
// the tree, and the row expects no link to be made.
TEST_F(GenEntry, Symlinks) {
  if (!symlinks_work()) GTEST_SKIP() << "no symbolic links in this platform layer";
  struct row {
    const char* what;
    void (*set)();
    int existing;  // 0 none, 1 file, 2 symlink to "old", 3 symlink to "t"
    bool want_link;
  };
  const row rows[] = {
      {"new", [] {}, 0, true},
      {"file in the way", [] {}, 1, true},
      {"other target", [] {}, 2, true},
      {"same target", [] {}, 3, true},
      {"unsafe target", [] { settings.safe_symlinks = 1; }, 0, false},
      {"links not kept", [] { settings.preserve_links = 0; }, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    // Links are turned on before set, so the "links not kept" row can turn them off again.
    settings.preserve_links = 1;
    r.set();
    settle();
    // The target is chosen after settle, from the row's own settings.
    const char* target = settings.safe_symlinks ? "../../outside" : "t";
    if (r.existing == 1) make_file("l", "data", 1000);
    if (r.existing == 2) {
      ASSERT_EQ(sys::symlink("old", "l"), 0);
    }
    if (r.existing == 3) {
      ASSERT_EQ(sys::symlink("t", "l"), 0);
    }
    add("l", LNK, 0, 1000, target);
    generate(0);
    char buf[100];
    // readlink does not terminate the buffer, so only n bytes are used to build the compared
    // string.
    sys::ssize n = sys::readlink("l", buf, sizeof buf);
    if (r.want_link) {
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, (size_t)n), target);
    } else {
      EXPECT_LT(n, 0);
    }
    // No temporary name is left behind.
    sys::dir_stream* d = sys::opendir(".");
    int names = 0;
    while (sys::readdir(d)) names++;
    sys::closedir(d);
    // The link must be the only name in the directory. Any leftover temporary name would raise the
    // count.
    EXPECT_EQ(names, r.want_link ? 1 : 0);
    std::vector<request> got = requests();
    // A link already pointing at "t" is current, so nothing at all is reported. In the other link
    // cases CHG_LOCAL and CHG_SUM are both set.
    if (r.existing == 3) {
      EXPECT_TRUE(got.empty());
    } else if (r.want_link) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].iflags & (CHG_LOCAL | CHG_SUM), (uint32_t)(CHG_LOCAL | CHG_SUM));
      EXPECT_EQ((got[0].iflags & CHG_NEW) != 0, r.existing == 0);
    }
  }
}

// Mode 0010644 is a FIFO with the type bits set. The test runs generate on the same index twice
// and counts requests across both calls.
TEST_F(GenEntry, FifoIsCreatedWithSpecials) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs in the Windows layer";
#endif
  settings.preserve_specials = 1;
  settle();
  add("fifo", 0010644);
  generate(0);
  sys::file_stat st;
  ASSERT_EQ(sys::lstat("fifo", &st), 0);
  EXPECT_TRUE(sys::is_fifo(st.mode));
  // A second pass finds it current and reports nothing new.
  generate(0);
  // Both passes together must yield exactly one request, the first pass's CHG_NEW report.
  std::vector<request> got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].iflags & CHG_NEW);
}

// Without preserve_specials the FIFO is neither created nor reported.
TEST_F(GenEntry, NonRegularWithoutItsOptionIsSkipped) {
  settle();
  add("fifo", 0010644);
  generate(0);
  sys::file_stat st;
  EXPECT_NE(sys::lstat("fifo", &st), 0);
  EXPECT_TRUE(requests().empty());
}

// A parent that is not a listed directory means the sender is lying.
TEST_F(GenEntry, ParentMustBeAListedDirectory) {
  struct row {
    const char* what;
    uint32_t parent_mode;  // 0: not listed
  };
  // Each row gives "x" a different status. In the link row "x" points at an absolute path, but it
  // still is not a listed directory.
  const row rows[] = {{"parent absent", 0}, {"parent is a file", REG}, {"parent is a link", LNK}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    settle();
    if (r.parent_mode) add("x", r.parent_mode, 0, 1000, r.parent_mode == LNK ? "/etc" : nullptr);
    add("x/y", REG, 3, 1000);
    // The last entry is always "x/y", whether or not "x" was added.
    int i = list->count - 1;
    // EXPECT_EXIT runs generate in a child process. The test needs the protocol exit code and the
    // message naming the path.
    EXPECT_EXIT(generate(i), ::testing::ExitedWithCode(EXIT_PROTOCOL),
                "ABORTING due to invalid path from sender: x/y");
  }
}

TEST_F(GenEntry, MissingArgumentEntries) {
  settings.missing_args = 2;
  settle();
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  make_file("a/gone", "x", 1000);
  ASSERT_EQ(sys::mkdir("b", 0755), 0);
  make_file("b/kept", "x", 1000);
  add("a", DIR);
  // Mode 0 entries stand for arguments missing on the sender. With missing_args set to 2 they lead
  // to deleting the local name, but only where the parent is listed.
  add("a/gone", 0);
  add("b/kept", 0);  // its parent is not in the list
  // Index 0 must run first so the listed directory "a" is handled before its child.
  for (int i = 0; i < 3; i++) generate(i);
  sys::file_stat st;
  EXPECT_NE(sys::lstat("a/gone", &st), 0) << "listed parent: deleted";
  EXPECT_EQ(sys::lstat("b/kept", &st), 0) << "unlisted parent: never deleted";
}

// In list-only mode the entries are printed but nothing is created and nothing is requested, so
// "d" never appears.
TEST_F(GenEntry, ListOnlyPrintsAndTouchesNothing) {
  settings.list_only = 1;
  settings.preserve_links = 1;
  settle();
  add("d", DIR, 4096, 0);
  add("d/l", LNK, 1, 0, "tgt");
  generate(0);
  generate(1);
  sys::file_stat st;
  EXPECT_NE(sys::lstat("d", &st), 0);
  EXPECT_TRUE(requests().empty());
}

// Builds a link entry by hand and checks the text of its listing line on stdout. Process and list
// state are reset both before and after, so globals do not leak into other tests.
TEST(GenPermissionText, ListingLine) {
  test_support::reset_process_state();
  reset_flist_state();
  flist_wire_params w;
  settle_entry_layout(w);
  settings.preserve_links = 1;
  // With human_readable off, the size prints as plain digits padded into its column, as the first
  // expected substring shows.
  settings.human_readable = 0;
  file_entry* e = alloc_entry(nullptr, 0120777, 0, 1, 3, "t");
  std::strcpy(e->base_name, "l");
  // The link text is written directly after the name's terminating byte, at offset 2, because the
  // listing reads it from there.
  std::strcpy(e->base_name + 2, "tgt");
  set_entry_size(e, 3);
  e->mtime = 0;
  std::string captured;
  logs.send_to_peer = nullptr;
  testing::internal::CaptureStdout();
  list_entry_line(e, "d/l");
  captured = testing::internal::GetCapturedStdout();
  EXPECT_NE(captured.find("lrwxrwxrwx           3 "), std::string::npos) << captured;
  EXPECT_NE(captured.find(" d/l -> tgt\n"), std::string::npos) << captured;
  free_entry(e);
  test_support::reset_process_state();
  reset_flist_state();
}

// The stat buffer is reused across rows, and only size and mtime change. Its mode 0600 against the
// entry's 0644 adds CHG_PERMS whenever stat succeeded.
TEST(GenItemFlags, Computation) {
  test_support::reset_process_state();
  reset_flist_state();
  settings.preserve_mtimes = 1;
  flist_wire_params w;
  settle_entry_layout(w);
  file_entry* e = alloc_entry(nullptr, 0100644, 0, 1, -1, "t");
  std::strcpy(e->base_name, "f");
  set_entry_size(e, 10);
  e->mtime = 50;
  sys::file_stat st;
  st.mode = 0100600;
  st.size = 10;
  st.mtime = 50;
  struct row {
    int statret;
    int64_t size, mtime;
    uint32_t flags, want;
  };
  // A failed stat adds CHG_NEW to the given flags and skips the comparisons. Size 9 against 10
  // adds CHG_SIZE, and mtime 51 against 50 adds CHG_MTIME because mtimes are preserved.
  const row rows[] = {
      {-1, 10, 50, CHG_DATA, CHG_DATA | CHG_NEW},
      {0, 10, 50, 0, CHG_PERMS},
      {0, 9, 50, CHG_DATA, CHG_DATA | CHG_SIZE | CHG_PERMS},
      {0, 10, 51, 0, CHG_MTIME | CHG_PERMS},
  };
  for (const row& r : rows) {
    st.size = r.size;
    st.mtime = r.mtime;
    EXPECT_EQ(item_flags_for(e, r.statret, &st, r.flags, nullptr), r.want);
  }
  free_entry(e);
  reset_flist_state();
  test_support::reset_process_state();
}

}  // namespace

namespace {

// --checksum compares contents: same size and time with other bytes is a
// transfer, other time with the same bytes only an attribute fix.
TEST_F(GenEntry, ChecksumComparesContents) {
  struct row {
    const char* dest;
    int64_t dest_mtime;
    bool want_data;
  };
  // Row 1 has the same bytes and time, so no transfer. Row 2 differs in one byte with the same
  // size and time, so a transfer. Row 3 has the same bytes but an older time, so only the time is
  // fixed.
  const row rows[] = {{"abcde", 1000, false}, {"abcdX", 1000, true}, {"abcde", 900, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.dest);
    TearDown();
    SetUp();
    settings.always_checksum = 1;
    settings.preserve_mtimes = 1;
    // Picks the MD5 entry from the available digests as the per-file checksum, with its 16-byte
    // length.
    for (int i = 0; i < checksum_list.count; i++)
      if (checksum_list.items[i].type == DIGEST_MD5) checksums.file_entry = &checksum_list.items[i];
    checksums.file_length = 16;
    settle();
    make_file("src", "abcde", 1000);
    make_file("f", r.dest, r.dest_mtime);
    file_entry* e = add("f", REG, 5, 1000);
    sys::file_stat st;
    ASSERT_EQ(sys::stat("src", &st), 0);
    // Stores the digest of "src" in the entry, so the generator compares the destination's bytes
    // against "abcde".
    file_checksum("src", &st, (uint8_t*)entry_sum(e));
    generate(0);
    std::vector<request> got = requests();
    bool data = !got.empty() && (got[0].iflags & CHG_DATA);
    EXPECT_EQ(data, r.want_data);
    if (data) {
      EXPECT_TRUE(got[0].iflags & CHG_SUM);
    }
    ASSERT_EQ(sys::stat("f", &st), 0);
    // When no data moves, preserve_mtimes must still set the destination's time to the sender's
    // 1000.
    if (!r.want_data) {
      EXPECT_EQ(st.mtime, 1000) << "time fixed on an unchanged file";
    }
  }
}

}  // namespace
