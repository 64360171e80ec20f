// Tests of the wire primitives: exact encodings, round trips, limits, and
// malformed input ending the process with the right message and code.
#include "src/protocol/wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/settings_state.h"

using namespace proto_test;

namespace {

// SetUp and TearDown both call reset_all because tests change proto, settings and the file-index
// state. Protocol 31 is the default so that the delta file-index form applies; protocol 29
// switches it to a plain int.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    proto.negotiated_protocol = 31;
  }
  void TearDown() override { reset_all(); }
};

// The value is int64_t so one table type serves both the 32-bit varint and the legacy 64-bit form;
// varint cases narrow it with a cast.
struct int_case {
  int64_t value;
  std::string wire;
};

TEST_F(WireTest, VarintEncodingsAndDecodings) {
  // The count of leading 1 bits in the lead byte gives the number of extra bytes, which are
  // little-endian; the lead's remaining low bits sit on top. For example, 0x3FFF is BF FF: lead
  // 0x80|0x3F with one extra byte 0xFF, giving 0x3F<<8|0xFF. 0x4000 is C0 00 40: two extra bytes,
  // 0x4000, with 0 on top.
  const int_case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x80})},
      {255, bytes({0x80, 0xFF})},
      {256, bytes({0x81, 0x00})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0xC0, 0x00, 0x40})},
      {0x0FFFFFFF, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
      {0x10000000, bytes({0xF0, 0x00, 0x00, 0x00, 0x10})},
      {-1, bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Comparing hex strings makes a mismatch print readable bytes. The int32_t cast lets -1
    // compare against the decoded value.
    EXPECT_EQ(hex(encoded([&](int f) { put_varint(f, (int32_t)c.value); })), hex(c.wire));
    EXPECT_EQ(decoded(c.wire, [](int f) { return read_varint(f); }), (int32_t)c.value);
  }
}

