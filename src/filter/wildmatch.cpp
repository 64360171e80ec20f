// Wildcard matcher for filter rules, server arguments, host names and id maps.
#include "src/filter/wildmatch.h"

#include <cstring>

using uchar = unsigned char;

// Position in a list of texts read as one: the current string and the ones
// still to come (null-terminated list).
struct text_cursor {
  // Position in the current piece; a NUL here means only this piece is used up, not the whole
  // text.
  const uchar* s;
  const char* const* rest;
};

// The "C" locale's classes, written out so the host locale cannot change them.
static bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
static bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }
static bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
static bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
static bool is_graph(int c) { return c > ' ' && c < 127; }
static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Only ASCII capitals fold; callers fold both the text and each pattern byte, so comparisons
// become case-blind.
static int fold(int c, bool nocase) { return nocase && is_upper(c) ? c - 'A' + 'a' : c; }

// 1 when c is in the named class, 0 when not, -1 for an unknown name.
static int class_test(const uchar* name, size_t len, int c) {
  struct class_row {
    const char* name;
    bool (*test)(int);
  };
  static const class_row rows[] = {
      {"alnum", [](int ch) { return is_alnum(ch); }},
      {"alpha", [](int ch) { return is_alpha(ch); }},
      {"blank", [](int ch) { return ch == ' ' || ch == '\t'; }},
      {"cntrl", [](int ch) { return ch < ' ' || ch == 127; }},
      {"digit", [](int ch) { return is_digit(ch); }},
      {"graph", [](int ch) { return is_graph(ch); }},
      {"lower", [](int ch) { return is_lower(ch); }},
      {"print", [](int ch) { return ch >= ' ' && ch < 127; }},
      {"punct", [](int ch) { return is_graph(ch) && !is_alnum(ch); }},
      {"space", [](int ch) { return is_space(ch); }},
      {"upper", [](int ch) { return is_upper(ch); }},
      {"xdigit", [](int ch) {
         return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
       }},
  };
  // name points into the pattern and has no NUL at the end of the class name, so the length is
  // compared before the bytes.
  for (const class_row& r : rows)
    if (std::strlen(r.name) == len && std::memcmp(r.name, name, len) == 0) return r.test(c) ? 1 : 0;
  return -1;
}

// Moves to the next non-empty string; false when the texts are exhausted.
static bool skip_empty(text_cursor* c) {
  // Empty pieces are passed over, so {"", "d1"} reads the same as {"d1"}.
  while (*c->s == '\0') {
    if (!*c->rest) return false;
    c->s = (const uchar*)*c->rest++;
  }
  return true;
}

// Takes the cursor by value, so the caller's position is unchanged; it looks for '/' in the rest
// of the current piece and in every later one.
static bool slash_remains(text_cursor c) {
  for (;;) {
    if (std::strchr((const char*)c.s, '/')) return true;
    if (!*c.rest) return false;
    c.s = (const uchar*)*c.rest++;
  }
}

// Matches a bracket class starting at *pp (the '['); on return *pp is at the
// closing ']'. Returns GLOB_MATCH, GLOB_NO_MATCH or GLOB_ABORT_ALL.
static int match_class(const uchar** pp, int t, bool nocase) {
  const uchar* q = *pp + 1;
  bool negate = false;
  if (*q == '!' || *q == '^') {
    negate = true;
    q++;
  }
  bool matched = false;
  int prev = 0;  // previous single member; 0 after a range or class
  int m = *q;
  // The ']' test comes only after the first member, so a ']' right after "[" or "[!" is an
  // ordinary member: "[]a]x" matches "ax".
  do {
    if (!m) return GLOB_ABORT_ALL;
    if (m == '\\') {
      m = *++q;
      if (!m) return GLOB_ABORT_ALL;
      if (fold(m, nocase) == t) matched = true;
    } else if (m == '-' && prev && q[1] && q[1] != ']') {
      int hi = *++q;
      if (hi == '\\') {
        hi = *++q;
        if (!hi) return GLOB_ABORT_ALL;
      }
      if (t >= fold(prev, nocase) && t <= fold(hi, nocase)) matched = true;
      m = 0;
    } else if (m == '[' && q[1] == ':') {
      const uchar* name = q + 2;
      const uchar* end = name;
      while (*end && *end != ']') end++;
      if (!*end) return GLOB_ABORT_ALL;
      // For "[[:]x" the scan stops at the first ']' with nothing between "[:" and it, so '[' is a
      // member and the loop goes on with ':' as the next one.
      if (end == name || end[-1] != ':') {
        // Not "[:name:]": the '[' is an ordinary member.
        if (t == '[') matched = true;
      } else {
        // The length leaves out the closing ':'; an unknown name such as "digits" aborts every
        // match instead of just failing this character.
        int r = class_test(name, (size_t)(end - name - 1), t);
        if (r < 0) return GLOB_ABORT_ALL;
        if (r) matched = true;
        q = end;
        m = 0;
      }
    } else if (fold(m, nocase) == t) {
      matched = true;
    }
    prev = m;
    m = *++q;
  } while (m != ']');
  *pp = q;
  // '/' never matches a class, even a negated one, so "[!a]b" and "[/]b" both reject "/b".
  if (matched == negate || t == '/') return GLOB_NO_MATCH;
  return GLOB_MATCH;
}

