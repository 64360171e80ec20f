// Block matching: the token streams it produces for known cases, files
// rebuilt from tokens and basis (also in place), the stream digest with read
// errors, the hash table's size rule, and the bounds that keep the search
// linear (comparison cap, failure skip, duplicate pruning, literal flushing).
#include "src/delta/xfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/send_state.h"
#include "src/delta/token.h"
#include "src/delta/token_test_support.h"
#include "src/protocol/checksum.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/read_window.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

// The sums a generator would send for a basis.
struct sum_fixture {
  // The exact basis bytes; run rebuilds block tokens from this string, using each block's offset
  // and length.
  std::string basis;
  // sums.blocks points into this vector's storage, so it must not be resized or reassigned after
  // make_sums returns.
  std::vector<sum_block> blocks;
  // Strong sums laid out one per block at a stride of checksums.xfer_length, the layout strong_of
  // in the matcher reads; sums.sum2 points here.
  std::vector<uint8_t> strong;
  sum_struct sums;
};

// Cuts basis into blocks of blen bytes and fills in the weak sum and strong digest of each, as a
// generator would. The count rounds up: 7123 bytes with blen 700 gives 11 blocks, the last one 123
// bytes long. The stride is read from checksums.xfer_length, so any use_checksum call must come
// before this one. An empty basis gives zero blocks.
std::unique_ptr<sum_fixture> make_sums(const std::string& basis, int32_t blen, int s2len = 16) {
  auto fx = std::make_unique<sum_fixture>();
  fx->basis = basis;
  int64_t len = (int64_t)basis.size();
  int32_t count = (int32_t)((len + blen - 1) / blen);
  int stride = checksums.xfer_length;
  fx->blocks.resize((size_t)count);
  // The extra byte keeps the buffer non-empty even when count is zero, as it is for an empty
  // basis.
  fx->strong.assign((size_t)count * (size_t)stride + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    int64_t off = (int64_t)i * blen;
    int32_t l = (int32_t)std::min<int64_t>(blen, len - off);
    uint8_t digest[MAX_DIGEST_LEN];
    block_digest(basis.data() + off, (size_t)l, digest);
    // Only the first s2len bytes of each digest are kept and the rest of the slot stays zero; the
    // matcher compares just s2length bytes.
    std::memcpy(&fx->strong[(size_t)i * stride], digest, (size_t)std::min(s2len, stride));
    // The chain starts empty and no flags are set; build_hash_table links the chains when matching
    // begins.
    fx->blocks[(size_t)i] = {off, l, rolling_checksum(basis.data() + off, (size_t)l), -1, 0};
  }
  fx->sums.flength = len;
  fx->sums.count = count;
  fx->sums.blength = blen;
  // The short last block's length, 123 for the 7123-byte example, and zero when the basis divides
  // evenly.
  fx->sums.remainder = (int32_t)(len % blen);
  // Capped at the stride, because a longer strong sum would run into the next block's slot.
  fx->sums.s2length = std::min(s2len, stride);
  fx->sums.blocks = fx->blocks.data();
  fx->sums.sum2 = fx->strong.data();
  return fx;
}

// One token of a decoded stream: a block, or literal bytes (block -1).
struct delta_event {
  // A block index, or -1 when the entry holds literal bytes.
  int32_t block;
  std::string literal;
};

struct match_run {
  std::vector<delta_event> events;  // consecutive literal pieces merged
  std::string rebuilt;              // from the events and the basis
  std::string digest;
  int64_t bytes_read = 0;           // by the source's read window
  int read_status = 0;
};

// Counts every byte sent as literal data, across all literal entries.
int64_t literal_total(const match_run& r) {
  int64_t n = 0;
  for (const delta_event& e : r.events) n += (int64_t)e.literal.size();
  return n;
}

// The block indexes in the order they were sent, with the literal entries left out.
std::vector<int32_t> blocks_of(const match_run& r) {
  std::vector<int32_t> v;
  for (const delta_event& e : r.events)
    if (e.block >= 0) v.push_back(e.block);
  return v;
}

