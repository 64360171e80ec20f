// The rolling checksum: known values, the rolling identity, and every vector
// variant the CPU supports against the per-byte definition.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/protocol/checksum.h"

namespace {

// The definition, one byte at a time.
uint32_t reference_sum(const uint8_t* p, size_t n) {
  // Bytes are sign-extended before adding, so 0xFF counts as -1, matching the int8_t reads of the
  // scalar code.
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; i++) {
    s1 += (uint32_t)(int32_t)(int8_t)p[i];
    s2 += s1;
  }
  return (s1 & 0xFFFF) | (s2 << 16);
}

TEST(RollingChecksum, KnownValues) {
  struct row {
    std::string bytes;
    uint32_t sum;
  };
  // For "abcd", s1 = 97+98+99+100 = 394 and s2 = 97+195+294+394 = 980. Five 0x7F bytes run one
  // four-byte step plus one single-byte step.
  const row rows[] = {
      {"", 0},
      {"\xFF\xFF\xFF\xFF", 0xFFF6FFFCu},  // s1 = -4, s2 = -10
      {"\x01", 0x00010001u},
      {"abcd", (980u << 16) | 394u},
      {"\x80", 0xFF80FF80u},
      {std::string(5, '\x7F'), ((15u * 127) << 16) | (5u * 127)},
  };
  for (const row& r : rows)
    EXPECT_EQ(rolling_checksum(r.bytes.data(), r.bytes.size()), r.sum) << "len " << r.bytes.size();
}

// Moving a window of k bytes one byte on: s1 - x + y, s2 - k*x + s1 (each
// half modulo 2^16, as the 32-bit sum keeps them).
TEST(RollingChecksum, RollingIdentityHolds) {
  // A fixed seed keeps failures reproducible. The off + k bound keeps the incoming byte y inside
  // the buffer.
  std::mt19937 rng(5);
  std::vector<uint8_t> buf(5000);
  for (auto& b : buf) b = (uint8_t)rng();
  for (size_t k : {1u, 7u, 64u, 700u, 2048u}) {
    for (size_t off = 0; off + k < buf.size(); off += 97) {
      uint32_t sum = rolling_checksum(buf.data() + off, k);
      uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
      uint32_t x = (uint32_t)(int32_t)(int8_t)buf[off];
      uint32_t y = (uint32_t)(int32_t)(int8_t)buf[off + k];
      s1 = (s1 - x + y) & 0xFFFF;
      // s2 uses the already updated s1, and both halves are masked to 16 bits as the combined sum
      // keeps them.
      s2 = (s2 - (uint32_t)k * x + s1) & 0xFFFF;
      ASSERT_EQ((s1 | (s2 << 16)), rolling_checksum(buf.data() + off + 1, k))
          << "k " << k << " off " << off;
    }
  }
}

// Mirrors rolling_pick: the last supported entry in table order is expected, and index 0 must be
// the scalar definition.
TEST(RollingChecksum, DispatchPicksWidestSupportedVariant) {
  int best = 0;
  for (int i = 0; i < ROLLING_VARIANT_COUNT; i++)
    if (rolling_variants[i].supported()) best = i;
  EXPECT_STREQ(rolling_variant_in_use(), rolling_variants[best].name);
  EXPECT_STREQ(rolling_variants[0].name, "scalar");
}

// Each parameter indexes rolling_variants; a variant this CPU lacks is skipped rather than failed.
class RollingVariant : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const rolling_variant& v = rolling_variants[GetParam()];
    if (!v.supported()) GTEST_SKIP() << v.name << " is not supported by this CPU";
    sum = v.sum;
  }
  uint32_t (*sum)(const uint8_t*, size_t) = nullptr;
};

// The first 300 lengths are 0 to 299, covering every tail around the 16-, 32- and 64-byte strides.
// Offsets up to 63 test unaligned loads, and the 64 spare bytes keep align + len inside the
// buffer.
TEST_P(RollingVariant, RandomLengthsAndAlignments) {
  std::mt19937 rng(1000 + GetParam());
  std::vector<uint8_t> buf(8192 + 64);
  for (auto& b : buf) b = (uint8_t)rng();
  for (int i = 0; i < 3000; i++) {
    size_t align = rng() % 64;
    size_t len = i < 300 ? (size_t)i : rng() % 8192;
    const uint8_t* p = buf.data() + align;
    ASSERT_EQ(sum(p, len), reference_sum(p, len)) << "len " << len << " align " << align;
  }
}

TEST_P(RollingVariant, ExtremeBytesDoNotSaturate) {
  // Runs of -128 and 127 give the largest intermediate products.
  struct row {
    const char* name;
    uint8_t a, b;
  };
  const row rows[] = {{"all 0x80", 0x80, 0x80}, {"all 0x7F", 0x7F, 0x7F},
                      {"all 0xFF", 0xFF, 0xFF}, {"alternating", 0x80, 0x7F},
                      {"zero", 0, 0}};
  for (const row& r : rows) {
    std::vector<uint8_t> buf(4099);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = i & 1 ? r.b : r.a;
    // The lengths straddle the 32- and 64-byte chunk sizes and leave 16-byte and shorter tails.
    for (size_t len : {31u, 32u, 63u, 64u, 65u, 128u, 1000u, 4099u})
      ASSERT_EQ(sum(buf.data(), len), reference_sum(buf.data(), len)) << r.name << " " << len;
  }
}

TEST_P(RollingVariant, LongBuffersWrapLikeTheDefinition) {
  // s2 passes 2^32 many times over a few MiB.
  std::mt19937 rng(77);
  // 4 MiB plus 13 bytes leaves a 13-byte tail past the 64-byte stride; the second check shifts the
  // start by one byte.
  std::vector<uint8_t> buf((4 << 20) + 13);
  for (auto& b : buf) b = (uint8_t)(rng() | 0x80);  // all negative: s2 runs fast
  EXPECT_EQ(sum(buf.data(), buf.size()), reference_sum(buf.data(), buf.size()));
  EXPECT_EQ(sum(buf.data() + 1, buf.size() - 1), reference_sum(buf.data() + 1, buf.size() - 1));
}

// Each instance is named after its variant, for example
// AllVariants/RollingVariant.RandomLengthsAndAlignments/avx2.
INSTANTIATE_TEST_SUITE_P(AllVariants, RollingVariant, ::testing::Range(0, ROLLING_VARIANT_COUNT),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(rolling_variants[case_info.param].name);
                         });

}  // namespace
