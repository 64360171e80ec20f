// Pure translation between POSIX paths and Windows paths: UTF-8/UTF-16
// conversion, the mapping of characters and names Windows cannot store, and
// both path directions. Built on both targets so its tests run everywhere.
#pragma once

#include <string>

namespace sys::names {

// Private-use base: a character c that Windows cannot hold in a name is
// stored as NAME_MAP_BASE + c.
constexpr char16_t NAME_MAP_BASE = 0xF000;

// Paths of this many UTF-16 units or more get the "\\?\" form.
constexpr size_t LONG_PATH_LIMIT = 240;

// Strict conversions; false on malformed input (out is then unspecified).
bool utf8_to_utf16(const std::string& in, std::u16string* out);
bool utf16_to_utf8(const std::u16string& in, std::string* out);

// True for characters that never appear in a Windows name as given:
// '"' '*' ':' '<' '>' '?' '|' '\' and the control characters 1 to 31.
bool is_reserved_char(char16_t c);

// True when Windows would take the name for a device (CON, NUL, AUX, PRN,
// COM1-9, LPT1-9, CONIN$, CONOUT$, with or without extension, any case).
bool is_device_name(const std::u16string& name);

// One name as stored on Windows: reserved characters mapped, a device name
// with its first character mapped, a trailing dot or space mapped. "." and
// ".." are returned unchanged.
std::u16string map_name_to_windows(const std::u16string& name);

// The reverse for a name read from Windows: every NAME_MAP_BASE + c (c in
// 1..127) becomes c again.
std::u16string map_name_from_windows(const std::u16string& name);

// A POSIX path as a Windows path. cwd is the tracked current directory in
// Windows form ("C:\dir", "\\host\share\dir"). '\' and ':' inside the POSIX
// path are name characters, never separators or drive markers: only the
// "/cygdrive/x" prefix yields a drive. Returns 0 or an errno value (EFAULT
// for no path, ENOENT for an empty one as on POSIX, EILSEQ for malformed
// UTF-8).
int to_windows_path(const char* posix, const std::u16string& cwd, std::u16string* out);

// A Windows path ("C:\x", "\\?\C:\x", "\\?\UNC\h\s") in the POSIX form
// ("/cygdrive/c/x", "//h/s"), private-use characters turned back. Returns 0
// or EILSEQ.
int to_posix_path(const std::u16string& win, std::string* out);

// A symbolic-link target as it is stored: an absolute target goes through
// to_windows_path, a relative one keeps its '/' separators as '\' with every
// component mapped as a name.
int link_target_to_windows(const char* target, const std::u16string& cwd, std::u16string* out);
// The reverse for a relative stored target ('\' separators, mapped names).
int link_target_from_windows(const std::u16string& stored, std::string* out);

}  // namespace sys::names