// Starts the stream digest with the same entry and seed that match_sums uses, so an equal result
// means match_sums digested exactly these bytes.
std::string digest_of(const std::string& data) {
  uint8_t out[MAX_DIGEST_LEN];
  sum_init(checksums.xfer_entry, checksums.seed);
  sum_feed(data.data(), data.size());
  int n = sum_finish(out);
  return std::string((const char*)out, (size_t)n);
}

class MatchTest : public ::testing::Test {
 protected:
  // Resets the global state shared between tests, then sets the token coder to no compression with
  // the default checksum choice. Tests that change send state, settings or checksums do so after
  // this.
  void SetUp() override {
    test_support::reset_process_state();
    reset_io_state();
    reset_checksum_state();
    release_token_coders();
    reset_send_state();
    token_test::install_hooks();
    // Clearing these hooks sends tokens through the real output path and reads literals through
    // the real read window; one test puts its own map_bytes hook back afterwards.
    tokens.io.write_bytes = nullptr;  // through the protocol engine
    tokens.io.map_bytes = nullptr;    // through the read window
    token_test::configure(COMPRESS_KIND_NONE);
    choose_checksums(false);
  }
  void TearDown() override {
    release_token_coders();
    reset_send_state();
    reset_io_state();
  }

  void use_checksum(const char* name) {
    // Rerunning choose_checksums makes the new choice's digest length and entry take effect.
    settings.checksum_choice = const_cast<char*>(name);
    choose_checksums(false);
  }

