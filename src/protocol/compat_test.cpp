// Tests of the negotiation: versions, capability bits and letters, the
// algorithm lists, the seed, and the options a protocol cannot carry; against
// a scripted peer and between two real processes.
#include "src/protocol/compat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/protocol/checksum.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

using namespace proto_test;

namespace {

// Each test starts and ends with all global state reset and both list variables unset, so a case
// cannot inherit settings, roles or lists from an earlier one in the same process.
class CompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    clear_env();
    // Recursion is on by default because incremental recursion is only allowed when recursing; the
    // "not recursive" case below gets 0.
    settings.recurse = 1;
  }
  void TearDown() override {
    clear_env();
    reset_all();
  }
  // These two variables override the algorithm lists a side offers; unsetting them on both SetUp
  // and TearDown keeps one test's lists out of the next.
  static void clear_env() {
    sys::unsetenv("KORVO_CHECKSUM_LIST");
    sys::unsetenv("KORVO_COMPRESS_LIST");
  }
};

// Produces the exact bytes send_vstring writes, used both to script the peer's lists and to
// compare with what this side wrote.
std::string vstr(const std::string& s) {
  return encoded([&](int f) { send_vstring(f, s.data(), (int)s.size()); });
}

// Capability bits travel as a varint from protocol 30 on, so scripts for those versions build them
// with this.
std::string varint_of(int v) {
  return encoded([&](int f) { put_varint(f, v); });
}

// Runs the negotiation with `peer` as everything the other side sends;
// returns what this side wrote.
std::string negotiate_against(const std::string& peer) {
  // The whole peer script is written and its write end closed before negotiating, so reads past
  // the script see end of file; our output is collected only after negotiate_protocol returns.
  pipe_pair in, out;
  write_all(in.w, peer);
  in.close_w();
  negotiate_protocol(out.w, in.r);
  out.close_w();
  return read_all(out.r);
}

// What a server at protocol 30 or later sends to a client.
std::string server_script(int version, int flags, const std::string& lists, int seed) {
  // Order on the wire: 4-byte version, the bits varint (only at 30 or later), any lists, then the
  // 4-byte seed; e.g. server_script(29, f, "", 5) is just le32(29) + le32(5), with f dropped.
  std::string s = le32((uint32_t)version);
  if (version >= 30) s += varint_of(flags);
  return s + lists + le32((uint32_t)seed);
}

// Null when no name negotiation took place, as in the protocol 29 test.
const choice_item* chosen_checksum() { return checksum_list.negotiated; }

// ---- capability letters and incremental recursion ------------------------------------------

TEST_F(CompatTest, ServerDecidesIncrementalRecursion) {
  // Every case starts from a recursive server whose client letters contain 'i' (allowed = 1); each
  // setup removes or changes one condition to show which ones turn incremental recursion off.
  struct {
    const char* what;
    void (*setup)();
    int allowed;
  } cases[] = {
      {"letters with i", [] {}, 1},
      {"letters without i", [] { std::strcpy(proto.client_caps, ".fxCIvu"); }, 0},
      {"not recursive", [] { settings.recurse = 0; }, 0},
      {"--qsort", [] { settings.use_qsort = 1; }, 0},
      {"receiver with --delete-after", [] { settings.delete_after = 1; }, 0},
      {"receiver with --delay-updates", [] { settings.delay_updates = 1; }, 0},
      {"receiver with --prune-empty-dirs", [] { settings.prune_empty_dirs = 1; }, 0},
      {"sender with --delete-after", [] {
         settings.delete_after = 1;
         role.am_sender = 1;
       },
       1},
      {"--no-inc-recursive", [] { settings.allow_inc_recurse = 0; }, 0},
      {"letters from the -e option", [] {
         proto.client_caps[0] = '\0';
         settings.shell_cmd = const_cast<char*>(".ifxCIvu");
       },
       1},
      {"no letters at all", [] { proto.client_caps[0] = '\0'; }, 0},
      {"local server builds its own letters", [] {
         role.local_server = 1;
         proto.client_caps[0] = '\0';
       },
       1},
  };
  // reset_all per case, since each setup changes globals the next case must not see.
  for (const auto& c : cases) {
    reset_all();
    settings.recurse = 1;
    role.am_server = 1;
    std::strcpy(proto.client_caps, ".ifxCIvu");
    c.setup();
    decide_incremental();
    EXPECT_EQ(proto.incremental_allowed, c.allowed) << c.what;
  }
  // Left by the last case: a local server with no letters builds ".ifxCIvu", the order add_e_flags
  // produces.
  EXPECT_STREQ(proto.client_caps, ".ifxCIvu");  // the letters a client would send
}

// ---- versions ----------------------------------------------------------------------------------

