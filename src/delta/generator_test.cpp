// The generator's whole run against a scripted receiver: requests, phase
// markers per protocol, the redo pass, and refusal of bad receiver reports.
// Also the removal and installation helpers it relies on.
#include "src/delta/gen_test_support.h"

#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/totals_state.h"

using namespace gen_test;
using namespace proto_test;

namespace {

constexpr uint32_t REG = 0100644, DIR = 0040755, LNK = 0120777;

// Adds a scripted receiver to the fixture: its replies are written into a pipe before the run, and
// the generator reads them as multiplexed input from the pipe's read end.
class GenRun : public GenFixture {
 protected:
  // Must be called before generate_files, so that every reply the run waits for is already queued.
  void feed_receiver(const std::string& frames) {
    write_all(receiver.w, frames);
    io_start_multiplex_in(receiver.r);
  }
  // A payload frame carrying -1, the index value the generator counts in io.done_markers_seen.
  static std::string done_frame() { return frame(MSG_PAYLOAD, le32((uint32_t)-1)); }
  pipe_pair receiver;
};

// For protocol 31 the markers trace as follows: request 0, then INDEX_DONE ending the list, then
// the redo of 0. Phase 2 writes three INDEX_DONE, since nothing is deferred, delayed or deleted.
// Protocol 29 drops the third of those, and protocol 28 also drops the second and has no phase 3,
// so it needs one fewer done frame.
TEST_F(GenRun, PhasesAndRedoPerProtocol) {
  struct row {
    int protocol;
    int done_frames;            // what the receiver sends over the run
    std::vector<int> markers;  // request indexes and INDEX_DONE (-1) in order
  };
  const row rows[] = {
      {31, 3, {0, -1, 0, -1, -1, -1}},
      {29, 3, {0, -1, 0, -1, -1}},
      {28, 2, {0, -1, 0, -1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.protocol);
    // Restarting the fixture per row gives each row fresh global state and its own runN directory.
    TearDown();
    SetUp();
    // Set after SetUp, which fixes the protocol at 31.
    proto.negotiated_protocol = r.protocol;
    settle();
    test_support::write_file("f", "old contents");
    // The 12-byte file on disk differs in size from the entry's 20, so the first pass requests it.
    add("f", REG, 20, 5000);
    // A redo report for index 0 placed ahead of the done frames, so it is queued before the redo
    // pass waits.
    std::string frames = frame(MSG_RESEND, le32(0));
    for (int i = 0; i < r.done_frames; i++) frames += done_frame();
    feed_receiver(frames);
    generate_files(f_out, nullptr);
    EXPECT_EQ(io.done_markers_seen, r.done_frames);
    std::vector<request> got = requests();
    ASSERT_EQ(got.size(), r.markers.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].ndx, r.markers[i]) << i;
    // The first request carries short strong sums, the redo full ones.
    EXPECT_EQ(got[0].s2length, 2);
    // The redo's basis is the same 12-byte file, expected here as a single block.
    EXPECT_EQ(got[2].s2length, 16);
    EXPECT_EQ(got[2].count, 1);
    // The redo settings are left again after each redo, so the minimum sum length is back to its
    // first-pass value.
    EXPECT_EQ(xfer.min_sum_length, SUM_LENGTH_FIRST);
    // Each finished redo takes back the count its report added.
    EXPECT_EQ(list->redo_count, 0);
  }
}

// With deletion on at protocol 31 and no entries, the markers are: INDEX_DONE for the list, two
// phase-2 INDEX_DONE, the deletion stats, then the last INDEX_DONE.
TEST_F(GenRun, DeletionStatsAndDelayedUpdatesChangeTheMarkers) {
  settings.delete_mode = 1;
  settle();
  // One done frame each for the waits of phases 1, 2 and 3.
  feed_receiver(done_frame() + done_frame() + done_frame());
  generate_files(f_out, nullptr);
  std::vector<request> got = requests();
  std::vector<int> want = {-1, -1, -1, INDEX_DEL_STATS, -1};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].ndx, want[i]) << i;
}

