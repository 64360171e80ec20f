// Block-sum sizing for file lengths and protocols, and the header and block
// records written for a basis file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/generator.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/wire.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Searches checksum_list linearly for the item of the given type. Returns null when that type is
// absent.
const choice_item* entry_of(int type) {
  for (int i = 0; i < checksum_list.count; i++)
    if (checksum_list.items[i].type == type) return &checksum_list.items[i];
  return nullptr;
}

class BlockSums : public ::testing::Test {
 protected:
  // Clears the shared global state so that settings changed by one test cannot leak into the next.
  // It then fixes protocol 31 and an MD5 transfer digest of full length 16.
  void SetUp() override {
    test_support::reset_process_state();
    reset_checksum_state();
    reset_xfer_state();
    reset_protocol_state();
    proto.negotiated_protocol = 31;
    proto.negotiated_protocol = 31;
    checksums.xfer_entry = entry_of(DIGEST_MD5);
    checksums.xfer_length = 16;
  }
  // Resets the same globals again so that later suites start clean.
  void TearDown() override {
    reset_checksum_state();
    reset_xfer_state();
    reset_protocol_state();
  }
};

constexpr int64_t KIB = 1024, MIB = KIB * KIB, GIB = MIB * KIB, TIB = GIB * KIB;

TEST_F(BlockSums, SizesForFileLengths) {
  struct row {
    int64_t length;
    int32_t blength;
    int64_t count;
    int32_t remainder;
    int s2length;
  };
  // Traced cases: 490001 is one byte past 700 * 700, so a 701st block of 1 byte appears. 1 TiB
  // hits the 131072 cap, so count = 2^40 / 2^17 = 8388608, and s2length = (10 + 80 - 17 - 24) / 8
  // = 6. 16 GiB gives (10 + 68 - 17 - 24) / 8 = 4.
  const row rows[] = {
      {1, 700, 1, 1, 2},
      {490000, 700, 700, 0, 2},
      {490001, 700, 701, 1, 2},
      {MIB, 1024, 1024, 0, 2},
      {10000000, 3160, 3165, 1760, 2},
      {GIB, 32768, 32768, 0, 3},
      {16 * GIB, 131072, 131072, 0, 4},
      {TIB, 131072, 8388608, 0, 6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    sum_struct s;
    ASSERT_TRUE(sum_sizes_for(r.length, &s));
    EXPECT_EQ(s.blength, r.blength);
    EXPECT_EQ(s.count, r.count);
    EXPECT_EQ(s.remainder, r.remainder);
    EXPECT_EQ(s.s2length, r.s2length);
    EXPECT_EQ(s.flength, r.length);
  }
}

TEST_F(BlockSums, ProtocolAndSettingsChangeTheSizes) {
  // Before 30 the block length may grow past 128 KiB.
  proto.negotiated_protocol = 29;
  // At protocol 29, 1 TiB's c = 2^20 is within the older, larger cap, so the bit search runs and
  // yields exactly 2^20.
  EXPECT_EQ(block_length_for(TIB), 1048576);
  proto.negotiated_protocol = 31;
  EXPECT_EQ(block_length_for(TIB), 131072);

  // Below 27 the strong sums have the floor's length, whatever the size.
  proto.negotiated_protocol = 26;
  // At protocol 26 the computed size is ignored and the minimum is returned, even for 1 TiB.
  EXPECT_EQ(sum2_length_for(TIB, 131072), 2);
  proto.negotiated_protocol = 31;

  // The redo floor asks for full-length digests, capped by the digest.
  xfer.min_sum_length = SUM_LENGTH_REDO;
  // The redo minimum returns the digest's transfer length unchanged: 16 with MD5, then 8 once the
  // length is lowered.
  EXPECT_EQ(sum2_length_for(1000, 700), 16);
  checksums.xfer_length = 8;
  EXPECT_EQ(sum2_length_for(1000, 700), 8);
  // Restores the normal minimum so that the block-size checks below see ordinary sizing.
  xfer.min_sum_length = SUM_LENGTH_FIRST;

  // An explicit --block-size wins.
  settings.block_size = 4096;
  sum_struct s;
  // 10000 bytes in 4096-byte blocks gives 3 blocks, the last holding 1808 bytes.
  ASSERT_TRUE(sum_sizes_for(10000, &s));
  EXPECT_EQ(s.blength, 4096);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.remainder, 10000 - 8192);

  // A count beyond 32 bits is refused.
  settings.block_size = 1;
  // With 1-byte blocks, a 2^32-byte file would need 2^32 blocks, more than INT32_MAX.
  EXPECT_FALSE(sum_sizes_for(int64_t(1) << 32, &s));
}

// Reads back what send_block_sums wrote to a file.
struct written_sums {
  // The header fields in the order they are parsed. The strong-sum length is filled in as 2 when
  // the stream has no field for it.
  int32_t count = 0, blength = 0, s2length = 0, remainder = 0;
  std::vector<uint32_t> sum1;
  std::vector<std::string> sum2;
};

