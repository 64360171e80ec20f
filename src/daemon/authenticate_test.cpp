// Authentication: base64 and response texts, the daemon's decisions against
// a real secrets file, the client's password sources, and fresh challenges.
#include "src/daemon/authenticate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/sys.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/daemon_test_support.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/settings_state.h"

namespace {

using proto_test::pipe_pair;
using proto_test::read_all;
using proto_test::write_all;

// Each challenge line the daemon sends is this leader, the challenge text and a newline, so the
// helpers below cut the leader's 18 characters off the front to recover the challenge.
const char* const LEADER = "@KORVOD: AUTHREQD ";
// For the cases that are not about permission bits: file systems without
// them show every file as other-accessible.
const char* const NO_STRICT_MODES = "strict modes = no\n";

// Sets mode on path and reports whether stat shows exactly those bits
// afterwards; file systems without permission bits cannot show them.
bool mode_sticks(const std::string& path, uint32_t mode) {
  // Only the nine permission bits are compared, so type and special bits in st.mode do not matter;
  // a failing chmod or stat counts as "does not stick".
  sys::file_stat st;
  return sys::chmod(path.c_str(), mode) == 0 && sys::stat(path.c_str(), &st) == 0 &&
         (st.mode & 0777) == mode;
}

// Wraps make_auth_response in a string; for DIGEST_NONE the buffer is left empty, so this returns
// "".
std::string response(int digest, const char* password, const std::string& challenge) {
  char out[AUTH_TEXT_SIZE];
  make_auth_response(digest, password, challenge.c_str(), out);
  return out;
}

// Every row is encoded twice into one buffer: unpadded text has ceil(8*len/6) characters, padded
// text 4*ceil(len/3), e.g. "fo" gives 3 characters "Zm8" and then "Zm8=".
TEST(Base64Text, Vectors) {
  struct row {
    const char* bytes;
    size_t len;
    const char* unpadded;
    const char* padded;
  };
  const row rows[] = {
      {"", 0, "", ""},
      {"f", 1, "Zg", "Zg=="},
      {"fo", 2, "Zm8", "Zm8="},
      {"foo", 3, "Zm9v", "Zm9v"},
      {"foob", 4, "Zm9vYg", "Zm9vYg=="},
      {"fooba", 5, "Zm9vYmE", "Zm9vYmE="},
      {"foobar", 6, "Zm9vYmFy", "Zm9vYmFy"},
      // The last two alphabet characters and bytes with the top bit set.
      {"\xfb\xff", 2, "+/8", "+/8="},
      {"\x00\x10\x83\x10\x51\x87", 6, "ABCDEFGH", "ABCDEFGH"},
  };
  for (const row& r : rows) {
    // base64_size(8) is (8+2)/3*4+1 = 13, more than the 9 that the longest 6-byte row needs; the
    // '#' fill makes a missing terminator show up as garbage instead of passing on leftover zeros.
    char out[base64_size(8)];
    std::memset(out, '#', sizeof out);
    to_base64_text((const uint8_t*)r.bytes, r.len, out, false);
    EXPECT_STREQ(out, r.unpadded) << r.len;
    to_base64_text((const uint8_t*)r.bytes, r.len, out, true);
    EXPECT_STREQ(out, r.padded) << r.len;
  }
}

// Adds nothing of its own; the cases below use the fixture's conf, dir and proto helpers.
class AuthTest : public daemon_test::fixture {};

TEST_F(AuthTest, ResponseVectors) {
  // digest(password bytes, challenge text) in unpadded base64; the old MD4
  // form starts with the four bytes of seed 0.
  struct row {
    int digest;
    const char* password;
    const char* challenge;
    const char* text;
  };
  const row rows[] = {
      {DIGEST_MD5, "secret", "Cq2rB1cL+Fh8/uNqbb6hPB", "WrCL01xn/+OKwlRAjvj9vd"},
      {DIGEST_MD5, "", "x", "ndTkYSaMgDT1yFZOFVxnpg"},
      {DIGEST_MD5, "pass word", "", "SsZDChfQIVswUrFch51IvA"},
      {DIGEST_MD4, "secret", "Cq2rB1cL+Fh8/uNqbb6hPB", "bWWHxWOg5hIR9PrpayIcwt"},
      {DIGEST_MD4, "", "x", "Ubg0t8HvC1nqUIiPyzms4g"},
      {DIGEST_MD4, "pass word", "", "EDL4+3v/VeB6BzCWcuki4w"},
      {DIGEST_MD4_P27, "secret", "Cq2rB1cL+Fh8/uNqbb6hPB", "fV8UlY4MOL7oYawcIsqBII"},
      {DIGEST_MD4_P27, "pass word", "", "B0+wzSMwisufzbAyLxrVrg"},
  };
  // Fixed before the loop so every row, MD4 ones included, is computed under the same negotiated
  // protocol.
  proto.negotiated_protocol = 29;
  for (const row& r : rows)
    EXPECT_EQ(response(r.digest, r.password, r.challenge), r.text) << r.digest << " " << r.password;
  // A digest without length gives no text at all, not an error.
  EXPECT_EQ(response(DIGEST_NONE, "secret", "abc"), "");
}

TEST_F(AuthTest, ChallengesDifferEvenWithTheSameInputs) {
  char a[AUTH_TEXT_SIZE], b[AUTH_TEXT_SIZE];
  // Both calls get identical address, time and pid, so only the 32 random bytes can make the two
  // challenges differ.
  make_auth_challenge(DIGEST_MD5, "192.168.100.200", 1700000000, 123456, 4242, a);
  make_auth_challenge(DIGEST_MD5, "192.168.100.200", 1700000000, 123456, 4242, b);
  // An MD5 digest is 16 bytes, and unpadded base64 of 16 bytes is ceil(128/6) = 22 characters.
  EXPECT_EQ(std::strlen(a), 22u);
  EXPECT_STRNE(a, b);
  // A working random source never takes the time-based fallback.
  EXPECT_EQ(daemon_test::all_messages().find("unavailable"), std::string::npos);
}

// ---- the daemon side --------------------------------------------------------------------

struct daemon_run {
  // The result of check_module_auth: the admitted name, or nullopt on refusal.
  std::optional<std::string> user;
  std::string sent;  // the daemon's challenge line
};

// Runs the real check_module_auth in this thread against a scripted client in a second thread,
// joined by two pipes.
class DaemonAuth : public AuthTest {
 protected:
  // Secrets for the cases; line ends vary on purpose.
  std::string write_secrets(uint32_t mode = 0600) {
    // "joe" appears twice to show that the first entry is the one used, "ann" has no final
    // newline, and "smith" ends in "\r\n".
    std::string p = conf("secrets",
                         "joe:pw1\n"
                         "@staff:grp\n"
                         "\n"
                         "smith:pw3\r\n"
                         "#x:pw4\n"
                         "joe:second entry never used\n"
                         "ann:last line without end");
    // The chmod result is not checked; cases that do not depend on permission bits add
    // NO_STRICT_MODES.
    sys::chmod(p.c_str(), mode);
    return p;
  }

