// Tests of the daemon dialogue's pure parts.
#include "src/daemon/dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sys.h"
#include "test_support.h"

namespace {

// One row of the greeting table. The version, subprotocol and digest text are compared only when
// the expected result is GREETING_OK, so refused rows leave those fields at zero and "".
struct greeting_case {
  const char* line;
  int result;
  int version;
  int sub;
  const char* digests;
};

// The rows walk the version thresholds. "31" is refused for lacking ".N" because 31 is at least
// 30, while "29" passes without it. "32.0 " with a trailing space still counts as having no digest
// list. "1234567890" has ten digits, one past the nine-digit bound. Version 0 and "30." with
// nothing after the dot are malformed.
TEST(DaemonGreeting, ParsesAndRefusesByVersion) {
  const greeting_case cases[] = {
      {"@KORVOD: 33.0 md5 md4", GREETING_OK, 33, 0, "md5 md4"},
      {"@KORVOD: 31.1 md5", GREETING_OK, 31, 1, "md5"},
      // Before 30 the subprotocol may be missing; before 32 the digests.
      {"@KORVOD: 29", GREETING_OK, 29, 0, ""},
      {"@KORVOD: 31.0", GREETING_OK, 31, 0, ""},
      {"@KORVOD: 31", GREETING_NO_SUBPROTOCOL, 31, 0, ""},
      {"@KORVOD: 32.0", GREETING_NO_DIGESTS, 32, 0, ""},
      {"@KORVOD: 32.0 ", GREETING_NO_DIGESTS, 32, 0, ""},
      {"@KORVOD: x", GREETING_MALFORMED, 0, 0, ""},
      {"@KORVOD: 0.0 md5", GREETING_MALFORMED, 0, 0, ""},
      {"@KORVOD: 1234567890.0 md5", GREETING_MALFORMED, 0, 0, ""},
      {"@KORVOD: 30. md5", GREETING_MALFORMED, 0, 0, ""},
      {"@KORVO: 33.0 md5", GREETING_MALFORMED, 0, 0, ""},
      {"", GREETING_MALFORMED, 0, 0, ""},
  };
  // SCOPED_TRACE labels every failure with the greeting line, because one test body covers all
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    greeting_info g;
    EXPECT_EQ(parse_greeting(c.line, &g), c.result);
    if (c.result == GREETING_OK) {
      EXPECT_EQ(g.version, c.version);
      EXPECT_EQ(g.subprotocol, c.sub);
      EXPECT_EQ(g.digests, c.digests);
    }
  }
}

// Traced rows: 33 against a 31.1 peer gives 30, since a lower pre-release peer counts one less. 33
// against 33.2 gives 32, since an equal pre-release peer gives ours - 1. 30 against 33.5 keeps our
// 30, since the peer is higher.
TEST(DaemonGreeting, ProtocolChoice) {
  struct {
    int ours, peer, sub, expected;
  } cases[] = {
      {33, 33, 0, 33}, {33, 31, 1, 30}, {33, 31, 0, 31}, {33, 33, 2, 32},
      {30, 33, 0, 30}, {30, 33, 5, 30}, {33, 29, 0, 29},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_protocol(c.ours, c.peer, c.sub), c.expected)
        << c.ours << " vs " << c.peer << "." << c.sub;
}

