// Expanding wildcards in server-side arguments against the directory tree.
#include "src/filter/wildcards.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/filter/wildmatch.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// Where one expansion collects its results.
struct expansion {
  std::vector<std::string>* out;
  size_t added;
};

// The path built so far, and the same without its "./" pairs, which is the
// name the module rules see.
struct partial_path {
  std::string built;
  std::string filtered;
};

static void expand_from(expansion* ex, partial_path at, const char* rest);

// Appends one component (from the pattern or a directory listing) and goes on
// with the rest of the pattern; a refused candidate ends here.
static void take_component(expansion* ex, const partial_path& at, const std::string& name,
                           bool from_glob, const char* rest) {
  partial_path next{at.built + name, at.filtered + name};
  // Every candidate must exist; only the empty component of a leading "/"
  // needs no check.
  if (from_glob || !name.empty() || !rest) {
    sys::file_stat st;
    if (sys::stat(next.built.c_str(), &st) != 0) return;
    bool is_dir = sys::is_dir(st.mode);
    if (rest && !is_dir) return;
    if (filters.module_rules.head &&
        match_rule_list(&filters.module_rules, LC_LOG, next.filtered.c_str(),
                        is_dir ? IS_DIR_NAME : IS_FILE_NAME) < 0)
      return;
  }
  if (rest) {
    next.built += '/';
    next.filtered += '/';
    expand_from(ex, next, rest);
  } else {
    ex->out->push_back(next.built);
    ex->added++;
  }
}

static void expand_from(expansion* ex, partial_path at, const char* rest) {
  while (rest[0] == '.' && rest[1] == '/') {
    at.built += "./";
    rest += 2;
  }
  const char* slash = std::strchr(rest, '/');
  std::string comp = slash ? std::string(rest, (size_t)(slash - rest)) : std::string(rest);
  const char* after = slash ? slash + 1 : nullptr;
  if (comp.find_first_of("*?[") == std::string::npos) {
    take_component(ex, at, comp, false, after);
    return;
  }
  sys::dir_stream* d = sys::opendir(at.built.empty() ? "." : at.built.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const char* n = sys::readdir(d))
    if (glob_match(comp.c_str(), n)) names.push_back(n);
  sys::closedir(d);
  std::sort(names.begin(), names.end());  // the same order on every platform
  for (const std::string& n : names) take_component(ex, at, n, true, after);
}

void expand_wildcards(const char* arg, std::vector<std::string>* out) {
  std::string clean;
  if (paths.sanitize_paths) {
    char* s = confine_path(nullptr, arg, "", 0, true);
    clean = s;
    std::free(s);
  } else {
    std::vector<char> buf(arg, arg + std::strlen(arg) + 1);
    int n = tidy_path(buf.data(), TIDY_KEEP_DOT_DIRS | TIDY_KEEP_TRAILING_SLASH |
                                      TIDY_COLLAPSE_DOTDOT);
    clean.assign(buf.data(), (size_t)n);
  }
  expansion ex{out, 0};
  expand_from(&ex, partial_path{}, clean.c_str());
  if (!ex.added) out->push_back(clean);
}

void glob_expand_module(const char* module, const char* arg, std::vector<std::string>* out) {
  if (!arg || !*arg) return;
  size_t mlen = std::strlen(module);
  if (std::strncmp(arg, module, mlen) == 0) arg += mlen;
  if (settings.protect_args > 0) {
    expand_wildcards(arg, out);
    return;
  }
  // Further paths follow as " MODULE/path"; each piece keeps its "/".
  std::string text = arg;
  std::string sep = std::string(" ") + module + "/";
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    expand_wildcards(piece.c_str(), out);
    if (at == std::string::npos) break;
    start = at + sep.size() - 1;
  }
}
