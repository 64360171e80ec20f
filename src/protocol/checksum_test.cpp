// Strong digests, the stream digest, file checksums, names and choices.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "lib/md4.h"
#include "lib/md5.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Lowercase hex of n bytes in memory order, two digits per byte, so a failing comparison prints
// readable digests.
std::string hex(const uint8_t* d, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Little-endian bytes of v, lowest first; le64(1) is "\x01" followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; i++) s += (char)(v >> (8 * i));
  return s;
}
// First four bytes of the little-endian form, the shape in which 32-bit seeds are placed before or
// after hashed data.
std::string le32(uint32_t v) { return le64(v).substr(0, 4); }
std::string as_text(const uint8_t* d, int n) { return std::string((const char*)d, (size_t)n); }

// Deterministic for a given seed, so failures repeat; each byte is the low 8 bits of one generator
// draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = (char)rng();
  return s;
}

// Expected digests built from the lower-level pieces.
std::string md4_full(const std::string& data, bool short_count = false) {
  // Reference MD4 with the standard padding; short_count is handed to md4_finish unchanged.
  md4_ctx c;
  md4_init(&c);
  md4_update(&c, data.data(), data.size());
  uint8_t out[16];
  md4_finish(&c, out, short_count);
  return as_text(out, 16);
}
// Reference for the codes that omit padding: valid only when data is a whole number of 64-byte
// chunks, which the residue check asserts, and the result is the raw chaining value.
std::string md4_no_tail(const std::string& data) {
  md4_ctx c;
  md4_init(&c);
  md4_update(&c, data.data(), data.size());
  EXPECT_EQ(c.residue_len, 0u);
  uint8_t out[16];
  md4_chaining_value(&c, out);
  return as_text(out, 16);
}
// The MD4 family's rule: codes 1 and 2 skip the tail on whole chunks.
std::string md4_by_type(int type, const std::string& data) {
  // For example 128 bytes under code 2 give md4_no_tail, while 100 bytes, or any length under code
  // 3, get the full padded digest.
  if (type <= DIGEST_MD4_P21 && data.size() % 64 == 0) return md4_no_tail(data);
  return md4_full(data);
}
std::string md5_of(const std::string& data) {
  uint8_t out[16];
  md5_digest(data.data(), data.size(), out);
  return as_text(out, 16);
}
std::string xxh128_le(XXH128_hash_t h) { return le64(h.low64) + le64(h.high64); }

// One stable slot per type code, so the pointer stays valid while the code under test holds it;
// type must lie in 0 to DIGEST_MAX_TYPE, and a later call for the same type rewrites the same
// slot.
const choice_item* entry_of(int type) {
  static choice_item items[DIGEST_MAX_TYPE + 1];
  items[type] = {type, "test", nullptr};
  return &items[type];
}

// Collects every message routed to the generator hook so tests can compare the exact log text.
std::string captured;
bool capture_message(int, const char* text, size_t len, bool) {
  captured.append(text, len);
  return true;
}

class Checksums : public ::testing::Test {
 protected:
  // Starts each test from process defaults and fresh lists, so withdrawals or negotiated entries
  // left by a previous test cannot leak in.
  void SetUp() override {
    test_support::reset_process_state();
    reset_checksum_state();
    captured.clear();
  }
  // Unhooks the capture function before resetting, since captured is a plain global that outlives
  // the fixture.
  void TearDown() override {
    logs.send_to_generator = nullptr;
    reset_checksum_state();
  }
  // Hashes data as a block digest of the given type; the output is prefilled with 0xEE so bytes
  // the digest fails to write stay visible, and only digest_length bytes are returned.
  std::string block(int type, const std::string& data) {
    checksums.xfer_entry = entry_of(type);
    uint8_t out[MAX_DIGEST_LEN];
    std::memset(out, 0xEE, sizeof out);
    block_digest(data.data(), data.size(), out);
    return as_text(out, digest_length(type, false));
  }
};

