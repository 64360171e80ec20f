// Tests of the rule exchange: exact wire bytes per protocol and role, side
// marks, and the checks on what the peer sends.
#include "src/filter/rule_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_test_support.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

using filter_testing::literal_rx;
using filter_testing::render;

namespace {

// Builds the bytes in write_int_le's order without calling it: 5120 becomes 00 14 00 00.
std::string le32(int32_t v) {
  uint32_t u = (uint32_t)v;
  return std::string{(char)(u & 0xff), (char)((u >> 8) & 0xff), (char)((u >> 16) & 0xff),
                     (char)((u >> 24) & 0xff)};
}

// The bytes of a rule list on the wire: length-prefixed texts and a 0.
std::string wire(const std::vector<std::string>& texts) {
  // Example: {"- a"} yields 03 00 00 00, then "- a", then 00 00 00 00.
  std::string out;
  for (const std::string& t : texts) out += le32((int32_t)t.size()) + t;
  return out + le32(0);
}

// SetUp also points HOME at an empty scratch directory and unsets CVSIGNORE, and TearDown restores
// both. This way the expanded CVS list holds only the built-in defaults.
class rule_exchange : public filter_testing::filter_fixture {
 protected:
  void SetUp() override {
    filter_fixture::SetUp();
    // The CVS list reads $HOME/.cvsignore and $CVSIGNORE: keep both empty.
    const char* h = sys::getenv("HOME");
    saved_home_ = h ? h : "";
    const char* c = sys::getenv("CVSIGNORE");
    // Whether CVSIGNORE existed is kept apart from its text, so TearDown can tell an unset
    // variable from an empty one.
    had_cvsignore_ = c != nullptr;
    if (c) saved_cvsignore_ = c;
    sys::setenv("HOME", home_.path().c_str());
    sys::unsetenv("CVSIGNORE");
  }
  void TearDown() override {
    sys::setenv("HOME", saved_home_.c_str());
    if (had_cvsignore_) sys::setenv("CVSIGNORE", saved_cvsignore_.c_str());
    filter_fixture::TearDown();
  }
  filter_testing::scratch home_;
  std::string saved_home_, saved_cvsignore_;
  bool had_cvsignore_ = false;
};

// Describes one run of send_filter_rules. It holds role and setting switches as 0 or 1, the
// negotiated protocol, and the rule texts parsed into main_rules. It also holds the texts expected
// on the wire (none means not even the 0 terminator) and, when not null, render(main_rules)
// afterwards.
struct send_case {
  const char* what;
  int am_sender, delete_mode, delete_excluded, prune, local, cvs;
  int protocol;
  std::vector<const char*> rules;
  std::optional<std::vector<std::string>> sent;  // none: nothing written
  const char* after;                              // render(main_rules) afterwards
};

// Splits CVS_DEFAULT_IGNORES at white space and puts prefix before each word, the form in which a
// sender writes the expanded CVS list.
std::vector<std::string> cvs_default_sent(const char* prefix) {
  std::vector<std::string> out;
  std::istringstream words(CVS_DEFAULT_IGNORES);
  std::string w;
  while (words >> w) out.push_back(prefix + w);
  return out;
}

TEST_F(rule_exchange, bytes_sent_per_role_and_protocol) {
  // A sending client writes the ":C" merge rule first. In place of "-C" it then writes each
  // default ignore as a perishable exclude.
  std::vector<std::string> cvs_sender = {":C .cvsignore"};
  for (const std::string& s : cvs_default_sent("-p ")) cvs_sender.push_back(s);

  // A receiver keeps "P" and "R" to itself and writes "H" and "S" as "-s" and "+s". Protocol 29
  // drops "p". Protocol 28 writes bare patterns but keeps the prefix on "- - dash" and "- + plus",
  // so their leading "- " and "+ " stay in the pattern. With --delete-excluded, a sender keeps "-
  // a" but still sends the protect rule and the dir-merge.
  const send_case cases[] = {
      {"receiver, current protocol", 0, 0, 0, 0, 0, 0, 31,
       {"- *.o", "+ keep/", "P prot", "H hid", "-p per", ":n- .ign", "-/ /abs", "-! neg",
        "-x user.a", "R risk", "S show"},
       std::vector<std::string>{"- *.o", "+ keep/", "-s hid", "-p per", ":n- .ign", "-/ /abs",
                                "-! neg", "-x user.a", "+s show"},
       nullptr},
      {"receiver, protocol 29: no perishable", 0, 0, 0, 0, 0, 0, 29,
       {"-p per", "H hid"}, std::vector<std::string>{"- per", "-s hid"}, nullptr},
      {"receiver, protocol 28: bare prefixes", 0, 0, 0, 0, 0, 0, 28,
       {"- *.o", "+ keep/", "H hid", "-p per", "- - dash", "- + plus"},
       std::vector<std::string>{"*.o", "+ keep/", "hid", "per", "- - dash", "- + plus"},
       nullptr},
      {"sender whose receiver does not delete", 1, 0, 0, 0, 0, 0, 31, {"- *.o", "P prot"},
       std::nullopt, nullptr},
      {"sender whose receiver deletes", 1, 1, 0, 0, 0, 0, 31,
       {"- *.o", "P prot", "H hid", "R risk", "-sr both", "S show"},
       std::vector<std::string>{"- *.o", "-r prot", "+r risk", "-sr both"}, nullptr},
      {"sender whose receiver prunes directories", 1, 0, 0, 1, 0, 0, 30, {"- *.o"},
       std::vector<std::string>{"- *.o"}, nullptr},
      {"local copy still sends", 1, 1, 0, 0, 1, 0, 31, {"- *.o", "P prot"},
       std::vector<std::string>{"- *.o", "-r prot"}, nullptr},
      {"delete-excluded keeps plain rules here", 1, 1, 1, 0, 0, 0, 31, {"- a", "P p", ": .f"},
       std::vector<std::string>{"-r p", ": .f"}, nullptr},
      {"delete-excluded at protocol 28: receiver wants nothing", 1, 1, 1, 0, 0, 0, 28, {"- a"},
       std::nullopt, nullptr},
      {"cvs-exclude on a receiver", 0, 0, 0, 0, 0, 1, 31, {"- a"},
       std::vector<std::string>{"- a"}, "- a|:C .cvsignore|-C "},
      {"cvs-exclude on a receiver, protocol 28", 0, 0, 0, 0, 0, 1, 28, {},
       std::vector<std::string>{}, ":C .cvsignore|-C "},
      {"cvs-exclude on a sender", 1, 1, 0, 0, 0, 1, 31, {}, cvs_sender,
       ":C .cvsignore|-C "},
  };
  for (const send_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty lists and a default role. delete_excluded is set before the
    // rules are parsed; the other switches are set after.
    reset_filter_rules();
    role = role_state();
    settings.delete_excluded = c.delete_excluded;
    for (const char* r : c.rules) parse_rule_text(&filters.main_rules, r, 0, 0);
    role.am_sender = c.am_sender;
    role.local_server = c.local;
    settings.delete_mode = c.delete_mode;
    settings.prune_empty_dirs = c.prune;
    settings.cvs_exclude = c.cvs;
    memory_channel m;
    rule_channel ch = memory_rule_channel(&m);
    proto.negotiated_protocol = c.protocol;
    send_filter_rules(&ch);
    // A case with no expected texts requires empty output. A sender whose receiver wants no rules
    // writes not even the terminator.
    EXPECT_EQ(m.out, c.sent ? wire(*c.sent) : std::string());
    if (c.after) {
      EXPECT_EQ(render(filters.main_rules), c.after);
    }
  }
}

TEST_F(rule_exchange, side_marks_on_the_sending_client) {
  role.am_sender = 1;
  for (const char* r : {"- both", "H hid", "P prot", "-sr two"})
    parse_rule_text(&filters.main_rules, r, 0, 0);
  proto.negotiated_protocol = 31;
  send_filter_rules(nullptr);
  std::vector<int> marks;
  for (rule_rec* r = filters.main_rules.head; r; r = r->next) marks.push_back(r->side_mark);
  // On a sender, "H" is its own, "P" is the receiver's, and "-sr" is on both sides.
  EXPECT_EQ(marks, (std::vector<int>{RULE_BOTH_SIDES, RULE_ONLY_HERE, RULE_ONLY_THERE,
                                     RULE_BOTH_SIDES}));
  // The sender's own matching skips rules meant for the receiver.
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "prot", IS_FILE_NAME), 0);
  // The hide rule applies on this side and matches "hid", which gives -1.
  EXPECT_EQ(match_rule_list(&filters.main_rules, LC_INFO, "hid", IS_FILE_NAME), -1);
}

