// Read-ahead of destination directories: it follows the sender's walk, only
// ever settles an entry that needs nothing, is void after any change this
// process makes, stays within its budget, lends whole listings to the
// deletion scan, and carries a directory's attributes from its visit as an
// entry to its visit as a list's owner.
#include "src/delta/dest_prefetch.h"

#include "src/delta/delete_scan.h"
#include "src/delta/gen_test_support.h"
#include "src/filter/exclude.h"
#include "src/util/fileops.h"

using namespace gen_test;

namespace {

constexpr uint32_t REG = 0100644, DIR = 0040755;

void make_file(const char* p, int64_t mtime) {
  test_support::write_file(p, "x");
  ASSERT_EQ(sys::chmod(p, 0644), 0);
  ASSERT_EQ(sys::set_times(p, mtime, 0, mtime, 0, false), 0);
}

class Prefetch : public GenFixture {
 protected:
  void SetUp() override {
    GenFixture::SetUp();
    reset_dest_prefetch();
    reset_delete_scan_state();
    reset_filter_rules();
    proto.incremental = 1;
    settings.preserve_mtimes = 1;
  }
  void TearDown() override {
    reset_dest_prefetch();
    reset_delete_scan_state();
    reset_filter_rules();
    if (flist_run.dir_list) free_flist(flist_run.dir_list);
    flist_run.dir_list = nullptr;
    GenFixture::TearDown();
  }

  // The first list (".", directories "a" and "b", file "f") and the list of
  // "a" with the given files (size 1, time 1000), as the receiving side
  // holds them.
  void make_lists(std::initializer_list<const char*> a_files) {
    settle();
    for (const char* d : {".", "a", "b"}) add(d, DIR)->flags |= EF_CONTENT_DIR;
    add("f", REG, 1);
    sort_and_dedupe(list, false);
    top = list;
    flist_run.dir_list = new_flist(LIST_PRIVATE_POOL, "test");
    for (int i = 0; i < top->count; i++)
      if (entry_is_dir(top->order[i])) append_entry(flist_run.dir_list, top->order[i]);
    top->dir_ndx = 0;
    list = sub = new_flist(0, "test");
    for (const char* f : a_files) add(std::string("a/") + f, REG, 1);
    sort_and_dedupe(sub, false);
    sub->dir_ndx = 1;
    list = top;
  }
  // Begins the first list and reads ahead as an idle generator would.
  void read_ahead_from_top(size_t budget = PREFETCH_ATTR_BUDGET) {
    prefetch_start();
    dest_prefetch.attr_budget = budget;
    flist_run.current_list = top;
    prefetch_list_begun(top);
    while (prefetch_step()) {
    }
  }
  void enter_a() {
    flist_run.current_list = sub;
    prefetch_list_begun(sub);
    list = sub;
  }
  void read_ahead_then_enter_a() {
    read_ahead_from_top();
    enter_a();
  }
  void scan_a() {
    delete_during_dir("a", flist_run.dir_list->entries[1]);
    delete_in_dir(nullptr, nullptr);
  }
  int index_of(const char* base) {
    for (int i = 0; i < sub->count; i++)
      if (!std::strcmp(sub->order[i]->base_name, base)) return i;
    ADD_FAILURE() << base;
    return 0;
  }
  // The entries of "a" whose data was asked for.
  std::vector<int> requested() {
    std::vector<int> r;
    for (const request& q : requests())
      if (q.ndx >= 0 && (q.iflags & CHG_DATA)) r.push_back(q.ndx - sub->base_index);
    return r;
  }