static int glob_step(const uchar* p, text_cursor c, bool nocase) {
  for (; *p; p++) {
    int t = 0;
    // The text ran out while pattern remains: only a '*' can still match nothing, and anything
    // else aborts, since every later starting point has even less text.
    if (!skip_empty(&c)) {
      if (*p != '*') return GLOB_ABORT_ALL;
    } else {
      t = fold(*c.s, nocase);
    }
    int pc = *p;
    switch (pc) {
      case '?':
        if (t == '/') return GLOB_NO_MATCH;
        break;
      case '\\':
        pc = *++p;
        // A trailing backslash escapes nothing and never matches, not even a backslash in the
        // text.
        if (!pc) return GLOB_NO_MATCH;
        if (fold(pc, nocase) != t) return GLOB_NO_MATCH;
        break;
      case '*': {
        bool dstar = false;
        // Any run of two or more stars acts as "**", so "***" behaves like "**".
        while (p[1] == '*') {
          dstar = true;
          p++;
        }
        p++;
        if (!*p) {
          if (dstar) return GLOB_MATCH;
          // A lone trailing '*' takes the rest only if no '/' is left in it.
          return slash_remains(c) ? GLOB_NO_MATCH : GLOB_MATCH;
        }
        // Tries the rest of the pattern at each text position. A single '*' that fails at a '/'
        // returns GLOB_ABORT_TO_DSTAR because it cannot reach past it, while "**" absorbs that
        // code and goes on; for "*x" on "a/bx" the try at "/bx" fails and gives -2.
        for (;;) {
          if (!skip_empty(&c)) break;
          int r = glob_step(p, c, nocase);
          if (r != GLOB_NO_MATCH) {
            if (!dstar || r != GLOB_ABORT_TO_DSTAR) return r;
          } else if (!dstar && *c.s == '/') {
            return GLOB_ABORT_TO_DSTAR;
          }
          c.s++;
        }
        // The text ran out without a match, and a shorter tail would fail as well, so "*q" on
        // "abc" gives GLOB_ABORT_ALL.
        return GLOB_ABORT_ALL;
      }
      case '[': {
        // match_class leaves p on the ']', and the loop's p++ then steps past it.
        int r = match_class(&p, t, nocase);
        if (r != GLOB_MATCH) return r;
        break;
      }
      default:
        if (fold(pc, nocase) != t) return GLOB_NO_MATCH;
        break;
    }
    c.s++;
  }
  // The pattern is used up; it matches only if no later piece holds any text.
  return skip_empty(&c) ? GLOB_NO_MATCH : GLOB_MATCH;
}

int glob_match_code(const char* pattern, const char* const* texts, bool nocase) {
  if (!texts[0]) return GLOB_ABORT_ALL;
  text_cursor c{(const uchar*)texts[0], texts + 1};
  return glob_step((const uchar*)pattern, c, nocase);
}

bool glob_match(const char* pattern, const char* text) {
  const char* texts[2] = {text, nullptr};
  return glob_match_code(pattern, texts, false) == GLOB_MATCH;
}

bool glob_match_nocase(const char* pattern, const char* text) {
  const char* texts[2] = {text, nullptr};
  return glob_match_code(pattern, texts, true) == GLOB_MATCH;
}

// Positions the cursor after the count-th "/" from the end of the joined
// texts; with exactly count - 1 slashes, at the start. False with fewer.
static bool select_tail(const char* const* texts, int count, text_cursor* out) {
  int n = 0;
  while (texts[n]) n++;
  if (n == 0) return false;
  // Walks the joined text from its end, and each '/' counts down; the cursor lands just after the
  // one that reaches zero. For {"dir", "/", "file.txt"} with count 2, the single '/' leaves count
  // at 1, so the match starts at "dir"; with 3 it fails.
  for (int i = n; i-- > 0;) {
    const char* s = texts[i];
    for (size_t j = std::strlen(s); j-- > 0;) {
      if (s[j] == '/' && --count == 0) {
        *out = {(const uchar*)s + j + 1, texts + i + 1};
        return true;
      }
    }
  }
  if (count != 1) return false;
  *out = {(const uchar*)texts[0], texts + 1};
  return true;
}

static bool select_start(const char* const* texts, int where, text_cursor* out) {
  if (where > 0) return select_tail(texts, where, out);
  if (!texts[0]) return false;
  *out = {(const uchar*)texts[0], texts + 1};
  return true;
}

bool glob_match_parts(const char* pattern, const char* const* texts, int where) {
  const uchar* p = (const uchar*)pattern;
  text_cursor c;
  if (!select_start(texts, where, &c)) return false;
  int r = glob_step(p, c, false);
  if (r != GLOB_MATCH && where < 0 && r != GLOB_ABORT_ALL) {
    for (;;) {
      if (!skip_empty(&c)) return false;
      if (*c.s++ != '/') continue;
      r = glob_step(p, c, false);
      if (r != GLOB_NO_MATCH && r != GLOB_ABORT_TO_DSTAR) break;
    }
  }
  return r == GLOB_MATCH;
}

bool literal_match_parts(const char* pattern, const char* const* texts, int where) {
  const uchar* p = (const uchar*)pattern;
  text_cursor c;
  if (!select_start(texts, where, &c)) return false;
  for (; *p; p++, c.s++) {
    // Plain byte comparison; a pattern longer than the text fails here, and a shorter one fails at
    // the final check that the text is used up.
    if (!skip_empty(&c) || *c.s != *p) return false;
  }
  return !skip_empty(&c);
}
