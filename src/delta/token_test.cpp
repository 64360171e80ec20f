// The token stream: exact wire bytes of the plain and compressed forms, round
// trips through every coder, the zlib history kept across matched blocks,
// positions beyond 4 GiB, and malformed input from the peer.
#include "src/delta/token.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>
#include <lz4.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/token_test_support.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/read_window.h"
#include "test_support.h"

using namespace token_test;

namespace {

// Each int becomes one char, so values 0..255 give those byte values.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += (char)b;
  return s;
}

// The little-endian bytes of the two's-complement value: le32(-4) is FC FF FF FF and le32(32768)
// is 00 80 00 00.
std::string le32(int32_t x) {
  uint32_t u = (uint32_t)x;
  return bytes({(int)(u & 0xFF), (int)(u >> 8 & 0xFF), (int)(u >> 16 & 0xFF), (int)(u >> 24)});
}

// The same per-test reset as the level tests: fresh process state, in-memory hooks, and coders
// freed at both ends.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    release_token_coders();
    install_hooks();
  }
  void TearDown() override { release_token_coders(); }
};

// Every kind that uses the flag-byte form.
const int COMPRESSED_KINDS[] = {COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZLIBX, COMPRESS_KIND_LZ4, COMPRESS_KIND_ZSTD};

// One TK_DATA chunk of a compressed stream and what follows it.
struct chunk_info {
  // The payload length, taken from the flag's low six bits and the byte after it.
  int32_t len;
  bool ends_literal;  // the next flag is not another chunk
  std::string bytes;
};

// Walks a compressed stream of whole files; fails the test on a flag byte
// that the format does not have.
std::vector<chunk_info> parse_chunks(const std::string& s) {
  std::vector<chunk_info> chunks;
  size_t i = 0;
  while (i < s.size()) {
    int flag = (unsigned char)s[i++];
    bool data = (flag & 0xC0) == TK_DATA;
    // Any non-data flag after a chunk marks that chunk as the last of its literal run.
    if (!chunks.empty() && !data) chunks.back().ends_literal = true;
    if (data) {
      int32_t len = (flag & 0x3F) << 8 | (unsigned char)s[i++];
      chunks.push_back({len, false, s.substr(i, (size_t)len)});
      i += (size_t)len;
    } else if (flag == TK_LONG) {
      i += 4;
    } else if (flag == TK_RUN_LONG) {
      i += 6;
    } else if ((flag & 0xC0) == TK_RUN_REL) {
      i += 2;
    } else if ((flag & 0xC0) == TK_REL || flag == TK_END) {
    } else {
      ADD_FAILURE() << "unknown flag " << flag << " at " << i - 1;
      break;
    }
  }
  // Stopping exactly at the end shows the walk kept in step; a wrong length would overshoot or
  // stop short.
  EXPECT_EQ(i, s.size());
  return chunks;
}

// ---- wire format ------------------------------------------------------------------

TEST_F(TokenTest, PlainFormSplitsLiteralRunsAndNegatesBlocks) {
  // The plain form writes each literal piece as a little-endian length followed by its bytes, a
  // block i as -(i+1), and the end as 0.
  configure(COMPRESS_KIND_NONE);
  std::mt19937 rng(1);
  std::string src = random_bytes(rng, 70000);
  fake_source map;
  map.bytes = &src;
  map.size = (int64_t)src.size();
  // A 70000-byte run ahead of block 3 goes out in pieces of 32768, 32768 and 4464 bytes, then -4
  // for the block.
  emit_token(1, 3, as_map(&map), 0, 70000, 700);
  emit_token(1, TOKEN_END, as_map(&map), 70000, 0, 0);

  std::string expected = le32(32768) + src.substr(0, 32768) + le32(32768) + src.substr(32768, 32768) +
                         le32(4464) + src.substr(65536) + le32(-4) + le32(0);
  EXPECT_EQ(stream.out, expected);

  turn_around();
  const char* data;
  std::string got;
  std::vector<int32_t> results;
  int32_t r;
  // A count of 4 makes index 3 valid. The receiver also reports that block as -4 and returns 0 at
  // the end token.
  while ((r = read_token(0, &data, 4)) != 0) {
    results.push_back(r);
    if (r > 0) got.append(data, (size_t)r);
  }
  EXPECT_EQ(results, (std::vector<int32_t>{32768, 32768, 4464, -4}));
  EXPECT_EQ(got, src);
}

// A single length of 70000 on the wire is still handed out in TOKEN_CHUNK_SIZE pieces.
TEST_F(TokenTest, PlainReceiverDeliversLongLengthsInPieces) {
  configure(COMPRESS_KIND_NONE);
  std::string payload(70000, 'q');
  stream.in = le32(70000) + payload + le32(-1) + le32(0);
  const char* data;
  std::vector<int32_t> results;
  int32_t r;
  while ((r = read_token(0, &data, 1)) != 0) results.push_back(r);
  EXPECT_EQ(results, (std::vector<int32_t>{32768, 32768, 4464, -1}));
  // All 70012 bytes are consumed: 4 for the length, 70000 of payload, then 4 each for the block
  // and the end.
  EXPECT_EQ(stream.pos, stream.in.size());
}

