// Rewriting of Windows command-line arguments so that drive-letter paths are
// never taken for a host name. Pure string logic, built on both targets so it
// is tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace sys {

// "C:\Data\x" -> "/cygdrive/c/Data/x", "C:" -> "/cygdrive/c/"; other text
// with ':' is left alone; then every '\' becomes '/'.
std::string rewrite_drive_path(const std::string& arg);

// Applies the rewrite to a whole argument vector (element 0, the program, is
// kept). Values of options that carry a command (-e, --rsh, --korvo-path,
// --remote-option, -M) are never touched.
std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args);

}  // namespace sys
