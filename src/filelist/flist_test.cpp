// File entries and lists: layout, numbering, sort order, duplicates, lookups
// and pruning.
#include "src/filelist/flist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/levels_state.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Modes carry the file-type bits in the high octal digits (regular file, directory, symbolic link)
// and permission bits below; the tests pass them straight to alloc_entry.
constexpr uint32_t REG = 0100644;
constexpr uint32_t DIR = 0040755;
constexpr uint32_t LNK = 0120777;

// Frees the chained lists from the head until the chain is empty, then the directory list; the
// loop ends only because free_flist moves list_chain_head on, as FreeingListsRelinksTheChain
// checks.
void free_all_lists() {
  while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
  if (flist_run.dir_list) free_flist(flist_run.dir_list);
}

// Each test starts from reset process and file-list state, so no list, layout or numbering carries
// over from the test before.
class FlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
  }
  void TearDown() override {
    // Lists go before the state reset, since reset_flist_state only overwrites the chain pointers
    // and frees nothing.
    free_all_lists();
    reset_flist_state();
    test_support::reset_process_state();
  }

  // Sets the negotiated protocol and settles the entry layout with a 16-byte file checksum;
  // settings the layout depends on must be set before the call, which is why some tests call it
  // again after changing them.
  void settle(int protocol, bool incremental = false) {
    flist_wire_params w;
    // The protocol goes into the shared protocol state, not into w.
    proto.negotiated_protocol = protocol;
    w.incremental = incremental;
    w.file_sum_len = 16;
    settle_entry_layout(w);
  }

  // Adds "dir/base" (or "base") with a shared directory string per list.
  file_entry* add(file_list* list, const std::string& path, uint32_t mode, int depth = -1) {
    // "sub/b" splits into directory "sub" and base "b"; a name with no slash, such as ".", has an
    // empty directory part and gets no dir_part.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Flags 0, and -1 where a link target length would go; the base-name copy below includes the
    // terminating zero.
    file_entry* e = alloc_entry(list, mode, 0, base.size(), -1, "test");
    std::memcpy(e->base_name, base.c_str(), base.size() + 1);
    if (!dir.empty()) {
      // Consecutive entries of the same list with the same directory share one pooled copy of the
      // directory string; a change of list or directory makes a new copy.
      if (last_dir_list_ != list || last_dir_ != dir) {
        last_dir_ptr_ = copy_into_list_pool(list, dir.c_str(), dir.size(), "test");
        last_dir_ = dir;
        last_dir_list_ = list;
      }
      e->dir_part = last_dir_ptr_;
    }
    // Default depth is 1, plus one per slash in the directory, plus one if there is a directory,
    // minus one for ".": "a" gets 1, "sub/b" gets 2, "x/y/z" gets 3, "." gets 0.
    if (depth < 0) {
      depth = 1;
      for (char c : dir) depth += c == '/';
      if (!dir.empty()) depth++;
      if (base == ".") depth--;
    }
    set_entry_depth(e, depth);
    append_entry(list, e);
    return e;
  }

  // A new list; the shared directory string never outlives its list.
  file_list* make_list(int flags = 0) {
    // Forgetting the cached list means a new list at the address of a freed one never reuses a
    // directory string from the freed pool.
    last_dir_list_ = nullptr;
    return new_flist(flags, "test");
  }

  // Full paths in index order; inactive entries are skipped, or shown as "<inactive>" when
  // active_only is false.
  std::vector<std::string> names(file_list* list, bool active_only = true) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; i++) {
      file_entry* e = list->entries[i];
      if (!entry_is_active(e)) {
        if (!active_only) out.push_back("<inactive>");
        continue;
      }
      // The path is copied into a std::string at once, so the result of entry_path(…, nullptr)
      // need not stay valid afterwards.
      out.push_back(entry_path(e, nullptr));
    }
    return out;
  }

 private:
  // Directory string last copied, its pooled copy, and the list that owns the copy.
  std::string last_dir_;
  const char* last_dir_ptr_ = nullptr;
  const file_list* last_dir_list_ = nullptr;
};