struct token_bytes_case {
  const char* name;
  std::vector<int32_t> tokens;  // each with an empty literal run
  std::string expected;
};

// All compressed kinds give identical bytes here, because empty literal runs produce no data
// chunk. Steps count from 0 at the start of a file and from the last token after that, so 3, 4, 5
// followed by 9 is a step of 4 (0x84), and 10 followed by 5 needs the long form.
TEST_F(TokenTest, CompressedTokenBytes) {
  std::vector<int32_t> span_run;
  for (int32_t i = 0; i < 70000; i++) span_run.push_back(i);
  // For 5, 6, 7: 0xC5 is a step of 5 in run form with 2 more tokens, and 100 lies 93 past 7,
  // beyond TOKEN_REL_MAX. For 70000 tokens: token 0 plus 65535 more, then a run at step 1 with
  // 0x116F = 4463 more.
  const token_bytes_case cases[] = {
      {"run, then a block too far for a step", {5, 6, 7, 100},
       bytes({0xC5, 0x02, 0x00, 0x20, 100, 0, 0, 0, 0x00})},
      {"empty file", {}, bytes({0x00})},
      {"first block", {0}, bytes({0x80, 0x00})},
      {"largest step", {63}, bytes({0xBF, 0x00})},
      {"one beyond the largest step", {64}, bytes({0x20, 64, 0, 0, 0, 0x00})},
      {"backwards", {10, 5}, bytes({0x8A, 0x20, 5, 0, 0, 0, 0x00})},
      {"step counts from the run's last token", {3, 4, 5, 9}, bytes({0xC3, 0x02, 0x00, 0x84, 0x00})},
      {"long run with a count", {200, 201}, bytes({0x21, 200, 0, 0, 0, 0x01, 0x00, 0x00})},
      {"a flush ends a run", {3, TOKEN_FLUSH, 4}, bytes({0x83, 0x81, 0x00})},
      {"runs stop short of 65536 tokens", span_run, bytes({0xC0, 0xFF, 0xFF, 0xC1, 0x6F, 0x11, 0x00})},
  };
  std::string empty;
  fake_source map;
  map.bytes = &empty;
  for (int kind : COMPRESSED_KINDS) {
    for (const token_bytes_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
      release_token_coders();
      install_hooks();
      configure(kind);
      // Each token is emitted with an empty literal run, so the stream holds flags only.
      for (int32_t t : c.tokens) emit_token(1, t, as_map(&map), 0, 0, 0);
      emit_token(1, TOKEN_END, as_map(&map), 0, 0, 0);
      EXPECT_EQ(stream.out, c.expected);

      turn_around();
      std::vector<int32_t> want;
      for (int32_t t : c.tokens)
        if (t >= 0) want.push_back(-(t + 1));
      std::vector<int32_t> got;
      const char* data;
      int32_t r;
      while ((r = read_token(0, &data, 100000)) != 0) got.push_back(r);
      EXPECT_EQ(got, want);
      EXPECT_EQ(stream.pos, stream.in.size());
    }
  }
}

// Run lengths straddle the 16383-byte chunk limit and alternate random with text data. The file is
// sent twice, so the reset between files is checked too.
TEST_F(TokenTest, ChunksAreBoundedAndNeverEndInTheSyncTrailer) {
  std::mt19937 rng(7);
  basis_file b = make_basis(random_bytes(rng, 10 * 1000), 1000);
  delta_file f;
  const size_t runs[] = {1, 5, 100, 4000, 16383, 16384, 40000, 100000};
  int32_t block = 0;
  for (size_t n : runs) {
    add_literal(f, (block & 1) ? text_bytes(rng, n) : random_bytes(rng, n));
    add_block(f, b, block++ % b.count);
  }
  add_literal(f, text_bytes(rng, 3000));
  for (int kind : COMPRESSED_KINDS) {
    SCOPED_TRACE(kind);
    release_token_coders();
    install_hooks();
    configure(kind);
    send_file(f, b);
    send_file(f, b);
    std::vector<chunk_info> chunks = parse_chunks(stream.out);
    ASSERT_FALSE(chunks.empty());
    for (const chunk_info& c : chunks) {
      EXPECT_GE(c.len, 1);
      EXPECT_LE(c.len, TOKEN_MAX_DATA_COUNT);
      // For the zlib kinds, a chunk that ends a literal run must not finish with the four bytes of
      // a sync flush's empty stored block. Shorter chunks cannot hold them.
      if (c.ends_literal && c.len >= 4 && (kind == COMPRESS_KIND_ZLIB || kind == COMPRESS_KIND_ZLIBX)) {
        EXPECT_NE(c.bytes.substr(c.bytes.size() - 4), bytes({0, 0, 0xFF, 0xFF}));
      }
    }
    turn_around();
    // Both copies decode from one continuous stream.
    EXPECT_EQ(receive_file(b), f.source);
    EXPECT_EQ(receive_file(b), f.source);
  }
}