  // Sends source against the sums and decodes what came out. claimed_len
  // above the source's size makes the read window run short.
  match_run run(const std::string& source, sum_fixture& fx, int64_t claimed_len = -1) {
    match_run r;
    std::string src_path = dir / "source";
    std::string out_path = dir / "wire";
    test_support::write_file(src_path, source);
    // A claimed length past the end of the file makes the read window fail partway, which sets the
    // window's read_status.
    int64_t len = claimed_len >= 0 ? claimed_len : (int64_t)source.size();
    int fd = sys::open(src_path.c_str(), sys::OPEN_READ);
    EXPECT_GE(fd, 0);
    int32_t blen = fx.sums.blength;
    read_window* map = nullptr;
    // With nothing to send no window is opened; match_sums then treats the length as zero.
    if (len > 0) map = open_window(fd, len, std::max<int32_t>(262144, 3 * blen), blen);
    int out = sys::open(out_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    EXPECT_GE(out, 0);
    // Saved before the call, because append mode sets sums.count to zero inside match_sums, while
    // read_token needs the real block count to decode block tokens.
    int32_t count = fx.sums.count;
    // Output is buffered around the call and flushed when buffering ends, so the wire file is
    // complete before it is read back.
    io_start_buffering_out(out);
    match_sums(out, &fx.sums, map, len);
    io_end_buffering_out(IOBUF_FREE_BUFS);
    sys::close(out);
    if (map) {
      // Taken before close_window, which returns the window's read status.
      r.bytes_read = map->bytes_read;
      r.read_status = close_window(map);
    }
    sys::close(fd);

    token_test::stream = token_test::mem_stream();
    token_test::stream.in = test_support::read_file(out_path);
    for (;;) {
      const char* data = nullptr;
      // A positive result is the length of a literal piece, zero means the end token, and a
      // negative value -(i+1) names block i, so -1 is block 0 and -3 is block 2.
      int32_t got = read_token(0, &data, count);
      if (got == 0) break;
      if (got > 0) {
        // Starts a new literal entry only after a block or at the start, so flushed pieces of one
        // literal run end up as a single entry.
        if (r.events.empty() || r.events.back().block >= 0) r.events.push_back({-1, {}});
        r.events.back().literal.append(data, (size_t)got);
        r.rebuilt.append(data, (size_t)got);
        continue;
      }
      int32_t i = -(got + 1);
      const sum_block& b = fx.blocks[(size_t)i];
      r.events.push_back({i, {}});
      r.rebuilt.append(fx.basis, (size_t)b.offset, (size_t)b.len);
      // Gives the matched block's basis bytes to absorb_block, just as the literal path hands the
      // decoder its data.
      absorb_block(fx.basis.data() + b.offset, b.len);
    }
    // What is left after the end token must be exactly the stream digest, one xfer_length-sized
    // value.
    size_t left = token_test::stream.in.size() - token_test::stream.pos;
    r.digest = token_test::stream.in.substr(token_test::stream.pos);
    EXPECT_EQ(left, (size_t)checksums.xfer_length) << "the digest ends the stream";
    return r;
  }

  test_support::temp_dir dir;
};

// Applies the tokens to the basis the way an in-place receiver does: block
// data is read from the file being overwritten.
std::string rebuild_in_place(const sum_fixture& fx, const match_run& r) {
  // Starts from the basis and overwrites it front to back, so a block whose old bytes have already
  // been overwritten gives the new bytes, as it would on disk.
  std::string buf = fx.basis;
  size_t pos = 0;
  for (const delta_event& e : r.events) {
    size_t n = e.block >= 0 ? (size_t)fx.blocks[(size_t)e.block].len : e.literal.size();
    // Grows the buffer when the source is longer than the basis at this point.
    if (buf.size() < pos + n) buf.resize(pos + n);
    if (e.block >= 0) {
      // memmove because the block's old position can overlap the place it is written to.
      std::memmove(&buf[pos], &buf[(size_t)fx.blocks[(size_t)e.block].offset], n);
    } else {
      std::memcpy(&buf[pos], e.literal.data(), n);
    }
    pos += n;
  }
  // Cuts off basis bytes past the end of the source.
  buf.resize(pos);
  return buf;
}

std::string random_data(std::mt19937& rng, size_t len) { return token_test::random_bytes(rng, len); }

// ---- known streams -------------------------------------------------------------------

TEST_F(MatchTest, IdenticalSourceSendsEveryBlockInOrder) {
  // Each case covers a different split: a single block, whole blocks, a short last block, a large
  // file, and a one-byte file whose only block is one byte long.
  struct {
    size_t size;
    int32_t blen;
  } cases[] = {{700, 700}, {7000, 700}, {7123, 700}, {65536, 1024}, {300001, 3000}, {1, 700}};
  std::mt19937 rng(5);
  for (auto c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = random_data(rng, c.size);
    auto fx = make_sums(data, c.blen);
    uint64_t matched_before = totals.matched_bytes;
    match_run r = run(data, *fx);
    std::vector<int32_t> want(fx->blocks.size());
    for (size_t i = 0; i < want.size(); i++) want[i] = (int32_t)i;
    EXPECT_EQ(blocks_of(r), want);
    EXPECT_EQ(literal_total(r), 0);
    EXPECT_EQ(r.digest, digest_of(data));
    EXPECT_EQ(totals.matched_bytes - matched_before, c.size);
    EXPECT_EQ(sending.matches, (int)want.size());
    // The read window keeps the pending data in view, so no byte is read from the file twice.
    EXPECT_EQ(r.bytes_read, (int64_t)c.size) << "every byte read once";
  }
}

TEST_F(MatchTest, EqualBlocksMatchTheBlockAfterThePreviousMatch) {
  // Ten equal blocks and a short one; the chain head is block 9, but runs of
  // consecutive blocks compress best.
  std::string basis(10 * 700 + 300, '\0');
  // With every byte zero, blocks 0 to 9 share one weak and strong sum; block 10 differs only in
  // length.
  auto fx = make_sums(basis, 700);
  match_run r = run(basis, *fx);
  EXPECT_EQ(blocks_of(r), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(r.rebuilt, basis);

  // Starting elsewhere: a literal prefix, then zeros again from block 0.
  std::mt19937 rng(2);
  // The first zero window starts at offset 50. The matcher begins with block 0 as the preferred
  // next block, so the 50 random bytes go as literal data and blocks 0, 1, 2 follow.
  std::string source = random_data(rng, 50) + std::string(3 * 700, '\0');
  fx = make_sums(basis, 700);
  r = run(source, *fx);
  EXPECT_EQ(blocks_of(r), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(r.rebuilt, source);
}

// Both cases open no read window, so only the end token and the digest of no bytes are written,
// and the hash search never runs.
TEST_F(MatchTest, EmptySourceSendsOnlyTheEndAndTheDigestOfNothing) {
  std::mt19937 rng(3);
  struct {
    const char* what;
    std::string basis;
  } cases[] = {{"with basis", random_data(rng, 5000)}, {"without basis", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = make_sums(c.basis, 700);
    match_run r = run("", *fx);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.digest, digest_of(""));
    EXPECT_EQ(sending.hash_hits, 0);
  }
}

// With no blocks the file goes as literal pieces flushed every 32768 bytes, here at 32768, 65536
// and 98304 with the last 1696 bytes before the end token. run merges them into one entry.
TEST_F(MatchTest, NoBasisSendsLiteralPiecesThatRebuildTheFile) {
  std::mt19937 rng(4);
  std::string source = random_data(rng, 100000);
  auto fx = make_sums("", 700);
  match_run r = run(source, *fx);
  EXPECT_TRUE(blocks_of(r).empty());
  EXPECT_EQ(r.rebuilt, source);
  EXPECT_EQ(r.digest, digest_of(source));
  EXPECT_EQ(totals.literal_bytes, 100000u);
}

// A block only matches a window of the same length: a 100-byte source can only match the 100-byte
// last block, and never the first 100 bytes of a 700-byte block.
TEST_F(MatchTest, SourceShorterThanOneBlock) {
  std::mt19937 rng(6);
  std::string basis = random_data(rng, 2 * 700 + 100);  // last block 100 bytes
  struct {
    const char* what;
    std::string source;
    std::vector<int32_t> blocks;
  } cases[] = {
      {"the short last block", basis.substr(1400), {2}},
      {"first bytes of a full block", basis.substr(0, 100), {}},
      {"a block's length less one", basis.substr(0, 699), {}},
      {"a single byte", basis.substr(1499), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = make_sums(basis, 700);
    match_run r = run(c.source, *fx);
    EXPECT_EQ(blocks_of(r), c.blocks);
    EXPECT_EQ(r.rebuilt, c.source);
    EXPECT_EQ(r.digest, digest_of(c.source));
  }
}

// 200000 bytes in blocks of 1000 make 200 blocks; an edit should cost no more than the two blocks
// it touches plus any inserted bytes.
TEST_F(MatchTest, ChangedMiddleCostsAboutOneBlockOfLiteralData) {
  std::mt19937 rng(7);
  std::string basis = random_data(rng, 200000);
  struct {
    const char* what;
    size_t at;
    std::string change;  // replaces as many bytes
    int inserted;        // bytes inserted after the change
  } cases[] = {{"one byte", 100350, "x", 0},
               {"ten bytes", 99990, "0123456789", 0},
               {"insertion", 70000, "", 33},
               {"long insertion", 50000, "", 100000},  // many spans of new data
               {"deletion", 140000, "", -17}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = basis;
    source.replace(c.at, c.change.size(), c.change);
    if (c.inserted > 0) source.insert(c.at, random_data(rng, (size_t)c.inserted));
    if (c.inserted < 0) source.erase(c.at, (size_t)-c.inserted);
    auto fx = make_sums(basis, 1000);
    match_run r = run(source, *fx);
    EXPECT_EQ(r.rebuilt, source);
    EXPECT_EQ(r.digest, digest_of(source));
    EXPECT_GT(literal_total(r), 0);
    // For the 100000-byte insertion the bound also lets the new data through, which the matcher
    // sends across several flushes.
    EXPECT_LE(literal_total(r), 2 * 1000 + std::max(c.inserted, 0));
    EXPECT_GE((int)blocks_of(r).size(), 200 - 2);
  }
}

// ---- rebuilt files -----------------------------------------------------------------------

// Edits that move, repeat and drop pieces of the basis.
std::string edited(std::mt19937& rng, const std::string& basis) {
  // Walks the basis in pieces of 1 to 5000 bytes. Each piece may have up to 299 new bytes put
  // before it, be dropped, have a same-length copy from a random place put before it, or be kept
  // as it is, which happens for three of the six draws.
  std::string out;
  size_t pos = 0;
  while (pos < basis.size()) {
    size_t piece = std::min(basis.size() - pos, (size_t)(rng() % 5000 + 1));
    switch (rng() % 6) {
      case 0: out += random_data(rng, rng() % 300); break;  // new bytes, then the piece
      case 1: pos += piece; continue;                       // dropped
      // substr clamps at the end of the basis, so a copy taken near the end can be shorter than
      // the piece.
      case 2: out += basis.substr(rng() % basis.size(), piece); break;  // from elsewhere
      default: break;
    }
    out += basis.substr(pos, piece);
    pos += piece;
  }
  return out;
}

// The configurations mix the three token coders with digests of different lengths, including
// strong sums cut to 2 and 3 bytes.
TEST_F(MatchTest, RandomEditsRebuildExactlyForEveryCoderAndDigest) {
  struct {
    int kind;
    const char* checksum;
    int s2len;
  } configs[] = {{COMPRESS_KIND_NONE, "md5", 16},
                 {COMPRESS_KIND_NONE, "xxh3", 8},
                 {COMPRESS_KIND_NONE, "md5", 2},
                 {COMPRESS_KIND_ZLIB, "xxh128", 16},
                 {COMPRESS_KIND_ZSTD, "md4", 3}};
  std::mt19937 rng(8);
  for (auto& cfg : configs) {
    SCOPED_TRACE(std::string(cfg.checksum) + " kind " + std::to_string(cfg.kind));
    release_token_coders();
    token_test::install_hooks();
    tokens.io.write_bytes = nullptr;
    tokens.io.map_bytes = nullptr;
    token_test::configure(cfg.kind);
    use_checksum(cfg.checksum);
    // Size zero has no basis, so a 1000-byte random source is sent all as literal data.
    for (size_t size : {0, 1, 699, 700, 701, 20000, 333333}) {
      SCOPED_TRACE(size);
      std::string basis = random_data(rng, size);
      std::string source = size ? edited(rng, basis) : random_data(rng, 1000);
      auto fx = make_sums(basis, size > 100000 ? 2048 : 700, cfg.s2len);
      match_run r = run(source, *fx);
      EXPECT_TRUE(r.rebuilt == source);
      EXPECT_EQ(r.digest, digest_of(source));
      EXPECT_EQ(r.bytes_read, (int64_t)source.size());
      EXPECT_EQ(r.read_status, 0);
    }
  }
}

// The steps run in order on one set of send state, so each one sees the table the step before it
// left behind.
TEST_F(MatchTest, LargeSumSetsUseTheSizedTableAndKeepItBetweenFiles) {
  struct {
    int32_t count;
    uint32_t size;
    uint32_t alloc;
  } steps[] = {
      {100, 65536, 65536},
      {60000, 75011, 75011},    // (60000 / 8) * 10 + 11
      {100, 65536, 75011},      // within 16384 of the allocation: kept
      {200000, 250011, 250011},
      {100, 65536, 65536},      // far below: given back
  };
  std::mt19937 rng(9);
  for (auto& s : steps) {
    SCOPED_TRACE(s.count);
    std::string basis = random_data(rng, (size_t)s.count * 16);
    auto fx = make_sums(basis, 16);
    match_run r = run(basis, *fx);
    EXPECT_EQ(sending.table_size, s.size);
    EXPECT_EQ(sending.table_alloc, s.alloc);
    EXPECT_EQ((int32_t)blocks_of(r).size(), s.count);
    EXPECT_TRUE(r.rebuilt == basis);
  }
}

// ---- in place -------------------------------------------------------------------------------

TEST_F(MatchTest, InPlaceNeverUsesBlocksBehindTheOffset) {
  // Two source blocks change places; rewriting in place, the second one cannot be copied from a
  // part of the file already written.
  std::mt19937 rng(10);
  std::string a = random_data(rng, 700), b = random_data(rng, 700), c = random_data(rng, 700),
              d = random_data(rng, 700);
  std::string basis = a + b + c + d;
  std::string source = b + a + c + d;
  struct {
    bool in_place;
    std::vector<int32_t> blocks;
    int64_t literal;
  } cases[] = {{false, {1, 0, 2, 3}, 0}, {true, {1, 2, 3}, 700}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.in_place);
    sending.updating_basis = cs.in_place;
    auto fx = make_sums(basis, 700);
    match_run r = run(source, *fx);
    EXPECT_EQ(blocks_of(r), cs.blocks);
    EXPECT_EQ(literal_total(r), cs.literal);
    EXPECT_EQ(r.rebuilt, source);
    if (cs.in_place) {
      EXPECT_EQ(rebuild_in_place(*fx, r), source);
      EXPECT_TRUE(fx->blocks[2].flags & ALIGNED_HIT);
      EXPECT_FALSE(fx->blocks[1].flags & ALIGNED_HIT);
    }
  }
}

TEST_F(MatchTest, InPlaceBlockThatMatchedAtItsOwnOffsetStaysUsable) {
  std::mt19937 rng(11);
  std::string a = random_data(rng, 700), b = random_data(rng, 700);
  sending.updating_basis = true;
  auto fx = make_sums(a + b, 700);
  // Block 0 matches at its own offset first and is flagged, so it stays usable at offsets 700 and
  // 1400; rebuilding in place reads those bytes back from offset 0, which still holds a.
  match_run r = run(a + a + a, *fx);
  EXPECT_EQ(blocks_of(r), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(rebuild_in_place(*fx, r), a + a + a);
}

// The first zero window is found at offset 10 with weak sum zero. The matcher moves to block 1's
// own offset, 700, after checking that the bytes there match block 1, and sends bytes 0 to 700 as
// literal data. Blocks 1 to 3 then fall on their own offsets, and the last 10 zeros go as literal
// data after them.
TEST_F(MatchTest, InPlaceZerosRealignWithTheBasis) {
  // Zeros shifted by ten bytes: sending the first block's worth as literal
  // data lets every later block land on its own offset.
  std::mt19937 rng(12);
  std::string basis(4 * 700, '\0');
  std::string source = random_data(rng, 10) + std::string(4 * 700, '\0');
  sending.updating_basis = true;
  auto fx = make_sums(basis, 700);
  match_run r = run(source, *fx);
  EXPECT_EQ(blocks_of(r), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0].literal.size(), 700u);
  EXPECT_EQ(rebuild_in_place(*fx, r), source);
  for (int i = 1; i < 4; i++) EXPECT_TRUE(fx->blocks[(size_t)i].flags & ALIGNED_HIT) << i;
}

TEST_F(MatchTest, InPlaceRandomEditsRebuildFromTheOverwrittenFile) {
  std::mt19937 rng(13);
  sending.updating_basis = true;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    // Sizes run from 1 to 60000 bytes, so some rounds have less than one block.
    size_t size = (size_t)(rng() % 60000 + 1);
    std::string basis = random_data(rng, size);
    // Zero stretches make the realignment paths run too.
    if (round % 3 == 0) basis.replace(size / 4, size / 2, size / 2, '\0');
    std::string source = edited(rng, basis);
    auto fx = make_sums(basis, 700);
    match_run r = run(source, *fx);
    EXPECT_TRUE(rebuild_in_place(*fx, r) == source);
    EXPECT_EQ(r.digest, digest_of(source));
  }
}

// ---- digest and read errors -------------------------------------------------------------

TEST_F(MatchTest, ReadErrorSpoilsTheDigest) {
  // The file holds 5000 bytes while 7000 are claimed, so the read window comes up short.
  std::mt19937 rng(14);
  std::string basis = random_data(rng, 7000);
  std::string source = basis.substr(0, 5000);
  struct {
    const char* checksum;
    bool with_basis;
    std::string want;  // the digest sent
  } cases[] = {{"md5", true, std::string(16, '\0')},
               {"xxh64", true, std::string(8, '\0')},
               // The digest of "none" is already a zero byte. (That choice
               // never has block sums.)
               {"none", false, std::string(1, '\1')}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    use_checksum(c.checksum);
    auto fx = make_sums(c.with_basis ? basis : "", 700);
    // The bad read makes match_sums send zeros in place of the digest. For "none" the digest is
    // one zero byte already, so its last byte is set to 1 instead.
    match_run r = run(source, *fx, 7000);  // the file ends before its length
    EXPECT_NE(r.read_status, 0);
    EXPECT_EQ(r.digest, c.want);
    EXPECT_EQ(r.rebuilt.size(), 7000u) << "missing bytes are sent as zeros";
  }
}

TEST_F(MatchTest, AppendSendsOnlyTheTailAndVerifyDigestsTheWholeFile) {
  std::mt19937 rng(15);
  // The source is the 3000-byte basis followed by 2500 new bytes.
  std::string basis = random_data(rng, 3000);
  std::string source = basis + random_data(rng, 2500);
  struct {
    int mode;
    std::string digested;
  } cases[] = {{1, source.substr(3000)}, {2, source}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    settings.append_mode = c.mode;
    auto fx = make_sums(basis, 700);
    match_run r = run(source, *fx);
    EXPECT_TRUE(blocks_of(r).empty());
    EXPECT_EQ(r.rebuilt, source.substr(3000));
    EXPECT_EQ(r.digest, digest_of(c.digested));
    EXPECT_EQ(fx->sums.count, 0);
  }
}

// ---- bounds on the work -----------------------------------------------------------------

// Distinct 8-byte blocks whose weak sum equals that of eight bytes of fill.
std::string colliding_blocks(std::mt19937& rng, int n, signed char fill) {
  // Builds n distinct 8-byte blocks whose weak sum equals that of eight fill bytes. Here s1 is the
  // byte sum and s2 weights the byte at position j by 8 - j, so eight fill bytes give s1 = 8 *
  // fill and s2 = 36 * fill. Six bytes are drawn near fill, and the last two, weighted 2 and 1,
  // are solved for: x6 = s2 gap - s1 gap, x7 = s1 gap - x6. With fill 10 and six tens the gaps are
  // 20 and 30, giving x6 = x7 = 10, the fill block itself, which is rejected.
  std::string out;
  std::string first = std::string(8, (char)fill);
  uint32_t target = rolling_checksum(first.data(), 8);
  std::vector<std::string> seen;
  while ((int)seen.size() < n) {
    signed char x[8];
    int s1 = 0, s2 = 0;
    for (int j = 0; j < 6; j++) {
      x[j] = (signed char)(fill + (int)(rng() % 9) - 4);
      s1 += x[j];
      s2 += (8 - j) * x[j];
    }
    int want_s1 = 8 * fill, want_s2 = 36 * fill;
    int x6 = (want_s2 - s2) - (want_s1 - s1);  // 2*x6 + x7 and x6 + x7
    int x7 = (want_s1 - s1) - x6;
    // Results outside the signed char range are dropped and drawn again.
    if (x6 < -128 || x6 > 127 || x7 < -128 || x7 > 127) continue;
    x[6] = (signed char)x6;
    x[7] = (signed char)x7;
    std::string blk((const char*)x, 8);
    if (blk == first || std::find(seen.begin(), seen.end(), blk) != seen.end()) continue;
    EXPECT_EQ(rolling_checksum(blk.data(), 8), target);
    seen.push_back(blk);
    out += blk;
  }
  return out;
}

TEST_F(MatchTest, StrongComparisonsPerOffsetAreCapped) {
  std::mt19937 rng(16);
  std::string basis = colliding_blocks(rng, 1500, 10);
  auto fx = make_sums(basis, 8);
  // The source is eight newlines, bytes of value 10, so there is only one offset, and all 1500
  // blocks share its weak sum and length without matching; the comparisons stop at 1024.
  match_run r = run(std::string(8, '\n'), *fx);  // one offset, 1500 candidates
  EXPECT_EQ(sending.false_alarms, 1024);
  EXPECT_EQ(r.rebuilt, std::string(8, '\n'));
}

TEST_F(MatchTest, FailingOffsetsSkipAheadByAWindow) {
  std::mt19937 rng(17);
  const size_t len = 30000;
  // Every window of newlines shares the colliding blocks' weak sum and never matches them.
  std::string source(len, '\n');
  struct {
    const char* what;
    int blocks;
    int max_false_alarms;
  } cases[] = {
      // Every offset's window collides; after three failures one in eight
      // offsets is tried.
      {"one colliding block", 1, 3 + (int)len / 8 + 2},
      {"many colliding blocks", 1500, 1024 * (3 + (int)len / 8 + 2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = make_sums(colliding_blocks(rng, c.blocks, 10), 8);
    match_run r = run(source, *fx);
    EXPECT_TRUE(r.rebuilt == source);
    EXPECT_GT(sending.false_alarms, 0);
    EXPECT_LE(sending.false_alarms, c.max_false_alarms);
    // Each hit tries the whole chain, so hash hits, not false alarms, show the skip.
    EXPECT_LE(sending.hash_hits, 3 + (int)len / 8 + 2);
  }
}

TEST_F(MatchTest, DuplicateBlocksThatFailedAreDroppedForGood) {
  std::mt19937 rng(18);
  std::string x = colliding_blocks(rng, 1, 10);
  std::string basis;
  // 2000 copies of one block: once the first copy fails at a newline run, the matcher unlinks
  // every later copy from the chain.
  for (int i = 0; i < 2000; i++) basis += x;
  // Runs of eight newlines collide with x's weak sum but never match it;
  // letters in between keep every other window away from that sum.
  std::string source;
  for (int i = 0; i < 5; i++) {
    source += std::string(8, '\n');
    for (int j = 0; j < 40; j++) source += (char)('a' + rng() % 26);
  }
  auto fx = make_sums(basis, 8);
  match_run r = run(source, *fx);
  EXPECT_EQ(r.rebuilt, source);
  // One false alarm per newline run: after the first run only one copy is left in the chain.
  EXPECT_EQ(sending.false_alarms, 5);
}

TEST_F(MatchTest, PendingLiteralDataIsFlushedAsTheSearchGoes) {
  // No block matches for two megabytes: the literal data must leave while
  // the window is still near it, not all at the end.
  std::mt19937 rng(19);
  // Unrelated random data, so no block matches and everything goes as literal data.
  std::string basis = random_data(rng, 70000);
  std::string source = random_data(rng, 2 * 1024 * 1024);
  auto fx = make_sums(basis, 700);

  struct probe_state {
    read_window* map = nullptr;
    int64_t worst_lag = 0;
    int64_t literal_seen = 0;
  };
  // Static because a lambda that captures nothing is needed to convert to the hook's function
  // pointer type.
  static probe_state probe;
  probe = probe_state();
  tokens.io.map_bytes = [](read_window* map, int64_t offset, int32_t len) -> const char* {
    int64_t read_to = map->window_start + map->window_len;
    // How far back from the end of the read window each literal read starts.
    probe.worst_lag = std::max(probe.worst_lag, read_to - offset);
    probe.literal_seen += len;
    return map_ptr(map, offset, len);
  };
  match_run r = run(source, *fx);
  EXPECT_TRUE(r.rebuilt == source);
  // Every source byte passes through the hook exactly once as literal data.
  EXPECT_EQ(probe.literal_seen, (int64_t)source.size());
  // The window is 262144 bytes; pending data stays below a block plus 32 KiB.
  EXPECT_LE(probe.worst_lag, 262144 + 700 + 32768 + 1024);
  EXPECT_EQ(r.bytes_read, (int64_t)source.size());
}

TEST_F(MatchTest, ReportAddsUpTheFiles) {
  std::mt19937 rng(20);
  // Ten blocks of 700 bytes; each source is the first 3500 bytes plus four new bytes.
  std::string basis = random_data(rng, 7000);
  for (int i = 0; i < 2; i++) {
    auto fx = make_sums(basis, 700);
    run(basis.substr(0, 3500) + "tail", *fx);
  }
  // Each run matches five blocks and sends four literal bytes, and the totals carry over between
  // match_sums calls: 10 matches, 8 literal bytes and 7000 matched bytes.
  EXPECT_EQ(sending.total_matches, 10);
  EXPECT_EQ(sending.total_literal_data, 8);
  EXPECT_EQ(totals.literal_bytes, 8u);
  EXPECT_EQ(totals.matched_bytes, 7000u);
}

}  // namespace