  file_list* top = nullptr;
  file_list* sub = nullptr;
};

TEST_F(Prefetch, FollowsTheWalkAndSettlesOnlyWhatNeedsNothing) {
  make_lists({"same", "older", "missing"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  ASSERT_EQ(sys::mkdir("b", 0755), 0);
  make_file("a/same", 1000);
  make_file("a/older", 900);
  make_file("b/other", 1000);
  read_ahead_then_enter_a();
  // "a" comes next in the walk, "b" after it: both were read, "a" stays
  // held for its list, "b" is still pending.
  ASSERT_EQ(dest_prefetch.dirs.size(), 2u);
  ASSERT_EQ(dest_prefetch.pending.size(), 1u);
  EXPECT_STREQ(dest_prefetch.pending[0]->base_name, "b");

  sys::file_stat held, now;
  ASSERT_TRUE(prefetch_take(sub->order[index_of("same")], &held));
  ASSERT_EQ(sys::lstat("a/same", &now), 0);
  EXPECT_EQ(held.mode, now.mode);
  EXPECT_EQ(held.size, now.size);
  EXPECT_EQ(held.mtime, now.mtime);
  EXPECT_EQ(held.ino, now.ino);
  EXPECT_EQ(held.dev, now.dev);
  // Taken once: a second visit (a redo) looks afresh.
  EXPECT_FALSE(prefetch_take(sub->order[index_of("same")], &held));

  for (int i = 0; i < sub->count; i++) generate(i);
  std::vector<int> want = {index_of("missing"), index_of("older")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(requested(), want);
}

TEST_F(Prefetch, AListTheWalkDidNotForeseeDropsWhatWasHeld) {
  make_lists({"n1"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  ASSERT_EQ(sys::mkdir("b", 0755), 0);
  make_file("a/n1", 1000);
  flist_run.dir_list->entries[2]->flags &= ~EF_CONTENT_DIR;  // "b" gets no list of its own
  read_ahead_from_top();
  ASSERT_EQ(dest_prefetch.dirs.size(), 1u);
  // Yet a list of "b" comes: the walk goes otherwise than foreseen.
  sub->dir_ndx = 2;
  flist_run.current_list = sub;
  prefetch_list_begun(sub);
  EXPECT_TRUE(dest_prefetch.pending.empty());
  EXPECT_TRUE(dest_prefetch.dirs.empty());
  EXPECT_EQ(dest_prefetch.attrs_held, 0u);
}

TEST_F(Prefetch, AChangeThisProcessMakesVoidsWhatWasReadOfThatName) {
  make_lists({"same", "other", "linked"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  ASSERT_EQ(sys::mkdir("b", 0755), 0);
  make_file("a/same", 1000);
  make_file("a/other", 1000);
  make_file("a/linked", 1000);
  ASSERT_EQ(sys::link("a/linked", "b/alias"), 0);
  read_ahead_then_enter_a();
  // Read ahead as current, then removed by this process (as a make-way or
  // a deletion would): the visit must see it missing and ask for it.
  ASSERT_EQ(do_unlink("a/same"), 0);
  ASSERT_EQ(do_mkdir("b/elsewhere", 0755), 0);
  sys::file_stat st;
  EXPECT_TRUE(prefetch_take(sub->order[index_of("other")], &st));
  // A file with another name is never held: a change through that name
  // would not be seen.
  EXPECT_FALSE(prefetch_take(sub->order[index_of("linked")], &st));
  generate(index_of("same"));
  EXPECT_EQ(requested(), std::vector<int>{index_of("same")});
  // The listing lacks a name now: the deletion scan reads afresh.
  std::string names;
  std::vector<size_t> sorted;
  EXPECT_FALSE(prefetch_lend_listing(flist_run.dir_list->entries[1], &names, &sorted));
  // A change to the directory itself voids all of it.
  ASSERT_EQ(do_chmod("a", 0700), 0);
  EXPECT_FALSE(prefetch_take(sub->order[index_of("other")], &st));
  EXPECT_EQ(dest_prefetch.attrs_held, dest_prefetch.dirs.empty() ? 0u : 1u);
}

TEST_F(Prefetch, AChangedNameNotMatchedByItsLettersVoidsEverything) {
  make_lists({"n1"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  ASSERT_EQ(sys::mkdir("b", 0755), 0);
  make_file("a/n1", 1000);
  read_ahead_then_enter_a();
  ASSERT_EQ(do_set_times("./b", 1000, 0, 1000, 0, true), 0);
  sys::file_stat st;
  EXPECT_FALSE(prefetch_take(sub->order[index_of("n1")], &st));
  EXPECT_TRUE(dest_prefetch.dirs.empty());
}

TEST_F(Prefetch, TheBudgetCutsLookupsNotTheListingTheDeletionScanTakes) {
  settings.delete_mode = 1;
  settings.delete_during = 1;
  make_lists({"n1", "n2", "n3", "n4"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  for (const char* f : {"a/n1", "a/n2", "a/n3", "a/n4", "a/x9"}) make_file(f, 1000);
  read_ahead_from_top(2);
  EXPECT_EQ(dest_prefetch.attrs_held, 2u);
  enter_a();
  sys::file_stat st;
  EXPECT_TRUE(prefetch_take(sub->order[index_of("n1")], &st));
  EXPECT_FALSE(prefetch_take(sub->order[index_of("n3")], &st));  // beyond the budget

  // The scan gets every name, also those past the budget. Its deletion
  // leaves the other names as read, but the listing is no longer whole.
  scan_a();
  EXPECT_FALSE(test_support::exists("a/x9"));
  for (const char* f : {"a/n1", "a/n2", "a/n3", "a/n4"}) EXPECT_TRUE(test_support::exists(f)) << f;
  EXPECT_TRUE(prefetch_take(sub->order[index_of("n2")], &st));
  std::string names;
  std::vector<size_t> sorted;
  EXPECT_FALSE(prefetch_lend_listing(flist_run.dir_list->entries[1], &names, &sorted));
}

TEST_F(Prefetch, ADeletionScanWithNothingToDeleteHandsTheListingBack) {
  settings.delete_mode = 1;
  settings.delete_during = 1;
  make_lists({"n1", "n2"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  make_file("a/n1", 1000);
  make_file("a/n2", 1000);
  read_ahead_then_enter_a();
  scan_a();
  EXPECT_FALSE(dest_prefetch.dirs.empty() || dest_prefetch.dirs[0].lent);
  sys::file_stat st;
  EXPECT_TRUE(prefetch_take(sub->order[index_of("n1")], &st));
  EXPECT_TRUE(prefetch_take(sub->order[index_of("n2")], &st));
}

TEST_F(Prefetch, ADirectoryFoundAsAnEntryIsFoundSoAsItsListsOwner) {
  make_lists({"n1"});
  const file_entry* a = flist_run.dir_list->entries[1];
  prefetch_start();
  sys::file_stat st, got;
  st.mode = DIR;
  st.mtime = 4242;
  prefetch_remember_dir(a, st);
  ASSERT_TRUE(prefetch_take_dir(a, &got));
  EXPECT_EQ(got.mtime, 4242);
  EXPECT_FALSE(prefetch_take_dir(a, &got));  // taken once
  // A change this process makes since voids what was found.
  prefetch_remember_dir(a, st);
  ASSERT_EQ(do_mkdir("elsewhere", 0755), 0);
  EXPECT_FALSE(prefetch_take_dir(a, &got));
}

TEST_F(Prefetch, OffWhereTheReceiverWritesElsewhereOrMoreThanAttributesCount) {
  static char bak[] = "bak";
  make_lists({"n1"});
  ASSERT_EQ(sys::mkdir("a", 0755), 0);
  make_file("a/n1", 1000);
  for (int row = 0; row < 5; row++) {
    settings.backup_dir = row == 0 ? bak : nullptr;
    settings.delay_updates = row == 1;
    settings.always_checksum = row == 2;
    settings.preserve_atimes = row == 3;
    settings.make_backups = row == 4;
    prefetch_start();
    flist_run.current_list = top;
    prefetch_list_begun(top);
    EXPECT_FALSE(prefetch_step()) << row;
    EXPECT_EQ(io_hooks.idle_work, nullptr) << row;
    sys::file_stat st;
    prefetch_remember_dir(flist_run.dir_list->entries[1], st);
    EXPECT_FALSE(prefetch_take_dir(flist_run.dir_list->entries[1], &st)) << row;
  }
}

}  // namespace