// ---- round trips ------------------------------------------------------------------

struct coder_case {
  const char* name;
  int kind;
  // INT32_MOST_NEGATIVE leaves the level to the kind's default.
  int level;
  int threads;
  // 30 selects the older history insertion of the zlib kind.
  int protocol;
};

const coder_case CODER_CASES[] = {
    {"plain", COMPRESS_KIND_NONE, INT32_MOST_NEGATIVE, 0, 33},
    {"zlib", COMPRESS_KIND_ZLIB, INT32_MOST_NEGATIVE, 0, 33},
    {"zlib_level1", COMPRESS_KIND_ZLIB, 1, 0, 33},
    {"zlib_level9", COMPRESS_KIND_ZLIB, 9, 0, 33},
    {"zlib_protocol30", COMPRESS_KIND_ZLIB, 6, 0, 30},
    {"zlibx", COMPRESS_KIND_ZLIBX, INT32_MOST_NEGATIVE, 0, 33},
    {"zlibx_level2", COMPRESS_KIND_ZLIBX, 2, 0, 33},
    {"lz4", COMPRESS_KIND_LZ4, INT32_MOST_NEGATIVE, 0, 33},
    {"zstd", COMPRESS_KIND_ZSTD, INT32_MOST_NEGATIVE, 0, 33},
    {"zstd_fast", COMPRESS_KIND_ZSTD, -5, 0, 33},
    {"zstd_level9", COMPRESS_KIND_ZSTD, 9, 0, 33},
    {"zstd_threads", COMPRESS_KIND_ZSTD, 3, 2, 33},
};

// Lets gtest print a case by its name.
void PrintTo(const coder_case& c, std::ostream* os) { *os << c.name; }

// Each coder case runs once with text and once with random data.
class TokenRoundTrip : public TokenTest, public ::testing::WithParamInterface<std::tuple<coder_case, bool>> {};

// A file of about size bytes mixing fresh literal data, single blocks, runs of
// consecutive blocks, literal data that repeats basis content, and long runs.
delta_file build_file(const basis_file& b, size_t size, bool text, std::mt19937& rng) {
  delta_file f;
  auto fresh = [&](size_t n) { return text ? text_bytes(rng, n) : random_bytes(rng, n); };
  // Every branch caps what it adds at what is left, so the file ends exactly at size; a size of 0
  // gives an empty file.
  while (f.source.size() < size) {
    size_t left = size - f.source.size();
    switch (rng() % 5) {
      case 0:
        add_literal(f, fresh(std::min<size_t>(left, 1 + rng() % 3000)));
        break;
      case 1: {
        int32_t i = (int32_t)(rng() % (uint32_t)b.count);
        if ((size_t)b.length_of(i) <= left)
          add_block(f, b, i);
        else
          add_literal(f, fresh(left));
        break;
      }
      case 2: {
        int32_t i = (int32_t)(rng() % (uint32_t)b.count);
        // A run stops after five blocks, at the end of the basis, or at the first block that would
        // overshoot.
        for (int k = 0; k < 5 && i < b.count && (size_t)b.length_of(i) <= size - f.source.size(); k++, i++)
          add_block(f, b, i);
        break;
      }
      case 3: {
        size_t off = rng() % b.data.size();
        // The copy is bounded by the remaining size, a random cap and the end of the basis data.
        size_t len = std::min<size_t>({left, 1 + rng() % 5000, b.data.size() - off});
        add_literal(f, b.data.substr(off, len));
        break;
      }
      default:
        add_literal(f, fresh(std::min<size_t>(left, 40000 + rng() % 40000)));
        break;
    }
  }
  return f;
}

TEST_P(TokenRoundTrip, FilesOfManySizesInOneStream) {
  const coder_case& c = std::get<0>(GetParam());
  bool text = std::get<1>(GetParam());
  protocol = c.protocol;
  configure(c.kind, c.level, c.threads);
  std::mt19937 rng(42);
  basis_file b = make_basis(text ? text_bytes(rng, 40 * 700 + 123) : random_bytes(rng, 40 * 700 + 123), 700);
  // The sizes cover an empty file, one byte, one below and exactly at the block length, and files
  // well past TOKEN_CHUNK_SIZE up to 1 MiB, all sent back to back on one stream.
  const size_t sizes[] = {0, 1, 699, 700, 2117, 70001, 200000, 1 << 20};
  std::vector<delta_file> files;
  int64_t flushes[] = {0, 700 + 32768};
  int n = 0;
  for (size_t size : sizes) {
    files.push_back(build_file(b, size, text, rng));
    send_file(files.back(), b, flushes[n++ % 2]);
  }
  turn_around();
  for (size_t i = 0; i < files.size(); i++) {
    std::string got = receive_file(b);
    ASSERT_EQ(got.size(), files[i].source.size()) << "file " << i;
    EXPECT_TRUE(got == files[i].source) << "file " << i;
  }
  // The reader must stop exactly where the sender stopped.
  EXPECT_EQ(stream.pos, stream.in.size());
}