TEST_F(CompatTest, BothSidesUseTheLowerVersion) {
  // We act as client with --protocol set to `ours`; the negotiated version is the smaller of ours
  // and the peer's, e.g. {30, 32} gives 30.
  struct {
    int ours;
    int peers;
    int expect;
  } cases[] = {{33, 31, 31}, {31, 33, 31}, {33, 33, 33}, {30, 32, 30}};
  for (const auto& c : cases) {
    reset_all();
    settings.recurse = 1;
    settings.protocol_version = c.ours;
    std::string wrote = negotiate_against(server_script(c.peers, CAP_VARINT_FLAGS, vstr("md5"), 7));
    // Our first four bytes are always our own version, whatever the peer announces.
    EXPECT_EQ(hex(wrote.substr(0, 4)), hex(le32((uint32_t)c.ours)));
    EXPECT_EQ(proto.negotiated_protocol, c.expect);
    EXPECT_EQ(proto.peer_protocol, c.peers);
    EXPECT_TRUE(proto.version_settled);
    // The flag is set only below 30; every case here negotiates 30 or more, so it stays false.
    EXPECT_EQ(logs.peer_lacks_new_codes, c.expect < 30);
    EXPECT_EQ(role.startup_phase, 0);
  }
}

// Below protocol 30 there is no bits varint and no lists: the script is just the version 29 and
// seed 99, and we send only our version.
TEST_F(CompatTest, Protocol29PeerExchangesNoFlagsAndUsesPlainIndexes) {
  std::string wrote = negotiate_against(le32(29) + le32(99));
  EXPECT_EQ(hex(wrote), hex(le32(33)));  // no lists are offered without names
  EXPECT_EQ(proto.negotiated_protocol, 29);
  EXPECT_EQ(proto.capability_bits, 0);
  EXPECT_EQ(checksums.seed, 99);
  EXPECT_EQ(chosen_checksum(), nullptr);
  // At protocol 29 a file index is a plain 4-byte little-endian integer, so index 3 is "03 00 00
  // 00".
  EXPECT_EQ(hex(encoded([](int f) { write_file_index(f, 3); })), "03 00 00 00");
}

