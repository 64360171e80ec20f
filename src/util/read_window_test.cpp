// Read window: window placement, reuse of the overlap, seeks, zero fill and
// the read status of files that end early.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/sys.h"
#include "src/util/read_window.h"
#include "test_support.h"

namespace {

std::string pattern(size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = (char)(rng() & 0xFF);
  return s;
}

class ReadWindow : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  int open_with(const std::string& data) {
    path = dir / "data";
    test_support::write_file(path, data);
    int fd = sys::open(path.c_str(), sys::OPEN_READ);
    EXPECT_GE(fd, 0);
    return fd;
  }
  test_support::temp_dir dir;
  std::string path;
};

TEST_F(ReadWindow, WindowPlacement) {
  struct row {
    int64_t file_size;
    int32_t read_size, block_size;
    int64_t offset;
    int32_t len;
    int64_t want_start;
    int32_t want_len;
  };
  const row rows[] = {
      // Cut at the end of the file.
      {10000, 262144, 0, 1500, 700, 1024, 8976},
      // Default length: read size rounded to the block size, then to 1024.
      {1 << 20, 3000, 700, 0, 100, 0, 4096},
      {1 << 20, 5000, 0, 2048, 10, 2048, 5120},
      // A request longer than the default extends the window (rounded to 1024).
      {1 << 20, 1024, 0, 100, 3000, 0, 4096},
      // Shorter than the file end but the request needs more: covers the request.
      {5000, 262144, 0, 4000, 2000, 3072, 3072},
      // A long request that ends at the file end: cut there, nothing missing.
      {10000, 1024, 0, 5000, 5000, 4096, 5904},
  };
  for (const row& r : rows) {
    std::string data = pattern((size_t)r.file_size, 7);
    int fd = open_with(data);
    read_window* w = open_window(fd, r.file_size, r.read_size, r.block_size);
    char* p = map_ptr(w, r.offset, r.len);
    EXPECT_EQ(w->window_start, r.want_start) << "offset " << r.offset;
    EXPECT_EQ(w->window_len, r.want_len) << "offset " << r.offset;
    int64_t avail = r.file_size - r.offset;
    size_t cmp = (size_t)(avail < r.len ? (avail > 0 ? avail : 0) : r.len);
    EXPECT_EQ(std::memcmp(p, data.data() + r.offset, cmp), 0);
    EXPECT_EQ(close_window(w), r.offset + r.len > r.file_size ? ENODATA : 0);
    sys::close(fd);
  }
}

TEST_F(ReadWindow, ForwardWalkReadsEachByteOnce) {
  const int64_t size = 1000000;
  std::string data = pattern(size, 1);
  for (int32_t block : {700, 2048, 8192, 131072}) {
    int fd = open_with(data);
    int32_t read_size = 3 * block > 262144 ? 3 * block : 262144;
    read_window* w = open_window(fd, size, read_size, block);
    for (int64_t off = 0; off < size; off += block) {
      int32_t n = size - off < block ? (int32_t)(size - off) : block;
      char* p = map_ptr(w, off, n);
      ASSERT_EQ(std::memcmp(p, data.data() + off, (size_t)n), 0) << "block " << block;
    }
    EXPECT_EQ(w->bytes_read, size) << "block " << block;
    EXPECT_EQ(w->seeks, 1) << "only the first read positions the descriptor";
    EXPECT_EQ(close_window(w), 0);
    sys::close(fd);
  }
}

TEST_F(ReadWindow, ByteByByteRollingAccessAcrossGranules) {
  // The sender's pattern: a block-sized range moving one byte at a time.
  const int64_t size = 20000;
  std::string data = pattern(size, 2);
  int fd = open_with(data);
  read_window* w = open_window(fd, size, 4096, 1000);
  for (int64_t off = 0; off + 1000 <= size; off += 1) {
    char* p = map_ptr(w, off, 1000);
    ASSERT_EQ(p[0], data[(size_t)off]);
    ASSERT_EQ(p[999], data[(size_t)off + 999]);
  }
  EXPECT_EQ(w->bytes_read, size);
  close_window(w);
  sys::close(fd);
}