using names_t = std::vector<std::string>;

// ---- sort order ---------------------------------------------------------------

struct order_case {
  // Protocol to settle, entries added in this order as path and mode, and the active paths
  // expected after sorting.
  int protocol;
  std::vector<std::pair<std::string, uint32_t>> input;
  names_t expected;
};

TEST_F(FlistTest, SortOrderByProtocol) {
  const std::vector<order_case> cases = {
      {30,
       {{"sub", DIR}, {"a.txt", REG}, {"sub/b", REG}, {"z", DIR}, {"sub/c", DIR}, {".", DIR}},
       {".", "a.txt", "sub", "sub/b", "sub/c", "z"}},
      {28,
       {{"sub", DIR}, {"a.txt", REG}, {"sub/b", REG}, {"z", DIR}, {"sub/c", DIR}, {".", DIR}},
       {".", "a.txt", "sub", "sub/b", "sub/c", "z"}},
      // "." sorts below "/" as plain bytes, but from 29 files come first.
      {28, {{"sub/b", REG}, {"sub", DIR}, {"sub.txt", REG}}, {"sub", "sub.txt", "sub/b"}},
      {30, {{"sub/b", REG}, {"sub", DIR}, {"sub.txt", REG}}, {"sub.txt", "sub", "sub/b"}},
      // Inside a directory: files, then subdirectories each followed by its contents.
      {31,
       {{"d/y", DIR}, {"d/x", DIR}, {"d/x/f", REG}, {"d/zz", REG}, {"d/a", REG}, {"d", DIR}},
       {"d", "d/a", "d/zz", "d/x", "d/x/f", "d/y"}},
      {27,
       {{"d/y", DIR}, {"d/x", DIR}, {"d/x/f", REG}, {"d/zz", REG}, {"d/a", REG}, {"d", DIR}},
       {"d", "d/a", "d/x", "d/x/f", "d/y", "d/zz"}},
      // Bytes compare unsigned.
      {30, {{"\xc3\xa9", REG}, {"z", REG}, {"A", REG}}, {"A", "z", "\xc3\xa9"}},
      // A name that is a prefix of another sorts first.
      {30, {{"ab", REG}, {"a", REG}, {"abc", DIR}, {"ab", DIR}}, {"a", "ab", "ab", "abc"}},
  };
  for (const auto& c : cases) {
    // Each case runs with both sort implementations, and both must produce the same order.
    for (int use_qsort = 0; use_qsort < 2; use_qsort++) {
      SCOPED_TRACE("protocol " + std::to_string(c.protocol) + (use_qsort ? " qsort" : " merge"));
      settings.use_qsort = use_qsort;
      role.am_sender = 1;  // keeps duplicates without incremental lists
      settle(c.protocol);
      file_list* list = make_list();
      for (const auto& [path, mode] : c.input) add(list, path, mode);
      // The second argument false leaves leading slashes alone; StripRootRemovesLeadingSlashes
      // passes true.
      sort_and_dedupe(list, false);
      EXPECT_EQ(names(list), c.expected);
      // Freed inside the loop, so the chain holds at most one list at a time.
      free_flist(list);
    }
  }
}

// An inactive entry orders below every active one, and a null entry behaves as an inactive one:
// inactive against null compares equal.
TEST_F(FlistTest, EntryOrderTreatsInactiveAsLowest) {
  settle(30);
  file_list* list = make_list();
  file_entry* a = add(list, "a", REG);
  file_entry* b = add(list, "b", REG);
  EXPECT_LT(entry_order(a, b), 0);
  EXPECT_GT(entry_order(b, a), 0);
  EXPECT_EQ(entry_order(a, a), 0);
  deactivate_entry(b);
  EXPECT_LT(entry_order(b, a), 0);
  EXPECT_GT(entry_order(a, b), 0);
  EXPECT_EQ(entry_order(b, nullptr), 0);
  EXPECT_LT(entry_order(nullptr, a), 0);
}