TEST_F(CompatTest, VeryOldPeerGetsANotice) {
  testing::internal::CaptureStdout();
  // Version 24 is inside the accepted peer window (20..40) but old enough to trigger the upgrade
  // notice on stdout.
  negotiate_against(le32(24) + le32(1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Server is very old version of korvo, upgrade recommended."), std::string::npos);
}

// Peer versions 19 and 41 lie outside PROTOCOL_PEER_MIN..PROTOCOL_PEER_MAX; a negative one gets
// the manpage hint instead. Our own --protocol must lie within 20..33, and the message names the
// side from am_server. Messages are regexes, hence the escaped parentheses.
TEST_F(CompatTest, VersionsOutOfRangeEndTheRun) {
  struct {
    int server;
    int ours;
    int peers;
    const char* message;
  } cases[] = {
      {0, 33, 19, "protocol version mismatch -- is your shell clean\\?"},
      {0, 33, 41, "protocol version mismatch -- is your shell clean\\?"},
      {0, 33, -5, "\\(see the korvo manpage for an explanation\\)"},
      {0, 19, 33, "--protocol must be at least 20 on the Client\\."},
      {1, 19, 33, "--protocol must be at least 20 on the Server\\."},
      {0, 35, 36, "--protocol must be no more than 33 on the Client\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    role.am_server = c.server;
    settings.protocol_version = c.ours;
    EXPECT_EXIT(negotiate_against(le32((uint32_t)c.peers)), ::testing::ExitedWithCode(EXIT_PROTOCOL),
                c.message);
  }
}

// A client letter string that starts with a version and a nonzero sub-version lowers the server's
// version: "32.1" gives 31, "33.2" gives 32, while "32.0", "34.1" and no prefix leave 33. The
// server writes the lowered version.
TEST_F(CompatTest, PreReleaseClientLowersTheServersVersion) {
  struct {
    const char* caps;
    int expect;
  } cases[] = {{"32.1fxCIvu", 31}, {"33.2fxCIvu", 32}, {"32.0fxCIvu", 33}, {"34.1fxCIvu", 33},
               {".fxCIvu", 33}};
  for (const auto& c : cases) {
    reset_all();
    role.am_server = 1;
    std::strcpy(proto.client_caps, c.caps);
    // The client's part: its version 33 followed by its checksum list, since the letters include
    // 'v'.
    std::string wrote = negotiate_against(le32(33) + vstr("md5"));
    EXPECT_EQ(hex(wrote.substr(0, 4)), hex(le32((uint32_t)c.expect))) << c.caps;
    EXPECT_EQ(proto.negotiated_protocol, c.expect) << c.caps;
  }
}

TEST_F(CompatTest, BatchFileFromANewerVersionIsRefused) {
  // When reading a batch, the stored version 31 may not exceed our --protocol of 30.
  settings.read_batch = 1;
  settings.protocol_version = 30;
  EXPECT_EXIT(negotiate_against(le32(31)), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "The protocol version in the batch file is too new \\(31 > 30\\)\\.");
}

// ---- capability bits ------------------------------------------------------------------------------

TEST_F(CompatTest, ServerSendsCapabilityBits) {
  // The server writes its version then the bits; 0x1F9 is
  // 0x001+0x008+0x010+0x020+0x040+0x080+0x100. Dropping 'i' or adding a receiver-side
  // --delete-after clears 0x001; dropping 'v' clears 0x080 and name negotiation; "ifV" yields 0x89
  // written as one byte.
  struct {
    const char* caps;
    void (*setup)();
    const char* flag_bytes;
    int bits;
  } cases[] = {
      {".ifxCIvu", [] {}, "81 F9", 0x1F9},
      {".fxCIvu", [] {}, "81 F8", 0x1F8},
      {".ifxCIvu", [] { settings.delete_after = 1; }, "81 F8", 0x1F8},
      {".ifxCIu", [] {}, "81 79", 0x179},
      {".iLsfxCIvu", [] {}, "81 F9", 0x1F9},  // unknown letters add nothing
      {"ifV", [] {}, "89", 0x89},             // an old client reads one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    reset_all();
    settings.recurse = 1;
    role.am_server = 1;
    std::strcpy(proto.client_caps, c.caps);
    c.setup();
    bool names = std::strchr(c.caps, 'v') != nullptr;
    // Only a client whose letters contain 'v' sends a list, so the script adds one only then.
    std::string wrote = negotiate_against(le32(33) + (names ? vstr("md5") : ""));
    // Hex strings have 3 characters per byte less the last space: "81 F9" is 5/3+1 = 2 bytes, "89"
    // is 2/3+1 = 1.
    std::string flags = wrote.substr(4, std::strlen(c.flag_bytes) / 3 + 1);
    EXPECT_EQ(hex(flags), c.flag_bytes);
    EXPECT_EQ(proto.capability_bits, c.bits);
    EXPECT_EQ(proto.names_negotiated, names ? 1 : 0);
  }
}

// As client, the switches follow the server's bits and version; note xattr_shortcut is 0 when
// CAP_NO_XATTR_SHORTCUT is set. Every case here is at 30 or later, and each expects
// generator_msgs_to_sender 1.
TEST_F(CompatTest, ClientDerivesSwitchesFromTheBits) {
  struct {
    int protocol;
    int bits;
    int incremental, safe_list_end, xattr_shortcut, seed_order, inplace_partial, varint_flags,
        id0_names, names;
  } cases[] = {
      {33, 0x1F9, 1, 1, 0, 1, 1, 1, 1, 1},
      {31, 0x080, 0, 1, 1, 0, 0, 1, 0, 1},
      {30, 0x008, 0, 1, 0, 0, 0, 0, 0, 0},
      {30, 0x000, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    reset_all();
    settings.recurse = 1;
    // Names are negotiated only with the varint bit, so only then does the scripted server send a
    // list.
    bool names = c.bits & CAP_VARINT_FLAGS;
    negotiate_against(server_script(c.protocol, c.bits, names ? vstr("md5") : "", 1));
    EXPECT_EQ(proto.capability_bits, c.bits);
    EXPECT_EQ(proto.incremental, c.incremental);
    EXPECT_EQ(proto.safe_list_end, c.safe_list_end);
    EXPECT_EQ(proto.xattr_shortcut, c.xattr_shortcut);
    EXPECT_EQ(proto.seed_order_fixed, c.seed_order);
    EXPECT_EQ(proto.inplace_with_partial, c.inplace_partial);
    EXPECT_EQ(proto.varint_entry_flags, c.varint_flags);
    EXPECT_EQ(proto.send_id0_names, c.id0_names);
    EXPECT_EQ(proto.names_negotiated, c.names);
    EXPECT_EQ(proto.generator_msgs_to_sender, 1);
  }
}

// ---- algorithm lists --------------------------------------------------------------------------------

TEST_F(CompatTest, DefaultListsDependOnTheSide) {
  // A client's default lists omit "none" and a server's add it; bracket '(' adds the alias
  // "(xxhash)" after xxh64.
  char buf[CHOICE_TEXT_MAX];
  default_choice_text(&checksum_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "xxh128 xxh3 xxh64 md5 md4");
  default_choice_text(&compress_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "zstd lz4 zlibx zlib");
  default_choice_text(&checksum_list, buf, sizeof buf, '(');
  EXPECT_STREQ(buf, "xxh128 xxh3 xxh64 (xxhash) md5 md4");
  role.am_server = 1;
  default_choice_text(&checksum_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "xxh128 xxh3 xxh64 md5 md4 none");
  default_choice_text(&compress_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "zstd lz4 zlibx zlib none");
  default_choice_text(&auth_checksum_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "md5 md4");
  // Marking xxh3 withdrawn removes it from the text; a 10-byte buffer is too small for the rest
  // and ends the run with EXIT_UNSUPPORTED.
  checksum_list.items[1].type = DIGEST_WITHDRAWN;  // a withdrawn entry takes no part
  default_choice_text(&checksum_list, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "xxh128 xxh64 md5 md4 none");
  EXPECT_EXIT(default_choice_text(&checksum_list, buf, 10, 0),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "");
}

// The text before '&' is the client's list and after it the server's; runs of spaces and tabs
// separate names, the alias xxhash becomes xxh64, duplicates are dropped, unknown names vanish
// ("foo bar" leaves "INVALID"), and an empty part falls back to the default list.
TEST_F(CompatTest, OfferedListsFollowTheEnvironment) {
  struct {
    const char* env;
    int server;
    int compress;
    const char* offered;
  } cases[] = {
      {nullptr, 0, 0, "xxh128 xxh3 xxh64 md5 md4"},
      {"md5&xxh3", 0, 0, "md5"},
      {"md5&xxh3", 1, 0, "xxh3"},
      {"xxhash  md5\tmd5", 0, 0, "xxh64 md5"},
      {"foo bar", 0, 0, "INVALID"},
      {"   ", 0, 0, "xxh128 xxh3 xxh64 md5 md4"},
      {"&md4", 0, 0, "xxh128 xxh3 xxh64 md5 md4"},
      {"MD5 md4", 0, 0, "md4"},  // names in lists are exact
      {"lz4 zlib", 0, 1, "lz4 zlib"},
      {"zlib&none zstd", 1, 1, "none zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    reset_all();
    clear_env();
    const char* var = c.compress ? "KORVO_COMPRESS_LIST" : "KORVO_CHECKSUM_LIST";
    if (c.env) sys::setenv(var, c.env);
    role.am_server = c.server;
    // Lists are only offered once names are negotiated, so this is set by hand.
    proto.names_negotiated = 1;
    std::string wrote = encoded([&](int f) {
      offer_choice_list(f, c.compress ? &compress_list : &checksum_list, c.compress != 0);
    });
    EXPECT_EQ(wrote, vstr(c.offered));
  }
}

TEST_F(CompatTest, BatchWritingOffersFixedLists) {
  // With --write-batch the environment is ignored and fixed lists are offered: md5 and zlib at 31,
  // md4 at 29.
  sys::setenv("KORVO_CHECKSUM_LIST", "xxh3");
  settings.write_batch = 1;
  proto.names_negotiated = 1;
  proto.negotiated_protocol = 31;
  EXPECT_EQ(encoded([](int f) { offer_choice_list(f, &checksum_list, false); }), vstr("md5"));
  EXPECT_EQ(encoded([](int f) { offer_choice_list(f, &compress_list, true); }), vstr("zlib"));
  proto.negotiated_protocol = 29;
  EXPECT_EQ(encoded([](int f) { offer_choice_list(f, &checksum_list, false); }), vstr("md4"));
}

// The server takes the first entry of its own list that the peer offers ("md4 xxh128" gives
// xxh128); the client takes the first entry of the server's list that it has ("md5 xxh3" against
// the server's default gives xxh3).
TEST_F(CompatTest, EachSideTakesTheSameEntryFromThePeersList) {
  struct {
    const char* what;
    int server;
    const char* env;
    const char* peer_list;
    const char* taken;
  } cases[] = {
      {"server, default list, client md5 xxh3", 1, nullptr, "md5 xxh3", "xxh3"},
      {"server prefers its first choice", 1, nullptr, "md4 xxh128", "xxh128"},
      {"alias in the peer's list", 1, nullptr, "md4 xxhash", "xxh64"},
      {"client follows the server's order", 0, "md5 xxh3", "xxh128 xxh3 xxh64 md5 md4 none", "xxh3"},
      {"client, default lists", 0, nullptr, "xxh128 xxh3 xxh64 md5 md4 none", "xxh128"},
      {"client skips what it lacks", 0, "md4", "xxh128 md5 md4", "md4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    clear_env();
    if (c.env) sys::setenv("KORVO_CHECKSUM_LIST", c.env);
    role.am_server = c.server;
    // Offering is run first, as in a real negotiation; its output is discarded.
    encoded([](int f) { offer_choice_list(f, &checksum_list, false); });
    // fd -1 with text given: the peer's list comes from the text instead of being read.
    receive_choice_list(-1, &checksum_list, c.peer_list);
    ASSERT_NE(chosen_checksum(), nullptr);
    EXPECT_STREQ(chosen_checksum()->name, c.taken);
  }
}

TEST_F(CompatTest, NoCommonEntryFailsTheNegotiation) {
  // The client's list is "INVALID", so nothing matches and both lists are reported.
  sys::setenv("KORVO_CHECKSUM_LIST", "foo bar");
  std::string peer = server_script(31, CAP_VARINT_FLAGS, vstr("xxh128 xxh3 md5"), 1);
  EXPECT_EXIT(negotiate_against(peer), ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
              "Failed to negotiate a checksum choice\\.\n.*Server list: xxh128 xxh3 md5\n.*Client list: "
              "INVALID");
  // The server's "INVALID" entry matches nothing, and xxh3 is not in md4 md5.
  sys::setenv("KORVO_CHECKSUM_LIST", "md4 md5");
  EXPECT_EXIT(negotiate_against(server_script(31, CAP_VARINT_FLAGS, vstr("xxh3 INVALID"), 1)),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "Client list: md4 md5");
}

// With 'v' in the letters the server still exits with EXIT_UNSUPPORTED but prints nothing; the
// client reports the failure.
TEST_F(CompatTest, ServerNegotiatingNamesLeavesTheReportToTheClient) {
  SKIP_WITHOUT_FORK();
  role.am_server = 1;
  std::strcpy(proto.client_caps, ".fxCIvu");
  std::string err;
  int code = run_capturing_stderr([] { negotiate_against(le32(31) + vstr("INVALID")); }, &err);
  EXPECT_EQ(code, EXIT_UNSUPPORTED);
  EXPECT_EQ(err.find("Failed to negotiate"), std::string::npos) << err;
  // Without name negotiation the server is the one to tell.
  std::strcpy(proto.client_caps, ".fxCIu");
  sys::setenv("KORVO_CHECKSUM_LIST", "xxh3");
  code = run_capturing_stderr([] { negotiate_against(le32(31)); }, &err);
  EXPECT_EQ(code, EXIT_UNSUPPORTED);
  EXPECT_NE(err.find("Failed to negotiate a checksum choice."), std::string::npos) << err;
}

TEST_F(CompatTest, OverLongPeerListIsRefused) {
  // A 300-byte list exceeds the 255-byte vstring limit and ends the run with EXIT_PROTOCOL.
  std::string peer = server_script(31, CAP_VARINT_FLAGS, vstr(std::string(300, 'm')), 1);
  EXPECT_EXIT(negotiate_against(peer), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "over-long vstring received \\(300 > 255\\)");
}

TEST_F(CompatTest, WithoutNameNegotiationTheProtocolDefaultsApply) {
  // The server offers nothing; md5 stands for its list and is then forgotten.
  negotiate_against(server_script(31, 0x08, "", 5));
  EXPECT_EQ(chosen_checksum(), nullptr);
  reset_all();
  sys::setenv("KORVO_CHECKSUM_LIST", "xxh3");
  // The client's xxh3 cannot meet that md5, and the report shows md5 as the server's list.
  EXPECT_EXIT(negotiate_against(server_script(31, 0x08, "", 5)),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "Server list: md5\n");
}

TEST_F(CompatTest, CompressionIsNegotiatedOnlyWhenOn) {
  // Off: one list each way. On: two.
  std::string wrote = negotiate_against(server_script(31, CAP_VARINT_FLAGS, vstr("md5"), 1));
  EXPECT_EQ(wrote, le32(33) + vstr("xxh128 xxh3 xxh64 md5 md4"));
  reset_all();
  settings.do_compression = 1;
  wrote = negotiate_against(server_script(31, CAP_VARINT_FLAGS, vstr("md5") + vstr("lz4 zlib"), 1));
  EXPECT_EQ(wrote, le32(33) + vstr("xxh128 xxh3 xxh64 md5 md4") + vstr("zstd lz4 zlibx zlib"));
  // After "lz4 zlib" from the server, do_compression holds 3 with the choice lz4; the two-process
  // test shows zstd as 4, and zlibx gives 2 below.
  EXPECT_EQ(settings.do_compression, 3);
  EXPECT_STREQ(settings.compress_choice, "lz4");
  // A fixed choice sends no list; an unknown name ends the run.
  reset_all();
  settings.do_compression = 1;
  settings.compress_choice = const_cast<char*>("zlibx");
  settings.checksum_choice = const_cast<char*>("md5");
  // Both choices fixed: we write only our version, and the server sends no lists.
  wrote = negotiate_against(server_script(31, CAP_VARINT_FLAGS, "", 1));
  EXPECT_EQ(wrote, le32(33));
  EXPECT_EQ(settings.do_compression, 2);
  settings.compress_choice = const_cast<char*>("brotli");
  settings.do_compression = 1;
  // peer_protocol is already set, so the script starts at the capability bits and contains no
  // version.
  proto.peer_protocol = 31;
  EXPECT_EXIT(negotiate_against(varint_of(CAP_VARINT_FLAGS) + le32(1)),
              ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "unknown compress name: brotli");
}

// Each code other than -1 must be accepted by the server's part of the list: under "md5 xxh3", {5,
// 7} passes but {5, 8} and {6} are refused. A blank list accepts any code; "foo" refuses 5. The
// message names the client's own --checksum-choice or --compress-choice.
TEST_F(CompatTest, ServerChecksExplicitChoicesAgainstItsList) {
  struct {
    const char* env;
    int compress;
    int code1, code2;
    bool refused;
  } cases[] = {
      {"md5 xxh3", 0, 6, -1, true},  {"md5 xxh3", 0, 5, 7, false}, {"md5 xxh3", 0, 5, 8, true},
      {"md4", 0, 3, -1, false},      {"md4", 0, 1, 2, false},      {"   ", 0, 8, -1, false},
      {"zlib&zstd", 1, 4, -1, false}, {"zlib&zstd", 1, 1, -1, true}, {"foo", 0, 5, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    reset_all();
    clear_env();
    role.am_server = 1;
    settings.checksum_choice = const_cast<char*>("xxh64");
    settings.compress_choice = const_cast<char*>("zlib");
    sys::setenv(c.compress ? "KORVO_COMPRESS_LIST" : "KORVO_CHECKSUM_LIST", c.env);
    if (c.refused) {
      EXPECT_EXIT(check_choice_against_env(c.compress != 0, c.code1, c.code2),
                  ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
                  c.compress ? "Your --compress-choice value \\(zlib\\) was refused by the server\\."
                             : "Your --checksum-choice value \\(xxh64\\) was refused by the server\\.");
    } else {
      check_choice_against_env(c.compress != 0, c.code1, c.code2);
    }
  }
}

// ---- seed ------------------------------------------------------------------------------------------------

int replay_seed_value = 0;

// A nonzero --checksum-seed is used as given, even negative; with 0 the replay hook's seed is
// used; with both 0 some nonzero seed is chosen. The seed is the last four bytes the server
// writes.
TEST_F(CompatTest, ServerChoosesTheSeed) {
  struct {
    int option;
    int replay;
    bool exact;
    int expect;
  } cases[] = {{12345, 0, true, 12345}, {-7, 99, true, -7}, {0, 4242, true, 4242}, {0, 0, false, 0}};
  for (const auto& c : cases) {
    reset_all();
    role.am_server = 1;
    std::strcpy(proto.client_caps, ".fxCIvu");
    settings.checksum_seed = c.option;
    replay_seed_value = c.replay;
    // A captureless lambda is needed for the function-pointer hook, so it reads the file-level
    // replay_seed_value.
    nego_hooks.replay_seed = [] { return replay_seed_value; };
    std::string wrote = negotiate_against(le32(33) + vstr("md5"));
    std::string seed = wrote.substr(wrote.size() - 4);
    EXPECT_EQ(seed, le32((uint32_t)checksums.seed));
    if (c.exact)
      EXPECT_EQ(checksums.seed, c.expect);
    else
      EXPECT_NE(checksums.seed, 0);
  }
}

// ---- options the protocol cannot carry ----------------------------------------------------------------

struct refusal {
  const char* what;
  int peer;
  void (*setup)();
  int exit_code;
  const char* message;
};

// Each option is refused once the negotiated version is too old or a bit is missing; preallocation
// on a receiving client and unexpected incremental lists exit with EXIT_SYNTAX, the rest with
// EXIT_PROTOCOL.
TEST_F(CompatTest, OptionsTheProtocolCannotCarryAreRefused) {
  const refusal cases[] = {
      {"preallocation on the receiving side", 33, [] { settings.preallocate_files = 1; }, EXIT_SYNTAX,
       "preallocation is not supported on this Client"},
      {"acls", 29, [] { settings.preserve_acls = 1; }, EXIT_PROTOCOL,
       "--acls requires protocol 30 or higher \\(negotiated 29\\)\\."},
      {"xattrs", 29, [] { settings.preserve_xattrs = 1; }, EXIT_PROTOCOL,
       "--xattrs requires protocol 30 or higher \\(negotiated 29\\)\\."},
      {"fuzzy", 28, [] { settings.fuzzy_basis = 1; }, EXIT_PROTOCOL,
       "--fuzzy requires protocol 29 or higher \\(negotiated 28\\)\\."},
      {"basis dir with inplace", 28,
       [] {
         settings.basis_dir_count = 1;
         settings.basis_dir_kind = BASIS_DIR_COMPARE;
         settings.inplace = 1;
       },
       EXIT_PROTOCOL, "--compare-dest with --inplace requires protocol 29 or higher \\(negotiated 28\\)\\."},
      {"two link dests", 28,
       [] {
         settings.basis_dir_count = 2;
         settings.basis_dir_kind = BASIS_DIR_LINK;
       },
       EXIT_PROTOCOL, "Using more than one --link-dest option requires protocol 29 or higher \\(negotiated 28\\)\\."},
      {"prune empty dirs", 28, [] { settings.prune_empty_dirs = 1; }, EXIT_PROTOCOL,
       "--prune-empty-dirs requires protocol 29 or higher \\(negotiated 28\\)\\."},
      {"delay symlinks", 28, [] { settings.delay_symlinks = 1; }, EXIT_PROTOCOL,
       "--delay-symlinks requires protocol 29 or higher \\(negotiated 28\\)\\."},
      {"crtimes without varint flags", 31, [] { settings.preserve_crtimes = 1; }, EXIT_PROTOCOL,
       "Both korvo versions must be at least 3.2.0 for --crtimes\\."},
      {"incremental lists we did not allow", 31, [] { settings.allow_inc_recurse = 0; }, EXIT_SYNTAX,
       "Incompatible options specified for inc-recursive connection\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    settings.recurse = 1;
    c.setup();
    // Only the incremental case gets CAP_INC_RECURSE; the others get just CAP_SAFE_LIST, so
    // crtimes at 31 lacks the varint bit. Versions below 30 read no bits at all.
    int bits = std::strstr(c.what, "incremental") ? CAP_INC_RECURSE : 0x08;
    EXPECT_EXIT(negotiate_against(server_script(c.peer, bits, "", 1)),
                ::testing::ExitedWithCode(c.exit_code), c.message);
  }
}

// Older versions change rather than refuse some options: append mode 1 becomes 2 at 29, --delete
// becomes delete-during at 30 and delete-before at 29 (neither with --delete-after), a local copy
// keeps --acls at 29, and a server at 28 resets stderr_mode 2 to 0.
TEST_F(CompatTest, OldProtocolsAdjustSomeOptions) {
  struct {
    int peer;
    void (*setup)();
    bool (*check)();
  } cases[] = {
      {29, [] { settings.append_mode = 1; }, [] { return settings.append_mode == 2; }},
      {30, [] { settings.append_mode = 1; }, [] { return settings.append_mode == 1; }},
      {30, [] { settings.delete_mode = 1; },
       [] { return settings.delete_during == 1 && !settings.delete_before; }},
      {29, [] { settings.delete_mode = 1; },
       [] { return settings.delete_before == 1 && !settings.delete_during; }},
      {30, [] {
         settings.delete_mode = 1;
         settings.delete_after = 1;
       },
       [] { return !settings.delete_during && !settings.delete_before; }},
      {29, [] {
         settings.preserve_acls = 1;
         role.local_server = 1;  // a local copy carries them anyway
       },
       [] { return proto.negotiated_protocol == 29; }},
      {28, [] {
         role.am_server = 1;
         settings.stderr_mode = 2;
       },
       [] { return settings.stderr_mode == 0; }},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    reset_all();
    settings.recurse = 1;
    cases[i].setup();
    // A server reads only the client's version here; a client needs the whole server script.
    std::string peer = role.am_server ? le32((uint32_t)cases[i].peer)
                                      : server_script(cases[i].peer, 0x08, "", 1);
    negotiate_against(peer);
    EXPECT_TRUE(cases[i].check()) << "case " << i;
  }
}

TEST_F(CompatTest, RelativePartialDirIsProtected) {
  // Static so the captureless lambda can record into them.
  static int calls;
  static bool perishable;
  calls = 0;
  nego_hooks.add_partial_dir_rule = [](bool p) {
    calls++;
    perishable = p;
  };
  settings.partial_dir = const_cast<char*>(".partial");
  role.am_sender = 1;
  negotiate_against(server_script(29, 0, "", 1));
  // A relative --partial-dir gets one rule, not perishable for a sender below 30.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(perishable);  // sender below protocol 30
  reset_all();
  nego_hooks.add_partial_dir_rule = [](bool p) {
    calls++;
    perishable = p;
  };
  settings.partial_dir = const_cast<char*>("/abs/partial");
  negotiate_against(server_script(31, 0x08, "", 1));
  // calls is not reset, so staying at 1 shows the absolute directory added no rule.
  EXPECT_EQ(calls, 1);  // an absolute one needs no rule
}

// ---- daemon authentication digest -------------------------------------------------------------------

TEST_F(CompatTest, DaemonAuthDigestChoice) {
  // A client takes the first entry of the server's text it supports, md5 when none is sent; a
  // server picks md5 from "md4 md5", so its own order wins. Below 30 the code is 3 on both sides.
  struct {
    bool client;
    int protocol;
    const char* peer_text;
    int code;
  } cases[] = {
      {true, 31, "md5 md4", 5}, {true, 31, "md4", 4},  {true, 31, nullptr, 5}, {true, 29, nullptr, 3},
      {false, 31, "md4 md5", 5}, {false, 31, "md4", 4}, {false, 29, "", 3},
  };
  for (const auto& c : cases) {
    reset_all();
    proto.negotiated_protocol = c.protocol;
    EXPECT_EQ(pick_daemon_auth_digest(-1, c.client, c.peer_text), c.code)
        << (c.peer_text ? c.peer_text : "(none)");
  }
  // No common digest ends the run with EXIT_UNSUPPORTED.
  EXPECT_EXIT(pick_daemon_auth_digest(-1, true, "sha1"), ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
              "Failed to negotiate a daemon auth checksum choice");
}

TEST_F(CompatTest, DaemonRefusesAClientWithoutCommonDigest) {
  SKIP_WITHOUT_FORK();
  pipe_pair p;
  // A server with no digest in common writes an @ERROR line with its own list to the client before
  // exiting.
  int pid = start_child([&] { pick_daemon_auth_digest(p.w, false, "sha1 sha256"); });
  p.close_w();
  EXPECT_EQ(read_all(p.r),
            "@ERROR: your client does not support one of our daemon-auth checksums: md5 md4\n");
  EXPECT_EQ(wait_child_for(pid, 20), EXIT_UNSUPPORTED);
}

// ---- two real processes -------------------------------------------------------------------------------

struct nego_result {
  // Written raw through a pipe from a forked child of the same binary, so both ends share its
  // layout.
  int protocol, bits, checksum_code, compress_code, seed, names, incremental;
};

// Runs one side over a shared socket fd, then reports what it negotiated through result_fd;
// checksum_code is -1 without name negotiation and compress_code is do_compression as left by
// negotiation.
void negotiating_side(int fd, int result_fd, bool server, void (*setup)()) {
  role.am_server = server;
  settings.recurse = 1;
  if (server) std::strcpy(proto.client_caps, ".ifxCIvu");
  setup();
  io_set_sock_fds(fd, fd);
  io_start_buffering_out(fd);
  io_start_buffering_in(fd);
  negotiate_protocol(fd, fd);
  const choice_item* sum = checksum_list.negotiated;
  nego_result r = {proto.negotiated_protocol,
                   proto.capability_bits,
                   sum ? sum->type : -1,
                   settings.do_compression,
                   checksums.seed,
                   proto.names_negotiated,
                   proto.incremental};
  sys::write(result_fd, &r, sizeof r);
}

struct pair_case {
  const char* what;
  void (*client_setup)();
  void (*server_setup)();
  int client_exit, server_exit;
  nego_result expect;  // protocol, bits, checksum, compress (checked when both exit 0)
};

TEST_F(CompatTest, TwoProcessesAgree) {
  SKIP_WITHOUT_FORK();
  auto nothing = [] {};
  auto compress = [] { settings.do_compression = 1; };
  // Defaults settle on protocol 33, xxh128 (8) and zstd (4); a server at 29 gives no bits, no
  // names and compression 1; "md5&xxh3" leaves the client offering md5 and the server xxh3, so
  // both fail. The server's "lz4 zstd zlib" against "zlib lz4" gives lz4 (3).
  const pair_case cases[] = {
      {"defaults with compression", compress, compress, 0, 0, {33, 0x1F9, 8, 4, 0, 1, 1}},
      {"defaults without compression", nothing, nothing, 0, 0, {33, 0x1F9, 8, 0, 0, 1, 1}},
      {"server at 31", nothing, [] { settings.protocol_version = 31; }, 0, 0, {31, 0x1F9, 8, 0, 0, 1, 1}},
      {"server at 29", compress, [] {
         settings.protocol_version = 29;
         settings.do_compression = 1;
       },
       0, 0, {29, 0, -1, 1, 0, 0, 0}},
      {"client list md5 xxh3", [] { sys::setenv("KORVO_CHECKSUM_LIST", "md5 xxh3"); }, nothing, 0, 0,
       {33, 0x1F9, 7, 0, 0, 1, 1}},
      {"md5&xxh3 on both sides", [] { sys::setenv("KORVO_CHECKSUM_LIST", "md5&xxh3"); },
       [] { sys::setenv("KORVO_CHECKSUM_LIST", "md5&xxh3"); }, EXIT_UNSUPPORTED, EXIT_UNSUPPORTED, {}},
      {"compression lists", [] {
         settings.do_compression = 1;
         sys::setenv("KORVO_COMPRESS_LIST", "zlib lz4");
       },
       [] {
         settings.do_compression = 1;
         sys::setenv("KORVO_COMPRESS_LIST", "lz4 zstd zlib");
       },
       0, 0, {33, 0x1F9, 8, 3, 0, 1, 1}},
      {"no incremental recursion on the server", nothing, [] { settings.recurse = 0; }, 0, 0,
       {33, 0x1F8, 8, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    clear_env();
    int fds[2];
    ASSERT_EQ(sys::socketpair(fds), 0);
    pipe_pair client_result, server_result;
    // Each child closes the socket end it does not use, and the parent closes both and the result
    // pipes' write ends, so a side that dies gives its peer and the parent end of file instead of
    // a hang.
    int client = start_child([&] {
      sys::close(fds[1]);
      negotiating_side(fds[0], client_result.w, false, c.client_setup);
    });
    int server = start_child([&] {
      sys::close(fds[0]);
      negotiating_side(fds[1], server_result.w, true, c.server_setup);
    });
    sys::close(fds[0]);
    sys::close(fds[1]);
    client_result.close_w();
    server_result.close_w();
    EXPECT_EQ(wait_child_for(client, 20), c.client_exit);
    EXPECT_EQ(wait_child_for(server, 20), c.server_exit);
    // When a side is expected to fail, no result was written, so none is read.
    if (c.client_exit || c.server_exit) continue;
    std::string cs = read_exact(client_result.r, sizeof(nego_result));
    std::string ss = read_exact(server_result.r, sizeof(nego_result));
    ASSERT_EQ(cs.size(), sizeof(nego_result));
    ASSERT_EQ(ss.size(), sizeof(nego_result));
    nego_result cr, sr;
    std::memcpy(&cr, cs.data(), sizeof cr);
    std::memcpy(&sr, ss.data(), sizeof sr);
    for (const nego_result& r : {cr, sr}) {
      EXPECT_EQ(r.protocol, c.expect.protocol);
      EXPECT_EQ(r.bits, c.expect.bits);
      EXPECT_EQ(r.checksum_code, c.expect.checksum_code);
      EXPECT_EQ(r.compress_code, c.expect.compress_code);
      EXPECT_EQ(r.names, c.expect.names);
      EXPECT_EQ(r.incremental, c.expect.incremental);
    }
    // The seed is not fixed, so the two sides are only compared with each other.
    EXPECT_EQ(cr.seed, sr.seed);
  }
}

}  // namespace