// Test names read like "zlib_level9_text" or "lz4_random".
INSTANTIATE_TEST_SUITE_P(Coders, TokenRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(CODER_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<TokenRoundTrip::ParamType>& case_info) {
                           return std::string(std::get<0>(case_info.param).name) +
                                  (std::get<1>(case_info.param) ? "_text" : "_random");
                         });

// Four 70000-byte blocks, each larger than TOKEN_INSERT_PIECE and the zlib window, are sent as
// consecutive tokens and followed by a literal copy of the first block's start.
TEST_F(TokenTest, RunsLongerThanTheSpanRoundTrip) {
  std::mt19937 rng(3);
  basis_file b = make_basis(random_bytes(rng, 4 * 70000), 4);
  delta_file f;
  for (int32_t i = 0; i < b.count; i++) add_block(f, b, i);
  add_literal(f, b.data.substr(0, 4000));
  for (int kind : {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZLIBX, COMPRESS_KIND_LZ4, COMPRESS_KIND_ZSTD}) {
    SCOPED_TRACE(kind);
    release_token_coders();
    install_hooks();
    configure(kind);
    send_file(f, b);
    turn_around();
    EXPECT_TRUE(receive_file(b) == f.source);
  }
}

TEST_F(TokenTest, SenderReadsItsSourceThroughTheReadWindow) {
  // The sender's own view of a file: no source hook.
  std::mt19937 rng(21);
  basis_file b = make_basis(text_bytes(rng, 20 * 3000), 3000);
  delta_file f = build_file(b, 400000, true, rng);
  test_support::temp_dir dir;
  test_support::write_file(dir / "src", f.source);
  for (int kind : {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZSTD}) {
    SCOPED_TRACE(kind);
    release_token_coders();
    install_hooks();
    // With map_bytes cleared, token_source reads through the real read window opened below.
    tokens.io.map_bytes = nullptr;
    configure(kind);
    int fd = sys::open((dir / "src").c_str(), sys::OPEN_READ);
    ASSERT_GE(fd, 0);
    // A 262144-byte window over the temporary file, using the basis block length.
    read_window* map = open_window(fd, (int64_t)f.source.size(), 262144, b.block_length);
    int64_t pos = 0, last = 0;
    // Literal segments only move pos. Each block is emitted together with the literal run from the
    // previous block's end up to it, plus its own length.
    for (const segment& s : f.segments) {
      if (s.block < 0) {
        pos += (int64_t)s.literal.size();
        continue;
      }
      emit_token(1, s.block, map, last, pos - last, b.length_of(s.block));
      pos += b.length_of(s.block);
      last = pos;
    }
    // Any literal data after the last block goes out with the end token.
    emit_token(1, TOKEN_END, map, last, pos - last, 0);
    EXPECT_EQ(close_window(map), 0);
    sys::close(fd);
    turn_around();
    EXPECT_TRUE(receive_file(b) == f.source);
  }
}

// Through the protocol engine: multiplexed frames on a pipe, no byte hooks.
// The file is small enough for the pipe to hold the whole stream.
TEST_F(TokenTest, StreamThroughTheProtocolEngine) {
  std::mt19937 rng(31);
  basis_file b = make_basis(text_bytes(rng, 4 * 1000), 1000);
  delta_file f;
  add_literal(f, text_bytes(rng, 3000));
  add_block(f, b, 2);
  add_block(f, b, 3);
  add_literal(f, std::string(b.block(2), 1000) + text_bytes(rng, 2000));
  for (int kind : {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZSTD}) {
    SCOPED_TRACE(kind);
    proto_test::reset_all();
    release_token_coders();
    install_hooks();
    // With the byte hooks cleared, token_write and token_read go through the protocol engine; the
    // later check that stream.out stays empty confirms it.
    tokens.io.write_bytes = nullptr;
    tokens.io.read_bytes = nullptr;
    configure(kind);

    proto_test::pipe_pair out;
    io_start_multiplex_out(out.w);
    send_file(f, b, 0, out.w);
    // Ending output buffering flushes the last frames before the write side closes, so read_all
    // sees the whole stream.
    io_end_buffering_out(IOBUF_FREE_BUFS);
    out.close_w();
    std::string wire = proto_test::read_all(out.r);
    EXPECT_TRUE(stream.out.empty());

    // The captured bytes are replayed into a fresh pipe and read back through multiplexed input.
    proto_test::pipe_pair in;
    proto_test::write_all(in.w, wire);
    in.close_w();
    io_start_multiplex_in(in.r);
    EXPECT_TRUE(receive_file(b, in.r) == f.source);
    io_end_buffering_in(IOBUF_FREE_BUFS);
  }
  proto_test::reset_all();
}

