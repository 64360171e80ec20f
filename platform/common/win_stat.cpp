// File-time conversion, permission mapping and prefetch settings.
#include "platform/common/win_stat.h"

#include <cstdlib>
#include <cstring>

namespace sys::winstat {

// Ticks before the Unix epoch are clamped to zero rather than giving negative seconds. Otherwise
// the tick count since 1970 is split into whole seconds (10,000,000 ticks each) and the leftover
// ticks times 100 as nanoseconds: 1,234,567 leftover ticks give 123,456,700 ns.
void filetime_to_unix(uint64_t ft, int64_t* sec, uint32_t* nsec) {
  if (ft < FILETIME_UNIX_OFFSET) {
    *sec = 0;
    *nsec = 0;
    return;
  }
  uint64_t t = ft - FILETIME_UNIX_OFFSET;
  *sec = (int64_t)(t / 10000000ULL);
  *nsec = (uint32_t)(t % 10000000ULL) * 100;
}

// Negative seconds map to the epoch itself. Nanoseconds are capped at 999,999,999 and divided by
// 100, so the last two digits are dropped: 123,456,789 ns adds 1,234,567 ticks.
uint64_t unix_to_filetime(int64_t sec, uint32_t nsec) {
  if (sec < 0) return FILETIME_UNIX_OFFSET;
  if (nsec > 999999999) nsec = 999999999;
  return FILETIME_UNIX_OFFSET + (uint64_t)sec * 10000000ULL + nsec / 100;
}

// Only the string's ASCII capitals are folded to lower case, so the suffix must already be lower
// case to match. A string shorter than the suffix never matches.
static bool ends_with_folded(const std::u16string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = s[s.size() - n + i];
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
    if (c != (char16_t)suffix[i]) return false;
  }
  return true;
}

// Directories get 0755 whatever the read-only flag says. Files start at read for all, gain owner
// write unless read-only, and gain execute for all when the last path component has one of the
// listed suffixes.
uint32_t mode_from_attributes(bool directory, bool read_only, const std::u16string& name) {
  if (directory) return 0040000 | 0755;
  uint32_t mode = 0100000 | 0444;
  if (!read_only) mode |= 0200;
  // Both separators are accepted, and only the part after the last one is tested, so
  // "dir.exe\plain" stays non-executable.
  size_t slash = name.find_last_of(u"\\/");
  std::u16string base = slash == std::u16string::npos ? name : name.substr(slash + 1);
  static const char* const exec_suffixes[] = {".exe", ".com", ".bat", ".cmd", ".sh"};
  for (const char* s : exec_suffixes)
    if (ends_with_folded(base, s)) {
      mode |= 0111;
      break;
    }
  return mode;
}

// Keeps the first decision for each bit: a bit already allowed cannot later be denied, and a bit
// already denied cannot later be allowed. So the order of entries matters, as in access lists
// evaluated top to bottom.
struct bit_set {
  uint32_t allow = 0, deny = 0;
  void add(bool is_deny, uint32_t bits) {
    if (is_deny)
      deny |= bits & ~allow;
    else
      allow |= bits & ~deny;
  }
};

// Every entry feeds one of owner, group and other, and world or member entries also feed "me". The
// user bits come from owner entries when there is at least one, otherwise from "me". Example: deny
// owner write, then allow owner 7, gives deny=2 and allow=7&~2=5, hence 0500.
uint32_t perms_from_acl(bool have_list, const std::vector<acl_entry>& entries, bool directory,
                        bool read_only) {
  uint32_t perms;
  if (!have_list) {
    perms = 0777;
  } else {
    bit_set owner, group, other, me;
    bool owner_seen = false;
    for (const auto& e : entries) {
      if (e.inherit_only || e.who == ACL_WHO_NULL) continue;
      uint32_t bits = e.rwx & 7;
      if (e.who == ACL_WHO_OWNER) {
        owner.add(e.deny, bits);
        owner_seen = true;
      } else if (e.who == ACL_WHO_WORLD) {
        other.add(e.deny, bits);
      } else {
        group.add(e.deny, bits);
      }
      if (e.who == ACL_WHO_WORLD || e.member) me.add(e.deny, bits);
    }
    // With no owner entry, entries that apply to the current user stand in for the owner class.
    uint32_t user = owner_seen ? owner.allow : me.allow;
    perms = (user << 6) | (group.allow << 3) | other.allow;
  }
  // Only write bits are stripped, and only from files: with no list, read-only gives 0777 & ~0222
  // = 0555.
  if (!directory && read_only) perms &= ~0222u;
  return perms;
}