// is_path_prefix(x, y) holds when y is x itself or a directory above it; "sub2/x" is not under
// "sub" although the strings share a prefix, "." covers everything, and a regular file named "sub"
// does not count as under the directory "sub".
TEST_F(FlistTest, IsPathPrefix) {
  settle(30);
  file_list* list = make_list();
  file_entry* sub = add(list, "sub", DIR);
  file_entry* subfile = add(list, "sub/b", REG);
  file_entry* sub2 = add(list, "sub2/x", REG);
  file_entry* dot = add(list, ".", DIR);
  file_entry* subtxt = add(list, "sub", REG);
  EXPECT_TRUE(is_path_prefix(subfile, sub));
  EXPECT_TRUE(is_path_prefix(sub, sub));
  EXPECT_FALSE(is_path_prefix(sub2, sub));
  EXPECT_TRUE(is_path_prefix(sub2, dot));
  EXPECT_FALSE(is_path_prefix(sub, subfile));
  EXPECT_FALSE(is_path_prefix(subtxt, sub));
}

// ---- duplicates --------------------------------------------------------------------

TEST_F(FlistTest, ReceiverKeepsDirectoryOverFileOfSameName) {
  // From 29, files sort first, so file "d" sits at index 0, "d.x" at 1, directory "d" at 2 and
  // "d/in" at 3; the file is dropped, leaving its slot inactive and last_active at 3.
  for (int protocol : {29, 30, 31}) {
    settle(protocol);
    file_list* list = make_list();
    add(list, "d", REG);
    add(list, "d.x", REG);
    add(list, "d", DIR);
    add(list, "d/in", REG);
    sort_and_dedupe(list, false);
    EXPECT_EQ(names(list), (names_t{"d.x", "d", "d/in"})) << protocol;
    EXPECT_EQ(list->last_active, 3);
    // The third argument picks the kind: 1 directories only, 0 non-directories only, -1 either.
    int found = find_entry_by_name(list, "d", 1);
    ASSERT_GE(found, 0);
    EXPECT_TRUE(entry_is_dir(list->entries[found]));
    EXPECT_EQ(find_entry_by_name(list, "d", 0), -1);
    free_flist(list);
  }
}

// The first duplicate survives; the expected result shows the others' EF_TOP_LEVEL and
// EF_CONTENT_DIR merged into it and EF_IMPLIED_PARENT gone, since the third duplicate lacks it.
TEST_F(FlistTest, ReceiverMergesFlagsOfDuplicateDirectories) {
  settle(31);
  file_list* list = make_list();
  file_entry* first = add(list, "a", DIR);
  first->flags = EF_IMPLIED_PARENT;
  file_entry* second = add(list, "a", DIR);
  second->flags = EF_TOP_LEVEL | EF_CONTENT_DIR | EF_IMPLIED_PARENT;
  file_entry* third = add(list, "a", DIR);
  third->flags = 0;
  sort_and_dedupe(list, false);
  ASSERT_TRUE(entry_is_active(first));
  EXPECT_FALSE(entry_is_active(second));
  EXPECT_FALSE(entry_is_active(third));
  EXPECT_EQ(first->flags, EF_TOP_LEVEL | EF_CONTENT_DIR);
}

// With incremental lists the sender keeps both copies, and only the later one carries
// EF_DUPLICATE_DIR.
TEST_F(FlistTest, SenderMarksDuplicateDirectoriesAndKeepsThem) {
  role.am_sender = 1;
  settle(31, true);
  file_list* list = make_list();
  file_entry* first = add(list, "a", DIR);
  file_entry* second = add(list, "a", DIR);
  sort_and_dedupe(list, false);
  EXPECT_TRUE(entry_is_active(first));
  EXPECT_TRUE(entry_is_active(second));
  EXPECT_FALSE(first->flags & EF_DUPLICATE_DIR);
  EXPECT_TRUE(second->flags & EF_DUPLICATE_DIR);
}

