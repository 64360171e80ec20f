// The pure parts of the daemon dialogue: greetings, lines, argument lists.
#include "src/daemon/dialogue.h"

#include <cstring>

#include "src/protocol/io.h"

// Reads up to 9 decimal digits; false when there is none or too many.
static bool scan_number(const char** p, int* out) {
  // At most 9 digits keeps v below 10^9, within int. On failure *p is left unmoved.
  const char* s = *p;
  int v = 0, n = 0;
  while (*s >= '0' && *s <= '9') {
    if (++n > 9) return false;
    v = v * 10 + (*s - '0');
    s++;
  }
  if (!n) return false;
  *p = s;
  *out = v;
  return true;
}

int parse_greeting(const char* line, greeting_info* out) {
  *out = greeting_info();
  // sizeof on the prefix array counts its NUL, hence the - 1.
  size_t plen = sizeof GREETING_PREFIX - 1;
  if (std::strncmp(line, GREETING_PREFIX, plen) != 0) return GREETING_MALFORMED;
  const char* p = line + plen;
  // Version 0 would read as "no version yet" to the negotiation.
  if (!scan_number(&p, &out->version) || out->version == 0) return GREETING_MALFORMED;
  // The ".sub" part is optional below version 30, so "31" without it is refused but "29" is
  // accepted. From version 32 the digest list is required too.
  if (*p == '.') {
    p++;
    if (!scan_number(&p, &out->subprotocol)) return GREETING_MALFORMED;
    out->has_subprotocol = true;
  }
  if (!out->has_subprotocol && out->version >= 30) return GREETING_NO_SUBPROTOCOL;
  // The digests are everything after the first space past the version; a trailing space with
  // nothing after it counts as none.
  const char* space = std::strchr(p, ' ');
  if (space && space[1]) {
    out->digests = space + 1;
    out->has_digests = true;
  }
  if (!out->has_digests && out->version >= 32) return GREETING_NO_DIGESTS;
  return GREETING_OK;
}

// With ours at 31: peer 29.0 gives 29, peer 29.1 gives 28, peer 31.1 gives 30, and a higher peer
// gives 31.
int choose_protocol(int ours, int peer_version, int peer_sub) {
  if (peer_version < ours) return peer_sub ? peer_version - 1 : peer_version;
  if (peer_version == ours && peer_sub) return ours - 1;
  return ours;
}

bool parse_early_input_length(const char* text, int* len) {
  const char* p = text;
  int v;
  // The digits must be the whole text and the value must be 1 to EARLY_INPUT_MAX, so "12x" and "0"
  // both fail.
  if (!scan_number(&p, &v) || *p) return false;
  if (v < 1 || v > EARLY_INPUT_MAX) return false;
  *len = v;
  return true;
}

bool read_dialogue_line(int fd, char* buf, size_t size) {
  size_t n = 0;
  for (;;) {
    char ch;
    // Reading one byte at a time consumes nothing past the newline. A failed read returns false,
    // but buf is still terminated when size is non-zero.
    if (safe_read(fd, &ch, 1) != 1) {
      if (size) buf[n] = '\0';
      return false;
    }
    if (ch == '\n') break;
    // A CR is dropped wherever it appears. Characters beyond size - 1 are discarded, so a long
    // line is truncated but still fully consumed.
    if (ch == '\r') continue;
    if (n + 1 < size) buf[n++] = ch;
  }
  if (size) buf[n] = '\0';
  return true;
}

std::string daemon_path_arg(const std::string& module, const std::string& path,
                            bool old_style_args) {
  // A path equal to the module gets a trailing slash, and a leading '-' gets "./" so it cannot
  // read as an option. Otherwise each space before "module/" becomes "[ ]": "mod/a mod/b" gives
  // "mod/a[ ]mod/b".
  if (path == module) return module + "/";
  std::string p = path[0] == '-' ? "./" + path : path;
  if (old_style_args) return p;
  std::string marker = " " + module + "/";
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p.compare(i, marker.size(), marker) == 0) {
      out += "[ ]";
      continue;
    }
    out += p[i];
  }
  return out;
}

std::string encode_arg_list(const std::vector<std::string>& args, int protocol) {
  char end = protocol >= 30 ? '\0' : '\n';
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += end;
  }
  out += end;
  return out;
}

// Without a marker the result is empty; empty elements after the marker are sent as ".".
std::string encode_secluded_list(const std::vector<std::string>& args) {
  size_t marker = 0;
  while (marker < args.size() && !args[marker].empty()) marker++;
  std::string out;
  if (marker == args.size()) return out;
  out += "korvo";
  out += '\0';
  for (size_t i = marker + 1; i < args.size(); i++) {
    out += args[i].empty() ? "." : args[i];
    out += '\0';
  }
  out += '\0';
  return out;
}

// A backslash makes the next character literal and is itself dropped, as is a lone trailing
// backslash.
std::string unescape_arg(const std::string& arg) {
  std::string out;
  for (size_t i = 0; i < arg.size(); i++) {
    if (arg[i] == '\\') {
      if (++i == arg.size()) break;
    }
    out += arg[i];
  }
  return out;
}

// current carries the partial element across calls. A CR is skipped only in newline mode, and an
// empty element ends the list with ARGS_DONE. The length and count limits are checked before
// anything is added.
int arg_list_reader::feed(char c) {
  char end = nul_terminated ? '\0' : '\n';
  if (!nul_terminated && c == '\r') return ARGS_MORE;
  if (c != end) {
    if (current.size() >= DAEMON_ARG_LEN_MAX) return ARGS_TOO_LONG;
    current += c;
    return ARGS_MORE;
  }
  if (current.empty()) return ARGS_DONE;
  if (args.size() >= DAEMON_ARGS_MAX) return ARGS_TOO_MANY;
  args.push_back(std::move(current));
  current.clear();
  return ARGS_MORE;
}
