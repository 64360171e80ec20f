// Remote-shell command lines and the server option string.
#include "src/protocol/compat.h"
#include "src/roles/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/options/server_args.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Pins protect_args and old_style_args to 0, protocol 29 and a push (am_sender 1), so the expected
// lines carry no -s, no capability letters and no --sender.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    settings.protect_args = 0;
    settings.old_style_args = 0;
    settings.protocol_version = 29;  // no capability letters unless asked
    role.am_sender = 1;
  }
  void TearDown() override { test_support::reset_process_state(); }
};

// Covers runs of spaces, quoted words with spaces, quotes that join text on both sides, doubled
// quotes of either kind and an empty quoted word. An unclosed quote must fail and report which
// quote it was.
TEST_F(PipeTest, SplitsShellWords) {
  struct Case {
    const char* cmd;
    std::vector<std::string> words;
  } cases[] = {
      {"ssh -p 2222", {"ssh", "-p", "2222"}},
      {"  ssh   -x ", {"ssh", "-x"}},
      {"\"my shell\" -o x", {"my shell", "-o", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"'it''s'", {"it's"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    char bad = 0;
    ASSERT_TRUE(split_shell_words(c.cmd, &w, &bad)) << c.cmd;
    EXPECT_EQ(w, c.words) << c.cmd;
  }
  std::vector<std::string> w;
  char bad = 0;
  EXPECT_FALSE(split_shell_words("ssh 'oops", &w, &bad));
  EXPECT_EQ(bad, '\'');
}

// The user goes in as "-l bob" before the host. The options collapse into "-tr", and the path is
// escaped for the remote shell after the ".".
TEST_F(PipeTest, RemoteShellCommandLine) {
  settings.preserve_mtimes = 1;
  settings.recurse = 2;
  auto args = build_command("ssh -p 2222", "host", "bob", {"dst dir"});
  std::vector<std::string> want = {"ssh",      "-p",  "2222", "-l",       "bob",
                                   "host",     "korvo", "--server", "-tr", ".",
                                   "dst\\ dir"};
  EXPECT_EQ(args, want);
}

// A full path to ssh still gets -6 right after the command, while rsh gets none, so the host is
// its second word. rsh also turns blocking I/O on as a side effect.
TEST_F(PipeTest, AddressFamilyOnlyForSsh) {
  settings.default_af_hint = 23;
  auto a = build_command("/usr/bin/ssh", "h", "", {"x"});
  EXPECT_EQ(a[1], "-6");
  auto b = build_command("rsh", "h", "", {"x"});
  EXPECT_EQ(b[1], "h");
  EXPECT_EQ(settings.blocking_io, 1);  // rsh turns blocking I/O on
}

// A pull has the server send, so --sender appears, and korvo_path replaces the default program
// name.
TEST_F(PipeTest, PullSendsSenderFlag) {
  role.am_sender = 0;
  settings.korvo_path = (char*)"/opt/korvo";
  auto a = build_command("ssh", "h", "", {"src"});
  std::vector<std::string> want = {"ssh", "h", "/opt/korvo", "--server", "--sender", ".", "src"};
  EXPECT_EQ(a, want);
}

// verbose 12 reaches the server as nine v's. A max_delete of 0 is sent as -1. Compression without
// a chosen method sends no --compress-choice.
TEST_F(PipeTest, ServerOptionEdgeCases) {
  settings.verbose = 12;
  settings.max_delete = 0;
  settings.do_compression = 1;
  settings.delete_mode = 1;
  settings.xfer_dirs = 0;
  std::vector<std::string> a;
  server_options(&a, settings.protect_args > 0);
  EXPECT_EQ(a[1], "-vvvvvvvvvz");
  EXPECT_NE(std::find(a.begin(), a.end(), "--max-delete=-1"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "--delete"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "--compress-choice=zlib"), a.end());
}

// At protocol 33 the capability string starts with "." and carries "i" only when incremental
// recursion is allowed; at 29 it is empty.
TEST_F(PipeTest, CapabilityLetters) {
  settings.protocol_version = 33;
  settings.allow_inc_recurse = 1;
  char buf[16];
  add_e_flags(buf, sizeof buf);
  EXPECT_STREQ(buf, ".ifxCIvu");
  settings.allow_inc_recurse = 0;
  add_e_flags(buf, sizeof buf);
  EXPECT_STREQ(buf, ".fxCIvu");
  settings.protocol_version = 29;
  add_e_flags(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

// Under protection the path keeps its space unescaped after the empty marker, and "-s" is the last
// option before the marker.
TEST_F(PipeTest, SecludedArgumentsFollowTheMarker) {
  settings.protect_args = 1;
  auto args = build_command("ssh", "h", "", {"a b"});
  auto marker = std::find(args.begin(), args.end(), "");
  ASSERT_NE(marker, args.end());
  EXPECT_EQ(args.back(), "a b");  // not escaped: it never meets a shell
  EXPECT_EQ(*(marker - 1), "-s");
}

}  // namespace

// list_only 2 reaches the server in both directions; list_only 1 only on a push (am_sender 1); 0
// never.
TEST_F(PipeTest, ImpliedListingReachesAReceivingServer) {
  struct row {
    int list_only;
    int am_sender;
    bool sent;
  } rows[] = {{2, 0, true}, {2, 1, true}, {1, 1, true}, {1, 0, false}, {0, 1, false}};
  for (const auto& r : rows) {
    settings.list_only = r.list_only;
    role.am_sender = r.am_sender;
    std::vector<std::string> a;
    server_options(&a, settings.protect_args > 0);
    bool sent = std::find(a.begin(), a.end(), "--list-only") != a.end();
    EXPECT_EQ(sent, r.sent) << r.list_only << " " << r.am_sender;
  }
}