// File "d" sorts to index 0 and directory "d" to 1; dropping the file moves first_active to 1.
TEST_F(FlistTest, FirstActiveMovesWhenItsEntryIsDropped) {
  settle(30);
  file_list* list = make_list();
  add(list, "d", REG);
  add(list, "d", DIR);
  sort_and_dedupe(list, false);
  EXPECT_EQ(list->first_active, 1);
  EXPECT_EQ(list->last_active, 1);
}

// first_active 0 with last_active -1 makes any loop from first to last active run zero times.
TEST_F(FlistTest, EmptyListAndFindOnIt) {
  settle(30);
  file_list* list = make_list();
  sort_and_dedupe(list, false);
  EXPECT_EQ(list->first_active, 0);
  EXPECT_EQ(list->last_active, -1);
  EXPECT_EQ(find_entry_by_name(list, "x", -1), -1);
}

// For "/usr" the helper's split gives an empty directory part and base "usr", so b never had a
// dir_part; for "/usr/share" the directory "/usr" loses its leading slash.
TEST_F(FlistTest, StripRootRemovesLeadingSlashes) {
  settings.relative_paths = 1;
  settle(30);
  file_list* list = make_list();
  file_entry* a = add(list, "/usr/share", DIR);
  file_entry* b = add(list, "/usr", DIR);
  sort_and_dedupe(list, true);
  EXPECT_STREQ(a->dir_part, "usr");
  EXPECT_EQ(b->dir_part, nullptr);
  EXPECT_STREQ(entry_path(b, nullptr), "usr");
}

// ---- lookups ----------------------------------------------------------------------

TEST_F(FlistTest, FindEntryAcrossClearedStretches) {
  // Zero-padded names keep index order equal to sorted order, so a found name's index is its
  // number.
  settle(31);
  file_list* list = make_list();
  std::vector<std::string> all;
  for (int i = 0; i < 300; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "f%03d", i);
    all.push_back(n);
    add(list, n, REG);
  }
  sort_and_dedupe(list, false);
  // Clear long runs and scattered entries, keeping every seventh.
  for (int i = 0; i < 300; i++)
    if (i % 7 != 3 && !(i >= 290)) deactivate_entry(list->entries[i]);
  for (int round = 0; round < 2; round++) {  // the second round runs on shortened chains
    for (int i = 0; i < 300; i++) {
      int got = find_entry_by_name(list, all[i].c_str(), 0);
      if (i % 7 == 3 || i >= 290)
        EXPECT_EQ(got, i) << all[i];
      else
        EXPECT_EQ(got, -1) << all[i];
    }
  }
  // Names above and below every entry in the list.
  EXPECT_EQ(find_entry_by_name(list, "zzz", 0), -1);
  EXPECT_EQ(find_entry_by_name(list, "a", 0), -1);
}

// Run at 28 and 30, below and above the protocol where files and directories start sorting apart.
TEST_F(FlistTest, FindByNameKinds) {
  for (int protocol : {28, 30}) {
    settle(protocol);
    file_list* list = make_list();
    add(list, "dir", DIR);
    add(list, "dir/file", REG);
    add(list, "link", LNK);
    sort_and_dedupe(list, false);
    EXPECT_GE(find_entry_by_name(list, "dir", 1), 0);
    EXPECT_GE(find_entry_by_name(list, "dir", -1), 0);
    EXPECT_EQ(find_entry_by_name(list, "dir", 0), -1);
    EXPECT_GE(find_entry_by_name(list, "dir/file", 0), 0);
    EXPECT_EQ(find_entry_by_name(list, "dir/file", 1), -1);
    EXPECT_GE(find_entry_by_name(list, "dir/file", -1), 0);
    // Below 29 a link compares as an item, like a regular file.
    EXPECT_GE(find_entry_by_name(list, "link", 0), 0);
    free_flist(list);
  }
}