// ---- the zlib history across matched blocks ---------------------------------------------

// Compressed size of one file sent with the given kind.
size_t sent_size(int kind, const delta_file& f, const basis_file& b, std::string* out = nullptr) {
  release_token_coders();
  int keep_protocol = protocol;
  install_hooks();
  protocol = keep_protocol;
  configure(kind);
  send_file(f, b);
  size_t size = stream.out.size();
  if (out) *out = stream.out;
  return size;
}

TEST_F(TokenTest, ZlibLiteralDataMayReferToMatchedBlocks) {
  std::mt19937 rng(11);
  basis_file b = make_basis(random_bytes(rng, 4 * 8192), 8192);
  delta_file f;
  add_block(f, b, 0);                                  // history starts with a block
  add_literal(f, std::string(b.block(0), 8192));       // all of it again
  add_literal(f, random_bytes(rng, 100));
  add_block(f, b, 2);
  add_block(f, b, 3);                                  // a run
  add_literal(f, std::string(b.block(2) + 1000, 5000));  // back into the run's first block
  add_block(f, b, 1);
  add_literal(f, std::string(b.block(1) + 4000, 4192) + std::string(b.block(3), 3000));

  std::string wire;
  // zlibx is the comparison: the same file with no matched blocks in the compressor's history.
  size_t with_history = sent_size(COMPRESS_KIND_ZLIB, f, b, &wire);
  size_t without = sent_size(COMPRESS_KIND_ZLIBX, f, b);
  // The repeats are 8192 + 5000 + 7192 bytes of random data: only references
  // into the inserted blocks make them small.
  EXPECT_LT(with_history, 1000u);
  EXPECT_GT(without, 20000u);

  // The captured stream is decoded by a fresh receiver set up for zlib.
  stream = mem_stream();
  stream.in = wire;
  configure(COMPRESS_KIND_ZLIB);
  std::string got = receive_file(b);
  EXPECT_TRUE(got == f.source);
  // A second file after the first: the history starts afresh at both ends.
  send_file(f, b);
  turn_around();
  EXPECT_TRUE(receive_file(b) == f.source);
}

struct piece_case {
  int protocol;
  int32_t repeat_from;  // literal = block[repeat_from, +20000)
  bool small;           // the repeat lies inside the kept history
};

TEST_F(TokenTest, ZlibHistoryPiecesFollowTheProtocol) {
  // A 100000-byte block enters the history as pieces of 65535 and 34465
  // bytes. Older peers restart the second piece at the block's first byte,
  // so what the history ends with differs.
  const piece_case cases[] = {
      {30, 14465, true},   // history ends with block[0, 34465)
      {30, 80000, false},
      {31, 80000, true},   // history ends with block[65535, 100000)
      {31, 14465, false},
  };
  std::mt19937 rng(5);
  // Two 100000-byte blocks, of which only block 0 is used.
  basis_file b = make_basis(random_bytes(rng, 200000), 100000);
  // Traced: at 30 the last piece, block[0, 34465), ends with 32768 bytes covering block[1697,
  // 34465), which holds the repeat [14465, 34465). At 31 the last piece, block[65535, 100000),
  // ends with block[67232, 100000), which holds [80000, 100000).
  for (const piece_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.repeat_from));
    protocol = c.protocol;
    delta_file f;
    add_block(f, b, 0);
    add_literal(f, std::string(b.block(0) + c.repeat_from, 20000));
    std::string wire;
    size_t size = sent_size(COMPRESS_KIND_ZLIB, f, b, &wire);
    if (c.small)
      EXPECT_LT(size, 1000u);
    else
      EXPECT_GT(size, 19000u);
    stream = mem_stream();
    stream.in = wire;
    // The receiver must rebuild the same history to decode either way.
    EXPECT_TRUE(receive_file(b) == f.source);
  }
}

TEST_F(TokenTest, ZlibInsertionReadsOnlyTheBlock) {
  // The matched block follows the literal run in the source.
  std::mt19937 rng(9);
  basis_file b = make_basis(random_bytes(rng, 3 * 5000), 5000);
  delta_file f;
  add_literal(f, random_bytes(rng, 1234));
  add_block(f, b, 1);
  fake_source map;
  map.bytes = &f.source;
  map.size = (int64_t)f.source.size();
  configure(COMPRESS_KIND_ZLIB);
  // fake_source logs each read, so the last request shows the block's own bytes: 5000 bytes at
  // offset 1234, directly after the literal run.
  emit_token(1, 1, as_map(&map), 0, 1234, 5000);
  ASSERT_FALSE(map.requests.empty());
  EXPECT_EQ(map.requests.back().offset, 1234);
  EXPECT_EQ(map.requests.back().len, 5000);
}

