// Path and name translation between the POSIX view and Windows storage.
#include "platform/common/win_names.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace sys::names {

bool utf8_to_utf16(const std::string& in, std::u16string* out) {
  out->clear();
  // One UTF-16 unit never needs more than the UTF-8 bytes it came from, so the input size is an
  // upper bound.
  out->reserve(in.size());
  size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = (unsigned char)in[i];
    char32_t cp;
    size_t extra;
    // The lead byte gives the number of continuation bytes and the payload bits it carries; a
    // continuation byte or 0xF8 and above as a lead is refused.
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // All extra bytes must lie inside the input; a sequence cut off at the end is refused.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; k++) {
      unsigned char cc = (unsigned char)in[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t min_for[4] = {0, 0x80, 0x800, 0x10000};
    // min_for refuses overlong forms (a value that would fit in fewer bytes). The range checks
    // refuse values above U+10FFFF and the surrogate block, which UTF-8 must not carry.
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Values above U+FFFF become a surrogate pair. U+10437 minus 0x10000 is 0x437, giving 0xD800 +
    // 1 = 0xD801 and 0xDC00 + 0x37 = 0xDC37.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back((char16_t)(0xD800 + (cp >> 10)));
      out->push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back((char16_t)cp);
    }
    i += extra + 1;
  }
  return true;
}