TEST_F(ReadWindow, RandomAccessMatchesFileAndSeeksBack) {
  const int64_t size = 300000;
  std::string data = pattern(size, 3);
  int fd = open_with(data);
  read_window* w = open_window(fd, size, 8192, 0);
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; i++) {
    int64_t off = rng() % size;
    int32_t len = 1 + (int32_t)(rng() % 20000);
    if (off + len > size) len = (int32_t)(size - off);
    char* p = map_ptr(w, off, len);
    ASSERT_EQ(std::memcmp(p, data.data() + off, (size_t)len), 0) << off << "+" << len;
    ASSERT_EQ(w->window_start % 1024, 0);
  }
  EXPECT_GT(w->seeks, 1);
  EXPECT_EQ(close_window(w), 0);
  sys::close(fd);
}

TEST_F(ReadWindow, ZeroLengthReturnsNothing) {
  int fd = open_with("abc");
  read_window* w = open_window(fd, 3, 1024, 0);
  EXPECT_EQ(map_ptr(w, 0, 0), nullptr);
  EXPECT_EQ(w->bytes_read, 0);
  close_window(w);
  sys::close(fd);
}

TEST_F(ReadWindow, FileShorterThanWindow) {
  std::string data = "short file";
  int fd = open_with(data);
  read_window* w = open_window(fd, (int64_t)data.size(), 262144, 32768);
  char* p = map_ptr(w, 0, (int32_t)data.size());
  EXPECT_EQ(std::string(p, data.size()), data);
  EXPECT_EQ(w->window_len, (int32_t)data.size());
  EXPECT_EQ(close_window(w), 0);
  sys::close(fd);
}

TEST_F(ReadWindow, FileThatShrinksReadsZerosAndReportsNoData) {
  const int64_t size = 50000;
  std::string data = pattern(size, 4);
  int fd = open_with(data);
  read_window* w = open_window(fd, size, 8192, 0);
  char* p = map_ptr(w, 0, 4096);
  ASSERT_EQ(std::memcmp(p, data.data(), 4096), 0);

  int wfd = sys::open(path.c_str(), sys::OPEN_RDWR);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(sys::ftruncate(wfd, 20000), 0);
  sys::close(wfd);

  // Still inside the first window: the bytes read before the cut stay.
  p = map_ptr(w, 100, 1000);
  EXPECT_EQ(std::memcmp(p, data.data() + 100, 1000), 0);
  // Straddles the new end: real bytes, then zeros.
  p = map_ptr(w, 19000, 2000);
  EXPECT_EQ(std::memcmp(p, data.data() + 19000, 1000), 0);
  EXPECT_EQ(std::string(p + 1000, 1000), std::string(1000, '\0'));
  // Entirely past the new end.
  p = map_ptr(w, 40000, 5000);
  EXPECT_EQ(std::string(p, 5000), std::string(5000, '\0'));
  EXPECT_EQ(close_window(w), ENODATA);
  sys::close(fd);
}

TEST_F(ReadWindow, RequestsPastTheEndOfFile) {
  std::string data = pattern(3000, 5);
  int fd = open_with(data);
  // The caller believes the file is longer than it is.
  read_window* w = open_window(fd, 5000, 262144, 0);
  char* p = map_ptr(w, 2500, 2500);
  EXPECT_EQ(std::memcmp(p, data.data() + 2500, 500), 0);
  EXPECT_EQ(std::string(p + 500, 2000), std::string(2000, '\0'));
  // A request entirely beyond the given size still gets a zeroed window.
  p = map_ptr(w, 6000, 100);
  EXPECT_EQ(std::string(p, 100), std::string(100, '\0'));
  EXPECT_EQ(close_window(w), ENODATA);
  sys::close(fd);
}

TEST_F(ReadWindow, UnreadableDescriptorKeepsFirstError) {
  // A descriptor open for writing only cannot be read.
  path = dir / "wo";
  test_support::write_file(path, std::string(4096, 'x'));
  int fd = sys::open(path.c_str(), sys::OPEN_WRITE);
  ASSERT_GE(fd, 0);
  read_window* w = open_window(fd, 4096, 1024, 0);
  char* p = map_ptr(w, 0, 2048);
  EXPECT_EQ(std::string(p, 2048), std::string(2048, '\0'));
  int status = close_window(w);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, ENODATA);
  sys::close(fd);
}

class ReadWindowDeathTest : public ReadWindow {};

TEST_F(ReadWindowDeathTest, NegativeLengthIsFatal) {
  int fd = open_with("data");
  read_window* w = open_window(fd, 4, 1024, 0);
  EXPECT_EXIT(map_ptr(w, 0, -5), ::testing::ExitedWithCode(11),
              "invalid len passed to map_ptr: -5");
  close_window(w);
  sys::close(fd);
}

}  // namespace