// Against a list holding only directory "x", a regular-file probe fails with find_entry;
// find_entry_any_kind retries with the kind flipped and finds index 0.
TEST_F(FlistTest, FindAnyKindFlipsDirectoryAndFile) {
  settle(31);
  file_list* list = make_list();
  add(list, "x", DIR);
  sort_and_dedupe(list, false);
  // The probe's list uses its own pool instead of the pool the chained lists share.
  file_list* probe_list = make_list(LIST_PRIVATE_POOL);
  file_entry* probe = add(probe_list, "x", REG);
  EXPECT_EQ(find_entry(list, probe), -1);
  EXPECT_EQ(find_entry_any_kind(list, probe), 0);
  EXPECT_TRUE(entry_is_reg(probe));  // restored
  free_flist(probe_list);
}

// ---- numbering and the chain ----------------------------------------------------------

TEST_F(FlistTest, IndexNumberingAcrossLists) {
  // The first list starts at index 0, or 1 with incremental lists; each later list starts at the
  // previous base plus its count plus one, so with incremental lists the bases are 1, 7 and 10.
  for (bool inc : {false, true}) {
    settle(31, inc);
    file_list* first = make_list();
    for (int i = 0; i < 5; i++) add(first, "f" + std::to_string(i), REG);
    file_list* second = make_list();
    add(second, "g", REG);
    add(second, "h", REG);
    file_list* third = make_list();
    int base = inc ? 1 : 0;
    EXPECT_EQ(first->base_index, base);
    EXPECT_EQ(second->base_index, base + 5 + 1);
    EXPECT_EQ(third->base_index, second->base_index + 2 + 1);
    EXPECT_EQ(first->seq_no + 1, second->seq_no);
    EXPECT_EQ(flist_run.list_chain_head, first);
    // The head's prev points at the last list in the chain.
    EXPECT_EQ(first->prev, third);
    EXPECT_EQ(flist_run.list_count, 3);

    flist_run.current_list = third;
    // With nullptr as the label, an index outside every list yields nullptr instead of ending the
    // run; third is empty, so its own base index already lies outside every list.
    EXPECT_EQ(flist_of_index(base, nullptr), first);
    EXPECT_EQ(flist_of_index(base + 4, nullptr), first);
    // Each list also answers for the index just before its base.
    EXPECT_EQ(flist_of_index(base + 5, nullptr), second);
    EXPECT_EQ(flist_of_index(second->base_index + 1, nullptr), second);
    EXPECT_EQ(flist_of_index(third->base_index - 1, nullptr), third);
    EXPECT_EQ(flist_of_index(third->base_index, nullptr), nullptr);
    EXPECT_EQ(flist_of_index(-5, nullptr), nullptr);
    free_all_lists();
    EXPECT_EQ(flist_run.list_chain_head, nullptr);
  }
}

// Freeing the head moves list_chain_head and current_list to b, b's prev to the tail c, and takes
// a's single entry off entry_total.
TEST_F(FlistTest, FreeingListsRelinksTheChain) {
  settle(31, true);
  file_list* a = make_list();
  add(a, "x", REG);
  file_list* b = make_list();
  add(b, "y", REG);
  file_list* c = make_list();
  flist_run.entry_total = 2;
  flist_run.current_list = a;
  free_flist(a);
  EXPECT_EQ(flist_run.list_chain_head, b);
  EXPECT_EQ(b->prev, c);
  EXPECT_EQ(flist_run.current_list, b);
  EXPECT_EQ(flist_run.entry_total, 1);
  EXPECT_EQ(flist_run.list_count, 2);
  free_flist(c);
  // A lone list points back at itself through prev and has no next.
  EXPECT_EQ(b->prev, b);
  EXPECT_EQ(b->next, nullptr);
  free_flist(b);
  EXPECT_EQ(flist_run.list_chain_head, nullptr);
  EXPECT_EQ(flist_run.current_list, nullptr);
  EXPECT_EQ(flist_run.entry_total, 0);
  EXPECT_EQ(flist_run.list_count, 0);
  // Freeing the last list releases the shared pool, and the next list numbers from 1 again.
  EXPECT_EQ(flist_run.shared_pool, nullptr);
  // A new run starts numbering afresh.
  file_list* again = make_list();
  EXPECT_EQ(again->base_index, 1);
}