// Making d/f inside d moves d's mtime; with mtimes preserved and no incremental lists,
// touch_up_dirs puts back the entry's 4000 after the last phase.
TEST_F(GenRun, DirectoryTimesAreRestoredAtTheEnd) {
  settings.preserve_mtimes = 1;
  settle();
  add("d", DIR, 0, 4000);
  add("d/f", REG, 0, 4000);
  feed_receiver(done_frame() + done_frame() + done_frame());
  generate_files(f_out, nullptr);
  sys::file_stat st;
  ASSERT_EQ(sys::stat("d", &st), 0);
  EXPECT_EQ(st.mtime, 4000);
}

TEST_F(GenRun, BadReceiverReportsEndTheRun) {
  settle();
  add("d", DIR);
  add("f", REG, 3);
  struct row {
    const char* what;
    int type, ndx;
    const char* msg;
  };
  const row rows[] = {
      {"index past the list", ENTRY_REDO, 7, "index 7 not in 0 - 1"},
      {"redo of a directory", ENTRY_REDO, 0, "Invalid redo request"},
  };
  // Each death test runs in a child process, so a failed report leaves no redo count in this
  // process.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(generator_entry_status(r.type, r.ndx, nullptr, 4),
                ::testing::ExitedWithCode(EXIT_PROTOCOL), r.msg);
  }
  // Index 1 is the regular file, the only kind a redo may name.
  generator_entry_status(ENTRY_REDO, 1, nullptr, 4);
  EXPECT_EQ(list->redo_count, 1);
  EXPECT_EQ(gen.redo_queue.count, 1u);
}

// ---- delete_item ----------------------------------------------------------------------------

class DeleteItem : public GenFixture {};

TEST_F(DeleteItem, FilesLinksAndTrees) {
  settle();
  test_support::write_file("f", "x");
  // Without symlinks a plain file takes the link's place, so the remaining checks still run.
  bool links = symlinks_work();
  if (links) {
    ASSERT_EQ(sys::symlink("f", "l"), 0);
  } else {
    test_support::write_file("l", "stands in for a link");
  }
  ASSERT_EQ(sys::mkdir("d", 0755), 0);
  ASSERT_EQ(sys::mkdir("d/sub", 0755), 0);
  test_support::write_file("d/sub/g", "y");
  ASSERT_EQ(sys::mkdir("e", 0755), 0);
  test_support::write_file("e/h", "z");

  EXPECT_EQ(delete_item("f", REG, 0), DR_SUCCESS);
  EXPECT_EQ(delete_item("l", links ? LNK : REG, 0), DR_SUCCESS);
  EXPECT_EQ(delete_item("d", DIR, DEL_RECURSE), DR_SUCCESS);
  // Without DEL_RECURSE a non-empty directory is refused and its contents stay.
  EXPECT_EQ(delete_item("e", DIR, 0), DR_NOT_EMPTY);
  // A path that is already gone counts as deleted.
  EXPECT_EQ(delete_item("gone", REG, 0), DR_SUCCESS);
  sys::file_stat st;
  EXPECT_NE(sys::lstat("f", &st), 0);
  EXPECT_NE(sys::lstat("l", &st), 0);
  EXPECT_NE(sys::lstat("d", &st), 0);
  EXPECT_EQ(sys::lstat("e/h", &st), 0);
  // Counted by kind: the file, the link, the tree's file and two directories.
  EXPECT_EQ(totals.deleted_counts.total, 5);
  // d and d/sub.
  EXPECT_EQ(totals.deleted_counts.dirs, 2);
  EXPECT_EQ(totals.deleted_counts.symlinks, links ? 1 : 0);
}