  // Loads one module "m" with the given lines and returns its index.
  int load_module(const std::string& lines) {
    // The previous configuration is cleared first so that a module from an earlier row cannot
    // linger; find_module gives a negative index when "m" is missing.
    reset_daemon_config();
    EXPECT_EQ(load_config(conf("korvod.conf", "[m]\n" + lines).c_str(), false), 1);
    int m = find_module("m");
    EXPECT_GE(m, 0);
    return m;
  }

  // The daemon side against a client thread: the thread reads the
  // challenge line and answers with "user response" for password under
  // digest, or with raw_line when it is set.
  daemon_run run(int module, const std::string& user, const std::string& password,
                 int digest = DIGEST_MD5, const char* raw_line = nullptr) {
    // to_daemon carries the client's answer and from_daemon carries the challenge; each is named
    // for its direction as seen from the daemon.
    pipe_pair to_daemon, from_daemon;
    std::string sent;
    // The thread captures by reference; sent is only read after join, so the two threads never
    // touch it at the same time.
    std::thread client([&] {
      std::string line;
      char c;
      // Reading one byte at a time stops exactly at the newline and consumes nothing beyond the
      // challenge line.
      while (sys::read(from_daemon.r, &c, 1) == 1) {
        sent += c;
        if (c == '\n') break;
      }
      // When the daemon refuses before sending a full line (e.g. a digest refusal), the client
      // answers nothing and only closes its end.
      if (!sent.empty() && sent.back() == '\n') {
        // For a 41-character line this takes substr(18, 41 - 1 - 18) = the 22 characters between
        // the leader and the newline.
        std::string challenge = sent.substr(std::strlen(LEADER), sent.size() - 1 - std::strlen(LEADER));
        line = raw_line ? raw_line : user + " " + response(digest, password.c_str(), challenge) + "\n";
        write_all(to_daemon.w, line);
      }
      // Closing gives the daemon end of file, so its read of the answer returns instead of waiting
      // forever when nothing was written.
      to_daemon.close_w();
    });
    daemon_run r;
    r.user = check_module_auth(to_daemon.r, from_daemon.w, module, "client.example", "10.0.0.7",
                               LEADER);
    // Closed only after the daemon returns, so a client still waiting for a newline sees end of
    // file and join cannot hang.
    from_daemon.close_w();
    client.join();
    r.sent = sent;
    return r;
  }
};

TEST_F(DaemonAuth, Decisions) {
  std::string secrets = write_secrets();
  struct row {
    const char* auth_users;
    const char* user;
    const char* password;
    const char* admitted;  // null: refused
    const char* reason;    // the end of the failure log line
    // -1 means the flag must stay as it was; each row runs from both starting values, so -1 rows
    // prove the flag is not touched.
    int read_only;         // expected flag afterwards (it starts true)
  };
  // From the rows: "ro"/"rw" markers are matched on their first two letters in any case ("Rox",
  // "RWX"), a lone "r" changes nothing, and any marker starting with d or D denies.
  const row rows[] = {
      {"joe", "joe", "pw1", "joe", nullptr, -1},
      // Patterns and secrets lookups are both case-sensitive.
      {"joe", "Joe", "pw1", nullptr, "for Joe: no matching rule", -1},
      {"J*", "Joe", "pw1", nullptr, "for Joe: secret not found", -1},
      {"joe", "joe", "pw2", nullptr, "for joe: password mismatch", -1},
      {"joe", "joe", "", nullptr, "for joe: password mismatch", -1},
      {"joe:ro", "joe", "pw2", nullptr, "for joe: password mismatch", -1},
      // The first matching rule decides, markers by their first letters.
      {"joe:ro smith", "joe", "pw1", "joe", nullptr, 1},
      {"joe:Rox joe:rw", "joe", "pw1", "joe", nullptr, 1},
      {"joe:rw", "joe", "pw1", "joe", nullptr, 0},
      {"joe:RWX", "joe", "pw1", "joe", nullptr, 0},
      {"smith:r joe:rw", "smith", "pw3", "smith", nullptr, -1},
      {"*:deny", "joe", "pw1", nullptr, "for joe: denied by rule", -1},
      {"joe:rw *:d", "ann", "last line without end", nullptr, "for ann: denied by rule", -1},
      {"j?e:rw,*:D", "ann", "x", nullptr, "for ann: denied by rule", -1},
      {"*", "ann", "last line without end", "ann", nullptr, -1},
      // Without a leading comma a space separates tokens; with one only
      // commas do, and each token is trimmed.
      {"joe smith:ro", "smith", "pw3", "smith", nullptr, 1},
      {"joe smith:ro", "joe", "pw1", "joe", nullptr, -1},
      {",joe smith:ro", "smith", "pw3", nullptr, "for smith: no matching rule", -1},
      {",joe smith:ro", "joe", "pw1", nullptr, "for joe: no matching rule", -1},
      {" , joe ,  smith:ro ,", "smith", "pw3", "smith", nullptr, 1},
      {",\tann,joe", "joe", "pw1", "joe", nullptr, -1},
      // Group secrets are not user entries; '#' names are refused.
      {"*", "@staff", "grp", nullptr, "for @staff: secret not found", -1},
      {"*", "#x", "pw4", nullptr, "for #x: invalid username", -1},
  };
  for (const row& r : rows) {
    int m = load_module(std::string("auth users = ") + r.auth_users + "\nsecrets file = " + secrets +
                        "\n" + NO_STRICT_MODES);
    // Starting from both false and true shows whether a rule set the flag, cleared it or left it
    // alone.
    for (bool start_ro : {false, true}) {
      SCOPED_TRACE(std::string(r.auth_users) + " / " + r.user + (start_ro ? " / ro" : " / rw"));
      reset_daemon_connection();
      daemon_conn.read_only = start_ro;
      // The client answers with MD5 by default, so successes also show that MD5 is chosen from
      // this list.
      daemon_conn.peer_digests = "md5 md4";
      daemon_test::captured().clear();
      daemon_run got = run(m, r.user, r.password);
      EXPECT_EQ(got.sent.rfind(LEADER, 0), 0u) << got.sent;
      // Leader, a 22-character MD5 challenge and the newline: 18 + 22 + 1 = 41 characters.
      EXPECT_EQ(got.sent.size(), std::strlen(LEADER) + 22 + 1);
      if (r.admitted) {
        ASSERT_TRUE(got.user.has_value()) << daemon_test::all_messages();
        EXPECT_EQ(*got.user, r.admitted);
        // An admission logs nothing at all.
        EXPECT_EQ(daemon_test::all_messages(), "");
      } else {
        EXPECT_FALSE(got.user.has_value());
        EXPECT_EQ(daemon_test::all_messages(),
                  std::string("auth failed on module m from client.example (10.0.0.7) ") +
                      r.reason + "\n");
      }
      // Rows with -1 expect the starting value; the others expect 1 as true and 0 as false.
      EXPECT_EQ(daemon_conn.read_only, r.read_only < 0 ? start_ro : r.read_only == 1);
    }
  }
}

TEST_F(DaemonAuth, ResponsesThatAreAlmostRight) {
  std::string secrets = write_secrets();
  int m = load_module("auth users = joe\nsecrets file = " + secrets + "\n" + NO_STRICT_MODES);
  daemon_conn.peer_digests = "md5";
  // A prefix, an extension, and the right text under the other digest.
  struct row {
    int cut;  // characters taken off (negative: added)
    int digest;
  };
  // Cutting 1 leaves 21 characters, cutting 21 leaves 1, -1 gives 23, and the last row is the
  // right password under MD4 while only md5 was offered.
  const row rows[] = {{1, DIGEST_MD5}, {21, DIGEST_MD5}, {-1, DIGEST_MD5}, {0, DIGEST_MD4}};
  for (const row& r : rows) {
    pipe_pair to_daemon, from_daemon;
    std::thread client([&] {
      std::string line;
      char c;
      while (sys::read(from_daemon.r, &c, 1) == 1 && c != '\n') line += c;
      std::string resp = response(r.digest, "pw1", line.substr(std::strlen(LEADER)));
      if (r.cut > 0) resp.resize(resp.size() - (size_t)r.cut);
      if (r.cut < 0) resp += "A";
      write_all(to_daemon.w, "joe " + resp + "\n");
    });
    daemon_test::captured().clear();
    // The daemon always sends its challenge here, so the client's read ends at the newline without
    // closing from_daemon.
    auto user = check_module_auth(to_daemon.r, from_daemon.w, m, "h", "a", LEADER);
    client.join();
    EXPECT_FALSE(user.has_value()) << r.cut;
    // Only the tail is checked because the prefix names the client "h" and "a".
    EXPECT_NE(daemon_test::all_messages().find("for joe: password mismatch"), std::string::npos);
  }
}

TEST_F(DaemonAuth, FailuresBeforeAnyRuleIsConsulted) {
  std::string secrets = write_secrets();
  const std::string sf = "secrets file = " + secrets + "\n" + NO_STRICT_MODES;
  // A secrets file that does not exist gets the same log as having no secrets file setting at all.
  const std::string missing = "secrets file = " + (dir / "absent") + "\n";
  const char* prefix = "auth failed on module m from client.example (10.0.0.7)";
  // lines: the module's settings; peer: the client's greeting list and
  // digest: what the client then answers with; raw_line: an answer in place
  // of the computed one.
  struct expanded {
    std::string lines;
    const char* peer;
    int digest;
    const char* raw_line;
    bool admitted;
    std::string log;
  };
  // A raw_line of "" sends nothing but still closes the pipe, so the daemon reads end of file and
  // sees no valid answer; a line without a space is refused the same way.
  const expanded rows[] = {
      {"auth users = joe\n", "md5", DIGEST_MD5, nullptr, false, std::string(prefix) + " for joe: no secrets file\n"},
      {"auth users = joe\n" + missing, "md5", DIGEST_MD5, nullptr, false,
       std::string(prefix) + " for joe: no secrets file\n"},
      {"auth users = joe\n" + sf, "md5", DIGEST_MD5, "joe-without-space\n", false,
       std::string(prefix) + ": invalid challenge response\n"},
      {"auth users = joe\n" + sf, "md5", DIGEST_MD5, "", false,
       std::string(prefix) + ": invalid challenge response\n"},
      // The required digest against what the client offers.
      {"auth users = joe\nauth digest = md5\n" + sf, "md4", DIGEST_MD4, nullptr, false,
       std::string(prefix) + ": negotiated auth digest md4 is weaker than the required 'auth digest = md5'\n"},
      {"auth users = joe\nauth digest = md4\n" + sf, "md4", DIGEST_MD4, nullptr, true, ""},
      {"auth users = joe\nauth digest = md4\n" + sf, "md5 md4", DIGEST_MD5, nullptr, true, ""},
      {"auth users = joe\nauth digest = MD5\n" + sf, "md4 md5", DIGEST_MD5, nullptr, true, ""},
      {"auth users = joe\nauth digest = sha1\n" + sf, "md5", DIGEST_MD5, nullptr, false,
       std::string(prefix) +
           ": the configured 'auth digest = sha1' is not a supported digest on this build\n"},
  };
  for (const expanded& r : rows) {
    SCOPED_TRACE(r.lines + " / " + r.peer);
    int m = load_module(r.lines);
    reset_daemon_connection();
    daemon_conn.peer_digests = r.peer;
    daemon_test::captured().clear();
    daemon_run got = run(m, "joe", "pw1", r.digest, r.raw_line);
    // The rows show that a stronger offered digest (md5 against "auth digest = md4") is admitted,
    // that the digest name is matched in any case, and that a weaker one is refused.
    EXPECT_EQ(got.user.has_value(), r.admitted);
    EXPECT_EQ(daemon_test::all_messages(), r.log);
    // Digest refusals come before the challenge.
    bool digest_refusal = r.log.find("digest") != std::string::npos;
    EXPECT_EQ(got.sent.empty(), digest_refusal) << got.sent;
  }
}

// to_daemon is never written to, since without "auth users" the daemon neither sends nor reads
// anything.
TEST_F(DaemonAuth, NoAuthUsersMeansNoDialogue) {
  int m = load_module("path = /tmp\n");
  pipe_pair to_daemon, from_daemon;
  auto user = check_module_auth(to_daemon.r, from_daemon.w, m, "h", "a", LEADER);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, "");
  // Closing the write end lets read_all return, and the empty result shows that no leader or
  // challenge was written.
  from_daemon.close_w();
  EXPECT_EQ(read_all(from_daemon.r), "");
}

