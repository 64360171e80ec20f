// Destination permissions, time comparison, attribute matching and setting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/delta/generator.h"
#include "src/filelist/flist.h"
#include "src/protocol/compat_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

TEST(SameMtime, ModifyWindow) {
  struct row {
    int window;
    int64_t t1, t2;
    bool same;
  };
  const row rows[] = {
      {0, 10, 10, true}, {0, 10, 11, false}, {-1, 10, 10, true}, {-1, 10, 11, false},
      {2, 10, 12, true}, {2, 12, 10, true},  {2, 10, 13, false}, {2, 13, 10, false},
  };
  for (const row& r : rows) {
    // Each row starts from reset state, so the window is the only setting in play.
    test_support::reset_process_state();
    settings.modify_window = r.window;
    EXPECT_EQ(same_mtime(r.t1, r.t2), r.same) << r.window << " " << r.t1 << " " << r.t2;
  }
  test_support::reset_process_state();
}

TEST(PermsForDest, NewAndExisting) {
  struct row {
    bool executability;
    uint32_t entry, existing, dflt;
    bool exists;
    uint32_t want;
  };
  const row rows[] = {
      // New: the entry's bits limited by the default, special bits too.
      {false, 0100777, 0, 0755, false, 0100755},
      {false, 0104755, 0, 0755, false, 0100755},
      {false, 0104755, 0, 04755, false, 0104755},
      {false, 0040777, 0, 0700, false, 0040700},
      // Existing: the current bits stay.
      {false, 0100755, 0100600, 0755, true, 0100600},
      {false, 0100600, 0104711, 0755, true, 0104711},
      // --executability: no x on the entry removes all x; x on the entry
      // and none on the file grants x wherever r is set.
      {true, 0100644, 0100755, 0755, true, 0100644},
      {true, 0100755, 0100640, 0755, true, 0100750},
      {true, 0100700, 0100711, 0755, true, 0100711},
      {true, 0040644, 0040755, 0755, true, 0040755},  // directories untouched
  };
  for (const row& r : rows) {
    test_support::reset_process_state();
    settings.preserve_executability = r.executability;
    EXPECT_EQ(perms_for_dest(r.entry, r.existing, r.dflt, r.exists), r.want)
        << std::oct << r.entry << " " << r.existing;
  }
  test_support::reset_process_state();
}

class AttrsTest : public ::testing::Test {
 protected:
  // Protocol and uid/gid preservation are fixed before settle_entry_layout is called; entries
  // allocated later are freed in TearDown.
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    flist_wire_params w;
    proto.negotiated_protocol = 31;
    settings.preserve_uid = 1;
    settings.preserve_gid = 1;
    settle_entry_layout(w);
  }
  void TearDown() override {
    for (file_entry* e : made) free_entry(e);
    reset_flist_state();
    test_support::reset_process_state();
  }
  // The base name is "f"; a link target is copied after its terminator at base_name + 2, and its
  // length goes to alloc_entry, -1 when there is none.
  file_entry* entry(uint32_t mode, int64_t mtime, const char* link = nullptr) {
    file_entry* e = alloc_entry(nullptr, mode, 0, 1, link ? (long)std::strlen(link) : -1, "t");
    e->base_name[0] = 'f';
    e->base_name[1] = '\0';
    if (link) std::strcpy(e->base_name + 2, link);
    e->mtime = mtime;
    made.push_back(e);
    return e;
  }
  std::vector<file_entry*> made;
};