// A max_delete of 0 refuses every counted deletion and records it as skipped, while a make-way
// deletion (DEL_FOR_SYMLINK) goes ahead uncounted.
TEST_F(DeleteItem, MaxDeleteStopsCountedDeletionsOnly) {
  settings.max_delete = 0;
  settle();
  test_support::write_file("a", "x");
  test_support::write_file("b", "x");
  EXPECT_EQ(delete_item("a", REG, 0), DR_AT_LIMIT);
  EXPECT_EQ(deletion.skipped, 1);
  EXPECT_EQ(delete_item("b", REG, DEL_FOR_SYMLINK), DR_SUCCESS);
  sys::file_stat st;
  EXPECT_EQ(sys::lstat("a", &st), 0);
  EXPECT_NE(sys::lstat("b", &st), 0);
  EXPECT_EQ(totals.deleted_counts.total, 0);
}

// Making way for a file does not recurse, so a non-empty directory stays and an error names it;
// two make-way reasons at once end the process.
TEST_F(DeleteItem, FailedMakeWayIsReported) {
  settle();
  ASSERT_EQ(sys::mkdir("d", 0755), 0);
  test_support::write_file("d/x", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(delete_item("d", DIR, DEL_FOR_FILE), DR_NOT_EMPTY);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not make way for new regular file: d"), std::string::npos) << err;
  EXPECT_EXIT(delete_item("d", DIR, DEL_FOR_FILE | DEL_FOR_DIR),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "");
}

// ---- install_entry -------------------------------------------------------------------------

class InstallEntry : public GenFixture {};

// A symlink target too long to create makes the install fail before the old file is touched.
TEST_F(InstallEntry, OldEntryStaysWhenTheNewOneCannotBeMade) {
  if (!symlinks_work()) GTEST_SKIP() << "no symbolic links in this platform layer";
  settle();
  test_support::write_file("x", "precious");
  sys::file_stat st;
  ASSERT_EQ(sys::lstat("x", &st), 0);
  file_entry* e = add("x", LNK, 0, 1000, "t");
  std::string huge(5000, 'a');  // longer than any symlink target allowed
  testing::internal::CaptureStderr();
  EXPECT_EQ(install_entry(e, "x", huge.c_str(), nullptr, 0, &st, DEL_FOR_SYMLINK), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("symlink "), std::string::npos);
  EXPECT_EQ(test_support::read_file("x"), "precious");
  sys::dir_stream* d = sys::opendir(".");
  int names = 0;
  while (sys::readdir(d)) names++;
  sys::closedir(d);
  // Only x may remain in the run directory.
  EXPECT_EQ(names, 1) << "no temporary entry left";

  EXPECT_EQ(install_entry(e, "x", "t", nullptr, 0, &st, DEL_FOR_SYMLINK), 1);
  char buf[16];
  // 1 is the length of the target "t".
  EXPECT_EQ(sys::readlink("x", buf, sizeof buf), 1);
}

// A non-empty directory blocks the link until force_delete lets it be removed with its contents.
TEST_F(InstallEntry, DirectoryInTheWayNeedsRecursion) {
  if (!symlinks_work()) GTEST_SKIP() << "no symbolic links in this platform layer";
  settle();
  ASSERT_EQ(sys::mkdir("d", 0755), 0);
  test_support::write_file("d/keep", "k");
  sys::file_stat st;
  ASSERT_EQ(sys::lstat("d", &st), 0);
  file_entry* e = add("d", LNK, 0, 1000, "t");
  EXPECT_EQ(install_entry(e, "d", "t", nullptr, 0, &st, DEL_FOR_SYMLINK), 0);
  EXPECT_EQ(test_support::read_file("d/keep"), "k");
  settings.force_delete = 1;
  EXPECT_EQ(install_entry(e, "d", "t", nullptr, 0, &st, DEL_FOR_SYMLINK), 1);
  ASSERT_EQ(sys::lstat("d", &st), 0);
  EXPECT_TRUE(sys::is_lnk(st.mode));
}

}  // namespace
