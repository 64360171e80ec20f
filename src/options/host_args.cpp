// Host parsing of command-line arguments.
#include "src/options/host_args.h"

#include <cctype>
#include <cstring>
#include <string>

#include "src/util/ascii.h"

static bool has_prefix_nocase(const char* s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strlen(s) >= n && equal_nocase({s, n}, prefix);
}

// Scans [user@]host up to the first ':' or '/' (URL form: '/' ends the host).
// Returns the index of the stop character, or -1 when this is no host part.
static long scan_host_part(const char* s, bool url, std::string* host) {
  const char* p = s;
  const char* at = nullptr;
  // Find where the host ends while remembering the last '@'.
  const char* h = s;
  for (const char* q = s; *q && *q != ':' && *q != '/'; q++) {
    if (*q == '@') at = q;
    if (*q == '[') break;
  }
  if (at) h = at + 1;
  std::string user = at ? std::string(s, (size_t)(at - s + 1)) : std::string();
  if (*h == '[') {
    const char* close = std::strchr(h, ']');
    if (!close || close == h + 1) return -1;
    if (close[1] != '\0' && close[1] != '/' && close[1] != ':') return -1;
    *host = user + std::string(h + 1, (size_t)(close - h - 1));
    p = close + 1;
  } else {
    p = h;
    while (*p && *p != ':' && *p != '/') p++;
    *host = user + std::string(h, (size_t)(p - h));
  }
  if (*p == '/' && !url) return -1;
  if (*p == '\0' && !url) return -1;
  return (long)(p - s);
}

bool split_remote_spec(const char* arg, std::string* host, int* port, std::string* path) {
  if (port && has_prefix_nocase(arg, "korvo://")) {
    const char* s = arg + 8;
    long stop = scan_host_part(s, true, host);
    if (stop < 0) return false;
    const char* p = s + stop;
    int prt = -1;
    if (*p == ':') {
      p++;
      if (!std::isdigit((unsigned char)*p)) return false;
      long v = 0;
      while (std::isdigit((unsigned char)*p)) {
        v = v * 10 + (*p - '0');
        if (v > 65535) return false;
        p++;
      }
      if (*p != '\0' && *p != '/') return false;
      prt = (int)v;
    }
    if (*p == '/') p++;
    *port = prt;
    *path = p;
    return true;
  }
  long stop = scan_host_part(arg, false, host);
  if (stop < 0) return false;
  const char* p = arg + stop;  // at ':'
  if (p[1] == ':') {
    if (port) *port = -1;
    *path = p + 2;
    return true;
  }
  if (port) *port = 0;
  *path = p + 1;
  return true;
}