// ---- beyond 4 GiB -----------------------------------------------------------------------

// A source of 5 GiB that is never held in memory: ten 512 MiB blocks (the
// largest block length below protocol 30) cover most of it, literal runs and
// literal-only flushes sit before, between and after them, the last ones
// past 4 GiB. The receiver checks every literal byte against the bytes of its
// own 64-bit position, so a position cut anywhere to 32 bits shows.
TEST_F(TokenTest, PositionsBeyondFourGiB) {
  // 1 << 29 bytes is 512 MiB.
  const int32_t block = 1 << 29;
  const int32_t count = 10;
  struct piece {
    int32_t block;  // -1: literal
    int64_t len;
  };
  std::vector<piece> layout = {{-1, 1000}, {0, block}, {-1, 5000}, {1, block}};
  for (int32_t i = 2; i < count; i++) layout.push_back({i, block});
  layout.push_back({-1, 100000});
  layout.push_back({3, block});
  layout.push_back({-1, 7});
  int64_t total = 0;
  for (const piece& p : layout) total += p.len;
  // The ten blocks alone make 5 GiB, so the literal runs push the total past it.
  ASSERT_GT(total, (int64_t)5 << 30);

  // Below protocol 31 every history piece starts at the block's first byte,
  // so a block's first 65535 bytes are all that zlib reads of it.
  protocol = 29;
  // Every kind, the plain form included, must carry 64-bit positions.
  for (int kind : {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZLIBX, COMPRESS_KIND_LZ4, COMPRESS_KIND_ZSTD}) {
    SCOPED_TRACE(kind);
    release_token_coders();
    install_hooks();
    protocol = 29;
    configure(kind);
    fake_source src;
    src.size = total;
    int64_t pos = 0, last = 0;
    std::vector<int64_t> block_at;
    for (const piece& p : layout) {
      if (p.block < 0) {
        pos += p.len;
        // Literal stretches are sent as TOKEN_FLUSH pieces of 3000 bytes as they accumulate; the
        // shorter remainder goes out with the next block or the end token.
        while (pos - last > 3000) {
          emit_token(1, TOKEN_FLUSH, as_map(&src), last, 3000, 0);
          last += 3000;
        }
        continue;
      }
      // The block's token carries the pending literal run from last to pos, and block_at records
      // the 64-bit offset where the block begins in the source.
      emit_token(1, p.block, as_map(&src), last, pos - last, block);
      block_at.push_back(pos);
      pos += block;
      last = pos;
    }
    emit_token(1, TOKEN_END, as_map(&src), last, pos - last, 0);
    EXPECT_FALSE(src.bad_request);
    if (kind == COMPRESS_KIND_ZLIB) {
      // The history reads land on the blocks' 64-bit positions.
      for (int64_t at : block_at) {
        bool seen = false;
        // Each block's head of 65535 bytes must be read at the block's own position.
        for (const map_request& r : src.requests) seen |= r.offset == at && r.len == 65535;
        EXPECT_TRUE(seen) << at;
      }
    }

    turn_around();
    int64_t rpos = 0;
    int64_t literal_bytes = 0;
    std::string expect, head(65535, '\0');
    size_t next_piece = 0;
    const char* data;
    int32_t r;
    bool same = true;
    // Literal bytes are compared against content generated for their own position, and blocks are
    // checked against the layout in order.
    while ((r = read_token(0, &data, count)) != 0) {
      if (r > 0) {
        expect.resize((size_t)r);
        generate(expect.data(), rpos, r);
        same &= std::memcmp(expect.data(), data, (size_t)r) == 0;
        rpos += r;
        literal_bytes += r;
        continue;
      }
      while (next_piece < layout.size() && layout[next_piece].block < 0) next_piece++;
      ASSERT_LT(next_piece, layout.size());
      EXPECT_EQ(-(r + 1), layout[next_piece].block);
      next_piece++;
      // Only the block's first 65535 bytes are generated, but the full block length is passed and
      // added to rpos.
      generate(head.data(), rpos, 65535);
      absorb_block(head.data(), block);
      rpos += block;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(rpos, total);
    // 1000 + 5000 + 100000 + 7 = 106007 literal bytes must arrive, counting the flushed pieces and
    // the remainders together.
    EXPECT_EQ(literal_bytes, 1000 + 5000 + 100000 + 7);
    EXPECT_EQ(stream.pos, stream.in.size());
  }
}

// ---- malformed input ----------------------------------------------------------------

// A zlib chunk: the raw deflate of text with a sync flush, trailer removed.
std::string deflated(const std::string& text, size_t cut_tail) {
  // Raw deflate (negative window bits). A cut_tail of 4 drops the sync flush's trailer, 6 also
  // cuts into the data, and 0 keeps the trailer.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // 1024 bytes is enough for the short texts passed here.
  std::string out(1024, '\0');
  z.next_in = (Bytef*)text.data();
  z.avail_in = (uInt)text.size();
  z.next_out = (Bytef*)out.data();
  z.avail_out = (uInt)out.size();
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - cut_tail);
  deflateEnd(&z);
  return out;
}