TEST_F(FlistTest, ReleasedListsKeepLaterEntriesIntact) {
  settle(31, true);
  // Many lists, each sealed, each freed oldest first: later entries must
  // stay readable while earlier extents go.
  std::vector<file_list*> lists;
  // Forty lists of 200 entries, each pool sealed after filling.
  for (int l = 0; l < 40; l++) {
    file_list* list = make_list();
    for (int i = 0; i < 200; i++) add(list, "l" + std::to_string(l) + "/entry-with-a-longer-name-" + std::to_string(i), REG);
    seal_list_pool(list);
    lists.push_back(list);
  }
  for (int l = 0; l < 40; l++) {
    // Before list l is freed, lists l, l+13 and l+26 (those below 40) are read, so lists made
    // after already freed ones are checked while earlier extents are gone.
    for (int k = l; k < 40; k += 13) {
      file_list* list = lists[k];
      EXPECT_EQ(std::string(entry_path(list->entries[199], nullptr)),
                "l" + std::to_string(k) + "/entry-with-a-longer-name-199");
    }
    free_flist(lists[l]);
  }
}

TEST_F(FlistTest, GrowthSteps) {
  settle(31);
  file_list* list = make_list();
  // The first growth gives 32 slots and the next 128; a large request gets exactly count plus
  // request (128 + 10000 = 10128), and after that capacity doubles (20256).
  grow_flist(list, 1);
  EXPECT_EQ(list->capacity, 32);
  // count is set by hand to mark the array full without adding entries, and set back to 0 so
  // teardown sees an empty list.
  list->count = 32;
  grow_flist(list, 1);
  EXPECT_EQ(list->capacity, 128);
  list->count = 128;
  grow_flist(list, 10000);
  EXPECT_EQ(list->capacity, 10128);
  list->count = 10128;
  grow_flist(list, 1);
  EXPECT_EQ(list->capacity, 20256);
  list->count = 0;
}

#ifndef _WIN32
TEST_F(FlistTest, GrowthBeyondTheLimitEndsTheRun) {
  settle(31);
  file_list* list = make_list();
  // A request of 2^31 entries, and then 2147483000 + 1000 = 2147484000, which passes 2147483647;
  // both end the run with exit code 22.
  EXPECT_EXIT(grow_flist(list, (int64_t)1 << 31), ::testing::ExitedWithCode(22),
              "file list has grown too large to expand");
  list->count = 2147483000;
  EXPECT_EXIT(grow_flist(list, 1000), ::testing::ExitedWithCode(22), "grown too large");
  list->count = 0;
}

// Entries occupy indexes 0 and 1; index 7 ends the run with code 2, and the message names the
// range, the label and the role.
TEST_F(FlistTest, IndexOutsideEveryListEndsTheRun) {
  settle(31);
  file_list* list = make_list();
  add(list, "a", REG);
  add(list, "b", REG);
  EXPECT_EXIT(flist_of_index(7, "check"), ::testing::ExitedWithCode(2),
              "File-list index 7 not in 0 - 1 \\(check\\) \\[client\\]");
}
#endif

TEST_F(FlistTest, EntryPathBuffersAndInactiveEntries) {
  settle(31);
  file_list* list = make_list();
  file_entry* a = add(list, "x/y/z", REG);
  file_entry* b = add(list, "top", DIR);
  char own[1024];
  // With a caller buffer the path is built there; with nullptr, results come from buffers
  // entry_path keeps, and five of them stay readable at once.
  EXPECT_STREQ(entry_path(a, own), "x/y/z");
  const char* r[5];
  for (int i = 0; i < 5; i++) r[i] = entry_path(i % 2 ? a : b, nullptr);
  for (int i = 0; i < 5; i++) EXPECT_STREQ(r[i], i % 2 ? "x/y/z" : "top");  // five live at once
  deactivate_entry(b);
  // An inactive entry has no path.
  EXPECT_EQ(entry_path(b, own), nullptr);
}