// Assembles four bytes at offset at as a little-endian integer, reading from the highest byte
// down.
int32_t le32(const std::string& d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | (uint8_t)d[at + i];
  return (int32_t)v;
}

// Reads the header (count, block length, strong-sum length when the protocol sends it, remainder),
// then records of a 4-byte rolling sum followed by s2length digest bytes. It stops at the end of
// the data, so a header-only stream yields no records. The final check fails on leftover or
// truncated bytes.
written_sums parse(const std::string& d, bool with_s2len) {
  written_sums w;
  size_t at = 0;
  w.count = le32(d, at), at += 4;
  w.blength = le32(d, at), at += 4;
  w.s2length = with_s2len ? le32(d, at) : 2;
  if (with_s2len) at += 4;
  w.remainder = le32(d, at), at += 4;
  for (int i = 0; i < w.count && at < d.size(); i++) {
    w.sum1.push_back((uint32_t)le32(d, at));
    at += 4;
    w.sum2.push_back(d.substr(at, (size_t)w.s2length));
    at += (size_t)w.s2length;
  }
  EXPECT_EQ(at, d.size()) << "trailing or missing bytes";
  return w;
}

TEST_F(BlockSums, RecordsMatchTheBasisBlocks) {
  test_support::temp_dir dir;
  std::string data(1500, '\0');
  // Varying bytes give each block its own sums, so a record written for the wrong range would not
  // match.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + (i >> 5));
  test_support::write_file(dir / "basis", data);

  struct row {
    int protocol;
    int32_t block_size;
    bool append;
    int want_records;
  };
  // With 500-byte blocks, 1500 bytes split into exactly 3 blocks with remainder 0.
  const row rows[] = {
      {31, 0, false, 3},  // 700 + 700 + 100
      {26, 0, false, 3},  // no strong-sum length field
      {31, 500, false, 3},
      {31, 0, true, 0},   // --append: the header only
  };
  for (const row& r : rows) {
    // Folds protocol, block size and append flag into one number to identify the failing row.
    SCOPED_TRACE(r.protocol * 1000 + r.block_size + (r.append ? 1 : 0));
    proto.negotiated_protocol = r.protocol;
    settings.block_size = r.block_size;
    settings.append_mode = r.append;
    int in = sys::open((dir / "basis").c_str(), sys::OPEN_READ);
    ASSERT_GE(in, 0);
    std::string out_path = dir / "out";
    int out = sys::open(out_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC,
                        0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(send_block_sums(in, (int64_t)data.size(), out, -1), 0);
    sys::close(in);
    sys::close(out);

    // Protocols before 27 send no strong-sum length, so the parser must skip that field.
    written_sums w = parse(test_support::read_file(out_path), r.protocol >= 27);
    int32_t bl = r.block_size ? r.block_size : 700;
    EXPECT_EQ(w.blength, bl);
    EXPECT_EQ(w.count, (int32_t)((data.size() + bl - 1) / bl));
    EXPECT_EQ(w.remainder, (int32_t)(data.size() % bl));
    // For 1500 bytes: b = 10 + 20 - 9 = 21 with 700-byte blocks (22 with 500), so the size formula
    // is negative and the minimum of 2 applies.
    EXPECT_EQ(w.s2length, 2);
    ASSERT_EQ((int)w.sum1.size(), r.want_records);
    for (int i = 0; i < r.want_records; i++) {
      size_t off = (size_t)i * bl;
      size_t len = std::min<size_t>(bl, data.size() - off);
      // Each record is checked against sums recomputed over the same byte range, including the
      // 100-byte last block.
      EXPECT_EQ(w.sum1[i], rolling_checksum(data.data() + off, len)) << i;
      uint8_t dg[MAX_DIGEST_LEN];
      block_digest(data.data() + off, len, dg);
      // Only the first two digest bytes travel, matching s2length.
      EXPECT_EQ(w.sum2[i], std::string((char*)dg, 2)) << i;
    }
  }
}

TEST_F(BlockSums, BackupCopyReceivesTheBasis) {
  test_support::temp_dir dir;
  std::string data(2000, 'q');
  // The distinct final byte checks that the short last block (2000 = 700 + 700 + 600) reaches the
  // backup copy.
  data[1999] = 'z';
  test_support::write_file(dir / "basis", data);
  int in = sys::open((dir / "basis").c_str(), sys::OPEN_READ);
  int out = sys::open((dir / "sums").c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0600);
  int bak = sys::open((dir / "bak").c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0600);
  ASSERT_TRUE(in >= 0 && out >= 0 && bak >= 0);
  ASSERT_EQ(send_block_sums(in, (int64_t)data.size(), out, bak), 0);
  sys::close(in);
  sys::close(out);
  sys::close(bak);
  // The backup must equal the basis byte for byte, built only from the block reads.
  EXPECT_EQ(test_support::read_file(dir / "bak"), data);
  EXPECT_EQ(parse(test_support::read_file(dir / "sums"), true).count, 3);
}

}  // namespace