TEST_F(DaemonAuth, StrictModes) {
  std::string secrets = write_secrets();
  // Both modes are tried because a file system without permission bits may report either one for
  // every file.
  if (!mode_sticks(secrets, 0644) || !mode_sticks(secrets, 0600))
    GTEST_SKIP() << "this file system keeps no permission bits for others (Wine)";
  struct row {
    uint32_t mode;
    bool strict;
    bool admitted;
  };
  // 0602 is refused like 0644: under strict modes, write access for others counts as well as read
  // access.
  const row rows[] = {{0644, true, false}, {0644, false, true}, {0600, true, true}, {0602, true, false}};
  for (const row& r : rows) {
    // Asserted before loading, so a mode that did not stick stops the case instead of testing the
    // wrong file.
    ASSERT_TRUE(mode_sticks(secrets, r.mode));
    int m = load_module("auth users = joe\nsecrets file = " + secrets +
                        (r.strict ? "\nstrict modes = yes\n" : "\nstrict modes = no\n"));
    reset_daemon_connection();
    daemon_conn.peer_digests = "md5";
    daemon_test::captured().clear();
    daemon_run got = run(m, "joe", "pw1");
    SCOPED_TRACE(r.mode);
    EXPECT_EQ(got.user.has_value(), r.admitted);
    if (!r.admitted) {
      // The mode warning comes first, then the auth failure with the reason "ignoring secrets
      // file".
      EXPECT_EQ(daemon_test::all_messages(),
                "secrets file must not be other-accessible (see strict modes option)\n"
                "auth failed on module m from client.example (10.0.0.7) for joe: ignoring secrets "
                "file\n");
    }
  }
}