// ---- layout ----------------------------------------------------------------------------

struct layout_case {
  // Role and the settings that decide which optional fields an entry carries, in the order set
  // below.
  bool sender, atimes, crtimes, owner, group, acls, xattrs, devices, checksum, hardlinks, inc;
};

// Every field is written and then read back, so two fields sharing storage would show up as a
// wrong value; fields the settings leave out read as 0 or nullptr.
TEST_F(FlistTest, OptionalFieldsDoNotOverlap) {
  const std::vector<layout_case> cases = {
      {false, false, false, false, false, false, false, false, false, false, false},
      {true, true, true, true, true, true, true, true, true, true, true},
      {false, true, true, true, true, true, true, true, true, true, true},
      {false, false, false, true, false, false, false, true, true, true, false},
      {true, true, false, false, true, false, true, false, true, false, true},
  };
  for (const auto& c : cases) {
    test_support::reset_process_state();
    role.am_sender = c.sender;
    settings.preserve_atimes = c.atimes;
    settings.preserve_crtimes = c.crtimes;
    settings.preserve_uid = c.owner;
    settings.preserve_gid = c.group;
    settings.preserve_acls = c.acls;
    settings.preserve_xattrs = c.xattrs;
    settings.preserve_devices = c.devices;
    settings.always_checksum = c.checksum;
    settings.preserve_hard_links = c.hardlinks;
    settle(31, c.inc);
    file_list* list = make_list(LIST_PRIVATE_POOL);
    struct kind {
      uint32_t mode;
      uint32_t flags;
    };
    // A regular file with a 64-bit size marked as a hard-link member, a plain regular file, a
    // character device (mode 0020644), a symbolic link and a directory.
    for (kind k : {kind{REG, EF_SIZE64 | EF_HLINK_MEMBER}, kind{REG, 0}, kind{0020644, 0}, kind{LNK, 0},
                   kind{DIR, 0}}) {
      // The link length 6 leaves room for "target" after "name" and its terminator; other kinds
      // pass -1.
      file_entry* e = alloc_entry(list, k.mode, k.flags, 4, (k.mode & 0170000) == 0120000 ? 6 : -1, "t");
      std::memcpy(e->base_name, "name", 5);
      if ((k.mode & 0170000) == 0120000) std::memcpy(e->base_name + 5, "target", 7);
      e->mtime = -12345;
      set_entry_size(e, (k.flags & EF_SIZE64) ? 0x123456789LL : 77);
      set_entry_depth(e, 9);
      set_entry_uid(e, 1001);
      set_entry_gid(e, 2002);
      set_entry_atime(e, 0x1111222233334444LL);
      set_entry_crtime(e, -7);
      set_entry_source_root(e, "/src");
      set_entry_rdev(e, 8, 17);
      // These accessors return null when the entry has no such field, so writes are guarded.
      if (char* s = entry_sum(e)) std::memset(s, 0xAB, 16);
      if (int32_t* g = entry_hlink_group(e)) *g = 4242;
      if (int32_t* p = entry_hlink_prev(e)) *p = -1;

      EXPECT_EQ(e->mtime, -12345);
      EXPECT_EQ(entry_size(e), (k.flags & EF_SIZE64) ? 0x123456789LL : 77);
      EXPECT_EQ(entry_depth(e), 9);
      EXPECT_EQ(entry_uid(e), c.owner ? 1001u : 0u);
      EXPECT_EQ(entry_gid(e), c.group ? 2002u : 0u);
      EXPECT_EQ(entry_atime(e), c.atimes ? 0x1111222233334444LL : 0);
      EXPECT_EQ(entry_crtime(e), c.crtimes ? -7 : 0);
      if (c.sender)
        EXPECT_STREQ(entry_source_root(e), "/src");
      else
        EXPECT_EQ(entry_source_root(e), nullptr);
      // Device numbers are kept only for the character device, and only with devices preserved.
      bool dev = (k.mode & 0170000) == 0020000 && c.devices;
      EXPECT_EQ(entry_rdev_major(e), dev ? 8u : 0u);
      EXPECT_EQ(entry_rdev_minor(e), dev ? 17u : 0u);
      if (char* s = entry_sum(e)) {
        EXPECT_TRUE(c.checksum && entry_is_reg(e));
        for (int i = 0; i < 16; i++) EXPECT_EQ((unsigned char)s[i], 0xAB);
      } else {
        EXPECT_FALSE(c.checksum && entry_is_reg(e));
      }
      if (int32_t* g = entry_hlink_group(e)) {
        EXPECT_EQ(*g, 4242);
      }
      EXPECT_STREQ(e->base_name, "name");
      if (entry_is_link(e)) {
        EXPECT_STREQ(entry_link_target(e), "target");
      }
      // The extra area keeps the fixed part 8-byte aligned.
      EXPECT_EQ((uintptr_t)e % 8, 0u);
    }
    free_flist(list);
  }
}

