// Daemon configuration: the parameter table and the value sets it drives,
// the section and parameter handlers given to the file reader, the --dparam
// overrides, %VAR% expansion and the accessors.
#include "src/daemon/loadparm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/sys.h"
#include "src/daemon/params.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/log.h"

// The built-in "dont compress" value: space-separated wildcard patterns, stored as text like a
// configured value.
const char DEFAULT_DONT_COMPRESS[] =
    "*.3g2 *.3gp *.7z *.aac *.ace *.apk *.avi *.bz2 *.deb *.dmg *.ear *.f4v *.flac *.flv *.gpg"
    " *.gz *.iso *.jar *.jpeg *.jpg *.lrz *.lz *.lz4 *.lzma *.lzo *.m1a *.m1v *.m2a *.m2ts"
    " *.m2v *.m4a *.m4b *.m4p *.m4r *.m4v *.mka *.mkv *.mov *.mp1 *.mp2 *.mp3 *.mp4 *.mpa"
    " *.mpeg *.mpg *.mpv *.mts *.odb *.odf *.odg *.odi *.odm *.odp *.ods *.odt *.oga *.ogg"
    " *.ogm *.ogv *.ogx *.opus *.otg *.oth *.otp *.ots *.ott *.oxt *.png *.qt *.rar *.rpm *.rz"
    " *.rzip *.spx *.squashfs *.sxc *.sxd *.sxg *.sxm *.sxw *.sz *.tbz *.tbz2 *.tgz *.tlz *.ts"
    " *.txz *.tzo *.vob *.war *.webm *.webp *.xz *.z *.zip *.zst";

// There is no system log here, so every facility word means 0.
static constexpr enum_word FACILITY_WORDS[] = {
    {"auth", 0},   {"authpriv", 0}, {"cron", 0},   {"daemon", 0}, {"ftp", 0},
    {"kern", 0},   {"lpr", 0},      {"mail", 0},   {"news", 0},   {"security", 0},
    {"syslog", 0}, {"user", 0},     {"uucp", 0},   {"local0", 0}, {"local1", 0},
    {"local2", 0}, {"local3", 0},   {"local4", 0}, {"local5", 0}, {"local6", 0},
    {"local7", 0}, {nullptr, 0},
};

// label, type, scope, default number, default text, words, shell mode
constexpr param_def param_table[PARAM_COUNT] = {
    {"address", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"daemon chroot", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"daemon gid", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"daemon uid", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"motd file", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"pid file", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"proxy protocol hosts", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"socket options", P_STRING, P_GLOBAL, 0, nullptr, nullptr, false},
    {"listen backlog", P_INTEGER, P_GLOBAL, 5, nullptr, nullptr, false},
    {"port", P_INTEGER, P_GLOBAL, 0, nullptr, nullptr, false},
    {"proxy protocol", P_BOOL, P_GLOBAL, 0, nullptr, nullptr, false},
    {"auth digest", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"auth users", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"charset", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"comment", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"dont compress", P_STRING, P_LOCAL, 0, DEFAULT_DONT_COMPRESS, nullptr, false},
    {"early exec", P_STRING, P_LOCAL, 0, nullptr, nullptr, true},
    {"exclude", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"exclude from", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"filter", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"gid", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"hosts allow", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"hosts deny", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"include", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"include from", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"incoming chmod", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"lock file", P_STRING, P_LOCAL, 0, "/var/run/korvod.lock", nullptr, false},
    {"log file", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"log format", P_STRING, P_LOCAL, 0, "%o %h [%a] %m (%u) %f %l", nullptr, false},
    {"name", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"name converter", P_STRING, P_LOCAL, 0, nullptr, nullptr, true},
    {"outgoing chmod", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"post-xfer exec", P_STRING, P_LOCAL, 0, nullptr, nullptr, true},
    {"pre-xfer exec", P_STRING, P_LOCAL, 0, nullptr, nullptr, true},
    {"refuse options", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"secrets file", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"syslog tag", P_STRING, P_LOCAL, 0, "korvod", nullptr, false},
    {"uid", P_STRING, P_LOCAL, 0, nullptr, nullptr, false},
    {"path", P_PATH, P_LOCAL, 0, nullptr, nullptr, false},
    {"temp dir", P_PATH, P_LOCAL, 0, nullptr, nullptr, false},
    {"max connections", P_INTEGER, P_LOCAL, 0, nullptr, nullptr, false},
    {"max verbosity", P_INTEGER, P_LOCAL, 1, nullptr, nullptr, false},
    {"timeout", P_INTEGER, P_LOCAL, 0, nullptr, nullptr, false},
    {"syslog facility", P_ENUM, P_LOCAL, 0, nullptr, FACILITY_WORDS, false},
    {"fake super", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"forward lookup", P_BOOL, P_LOCAL, 1, nullptr, nullptr, false},
    {"ignore errors", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"ignore nonreadable", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"insecure links", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"list", P_BOOL, P_LOCAL, 1, nullptr, nullptr, false},
    {"read only", P_BOOL, P_LOCAL, 1, nullptr, nullptr, false},
    {"reverse lookup", P_BOOL, P_LOCAL, 1, nullptr, nullptr, false},
    {"strict modes", P_BOOL, P_LOCAL, 1, nullptr, nullptr, false},
    {"transfer logging", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"write only", P_BOOL, P_LOCAL, 0, nullptr, nullptr, false},
    {"munge symlinks", P_BOOL3, P_LOCAL, -1, nullptr, nullptr, false},
    {"numeric ids", P_BOOL3, P_LOCAL, -1, nullptr, nullptr, false},
    {"open noatime", P_BOOL3, P_LOCAL, -1, nullptr, nullptr, false},
    {"use chroot", P_BOOL3, P_LOCAL, -1, nullptr, nullptr, false},
};

