// Path translation and name mapping between POSIX and Windows forms.
#include "platform/common/win_names.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using sys::names::NAME_MAP_BASE;

// A conversion failure is recorded without stopping the test, and the partial result is returned.
std::u16string u16(const std::string& s) {
  std::u16string w;
  EXPECT_TRUE(sys::names::utf8_to_utf16(s, &w)) << s;
  return w;
}

std::string u8(const std::u16string& w) {
  std::string s;
  EXPECT_TRUE(sys::names::utf16_to_utf8(w, &s));
  return s;
}

// Paths are resolved against C:\work unless a test gives another directory.
std::u16string win(const char* posix, const std::u16string& cwd = u"C:\\work") {
  std::u16string out;
  EXPECT_EQ(sys::names::to_windows_path(posix, cwd, &out), 0) << posix;
  return out;
}

// The stored form of one character c: NAME_MAP_BASE + c as a single UTF-16 unit.
std::u16string mapped(char c) { return std::u16string(1, (char16_t)(NAME_MAP_BASE + c)); }

TEST(WinNames, Utf8RoundTripAndRejectsMalformed) {
  const char* good[] = {"", "abc", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const char* g : good) EXPECT_EQ(u8(u16(g)), g);
  // Each entry breaks a different rule of the strict decoder and must be refused.
  const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
  for (const char* b : bad) {
    std::u16string w;
    EXPECT_FALSE(sys::names::utf8_to_utf16(b, &w)) << b;
  }
  std::string s;
  // A high surrogate with nothing after it cannot form a pair.
  EXPECT_FALSE(sys::names::utf16_to_utf8(std::u16string(1, (char16_t)0xD800), &s));
}

TEST(WinNames, ToWindowsPathForms) {
  struct Case {
    const char* posix;
    std::u16string want;
  } cases[] = {
      {"/cygdrive/c", u"C:\\"},
      {"/cygdrive/c/", u"C:\\"},
      {"/cygdrive/d/x/y", u"D:\\x\\y"},
      {"/dev/null", u"NUL"},
      {"/dev/tty", u"CON"},
      {"rel/f", u"C:\\work\\rel\\f"},
      {"./a/./b", u"C:\\work\\a\\b"},
      {"/top", u"C:\\top"},
      {"//host/share/f", u"\\\\host\\share\\f"},
      {"/cygdrive/cx", u"C:\\cygdrive\\cx"},
  };
  // With cwd C:\work, "/top" lands on the root of drive C and "rel/f" under C:\work.
  // "/cygdrive/cx" is not a drive form and becomes a directory named cygdrive.
  for (const auto& c : cases) EXPECT_EQ(win(c.posix), c.want) << c.posix;
  // The root of a share cwd is "\\srv\sh", so an absolute path stays on that share.
  EXPECT_EQ(win("/top", u"\\\\srv\\sh\\dir"), u"\\\\srv\\sh\\top");
  std::u16string out;
  EXPECT_EQ(sys::names::to_windows_path(nullptr, u"C:\\", &out), EFAULT);
  EXPECT_EQ(sys::names::to_windows_path("", u"C:\\", &out), ENOENT);
  // A UTF-8 sequence cut short makes the whole translation fail with EILSEQ.
  EXPECT_EQ(sys::names::to_windows_path("bad\xC3", u"C:\\", &out), EILSEQ);
}

TEST(WinNames, PeerNamesCannotLeaveTheDirectory) {
  // Backslashes and colons in a name are name characters, never separators,
  // drive markers or share prefixes.
  struct Case {
    const char* name;
    std::u16string want;
  } cases[] = {
      {"..\\x", u"C:\\work\\.." + mapped('\\') + u"x"},
      {"C:\\x", u"C:\\work\\C" + mapped(':') + mapped('\\') + u"x"},
      {"\\\\host\\share\\x",
       u"C:\\work\\" + mapped('\\') + mapped('\\') + u"host" + mapped('\\') + u"share" +
           mapped('\\') + u"x"},
      {"C:", u"C:\\work\\C" + mapped(':')},
      {"d/a:b", u"C:\\work\\d\\a" + mapped(':') + u"b"},
  };
  // Every case stays under C:\work: "C:\x" becomes one name whose ':' and '\' are mapped, and
  // "d/a:b" splits only at '/'.
  for (const auto& c : cases) EXPECT_EQ(win(c.name), c.want) << c.name;
}