// The second settle picks up preserve_uid, so the entry has a uid slot in front of its fixed part;
// free_entry has to free from the true start of that allocation.
TEST_F(FlistTest, EntriesWithoutAListAreFreedWhole) {
  settle(31);
  settings.preserve_uid = 1;
  settle(31);
  file_entry* e = alloc_entry(nullptr, REG, EF_SIZE64, 3, -1, "t");
  std::memcpy(e->base_name, "abc", 4);
  set_entry_uid(e, 5);
  EXPECT_EQ(entry_uid(e), 5u);
  free_entry(e);  // ASan/valgrind would flag a wrong start
}

// ---- pruning -------------------------------------------------------------------------------

TEST_F(FlistTest, PruneEmptyDirectoriesOnTheReceiver) {
  // "empty" and "empty/deeper" hold no file and are pruned, as is "full/hollow"; "full" and
  // "full/sub" stay for "full/sub/file".
  settings.prune_empty_dirs = 1;
  settle(31);
  file_list* list = make_list();
  add(list, ".", DIR);
  add(list, "empty", DIR);
  add(list, "empty/deeper", DIR);
  add(list, "full", DIR);
  add(list, "full/hollow", DIR);
  add(list, "full/sub", DIR);
  add(list, "full/sub/file", REG);
  add(list, "last", DIR);
  add(list, "last/kept", DIR);
  // A directory the rules match is kept, and so is everything above it.
  parse_rule_text(&filters.main_rules, "- /last/kept/", 0, 0);
  sort_and_dedupe(list, false);
  std::vector<std::string> active;
  for (int i = list->first_active; i <= list->last_active; i++)
    if (entry_is_active(list->entries[i])) active.push_back(entry_path(list->entries[i], nullptr));
  EXPECT_EQ(active, (names_t{".", "full", "full/sub", "full/sub/file", "last", "last/kept"}));
}

// "b" and its subdirectory "b/c" hold no file and go, so only "a" at index 0 stays active.
TEST_F(FlistTest, PruneTrimsTheActiveRange) {
  settings.prune_empty_dirs = 1;
  settle(31);
  file_list* list = make_list();
  add(list, "a", REG);
  add(list, "b", DIR);
  add(list, "b/c", DIR);
  sort_and_dedupe(list, false);
  EXPECT_EQ(list->first_active, 0);
  EXPECT_EQ(list->last_active, 0);
  // The sender never prunes.
  role.am_sender = 1;
  file_list* sent = make_list();
  add(sent, "b", DIR);
  sort_and_dedupe(sent, false);
  // The lone directory "b" stays active at index 0.
  EXPECT_EQ(sent->last_active, 0);
}

}  // namespace