// Only read and write (mask 6) count, so execute-only grants are ignored. Allows from any broad
// identity count, but a deny counts only when it is for the world identity.
bool acl_open_to_others(bool have_list, const std::vector<acl_entry>& entries) {
  if (!have_list) return true;
  uint32_t allowed = 0, denied = 0;
  for (const auto& e : entries) {
    if (e.inherit_only || !e.broad) continue;
    uint32_t bits = e.rwx & 6;
    if (!e.deny)
      allowed |= bits & ~denied;
    else if (e.who == ACL_WHO_WORLD)
      denied |= bits & ~allowed;
  }
  return allowed != 0;
}

// Rejects null, empty and trailing characters. strtol skips leading white space, and out-of-range
// values saturate, which the callers' clamps then bound.
static bool parse_int(const char* v, long* out) {
  if (!v || !*v) return false;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0') return false;
  *out = n;
  return true;
}

// With no usable number, the processor count is clamped to 1..8, so 16 processors give 8. Parsed
// values are clamped to 0..64 instead.
int stat_thread_count(const char* value, int processors) {
  long n;
  if (!parse_int(value, &n)) return processors < 1 ? 1 : (processors > 8 ? 8 : processors);
  if (n > 64) return 64;
  if (n < 0) return 0;
  return (int)n;
}

// Parsed values are clamped to 0..1,000,000; anything unparsable gives 1000.
int stat_readahead_depth(const char* value) {
  long n;
  if (!parse_int(value, &n)) return 1000;
  if (n < 0) return 0;
  if (n > 1000000) return 1000000;
  return (int)n;
}

static const char SYMLINK_MAGIC[] = "!<symlink>";

// Accepts 10 to 4096 bytes that start with the 10-byte magic. Both outputs are cleared first, so
// the one not chosen is left empty.
bool parse_symlink_file(const std::string& bytes, std::u16string* utf16_target,
                        std::string* byte_target, bool* is_utf16) {
  if (bytes.size() < 10 || bytes.size() > 4096 || bytes.compare(0, 10, SYMLINK_MAGIC) != 0)
    return false;
  utf16_target->clear();
  byte_target->clear();
  if (bytes.size() >= 12 && (unsigned char)bytes[10] == 0xFF && (unsigned char)bytes[11] == 0xFE) {
    *is_utf16 = true;
    // UTF-16LE code units are read in pairs from offset 12 until a zero unit. A trailing odd byte
    // is dropped.
    for (size_t i = 12; i + 1 < bytes.size(); i += 2) {
      char16_t c = (char16_t)((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8));
      if (c == 0) break;
      utf16_target->push_back(c);
    }
  } else {
    *is_utf16 = false;
    // Without the FF FE mark, the target is the bytes after the magic up to the first NUL, or to
    // the end if there is none.
    size_t end = bytes.find('\0', 10);
    *byte_target = bytes.substr(10, end == std::string::npos ? std::string::npos : end - 10);
  }
  return true;
}

// The layout is the magic, the FF FE mark, each code unit low byte first, then a zero code unit as
// terminator. parse_symlink_file reads this back as the UTF-16 form.
std::string make_symlink_file(const std::u16string& target) {
  std::string s = SYMLINK_MAGIC;
  s += "\xFF\xFE";
  for (char16_t c : target) {
    s.push_back((char)(c & 0xFF));
    s.push_back((char)(c >> 8));
  }
  s.append(2, '\0');
  return s;
}

}  // namespace sys::winstat