TEST_F(DaemonAuth, GroupRules) {
  std::string me;
  std::vector<std::string> groups;
  // ENOSYS from the probe means group membership cannot be read at all; any other result goes on
  // to the real groups below.
  if (sys::user_group_names("someone", &groups) < 0 && errno == ENOSYS) {
    // Where group membership cannot be read, group rules are skipped.
    std::string secrets = conf("secrets", "someone:pw\n");
    sys::chmod(secrets.c_str(), 0600);
    // "@*" would match any group, yet with no group lookup nothing matches and the user is
    // refused.
    int m = load_module("auth users = @*\nsecrets file = " + secrets + "\nstrict modes = no\n");
    daemon_conn.peer_digests = "md5";
    daemon_run got = run(m, "someone", "pw");
    EXPECT_FALSE(got.user.has_value());
    EXPECT_EQ(daemon_test::all_messages(),
              "your computer doesn't support getgrouplist(), so no @group authorization is "
              "possible.\n"
              "auth failed on module m from client.example (10.0.0.7) for someone: no matching "
              "rule\n");
    return;
  }
  // Group rules need real group names, so the running user and its own groups are used.
  bool have_me = sys::user_name_by_id(sys::getuid(), &me);
  if (!have_me || sys::user_group_names(me.c_str(), &groups) < 0 || groups.empty())
    GTEST_SKIP() << "the running user has no named groups";
  std::string secrets = conf("secrets", me + ":pw\n");
  sys::chmod(secrets.c_str(), 0600);
  struct row {
    std::string rules;
    bool admitted;
    bool read_only;
  };
  // A group rule that does not match falls through to the next rule; "@*:deny" denies before the
  // user rule gets a chance.
  const row rows[] = {
      {"@" + groups.front() + ":ro", true, true},
      {"@" + groups.back(), true, false},
      {"@no-such-group-" + me + " " + me + ":ro", true, true},
      {"@no-such-group-" + me, false, false},
      {"@*:deny " + me, false, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.rules);
    int m = load_module("auth users = " + c.rules + "\nsecrets file = " + secrets +
                        "\nstrict modes = no\n");
    reset_daemon_connection();
    daemon_conn.peer_digests = "md5";
    daemon_test::captured().clear();
    daemon_run got = run(m, me, "pw");
    EXPECT_EQ(got.user.has_value(), c.admitted) << daemon_test::all_messages();
    EXPECT_EQ(daemon_conn.read_only, c.read_only);
    // Where group lookup works, the missing-getgrouplist warning must never appear.
    EXPECT_EQ(daemon_test::all_messages().find("getgrouplist"), std::string::npos);
  }
}