TEST_F(Checksums, LengthsAndPrintOrder) {
  struct row {
    int type, len, flist_len, order;
  };
  // Each row is type, block length, file-list length and print order; only code 1 differs between
  // the two lengths (16 against 2), and code 0 still reports length 1.
  const row rows[] = {{0, 1, 1, 0},   {1, 16, 2, 0},  {2, 16, 16, 0}, {3, 16, 16, 0}, {4, 16, 16, -1},
                      {5, 16, 16, -1}, {6, 8, 8, 1},   {7, 8, 8, 1},   {8, 16, 16, 1}};
  for (const row& r : rows) {
    EXPECT_EQ(digest_length(r.type, false), r.len) << r.type;
    EXPECT_EQ(digest_length(r.type, true), r.flist_len) << r.type;
    EXPECT_EQ(digest_print_order(r.type), r.order) << r.type;
  }
}

TEST_F(Checksums, HexFollowsPrintOrder) {
  uint8_t d[16];
  // Bytes 00, 11, ... ff make the direction of printing visible at a glance.
  for (int i = 0; i < 16; i++) d[i] = (uint8_t)(i * 0x11);
  EXPECT_STREQ(digest_to_hex(DIGEST_MD5, d, false), "00112233445566778899aabbccddeeff");
  // Print order 1 reverses the bytes, so XXH64 shows its 8 bytes last to first, -1 keeps memory
  // order, and the two order-0 types tried here give null.
  EXPECT_STREQ(digest_to_hex(DIGEST_XXH64, d, false), "7766554433221100");
  EXPECT_STREQ(digest_to_hex(DIGEST_XXH3_128, d, true), "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(digest_to_hex(DIGEST_MD4_P20, d, true), nullptr);
  EXPECT_EQ(digest_to_hex(DIGEST_NONE, d, false), nullptr);
}

TEST_F(Checksums, XxhKnownValuesPrintAsCanonicalHex) {
  struct row {
    int type;
    const char* hex;
  };
  const row rows[] = {
      {DIGEST_XXH64, "ef46db3751d8e999"},
      {DIGEST_XXH3_64, "2d06800538d394c2"},
      {DIGEST_XXH3_128, "99aa06d3014798d86001c324468d497f"},
  };
  for (const row& r : rows) {
    // Digests of the empty string with zero seed, stored little-endian by the block code and
    // printed most significant byte first.
    std::string d = block(r.type, "");
    EXPECT_STREQ(digest_to_hex(r.type, (const uint8_t*)d.data(), false), r.hex) << r.type;
  }
}

TEST_F(Checksums, Md4BlockTailRules) {
  const std::string sixty = random_bytes(60, 1);
  const std::string abc = "abc";
  struct row {
    const char* what;
    int type;
    int32_t seed;
    int protocol;
    std::string data;
    std::string want;
  };
  // Codes 1 and 2 given no data and no seed are expected to produce exactly these bytes, whereas
  // codes 3 and 4 give the padded digest of empty input.
  std::string initial_state = "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10";
  // sixty is 60 bytes, so a 4-byte seed completes exactly one 64-byte chunk: codes 1 and 2 then
  // stop without a tail, while "abc" plus the seed leaves a 7-byte tail that even code 1 pads.
  const row rows[] = {
      {"empty, code 1: no padding block", 1, 0, 20, "", initial_state},
      {"empty, code 2: no padding block", 2, 0, 26, "", initial_state},
      {"empty, code 3: RFC digest", 3, 0, 29, "", md4_full("")},
      {"empty, code 4: RFC digest", 4, 0, 31, "", md4_full("")},
      {"seed fills a chunk, code 1", 1, 0x01020304, 20, sixty, md4_no_tail(sixty + le32(0x01020304))},
      {"seed fills a chunk, code 2", 2, -7, 26, sixty, md4_no_tail(sixty + le32((uint32_t)-7))},
      {"seed appended, code 3", 3, 99, 29, sixty, md4_full(sixty + le32(99))},
      {"seed appended, code 4", 4, 99, 30, abc, md4_full(abc + le32(99))},
      {"no seed, code 4", 4, 0, 30, abc, md4_full(abc)},
      {"no seed, 64 bytes, code 4 pads", 4, 0, 30, sixty + "1234", md4_full(sixty + "1234")},
      {"no seed, 64 bytes, code 2 stops", 2, 0, 26, sixty + "1234", md4_no_tail(sixty + "1234")},
      {"short tail, code 1", 1, 5, 20, abc, md4_full(abc + le32(5))},
  };
  for (const row& r : rows) {
    // Seed and protocol are globals read by block_digest, so they are set per row before block()
    // hashes.
    checksums.seed = r.seed;
    proto.negotiated_protocol = r.protocol;
    EXPECT_EQ(hex((const uint8_t*)block(r.type, r.data).data(), 16),
              hex((const uint8_t*)r.want.data(), 16))
        << r.what;
  }
}

TEST_F(Checksums, Md5BlockSeedPlacement) {
  const std::string data = random_bytes(1000, 2);
  struct row {
    int32_t seed;
    bool fixed;
    std::string want;
  };
  // A zero seed is never mixed in; otherwise its 4 little-endian bytes go after the data, or
  // before it once seed_order_fixed is set.
  const row rows[] = {
      {0, false, md5_of(data)},
      {0, true, md5_of(data)},
      {12345, false, md5_of(data + le32(12345))},
      {12345, true, md5_of(le32(12345) + data)},
  };
  for (const row& r : rows) {
    checksums.seed = r.seed;
    checksums.seed_order_fixed = r.fixed;
    EXPECT_EQ(block(DIGEST_MD5, data), r.want) << r.seed << " " << r.fixed;
  }
  checksums.seed = 0;
  // With no seed, code 5 is plain MD5, checked against the known digest of "abc".
  EXPECT_EQ(hex((const uint8_t*)block(DIGEST_MD5, "abc").data(), 16),
            "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Checksums, XxhBlockSeedsAreSignExtended) {
  const std::string data = random_bytes(700, 3);
  for (int32_t seed : {0, 1, -1, -123456789, 2147483647}) {
    checksums.seed = seed;
    // Widened through int64_t first, so -1 becomes all 64 bits set rather than 0xFFFFFFFF; the
    // check at the end shows the difference matters.
    uint64_t s64 = (uint64_t)(int64_t)seed;
    EXPECT_EQ(block(DIGEST_XXH64, data), le64(XXH64(data.data(), data.size(), s64))) << seed;
    EXPECT_EQ(block(DIGEST_XXH3_64, data),
              le64(XXH3_64bits_withSeed(data.data(), data.size(), s64)))
        << seed;
    EXPECT_EQ(block(DIGEST_XXH3_128, data),
              xxh128_le(XXH3_128bits_withSeed(data.data(), data.size(), s64)))
        << seed;
  }
  // A negative seed is not the same as its low 32 bits.
  checksums.seed = -1;
  EXPECT_NE(block(DIGEST_XXH64, data), le64(XXH64(data.data(), data.size(), 0xFFFFFFFFull)));
}

// Feeds data to the stream in uneven pieces.
std::string stream_digest(const choice_item* entry, int32_t seed, const std::string& data,
                          unsigned piece_seed) {
  // sum_init returns the digest length, which sum_finish must report again.
  int len = sum_init(entry, seed);
  std::mt19937 rng(piece_seed);
  size_t off = 0;
  while (off < data.size()) {
    // Pieces range from 0 to 299 bytes, so empty feeds and pieces that straddle 64-byte chunk
    // edges are both exercised.
    size_t n = std::min<size_t>(data.size() - off, rng() % 300);
    sum_feed(data.data() + off, n);
    off += n;
  }
  uint8_t out[MAX_DIGEST_LEN];
  EXPECT_EQ(sum_finish(out), len);
  return as_text(out, len);
}

TEST_F(Checksums, StreamDigestPerType) {
  proto.negotiated_protocol = 31;
  const int32_t seed = 0x0A0B0C0D;
  // With the 4 seed bytes, 60 bytes of data make exactly one chunk and 64 leave a 4-byte tail;
  // 70000 spans many chunks.
  for (size_t size : {0u, 1u, 60u, 64u, 128u, 1000u, 70000u}) {
    const std::string data = random_bytes(size, (unsigned)size);
    struct row {
      int type;
      std::string want;
    };
    // Codes 1-3 feed the seed first, even a zero one; code 4 and up ignore it.
    const row rows[] = {
        {DIGEST_MD4_P20, md4_by_type(1, le32(seed) + data)},
        {DIGEST_MD4_P21, md4_by_type(2, le32(seed) + data)},
        {DIGEST_MD4_P27, md4_full(le32(seed) + data)},
        {DIGEST_MD4, md4_full(data)},
        {DIGEST_MD5, md5_of(data)},
        {DIGEST_XXH64, le64(XXH64(data.data(), data.size(), 0))},
        {DIGEST_XXH3_64, le64(XXH3_64bits(data.data(), data.size()))},
        {DIGEST_XXH3_128, xxh128_le(XXH3_128bits(data.data(), data.size()))},
        {DIGEST_NONE, std::string(1, '\0')},
    };
    // The same piece pattern (seed 9) for every type, so only the algorithm differs between rows.
    for (const row& r : rows)
      EXPECT_EQ(stream_digest(entry_of(r.type), seed, data, 9), r.want)
          << "type " << r.type << " size " << size;
  }
  // A zero seed is still fed to the oldest variants.
  EXPECT_EQ(stream_digest(entry_of(DIGEST_MD4_P27), 0, "abc", 1), md4_full(le32(0) + "abc"));
}

TEST_F(Checksums, StreamWithoutEntryUsesProtocolDefault) {
  // With no entry the stream takes the protocol's default: at 29 MD4 code 3 with the seed fed
  // first, from 30 MD5 without the seed.
  proto.negotiated_protocol = 29;
  EXPECT_EQ(stream_digest(nullptr, 0, "abc", 1), md4_full(le32(0) + "abc"));
  proto.negotiated_protocol = 30;
  EXPECT_EQ(stream_digest(nullptr, 0, "abc", 1), md5_of("abc"));
}

// Protocols below 27 write only the low 32 bits of the MD4 bit count, which
// shows once more than 2^29 bytes have been hashed.
TEST_F(Checksums, OldProtocolMd4CountsOnly32Bits) {
  proto.negotiated_protocol = 26;
  std::string piece(1 << 20, 'z');
  // 512 pieces of 1 MiB are 2^29 bytes; with the 4 seed bytes the true bit count needs bit 32,
  // which a 32-bit count loses.
  const size_t pieces = 512;  // 2^29 bytes, plus the 4 seed bytes
  sum_init(entry_of(DIGEST_MD4_P21), 0);
  md4_ctx full;
  md4_init(&full);
  md4_update(&full, le32(0).data(), 4);
  for (size_t i = 0; i < pieces; i++) {
    sum_feed(piece.data(), piece.size());
    md4_update(&full, piece.data(), piece.size());
  }
  uint8_t got[16], rfc[16], want[16];
  sum_finish(got);
  // A copy taken before finishing, so the expected value can be padded by hand with only the low
  // count word.
  md4_ctx manual = full;
  md4_finish(&full, rfc, false);
  // Residue is the 4 seed bytes; bit count (2^29 + 4) * 8 = 2^32 + 32.
  uint8_t pad[60] = {0x80};
  // The 4 residue bytes plus 60 pad bytes fill one chunk; the little-endian count starts at chunk
  // offset 56, which is pad index 52, so its low byte is 32 and every higher count byte stays
  // zero.
  pad[52] = 32;
  md4_update(&manual, pad, sizeof pad);
  md4_chaining_value(&manual, want);
  EXPECT_EQ(hex(got, 16), hex(want, 16));
  // Also confirms the full 64-bit count gives a different digest, so the test really reaches the
  // lost bit.
  EXPECT_NE(hex(got, 16), hex(rfc, 16));
}

class FileChecksum : public Checksums {
 protected:
  // file_checksum takes the size from the stat record rather than from the file, which lets tests
  // claim a different size; the 0xEE fill exposes unwritten bytes.
  std::string file_digest(int type, const std::string& path, int64_t size) {
    checksums.file_entry = entry_of(type);
    sys::file_stat st;
    st.size = size;
    uint8_t out[MAX_DIGEST_LEN];
    std::memset(out, 0xEE, sizeof out);
    file_checksum(path.c_str(), &st, out);
    return as_text(out, digest_length(type, false));
  }
  test_support::temp_dir dir;
};

TEST_F(FileChecksum, MatchesOneShotDigests) {
  // Set so that the expected values, which carry no seed, prove file checksums ignore it.
  checksums.seed = 777;  // never used for file checksums
  proto.negotiated_protocol = 31;
  // Sizes on both sides of 32768 and a large odd size, beside 63 and 64 for the 64-byte chunk
  // edge.
  for (size_t size : {0u, 1u, 63u, 64u, 32768u, 32769u, 300001u}) {
    const std::string data = random_bytes(size, (unsigned)size + 5);
    const std::string path = dir / ("f" + std::to_string(size));
    test_support::write_file(path, data);
    struct row {
      int type;
      std::string want;
    };
    const row rows[] = {
        {DIGEST_MD4_P20, md4_by_type(1, data)},
        {DIGEST_MD4_P21, md4_by_type(2, data)},
        {DIGEST_MD4_P27, md4_full(data)},
        {DIGEST_MD4, md4_full(data)},
        {DIGEST_MD5, md5_of(data)},
        {DIGEST_XXH64, le64(XXH64(data.data(), data.size(), 0))},
        {DIGEST_XXH3_64, le64(XXH3_64bits(data.data(), data.size()))},
        {DIGEST_XXH3_128, xxh128_le(XXH3_128bits(data.data(), data.size()))},
    };
    for (const row& r : rows)
      EXPECT_EQ(file_digest(r.type, path, (int64_t)size), r.want)
          << "type " << r.type << " size " << size;
  }
}

// A file that cannot be opened yields an all-zero digest of the type's length rather than an
// error.
TEST_F(FileChecksum, UnopenableFileGivesZeros) {
  for (int type : {DIGEST_MD5, DIGEST_XXH64, DIGEST_XXH3_128})
    EXPECT_EQ(file_digest(type, dir / "missing", 100),
              std::string((size_t)digest_length(type, false), '\0'));
}

// The file holds 3 bytes but the stat claims 1000, so the digest covers "abc" followed by 997 zero
// bytes.
TEST_F(FileChecksum, FileShorterThanStatDigestsZeroFill) {
  const std::string path = dir / "shrunk";
  test_support::write_file(path, "abc");
  std::string padded = "abc" + std::string(997, '\0');
  EXPECT_EQ(file_digest(DIGEST_MD5, path, 1000), md5_of(padded));
}

TEST_F(Checksums, NamesMatchIgnoringCase) {
  struct row {
    const char* name;
    int length;
    int type;
    const char* entry_name;
  };
  // Length -1 means the whole string; a positive length takes a prefix, so "xxh3,md5" with 4 names
  // xxh3 and "md5,xxh3" with 3 names md5.
  const row rows[] = {
      {"md5", -1, 5, "md5"},       {"MD5", -1, 5, "md5"},     {"Xxh128", -1, 8, "xxh128"},
      {"xxh3", -1, 7, "xxh3"},     {"xxh64", -1, 6, "xxh64"}, {"xxhash", -1, 6, "xxhash"},
      {"none", -1, 0, "none"},     {"md4", -1, 4, "md4"},     {"xxh3,md5", 4, 7, "xxh3"},
      {"md5,xxh3", 3, 5, "md5"},
  };
  for (const row& r : rows) {
    choice_item* e = checksum_by_name(r.name, r.length);
    ASSERT_NE(e, nullptr) << r.name;
    EXPECT_EQ(e->type, r.type) << r.name;
    EXPECT_STREQ(e->name, r.entry_name) << r.name;
  }
  // The alias is returned as itself; alias_of leads to the entry whose name is sent.
  choice_item* alias = checksum_by_name("xxhash", -1);
  ASSERT_NE(alias->alias_of, nullptr);
  EXPECT_STREQ(alias->alias_of->name, "xxh64");
}

TEST_F(Checksums, AutoGivesProtocolDefault) {
  struct row {
    int protocol;
    bool seed_order_fixed;
    int type;
    bool in_list;
  };
  // Protocol below 21 gives code 1, 21 to 26 code 2, 27 to 29 code 3, and 30 on code 5; only with
  // seed_order_fixed is the returned entry one of checksum_list's own items.
  const row rows[] = {{20, false, 1, false}, {21, false, 2, false}, {26, false, 2, false},
                      {27, false, 3, false}, {29, true, 3, false},  {30, false, 5, false},
                      {30, true, 5, true},   {33, true, 5, true}};
  for (const row& r : rows) {
    proto.negotiated_protocol = r.protocol;
    checksums.seed_order_fixed = r.seed_order_fixed;
    // Null and any case of "auto" are treated alike.
    for (const char* name : {(const char*)nullptr, "auto", "AUTO", "Auto"}) {
      choice_item* e = checksum_by_name(name, -1);
      EXPECT_EQ(e->type, r.type) << "protocol " << r.protocol;
      bool in_list = e >= checksum_list.items && e < checksum_list.items + checksum_list.count;
      EXPECT_EQ(in_list, r.in_list) << "protocol " << r.protocol;
    }
  }
}

TEST_F(Checksums, Xxh3SelfTestKeepsEntries) {
  prepare_checksum_lists();
  EXPECT_EQ(checksums.xxh3_status, 1);
  EXPECT_EQ(checksum_by_name("xxh3", -1)->type, DIGEST_XXH3_64);
  EXPECT_EQ(checksum_by_name("xxh128", -1)->type, DIGEST_XXH3_128);
  EXPECT_TRUE(check_xxh3_digest(nullptr));
}

TEST_F(Checksums, FailedXxh3SelfTestWithdrawsEntries) {
  // Set before prepare_checksum_lists so the self-test counts as failed.
  checksums.xxh3_status = -1;  // as if the implementation had failed the test
  prepare_checksum_lists();
  // Only the two XXH3 names become withdrawn; every other entry keeps a valid type.
  for (int i = 0; i < checksum_list.count; i++) {
    const choice_item& it = checksum_list.items[i];
    if (!std::strcmp(it.name, "xxh3") || !std::strcmp(it.name, "xxh128"))
      EXPECT_EQ(it.type, DIGEST_WITHDRAWN) << it.name;
    else
      EXPECT_GE(it.type, 0) << it.name;
  }
  EXPECT_EQ(checksum_by_name("xxh64", -1)->type, DIGEST_XXH64);
}

int env_checks = 0;
int env_codes[2];
// Stands in for the negotiation's hook and records the two codes of its last call.
void record_env_check(bool is_compress, int a, int b) {
  EXPECT_FALSE(is_compress);
  env_checks++;
  env_codes[0] = a;
  env_codes[1] = b;
}

TEST_F(Checksums, ChooseFromOptionText) {
  struct row {
    const char* choice;
    int protocol;
    int xfer, file;
    int xfer_len, file_len, words;
    int whole_file;
    const char* text_after;
  };
  // Columns are choice, protocol, transfer and file types, their lengths, file_sum_words,
  // resulting whole_file and option text afterwards. Two names set transfer then file; one name
  // sets both; words round up, so a 1-byte length still takes 1 word; only a transfer choice of
  // none sets whole_file to 1; with no option the protocol default is written back as text.
  const row rows[] = {
      {"xxh3,md5", 31, 7, 5, 8, 16, 4, -1, "xxh3,md5"},
      {"XXH128", 31, 8, 8, 16, 16, 4, -1, "XXH128"},
      {"none", 31, 0, 0, 1, 1, 1, 1, "none"},
      {"md5,none", 31, 5, 0, 16, 1, 1, -1, "md5,none"},
      {nullptr, 29, 3, 3, 16, 16, 4, -1, "md4"},
      {nullptr, 31, 5, 5, 16, 16, 4, -1, "md5"},
      {"xxh64", 31, 6, 6, 8, 8, 2, -1, "xxh64"},
  };
  for (const row& r : rows) {
    // Each row resets so a previous row's negotiated or withdrawn state cannot affect the next.
    reset_checksum_state();
    settings.whole_file = -1;
    settings.checksum_choice = const_cast<char*>(r.choice);
    proto.negotiated_protocol = r.protocol;
    choose_checksums(true);
    EXPECT_EQ(checksums.xfer_entry->type, r.xfer) << (r.choice ? r.choice : "(none)");
    EXPECT_EQ(checksums.file_entry->type, r.file) << (r.choice ? r.choice : "(none)");
    EXPECT_EQ(checksums.xfer_length, r.xfer_len);
    EXPECT_EQ(checksums.file_length, r.file_len);
    EXPECT_EQ(checksums.file_sum_words, r.words);
    EXPECT_EQ(settings.whole_file, r.whole_file);
    EXPECT_STREQ(settings.checksum_choice, r.text_after);
  }
}

TEST_F(Checksums, EarlyCallDoesNotPinADefault) {
  settings.checksum_choice = nullptr;
  // A call with false and no option leaves the text unset, so the later call still derives the
  // default from the protocol then in force.
  choose_checksums(false);
  EXPECT_EQ(settings.checksum_choice, nullptr);
  proto.negotiated_protocol = 27;
  choose_checksums(true);
  EXPECT_EQ(checksums.xfer_entry->type, DIGEST_MD4_P27);
}

TEST_F(Checksums, NegotiatedEntryWinsAndIsLogged) {
  logs.send_to_generator = capture_message;
  levels.debug[DEBUG_NSTR] = 1;
  settings.checksum_choice = const_cast<char*>("md5");
  // A negotiated entry overrides the option: both digests become xxh128 and the option text is
  // rewritten to its name.
  checksum_list.negotiated = &checksum_list.items[0];
  choose_checksums(true);
  EXPECT_EQ(checksums.xfer_entry->type, DIGEST_XXH3_128);
  EXPECT_EQ(checksums.file_entry->type, DIGEST_XXH3_128);
  EXPECT_STREQ(settings.checksum_choice, "xxh128");
  EXPECT_EQ(captured, "Client negotiated checksum: xxh128\n");

  // A server logs only from level 3.
  captured.clear();
  role.am_server = 1;
  // Still negotiated, but level 1 is below the server's threshold, so nothing is logged.
  choose_checksums(true);
  EXPECT_EQ(captured, "");
  levels.debug[DEBUG_NSTR] = 3;
  checksum_list.negotiated = nullptr;
  settings.checksum_choice = nullptr;
  // With neither a negotiated entry nor an option the server settles on md5 and logs it without
  // the word "negotiated".
  choose_checksums(true);
  EXPECT_EQ(captured, "Server checksum: md5\n");
}

TEST_F(Checksums, ServerChecksExplicitChoiceAgainstEnvironment) {
  env_checks = 0;
  checksums.check_choice_against_env = record_env_check;
  settings.checksum_choice = const_cast<char*>("xxh64,md4");
  // A client never calls the hook, even with an explicit option.
  choose_checksums(false);
  EXPECT_EQ(env_checks, 0) << "a client does not check";
  role.am_server = 1;
  // The server passes the transfer code then the file code, in the order the option names them.
  choose_checksums(true);
  EXPECT_EQ(env_checks, 1);
  EXPECT_EQ(env_codes[0], DIGEST_XXH64);
  EXPECT_EQ(env_codes[1], DIGEST_MD4);
  settings.checksum_choice = nullptr;
  // Without an explicit option the hook is not called at all.
  choose_checksums(true);
  EXPECT_EQ(env_checks, 1) << "no option, no check";
}

class ChecksumsDeathTest : public Checksums {};

TEST_F(ChecksumsDeathTest, UnknownNamesAreFatal) {
  struct row {
    const char* name;
    int length;
    const char* message;
  };
  // Each case exits with code 4 and the message quotes only the part within length; a prefix of a
  // real name ("md", "xxh"), a longer name ("md55") and the empty string are all unknown.
  const row rows[] = {
      {"md", -1, "unknown checksum name: md\n"},
      {"md55", -1, "unknown checksum name: md55\n"},
      {"xxh", -1, "unknown checksum name: xxh\n"},
      {"sha1,md5", 4, "unknown checksum name: sha1\n"},
      {"", -1, "unknown checksum name: \n"},
  };
  for (const row& r : rows)
    EXPECT_EXIT(checksum_by_name(r.name, r.length), ::testing::ExitedWithCode(4), r.message)
        << r.name;
}

TEST_F(ChecksumsDeathTest, WithdrawnEntriesCannotBeNamed) {
  // With the self-test marked failed, xxh3 is withdrawn by the time it is looked up, so naming it
  // is as fatal as an unknown name.
  checksums.xxh3_status = -1;
  EXPECT_EXIT(checksum_by_name("xxh3", -1), ::testing::ExitedWithCode(4),
              "unknown checksum name: xxh3");
}

TEST_F(ChecksumsDeathTest, UnusableTypesAreFatal) {
  test_support::temp_dir dir;
  const std::string path = dir / "f";
  test_support::write_file(path, "x");
  sys::file_stat st;
  st.size = 1;
  uint8_t out[16];
  // Code 0 is a valid name but not a usable file checksum; the message shows the name and its
  // code.
  checksums.file_entry = checksum_by_name("none", -1);
  EXPECT_EXIT(file_checksum(path.c_str(), &st, out), ::testing::ExitedWithCode(4),
              "Invalid checksum-choice for --checksum: none \\(0\\)");
  checksums.xfer_entry = checksums.file_entry;
  // The same entry is fatal for a block digest, as are a code above DIGEST_MAX_TYPE and a negative
  // one.
  EXPECT_EXIT(block_digest("x", 1, out), ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(digest_length(9, false), ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(digest_print_order(-1), ::testing::ExitedWithCode(4), "");
}

}  // namespace
