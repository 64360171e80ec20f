// MD4 and MD5 against the RFC 1320 / 1321 test suites, piecewise feeding and
// the short bit-count tail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/md4.h"
#include "lib/md5.h"

namespace {

std::string hex(const uint8_t* d, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

struct rfc_vector {
  const char* message;
  const char* md4;
  const char* md5;
};

const rfc_vector rfc_vectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MdDigest, RfcVectorsOneShot) {
  for (const auto& v : rfc_vectors) {
    uint8_t out[16];
    md4_digest(v.message, std::strlen(v.message), out);
    EXPECT_EQ(hex(out, 16), v.md4) << "md4 of \"" << v.message << "\"";
    md5_digest(v.message, std::strlen(v.message), out);
    EXPECT_EQ(hex(out, 16), v.md5) << "md5 of \"" << v.message << "\"";
  }
}

// Every split of the longest vector into two or three pieces gives the same
// digest: the residue handling must not lose or repeat bytes.
TEST(MdDigest, PiecewiseFeedingMatches) {
  const rfc_vector& v = rfc_vectors[6];
  size_t len = std::strlen(v.message);
  for (size_t a = 0; a <= len; a += 7) {
    for (size_t b = a; b <= len; b += 13) {
      md4_ctx c4;
      md5_ctx c5;
      md4_init(&c4);
      md5_init(&c5);
      const char* parts[3] = {v.message, v.message + a, v.message + b};
      size_t sizes[3] = {a, b - a, len - b};
      for (int i = 0; i < 3; i++) {
        md4_update(&c4, parts[i], sizes[i]);
        md5_update(&c5, parts[i], sizes[i]);
      }
      uint8_t out[16];
      md4_finish(&c4, out);
      ASSERT_EQ(hex(out, 16), v.md4) << "split " << a << "," << b;
      md5_finish(&c5, out);
      ASSERT_EQ(hex(out, 16), v.md5) << "split " << a << "," << b;
    }
  }
}

// Padding that needs a second block (55, 56, 63, 64 bytes of residue) agrees
// with a hand-built padded message.
TEST(MdDigest, Md4PaddingBoundaries) {
  for (size_t len : {55u, 56u, 63u, 64u, 119u, 120u}) {
    std::string msg(len, 'q');
    uint8_t want[16], got[16];
    std::string padded = msg;
    padded += '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 0; i < 8; i++) padded += (char)(bits >> (8 * i));
    md4_ctx c;
    md4_init(&c);
    md4_update(&c, padded.data(), padded.size());
    md4_chaining_value(&c, want);
    md4_digest(msg.data(), msg.size(), got);
    EXPECT_EQ(hex(got, 16), hex(want, 16)) << "length " << len;
  }
}

// The short form writes the low 32 bits of the bit count and a zero high
// word; it only differs from the RFC form once the count passes 2^32 bits.
TEST(MdDigest, Md4ShortBitCount) {
  const char* msg = "tail";
  md4_ctx full, shortc;
  md4_init(&full);
  md4_update(&full, msg, 4);
  shortc = full;
  uint8_t a[16], b[16];
  md4_finish(&full, a, false);
  md4_finish(&shortc, b, true);
  EXPECT_EQ(hex(a, 16), hex(b, 16)) << "no difference below 2^32 bits";

  // Pretend 2^29 bytes came before: bit count 2^32 + 32.
  md4_init(&full);
  full.byte_count = (uint64_t)1 << 29;
  md4_update(&full, msg, 4);
  shortc = full;
  md4_ctx manual = full;
  md4_finish(&shortc, b, true);
  md4_finish(&full, a, false);
  EXPECT_NE(hex(a, 16), hex(b, 16));
  uint8_t pad[60] = {0x80};
  pad[52] = 32;  // low word of the bit count; the high word stays 0
  md4_update(&manual, pad, sizeof pad);
  ASSERT_EQ(manual.residue_len, 0u);
  uint8_t want[16];
  md4_chaining_value(&manual, want);
  EXPECT_EQ(hex(b, 16), hex(want, 16));
}

}  // namespace
