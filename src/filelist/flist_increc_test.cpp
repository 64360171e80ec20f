// Incremental file lists from real trees: the first list, the depth-first
// sub-lists and their end through an in-memory stream, read back by a
// receiving loop into the same lists and the same directory indexes; the
// announcement codec, refusals, --relative rest names and the look-ahead.
#include "src/filelist/flist_increc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filelist/flist_build.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/uidlist.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

// Byte stream shared by both roles. The sender appends to it through mem_write, and the receiver
// consumes it from stream_pos through mem_read. fresh_run empties it and rewinds stream_pos.
std::vector<uint8_t> stream;
size_t stream_pos = 0;
// Set when any byte is written while io.extra_lists_allowed is true. LookAheadStaysWithinItsWindow
// expects it to stay false across a look-ahead call.
bool wrote_while_idle_lists_allowed = false;

// The descriptor is ignored, so every role writes to the one vector. The flag is noted before the
// bytes are appended.
void mem_write(int, const char* buf, size_t len) {
  if (io.extra_lists_allowed) wrote_while_idle_lists_allowed = true;
  stream.insert(stream.end(), buf, buf + len);
}
// stream_pos never passes stream.size(), so the subtraction cannot wrap. A read past the written
// bytes leaves through exit_cleanup with EXIT_STREAM_IO instead of returning stale memory.
void mem_read(int, char* buf, size_t len) {
  if (len > stream.size() - stream_pos) {
    msg_printf(LC_ERROR, "test stream exhausted\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  std::memcpy(buf, stream.data() + stream_pos, len);
  stream_pos += len;
}

// One entry as both ends must see it.
struct seen {
  // type holds only the file-type bits (mode & 0170000), and size is 0 for directories, so
  // permission or directory-size differences never make two views unequal.
  std::string name;
  uint32_t type;
  int64_t size;
  bool operator==(const seen& o) const { return name == o.name && type == o.type && size == o.size; }
};

// One list as compared across ends: the index of the directory it was announced for, plus its
// visible entries in list order.
struct list_view {
  int dir_ndx;
  std::vector<seen> entries;
  bool operator==(const list_view& o) const { return dir_ndx == o.dir_ndx && entries == o.entries; }
};
// Used by gtest to print failing list_views; the type is shown in octal, e.g. 0100000 for a
// regular file.
std::ostream& operator<<(std::ostream& os, const list_view& l) {
  os << "{dir " << l.dir_ndx << ":";
  for (const seen& e : l.entries) os << " " << e.name << "(" << std::oct << e.type << std::dec << "," << e.size << ")";
  return os << "}";
}

// Full path of an entry as entry_path builds it into a 1024-byte buffer.
std::string name_of(const file_entry* e) {
  char buf[1024];
  return entry_path(e, buf);
}

// Every list of the chain; the sender keeps directories of the same name
// that the receiver drops, so those are left out.
std::vector<list_view> chain_views() {
  std::vector<list_view> out;
  for (file_list* l = flist_run.list_chain_head; l; l = l->next) {
    list_view v{l->dir_ndx, {}};
    for (int i = 0; i < l->count; i++) {
      const file_entry* e = l->entries[i];
      // Inactive entries are skipped on both ends. On the sender, a directory marked
      // EF_DUPLICATE_DIR is skipped too, so that the sender's view equals the receiver's, which
      // dropped it.
      if (!entry_is_active(e) || (role.am_sender && entry_is_dir(e) && (e->flags & EF_DUPLICATE_DIR))) continue;
      v.entries.push_back({name_of(e), e->mode & 0170000u, entry_is_dir(e) ? 0 : entry_size(e)});
    }
    out.push_back(v);
  }
  return out;
}

// dir_list by index; "-" for an entry the receiver dropped as a duplicate.
std::vector<std::string> dir_names() {
  std::vector<std::string> out;
  for (int i = 0; i < flist_run.dir_list->count; i++) {
    const file_entry* e = flist_run.dir_list->entries[i];
    // Same rule as chain_views. An entry shows as "-" so that dir_list indexes stay aligned
    // between the two ends.
    bool dropped = !entry_is_active(e) || (role.am_sender && (e->flags & EF_DUPLICATE_DIR));
    out.push_back(dropped ? "-" : name_of(e));
  }
  return out;
}

// dir_list may itself be one of the chained lists. Membership is checked before anything is freed,
// and dir_list is freed separately only when it was not on the chain, so no list is freed twice.
void free_all_lists() {
  file_list* dl = flist_run.dir_list;
  bool chained = false;
  for (file_list* l = flist_run.list_chain_head; l; l = l->next) chained |= l == dl;
  while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
  if (dl && !chained) free_flist(dl);
  flist_run.dir_list = nullptr;
}

// free_all_lists reads flist_run's chain and dir_list, so it runs before the state resets below.
void reset_everything() {
  free_all_lists();
  test_support::reset_process_state();
  reset_flist_state();
  reset_flist_build_state();
  reset_record_state();
  reset_id_maps();
  reset_io_state();
  reset_wire_state();
  reset_protocol_state();
}

class IncrementalTest : public ::testing::Test {
 protected:
  test_support::temp_dir tmp;
  std::string src;
  // Working directory at SetUp. The sender's walk changes directory, and every later step chdirs
  // back here.
  char saved_cwd[1024] = {};

  void SetUp() override {
    // Saved before fresh_run, which chdirs to it.
    ASSERT_TRUE(sys::getcwd(saved_cwd, sizeof saved_cwd));
    fresh_run();
    src = tmp / "src";
    // Tree: src holding d1 (with e1 and s1), d2 and empty. Files are a.txt (10 bytes), z.txt (1),
    // d1/f1 (100), d1/s1/g (5) and d2/h (7).
    for (const char* d : {"", "/d1", "/d1/e1", "/d1/s1", "/d2", "/empty"})
      ASSERT_EQ(sys::mkdir((src + d).c_str(), 0755), 0);
    test_support::write_file(src + "/a.txt", "0123456789");
    test_support::write_file(src + "/z.txt", "z");
    test_support::write_file(src + "/d1/f1", std::string(100, 'f'));
    test_support::write_file(src + "/d1/s1/g", "ggggg");
    test_support::write_file(src + "/d2/h", "hhhhhhh");
  }
  void TearDown() override {
    sys::chdir(saved_cwd);
    reset_everything();
    // Restores the default record_stream ops so that nothing after this fixture keeps reading the
    // in-memory vector.
    record_stream = record_stream_ops();
  }

  // Called once per table case, so each case starts with an empty stream, fresh list state and the
  // memory hooks installed.
  void fresh_run() {
    sys::chdir(saved_cwd);
    reset_everything();
    stream.clear();
    stream_pos = 0;
    wrote_while_idle_lists_allowed = false;
    record_stream.write_bytes = mem_write;
    record_stream.read_bytes = mem_read;
    settings.recurse = 1;
    settings.xfer_dirs = 1;
    settings.preserve_links = 1;
    settings.preserve_perms = 1;
    settings.preserve_mtimes = 1;
  }

  // Also sets proto.negotiated_protocol as a side effect, so both ends of a case run under the
  // protocol chosen here. A safe list end is used only from 31.
  static flist_wire_params params(int protocol, bool varint) {
    flist_wire_params w;
    proto.negotiated_protocol = protocol;
    w.varint_flags = varint;
    w.safe_list_end = protocol >= 31;
    w.incremental = true;
    w.file_sum_len = 16;
    return w;
  }

  // A leading '@' stands for the temporary directory, e.g. "@/src/" becomes tmp.path() + "/src/";
  // other arguments pass unchanged.
  std::string at(const std::string& a) { return a[0] == '@' ? tmp.path() + a.substr(1) : a; }

  // The first list only.
  file_list* send_first(const flist_wire_params& w, const std::vector<std::string>& args) {
    // The strings are copied because send_file_list takes char* arguments, and a.data() of a
    // non-const string gives writable storage that lives until the call returns.
    role.am_sender = 1;
    settle_entry_layout(w);
    std::vector<std::string> copies;
    for (const std::string& a : args) copies.push_back(at(a));
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    // The walk stays in the directory it changed into, as a sender does.
    return send_file_list(1, (int)argv.size(), argv.data());
  }

  // The whole series, as the sender's loop would drive it with nothing
  // consumed in between.
  void send_all(const flist_wire_params& w, const std::vector<std::string>& args) {
    // Each send_extra_file_list call is given a window of 1 << 30, so nothing holds back a list.
    // The loop ends when the sender sets flist_eof.
    send_first(w, args);
    while (!flist_run.flist_eof) send_extra_file_list(1, 1 << 30);
    sys::chdir(saved_cwd);
  }

  // The receiving side of the same run, from a clean slate.
  void prepare_receiver(const flist_wire_params& w) {
    // The stream bytes are kept and only stream_pos is rewound. proto is not reset, so the
    // protocol set by params still applies. io_error_word is cleared so that afterwards it holds
    // only what the received list ends carried.
    free_all_lists();
    reset_flist_state();
    reset_flist_build_state();
    reset_record_state();
    reset_id_maps();
    reset_io_state();
    role.am_sender = 0;
    io_error_word = 0;
    settle_entry_layout(w);
    stream_pos = 0;
  }

  void receive_all(const flist_wire_params& w) {
    prepare_receiver(w);
    // The first list is read with recv_file_list, then one announcement at a time until the end
    // marker sets flist_eof.
    recv_file_list(0, -1);
    while (!flist_run.flist_eof) recv_list_announcement(0);
  }
};

TEST_F(IncrementalTest, SubListsFollowDepthFirstAndBothEndsAgree) {
  struct round_case {
    const char* what;
    int protocol;
    bool varint;
    std::vector<std::string> args;
    std::vector<list_view> lists;  // names and dir_ndx only; kinds and sizes are compared end to end
    std::vector<std::string> dirs;
  };
  // Depth-first order in the first case: dir_list gets ".", d1, d2 and empty as indexes 0 to 3,
  // then d1's e1 and s1 as 4 and 5. Lists therefore follow for 1, 4, 5, 2 and 3. In the second
  // case the repeated d1 takes index 1, shown "-", so d1's children are 2 and 3.
  const std::vector<round_case> cases = {
      {"contents of a directory",
       31,
       true,
       {"@/src/"},
       {{0, {{".", 0, 0}, {"a.txt", 0, 0}, {"z.txt", 0, 0}, {"d1", 0, 0}, {"d2", 0, 0}, {"empty", 0, 0}}},
        {1, {{"d1/f1", 0, 0}, {"d1/e1", 0, 0}, {"d1/s1", 0, 0}}},
        {4, {}},
        {5, {{"d1/s1/g", 0, 0}}},
        {2, {{"d2/h", 0, 0}}},
        {3, {}}},
       {".", "d1", "d2", "empty", "d1/e1", "d1/s1"}},
      {"a named directory, twice, without varint flags",
       30,
       false,
       {"@/src/d1", "@/src/d1"},
       {{-1, {{"d1", 0, 0}}},
        {0, {{"d1/f1", 0, 0}, {"d1/e1", 0, 0}, {"d1/s1", 0, 0}}},
        {2, {}},
        {3, {{"d1/s1/g", 0, 0}}}},
       {"d1", "-", "d1/e1", "d1/s1"}},
  };
  // Both ends are checked per case. The sender's names and dir indexes must match the table, then
  // the receiver must rebuild exactly the sender's views and dir_list.
  for (const round_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_run();
    flist_wire_params w = params(c.protocol, c.varint);
    send_all(w, c.args);
    std::vector<list_view> sent = chain_views();
    std::vector<std::string> sent_dirs = dir_names();
    ASSERT_EQ(sent.size(), c.lists.size());
    for (size_t i = 0; i < sent.size(); i++) {
      SCOPED_TRACE("list " + std::to_string(i));
      EXPECT_EQ(sent[i].dir_ndx, c.lists[i].dir_ndx);
      std::vector<std::string> names, want;
      for (const seen& e : sent[i].entries) names.push_back(e.name);
      for (const seen& e : c.lists[i].entries) want.push_back(e.name);
      EXPECT_EQ(names, want);
    }
    EXPECT_EQ(sent_dirs, c.dirs);
    EXPECT_EQ(io_error_word, 0);

    receive_all(w);
    EXPECT_EQ(stream_pos, stream.size()) << "the receiver reads exactly the series, end marker included";
    EXPECT_EQ(chain_views(), sent);
    EXPECT_EQ(dir_names(), sent_dirs);
    EXPECT_EQ(io_error_word, 0);
  }
  // Sizes came from the disk, not from an agreement on garbage.
  for (const list_view& l : chain_views())
    for (const seen& e : l.entries) {
      // After the loop, chain_views shows the last case's receiver lists. The 100 and 5 are the
      // byte counts that SetUp wrote to d1/f1 and d1/s1/g.
      if (e.name == "d1/f1") {
        EXPECT_EQ(e.size, 100);
      }
      if (e.name == "d1/s1/g") {
        EXPECT_EQ(e.size, 5);
      }
    }
}

TEST_F(IncrementalTest, AnnouncementsUseTheEnginesIndexCodec) {
  // Written through the list stream, the bytes must be those the engine
  // writes for the same sequence, and read back by the engine.
  const std::vector<int> seq = {INDEX_LIST_BASE - 5, INDEX_LIST_BASE - 3, 7, 300, INDEX_LISTS_END,
                                INDEX_DONE,          70000,               INDEX_LIST_BASE - 40000};
  // Pins INDEX_LIST_BASE to -101. The expected messages in BadAnnouncementsEndTheRun, such as
  // "-107 (-101 - -106)", rely on this value.
  EXPECT_EQ(INDEX_LIST_BASE - 5, -106);
  // The same sequence is checked under one protocol below 30 and one above it.
  for (int protocol : {29, 31}) {
    SCOPED_TRACE(protocol);
    fresh_run();
    proto.negotiated_protocol = protocol;
    for (int v : seq) write_list_index(1, v);
    std::vector<uint8_t> mine = stream;

    int fds[2];
    ASSERT_EQ(sys::pipe(fds), 0);
    // The engine codec starts from its reset state, as the list stream's codec did after
    // fresh_run, so both encode the sequence from the same base.
    reset_wire_state();
    for (int v : seq) write_file_index(fds[1], v);
    sys::close(fds[1]);
    // The buffer is 16 bytes larger than the list stream's output, so surplus engine bytes would
    // show up as a size mismatch.
    std::vector<uint8_t> engine(mine.size() + 16);
    size_t got = safe_read(fds[0], engine.data(), engine.size());
    sys::close(fds[0]);
    engine.resize(got);
    EXPECT_EQ(mine, engine);

    // The list stream's own bytes are decoded from the start and must give back the sequence.
    stream_pos = 0;
    for (int v : seq) {
      EXPECT_EQ(read_list_index(0), v);
    }
  }
}

TEST_F(IncrementalTest, SingleEntryFirstListIsFollowedAtOnce) {
  struct single_case {
    std::vector<std::string> args;
    size_t lists_after_first;
  };
  // "d1" alone makes a one-entry first list, and d1's own list follows at once: two lists, with
  // its three entries queued ahead. With a.txt also named, no list follows yet.
  for (const single_case& c : std::vector<single_case>{{{"@/src/d1"}, 2}, {{"@/src/d1", "@/src/a.txt"}, 1}}) {
    SCOPED_TRACE(c.args.size());
    fresh_run();
    flist_wire_params w = params(31, true);
    file_list* first = send_first(w, c.args);
    EXPECT_EQ(chain_views().size(), c.lists_after_first);
    EXPECT_FALSE(flist_run.flist_eof);
    EXPECT_EQ(lists_queued_ahead(), c.lists_after_first == 2 ? 3 : 0);
    EXPECT_EQ(first->dir_ndx, -1);
    if (c.lists_after_first != 2) continue;
    // The receiving client takes the announced list right after the first.
    size_t sent_bytes = stream.size();
    prepare_receiver(w);
    file_list* got = recv_file_list(0, -1);
    ASSERT_EQ(got->count, 1);
    file_list* next = recv_list_announcement(0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->dir_ndx, 0);
    EXPECT_EQ(next->count, 3);
    EXPECT_EQ(stream_pos, sent_bytes);
  }
}

TEST_F(IncrementalTest, RelativeNamesArriveThroughTheirParents) {
  ASSERT_EQ(sys::mkdir((tmp / "a").c_str(), 0755), 0);
  ASSERT_EQ(sys::mkdir((tmp / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(sys::mkdir((tmp / "a/b/c").c_str(), 0755), 0);
  test_support::write_file(tmp / "a/b/c/x", "xx");
  test_support::write_file(tmp / "a/b/other", "not asked for");
  struct rel_case {
    std::string arg;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> implied;  // sent only as parents
  };
  // The "./" marks where the relative name begins, so a is not sent. Parents that were not
  // themselves asked for arrive as implied parents: b for b/c, and b and b/c for b/c/x. A trailing
  // slash gives the same result as the plain name.
  const std::vector<rel_case> cases = {
      {"@/a/./b/c", {{"b"}, {"b/c"}, {"b/c/x"}}, {"b"}},
      {"@/a/./b/c/x", {{"b"}, {"b/c"}, {"b/c/x"}}, {"b", "b/c"}},
      {"@/a/./b/c/", {{"b"}, {"b/c"}, {"b/c/x"}}, {"b"}},
  };
  for (const rel_case& c : cases) {
    SCOPED_TRACE(c.arg);
    fresh_run();
    settings.relative_paths = 1;
    flist_wire_params w = params(31, true);
    send_all(w, {c.arg});
    std::vector<list_view> sent = chain_views();
    std::vector<std::vector<std::string>> names;
    for (const list_view& l : sent) {
      names.emplace_back();
      for (const seen& e : l.entries) names.back().push_back(e.name);
    }
    EXPECT_EQ(names, c.lists);
    EXPECT_EQ(io_error_word, 0);

    receive_all(w);
    EXPECT_EQ(chain_views(), sent);
    std::vector<std::string> implied;
    // Every implied parent must lack EF_CONTENT_DIR, and every other directory in dir_list must
    // have it.
    for (int i = 0; i < flist_run.dir_list->count; i++) {
      const file_entry* d = flist_run.dir_list->entries[i];
      if (d->flags & EF_IMPLIED_PARENT) {
        implied.push_back(name_of(d));
        EXPECT_FALSE(d->flags & EF_CONTENT_DIR) << name_of(d);
      } else {
        EXPECT_TRUE(d->flags & EF_CONTENT_DIR) << name_of(d);
      }
    }
    EXPECT_EQ(implied, c.implied);
  }
}

TEST_F(IncrementalTest, LookAheadStaysWithinItsWindow) {
  // Twelve directories of five files each below the transfer root.
  ASSERT_EQ(sys::mkdir((src + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 12; i++) {
    std::string d = src + "/many/d" + std::to_string(10 + i);
    ASSERT_EQ(sys::mkdir(d.c_str(), 0755), 0);
    for (int j = 0; j < 5; j++) test_support::write_file(d + "/f" + std::to_string(j), "x");
  }
  flist_wire_params w = params(31, true);
  send_first(w, {"@/src/many/"});
  // 13 is the "." entry plus the twelve directories of the first list.
  EXPECT_EQ(flist_build.entries_through_current, 13);
  EXPECT_EQ(lists_queued_ahead(), 0);

  install_sender_list_hooks(1);
  io.extra_lists_allowed = true;  // as while the sender waits for a request
  // A window of 8: after one sub-list 5 entries are queued, which is below 8, so a second is sent,
  // reaching 10. This gives the first list plus two more.
  send_extra_file_list(1, 8);
  EXPECT_EQ(lists_queued_ahead(), 10) << "stops as soon as the window is filled";
  EXPECT_EQ(chain_views().size(), 3u);
  EXPECT_TRUE(io.extra_lists_allowed) << "restored after the call";
  EXPECT_FALSE(wrote_while_idle_lists_allowed) << "the engine could have started a list mid-list";

  // The transfer moves on to the second list, then frees the first.
  flist_run.current_list = flist_run.list_chain_head->next;
  recount_entries_through_current();
  EXPECT_EQ(lists_queued_ahead(), 5);
  free_flist(flist_run.list_chain_head);
  recount_entries_through_current();
  EXPECT_EQ(flist_build.entries_through_current, 5);
  EXPECT_EQ(lists_queued_ahead(), 5);

  // Idle time adds one list per call, and none at the idle window.
  ASSERT_NE(io_hooks.send_extra_file_list, nullptr);
  ASSERT_NE(io_hooks.files_queued_ahead, nullptr);
  EXPECT_FALSE(io_hooks.send_extra_file_list());
  EXPECT_EQ(io_hooks.files_queued_ahead(), 10);
  int saved = flist_build.entries_through_current;
  // Sets entries_through_current so that entry_total minus it equals LIST_AHEAD_IDLE exactly. The
  // idle hook then adds nothing, which the unchanged stream size shows.
  flist_build.entries_through_current = flist_run.entry_total - LIST_AHEAD_IDLE;
  size_t before = stream.size();
  EXPECT_FALSE(io_hooks.send_extra_file_list());
  EXPECT_EQ(stream.size(), before);
  flist_build.entries_through_current = saved;

  // Draining the rest ends the series exactly once.
  while (!io_hooks.send_extra_file_list()) {
  }
  // The hook returned true only once the series ended. A further send call must write no second
  // end marker.
  EXPECT_TRUE(io.flist_eof);
  before = stream.size();
  send_extra_file_list(1, 1 << 30);
  EXPECT_EQ(stream.size(), before) << "nothing after the end marker";
}

TEST_F(IncrementalTest, ErrorsInASubListTravelWithItsEnd) {
  if (sys::symlink("no-such-target", (src + "/d2/dangling").c_str()) != 0)
    GTEST_SKIP() << "symbolic links cannot be made here";
  struct word_case {
    int protocol;
    bool varint;
    int received;  // what the list ends carry to the receiver
  };
  // The dangling link with --copy-links gives the sender ERRBIT_GENERAL. received is what the
  // receiver's io_error_word holds afterwards, which differs between protocol 31 and 30.
  for (const word_case& c : std::vector<word_case>{{31, true, ERRBIT_GENERAL}, {31, false, ERRBIT_GENERAL}, {30, true, 0}}) {
    SCOPED_TRACE(c.protocol);
    fresh_run();
    settings.copy_links = 1;
    flist_wire_params w = params(c.protocol, c.varint);
    send_all(w, {"@/src/"});
    EXPECT_EQ(io_error_word, ERRBIT_GENERAL);
    std::vector<list_view> sent = chain_views();
    // prepare_receiver cleared io_error_word, so after receive_all it holds only what the list
    // ends carried.
    receive_all(w);
    EXPECT_EQ(io_error_word, c.received);
    EXPECT_EQ(chain_views(), sent);
  }
}

#if GTEST_HAS_DEATH_TEST
TEST_F(IncrementalTest, OldReceiverWithDeletionDuringTheTransferStopsTheSender) {
  if (sys::symlink("no-such-target", (src + "/d2/dangling").c_str()) != 0)
    GTEST_SKIP() << "symbolic links cannot be made here";
  settings.copy_links = 1;
  settings.delete_during = 1;
  // The sender must exit with code 4 and this message when an older protocol meets --delete-during
  // and a list carries an error.
  EXPECT_EXIT(send_all(params(30, true), {"@/src/"}), ::testing::ExitedWithCode(4),
              "FATAL I/O ERROR: dying to avoid a --delete-during issue with a pre-3.0.7 receiver");
}

TEST_F(IncrementalTest, BadAnnouncementsEndTheRun) {
  struct bad_case {
    int ndx;
    const char* message;
  };
  const std::vector<bad_case> cases = {
      {INDEX_LIST_BASE - 5, "korvo: refusing malicious duplicate flist for dir 5"},
      {INDEX_LIST_BASE - 6, "Invalid dir index: -107 \\(-101 - -106\\)"},
      {INDEX_DEL_STATS, "Invalid dir index: -3 \\(-101 - -106\\)"},
  };
  flist_wire_params w = params(31, true);
  send_all(w, {"@/src/"});
  size_t series_end = stream.size();
  receive_all(w);
  // Six directories give valid announcements INDEX_LIST_BASE down to INDEX_LIST_BASE - 5, that is
  // -101 to -106. Dir 5 already had its list, so -106 is a duplicate, while -107 and
  // INDEX_DEL_STATS (-3) fall outside the range.
  ASSERT_EQ(flist_run.dir_list->count, 6);
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.ndx);
    // Each case drops the previous bad announcement and points the reader at the end of the valid
    // series, so it reads only its own index.
    stream.resize(series_end);
    stream_pos = series_end;
    file_index_codec writer = wire.writing;
    write_list_index(1, c.ndx);
    wire.writing = writer;  // each case is encoded against the same base
    EXPECT_EXIT(recv_list_announcement(0), ::testing::ExitedWithCode(2), c.message);
  }
}
#endif

}  // namespace