// ---- the client side --------------------------------------------------------------------

class ClientAuth : public AuthTest {
 protected:
  // KORVO_PASSWORD is cleared on both sides so a value set in one case cannot leak into the next.
  void SetUp() override {
    AuthTest::SetUp();
    sys::unsetenv("KORVO_PASSWORD");
  }
  void TearDown() override {
    sys::unsetenv("KORVO_PASSWORD");
    AuthTest::TearDown();
  }
  // The line answer_auth_challenge sends.
  std::string answer(const char* user, const char* challenge) {
    // Closing the write end after the answer lets read_all return at end of file.
    pipe_pair p;
    answer_auth_challenge(p.w, user, challenge);
    p.close_w();
    return read_all(p.r);
  }
  void use_password_file(const std::string& path) {
    // settings.password_file keeps only a pointer, so the string lives in this member for as long
    // as the fixture does.
    password_file_ = path;
    settings.password_file = password_file_.data();
  }
  std::string password_file_;
};

TEST_F(ClientAuth, PasswordFiles) {
  struct row {
    const char* content;
    uint32_t mode;
    const char* password;  // the password answered with, or null: exits
    const char* message;   // start of the error when it exits
  };
  // From the rows: only the first line counts, "\r\n" and a lone "\r" both end the password, a
  // leading empty line or an empty file gives no password, and 0400 is accepted.
  const row rows[] = {
      {"pw1\nsecond line", 0600, "pw1", nullptr},
      {"pw1\r\n", 0600, "pw1", nullptr},
      {"pass word\rrest", 0400, "pass word", nullptr},
      {"\npw1\n", 0600, nullptr, "ERROR: failed to read a password from "},
      {"", 0600, nullptr, "ERROR: failed to read a password from "},
      {"pw1\n", 0644, nullptr, "ERROR: password file must not be other-accessible\n"},
      {"pw1\n", 0602, nullptr, "ERROR: password file must not be other-accessible\n"},
  };
  daemon_conn.peer_digests = "md5 md4";
  int ran = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    std::string path = conf("pass", r.content);
    // Rows whose mode cannot be set are skipped and not counted, so ran stays 0 where no row could
    // run.
    if (!mode_sticks(path, r.mode)) {
      // Without permission bits every file looks the same.
      continue;
    }
    ran++;
    use_password_file(path);
    if (r.password) {
      EXPECT_EQ(answer("joe", "chal"), "joe " + response(DIGEST_MD5, r.password, "chal") + "\n");
    } else {
      std::string sent_path = dir / "sent";
      EXPECT_EXIT(
          {
            logs.send_to_generator = nullptr;  // errors to standard error
            int fd = sys::open(sent_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0600);
            answer_auth_challenge(fd, "joe", "chal");
          },
          ::testing::ExitedWithCode(EXIT_SYNTAX), r.message);
      // Nothing was sent before the process ended.
      if (test_support::exists(sent_path)) {
        EXPECT_EQ(test_support::read_file(sent_path), "");
      }
    }
  }
  // A password file that cannot be opened also exits with the syntax code, before anything is
  // sent.
  use_password_file(dir / "absent");
  EXPECT_EXIT(
      {
        logs.send_to_generator = nullptr;
        answer("joe", "chal");
      },
      ::testing::ExitedWithCode(EXIT_SYNTAX),
              "could not open password file .*absent");
  // The skip comes last so the missing-file case above runs even on file systems without
  // permission bits.
  if (!ran) GTEST_SKIP() << "this file system keeps no permission bits for others (Wine)";
}