TEST_F(rule_exchange, rules_the_peer_cannot_express_end_the_run) {
  SKIP_WITHOUT_EXIT_TESTS();
  // In the last case, the sender's receiver wants no rules at protocol 28, so nothing would be
  // written. The protect rule is still marked for the receiver, and its prefix check ends the run.
  struct {
    const char* what;
    int am_sender, delete_mode, delete_excluded, protocol;
    const char* rule;
  } cases[] = {
      {"perishable from a sender below 30", 1, 1, 0, 29, "-p x"},
      {"dir-merge below 29", 0, 0, 0, 28, ": .f"},
      {"modifiers below 29", 0, 0, 0, 28, "-/ x"},
      {"protect with delete-excluded below 29", 1, 1, 1, 28, "P foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_filter_rules();
    settings.delete_excluded = c.delete_excluded;
    parse_rule_text(&filters.main_rules, c.rule, 0, 0);
    role.am_sender = c.am_sender;
    settings.delete_mode = c.delete_mode;
    memory_channel m;
    // Unused where EXPECT_RUN_EXITS expands to an empty statement.
    [[maybe_unused]] rule_channel ch = memory_rule_channel(&m);
    proto.negotiated_protocol = c.protocol;
    EXPECT_RUN_EXITS(send_filter_rules(&ch), 2,
                     literal_rx("filter rules are too modern for remote korvo.\n"));
  }
}

TEST_F(rule_exchange, round_trip_per_protocol) {
  struct {
    int protocol;
    const char* received;
  } cases[] = {
      {31, "- *.o|+ keep/|-s hid|-p per|:n- .ign|-! neg"},
      {30, "- *.o|+ keep/|-s hid|-p per|:n- .ign|-! neg"},
      {29, "- *.o|+ keep/|-s hid|- per|:n- .ign|-! neg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    reset_filter_rules();
    role = role_state();
    // The client is a receiver here, so "P mine" stays on its side and never reaches the server.
    // At protocol 29, "-p per" arrives as "- per".
    for (const char* r : {"- *.o", "+ keep/", "H hid", "-p per", ":n- .ign", "-! neg", "P mine"})
      parse_rule_text(&filters.main_rules, r, 0, 0);
    memory_channel m;
    rule_channel out = memory_rule_channel(&m);
    proto.negotiated_protocol = c.protocol;
    send_filter_rules(&out);

    reset_filter_rules();
    // The reading end is a sending server, which reads whatever the client wrote.
    role.am_server = 1;
    role.am_sender = 1;
    memory_channel in;
    in.in = m.out;
    rule_channel ch = memory_rule_channel(&in);
    proto.negotiated_protocol = c.protocol;
    recv_rules(&ch);
    // Every byte, the 0 terminator included, must be consumed.
    EXPECT_EQ(in.in_pos, in.in.size());
    EXPECT_EQ(render(filters.main_rules), c.received);
  }
}

TEST_F(rule_exchange, old_protocols_receive_old_prefixes) {
  role.am_sender = 1;
  memory_channel in;
  // At protocol 28 a bare line is an exclude and "!" clears the list, so only the rule after it
  // survives.
  in.in = wire({"*.o", "+ keep/", "- - dash", "!", "again"});
  rule_channel ch = memory_rule_channel(&in);
  proto.negotiated_protocol = 28;
  recv_rules(&ch);
  EXPECT_EQ(render(filters.main_rules), "- again");
  reset_filter_rules();
  in.in = wire({"*.o", "+ keep/", "- - dash"});
  // The channel is reused, so its read position goes back to the start.
  in.in_pos = 0;
  proto.negotiated_protocol = 28;
  recv_rules(&ch);
  EXPECT_EQ(render(filters.main_rules), "- *.o|+ keep/|- - dash");
}

TEST_F(rule_exchange, what_the_server_reads_and_adds) {
  // A receiving server whose client does not delete reads nothing.
  memory_channel in;
  in.in = "garbage";
  rule_channel ch = memory_rule_channel(&in);
  proto.negotiated_protocol = 31;
  recv_rules(&ch);
  // in_pos staying 0 shows that not one byte was taken, not even a length.
  EXPECT_EQ(in.in_pos, 0u);
  EXPECT_EQ(filters.main_rules.head, nullptr);
  // A deleting receiver reads them.
  settings.delete_mode = 1;
  // in_pos is still 0 because the first call read nothing, so no reset is needed here.
  in.in = wire({"P x"});
  proto.negotiated_protocol = 31;
  recv_rules(&ch);
  EXPECT_EQ(render(filters.main_rules), "-r x");
  // A sending server with --cvs-exclude adds the CVS rules itself.
  reset_filter_rules();
  role.am_sender = 1;
  settings.cvs_exclude = 1;
  in.in = wire({});
  in.in_pos = 0;
  proto.negotiated_protocol = 31;
  recv_rules(&ch);
  EXPECT_EQ(render(filters.main_rules), ":C .cvsignore|-C ");
  // The longest rule line that fits is accepted (its pattern is too long to keep).
  reset_filter_rules();
  settings.cvs_exclude = 0;
  // "- " plus 5117 characters makes 5119 bytes, the longest length recv_rules accepts. The parser
  // then drops that rule with a message and goes on to "- b".
  in.in = wire({"- " + std::string(5117, 'a'), "- b"});
  in.in_pos = 0;
  testing::internal::CaptureStderr();
  proto.negotiated_protocol = 31;
  recv_rules(&ch);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("discarding over-long filter"), std::string::npos);
  EXPECT_EQ(render(filters.main_rules), "- b");
}

TEST_F(rule_exchange, malformed_input_from_the_peer) {
  SKIP_WITHOUT_EXIT_TESTS();
  // Lengths below 0 or above 5119 end the run with code 22. Input that runs out ends it with code
  // 12 and reports the total bytes given. Rules the parser rejects end it with code 1.
  struct {
    const char* what;
    std::string bytes;
    int code;
    std::string rx;
  } cases[] = {
      {"negative length", le32(-1) + "x", 22, literal_rx("buffer overflow: recv_rules")},
      {"most negative length", le32(INT32_MIN), 22, literal_rx("buffer overflow: recv_rules")},
      {"length of 5120", le32(5120) + std::string(5120, 'a'), 22,
       literal_rx("buffer overflow: recv_rules")},
      {"huge length", le32(0x7fffffff), 22, literal_rx("buffer overflow: recv_rules")},
      {"truncated text", le32(10) + "- a", 12,
       literal_rx("korvo: connection unexpectedly closed (7 bytes received so far) [server]")},
      {"truncated length", std::string("\x03\x00", 2), 12, "connection unexpectedly closed"},
      {"no terminating zero", le32(3) + "- a", 12, "connection unexpectedly closed"},
      {"unknown rule", wire({"x foo"}), 1, literal_rx("Unknown filter rule: x foo")},
      {"bad modifier", wire({"-q foo"}), 1,
       literal_rx("invalid modifier 'q' at position 1 in filter rule: -q foo")},
  };
  // A sending server always reads, and the message about an ended stream names the server role in
  // brackets.
  role.am_server = 1;
  role.am_sender = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_channel in;
    in.in = c.bytes;
    [[maybe_unused]] rule_channel ch = memory_rule_channel(&in);
    proto.negotiated_protocol = 31;
    // Each case has a fresh channel, so input left from an earlier case cannot satisfy a later
    // read.
    EXPECT_RUN_EXITS(recv_rules(&ch), c.code, c.rx);
  }
}

}  // namespace
