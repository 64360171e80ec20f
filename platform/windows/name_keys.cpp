// Names as the file system tells them apart: case folded, and an 8.3 short
// alias replaced by the long name it stands for.
#include "platform/common/win_names.h"
#include "platform/windows/win_support.h"

#include <cstring>

namespace sys {

bool names_fold_case() { return true; }

// The stored long name of an existing entry, in POSIX form; false when it
// does not exist (or cannot be looked at).
static bool stored_name(const std::string& posix_path, std::string* out) {
  std::wstring w;
  if (win::windows_path(posix_path.c_str(), &w) < 0) return false;
  // Mapped names hold no wildcard characters, so this finds one entry.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(w.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
  return names::utf16_to_utf8(names::map_name_from_windows(name), out);
}

static std::string upper_case(const std::string& s) {
  std::u16string w;
  if (s.empty() || !names::utf8_to_utf16(s, &w)) return s;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, (LPCWSTR)w.data(), (int)w.size(),
                        nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return s;
  std::u16string up((size_t)n, u'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, (LPCWSTR)w.data(), (int)w.size(),
                (LPWSTR)up.data(), n, nullptr, nullptr, 0);
  std::string out;
  return names::utf16_to_utf8(up, &out) ? out : s;
}

std::string name_key(const char* path, bool on_disk) {
  if (!on_disk) return upper_case(path);
  // A leading '/' marks the top of the transfer, which is the current
  // directory here.
  std::string out = *path == '/' ? "/" : "";
  std::string walked;  // the path looked up so far, relative
  bool exists = true;
  for (const char* p = path + (*path == '/'); *p;) {
    const char* slash = std::strchr(p, '/');
    std::string comp(p, slash ? slash - p : std::strlen(p));
    p += comp.size() + (slash ? 1 : 0);
    std::string next = walked.empty() ? comp : walked + "/" + comp;
    // Only a name with '~' can be a short alias of another; names read from
    // a directory are long already, so most names need no look-up.
    std::string stored;
    if (exists && comp.find('~') != std::string::npos) {
      if (stored_name(next, &stored))
        comp = stored;
      else
        exists = false;  // nothing below a missing entry exists either
    }
    walked = next;
    out += comp;
    if (slash) out += '/';
  }
  return upper_case(out);
}

}  // namespace sys