TEST_F(ClientAuth, SourcesUserAndDigest) {
  sys::setenv("KORVO_PASSWORD", "from env");
  daemon_conn.peer_digests = "md5 md4";
  EXPECT_EQ(answer("joe", "c1"), "joe " + response(DIGEST_MD5, "from env", "c1") + "\n");
  // An empty and a null user both go out as "nobody".
  EXPECT_EQ(answer("", "c1"), "nobody " + response(DIGEST_MD5, "from env", "c1") + "\n");
  EXPECT_EQ(answer(nullptr, "c1"), "nobody " + response(DIGEST_MD5, "from env", "c1") + "\n");
  // With only md4 offered, the client answers with MD4.
  daemon_conn.peer_digests = "md4";
  EXPECT_EQ(answer("joe", "c1"), "joe " + response(DIGEST_MD4, "from env", "c1") + "\n");
  // A password file wins over the environment (where the file can be made
  // private; PasswordFiles covers the rest).
  std::string path = conf("pass", "from file\n");
  // Without private modes the password file would end the process, so the rest is left out here.
  if (!mode_sticks(path, 0600)) return;
  use_password_file(path);
  daemon_conn.peer_digests = "md5";
  EXPECT_EQ(answer("joe", "c2"), "joe " + response(DIGEST_MD5, "from file", "c2") + "\n");
}

TEST_F(ClientAuth, PasswordFromStandardInput) {
  SKIP_WITHOUT_FORK();
  struct row {
    const char* input;
    int exit;
  };
  // Only the first line of standard input is the password; empty input ends the child with the
  // syntax code and nothing sent.
  const row rows[] = {{"typed pw\nmore\n", 0}, {"", EXIT_SYNTAX}};
  for (const row& r : rows) {
    pipe_pair in, out;
    write_all(in.w, r.input);
    // The input is written and closed before the child starts, so the child's read sees end of
    // file after it.
    in.close_w();
    int pid = proto_test::start_child([&] {
      // The pipe becomes the child's standard input, which "-" then reads.
      sys::dup2(in.r, 0);
      settings.password_file = (char*)"-";
      daemon_conn.peer_digests = "md5";
      answer_auth_challenge(out.w, "joe", "c3");
    });
    // The parent closes its own write end, so read_all ends once the child has exited or closed
    // its copy.
    out.close_w();
    std::string sent = read_all(out.r);
    EXPECT_EQ(proto_test::wait_child_for(pid, 20), r.exit);
    EXPECT_EQ(sent, r.exit ? "" : "joe " + response(DIGEST_MD5, "typed pw", "c3") + "\n");
  }
}

}  // namespace
