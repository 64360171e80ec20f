// Process priority: parsing --nice, passing the remote half on, applying the
// local half through the platform.
#include "src/options/priority.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/sys.h"
#include "src/util/ascii.h"
#include "src/util/log.h"
#include "src/util/role_state.h"

// Holds both halves; cpu_nice and io_class start as PRIORITY_UNSET, which the readers below treat
// as "leave alone".
priority_state priority_settings;

// Assigns default-constructed halves, so every field returns to its default.
void reset_priority_settings() { priority_settings = priority_state(); }

// A value: which fields it sets and to what.
struct priority_value {
  // has_cpu and has_io record which parts an item set; apply_value copies only those, so an item
  // naming one kind keeps the other kind from earlier items.
  bool has_cpu = false;
  bool has_io = false;
  int cpu_nice = 0;
  int io_class = 0;
  int io_level = 0;
};

// Exactly four characters: "none", "idle", "rt_D" or "be_D" with D 0..7.
static bool parse_io_part(std::string_view t, priority_value* v) {
  // The length test rejects "rt_", "idlex" and "be3" before any name test and keeps t[3] in range.
  if (t.size() != 4) return false;
  if (equal_nocase(t, "none")) {
    v->io_class = 0;
    v->io_level = 0;
  } else if (equal_nocase(t, "idle")) {
    v->io_class = 3;
    v->io_level = 0;
  } else if ((equal_nocase(t.substr(0, 3), "rt_") || equal_nocase(t.substr(0, 3), "be_")) &&
             t[3] >= '0' && t[3] <= '7') {
    // The prefix picks the class, case-insensitively: "rt_4" gives class 1 level 4, "BE_0" class 2
    // level 0.
    v->io_class = equal_nocase(t.substr(0, 3), "rt_") ? 1 : 2;
    v->io_level = t[3] - '0';
  } else {
    return false;
  }
  // Reached only on a match, so a rejected text leaves v untouched.
  v->has_io = true;
  return true;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool parse_value(std::string_view t, priority_value* v) {
  // An I/O name alone, such as "idle", is a whole value; otherwise a number must come first,
  // optionally followed by "/" and an I/O name.
  if (parse_io_part(t, v)) return true;
  size_t i = 0;
  // One optional sign; "+-1" and a lone "+" fail because a digit must follow it.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  if (i >= t.size() || !is_digit(t[i])) return false;
  // Digits are read here rather than by strtol: the item is not
  // NUL-terminated, and an overlong number must fail, not wrap.
  long n = 0;
  size_t end = i;
  while (end < t.size() && is_digit(t[end])) {
    n = n * 10 + (t[end] - '0');
    // Returning once the running value passes 1000 keeps n small for any length:
    // "99999999999999999999" fails at its fourth digit.
    if (n > 1000) return false;
    end++;
  }
  // Trace "-20/rt_7": the digits give 20, the sign makes -20, the range check passes, and "rt_7"
  // after the slash sets class 1 level 7.
  if (t[0] == '-') n = -n;
  if (n < -20 || n > 19) return false;
  v->has_cpu = true;
  v->cpu_nice = (int)n;
  // Only "/" and an I/O name may follow the digits: "5x" fails here and "5/" fails in
  // parse_io_part on length.
  if (end == t.size()) return true;
  if (t[end] != '/') return false;
  return parse_io_part(t.substr(end + 1), v);
}

// io_level always travels with io_class, so a new class never keeps an older level.
static void apply_value(const priority_value& v, priority_half* h) {
  if (v.has_cpu) h->cpu_nice = v.cpu_nice;
  if (v.has_io) {
    h->io_class = v.io_class;
    h->io_level = v.io_level;
  }
}

bool parse_priority_settings(const char* text) {
  if (!text || !*text) return false;
  // Items go into a copy that replaces the global only after all of them parse, so a failure
  // partway leaves the old settings.
  priority_state work = priority_settings;
  std::string_view rest(text);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Catches a leading, trailing or doubled comma: ",5", "5," and "5,,6".
    if (item.empty()) return false;
    bool to_local = true, to_remote = true;
    priority_value v;
    size_t colon = item.find(':');
    std::string_view who = colon == std::string_view::npos ? item : item.substr(0, colon);
    // Only these three words may stand before a colon; an item without a word applies to both
    // halves.
    bool is_word = equal_nocase(who, "all") || equal_nocase(who, "local") || equal_nocase(who, "remote");
    if (is_word) {
      // "all" keeps both targets, "local" drops the remote one and "remote" drops the local one.
      to_local = !equal_nocase(who, "remote");
      to_remote = !equal_nocase(who, "local");
    }
    if (colon != std::string_view::npos) {
      // A colon needs a word before it and a valid value after it, so "x:5", "local:" and
      // "local:all" fail.
      if (!is_word || !parse_value(item.substr(colon + 1), &v)) return false;
    } else if (is_word) {
      // A word alone asks for the lowest priority of both kinds.
      v.has_cpu = v.has_io = true;
      // io_level stays at v's default of 0.
      v.cpu_nice = 19;
      v.io_class = 3;
    } else if (!parse_value(item, &v)) {
      return false;
    }
    // Items overwrite field by field in order: "3/be_2,idle" ends with nice 3 and the idle class
    // in both halves.
    if (to_local) apply_value(v, &work.local);
    if (to_remote) apply_value(v, &work.remote);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  priority_settings = work;
  return true;
}

void clear_priority_settings() { reset_priority_settings(); }

// Writes the names parse_io_part reads; a class outside 0..3 gives "unknown".
static std::string io_text(int io_class, int level) {
  switch (io_class) {
    case 0: return "none";
    case 1: return "rt_" + std::to_string(level);
    case 2: return "be_" + std::to_string(level);
    case 3: return "idle";
    default: return "unknown";
  }
}

std::string niceness_remote_option() {
  const priority_half& r = priority_settings.remote;
  // Each part is written only when set: remote nice -3 with class 2 level 5 gives
  // "--nice=local:-3/be_5".
  bool cpu = r.cpu_nice != PRIORITY_UNSET, io = r.io_class != PRIORITY_UNSET;
  if (!cpu && !io) return std::string();
  // The server applies what it receives as its own local half, so the remote half goes out under
  // "local:".
  std::string opt = "--nice=local:";
  if (cpu) opt += std::to_string(r.cpu_nice);
  if (cpu && io) opt += "/";
  if (io) opt += io_text(r.io_class, r.io_level);
  return opt;
}

// The CPU test runs first, so "0/rt_1" gets the CPU message.
bool check_daemon_priority(char* buf, size_t size) {
  const priority_half& l = priority_settings.local;
  if (l.cpu_nice != PRIORITY_UNSET && l.cpu_nice != 19) {
    std::snprintf(buf, size, "daemon clients may only request CPU nice 19\n");
    return false;
  }
  if (l.io_class != PRIORITY_UNSET && l.io_class != 3) {
    std::snprintf(buf, size, "daemon clients may only request idle I/O priority\n");
    return false;
  }
  return true;
}

void apply_priority_settings() {
  // The global half is cleared before either call, so a second call applies nothing even after a
  // refused setting.
  priority_half h = priority_settings.local;
  priority_settings.local = priority_half();
  // Only labels the warnings; daemon takes precedence over server.
  const char* kind = role.am_daemon ? "daemon" : role.am_server ? "server" : "client";
  if (h.cpu_nice != PRIORITY_UNSET && sys::set_cpu_priority(h.cpu_nice) < 0) {
    // errno is saved right after the failing call, before formatting the message can change it.
    int err = errno;
    msg_printf(LC_WARNING, "cannot set %s CPU priority to %d: %s\n", kind, h.cpu_nice,
               sys::error_text(err));
  }
  if (h.io_class != PRIORITY_UNSET && sys::set_io_priority(h.io_class, h.io_level) < 0) {
    int err = errno;
    msg_printf(LC_WARNING, "cannot set %s I/O priority to %s: %s\n", kind,
               io_text(h.io_class, h.io_level).c_str(), sys::error_text(err));
  }
}
