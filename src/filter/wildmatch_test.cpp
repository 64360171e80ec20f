// Tests of the wildcard matcher: single texts, text lists, element selection.
#include "src/filter/wildmatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row of the single-text table: both strings go to glob_match, which must return match.
struct glob_case {
  const char* pattern;
  const char* text;
  bool match;
};

// Rows mostly pair a matching text with a refused one for each rule; the class rows cover ']' as a
// first member, '-' at either edge and after a range, escaped bounds, and a "[:" that does not
// open a class name.
const glob_case glob_cases[] = {
    // Plain characters and "?".
    {"abc", "abc", true},
    {"abc", "abd", false},
    {"abc", "ab", false},
    {"ab", "abc", false},
    {"", "", true},
    {"", "a", false},
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    {"???", "ab", false},
    // "*" stays inside one path element, "**" crosses "/".
    {"*.c", "main.c", true},
    {"*.c", "src/main.c", false},
    {"**.c", "src/main.c", true},
    {"*", "", true},
    {"*", "a/b", false},
    {"**", "a/b", true},
    {"src/*", "src/a", true},
    {"src/*", "src/a/b", false},
    {"src/**", "src/a/b", true},
    {"src/***", "src/a/b", true},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"*/x", "/x", true},
    {"*/x", "a/b/x", false},
    {"**/x", "a/b/x", true},
    {"a**z", "a/b/c/z", true},
    {"a*z", "a/z", false},
    {"*a", "bbb/a", false},
    {"**/*.c", "a/b/c.c", true},
    {"**/*.c", "a/b/c.h", false},
    // Classes.
    {"[abc]x", "bx", true},
    {"[abc]x", "dx", false},
    {"[!a]b", "cb", true},
    {"[!a]b", "ab", false},
    {"[^a]b", "cb", true},
    {"[!a]b", "/b", false},
    {"[/]b", "/b", false},
    {"[]]x", "]x", true},
    {"[]a]x", "ax", true},
    {"[!]]x", "]x", false},
    {"[!]]x", "ax", true},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[a-c-e]x", "-x", true},
    {"[a-c-e]x", "dx", false},
    {"[a-c-e]x", "ex", true},
    {"[-a]x", "-x", true},
    {"[a-]x", "-x", true},
    {"[a\\-c]x", "-x", true},
    {"[a\\-c]x", "bx", false},
    {"[+-\\]]x", "]x", true},
    {"[+-\\]]x", "ax", false},
    {"[\\]]x", "]x", true},
    {"[[:digit:]]x", "7x", true},
    {"[[:digit:]]x", "ax", false},
    {"[[:digits:]]x", "7x", false},
    {"[[:alpha:][:digit:]]", "q", true},
    {"[[:alnum:]]", "_", false},
    {"[[:blank:]]", "\t", true},
    {"[[:blank:]]", "\n", false},
    {"[[:space:]]", "\n", true},
    {"[[:upper:]]", "Q", true},
    {"[[:upper:]]", "q", false},
    {"[[:lower:]]", "q", true},
    {"[[:punct:]]", "!", true},
    {"[[:punct:]]", "a", false},
    {"[[:xdigit:]]", "F", true},
    {"[[:xdigit:]]", "g", false},
    {"[[:graph:]]", " ", false},
    {"[[:print:]]", " ", true},
    {"[[:cntrl:]]", "\x01", true},
    {"[[:alpha:]]", "\xe9", false},
    {"[[:]x", ":x", true},
    {"[[:]x", "[x", true},
    {"[[:a]x", "ax", true},
    {"[abc", "a", false},
    // Escapes.
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"a\\?c", "a?c", true},
    {"a\\?c", "abc", false},
    {"\\[x]", "[x]", true},
    {"abc\\", "abc", false},
    {"abc\\", "abc\\", false},
};