// The enum is the row number; a few anchors catch a row moved out of step.
static_assert(std::string_view(param_table[P_PROXY_PROTOCOL].label) == "proxy protocol");
// The enum is used as the row index, and add_module copies rows from FIRST_MODULE_PARAM onward. If
// a row is inserted or moved, these anchors stop the build instead of letting module and global
// parameters shift.
static_assert(std::string_view(param_table[FIRST_MODULE_PARAM].label) == "auth digest");
static_assert(std::string_view(param_table[P_PATH_DIR].label) == "path");
static_assert(std::string_view(param_table[P_SYSLOG_FACILITY].label) == "syslog facility");
static_assert(std::string_view(param_table[P_USE_CHROOT].label) == "use chroot");

// ---- names and conversions -------------------------------------------------------------

static bool is_space(char c) {
  // ASCII whitespace only, with no dependence on the locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ASCII letters only: 'A'..'Z' plus 32 gives 'a'..'z', and every other byte is unchanged.
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// Equal when compared ignoring ASCII case and every whitespace character.
static bool same_words(const char* a, const char* b) {
  // Whitespace is skipped anywhere in either text, so "read only", "ReadOnly" and "read\tonly" all
  // match the same label. Both texts must run out together for a match.
  for (;;) {
    while (is_space(*a)) a++;
    while (is_space(*b)) b++;
    if (!*a || !*b) return !*a && !*b;
    if (lower(*a) != lower(*b)) return false;
    a++;
    b++;
  }
}

static bool same_ignoring_case(const char* a, const char* b) {
  // Case is ignored but spaces count, and both texts must end at the same point.
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

int param_index(const char* name) {
  // A null name, or one starting with '-', never matches. The search is linear over every row, and
  // the first label that matches wins.
  if (!name || *name == '-') return -1;
  for (int i = 0; i < PARAM_COUNT; i++)
    if (same_words(param_table[i].label, name)) return i;
  return -1;
}

bool config_param_known(const char* name) { return param_index(name) >= 0; }

// 1 or 0 for a boolean word, -1 for anything else.
static int bool_word(const char* value) {
  // Matching uses same_words, so " YES " and "T rue" count as true. Any other word gives -1, and
  // the caller then leaves the value unchanged.
  for (const char* w : {"yes", "true", "1"})
    if (same_words(value, w)) return 1;
  for (const char* w : {"no", "false", "0"})
    if (same_words(value, w)) return 0;
  return -1;
}

// The leading number of value in base (0 when there is none), held to the
// range of an int so that a huge value cannot wrap.
static int leading_number(const char* value, int base) {
  errno = 0;
  // strtol skips leading whitespace and takes a sign, so "12abc" gives 12 and "abc" gives 0.
  // Clamping matters where long is wider than int: "9999999999" becomes INT_MAX.
  long n = std::strtol(value, nullptr, base);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return (int)n;
}

static void set_built_in_defaults(value_set& vs) {
  // Every slot is reset first. Text and path types then take their default text, with a missing
  // default becoming "". All other types take default_num.
  for (int i = 0; i < PARAM_COUNT; i++) {
    const param_def& def = param_table[i];
    param_value& pv = vs.v[i];
    pv = param_value();
    if (def.type == P_STRING || def.type == P_PATH)
      pv.text = def.default_text ? def.default_text : "";
    else
      pv.num = def.default_num;
  }
  // A machine-wide file: its folder is the platform's.
  vs.v[P_LOCK_FILE].text = sys::machine_file(param_table[P_LOCK_FILE].default_text);
}

// Converts value by the parameter's type into pv. Bad values are reported
// and leave pv as it was; they never stop a load.
static void store_value(param_value& pv, const param_def& def, const char* value) {
  std::string expanded;
  // Only non-text values are expanded here, without the shell check. Text and path values are
  // stored raw with expanded false, so text_of expands them on first read.
  if (def.type != P_STRING && def.type != P_PATH) {
    // Numbers and switches are settled now; texts wait for their accessor.
    expanded = expand_vars(value, false);
    value = expanded.c_str();
  }
  switch (def.type) {
    case P_BOOL:
    case P_BOOLREV: {
      int b = bool_word(value);
      if (b < 0) {
        msg_printf(LC_LOG, "Badly formed boolean in configuration file: \"%s\".\n", value);
        return;
      }
      // P_BOOLREV stores the inverse, so "yes" gives 0.
      pv.num = def.type == P_BOOLREV ? !b : b;
      return;
    }
    case P_BOOL3: {
      // The three-state switch also takes "unset" or "-1", which store -1 to mean not set.
      if (same_words(value, "unset") || same_words(value, "-1")) {
        pv.num = -1;
        return;
      }
      int b = bool_word(value);
      if (b < 0) {
        msg_printf(LC_LOG, "Badly formed boolean in configuration file: \"%s\".\n", value);
        return;
      }
      pv.num = b;
      return;
    }
    case P_CHAR:
      // The first byte of the value is taken, so an empty value stores 0.
      pv.num = (unsigned char)*value;
      return;
    case P_INTEGER:
      // A value with no leading number stores 0, with no message.
      pv.num = leading_number(value, 10);
      return;
    case P_OCTAL:
      // Read as octal: "0755" gives 493.
      pv.num = leading_number(value, 8);
      return;
    case P_PATH: {
      std::string text = value;
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      pv.text = std::move(text);
      pv.expanded = false;
      return;
    }
    case P_STRING:
      pv.text = value;
      pv.expanded = false;
      return;
    case P_ENUM: {
      // Words are compared ignoring case, and a null word table is allowed. Failing a word, only a
      // positive leading number is stored; zero, negative or non-numeric values leave pv
      // unchanged. With FACILITY_WORDS every word stores 0.
      for (const enum_word* w = def.words; w && w->word; w++) {
        if (same_ignoring_case(w->word, value)) {
          pv.num = w->value;
          return;
        }
      }
      int n = leading_number(value, 10);
      if (n > 0) pv.num = n;
      return;
    }
  }
}

// ---- the module state -------------------------------------------------------------------

static daemon_config_state initial_state() {
  // Only the section value set gets defaults. The module list starts empty.
  daemon_config_state s;
  set_built_in_defaults(s.section);
  return s;
}

// Built at static initialisation, so the accessors give built-in defaults even before any load.
daemon_config_state daemon_config = initial_state();

void reset_daemon_config() {
  // Each module value set was made with new, and the pointer array is released with free.
  // Replacing the whole state also empties the overrides and the push stack.
  for (int i = 0; i < daemon_config.module_count; i++) delete daemon_config.modules[i];
  std::free(daemon_config.modules);
  daemon_config = initial_state();
}

int module_count() { return daemon_config.module_count; }

// The value set a module accessor reads: the module's, or the section
// defaults for an index that names no module.
static param_value& module_slot(int module, int id) {
  // An index outside the module list reads the section values, so module -1 gives the global
  // defaults.
  if (module < 0 || module >= daemon_config.module_count) return daemon_config.section.v[id];
  return daemon_config.modules[module]->v[id];
}

// Appends a module named name, its values copied from the module part of the
// section defaults. Returns its index, or -1 when memory (or --max-alloc)
// does not allow it.
static int add_module(const char* name) {
  daemon_config_state& dc = daemon_config;
  if (dc.module_count == dc.modules_allocated) {
    // Capacity doubles from 8 (8, 16, 32 and so on). The guard stops the doubling before it could
    // pass INT_MAX.
    if (dc.modules_allocated > INT_MAX / 2) return -1;
    int want = dc.modules_allocated ? dc.modules_allocated * 2 : 8;
    auto** grown = (value_set**)my_alloc(dc.modules, (size_t)want, sizeof(value_set*), nullptr, 0);
    // On failure dc.modules still holds the old array, so the existing modules stay valid.
    if (!grown) return -1;
    dc.modules = grown;
    dc.modules_allocated = want;
  }
  value_set* m = new (std::nothrow) value_set;
  if (!m) return -1;
  // Only module-scope rows are copied, taken from the section as it stands when the header is met.
  // A global-section line placed after a module's header does not reach that module.
  for (int i = FIRST_MODULE_PARAM; i < PARAM_COUNT; i++) m->v[i] = dc.section.v[i];
  // expanded is false, so a %VAR% in the name is expanded on the first lp_name call.
  m->v[P_NAME].text = name;
  m->v[P_NAME].expanded = false;
  dc.modules[dc.module_count] = m;
  // The post-increment returns the new module's index while counting it.
  return dc.module_count++;
}

// ---- handlers given to the reader ----------------------------------------------------------

static bool do_parameter(const char* name, const char* value) {
  int id = param_index(name);
  if (id < 0) {
    // A name starting with '-' gets only the IGNORING line. Returning true keeps the reader going
    // past any bad line.
    if (*name != '-') msg_printf(LC_LOG, "Unknown Parameter encountered: \"%s\"\n", name);
    msg_printf(LC_LOG, "IGNORING unknown parameter \"%s\"\n", name);
    return true;
  }
  int m = daemon_config.current_module;
  // A global-scope parameter inside a module is reported and dropped.
  if (m >= 0 && param_table[id].scope == P_GLOBAL) {
    msg_printf(LC_LOG, "Global parameter %s found in module section!\n", name);
    return true;
  }
  param_value& pv = m >= 0 ? daemon_config.modules[m]->v[id] : daemon_config.section.v[id];
  store_value(pv, param_table[id], value);
  return true;
}

static bool do_section(const char* name) {
  daemon_config_state& dc = daemon_config;
  // "]push" saves a copy of the section. "]reset" restores the top copy and keeps it, while "]pop"
  // restores it and removes it. Each of them sends the following lines to the section. Any other
  // ']' word, or an empty stack on reset or pop, is refused.
  if (*name == ']') {
    dc.current_module = -1;
    if (std::strcmp(name, "]push") == 0) {
      dc.push_stack.push_back(dc.section);
      return true;
    }
    bool pop = std::strcmp(name, "]pop") == 0;
    if (!pop && std::strcmp(name, "]reset") != 0) return false;
    if (dc.push_stack.empty()) return false;
    dc.section = dc.push_stack.back();
    if (pop) dc.push_stack.pop_back();
    return true;
  }
  // "global", matched ignoring case and spacing, returns to the section without applying the
  // overrides.
  if (same_words(name, "global")) {
    dc.current_module = -1;
    return true;
  }
  // The overrides act as the last lines of the global section.
  if (dc.current_module < 0 && dc.module_count == 0) apply_overrides(false);

  // A section name holding '/' is refused.
  if (std::strchr(name, '/')) {
    msg_printf(LC_LOG, "Warning: invalid section name in configuration file: %s\n", name);
    return false;
  }
  // A repeated name, matched by same_words, reopens the existing module, and later lines overwrite
  // its values.
  for (int i = 0; i < dc.module_count; i++) {
    if (same_words(dc.modules[i]->v[P_NAME].text.c_str(), name)) {
      dc.current_module = i;
      return true;
    }
  }
  int i = add_module(name);
  if (i < 0) {
    msg_printf(LC_LOG, "Failed to add a new module\n");
    return false;
  }
  dc.current_module = i;
  return true;
}

// ---- loading ----------------------------------------------------------------------------

int load_config(const char* fname, bool globals_only) {
  daemon_config_state& dc = daemon_config;
  // The section returns to the built-in defaults before reading. The module list is not touched
  // here.
  set_built_in_defaults(dc.section);
  dc.current_module = -1;
  dc.push_stack.clear();
  // With globals_only, no section handler is given to the reader.
  int r = read_config_file(fname, globals_only ? nullptr : do_section, do_parameter);
  // A failed include has already popped; nothing saved outlives the load.
  dc.push_stack.clear();
  dc.current_module = -1;
  // Only CONFIG_READ_FAILED counts as failure. Every other reader result returns 1.
  return r == CONFIG_READ_FAILED ? 0 : 1;
}

static std::string trimmed(std::string_view s) {
  // Trims ASCII whitespace from both ends, so " port " gives "port".
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) b++;
  while (e > b && is_space(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

int apply_overrides(bool check_only) {
  daemon_config_state& dc = daemon_config;
  int ok = 1;
  for (const std::string& o : dc.overrides) {
    // Text before the first '=' is the name. Without an '=', the whole override is the name and
    // the value is empty. Example: " port = 8730 " gives "port" and "8730".
    size_t eq = o.find('=');
    std::string name = trimmed(std::string_view(o).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trimmed(std::string_view(o).substr(eq + 1));
    // A check-only pass looks at names alone. It logs each unknown one and returns 0 if any was
    // found.
    if (check_only) {
      if (param_index(name.c_str()) < 0) {
        msg_printf(LC_ERROR, "Unknown parameter \"%s\"\n", name.c_str());
        ok = 0;
      }
      continue;
    }
    // Each override is stored into the section even while a module is current, and the module is
    // restored afterwards.
    int saved = dc.current_module;
    dc.current_module = -1;
    do_parameter(name.c_str(), value.c_str());
    dc.current_module = saved;
  }
  return ok;
}

// ---- expansion --------------------------------------------------------------------------

// Characters a "KORVO_" value may not carry into a hook command line.
static bool is_shell_meta(unsigned char c) {
  // Refused are control bytes below 32, DEL, space and the listed punctuation. With these
  // excluded, a checked value cannot close the single quotes it is wrapped in.
  return c < 32 || c == 127 || std::strchr("'\"`$\\;&|<>()*?[]# !~{}", c) != nullptr;
}

namespace {
// The quoting state of a shell command line, as far as it has been written.
struct shell_quotes {
  // The quoting state is followed as bytes are appended to the expanded output. A backslash
  // escapes the next byte outside quotes and inside double quotes, but not inside single quotes.
  enum { OUTSIDE, SINGLE, DOUBLE } state = OUTSIDE;
  bool escaped = false;

  void feed(char c) {
    if (escaped) {
      escaped = false;
      return;
    }
    switch (state) {
      case OUTSIDE:
        if (c == '\\')
          escaped = true;
        else if (c == '\'')
          state = SINGLE;
        else if (c == '"')
          state = DOUBLE;
        break;
      case SINGLE:
        if (c == '\'') state = OUTSIDE;
        break;
      case DOUBLE:
        if (c == '\\')
          escaped = true;
        else if (c == '"')
          state = OUTSIDE;
        break;
    }
  }
};
}  // namespace

// Returns 0 with out set, EXIT_UNSUPPORTED with culprit set to the variable's name, or
// EXIT_NO_MEMORY when the result would outgrow the space. A value without '%' is copied unchanged.
int try_expand_vars(const char* value, bool shell_mode, std::string* out, std::string* culprit) {
  if (!std::strchr(value, '%')) {
    *out = value;
    return 0;
  }
  size_t len = std::strlen(value);
  // The result and its terminator must fit in this much.
  const size_t space = len + 2048;
  std::string r;
  r.reserve(space);
  shell_quotes quotes;
  auto put = [&](char c) {
    if (r.size() + 1 >= space) return false;
    r.push_back(c);
    quotes.feed(c);
    return true;
  };
  auto put_text = [&](const char* s) {
    for (; *s; s++)
      if (!put(*s)) return false;
    return true;
  };

  for (const char* f = value; *f;) {
    // Only '%' followed by an ASCII letter starts a name, which runs to the next '%'. So "%%" and
    // "%1" are copied as they stand.
    if (*f == '%' && ((f[1] >= 'a' && f[1] <= 'z') || (f[1] >= 'A' && f[1] <= 'Z'))) {
      const char* close = std::strchr(f + 1, '%');
      // If the closing '%' is missing, or lies beyond the remaining space, the '%' is copied as an
      // ordinary byte.
      if (close && (size_t)(close - f) < space - r.size()) {
        std::string name(f + 1, close);
        const char* val = sys::getenv(name.c_str());
        // For an unset variable the '%' is copied and scanning resumes at the next byte. With A
        // unset, "%A%B%" keeps "%A" and then tries "%B%".
        if (val) {
          // The metacharacter check applies only in shell mode and only to names starting with
          // "KORVO_". One bad byte refuses the whole expansion.
          bool checked = shell_mode && name.compare(0, 6, "KORVO_") == 0;
          bool ok;
          if (checked) {
            for (const char* v = val; *v; v++) {
              if (is_shell_meta((unsigned char)*v)) {
                *culprit = name;
                return EXIT_UNSUPPORTED;
              }
            }
            // Inside single quotes the value is already quoted.
            bool quote = quotes.state != shell_quotes::SINGLE;
            ok = (!quote || put('\'')) && put_text(val) && (!quote || put('\''));
          } else {
            ok = put_text(val);
          }
          if (!ok) return EXIT_NO_MEMORY;
          // Scanning resumes after the closing '%', so the value's own bytes are never scanned for
          // names.
          f = close + 1;
          continue;
        }
      }
    }
    if (!put(*f++)) return EXIT_NO_MEMORY;
  }
  r.shrink_to_fit();
  *out = std::move(r);
  return 0;
}

// Returns only on success. Both failure codes are logged and end the process through exit_cleanup.
std::string expand_vars(const char* value, bool shell_mode) {
  std::string out, culprit;
  int rc = try_expand_vars(value, shell_mode, &out, &culprit);
  if (rc == EXIT_UNSUPPORTED) {
    msg_printf(LC_LOG, "refusing to run shell hook: %%%s%% holds a shell metacharacter\n",
               culprit.c_str());
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  if (rc != 0) {
    msg_printf(LC_LOG, "Overflowed buf in expand_vars() trying to expand: %s\n", value);
    exit_cleanup(EXIT_NO_MEMORY);
  }
  return out;
}

int find_module(const char* name) {
  // The search runs from the last module to the first and is a case-sensitive match against the
  // expanded name. Each lp_name call may expand that name on first use.
  for (int i = daemon_config.module_count - 1; i >= 0; i--)
    if (std::strcmp(lp_name(i), name) == 0) return i;
  return -1;
}

// ---- accessors ----------------------------------------------------------------------------

// A string or path value, expanded the first time it is read.
static const char* text_of(param_value& pv, int id) {
  // Expansion happens once per value. Text without '%' is just marked as expanded. The shell flag
  // comes from the table row, so only the hook commands get the metacharacter check. The pointer
  // returned points into pv.text.
  if (!pv.expanded) {
    if (pv.text.find('%') != std::string::npos)
      pv.text = expand_vars(pv.text.c_str(), param_table[id].shell);
    pv.expanded = true;
  }
  return pv.text.c_str();
}

// The GLOBAL_* accessors read the section. The MODULE_* accessors go through module_slot, so a bad
// index falls back to the section value. A BOOL accessor is true for any non-zero number.
#define GLOBAL_TEXT(fn, id) \
  const char* fn() { return text_of(daemon_config.section.v[id], id); }
#define GLOBAL_INT(fn, id) \
  int fn() { return daemon_config.section.v[id].num; }
#define GLOBAL_BOOL(fn, id) \
  bool fn() { return daemon_config.section.v[id].num != 0; }
#define MODULE_TEXT(fn, id) \
  const char* fn(int module) { return text_of(module_slot(module, id), id); }
#define MODULE_INT(fn, id) \
  int fn(int module) { return module_slot(module, id).num; }
#define MODULE_BOOL(fn, id) \
  bool fn(int module) { return module_slot(module, id).num != 0; }

// The three-state switches use MODULE_INT, so callers see -1 for unset rather than a bool.
GLOBAL_TEXT(lp_address, P_ADDRESS)
GLOBAL_TEXT(lp_daemon_chroot, P_DAEMON_CHROOT)
GLOBAL_TEXT(lp_daemon_gid, P_DAEMON_GID)
GLOBAL_TEXT(lp_daemon_uid, P_DAEMON_UID)
GLOBAL_TEXT(lp_motd_file, P_MOTD_FILE)
GLOBAL_TEXT(lp_pid_file, P_PID_FILE)
GLOBAL_TEXT(lp_proxy_protocol_hosts, P_PROXY_PROTOCOL_HOSTS)
GLOBAL_TEXT(lp_socket_options, P_SOCKET_OPTIONS)
GLOBAL_INT(lp_listen_backlog, P_LISTEN_BACKLOG)
GLOBAL_INT(lp_port, P_PORT)
GLOBAL_BOOL(lp_proxy_protocol, P_PROXY_PROTOCOL)

MODULE_TEXT(lp_auth_digest, P_AUTH_DIGEST)
MODULE_TEXT(lp_auth_users, P_AUTH_USERS)
MODULE_TEXT(lp_charset, P_CHARSET)
MODULE_TEXT(lp_comment, P_COMMENT)
MODULE_TEXT(lp_dont_compress, P_DONT_COMPRESS)
MODULE_TEXT(lp_early_exec, P_EARLY_EXEC)
MODULE_TEXT(lp_exclude, P_EXCLUDE)
MODULE_TEXT(lp_exclude_from, P_EXCLUDE_FROM)
MODULE_TEXT(lp_filter, P_FILTER)
MODULE_TEXT(lp_gid, P_GID)
MODULE_TEXT(lp_hosts_allow, P_HOSTS_ALLOW)
MODULE_TEXT(lp_hosts_deny, P_HOSTS_DENY)
MODULE_TEXT(lp_include, P_INCLUDE)
MODULE_TEXT(lp_include_from, P_INCLUDE_FROM)
MODULE_TEXT(lp_incoming_chmod, P_INCOMING_CHMOD)
MODULE_TEXT(lp_lock_file, P_LOCK_FILE)
MODULE_TEXT(lp_log_file, P_LOG_FILE)
MODULE_TEXT(lp_log_format, P_LOG_FORMAT)
MODULE_TEXT(lp_name, P_NAME)
MODULE_TEXT(lp_name_converter, P_NAME_CONVERTER)
MODULE_TEXT(lp_outgoing_chmod, P_OUTGOING_CHMOD)
MODULE_TEXT(lp_post_xfer_exec, P_POST_XFER_EXEC)
MODULE_TEXT(lp_pre_xfer_exec, P_PRE_XFER_EXEC)
MODULE_TEXT(lp_refuse_options, P_REFUSE_OPTIONS)
MODULE_TEXT(lp_secrets_file, P_SECRETS_FILE)
MODULE_TEXT(lp_syslog_tag, P_SYSLOG_TAG)
MODULE_TEXT(lp_uid, P_UID)
MODULE_TEXT(lp_path, P_PATH_DIR)
MODULE_TEXT(lp_temp_dir, P_TEMP_DIR)
MODULE_INT(lp_max_connections, P_MAX_CONNECTIONS)
MODULE_INT(lp_max_verbosity, P_MAX_VERBOSITY)
MODULE_INT(lp_timeout, P_TIMEOUT)
MODULE_INT(lp_syslog_facility, P_SYSLOG_FACILITY)
MODULE_BOOL(lp_fake_super, P_FAKE_SUPER)
MODULE_BOOL(lp_forward_lookup, P_FORWARD_LOOKUP)
MODULE_BOOL(lp_ignore_errors, P_IGNORE_ERRORS)
MODULE_BOOL(lp_ignore_nonreadable, P_IGNORE_NONREADABLE)
MODULE_BOOL(lp_insecure_links, P_INSECURE_LINKS)
MODULE_BOOL(lp_list, P_LIST)
MODULE_BOOL(lp_read_only, P_READ_ONLY)
MODULE_BOOL(lp_reverse_lookup, P_REVERSE_LOOKUP)
MODULE_BOOL(lp_strict_modes, P_STRICT_MODES)
MODULE_BOOL(lp_transfer_logging, P_TRANSFER_LOGGING)
MODULE_BOOL(lp_write_only, P_WRITE_ONLY)
MODULE_INT(lp_munge_symlinks, P_MUNGE_SYMLINKS)
MODULE_INT(lp_numeric_ids, P_NUMERIC_IDS)
MODULE_INT(lp_open_noatime, P_OPEN_NOATIME)
MODULE_INT(lp_use_chroot, P_USE_CHROOT)
