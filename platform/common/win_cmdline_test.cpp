// Windows command-line quoting and remote-shell lookup rules.
#include "platform/common/win_cmdline.h"

#include <gtest/gtest.h>

namespace {

using sys::cmdline::quote_arg;

// What the C runtime's parser makes of one quoted argument (the rules the
// quoting must undo): backslashes are literal unless they precede a quote.
std::string parse_one(const std::string& s) {
  std::string out;
  bool in_quotes = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t bs = 0;
    while (i < s.size() && s[i] == '\\') {
      bs++;
      i++;
    }
    // A run of n backslashes before a quote yields n/2 backslashes. An odd n makes the quote
    // literal, and an even n opens or closes quoting. For example, three backslashes and a quote
    // give one backslash and a literal quote.
    if (i < s.size() && s[i] == '"') {
      out.append(bs / 2, '\\');
      if (bs % 2) {
        out += '"';
      } else {
        in_quotes = !in_quotes;
      }
      i++;
    } else {
      // Backslashes without a following quote are copied unchanged, so quote_arg need not double
      // them there.
      out.append(bs, '\\');
      if (i < s.size()) out += s[i++];
    }
  }
  // An open quote left at the end means quote_arg produced an unterminated argument; the failure
  // message shows the input.
  EXPECT_FALSE(in_quotes) << s;
  return out;
}

TEST(WinCmdline, QuotesWhatTheParserWouldSplitOrEat) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_arg(c.in), c.out) << c.in;
    // Each case is checked twice: against the exact expected text, and by parsing it back, which
    // must return the original argument.
    EXPECT_EQ(parse_one(quote_arg(c.in)), c.in) << c.in;
  }
  // The empty argument comes out as two quotes, so it still counts as an argument after splitting.
  EXPECT_EQ(sys::cmdline::join_args({"ssh", "-l", "a b", ""}), "ssh -l \"a b\" \"\"");
}

TEST(WinCmdline, BatchProgramsGetInterpreterQuotingOrAreRefused) {
  EXPECT_TRUE(sys::cmdline::is_batch_program("C:\\x\\wrap.BAT"));
  EXPECT_TRUE(sys::cmdline::is_batch_program("w.cmd"));
  EXPECT_FALSE(sys::cmdline::is_batch_program("ssh.exe"));
  std::string out, bad;
  // Inside the interpreter's quotes '&' and '|' pass through as they are, and the trailing
  // backslash of "d\" is doubled as in quote_arg.
  ASSERT_TRUE(sys::cmdline::batch_command_line("C:\\Windows\\system32\\cmd.exe", "C:\\w.bat",
                                               {"host", "a&b|c", "d\\"}, &out, &bad));
  EXPECT_EQ(out,
            "C:\\Windows\\system32\\cmd.exe /d /v:off /s /c \"\"C:\\w.bat\" \"host\" \"a&b|c\" "
            "\"d\\\\\"\"");
  // Each word holds a percent sign, a double quote, a newline or a carriage return, which the
  // interpreter would still act on inside quotes. The refusal names that argument in bad, and
  // interpreter_quote refuses the same words.
  const char* refused[] = {"100%", "%PATH%", "q\"uote", "line\nbreak", "cr\r"};
  for (const char* r : refused) {
    EXPECT_FALSE(sys::cmdline::batch_command_line("cmd.exe", "w.bat", {"ok", r}, &out, &bad)) << r;
    EXPECT_EQ(bad, r);
    EXPECT_FALSE(sys::cmdline::interpreter_quote(r, &out)) << r;
  }
  // Colons, dots and hyphens are ordinary characters inside the interpreter's quotes.
  ASSERT_TRUE(sys::cmdline::interpreter_quote("fe80::1.a-b", &out));
  EXPECT_EQ(out, "\"fe80::1.a-b\"");
}

TEST(WinCmdline, LookupNeverUsesTheCurrentDirectory) {
  std::vector<std::string> want = {"C:\\Windows\\System32", "D:/tools", "\\\\srv\\bin"};
  // The ".", empty, "bin" and "C:" entries are dropped, the quotes around D:/tools are removed,
  // and the share path is kept.
  EXPECT_EQ(sys::cmdline::search_dirs(".;C:\\Windows\\System32;;bin;\"D:/tools\";\\\\srv\\bin;C:"),
            want);
  EXPECT_TRUE(sys::cmdline::names_a_location("C:\\x\\ssh.exe"));
  EXPECT_TRUE(sys::cmdline::names_a_location("./ssh"));
  EXPECT_FALSE(sys::cmdline::names_a_location("ssh"));
  std::vector<std::string> c1 = {"ssh.com", "ssh.exe", "ssh.bat"};
  // Each PATHEXT extension is lowered and appended in the order given; a name that already has an
  // extension yields only itself.
  EXPECT_EQ(sys::cmdline::candidate_names("ssh", ".COM;.EXE;.BAT"), c1);
  std::vector<std::string> c2 = {"plink.exe"};
  EXPECT_EQ(sys::cmdline::candidate_names("plink.exe", ".COM;.EXE"), c2);
}

}  // namespace