// The failure message names both strings, since the table rows carry no labels of their own.
TEST(glob_match, cases_from_table) {
  for (const glob_case& c : glob_cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
}

struct code_case {
  const char* pattern;
  // Listed without the closing null, which the test appends before calling.
  std::vector<const char*> texts;
  int code;
};

// "abcd" aborts because the text ends first; "*x" on "a/bx" reports GLOB_ABORT_TO_DSTAR because a
// single star cannot cross the '/'; "*q" on "abc" aborts after every starting point fails.
TEST(glob_match, result_codes) {
  const code_case cases[] = {
      {"abc", {"abc"}, GLOB_MATCH},
      {"abd", {"abc"}, GLOB_NO_MATCH},
      {"abcd", {"abc"}, GLOB_ABORT_ALL},  // text ran out
      {"[[:digits:]]x", {"7x"}, GLOB_ABORT_ALL},
      {"[ab", {"a"}, GLOB_ABORT_ALL},
      {"[a\\", {"a"}, GLOB_ABORT_ALL},
      {"*x", {"a/bx"}, GLOB_ABORT_TO_DSTAR},  // "*" may not step over "/"
      {"**x", {"a/bx"}, GLOB_MATCH},
      {"*q", {"abc"}, GLOB_ABORT_ALL},
  };
  for (const code_case& c : cases) {
    std::vector<const char*> t = c.texts;
    // glob_match_code reads the list up to a null entry, so each row's copy is terminated here.
    t.push_back(nullptr);
    EXPECT_EQ(glob_match_code(c.pattern, t.data(), false), c.code) << c.pattern;
  }
}

// With nocase, both pattern and text bytes are folded, so a range written in capitals accepts
// lower case and the reverse; an escaped letter folds too.
TEST(glob_match, nocase) {
  EXPECT_TRUE(glob_match_nocase("ABC*", "abcdef"));
  EXPECT_FALSE(glob_match("ABC*", "abcdef"));
  EXPECT_TRUE(glob_match_nocase("*.EXAMPLE.com", "host.example.COM"));
  EXPECT_TRUE(glob_match_nocase("[A-C]x", "bX"));
  EXPECT_TRUE(glob_match_nocase("[a-c]x", "BX"));
  EXPECT_FALSE(glob_match_nocase("[a-c]x", "DX"));
  EXPECT_TRUE(glob_match_nocase("\\Q", "q"));
  // Only ASCII letters fold.
  EXPECT_FALSE(glob_match_nocase("\xc9", "\xe9"));
}

// One text list checked by both functions; literal is false wherever the pattern holds '*',
// because literal_match_parts compares it as a byte.
struct parts_case {
  const char* pattern;
  std::vector<const char*> texts;
  int where;
  bool glob;     // expected from glob_match_parts
  bool literal;  // expected from literal_match_parts
};

// Empty strings in some lists check that empty pieces are skipped, a "/" standing alone as a piece
// still separates elements, where 3 asks for more elements than exist, and the empty list fails
// for both functions.
TEST(glob_match, parts_and_element_selection) {
  const parts_case cases[] = {
      {"file.txt", {"dir", "/", "file.txt"}, 1, true, true},
      {"dir/file.txt", {"dir", "/", "file.txt"}, 2, true, true},
      {"dir/file.txt", {"dir", "/", "file.txt"}, 3, false, false},
      {"dir/file.txt", {"dir", "/", "file.txt"}, 0, true, true},
      {"dir/file.txt", {"top/dir", "/", "file.txt"}, 0, false, false},
      {"dir/file.txt", {"top/dir", "/", "file.txt"}, 2, true, true},
      {"b/*.c", {"a/b/x.c"}, -1, true, false},
      {"b/*.c", {"a/b/x.c"}, 0, false, false},
      {"*.c", {"a/b/x.c"}, 1, true, false},
      {"x.c", {"a/b/x.c"}, 1, true, true},
      {"b/x.c", {"a/b/x.c"}, 1, false, false},
      {"d*/f*", {"", "d1", "/", "", "f2"}, 0, true, false},
      {"d1/f2", {"", "d1", "/", "", "f2"}, 0, true, true},
      {"d1/f2", {"", "d1", "/", "", "f2", ""}, 2, true, true},
      {"d1/f", {"d1", "/", "f2"}, 0, false, false},
      {"d1/f22", {"d1", "/", "f2"}, 0, false, false},
      {"x/**", {"a/x/b/c"}, -1, true, false},
      // After "/" retries an unknown class still stops everything.
      {"[[:nope:]]", {"a/b"}, -1, false, false},
      {"anything", {}, 0, false, false},
  };
  for (const parts_case& c : cases) {
    std::vector<const char*> t = c.texts;
    t.push_back(nullptr);
    EXPECT_EQ(glob_match_parts(c.pattern, t.data(), c.where), c.glob)
        << c.pattern << " where " << c.where;
    EXPECT_EQ(literal_match_parts(c.pattern, t.data(), c.where), c.literal)
        << c.pattern << " where " << c.where;
  }
}

}  // namespace