// With four extra bytes all 32 bits are already filled, so the lead's low three bits have nowhere
// to go and are dropped. Leads F8 and above are refused as overflow, as the malformed-input table
// shows.
TEST_F(WireTest, VarintLeadBytesF0ToF7IgnoreTheirLowBits) {
  for (int lead = 0xF0; lead <= 0xF7; lead++) {
    std::string in = bytes({lead, 0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(decoded(in, [](int f) { return read_varint(f); }), 0x04030201) << lead;
  }
}

// Gives 5 + 63×6 = 383 values: each power of two from 2^0 to 2^62, its neighbours and their
// negations, plus the extremes, so every encoded-length boundary is crossed.
static std::vector<int64_t> sample_values() {
  std::vector<int64_t> v = {0, 1, -1, INT64_MAX, INT64_MIN};
  for (int bit = 0; bit < 63; bit++) {
    int64_t p = (int64_t)1 << bit;
    for (int64_t d : {-1, 0, 1}) {
      v.push_back(p + d);
      v.push_back(-(p + d));
    }
  }
  return v;
}

TEST_F(WireTest, VarintRoundTripsEveryMagnitude) {
  for (int64_t x : sample_values()) {
    // Truncating to 32 bits lets the same samples cover the varint's full range, wrapped negatives
    // included.
    int32_t v = (int32_t)x;
    std::string w = encoded([&](int f) { put_varint(f, v); });
    ASSERT_GE(w.size(), 1u);
    ASSERT_LE(w.size(), 5u);
    EXPECT_EQ(decoded(w, [](int f) { return read_varint(f); }), v) << hex(w);
  }
}

// A varlong writes at least min_len-1 little-endian bytes after the lead. 0x800000 with min 3 is
// 80 00 00 80: lead 0x80 means one extra byte. 1<<32 with min 4 is 81 then four zero bytes: the
// lead's low bit 1 lands at bit 32.
TEST_F(WireTest, VarlongEncodingsWithMinimumLengths) {
  struct varlong_case {
    int64_t value;
    int min_len;
    std::string wire;
  } cases[] = {
      {0, 3, bytes({0x00, 0x00, 0x00})},
      {0x7FFFFF, 3, bytes({0x7F, 0xFF, 0xFF})},
      {0x800000, 3, bytes({0x80, 0x00, 0x00, 0x80})},
      {(int64_t)1 << 32, 4, bytes({0x81, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(encoded([&](int f) { put_varlong(f, c.value, c.min_len); })), hex(c.wire));
    EXPECT_EQ(decoded(c.wire, [&](int f) { return read_varlong(f, c.min_len); }), c.value);
  }
}

TEST_F(WireTest, VarlongRoundTripsForBothMinimumLengths) {
  for (int min_len : {3, 4}) {
    for (int64_t x : sample_values()) {
      std::string w = encoded([&](int f) { put_varlong(f, x, min_len); });
      ASSERT_GE(w.size(), (size_t)min_len);
      // Nine bytes is the lead plus eight bytes of value.
      ASSERT_LE(w.size(), 9u);
      EXPECT_EQ(decoded(w, [&](int f) { return read_varlong(f, min_len); }), x)
          << "min_len " << min_len << ": " << hex(w);
    }
  }
}

// A value that fits the 4-byte int is written as that int. Otherwise FF FF FF FF is followed by
// the 8-byte little-endian value. Because that marker is what -1 would be, -1 needs all 12 bytes.
TEST_F(WireTest, Int64LegacyUsesFourOrTwelveBytes) {
  const int_case cases[] = {
      {0, bytes({0, 0, 0, 0})},
      {0x7FFFFFFF, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {0x80000000LL, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {-1, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(encoded([&](int f) { write_int64_legacy(f, c.value); })), hex(c.wire));
    EXPECT_EQ(decoded(c.wire, [](int f) { return read_int64_legacy(f); }), c.value);
  }
}

// Below protocol 30 the legacy form is used, so 5 takes 4 bytes. From 30 on it is the varlong with
// min 3: lead 00, then 05 00. The 123456789012 round trip exceeds 32 bits, which forces the long
// legacy form at protocol 29.
TEST_F(WireTest, VarlongCompatFollowsTheProtocol) {
  proto.negotiated_protocol = 29;
  EXPECT_EQ(encoded([](int f) { write_varlong_compat(f, 5, 3); }).size(), 4u);
  proto.negotiated_protocol = 30;
  EXPECT_EQ(hex(encoded([](int f) { write_varlong_compat(f, 5, 3); })), "00 05 00");
  for (int p : {29, 30}) {
    proto.negotiated_protocol = p;
    std::string w = encoded([](int f) { write_varlong_compat(f, 123456789012LL, 4); });
    EXPECT_EQ(decoded(w, [](int f) { return read_varlong_compat(f, 4); }), 123456789012LL);
  }
}

TEST_F(WireTest, FixedWidthIntegersAreLittleEndian) {
  std::string w = encoded([](int f) {
    write_int(f, -2);
    write_u16(f, 0xABCD);
    write_byte(f, 0x7E);
  });
  EXPECT_EQ(hex(w), "FE FF FF FF CD AB 7E");
  // The lambda returns 0 only because decoded needs a value; the checks are the EXPECTs inside.
  decoded(w, [](int f) {
    EXPECT_EQ(read_int(f), -2);
    EXPECT_EQ(read_u16(f), 0xABCD);
    EXPECT_EQ(read_byte(f), 0x7E);
    return 0;
  });
  EXPECT_EQ(decoded(le32(0xFFFFFFFE), [](int f) { return read_uint(f); }), 0xFFFFFFFEu);
}

// Lengths up to 127 take one byte. Longer ones take two, with the high bit set on the first: 300 =
// 0x12C gives 81 2C, and 32767 = VSTRING_MAX gives FF FF. The 40000-byte buffer fits every case
// with its NUL.
TEST_F(WireTest, VstringLengthPrefixes) {
  struct {
    int len;
    std::string prefix;
  } cases[] = {{0, bytes({0x00})},
               {127, bytes({0x7F})},
               {128, bytes({0x80, 0x80})},
               {300, bytes({0x81, 0x2C})},
               {32767, bytes({0xFF, 0xFF})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'q');
    std::string w = encoded([&](int f) { send_vstring(f, text.data(), c.len); });
    EXPECT_EQ(hex(w.substr(0, c.prefix.size())), hex(c.prefix));
    EXPECT_EQ(w.size(), c.prefix.size() + c.len);
    std::vector<char> buf(40000);
    int got = decoded(w, [&](int f) { return recv_vstring(f, buf.data(), (int)buf.size()); });
    EXPECT_EQ(got, c.len);
    EXPECT_EQ(std::string(buf.data()), text);
  }
}

// Buffer size 4 cannot hold "abcd" plus its NUL, so the result is -1 and the next byte read is
// 'a': the length prefix has been consumed, the text has not. With 5 bytes it fits and returns 4.
TEST_F(WireTest, VstringLongerThanTheBufferIsRefusedWithoutConsumingIt) {
  std::string w = encoded([](int f) { send_vstring(f, "abcd", 4); });
  decoded(w + "Z", [](int f) {
    char buf[4];
    EXPECT_EQ(recv_vstring(f, buf, sizeof buf), -1);  // 4 bytes need a fifth for the NUL
    EXPECT_EQ(read_byte(f), 'a');
    return 0;
  });
  char buf[5];
  EXPECT_EQ(decoded(w, [&](int f) { return recv_vstring(f, buf, sizeof buf); }), 4);
}

// 32768 is one past VSTRING_MAX, so the sender exits with EXIT_PROTOCOL instead of writing.
TEST_F(WireTest, OverLongVstringCannotBeSent) {
  std::string text(32768, 'x');
  EXPECT_EXIT(encoded([&](int f) { send_vstring(f, text.data(), 32768); }),
              ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "attempting to send over-long vstring \\(32768 > 32767\\)");
}

// The positive index starts at -1. 0, 1 and 5 are steps of 1, 1 and 4, one byte each. 300 is a
// step of 295, written as FE 01 27 (FE, then the step big-endian). 40000 is a step of 39700, past
// 0x7FFF, so the absolute form is used: FE, 0x80|top byte, then the low three bytes little-endian,
// 40 9C 00. -101 is FF with 101-1 = 100 = 0x64 from the negative pair's start of 1.
TEST_F(WireTest, FileIndexWorkedExample) {
  std::string w = encoded([](int f) {
    for (int ndx : {0, 1, 5, 300, 40000, -101}) write_file_index(f, ndx);
  });
  EXPECT_EQ(hex(w), "01 01 04 FE 01 27 FE 80 40 9C 00 FF 64");
  decoded(w, [](int f) {
    for (int ndx : {0, 1, 5, 300, 40000, -101}) EXPECT_EQ(read_file_index(f), ndx);
    return 0;
  });
}

// One byte holds steps 1 to 253; 0 and 254 need the FE form. -1 is the single byte 00 and leaves
// the positive index at 3, so 4 is step 01. 100000 then 5 is a downward step, which takes the
// absolute form.
TEST_F(WireTest, FileIndexDifferencesAndMarkers) {
  struct {
    std::vector<int> seq;
    const char* wire;
  } cases[] = {
      {{7, 7}, "08 FE 00 00"},                  // the same index twice: difference 0
      {{0, 254}, "01 FE 00 FE"},                // a step of 254
      {{3, -1, 4}, "04 00 01"},                 // -1 is one byte and moves nothing
      {{-101, -1, -102}, "FF 64 00 FF 01"},     // negative pair is separate
      {{100000, 5}, "FE 80 A0 86 01 FE 80 05 00 00"},  // going down uses absolute form
  };
  for (const auto& c : cases) {
    // Each case restarts both directions from the initial -1/1 pair, so expected bytes do not
    // depend on the previous case.
    reset_wire_state();
    std::string w = encoded([&](int f) {
      for (int ndx : c.seq) write_file_index(f, ndx);
    });
    EXPECT_EQ(hex(w), c.wire);
    reset_wire_state();
    decoded(w, [&](int f) {
      for (int ndx : c.seq) EXPECT_EQ(read_file_index(f), ndx);
      return 0;
    });
  }
}

TEST_F(WireTest, FileIndexRoundTripsLongMixedSequences) {
  std::vector<int> seq;
  uint32_t r = 12345;
  // A fixed-seed linear congruential generator keeps the sequence reproducible. It mixes -1,
  // negatives from -101 to -600, values under 2,000,000 that often jump past the two-byte step,
  // and values under 70000.
  for (int i = 0; i < 3000; i++) {
    r = r * 1103515245 + 12345;
    int kind = (r >> 16) % 6;
    int v = (int)((r >> 3) % 2000000);
    seq.push_back(kind == 0 ? -1 : kind == 1 ? -101 - (v % 500) : kind == 2 ? v : (int)(r >> 1) % 70000);
  }
  // INT_MAX followed by 0 covers the largest index and a drop back to zero.
  seq.push_back(INT_MAX);
  seq.push_back(0);
  std::string w = encoded([&](int f) {
    for (int ndx : seq) write_file_index(f, ndx);
  });
  decoded_buffered(w, [&](int f) {
    for (size_t i = 0; i < seq.size(); i++) {
      int got = read_file_index(f);
      if (got != seq[i]) {
        ADD_FAILURE() << "index " << i << ": " << got << " != " << seq[i];
        // Stops at the first mismatch, since decoding depends on the previous index and later
        // reports would only cascade.
        break;
      }
    }
    return 0;
  });
}

TEST_F(WireTest, FileIndexIsPlainIntBeforeProtocol30AndInBatchReplay) {
  proto.negotiated_protocol = 29;
  EXPECT_EQ(hex(encoded([](int f) { write_file_index(f, 5); })), "05 00 00 00");
  EXPECT_EQ(decoded(le32(5), [](int f) { return read_file_index(f); }), 5);
  proto.negotiated_protocol = 31;
  // In batch replay the plain 4-byte int is used even at protocol 31, so -1 is FF FF FF FF.
  settings.read_batch = 1;
  EXPECT_EQ(hex(encoded([](int f) { write_file_index(f, -1); })), "FF FF FF FF");
}

TEST_F(WireTest, RangeCheckedVarintAcceptsItsRange) {
  std::string w = encoded([](int f) {
    put_varint(f, 0);
    put_varint(f, 268435456);
  });
  decoded(w, [](int f) {
    // Both bounds are inclusive: 0 and 268435456 (2^28) are accepted.
    EXPECT_EQ(read_varint_checked(f, "deleted_files", 0, 268435456), 0);
    EXPECT_EQ(read_varint_checked(f, "deleted_files", 0, 268435456), 268435456);
    return 0;
  });
}

TEST_F(WireTest, WriteCstringAndReadBytesNul) {
  std::string w = encoded([](int f) { write_cstring(f, "hello"); });
  EXPECT_EQ(w, "hello");
  char buf[6];
  // Prefilling with 'x' means the STREQ passes only if read_bytes_nul stored the NUL at buf[5];
  // write_cstring sends no terminator.
  std::memset(buf, 'x', sizeof buf);
  decoded(w, [&](int f) {
    read_bytes_nul(f, buf, 5);
    return 0;
  });
  EXPECT_STREQ(buf, "hello");
}

TEST_F(WireTest, IoPrintfWritesTextWithoutTerminator) {
  EXPECT_EQ(encoded([](int f) { io_printf(f, "@KORVOD: %d.%d %s\n", 33, 0, "md5 md4"); }),
            "@KORVOD: 33.0 md5 md4\n");
  std::string big(5119, 'y');
  // 5119 bytes is the longest output accepted, one below IO_PRINTF_MAX; 5120 ends the run.
  EXPECT_EQ(encoded([&](int f) { io_printf(f, "%s", big.c_str()); }).size(), 5119u);
  std::string too_big(5120, 'y');
  EXPECT_EXIT(encoded([&](int f) { io_printf(f, "%s", too_big.c_str()); }),
              ::testing::ExitedWithCode(EXIT_PROTOCOL), "io_printf\\(\\) was too long for the buffer");
}

TEST_F(WireTest, WriteLargeBufThroughTheBufferKeepsTheBytes) {
  pipe_pair p;
  io_start_buffering_out(p.w);
  std::string data(50000, '\0');
  // The pattern changes within and across 256-byte blocks, so a dropped or reordered chunk shows.
  // The flush is needed because output is buffered until then.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 256);
  write_large_buf(p.w, data.data(), data.size());
  flush_output(FLUSH_ALL);
  EXPECT_EQ(read_exact(p.r, data.size()), data);
}

TEST_F(WireTest, FilenameLineReader) {
  struct {
    std::string input;
    int flags;
    size_t bufsize;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\ntwo\r\nthree", 0, 64, {"one", "two", "", "three", ""}},
      {std::string("a\0b\nc\0", 6), LINE_NUL_TERMINATED, 64, {"a", "b\nc", ""}},
      {"# note\n\n;x\nkeep\n\nlast", LINE_SKIP_COMMENTS, 64, {"keep", "last", ""}},
      {"abcdefghij\nz", 0, 5, {"abcd", "z", ""}},  // bytes beyond the buffer are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    decoded(c.input, [&](int f) {
      for (const auto& want : c.lines) {
        std::vector<char> buf(c.bufsize);
        size_t n = read_filename_line(f, buf.data(), buf.size(), c.flags);
        EXPECT_EQ(std::string(buf.data(), n), want);
        // strlen equal to n shows the line is NUL-terminated at its length.
        EXPECT_EQ(std::strlen(buf.data()), n);
      }
      return 0;
    });
  }
}

TEST_F(WireTest, FilenameLineReaderReadsTheStream) {
  pipe_pair p;
  // The second name is split across two payload frames, so the reader must join data across
  // frames.
  write_all(p.w, frame(MSG_PAYLOAD, "name1\nna") + frame(MSG_PAYLOAD, "me2\n"));
  io_start_multiplex_in(p.r);
  char buf[32];
  EXPECT_EQ(read_filename_line(p.r, buf, sizeof buf, 0), 5u);
  EXPECT_STREQ(buf, "name1");
  EXPECT_EQ(read_filename_line(p.r, buf, sizeof buf, 0), 5u);
  EXPECT_STREQ(buf, "name2");
}

TEST_F(WireTest, DaemonLineReader) {
  struct {
    std::string input;
    bool eof_ok;
    size_t bufsize;
    int result;
    const char* line;
  } cases[] = {
      {"@KORVOD: 33.0\r\nrest", false, 64, 1, "@KORVOD: 33.0"},
      {"no end", true, 64, 1, "no end"},
      {"no end", false, 64, 0, "no end"},
      {std::string("nul\0here\n", 9), false, 64, 0, "nul"},
      {"0123456789\n", false, 6, 0, "01234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<char> buf(c.bufsize);
    int r = decoded(c.input, [&](int f) { return read_daemon_line(f, buf.data(), buf.size(), c.eof_ok); });
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(buf.data(), c.line);
  }
}

TEST_F(WireTest, PeerSizesAreCheckedAgainstTheAllocationLimit) {
  EXPECT_EQ(peer_size(1000, 24, "entries"), 24000u);
  EXPECT_EQ(peer_size(0, 8, "entries"), 0u);
  settings.max_alloc = 1 << 20;
  // 65536 × 16 equals max_alloc exactly and is accepted; one more element gives 1048592 bytes and
  // exits with EXIT_NO_MEMORY.
  EXPECT_EQ(peer_size((1 << 20) / 16, 16, "entries"), (size_t)1 << 20);
  EXPECT_EXIT(peer_size((1 << 20) / 16 + 1, 16, "entries"), ::testing::ExitedWithCode(EXIT_NO_MEMORY),
              "exceeded --max-alloc=1048576 setting");
  // A product that would wrap 64 bits is still caught.
  EXPECT_EXIT(peer_size(INT64_MAX, 1 << 20, "entries"), ::testing::ExitedWithCode(EXIT_NO_MEMORY),
              "exceeded --max-alloc");
  EXPECT_EXIT(peer_size(-1, 1, "name length"), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "wire value name length out of range: -1");
}

// ---- malformed input ---------------------------------------------------------------------

struct bad_input {
  const char* what;
  std::string input;
  // The decoder is run only for its effect; its result is discarded.
  void (*decode)(int f);
  int exit_code;
  const char* message;
};

static void run_decoder_on_plain_fd(const bad_input& c) {
  decoded(c.input, [&](int f) {
    c.decode(f);
    return 0;
  });
  // Reached only if the decoder returned. Exiting with 100 instead of the case's code makes the
  // EXPECT_EXIT fail.
  std::exit(100);  // the decoder accepted the input
}

static void run_decoder_on_stream(const bad_input& c) {
  pipe_pair p;
  write_all(p.w, frame(MSG_PAYLOAD, c.input));
  // Closing the write end makes truncated input appear as end of stream to the multiplexed reader.
  p.close_w();
  io_start_multiplex_in(p.r);
  c.decode(p.r);
  std::exit(100);
}

TEST_F(WireTest, MalformedInputIsFatalForEveryDecoder) {
  // FC with min 3 has eight value bytes, but with min 4 it has nine, which is overflow. FE 00 00
  // is step 0 from -1, giving index -1 on the positive path. FE FF FF FF FF decodes absolutely to
  // INT_MAX, then FE 7F FF adds 32767 past it. The truncated cases stop short of the bytes their
  // lead or length announces.
  const bad_input cases[] = {
      {"varint lead F8", bytes({0xF8, 1, 2, 3, 4, 5}), [](int f) { read_varint(f); }, EXIT_STREAM_IO,
       "Overflow in read_varint\\(\\)"},
      {"varint lead FF", bytes({0xFF, 1, 2, 3, 4, 5}), [](int f) { read_varint(f); }, EXIT_STREAM_IO,
       "Overflow in read_varint\\(\\)"},
      {"varlong too long for min 4", bytes({0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       [](int f) { read_varlong(f, 4); }, EXIT_STREAM_IO, "Overflow in read_varlong\\(\\)"},
      {"file index below zero", bytes({0xFE, 0x00, 0x00}), [](int f) { read_file_index(f); },
       EXIT_PROTOCOL, "Invalid file index: "},
      {"file index past the largest int", bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x7F, 0xFF}),
       [](int f) {
         read_file_index(f);
         read_file_index(f);
       },
       EXIT_PROTOCOL, "Invalid file index: "},
      {"range-checked varint", bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](int f) { read_varint_checked(f, "deleted_files", 0, 268435456); }, EXIT_PROTOCOL,
       "wire value deleted_files out of range: -1 not in \\[0,268435456\\]"},
      {"range-checked varlong", bytes({0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](int f) { read_varlong_checked(f, 3, "file_size", 0, INT64_MAX); }, EXIT_PROTOCOL,
       "wire value file_size out of range"},
      {"truncated int", bytes({1, 2}), [](int f) { read_int(f); }, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"truncated varint", bytes({0xC0, 1}), [](int f) { read_varint(f); }, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"truncated varlong", bytes({0x80, 0}), [](int f) { read_varlong(f, 3); }, EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"truncated int64", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), [](int f) { read_int64_legacy(f); },
       EXIT_STREAM_IO, "connection unexpectedly closed"},
      {"truncated vstring", bytes({0x05, 'a', 'b'}),
       [](int f) {
         char buf[16];
         recv_vstring(f, buf, sizeof buf);
       },
       EXIT_STREAM_IO, "connection unexpectedly closed"},
      {"truncated file index", bytes({0xFE, 0x01}), [](int f) { read_file_index(f); },
       EXIT_STREAM_IO, "connection unexpectedly closed"},
      {"negative length", bytes({1, 2, 3}),
       [](int f) {
         char buf[8];
         int len = -1;
         // Casting -1 to size_t gives the largest length, which the read refuses.
         read_buf(f, buf, (size_t)len);
       },
       EXIT_STREAM_IO, "invalid read length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the index state so the file-index cases start from -1; each case must fail the same
    // way on a plain descriptor and through the multiplexed stream.
    reset_wire_state();
    EXPECT_EXIT(run_decoder_on_plain_fd(c), ::testing::ExitedWithCode(c.exit_code), c.message);
    EXPECT_EXIT(run_decoder_on_stream(c), ::testing::ExitedWithCode(c.exit_code), c.message);
  }
}

}  // namespace
