// Drive-letter rewriting of the Windows argument vector.
#include "platform/common/win_args.h"

#include <cctype>
#include <cstring>

namespace sys {

// A letter, a colon, then either the end of the string or a separator. "C:rel" fails this test.
static bool starts_with_drive(const std::string& s) {
  return s.size() >= 2 && std::isalpha((unsigned char)s[0]) && s[1] == ':' &&
         (s.size() == 2 || s[2] == '\\' || s[2] == '/');
}

std::string rewrite_drive_path(const std::string& arg) {
  std::string out;
  if (starts_with_drive(arg)) {
    out = "/cygdrive/";
    out += (char)std::tolower((unsigned char)arg[0]);
    if (arg.size() == 2)
      out += '/';
    else
      out += arg.substr(2);
  } else if (arg.find(':') != std::string::npos) {
    return arg;
  } else {
    out = arg;
  }
  // Backslashes become slashes both in rewritten drive paths and in plain arguments.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

static bool begins(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool take_next_unchanged = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Element 0, and the value that follows a command-carrying option, are copied verbatim.
    if (i == 0 || take_next_unchanged) {
      out.push_back(a);
      take_next_unchanged = false;
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      if (a == "--rsh" || a == "--korvo-path" || a == "--remote-option") {
        take_next_unchanged = true;
      } else if (a.size() >= 2 && a[1] != '-' && (a.back() == 'e' || a.back() == 'M')) {
        take_next_unchanged = true;
      }
      size_t eq = a.find('=');
      // Only --name=value options are rewritten, and only the part after '='. The three
      // command-carrying options are excluded.
      if (begins(a, "--") && eq != std::string::npos && !begins(a, "--rsh=") &&
          !begins(a, "--korvo-path=") && !begins(a, "--remote-option=") &&
          starts_with_drive(a.substr(eq + 1))) {
        out.push_back(a.substr(0, eq + 1) + rewrite_drive_path(a.substr(eq + 1)));
      } else {
        out.push_back(a);
      }
      continue;
    }
    out.push_back(rewrite_drive_path(a));
  }
  return out;
}

}  // namespace sys