bool utf16_to_utf8(const std::u16string& in, std::string* out) {
  out->clear();
  // Reserves one byte per unit, a lower bound; the string grows as needed.
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char32_t cp = in[i];
    // A high surrogate must be followed directly by a low one, and a low surrogate on its own is
    // refused, so no surrogate code point reaches the encoder.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back((char)cp);
    } else if (cp < 0x800) {
      out->push_back((char)(0xC0 | (cp >> 6)));
      out->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back((char)(0xE0 | (cp >> 12)));
      out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
      out->push_back((char)(0xF0 | (cp >> 18)));
      out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back((char)(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

bool is_reserved_char(char16_t c) {
  // Code unit 0 is not counted here.
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case u'"': case u'*': case u':': case u'<': case u'>': case u'?': case u'|': case u'\\':
      return true;
    default:
      return false;
  }
}

// Upper-cases ASCII letters only; device names are compared against upper-case words.
static char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

static bool equals_folded(const std::u16string& s, const char16_t* word) {
  size_t n = std::char_traits<char16_t>::length(word);
  if (s.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (fold(s[i]) != word[i]) return false;
  return true;
}

bool is_device_name(const std::u16string& name) {
  // Windows looks at the part before the first dot, trailing spaces ignored.
  size_t end = name.find(u'.');
  if (end == std::u16string::npos) end = name.size();
  while (end > 0 && name[end - 1] == u' ') end--;
  std::u16string base = name.substr(0, end);
  static const char16_t* const plain[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const char16_t* w : plain)
    if (equals_folded(base, w)) return true;
  // COMn and LPTn need exactly one digit after the three letters. 1 to 9 and three further code
  // units count as digits, so COM0 and COM10 are ordinary names.
  if (base.size() == 4) {
    std::u16string head = base.substr(0, 3);
    char16_t d = base[3];
    bool digit = (d >= u'1' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    if (digit && (equals_folded(head, u"COM") || equals_folded(head, u"LPT"))) return true;
  }
  return false;
}

std::u16string map_name_to_windows(const std::u16string& name) {
  // '.' and '..' are returned first, because the trailing-dot rule below would otherwise map their
  // last dot and they would stop naming directories.
  if (name == u"." || name == u"..") return name;
  std::u16string out = name;
  for (char16_t& c : out)
    if (is_reserved_char(c)) c = (char16_t)(NAME_MAP_BASE + c);
  // Runs after the per-character pass, which never maps a dot or space.
  if (!out.empty() && (out.back() == u'.' || out.back() == u' '))
    out.back() = (char16_t)(NAME_MAP_BASE + out.back());
  // The device test sees the name after the other mappings, and mapping its first character is
  // enough: "nul.txt" becomes NAME_MAP_BASE + 'n' followed by "ul.txt".
  if (is_device_name(out)) out[0] = (char16_t)(NAME_MAP_BASE + out[0]);
  return out;
}

std::u16string map_name_from_windows(const std::u16string& name) {
  std::u16string out = name;
  for (char16_t& c : out)
    if (c > NAME_MAP_BASE && c < NAME_MAP_BASE + 0x80) c = (char16_t)(c - NAME_MAP_BASE);
  return out;
}

static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends the '/'-separated components of rest, each mapped as a name, with
// empty and "." components left out.
static bool append_components(std::u16string* out, const std::string& rest) {
  size_t i = 0;
  // Running to i == size handles the part after the last '/'; a trailing '/' then gives an empty
  // part, which is skipped.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string comp = rest.substr(i, j - i);
    // Empty parts from "//" and "." parts are dropped, while ".." is kept as a literal component.
    if (!comp.empty() && comp != ".") {
      std::u16string w;
      if (!utf8_to_utf16(comp, &w)) return false;
      // A separator is added only when out does not already end in one, so a prefix like "C:\" is
      // not doubled.
      if (!out->empty() && out->back() != u'\\') out->push_back(u'\\');
      out->append(map_name_to_windows(w));
    }
    i = j + 1;
  }
  return true;
}

// The root part of cwd: "C:" for a drive, "\\host\share" for a share.
static std::u16string root_of(const std::u16string& cwd) {
  // A share root needs both host and share: "\\host\share\dir" gives "\\host\share". Without a
  // further backslash the whole cwd is used.
  if (cwd.size() >= 2 && cwd[0] == u'\\' && cwd[1] == u'\\') {
    size_t host_end = cwd.find(u'\\', 2);
    if (host_end == std::u16string::npos) return cwd;
    size_t share_end = cwd.find(u'\\', host_end + 1);
    return share_end == std::u16string::npos ? cwd : cwd.substr(0, share_end);
  }
  if (cwd.size() >= 2 && cwd[1] == u':') return cwd.substr(0, 2);
  // A cwd in neither form falls back to drive C.
  return u"C:";
}

int to_windows_path(const char* posix, const std::u16string& cwd, std::u16string* out) {
  if (!posix) return EFAULT;
  out->clear();
  // An empty name names nothing; it must not quietly mean the current directory.
  if (!*posix) return ENOENT;
  if (std::strcmp(posix, "/dev/null") == 0) {
    *out = u"NUL";
    return 0;
  }
  if (std::strcmp(posix, "/dev/tty") == 0) {
    *out = u"CON";
    return 0;
  }
  std::string p = posix;
  std::u16string prefix;
  std::string rest;
  // A drive needs a letter right after "/cygdrive/", then the end or '/'. "/cygdrive/d/x" gives
  // "D:\" and rest "/x", while "/cygdrive/cx" falls through to the root case below.
  if (p.compare(0, 10, "/cygdrive/") == 0 && p.size() >= 11 && is_letter(p[10]) &&
      (p.size() == 11 || p[11] == '/')) {
    // Clearing bit 0x20 makes the ASCII letter upper case.
    prefix.push_back((char16_t)(p[10] & ~0x20));
    prefix += u":\\";
    rest = p.substr(11);
  } else if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) {
    prefix = u"\\\\";
    rest = p.substr(2);
  } else if (!p.empty() && p[0] == '/') {
    // An absolute path stays on the drive or share of the current directory. rest keeps its
    // leading '/', which append_components skips as an empty part.
    prefix = root_of(cwd) + u"\\";
    rest = p;
  } else {
    // Relative paths are joined to the tracked directory, not resolved by the system; with no cwd,
    // the root of drive C is used.
    prefix = cwd.empty() ? u"C:\\" : cwd;
    if (prefix.back() != u'\\') prefix.push_back(u'\\');
    rest = p;
  }
  std::u16string path = prefix;
  if (!append_components(&path, rest)) return EILSEQ;
  if (path.size() == 2 && path[1] == u':') path.push_back(u'\\');
  // From 240 units on, the extended prefix is added; with it the system does not fold ".."
  // components, which stay literal.
  if (path.size() >= LONG_PATH_LIMIT) {
    if (path.compare(0, 2, u"\\\\") == 0)
      path = u"\\\\?\\UNC\\" + path.substr(2);
    else
      path = u"\\\\?\\" + path;
  }
  *out = std::move(path);
  return 0;
}

int to_posix_path(const std::u16string& win, std::string* out) {
  // "\\?\UNC\" is tested first because it also starts with "\\?\".
  std::u16string w = win;
  if (w.compare(0, 8, u"\\\\?\\UNC\\") == 0)
    w = u"\\\\" + w.substr(8);
  else if (w.compare(0, 4, u"\\\\?\\") == 0 || w.compare(0, 4, u"\\??\\") == 0)
    w = w.substr(4);
  // Separators first, so a mapped '\' inside a name stays a name character.
  for (char16_t& c : w)
    if (c == u'\\') c = u'/';
  w = map_name_from_windows(w);
  std::string s;
  if (!utf16_to_utf8(w, &s)) return EILSEQ;
  // The drive test looks at w while cutting s; the first two units are ASCII, so they are also the
  // first two bytes of s. "C:" gives "/cygdrive/c" and "C:\x" gives "/cygdrive/c/x".
  if (w.size() >= 2 && w[0] < 0x80 && is_letter((char)w[0]) && w[1] == u':') {
    std::string r = s.substr(2);
    std::string d = "/cygdrive/";
    // Setting bit 0x20 lowers the drive letter.
    d += (char)(s[0] | 0x20);
    // A drive-relative "C:x" still gets a '/' between the letter and the rest, giving
    // "/cygdrive/c/x".
    if (!r.empty() && r[0] != '/') d += '/';
    s = d + r;
  }
  *out = std::move(s);
  return 0;
}

int link_target_to_windows(const char* target, const std::u16string& cwd, std::u16string* out) {
  if (!target) return EFAULT;
  // Only a leading '/' makes a target absolute.
  if (target[0] == '/') return to_windows_path(target, cwd, out);
  out->clear();
  std::string t = target;
  size_t i = 0;
  bool first = true;
  // Unlike append_components, this keeps empty and "." parts, so the stored target keeps its exact
  // shape; an empty target gives an empty result and 0.
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    std::u16string w;
    if (!utf8_to_utf16(t.substr(i, j - i), &w)) return EILSEQ;
    if (!first) out->push_back(u'\\');
    // Each part is mapped as a name, so a '\' or ':' in the POSIX target cannot act as a separator
    // or drive: "..\x" is stored with a mapped backslash.
    out->append(map_name_to_windows(w));
    first = false;
    i = j + 1;
  }
  return 0;
}

int link_target_from_windows(const std::u16string& stored, std::string* out) {
  // to_posix_path flips '\' to '/' and unmaps names; a relative target has no drive or prefix for
  // it to rewrite.
  return to_posix_path(stored, out);
}

}  // namespace sys::names
