// The receiver's writer: buffering, sparse output, in-place skips and the
// pages-written statistic.
#include "src/delta/fileio.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sys.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_writer_state();
  }
  void TearDown() override {
    if (fd >= 0) sys::close(fd);
    reset_writer_state();
    test_support::reset_process_state();
  }
  void open_out(const std::string& initial = "") {
    path = dir / "out";
    test_support::write_file(path, initial);
    fd = sys::open(path.c_str(), sys::OPEN_RDWR);
    ASSERT_GE(fd, 0);
    begin_output(fd);
  }
  sys::file_stat stat_out() {
    sys::file_stat st;
    EXPECT_EQ(sys::stat(path.c_str(), &st), 0);
    return st;
  }
  test_support::temp_dir dir;
  std::string path;
  int fd = -1;
};

TEST_F(FileioTest, BufferedPiecesReachTheFileInOrder) {
  open_out();
  std::string expect;
  // Pieces of many sizes, some larger than the buffer, some crossing it.
  const int64_t sizes[] = {1, 700, 100000, 262144, 5, 300000, 4096};
  int64_t offset = 0;
  for (int64_t n : sizes) {
    std::string piece((size_t)n, '\0');
    for (int64_t i = 0; i < n; i++) piece[(size_t)i] = (char)('a' + (offset + i) % 23);
    ASSERT_EQ(put_data(fd, false, offset, piece.data(), n), n);
    expect += piece;
    offset += n;
  }
  // Nothing is lost in the buffer until flushed; then all is there.
  EXPECT_LT(stat_out().size, offset);
  ASSERT_EQ(flush_data(fd), 0);
  EXPECT_EQ(test_support::read_file(path), expect);
  EXPECT_EQ(totals.blocks_touched, (uint64_t)((offset + 4095) / 4096));
}

TEST_F(FileioTest, SparseZerosBecomeHolesAndDataStaysExact) {
  settings.sparse_files = 1;
  open_out();
  // Zero runs: leading, a long inner one, a short inner one (written), trailing.
  std::string data(8192, '\0');
  data += "head";
  data += std::string(100, '\0');  // short: stays data
  data += "tail";
  data += std::string(200000, '\0');
  data += "end!";
  data += std::string(70000, '\0');
  int64_t offset = 0;
  for (size_t pos = 0; pos < data.size(); pos += 32768) {
    size_t n = std::min<size_t>(32768, data.size() - pos);
    ASSERT_EQ(put_data(fd, false, offset, data.data() + pos, (int64_t)n), (int64_t)n);
    offset += (int64_t)n;
  }
  ASSERT_EQ(finish_sparse(fd, offset, false), 0);
  EXPECT_EQ(stat_out().size, (int64_t)data.size());
  EXPECT_EQ(test_support::read_file(path), data);
  // Only the two pages holding data were written.
  EXPECT_EQ(totals.blocks_touched, 2u);
}

TEST_F(FileioTest, SparseInPlaceOverwritesOldDataWithZeros) {
  settings.sparse_files = 1;
  std::string old(20000, 'x');
  open_out(old);
  std::string data = "abc" + std::string(10000, '\0') + "def";
  ASSERT_EQ(put_data(fd, true, 0, data.data(), (int64_t)data.size()), (int64_t)data.size());
  ASSERT_EQ(finish_sparse(fd, (int64_t)data.size(), true), 0);
  std::string got = test_support::read_file(path);
  EXPECT_EQ(got.substr(0, data.size()), data);
  EXPECT_EQ(got.substr(data.size()), old.substr(data.size()));
}

TEST_F(FileioTest, SkipInPlaceRewritesNothing) {
  std::string old(3 * 4096, 'o');
  open_out(old);
  // The first page is new data, the rest is already in position.
  std::string page(4096, 'n');
  ASSERT_EQ(put_data(fd, true, 0, page.data(), 4096), 4096);
  EXPECT_EQ(skip_in_place(fd, 4096, old.data(), 4096), 8192);
  EXPECT_EQ(skip_in_place(fd, 8192, old.data(), 4096), 12288);
  ASSERT_EQ(flush_data(fd), 0);
  EXPECT_EQ(test_support::read_file(path), page + old.substr(4096));
  EXPECT_EQ(totals.blocks_touched, 1u);
  EXPECT_EQ(sys::lseek(fd, 0, sys::SEEK_FROM_CURRENT), 12288);
}

TEST_F(FileioTest, PagesTouchedCountEachPageOnce) {
  struct row {
    int64_t offset, length;
    uint64_t total_after;
  };
  // Highest page so far decides what counts as new.
  const row rows[] = {
      {0, 1, 1},          // page 0
      {100, 100, 1},      // page 0 again
      {4000, 200, 2},     // pages 0-1: page 1 is new
      {20000, 4096, 4},   // pages 4-5, past the highest: both
      {8192, 100, 4},     // page 2 lies below the highest: not counted
      {24576, 1, 5},      // page 6
  };
  for (const row& r : rows) {
    note_pages_written(7, r.offset, r.length);
    EXPECT_EQ(totals.blocks_touched, r.total_after) << r.offset;
  }
  // Another descriptor starts afresh; begin_output does too.
  note_pages_written(8, 0, 1);
  EXPECT_EQ(totals.blocks_touched, 6u);
  begin_output(8);
  note_pages_written(8, 0, 1);
  EXPECT_EQ(totals.blocks_touched, 7u);
  // Saturation.
  totals.blocks_touched = (uint64_t)INT64_MAX - 1;
  note_pages_written(9, 0, 3 * 4096);
  EXPECT_EQ(totals.blocks_touched, (uint64_t)INT64_MAX);
}

TEST_F(FileioTest, WriteErrorsAreReported) {
  // A descriptor opened for reading only cannot take the data.
  path = dir / "ro";
  test_support::write_file(path, "");
  fd = sys::open(path.c_str(), sys::OPEN_READ);
  ASSERT_GE(fd, 0);
  std::string big(WRITE_BUFFER_SIZE, 'z');
  EXPECT_EQ(put_data(fd, false, 0, big.data(), (int64_t)big.size()), -1);
  std::string small(10, 'z');
  EXPECT_EQ(put_data(fd, false, 0, small.data(), 10), 10);  // buffered
  EXPECT_EQ(flush_data(fd), -1);
}

}  // namespace
