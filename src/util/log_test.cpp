// Escaping, number formatting, itemized strings and log-format expansion.
#include "src/util/log.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Each test starts and ends from reset process state, so settings a test changes, such as
// preserve_mtimes, do not leak into the next.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
};

// Covers each branch of the default mode: printable ASCII and tab, control bytes, accepted and
// rejected UTF-8, the backslash rule, and the eight_bit pass-through in the last case.
TEST_F(LogTest, EscapesUntrustedBytes) {
  struct Case {
    std::string in;
    bool eight_bit;
    std::string out;
  } cases[] = {
      {"plain name.txt", false, "plain name.txt"},
      {"tab\there", false, "tab\there"},
      {"new\nline", false, "new\\#012line"},
      {"esc\x1b[0m", false, "esc\\#033[0m"},
      {"del\x7f", false, "del\\#177"},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},          // well-formed UTF-8
      {"lone\xe9", false, "lone\\#351"},              // a lone Latin-1 byte
      {"\xc2\x85", false, "\\#302\\#205"},            // U+0085 is below 160
      {"\xc0\xaf", false, "\\#300\\#257"},            // overlong '/'
      {"\xed\xa0\x80", false, "\\#355\\#240\\#200"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\\#364\\#220\\#200\\#200"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", false, "\xf0\x9f\x98\x80"},          // emoji
      {"back\\#123slash", false, "back\\#134#123slash"},
      {"back\\#12x", false, "back\\#12x"},  // not three digits: no ambiguity
      {"lone\xe9", true, "lone\xe9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_text(c.in, c.eight_bit), c.out) << c.in;
}

TEST_F(LogTest, LogFileEscapesOnlyControlBytes) {
  // In control-only mode the lone high byte and the "\#123" text pass unchanged; only the byte 1
  // is escaped.
  EXPECT_EQ(escape_text("a\x01\xe9\\#123", false, true), "a\\#001\xe9\\#123");
}

// Example: 123456789012 at level 2 divides by 1000 three times to 123.456789 with u = 2, three
// digits so no decimals, "123G"; 1536 at level 3 is 1.5, "1.50Ki".
TEST_F(LogTest, FormatsCounts) {
  struct Case {
    int64_t n;
    int level;
    const char* suffix;
    const char* out;
  } cases[] = {
      {0, 0, nullptr, "0"},
      {1234567, 0, nullptr, "1234567"},
      {1234567, 1, nullptr, "1,234,567"},
      {123, 1, nullptr, "123"},
      {1234, 1, nullptr, "1,234"},
      {-1234567, 1, nullptr, "-1,234,567"},
      {1234567, 2, nullptr, "1.23M"},
      {1234567, 3, nullptr, "1.18Mi"},
      {1536, 3, nullptr, "1.50Ki"},
      {999, 2, nullptr, "999"},
      {1000, 2, nullptr, "1.00K"},
      {99999, 2, nullptr, "100.0K"},
      {12345, 2, nullptr, "12.3K"},
      {123456789012, 2, nullptr, "123G"},
      {1234, 1, "B", "1,234B"},
      {-2048, 3, nullptr, "-2.00Ki"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(format_count(c.n, c.level, c.suffix), c.out) << c.n << " level " << c.level;
}

// All four pointers are read after the fourth call, which holds only because each came from a
// different rotating buffer.
TEST_F(LogTest, FourNumbersCanShareOneMessage) {
  const char* a = format_count(1, 0);
  const char* b = format_count(2, 0);
  const char* c = format_count(3, 0);
  const char* d = format_count(4, 0);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "2");
  EXPECT_STREQ(c, "3");
  EXPECT_STREQ(d, "4");
}

TEST_F(LogTest, FormatsReals) {
  // Below 1000 the value prints plainly even at level 1.
  EXPECT_STREQ(format_real(12.345, 1, 2), "12.35");
  EXPECT_STREQ(format_real(1234567.5, 1, 2), "1,234,567.50");
  EXPECT_STREQ(format_real(1234567.5, 0, 1), "1234567.5");
  // A scaled number keeps its own two decimals and unit only.
  EXPECT_STREQ(format_real(4000000.0, 2, 2), "4.00M");
  // 1536.0 at level 3 scales to "1.50Ki", which ends in a letter, so the ".00" fraction is
  // dropped.
  EXPECT_STREQ(format_real(1536.0, 3, 2), "1.50Ki");
}

// One case per file type, and each special bit both with and without its execute bit.
TEST_F(LogTest, PermissionText) {
  struct Case {
    uint32_t mode;
    const char* out;
  } cases[] = {
      {sys::IFREG | 0644, "-rw-r--r--"},
      {sys::IFDIR | 0755, "drwxr-xr-x"},
      {sys::IFLNK | 0777, "lrwxrwxrwx"},
      {sys::IFREG | 04755, "-rwsr-xr-x"},
      {sys::IFREG | 04644, "-rwSr--r--"},
      {sys::IFREG | 02710, "-rwx--s---"},
      {sys::IFDIR | 01777, "drwxrwxrwt"},
      {sys::IFDIR | 01776, "drwxrwxrwT"},
      {sys::IFIFO | 0600, "prw-------"},
      {sys::IFCHR | 0600, "crw-------"},
      {sys::IFBLK | 0600, "brw-------"},
      {sys::IFSOCK | 0600, "srw-------"},
  };
  char buf[11];
  for (const auto& c : cases) {
    permission_text(buf, c.mode);
    EXPECT_STREQ(buf, c.out);
  }
}

// Covers the update letter for each direction, each type letter, attribute letters, the symlink
// rules that hide the checksum bit, and the '+', '?' and space fills.
TEST_F(LogTest, ItemizedStrings) {
  // With times preserved a changed mtime shows 't'; the check after the loop turns this off to get
  // 'T'.
  settings.preserve_mtimes = 1;
  struct Case {
    const char* op;
    uint32_t mode;
    uint32_t flags;
    bool missing;
    const char* out;
  } cases[] = {
      {"recv", sys::IFREG, CHG_DATA | CHG_NEW, false, ">f+++++++++"},
      {"send", sys::IFREG, CHG_DATA | CHG_NEW, false, "<f+++++++++"},
      {"recv", sys::IFREG, CHG_DATA | CHG_SIZE | CHG_MTIME, false, ">f.st......"},
      {"recv", sys::IFREG, CHG_DATA | CHG_SUM, false, ">fc........"},
      {"recv", sys::IFDIR, CHG_LOCAL | CHG_NEW, false, "cd+++++++++"},
      {"recv", sys::IFDIR, 0, false, ".d         "},
      {"recv", sys::IFREG, CHG_PERMS | CHG_OWNER | CHG_GROUP, false, ".f...pog..."},
      {"recv", sys::IFLNK, CHG_LOCAL | CHG_SUM | CHG_MTIME, false, "cL..t......"},
      {"recv", sys::IFLNK, CHG_MTIME | CHG_TIME_FAILED, false, ".L..T......"},
      {"recv", sys::IFREG, CHG_LOCAL | CHG_XNAME_FOLLOWS, false, "hf         "},
      {"recv", sys::IFCHR, CHG_ATIME | CHG_CRTIME, false, ".D......b.."},
      {"recv", sys::IFIFO, CHG_ATIME, false, ".S......u.."},
      {"recv", sys::IFREG, 0, true, ".f?????????"},
      {"del.", sys::IFREG, CHG_GONE, false, "*deleting  "},
  };
  for (const auto& c : cases) {
    // A fresh default item per case, so only mode, flags and missing vary.
    log_item item;
    item.mode = c.mode;
    item.item_flags = c.flags;
    item.missing = c.missing;
    EXPECT_EQ(itemize_string(c.op, item), c.out) << c.out;
  }
  settings.preserve_mtimes = 0;
  log_item item;
  item.mode = sys::IFREG;
  item.item_flags = CHG_MTIME;
  EXPECT_EQ(itemize_string("recv", item), ".f..T......");
}

TEST_F(LogTest, ExpandsLogFormats) {
  // No host, module or time, gid -1, and a null checksum of length 4, so the cases show defaults
  // and escapes left as written.
  log_item item;
  item.name = "dir/file";
  item.mode = sys::IFREG | 0640;
  item.size = 1234567;
  item.uid = 42;
  item.gid = -1;
  item.checksum_hex_len = 4;
  struct Case {
    const char* fmt;
    const char* out;
  } cases[] = {
      {"%n", "dir/file\n"},
      {"%f", "dir/file\n"},
      {"%l", "1234567\n"},
      {"%'l", "1,234,567\n"},
      {"%''l", "1.23M\n"},
      {"%'''l", "1.18Mi\n"},
      {"[%-10n]", "[dir/file  ]\n"},
      {"[%10n]", "[  dir/file]\n"},
      {"%B", "rw-r-----\n"},
      {"%U %G", "42 DEFAULT\n"},
      {"%o", "recv\n"},
      {"100%%", "100%\n"},
      {"%x stays", "%x stays\n"},
      {"end %", "end %\n"},
      {"[%C]", "[    ]\n"},
      {"%m %a", "%m %a\n"},  // daemon values are not available here
      {"%L|", "|\n"},
  };
  // Reused across cases; expand_log_format clears it each time.
  std::string out;
  for (const auto& c : cases) {
    ASSERT_TRUE(expand_log_format(&out, c.fmt, "recv", item));
    EXPECT_EQ(out, c.out) << c.fmt;
  }
  // A symlink with a target gets " -> target" from %L; a directory then gets a trailing slash from
  // %n.
  item.mode = sys::IFLNK | 0777;
  item.link_target = "target";
  ASSERT_TRUE(expand_log_format(&out, "%n%L", "recv", item));
  EXPECT_EQ(out, "dir/file -> target\n");
  item.mode = sys::IFDIR | 0755;
  ASSERT_TRUE(expand_log_format(&out, "%n", "recv", item));
  EXPECT_EQ(out, "dir/file/\n");
}

TEST_F(LogTest, FindsEscapes) {
  EXPECT_TRUE(format_has_escape("%i %n", 'i'));
  EXPECT_TRUE(format_has_escape("%'-10l", 'l'));
  EXPECT_FALSE(format_has_escape("%%i", 'i'));
  EXPECT_FALSE(format_has_escape("%n", 'i'));
  EXPECT_FALSE(format_has_escape(nullptr, 'i'));
}

#ifndef _WIN32
// 1025 bytes is one past the limit, so the expansion ends the process with the error text on
// standard error.
TEST_F(LogTest, OverlongFormatEndsTheRun) {
  std::string fmt(1025, 'x');
  log_item item;
  std::string out;
  EXPECT_EXIT(expand_log_format(&out, fmt.c_str(), "recv", item), ::testing::ExitedWithCode(13),
              "log-format string is WAY too long!");
}

// 6000 characters overflow the 5120-byte message buffer, so the line ends in "[...]"; the child
// flushes and exits 0 so its output can be matched.
TEST_F(LogTest, LongMessagesAreCut) {
  EXPECT_EXIT(
      {
        std::string big(6000, 'y');
        msg_printf(LC_ERROR, "%s\n", big.c_str());
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "y\\[\\.\\.\\.\\]");
}
#endif

TEST_F(LogTest, TimeText) {
  // A date is 19 characters whatever the zone, but so is "(time out of range)"; the '/' at index 4
  // is what shows a date was produced.
  EXPECT_EQ(time_text(0).size(), 19u);
  EXPECT_EQ(time_text(0)[4], '/');
}

}  // namespace
