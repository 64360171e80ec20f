// Windows command-line quoting and program lookup.
#include "platform/common/win_cmdline.h"

#include <cctype>

namespace sys::cmdline {

std::string quote_arg(const std::string& arg) {
  // Left unquoted only when it is nonempty and has no space, tab, newline, vertical tab or quote.
  // An empty argument becomes "".
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back until the next character decides how many to write.
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      // Before a quote, held backslashes are doubled and one more escapes the quote: a\"b becomes
      // "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += quote_arg(args[i]);
  }
  return out;
}

static std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

static bool ends_with(const std::string& s, const char* suffix) {
  std::string t = suffix;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool is_batch_program(const std::string& program) {
  // Lower-cased first, so .BAT and .Cmd also match.
  std::string l = lower(program);
  return ends_with(l, ".bat") || ends_with(l, ".cmd");
}

// Inside double quotes the interpreter still expands %var% and ends the
// quoted stretch at a '"'; a line break ends the command.
static bool batch_safe(const std::string& a) {
  // The set is built with an explicit length of 5, so the NUL byte is part of it.
  return a.find_first_of(std::string("%\"\r\n\0", 5)) == std::string::npos;
}

// Always quoted, with backslashes before the closing quote doubled so that a
// program the batch file passes %* to parses the same argument.
static std::string batch_quote(const std::string& a) {
  size_t trailing = 0;
  while (trailing < a.size() && a[a.size() - 1 - trailing] == '\\') trailing++;
  return "\"" + a + std::string(trailing, '\\') + "\"";
}

bool batch_command_line(const std::string& comspec, const std::string& batch,
                        const std::vector<std::string>& args, std::string* out, std::string* bad) {
  // On refusal, *bad receives the offending text and *out is left untouched.
  if (!batch_safe(batch)) {
    *bad = batch;
    return false;
  }
  std::string inner = batch_quote(batch);
  for (const auto& a : args) {
    if (!batch_safe(a)) {
      *bad = a;
      return false;
    }
    inner += ' ';
    inner += batch_quote(a);
  }
  *out = quote_arg(comspec) + " /d /v:off /s /c \"" + inner + "\"";
  return true;
}

bool interpreter_quote(const std::string& word, std::string* out) {
  if (!batch_safe(word)) return false;
  *out = batch_quote(word);
  return true;
}

static bool is_absolute_dir(const std::string& d) {
  if (d.size() >= 3 && std::isalpha((unsigned char)d[0]) && d[1] == ':' &&
      (d[2] == '\\' || d[2] == '/'))
    return true;
  return d.size() >= 2 && (d[0] == '\\' || d[0] == '/') && (d[1] == '\\' || d[1] == '/');
}

std::vector<std::string> search_dirs(const std::string& path_value) {
  std::vector<std::string> out;
  size_t i = 0;
  // Using <= also visits the empty segment after a trailing ';', which is dropped because it is
  // not absolute.
  while (i <= path_value.size()) {
    size_t j = path_value.find(';', i);
    if (j == std::string::npos) j = path_value.size();
    std::string d;
    // Quotes are removed from each entry, so "C:\Program Files" is kept as C:\Program Files.
    for (char c : path_value.substr(i, j - i))
      if (c != '"') d += c;
    if (is_absolute_dir(d)) out.push_back(d);
    i = j + 1;
  }
  return out;
}

bool names_a_location(const std::string& program) {
  // A slash, backslash or colon means the program names a location rather than a bare name.
  return program.find_first_of("/\\:") != std::string::npos;
}

std::vector<std::string> candidate_names(const std::string& program, const std::string& pathext) {
  std::vector<std::string> out;
  size_t slash = program.find_last_of("/\\");
  size_t dot = program.rfind('.');
  // A dot counts only after the last separator, so dir.d\prog has no extension.
  bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (has_ext) {
    out.push_back(program);
    return out;
  }
  // An empty PATHEXT falls back to the built-in list.
  std::string exts = pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext;
  size_t i = 0;
  while (i <= exts.size()) {
    size_t j = exts.find(';', i);
    if (j == std::string::npos) j = exts.size();
    std::string e = exts.substr(i, j - i);
    // An entry needs a leading '.' and at least one more character. "prog" with ".EXE" gives
    // "prog.exe".
    if (e.size() >= 2 && e[0] == '.') out.push_back(program + lower(e));
    i = j + 1;
  }
  return out;
}

}  // namespace sys::cmdline