TEST_F(AttrsTest, AttributesMatch) {
  sys::file_stat st;
  st.mode = 0100644;
  st.mtime = 1000;
  st.uid = 10;
  st.gid = 20;
  struct row {
    const char* what;
    void (*set)();
    uint32_t mode;
    int64_t mtime;
    uint32_t gid;
    bool match;
  };
  // The stat holds mode 0100644, mtime 1000, uid 10, gid 20; each row changes one thing against it
  // and says whether a match is expected.
  const row rows[] = {
      {"nothing preserved", [] {}, 0100755, 5, 20, true},
      {"times equal", [] { settings.preserve_mtimes = 1; }, 0100644, 1000, 20, true},
      {"times differ", [] { settings.preserve_mtimes = 1; }, 0100644, 999, 20, false},
      {"times within window",
       [] {
         settings.preserve_mtimes = 1;
         settings.modify_window = 2;
       },
       0100644, 998, 20, true},
      {"perms differ", [] { settings.preserve_perms = 1; }, 0100600, 1000, 20, false},
      {"x presence same", [] { settings.preserve_executability = 1; }, 0100600, 1000, 20, true},
      {"x presence differs", [] { settings.preserve_executability = 1; }, 0100700, 1000, 20,
       false},
      {"group differs", [] { settings.preserve_gid = 1; }, 0100644, 1000, 21, false},
  };
  for (const row& r : rows) {
    // The lambdas only switch options on, so each row first turns every option off.
    settings.preserve_mtimes = settings.preserve_perms = settings.preserve_executability = 0;
    settings.modify_window = 0;
    settings.preserve_gid = 0;
    r.set();
    file_entry* e = entry(r.mode, r.mtime);
    set_entry_uid(e, 10);
    set_entry_gid(e, r.gid);
    EXPECT_EQ(attributes_match(e, &st), r.match) << r.what;
  }
  // Symlinks always match.
  settings.preserve_mtimes = settings.preserve_perms = 1;
  // Even with times and permissions preserved, a link with a different time and mode still
  // matches.
  EXPECT_TRUE(attributes_match(entry(0120777, 1, "x"), &st));
}

TEST_F(AttrsTest, ApplySetsTimesAndPermissions) {
  test_support::temp_dir dir;
  std::string f = dir / "f";
  test_support::write_file(f, "data");
  // The file starts at 0600 and times of 5000, both different from the entry.
  ASSERT_EQ(sys::chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(sys::set_times(f.c_str(), 5000, 0, 5000, 0, true), 0);
  settings.preserve_mtimes = 1;
  settings.preserve_perms = 1;
  sys::file_stat st;

  file_entry* e = entry(0100640, 7000);
  set_entry_uid(e, sys::getuid());
  set_entry_gid(e, sys::getgid());
  int r = apply_attrs(f.c_str(), e, nullptr, nullptr, 0);
  // Both the time and the permissions had to change on the first pass.
  EXPECT_EQ(r & (ATTR_MTIME_SET | ATTR_PERMS_CHANGED), ATTR_MTIME_SET | ATTR_PERMS_CHANGED);
  ASSERT_EQ(sys::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 7000);
#ifndef _WIN32
  EXPECT_EQ(st.mode & 07777, 0640u);
#endif
  // A second pass has nothing to do (Windows keeps fewer permission bits).
#ifdef _WIN32
  const int checked = ATTR_MTIME_SET;
#else
  const int checked = ATTR_MTIME_SET | ATTR_PERMS_CHANGED;
#endif
  // Windows keeps fewer permission bits, so there only the time is checked for staying put.
  EXPECT_EQ(apply_attrs(f.c_str(), e, nullptr, nullptr, 0) & checked, 0);

  // Skipping the time leaves it.
  e->mtime = 9000;
  // The entry now asks for 9000, but the skip flag keeps 7000.
  apply_attrs(f.c_str(), e, nullptr, nullptr, ATTR_SKIP_MTIME);
  ASSERT_EQ(sys::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 7000);

  // Within the window nothing is set, unless times are compared exactly.
  settings.modify_window = 5;
  e->mtime = 7003;
  EXPECT_EQ(apply_attrs(f.c_str(), e, nullptr, nullptr, 0) & ATTR_MTIME_SET, 0);
  EXPECT_NE(apply_attrs(f.c_str(), e, nullptr, nullptr, ATTR_EXACT_TIMES) & ATTR_MTIME_SET, 0);
  ASSERT_EQ(sys::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 7003);
}

TEST_F(AttrsTest, MissingFileAndDryRun) {
  test_support::temp_dir dir;
  file_entry* e = entry(0100644, 1);
  // A missing file is a reported failure, 0.
  EXPECT_EQ(apply_attrs((dir / "nope").c_str(), e, nullptr, nullptr, 0), 0);
  settings.dry_run = 1;
  // A dry run reports success without looking at the file.
  EXPECT_NE(apply_attrs((dir / "nope").c_str(), e, nullptr, nullptr, 0), 0);
}

}  // namespace