TEST(WinNames, ReservedAndDeviceNamesAreMappedReversibly) {
  struct Case {
    const char* name;
    std::u16string stored;
  } cases[] = {
      {"a:b", u"a" + mapped(':') + u"b"},
      {"q?*|<>\"", u"q" + mapped('?') + mapped('*') + mapped('|') + mapped('<') + mapped('>') +
                       mapped('"')},
      {"tab\tx", u"tab" + mapped('\t') + u"x"},
      {"CON", mapped('C') + u"ON"},
      {"nul.txt", mapped('n') + u"ul.txt"},
      {"Com7.tar.gz", mapped('C') + u"om7.tar.gz"},
      {"lpt1", mapped('l') + u"pt1"},
      {"aux .c", mapped('a') + u"ux .c"},
      {"trail.", u"trail" + mapped('.')},
      {"space ", u"space" + mapped(' ')},
      {"plain.txt", u"plain.txt"},
      {"CONSOLE", u"CONSOLE"},
      {"COM0", u"COM0"},
      {".", u"."},
      {"..", u".."},
  };
  for (const auto& c : cases) {
    std::u16string stored = sys::names::map_name_to_windows(u16(c.name));
    EXPECT_EQ(stored, c.stored) << c.name;
    // The stored form must turn back into the original name. CONSOLE and COM0 stay as given, and
    // "aux .c" counts as a device because spaces before the dot are ignored.
    EXPECT_EQ(u8(sys::names::map_name_from_windows(stored)), c.name);
  }
}

TEST(WinNames, LongPathsUseTheExtendedFormWithoutCollapsing) {
  std::string deep(300, 'a');
  // The 300 letters form one component after "\\?\C:\", which is 7 units long, hence 307.
  std::u16string w = win(("/cygdrive/c/" + deep).c_str());
  EXPECT_EQ(w.substr(0, 7), u"\\\\?\\C:\\");
  EXPECT_EQ(w.size(), 7 + 300u);
  std::u16string unc = win(("//srv/share/" + deep).c_str());
  // A share gets "\\?\UNC\" in place of its two leading backslashes.
  EXPECT_EQ(unc.substr(0, 18), u"\\\\?\\UNC\\srv\\share\\");
  // A relative long path is joined to the tracked directory, and ".." stays
  // a literal component instead of being folded away by the system.
  std::u16string rel = win(("../" + deep).c_str(), u"C:\\work\\sub");
  // The 20 units checked are the prefix, the tracked directory, the literal ".." and the first
  // letter.
  EXPECT_EQ(rel.substr(0, 20), u"\\\\?\\C:\\work\\sub\\..\\a");
  // Just below the limit nothing is added.
  std::string short_name(239 - 8, 'b');
  std::u16string s = win(short_name.c_str());
  EXPECT_EQ(s.size(), 239u);
  EXPECT_EQ(s.substr(0, 3), u"C:\\");
}

TEST(WinNames, ToPosixPathForms) {
  struct Case {
    std::u16string win;
    const char* posix;
  } cases[] = {
      {u"C:", "/cygdrive/c"},
      {u"C:\\", "/cygdrive/c/"},
      {u"c:\\x\\y", "/cygdrive/c/x/y"},
      {u"\\\\?\\D:\\long", "/cygdrive/d/long"},
      {u"\\??\\E:\\t", "/cygdrive/e/t"},
      {u"\\\\?\\UNC\\h\\s\\f", "//h/s/f"},
      {u"\\\\h\\s", "//h/s"},
      {u"rel\\a" + mapped(':') + u"b", "rel/a:b"},
      {u"x" + mapped('\\') + u"y", "x\\y"},
  };
  for (const auto& c : cases) {
    std::string out;
    // "C:" with no backslash yields no trailing slash, both extended prefixes are stripped, and a
    // mapped backslash comes back as a name character.
    EXPECT_EQ(sys::names::to_posix_path(c.win, &out), 0);
    EXPECT_EQ(out, c.posix);
  }
}

TEST(WinNames, LinkTargetsKeepRelativeFormAndMapNames) {
  std::u16string out;
  // A relative target keeps "..", splits only at '/', and maps the ':' inside a name.
  ASSERT_EQ(sys::names::link_target_to_windows("../a/b:c", u"C:\\w", &out), 0);
  EXPECT_EQ(out, u"..\\a\\b" + mapped(':') + u"c");
  ASSERT_EQ(sys::names::link_target_to_windows("..\\..\\x", u"C:\\w", &out), 0);
  EXPECT_EQ(out, u".." + mapped('\\') + u".." + mapped('\\') + u"x");
  // An absolute target goes through to_windows_path, so the drive form applies.
  ASSERT_EQ(sys::names::link_target_to_windows("/cygdrive/d/t", u"C:\\w", &out), 0);
  EXPECT_EQ(out, u"D:\\t");
  std::string back;
  // Reading back turns the mapped backslash into '\' without making it a separator.
  ASSERT_EQ(sys::names::link_target_from_windows(u".." + mapped('\\') + u"x", &back), 0);
  EXPECT_EQ(back, "..\\x");
}

}  // namespace