// The bound is inclusive at both ends: 1 and 5120 pass, 0 and 5121 fail. A sign, a trailing
// letter, an empty text and an eleven-digit number also fail.
TEST(DaemonDialogue, EarlyInputLengthLimits) {
  struct {
    const char* text;
    bool ok;
    int len;
  } cases[] = {
      {"1", true, 1},       {"5120", true, 5120}, {"0", false, 0},   {"5121", false, 0},
      {"", false, 0},       {"-5", false, 0},     {"12x", false, 0}, {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    // len starts at -1 so that a successful parse that left it untouched would show.
    int len = -1;
    EXPECT_EQ(parse_early_input_length(c.text, &len), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(len, c.len);
    }
  }
}

// The bare module name gains a trailing '/'. Only a " " followed by "mod/" is bracketed, so "a b"
// inside one path stays as sent, and with old-style arguments nothing is bracketed.
TEST(DaemonDialogue, ClientPathForms) {
  struct {
    const char* path;
    bool old_style;
    const char* sent;
  } cases[] = {
      {"mod", false, "mod/"},
      {"mod/a b", false, "mod/a b"},
      {"mod/a mod/b", false, "mod/a[ ]mod/b"},
      {"mod/a mod/b", true, "mod/a mod/b"},
      {"mod/x mod/y mod/z", false, "mod/x[ ]mod/y[ ]mod/z"},
      {"-mod/f", false, "./-mod/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_path_arg("mod", c.path, c.old_style), c.sent);
  // When the module name itself starts with '-', the bare name takes the '/' rule and not the "./"
  // rule.
  EXPECT_EQ(daemon_path_arg("-mod", "-mod", false), "-mod/");
}

// Protocol 29 ends elements with "\n" and protocol 30 with NUL. The reader must report ARGS_DONE
// on exactly the last byte, so used equals the wire size and no byte of the list is left unread.
TEST(DaemonDialogue, ArgumentListRoundTripsInBothForms) {
  const std::vector<std::string> args = {"--server", "-logDtpr", ".", "mod/a b"};
  for (int protocol : {29, 30}) {
    std::string wire = encode_arg_list(args, protocol);
    arg_list_reader r;
    r.nul_terminated = protocol >= 30;
    int st = ARGS_MORE;
    size_t used = 0;
    for (char c : wire) {
      used++;
      st = r.feed(c);
      if (st != ARGS_MORE) break;
    }
    EXPECT_EQ(st, ARGS_DONE) << protocol;
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(r.args, args);
  }
  // "\r" of a line-ended list is not part of the element.
  arg_list_reader r;
  r.nul_terminated = false;
  // In newline form the "\r" bytes are dropped: "a\r\n" gives "a", and the following "\r\n" is the
  // empty element that ends the list.
  for (char c : std::string("a\r\n\r\n")) r.feed(c);
  EXPECT_EQ(r.args, std::vector<std::string>{"a"});
}

TEST(DaemonDialogue, ArgumentListLimits) {
  arg_list_reader many;
  int st = ARGS_MORE;
  // Each round adds a one-byte element, and the loop runs at most DAEMON_ARGS_MAX + 1 times. The
  // element past DAEMON_ARGS_MAX is refused, so exactly DAEMON_ARGS_MAX elements are kept.
  for (size_t i = 0; i <= DAEMON_ARGS_MAX && st == ARGS_MORE; i++) {
    many.feed('x');
    st = many.feed('\0');
  }
  EXPECT_EQ(st, ARGS_TOO_MANY);
  EXPECT_EQ(many.args.size(), DAEMON_ARGS_MAX);

  arg_list_reader longer;
  st = ARGS_MORE;
  size_t fed = 0;
  // An element with no terminator grows one byte at a time. ARGS_TOO_LONG comes on byte
  // DAEMON_ARG_LEN_MAX + 1, so exactly 8193 bytes are fed.
  while (st == ARGS_MORE && fed <= DAEMON_ARG_LEN_MAX) {
    st = longer.feed('y');
    fed++;
  }
  EXPECT_EQ(st, ARGS_TOO_LONG);
  EXPECT_EQ(fed, DAEMON_ARG_LEN_MAX + 1);
}

TEST(DaemonDialogue, Unescape) {
  // A backslash makes the next byte literal: backslash-space gives a space, a doubled backslash
  // gives one, and a lone trailing backslash disappears.
  EXPECT_EQ(unescape_arg("a\\ b"), "a b");
  EXPECT_EQ(unescape_arg("\\\\x"), "\\x");
  EXPECT_EQ(unescape_arg("end\\"), "end");
  EXPECT_EQ(unescape_arg("plain"), "plain");
}

TEST(DaemonDialogue, LineReaderCutsStripsAndStopsAtEnd) {
  test_support::reset_process_state();
  int fds[2];
  ASSERT_EQ(sys::pipe(fds), 0);
  // The buffer of 11 holds 10 bytes plus the NUL. The 30-byte 'z' line is cut to 10, and its other
  // 20 bytes are read and dropped, so the next read returns "next". "unterminated" has no newline,
  // so the fourth read reports false.
  std::string input = "first\r\n" + std::string(30, 'z') + "\nnext\nunterminated";
  ASSERT_EQ(sys::write(fds[1], input.data(), input.size()), (sys::ssize)input.size());
  // Closing the write end lets the reader see end of input after "unterminated" rather than block.
  sys::close(fds[1]);
  char buf[11];
  ASSERT_TRUE(read_dialogue_line(fds[0], buf, sizeof buf));
  EXPECT_STREQ(buf, "first");
  // A long line is cut to the buffer, and its rest does not become a line.
  ASSERT_TRUE(read_dialogue_line(fds[0], buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string(10, 'z'));
  ASSERT_TRUE(read_dialogue_line(fds[0], buf, sizeof buf));
  EXPECT_STREQ(buf, "next");
  EXPECT_FALSE(read_dialogue_line(fds[0], buf, sizeof buf));
  sys::close(fds[0]);
}

}  // namespace

TEST(DaemonDialogue, SecludedListFollowsTheMarkerAndReadsBack) {
  using namespace std::string_literals;
  // The empty element at index 2 is the marker. The later empty element is an ordinary empty
  // argument.
  const std::vector<std::string> args = {"--server", "-se.Lsfx", "", "--delete", "", ".",
                                         "mod/a b", "mod/-x"};
  std::string wire = encode_secluded_list(args);
  // Nothing before the marker; an empty element after it travels as ".".
  EXPECT_EQ(wire, "korvo\0--delete\0.\0.\0mod/a b\0mod/-x\0\0"s);
  // A default reader is in NUL form, which matches the secluded encoding. The final extra NUL is
  // the empty element that stops the loop, so it is not among the arguments read back.
  arg_list_reader r;
  for (char c : wire)
    if (r.feed(c) != ARGS_MORE) break;
  EXPECT_EQ(r.args, (std::vector<std::string>{"korvo", "--delete", ".", ".", "mod/a b", "mod/-x"}));
  // A list with no empty marker element encodes to an empty string.
  EXPECT_EQ(encode_secluded_list({"--server", "-r"}), "") << "no marker, nothing protected";
}
