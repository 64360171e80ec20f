// Alternate basis directories and fuzzy basis files: what the searches find,
// what a match does to the destination, and the name scoring behind the
// fuzzy choice.
#include "src/delta/basis.h"

#include "src/delta/gen_test_support.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"

using namespace gen_test;

namespace {

// Mode words with the file-type bits of a regular file, a symlink and a directory.
constexpr uint32_t REG = 0100644, LNK = 0120777, DIR = 0040755;

// Both times of the written file are set to mtime, so basis matches depend only on the value
// given.
void make_file(const std::string& name, const std::string& data, int64_t mtime) {
  test_support::write_file(name, data);
  ASSERT_EQ(sys::set_times(name.c_str(), mtime, 0, mtime, 0, true), 0);
}

// A failing lstat is reported with the name but does not stop the test; the zeroed stat is
// returned.
sys::file_stat stat_of(const std::string& name) {
  sys::file_stat st{};
  EXPECT_EQ(sys::lstat(name.c_str(), &st), 0) << name;
  return st;
}

TEST(NameDistance, Values) {
  struct row {
    const char *a, *b;
    uint32_t limit;
    uint32_t want;
  };
  // These rows follow name_distance's costs: one substitution of neighbouring bytes is 65537, the
  // empty cases add signed byte values, and "a"/"abcd" shows the length check on each side of its
  // limit.
  const row rows[] = {
      {"abc", "abd", 25 * 65536, 65536 + 1},
      {"abc", "", 25 * 65536, 3 * 65536 + 294},
      {"", "abc", 25 * 65536, 3 * 65536 + 294},
      {"abc", "abc", 25 * 65536, 0},
      // Bytes of the empty case count as signed.
      {"\xff", "", 25 * 65536, 65536 - 1},
      // Length difference beyond the limit.
      {"a", "abcd", 2 * 65536, NAME_DIST_TOO_FAR},
      {"a", "abcd", 3 * 65536, 3 * 65536 + 'b' + 'c' + 'd'},
      {"ab2.txt", "ab3.txt", 25 * 65536, 65537},
      {"ab4.txt", "ab3.txt", 25 * 65536, 65537},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(name_distance(r.a, std::strlen(r.a), r.b, std::strlen(r.b), r.limit), r.want);
  }
  // Deletions and insertions cost more than nothing: the order of the names
  // does not make two different names equal.
  EXPECT_GT(name_distance("report.txt", 10, "rep.txt", 7, NAME_DIST_TOO_FAR), 3u * 65536);
}

TEST(NameSuffix, Table) {
  struct row {
    const char* name;
    const char* suffix;
  };
  // Trailing tildes, .bak/.old/.orig and ".~N~" parts are passed over, and digit-only parts give
  // way to an earlier part. Leading dots, dot-only names and names without a dot give an empty
  // suffix.
  const row rows[] = {
      {"foo.tar.gz~", ".gz"},     {"report.txt.1", ".txt"}, {"data.20240101", ".20240101"},
      {"a.c.bak", ".c"},          {"a.b.old", ".b"},        {"x.c.orig", ".c"},
      {"x.orig", ""},             {".bashrc", ""},          {"...", ""},
      {"plain", ""},              {"name.", "."},           {"file.~1~", ""},
      {"file.c.~12~", ".c"},      {"x.bak~", ".bak"},       {"archive.tar", ".tar"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // 99 checks that name_suffix sets the length even when the suffix is empty.
    size_t len = 99;
    const char* s = name_suffix(r.name, std::strlen(r.name), &len);
    EXPECT_EQ(std::string(s, len), r.suffix);
  }
}

class Basis : public GenFixture {
 protected:
  void SetUp() override {
    GenFixture::SetUp();
    settings.preserve_mtimes = 1;
  }
  void TearDown() override {
    // The fuzzy lists are global, so they are released after every test and every row that
    // restarts the fixture.
    GenFixture::TearDown();
    release_fuzzy_lists();
  }
  // The dirs are created relative to the test's working directory and stored in settings, so they
  // must outlive the row.
  void basis_dirs(int kind, std::initializer_list<const char*> dirs) {
    settings.basis_dir_kind = kind;
    settings.basis_dir_count = 0;
    for (const char* d : dirs) {
      sys::mkdir(d, 0755);
      settings.basis_dir[settings.basis_dir_count++] = const_cast<char*>(d);
    }
  }
  // The first request that carries data, or a record with ndx -5 when none did.
  request data_request() {
    for (const request& r : requests())
      if (r.ndx >= 0 && (r.iflags & CHG_DATA)) return r;
    request none;
    none.ndx = -5;
    return none;
  }
};

// Regular files in --compare-dest, --copy-dest and --link-dest directories.
// A content match (quick check passes, attributes differ) is made with
// --size-only and another modification time.
TEST_F(Basis, RegularFileSearch) {
  const std::string data = "contents of f";
  // The entry's mtime is T. OTHER differs from it, so with size_only the file still passes the
  // quick check but its attributes differ.
  const int64_t T = 5000, OTHER = 4000;
  enum outcome { NOTHING, LINKED, COPIED, REQUEST };
  struct row {
    const char* what;
    int kind;
    const char* b1;  // content of b1/f (null: none)
    int64_t b1_mtime;
    const char* b2;
    int64_t b2_mtime;
    const char* dest;  // existing destination content
    outcome want;
    int want_from;     // the basis dir linked, copied from, or named in the request
    bool dest_absent;  // after the call
  };
  const char* same = data.c_str();
  const row rows[] = {
      {"compare, full match", BASIS_DIR_COMPARE, same, T, nullptr, 0, nullptr, NOTHING, 0, true},
      {"compare, full match removes a differing dest", BASIS_DIR_COMPARE, same, T, nullptr, 0,
       "old", NOTHING, 0, true},
      {"compare, weak match is a basis", BASIS_DIR_COMPARE, "other data!", T, nullptr, 0, nullptr,
       REQUEST, 0, true},
      {"compare, weak match with a dest: the dest", BASIS_DIR_COMPARE, "other data!", T, nullptr,
       0, "old", REQUEST, BASIS_DEST, false},
      {"compare, content match is copied", BASIS_DIR_COMPARE, same, OTHER, nullptr, 0, nullptr,
       COPIED, 0, false},
      {"link, full match", BASIS_DIR_LINK, same, T, nullptr, 0, nullptr, LINKED, 0, false},
      {"link, second dir full beats first weak", BASIS_DIR_LINK, "weak", T, same, T, nullptr,
       LINKED, 1, false},
      {"link, second dir full beats first content", BASIS_DIR_LINK, same, OTHER, same, T, nullptr,
       LINKED, 1, false},
      {"link, first full ends the search", BASIS_DIR_LINK, same, T, same, T, nullptr, LINKED, 0,
       false},
      {"link, content match is copied", BASIS_DIR_LINK, same, OTHER, nullptr, 0, nullptr, COPIED,
       0, false},
      {"copy, full match", BASIS_DIR_COPY, same, T, nullptr, 0, nullptr, COPIED, 0, false},
      {"copy, second dir content beats first weak", BASIS_DIR_COPY, "weak", T, same, OTHER,
       nullptr, COPIED, 1, false},
      {"copy, existing dest is not searched", BASIS_DIR_COPY, same, T, nullptr, 0, "old", REQUEST,
       BASIS_DEST, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a fresh fixture, so files and settings from the previous row do not
    // leak into it.
    TearDown();
    SetUp();
    settings.size_only = 1;
    settle();
    basis_dirs(r.kind, {"b1", "b2"});
    if (r.b1) make_file("b1/f", r.b1, r.b1_mtime);
    if (r.b2) make_file("b2/f", r.b2, r.b2_mtime);
    // The existing destination's mtime differs from the entry's, so it never counts as up to date
    // itself.
    if (r.dest) make_file("f", r.dest, 100);
    add("f", REG, (int64_t)data.size(), T);
    generate(0);
    request got = data_request();
    if (r.want == REQUEST) {
      ASSERT_EQ(got.ndx, 0);
      // BASIS_DEST means the destination itself is the basis, so no basis index follows in the
      // request.
      if (r.want_from == BASIS_DEST) {
        EXPECT_FALSE(got.iflags & CHG_BASIS_FOLLOWS);
      } else {
        EXPECT_TRUE(got.iflags & CHG_BASIS_FOLLOWS);
        EXPECT_EQ(got.basis, r.want_from);
        EXPECT_GT(got.count, 0);  // sums of the alternate file
        EXPECT_TRUE(got.iflags & CHG_NEW);
      }
    } else {
      // Settled rows, whether nothing happened, a link or a copy, must send no data request.
      EXPECT_EQ(got.ndx, -5);
    }
    EXPECT_EQ(!test_support::exists("f"), r.dest_absent);
    std::string from = r.want_from == 1 ? "b2/f" : "b1/f";
    if (r.want == LINKED || r.want == COPIED) {
      EXPECT_EQ(test_support::read_file("f"), data);
      sys::file_stat d = stat_of("f"), b = stat_of(from);
      // The same inode shows a hard link; a different one shows a copy.
      EXPECT_EQ(d.ino == b.ino, r.want == LINKED);
      // Copies get the entry's mtime too, not only links.
      EXPECT_EQ(d.mtime, T);
    }
  }
}

TEST_F(Basis, LinkDestLeavesAnExistingLinkAlone) {
  settle();
  basis_dirs(BASIS_DIR_LINK, {"b1"});
  make_file("b1/f", "same", 5000);
  // The destination is already a hard link to the basis file. try_dests_file's same dev/ino check
  // leaves it alone, so no new link appears.
  if (sys::link("b1/f", "f") < 0) GTEST_SKIP() << "hard links are not available here";
  sys::file_stat before = stat_of("f");
  add("f", REG, 4, 5000);
  generate(0);
  std::vector<request> got = requests();
  for (const request& r : got) EXPECT_FALSE(r.iflags & CHG_DATA);
  EXPECT_EQ(stat_of("f").ino, before.ino);
  // A link count of exactly 2 shows that no further link was made.
  EXPECT_EQ(stat_of("b1/f").nlink, 2u);
}

TEST_F(Basis, DryRunChangesNothing) {
  settings.dry_run = 1;
  settle();
  basis_dirs(BASIS_DIR_COPY, {"b1"});
  make_file("b1/f", "same", 5000);
  add("f", REG, 4, 5000);
  // With dry_run the copy is skipped, yet the file is settled, so neither a file nor a request
  // appears.
  generate(0);
  EXPECT_FALSE(test_support::exists("f"));
  EXPECT_EQ(data_request().ndx, -5);
}

// Symlinks and directories missing at the destination.
TEST_F(Basis, NonRegularEntries) {
  settle();
  if (!symlinks_work()) GTEST_SKIP() << "symbolic links cannot be made here";
  struct row {
    const char* what;
    int kind;
    bool want_link;
  };
  const row rows[] = {
      {"compare: a matching link stays absent", BASIS_DIR_COMPARE, false},
      {"link: the link is still made", BASIS_DIR_LINK, true},
      {"copy: the link is still made", BASIS_DIR_COPY, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    settings.preserve_links = 1;
    // Times are not preserved, so a symlink in b1 that matches by target alone can be a full
    // match.
    settings.preserve_mtimes = 0;
    settle();
    basis_dirs(r.kind, {"b1"});
    ASSERT_EQ(sys::symlink("target", "b1/l"), 0);
    sys::mkdir("b1/d", 0755);
    add("d", DIR, 0, 1000);
    add("l", LNK, 0, 1000, "target");
    // Index 0 is the directory d and index 1 is the link l.
    generate(0);
    generate(1);
    sys::file_stat st;
    EXPECT_EQ(sys::lstat("l", &st) == 0, r.want_link);
    // Directories are always made.
    EXPECT_EQ(sys::lstat("d", &st), 0);
    EXPECT_TRUE(sys::is_dir(st.mode));
  }
}

// The fuzzy choice among the files of the destination directory.
TEST_F(Basis, FuzzyChoice) {
  struct file {
    const char* name;
    int64_t size;
    int64_t mtime;
  };
  struct row {
    const char* what;
    std::vector<file> on_disk;
    const char* entry;
    const char* want;  // null: no fuzzy basis
  };
  // Each row tests one rule of pick_fuzzy_basis: name distance, the size-and-mtime pass first,
  // ties going to the later name, the tenfold suffix weight, empty files being skipped, and the
  // 25-edit limit.
  const row rows[] = {
      {"closest name", {{"report-2023.txt", 50, 1}, {"other.bin", 50, 1}}, "report-2024.txt",
       "report-2023.txt"},
      {"same size and time beat a closer name",
       {{"report-2023.txt", 50, 1}, {"zzz.dat", 100, 7000}}, "report-2024.txt", "zzz.dat"},
      {"equal distance: the later one", {{"ab2.txt", 50, 1}, {"ab4.txt", 50, 1}}, "ab3.txt",
       "ab4.txt"},
      {"the suffix weighs in", {{"abcd.h", 50, 1}, {"abxy.c", 50, 1}}, "abcd.c", "abxy.c"},
      {"empty files are no basis", {{"ab2.txt", 0, 1}}, "ab3.txt", nullptr},
      {"too far apart", {{"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 50, 1}}, "a", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    settings.fuzzy_basis = 1;
    settle();
    sys::mkdir("d", 0755);
    // Each file holds size bytes of 'x', so size 0 makes an empty file that can never be chosen.
    for (const file& f : r.on_disk) make_file(std::string("d/") + f.name, std::string((size_t)f.size, 'x'), f.mtime);
    add("d", DIR, 0, 1000);
    // The entry's size 100 and mtime 7000 are what zzz.dat matches in the first pass.
    add(std::string("d/") + r.entry, REG, 100, 7000);
    generate(0);
    // The directory's turn comes first; the file's request has index 1.
    generate(1);
    request got = data_request();
    ASSERT_EQ(got.ndx, 1);
    if (!r.want) {
      EXPECT_FALSE(got.iflags & (CHG_BASIS_FOLLOWS | CHG_XNAME_FOLLOWS));
      EXPECT_EQ(got.count, 0);
      continue;
    }
    EXPECT_EQ(got.basis, BASIS_FUZZY);
    EXPECT_TRUE(got.iflags & CHG_XNAME_FOLLOWS);
    EXPECT_EQ(got.xname, r.want);
    EXPECT_GT(got.count, 0);
  }
}

// A fuzzy basis serves once; a file being transferred serves not at all; the
// second level looks in the basis directories.
TEST_F(Basis, FuzzyWithAnEmptyDestinationDirectory) {
  // -yy with a comparison directory: the file's basis is found there while
  // the destination directory has nothing to mark as used.
  basis_dirs(BASIS_DIR_COMPARE, {"b1"});
  settings.fuzzy_basis = 2;
  settle();
  sys::mkdir("d", 0755);
  sys::mkdir("b1/d", 0755);
  make_file("b1/d/f.txt", "older data", 1);
  add("d", DIR, 0, 1000);
  add("d/f.txt", REG, 9, 7000);
  generate(0);
  generate(1);
  request r = data_request();
  // Basis 0 names b1, the only basis dir.
  EXPECT_EQ(r.basis, 0);
}

TEST_F(Basis, FuzzyUseAndLevels) {
  settings.fuzzy_basis = 1;
  settle();
  sys::mkdir("d", 0755);
  make_file("d/x0.txt", "some data", 1);
  make_file("d/y.txt", "old data", 1);
  add("d", DIR, 0, 1000);
  // y.txt is on disk but differs from its entry, so its old copy must not serve as a fuzzy basis
  // for the later entries.
  add("d/y.txt", REG, 9, 7000);  // changed: its old copy is being replaced
  add("d/x1.txt", REG, 9, 7000);
  add("d/x2.txt", REG, 9, 7000);
  add("d/y1.txt", REG, 9, 7000);  // would match y.txt best
  // Indexes 0 to 4 are d, y.txt, x1.txt, x2.txt and y1.txt.
  for (int i = 0; i < 5; i++) generate(i);
  std::vector<request> got;
  for (const request& r : requests())
    if (r.ndx >= 0 && (r.iflags & CHG_DATA)) got.push_back(r);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].iflags & CHG_XNAME_FOLLOWS);  // the destination itself
  // x1.txt takes x0.txt, which is then marked used. x2.txt and y1.txt find nothing, because y.txt
  // is being replaced.
  EXPECT_EQ(got[1].xname, "x0.txt");
  EXPECT_FALSE(got[2].iflags & CHG_XNAME_FOLLOWS);
  EXPECT_FALSE(got[3].iflags & CHG_XNAME_FOLLOWS);

  // Level 2: the same directory under each basis_dir, numbered by the dir.
  TearDown();
  SetUp();
  settle();
  basis_dirs(BASIS_DIR_COMPARE, {"b1", "b2"});
  // Level 3 with two basis dirs gives three lists, so near.txt in b2/d comes from list 2.
  settings.fuzzy_basis = 3;
  sys::mkdir("d", 0755);
  sys::mkdir("b2/d", 0755);
  make_file("b2/d/near.txt", "some data", 1);
  add("d", DIR, 0, 1000);
  add("d/neat.txt", REG, 9, 7000);
  generate(0);
  generate(1);
  request r = data_request();
  EXPECT_EQ(r.basis, BASIS_FUZZY + 2);
  EXPECT_EQ(r.xname, "near.txt");

  // Level 1 does not look there.
  TearDown();
  SetUp();
  settle();
  basis_dirs(BASIS_DIR_COMPARE, {"b1"});
  settings.fuzzy_basis = 1;
  sys::mkdir("d", 0755);
  sys::mkdir("b1/d", 0755);
  make_file("b1/d/near.txt", "some data", 1);
  add("d", DIR, 0, 1000);
  add("d/neat.txt", REG, 9, 7000);
  generate(0);
  generate(1);
  // With level 1 only the destination directory is listed, and d there is empty.
  EXPECT_FALSE(data_request().iflags & CHG_XNAME_FOLLOWS);
}

TEST_F(Basis, InvalidModeForNonRegularSearch) {
  settle();
  file_entry* e = add("f", REG, 1, 1);
  char path[MAXPATHLEN];
  sys::file_stat st{};
  // A regular entry is refused by try_dests_non: the process exits with EXIT_UNSUPPORTED and an
  // "invalid mode" message.
  EXPECT_EXIT(try_dests_non(e, "f", 0, path, &st, false, LC_NONE, -1),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "invalid mode");
}

}  // namespace