std::string data_chunk(const std::string& payload) {
  // The flag is TK_DATA plus the length's high bits, followed by its low byte; a 300-byte payload
  // gets 0x41 0x2C.
  return bytes({TK_DATA + (int)(payload.size() >> 8), (int)(payload.size() & 0xFF)}) + payload;
}

std::string lz4_block(const std::string& input) {
  // The output is sized by LZ4_compressBound, so compression always fits.
  std::string out((size_t)LZ4_compressBound((int)input.size()), '\0');
  int n = LZ4_compress_default(input.data(), out.data(), (int)input.size(), (int)out.size());
  out.resize((size_t)n);
  return out;
}

TEST_F(TokenTest, WellFormedPeerChunksDecode) {
  // The fixtures of the malformed cases below are sound when complete.
  configure(COMPRESS_KIND_ZLIB);
  // 0x80 0x00 is block 0 followed by the end, so the output is the text followed by the ten basis
  // bytes.
  stream.in = data_chunk(deflated("hello hello hello", 4)) + bytes({0x80, 0x00});
  basis_file b = make_basis("0123456789", 10);
  EXPECT_EQ(receive_file(b), "hello hello hello0123456789");
  release_token_coders();
  install_hooks();
  configure(COMPRESS_KIND_LZ4);
  stream.in = data_chunk(lz4_block("some text")) + bytes({0x00});
  EXPECT_EQ(receive_file(b), "some text");
}

#ifndef _WIN32
struct malformed_case {
  const char* name;
  int kind;
  std::string input;
  int32_t block_count;
  int exit_code;
  const char* message;
};

// Each case's input must end the run with the given exit code and message. In the plain form -11
// names block 10, and the most negative int names block 2147483647. The run 0xC8 3 0 names blocks
// 8 to 11 and fails at 10. Starting at 2147483600 with 100 more, or stepping 1 from 2147483646,
// passes TOKEN_MAX.
std::vector<malformed_case> malformed_cases() {
  std::string too_big_window = bytes({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x01, 0x00, 0x00});
  return {
      {"plain block beyond the count", COMPRESS_KIND_NONE, le32(-11), 10, EXIT_PROTOCOL,
       "Invalid block index 10 \\(count=10\\)"},
      {"plain block of the most negative int", COMPRESS_KIND_NONE, le32(INT32_MOST_NEGATIVE), 10, EXIT_PROTOCOL,
       "Invalid block index 2147483647 \\(count=10\\)"},
      {"plain block without a basis", COMPRESS_KIND_NONE, le32(-1), 0, EXIT_PROTOCOL,
       "Invalid block index 0 \\(count=0\\)"},
      {"plain literal cut short", COMPRESS_KIND_NONE, le32(5) + "ab", 1, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"plain stream ends before a token", COMPRESS_KIND_NONE, std::string("\x05\x00", 2), 1, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"unknown flag byte", COMPRESS_KIND_LZ4, bytes({0x05}), 10, EXIT_PROTOCOL,
       "invalid token number in compressed stream"},
      {"unknown flag byte 0x3F", COMPRESS_KIND_ZSTD, bytes({0x3F}), 10, EXIT_PROTOCOL,
       "invalid token number in compressed stream"},
      {"token above the largest", COMPRESS_KIND_ZLIB, bytes({0x20}) + le32(2147483647), 10, EXIT_PROTOCOL,
       "invalid token number in compressed stream"},
      {"negative token", COMPRESS_KIND_ZLIB, bytes({0x20}) + le32(-5), 10, EXIT_PROTOCOL,
       "invalid token number in compressed stream"},
      {"run count of 0", COMPRESS_KIND_ZLIBX, bytes({0x21}) + le32(5) + bytes({0, 0}), 10, EXIT_PROTOCOL,
       "invalid token number in compressed stream"},
      {"run passing the largest token", COMPRESS_KIND_LZ4, bytes({0x21}) + le32(2147483600) + bytes({100, 0}),
       10, EXIT_PROTOCOL, "invalid token number in compressed stream"},
      {"step passing the largest token", COMPRESS_KIND_LZ4, bytes({0x20}) + le32(2147483646) + bytes({0x81}),
       2147483647, EXIT_PROTOCOL, "invalid token number in compressed stream"},
      {"block beyond the count", COMPRESS_KIND_ZSTD, bytes({0x20}) + le32(9), 9, EXIT_PROTOCOL,
       "Invalid block index 9 \\(count=9\\)"},
      {"run running beyond the count", COMPRESS_KIND_ZLIB, bytes({0xC8, 3, 0}), 10, EXIT_PROTOCOL,
       "Invalid block index 10 \\(count=10\\)"},
      {"zlib garbage", COMPRESS_KIND_ZLIB, data_chunk(std::string(10, '\xFF')) + bytes({0}), 1, EXIT_STREAM_IO,
       "inflate returned -3"},
      {"zlib final block", COMPRESS_KIND_ZLIB, data_chunk(bytes({0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00})), 1,
       EXIT_STREAM_IO, "inflate returned 1"},
      {"zlib data that stops inside a block", COMPRESS_KIND_ZLIB,
       data_chunk(deflated("hello hello hello hello", 6)) + bytes({0x00}), 1, EXIT_STREAM_IO,
       "decompressor lost sync!"},
      {"zlib trailer sent by the peer", COMPRESS_KIND_ZLIBX,
       data_chunk(deflated("hello", 0)) + bytes({0x80}), 1, EXIT_STREAM_IO, "decompressor lost sync!"},
      {"zlib chunk cut short", COMPRESS_KIND_ZLIB, bytes({0x40, 100}) + "abc", 1, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"lz4 garbage", COMPRESS_KIND_LZ4, data_chunk(std::string(20, '\xF0')) + bytes({0}), 1, EXIT_STREAM_IO,
       "uncompress failed: -[0-9]+"},
      {"lz4 chunk larger than the area", COMPRESS_KIND_LZ4, data_chunk(lz4_block(std::string(40000, 'z'))), 1,
       EXIT_STREAM_IO, "uncompress failed: -[0-9]+"},
      {"zstd garbage", COMPRESS_KIND_ZSTD, data_chunk(std::string(20, '\x11')) + bytes({0}), 1, EXIT_STREAM_IO,
       "ZSTD decomp returned -?[0-9]+ \\(20 bytes\\)"},
      {"zstd window beyond the limit", COMPRESS_KIND_ZSTD, data_chunk(too_big_window), 1, EXIT_STREAM_IO,
       "ZSTD decomp returned -?[0-9]+ \\(9 bytes\\)"},
      {"flag missing after data", COMPRESS_KIND_ZSTD, data_chunk(std::string("\x28\xB5\x2F\xFD", 4)), 1,
       EXIT_STREAM_IO, "connection unexpectedly closed"},
  };
}

