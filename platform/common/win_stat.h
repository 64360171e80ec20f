// Pure parts of the Windows file status: file-time conversion, modes from
// attributes and access-control entries, and the prefetch settings. Tested
// on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sys::winstat {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr uint64_t FILETIME_UNIX_OFFSET = 116444736000000000ULL;

// Times before 1970 become 0.
void filetime_to_unix(uint64_t ft, int64_t* sec, uint32_t* nsec);
// Nanoseconds are kept to 100-nanosecond resolution; times before 1970 are 1970.
uint64_t unix_to_filetime(int64_t sec, uint32_t nsec);

// Mode (type and permission bits) from the directory and read-only
// attributes and the name: 0755 for directories; files 0444, plus 0200 when
// writable, plus 0111 for names ending in .exe .com .bat .cmd .sh.
uint32_t mode_from_attributes(bool directory, bool read_only, const std::u16string& name);

// One allow or deny entry of an access-control list, already classified.
enum acl_who : int { ACL_WHO_NULL = 0, ACL_WHO_OWNER = 1, ACL_WHO_WORLD = 2, ACL_WHO_OTHER = 3 };
struct acl_entry {
  bool deny = false;
  bool inherit_only = false;
  int who = ACL_WHO_OTHER;
  bool member = false;  // the current user belongs to this identity
  bool broad = false;   // an identity of users at large (Everyone, Users, ...)
  uint32_t rwx = 0;     // 4 read, 2 write, 1 execute
};
// The nine permission bits from a list (have_list false: no list, 0777).
uint32_t perms_from_acl(bool have_list, const std::vector<acl_entry>& entries, bool directory,
                        bool read_only);

// Whether a list lets users at large read or write the object: true when,
// walking the entries that are not inherit-only in order, a broad identity
// is allowed read or write before a deny entry for Everyone (deny entries of
// narrower groups are not counted: a user outside them still gets in). No
// list at all lets everybody in; an empty list nobody.
bool acl_open_to_others(bool have_list, const std::vector<acl_entry>& entries);

// "KORVO_STAT_THREADS": unset or empty gives min(processors, 8); values
// above 64 become 64, negative ones 0; anything not a number is the default.
int stat_thread_count(const char* value, int processors);
// "KORVO_STAT_READAHEAD": default 1000, negative is 0.
int stat_readahead_depth(const char* value);

// The "!<symlink>" file format: true when the bytes are a symlink file, with
// its target (UTF-16LE after FF FE, else a NUL-terminated byte string).
bool parse_symlink_file(const std::string& bytes, std::u16string* utf16_target,
                        std::string* byte_target, bool* is_utf16);
// The bytes of a symlink file holding this target (written as UTF-16LE).
std::string make_symlink_file(const std::u16string& target);

}  // namespace sys::winstat
