// Start-up variable, hellos and feed preamble of the replay child.
#include "platform/common/win_replay.h"

#include <gtest/gtest.h>

namespace {

using namespace sys::replay;

// 32 lower-case hexadecimal digits, so valid_token accepts it.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

TEST(WinReplay, StartRecordRoundTripAndCarriesNoSecret) {
  start_record r{5001, TOKEN, -42, 's'};
  std::string text = format_start(r);
  // The seed keeps its minus sign in the text.
  EXPECT_EQ(text, "5001," + TOKEN + ",-42,s");
  start_record back;
  ASSERT_TRUE(parse_start(text, &back));
  EXPECT_EQ(back.port, 5001u);
  EXPECT_EQ(back.token, TOKEN);
  EXPECT_EQ(back.seed, -42);
  EXPECT_EQ(back.role, 's');
  // A trailing "-" field is the one fifth field accepted.
  ASSERT_TRUE(parse_start(text + ",-", &back));
  r.role = 'd';
  ASSERT_TRUE(parse_start(format_start(r), &back));
  EXPECT_EQ(back.role, 'd');
}

TEST(WinReplay, StartRecordRejectsBadFields) {
  // The cases cover ports 0 and 65536 outside 1 to 65535, a negative port, and upper-case and
  // 31-digit tokens. They also cover a seed beyond int32, a non-numeric seed, unknown and
  // two-letter roles, a fifth field that is not "-" and a missing role.
  const std::string bad[] = {
      "",
      "0," + TOKEN + ",1,c",
      "65536," + TOKEN + ",1,c",
      "-1," + TOKEN + ",1,c",
      "80,0123456789ABCDEF0123456789abcdef,1,c",
      "80," + TOKEN.substr(1) + ",1,c",
      "80," + TOKEN + ",99999999999,c",
      "80," + TOKEN + ",1x,c",
      "80," + TOKEN + ",1,x",
      "80," + TOKEN + ",1,cs",
      "80," + TOKEN + ",1,c,70617373",  // a password in the variable is refused
      "80," + TOKEN + ",1",
  };
  for (const auto& b : bad) {
    start_record r;
    EXPECT_FALSE(parse_start(b, &r)) << b;
  }
}

TEST(WinReplay, HelloMatchesOnlyItsTokenAndKind) {
  std::string h = make_hello(TOKEN, HELLO_FEED);
  ASSERT_EQ(h.size(), HELLO_LEN);
  EXPECT_TRUE(hello_matches(h.data(), h.size(), TOKEN, HELLO_FEED));
  EXPECT_FALSE(hello_matches(h.data(), h.size(), TOKEN, HELLO_ERROR));
  std::string other = h;
  // Changing one bit inside the token must make the hello fail.
  other[5] ^= 1;
  EXPECT_FALSE(hello_matches(other.data(), other.size(), TOKEN, HELLO_FEED));
  // A hello one byte short fails on length before any byte is compared.
  EXPECT_FALSE(hello_matches(h.data(), h.size() - 1, TOKEN, HELLO_FEED));
  std::string no_nl = h;
  no_nl.back() = 'x';
  // The last byte must be the newline.
  EXPECT_FALSE(hello_matches(no_nl.data(), no_nl.size(), TOKEN, HELLO_FEED));
}

TEST(WinReplay, PreambleDecodesByteByByteWithoutOverreading) {
  preamble p;
  p.have_password = true;
  p.password = "s3cret";
  p.inputs.push_back({0, "names\nfrom\nstdin\n"});
  p.inputs.push_back({2, std::string("\0\1\2", 3)});
  // An address with embedded zero bytes; local_address stays empty and is therefore not encoded.
  p.peer_address = std::string("\2\0\x1f\x90\x0a\0\0\1", 8);
  // Protocol bytes follow the preamble directly, so any overreading would show as a missing
  // "PROTOCOL".
  std::string wire = encode_preamble(p) + "PROTOCOL";
  preamble_decoder d;
  preamble got;
  size_t pos = 0;
  int r = 0;
  while (r == 0) {
    // Feeding exactly what wanted() asks, one header or payload at a time, must never go past the
    // end of the preamble.
    size_t want = d.wanted();
    ASSERT_GT(want, 0u);
    ASSERT_LE(pos + want, wire.size());
    size_t used = 0;
    r = d.feed(wire.data() + pos, want, &used, &got);
    // Each step uses all it was given, including the last, since the last request ends exactly at
    // the end byte.
    EXPECT_EQ(used, want);
    pos += want;
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(wire.substr(pos), "PROTOCOL");
  // After completion nothing more is wanted.
  EXPECT_EQ(d.wanted(), 0u);
  EXPECT_TRUE(got.have_password);
  EXPECT_EQ(got.password, "s3cret");
  ASSERT_EQ(got.inputs.size(), 2u);
  EXPECT_EQ(got.inputs[1].id, 2u);
  EXPECT_EQ(got.inputs[1].bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(got.peer_address, p.peer_address);
  EXPECT_EQ(got.local_address, "");
}

TEST(WinReplay, PreambleRejectsBrokenInput) {
  auto u32 = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; i++) s.push_back((char)(v >> (8 * i)));
    return s;
  };
  // Each case fails as soon as the broken part is seen. They cover bad magic, an unknown kind,
  // lengths over the limits, a second password, a repeated side-input id, address id 2, an empty
  // address, an oversized address and a repeated address id.
  const std::string cases[] = {
      "KRPX",
      "KRP1Q",
      "KRP1P" + u32(0) + u32(PRE_MAX_PASSWORD + 1),
      "KRP1I" + u32(0) + u32(PRE_MAX_SIDE_INPUT + 1),
      "KRP1P" + u32(0) + u32(1) + "aP" + u32(0) + u32(1) + "b",
      "KRP1I" + u32(3) + u32(0) + "I" + u32(3) + u32(0),
      "KRP1A" + u32(2) + u32(1) + "x",
      "KRP1A" + u32(0) + u32(0),
      "KRP1A" + u32(1) + u32(PRE_MAX_ADDRESS + 1),
      "KRP1A" + u32(1) + u32(1) + "xA" + u32(1) + u32(1) + "y",
  };
  for (const auto& c : cases) {
    preamble_decoder d;
    preamble got;
    size_t used;
    EXPECT_EQ(d.feed(c.data(), c.size(), &used, &got), -1) << c;
  }
  std::string many = "KRP1";
  // PRE_MAX_RECORDS + 1 empty side inputs with distinct ids, so only the record limit can refuse
  // them.
  for (uint32_t i = 0; i <= PRE_MAX_RECORDS; i++) many += "I" + u32(i) + u32(0);
  preamble_decoder d;
  preamble got;
  size_t used;
  EXPECT_EQ(d.feed(many.data(), many.size(), &used, &got), -1);
}

}  // namespace