// The flag announces 32 data bytes but only 3 follow, and the engine's reader ends the run.
TEST_F(TokenTest, StreamCutShortAtTheEngine) {
  EXPECT_EXIT(
      {
        proto_test::reset_all();
        tokens.io.read_bytes = nullptr;
        configure(COMPRESS_KIND_ZLIB);
        proto_test::pipe_pair in;
        proto_test::write_all(in.w, bytes({0x40, 0x20, 1, 2, 3}));
        in.close_w();
        io_start_buffering_in(in.r);
        const char* data;
        for (int i = 0; i < 10; i++) read_token(in.r, &data, 1);
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_STREAM_IO), "connection unexpectedly closed");
}

// Each case runs in a child. Up to 1000 reads consume the input, and std::exit(99) runs only if
// none of them fails, which the exit-code check then rejects.
TEST_F(TokenTest, MalformedInputEndsTheRun) {
  for (const malformed_case& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          configure(c.kind);
          stream.in = c.input;
          const char* data;
          // Read files until the stream is used up; the case must fail first.
          for (int i = 0; i < 1000; i++) read_token(0, &data, c.block_count);
          std::exit(99);
        },
        ::testing::ExitedWithCode(c.exit_code), c.message);
  }
}

// The library allocates the decoder's window itself: a frame may ask for no
// more than --max-alloc allows, though the library would grant it.
TEST_F(TokenTest, ZstdWindowIsBoundByTheAllocationLimit) {
  // A frame declaring a 64 MiB window, then one raw byte as its last block.
  const std::string frame = bytes({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x80, 0x09, 0x00, 0x00, 'a'});
  // Under the default allocation limit the frame decodes to "a".
  configure(COMPRESS_KIND_ZSTD);
  stream.in = data_chunk(frame) + bytes({0x00});
  EXPECT_EQ(receive_file(make_basis("", 1)), "a") << "within the default limit";
  // With --max-alloc lowered to 32 MiB inside the child, the same frame must fail.
  EXPECT_EXIT(
      {
        release_token_coders();
        install_hooks();
        settings.max_alloc = 32 << 20;
        configure(COMPRESS_KIND_ZSTD);
        stream.in = data_chunk(frame) + bytes({0x00});
        const char* data;
        for (int i = 0; i < 10; i++) read_token(0, &data, 1);
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_STREAM_IO), "ZSTD decomp returned -?[0-9]+ \\(10 bytes\\)");
}
#endif

}  // namespace
