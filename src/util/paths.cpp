// Path cleaning, confinement, the tracked current directory and friends.
#include "src/util/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Shared by the functions below. curr_dir is the tracked working directory, and curr_dir_len 0
// means it has not been read yet. After a CD_SKIP_CHDIR change, curr_dir is ahead of the real
// process directory.
path_state paths;

// Rewrites the string in place: src reads ahead while dst writes behind it, so the result never
// outgrows the input. Runs of slashes become one and "." components go. A ".." is kept, collapsed
// or refused according to flags, so with no flags "a/b/../" only loses its slash.
int tidy_path(char* path, int flags) {
  char* start = path;
  char* src = path;
  char* dst = path;
  bool anchored = false;

  if (*src == '/') {
    *dst++ = *src++;
    while (*src == '/') src++;
    anchored = true;
  } else if ((flags & TIDY_KEEP_DOT_DIRS) && src[0] == '.' && src[1] == '/') {
    *dst++ = '.';
    *dst++ = '/';
    src += 2;
    while (*src == '/') src++;
  }
  char* floor = dst;  // ".." never removes anything before here

  while (*src) {
    // One component: [src, end).
    char* end = src;
    while (*end && *end != '/') end++;
    size_t len = (size_t)(end - src);
    bool last = *end == '\0' || (end[0] == '/' && end[1] == '\0');
    if (len == 1 && src[0] == '.') {
      bool keep = (flags & TIDY_KEEP_DOT_DIRS) && !(last && (flags & TIDY_DROP_TRAILING_DOT));
      if (!keep) {
        src = end;
        while (*src == '/') src++;
        continue;
      }
    } else if (len == 2 && src[0] == '.' && src[1] == '.') {
      if (flags & TIDY_REFUSE_DOTDOT) return -1;
      if (flags & TIDY_COLLAPSE_DOTDOT) {
        // Nothing lies above "/", so the ".." is dropped: "/../x" becomes "/x".
        if (anchored && dst == floor) {
          // "/.." is "/".
          src = end;
          while (*src == '/') src++;
          continue;
        }
        // dst > floor means a component was copied. A copied component that was followed by more
        // input got a '/' after it, so dst[-1] is that slash.
        if (dst > floor) {
          // Remove the previous component unless it is itself a "..".
          char* prev_end = dst - 1;  // the '/' after it
          char* prev = prev_end;
          while (prev > floor && prev[-1] != '/') prev--;
          // A kept ".." is never cancelled by another. In "a/../../b" the first ".." removes "a/"
          // back to the floor; the second finds dst at the floor and is copied, giving "../b".
          bool prev_is_dotdot = (prev_end - prev) == 2 && prev[0] == '.' && prev[1] == '.';
          if (!prev_is_dotdot) {
            dst = prev;
            src = end;
            while (*src == '/') src++;
            continue;
          }
        }
      }
    }
    std::memmove(dst, src, len);
    dst += len;
    src = end;
    if (*src == '/') {
      *dst++ = '/';
      while (*src == '/') src++;
    }
  }
  // Drop the trailing slash (never the anchor itself).
  if (dst > start + 1 && dst[-1] == '/' && !(flags & TIDY_KEEP_TRAILING_SLASH)) dst--;
  // An empty result, as from "" or from "a/.." with collapsing, becomes ".".
  if (dst == start) *dst++ = '.';
  *dst = '\0';
  return (int)(dst - start);
}

// Builds the result in a std::string, each component followed by '/', so removing one is a resize
// back to the previous slash. depth is how many leading ".." may pass through. floor marks what no
// later ".." may remove, so "../../etc/passwd" at depth 0 becomes "etc/passwd".
char* confine_path(char* dest, const char* p, const char* root, int depth, bool keep_dot) {
  size_t plen = std::strlen(p);
  bool trailing_slash = plen > 0 && p[plen - 1] == '/';
  std::string out;
  size_t floor = 0;
  if (*p == '/') {
    // An absolute path goes under root, or else the module path, or else becomes relative when
    // neither is set. A root of length 1 gets no extra slash, so "/" keeps "/etc/passwd" as it is.
    if (!root) root = paths.module_path ? paths.module_path : "";
    size_t rlen = std::strlen(root);
    out = root;
    if (rlen > 1) out += '/';
    depth = 0;
    while (*p == '/') p++;
    floor = out.size();
  }
  bool keep_dots = settings.relative_paths > 0 && keep_dot;
  if (!keep_dots) {
    while (p[0] == '.' && p[1] == '/') {
      p += 2;
      while (*p == '/') p++;
    }
  }
  // A ".." passes only while depth remains and only allowed ".." have been copied. With depth 1,
  // "../../x" keeps the first ".." as "../". The second finds out at the floor and is dropped,
  // giving "../x".
  bool at_start = true;  // nothing but ".." copied so far
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != '/') end++;
    size_t len = (size_t)(end - p);
    if (len == 1 && p[0] == '.' && !keep_dots) {
      p = end;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      if (depth > 0 && at_start) {
        depth--;
        out.append("../");
        floor = out.size();  // an allowed ".." is never removed again
        p = end;
        continue;
      }
      // Remove the previous copied component; never climb above the floor.
      if (out.size() > floor) {
        // Scans back to the previous '/' or the floor and cuts there, removing the component with
        // its slash: "a/b/../c" gives "a/c".
        size_t cut = out.size() - 1;  // the '/' after the last component
        while (cut > floor && out[cut - 1] != '/') cut--;
        out.resize(cut);
      }
      p = end;
      continue;
    }
    at_start = false;
    out.append(p, len);
    out += '/';
    p = end;
  }
  // A trailing slash is part of what was asked ("dir/" means its contents).
  if (out.size() > 1 && out.back() == '/' && !trailing_slash) out.pop_back();
  if (out.empty()) out = ".";
  if (dest) {
    // The result and its terminator must fit in MAXPATHLEN bytes.
    if (out.size() >= MAXPATHLEN) return nullptr;
    std::memcpy(dest, out.c_str(), out.size() + 1);
    return dest;
  }
  char* r = (char*)std::malloc(out.size() + 1);
  if (!r) report_no_memory("confine_path", __FILE__, __LINE__);
  std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

size_t join_path(char* dest, size_t size, const char* first, const char* second) {
  std::string s = first;
  if (s.empty() || s.back() != '/') s += '/';
  s += second;
  if (size) {
    // Writes at most size-1 bytes and always terminates when size is nonzero. The full length is
    // returned either way, so a value >= size shows truncation: "abc" and "def" into 4 bytes give
    // "abc" and 7.
    size_t n = s.size() < size ? s.size() : size - 1;
    std::memcpy(dest, s.data(), n);
    dest[n] = '\0';
  }
  return s.size();
}

// Calls getcwd only while curr_dir_len is 0; after that, change_dir keeps curr_dir up to date. A
// getcwd failure is logged and passed to exit_cleanup.
static void ensure_curr_dir() {
  if (paths.curr_dir_len) return;
  if (!sys::getcwd(paths.curr_dir, sizeof paths.curr_dir)) {
    msg_oserror(LC_ERROR, errno, "getcwd()");
    exit_cleanup(EXIT_FILE_SELECT);
  }
  paths.curr_dir_len = std::strlen(paths.curr_dir);
}

// A relative path is joined to the tracked directory as text, without asking the system, and then
// tidied with ".." collapsed. From "/home/u", "x/../y/." becomes "/home/u/y".
bool normalize_path(const char* path, std::string* out) {
  std::string s;
  if (*path == '/') {
    s = path;
  } else {
    ensure_curr_dir();
    s = paths.curr_dir;
    s += '/';
    s += path;
    if (s.size() >= MAXPATHLEN) return false;
  }
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  int n = tidy_path(buf.data(), TIDY_COLLAPSE_DOTDOT | TIDY_DROP_TRAILING_DOT);
  out->assign(buf.data(), (size_t)n);
  return true;
}

// Counts the components of curr_dir past module_dirlen, ignoring ".". With module_dirlen covering
// "/srv/m", the directory "/srv/m/a/b" gives 2. Does nothing unless sanitize_paths is set.
static void recompute_depth() {
  if (!paths.sanitize_paths) return;
  if (paths.module_dirlen > paths.curr_dir_len) paths.module_dirlen = paths.curr_dir_len;
  int depth = 0;
  const char* p = paths.curr_dir + paths.module_dirlen;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != '/') end++;
    if (!(end - p == 1 && p[0] == '.')) depth++;
    p = end;
  }
  paths.curr_depth = depth;
}

bool change_dir(const char* dir, int mode) {
  ensure_curr_dir();
  if (!dir) return false;
  // "." is a no-op, except in CD_NORMAL mode after a skipped change. There the real chdir is still
  // needed to bring the process up to the tracked path.
  if (std::strcmp(dir, ".") == 0 && (mode == CD_SKIP_CHDIR || !paths.change_skipped)) return true;

  char saved[MAXPATHLEN];
  size_t saved_len = paths.curr_dir_len;
  std::memcpy(saved, paths.curr_dir, saved_len + 1);

  size_t len = std::strlen(dir);
  if (*dir == '/') {
    if (len >= MAXPATHLEN) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(paths.curr_dir, dir, len + 1);
    paths.curr_dir_len = len;
  } else {
    size_t need = paths.curr_dir_len + 1 + len;
    if (need >= MAXPATHLEN) {
      errno = ENAMETOOLONG;
      return false;
    }
    paths.curr_dir[paths.curr_dir_len] = '/';
    std::memcpy(paths.curr_dir + paths.curr_dir_len + 1, dir, len + 1);
    paths.curr_dir_len = need;
  }
  // chdir gets the joined, untidied string. On failure the saved directory is put back and the
  // caller sees chdir's errno.
  if (mode == CD_NORMAL && sys::chdir(paths.curr_dir) < 0) {
    int e = errno;
    std::memcpy(paths.curr_dir, saved, saved_len + 1);
    paths.curr_dir_len = saved_len;
    errno = e;
    return false;
  }
  paths.change_skipped = mode == CD_SKIP_CHDIR;
  paths.curr_dir_len =
      (size_t)tidy_path(paths.curr_dir, TIDY_COLLAPSE_DOTDOT | TIDY_DROP_TRAILING_DOT);
  recompute_depth();
  if (mode == CD_NORMAL && debug_gte(DEBUG_CHDIR, 1))
    msg_printf(LC_INFO, "[%s] change_dir(%s)\n", role_name(), paths.curr_dir);
  return true;
}

// All calls share one static string, so each call overwrites the previous result. A relative name
// gets the tracked directory past module_dirlen in front of it. When that part is empty, as when
// module_dirlen equals curr_dir_len, the name is shown bare.
const char* full_fname(const char* fn) {
  static std::string result;
  if (!fn) return "(null)";
  std::string prefix;
  if (*fn != '/') {
    ensure_curr_dir();
    const char* p = paths.curr_dir + paths.module_dirlen;
    // Inside a module, names are shown relative to its root.
    if (paths.module_dirlen && *p == '/') p++;
    if (*p) {
      prefix = p;
      prefix += '/';
    }
  }
  result = "\"" + prefix + fn + "\"";
  if (paths.module_name) result += std::string(" (in ") + paths.module_name + ")";
  return result.c_str();
}

// mkdir that follows --dry-run: existence is tested instead.
static int make_one_dir(const char* path) {
  // In a dry run an existing path fails as mkdir would, with EEXIST for a directory and ENOTDIR
  // otherwise. A path that stat cannot find counts as made, and nothing is written.
  if (settings.dry_run) {
    sys::file_stat st;
    if (sys::stat(path, &st) == 0) {
      errno = sys::is_dir(st.mode) ? EEXIST : ENOTDIR;
      return -1;
    }
    return 0;
  }
  return do_mkdir(path, 0777);
}

// Tries the whole path first and steps back one component for each ENOENT, keeping each end. Once
// a mkdir succeeds or a directory is found, the kept prefixes are made from the shortest out. For
// "t/a/b/c" with only "t" existing, "t/a" is made first, then b and c, so the call returns 3.
int create_path(const char* fname, int flags) {
  if (flags & 2)
    while (*fname == '/') fname++;
  while (fname[0] == '.' && fname[1] == '/') {
    fname += 2;
    while (*fname == '/') fname++;
  }
  std::string path = fname;
  if (flags & 1) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    path.resize(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == ".") return 0;

  // Walk back until a creation succeeds, then forward again.
  std::vector<size_t> ends;
  size_t end = path.size();
  int made = 0;
  for (;;) {
    std::string part = path.substr(0, end);
    if (make_one_dir(part.c_str()) == 0) {
      made++;
      break;
    }
    // The existing entry must be a directory, else the call fails with ENOTDIR. In a dry run
    // make_one_dir has already reported a non-directory, so stat is skipped.
    if (errno == EEXIST) {
      sys::file_stat st;
      if (!settings.dry_run && (sys::stat(part.c_str(), &st) < 0 || !sys::is_dir(st.mode))) {
        errno = ENOTDIR;
        return -1;
      }
      break;
    }
    if (errno != ENOENT) return -1;
    size_t slash = part.rfind('/');
    if (slash == std::string::npos || slash == 0) return -1;
    ends.push_back(end);
    end = slash;
  }
  while (!ends.empty()) {
    end = ends.back();
    ends.pop_back();
    std::string part = path.substr(0, end);
    if (make_one_dir(part.c_str()) < 0 && errno != EEXIST) return -1;
    made++;
  }
  return made;
}

// Any target that is empty, absolute, or has ".." after a normal component is unsafe wherever it
// leads. For example, "./sub/../file" is unsafe. Otherwise only a leading run of ".." is counted
// against the link's depth.
bool symlink_escapes_tree(const char* dest, const char* src) {
  if (!dest || !*dest || *dest == '/') return true;
  const char* p = dest;
  while (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
    p += 2;
    while (*p == '/') p++;
  }
  if (std::strstr(p, "/../")) return true;
  size_t plen = std::strlen(p);
  if (plen >= 3 && std::strcmp(p + plen - 3, "/..") == 0) return true;
  if (std::strcmp(p, "..") == 0) return true;

  // Depth of the link's own directory below the transfer root.
  int depth = 0;
  const char* name_end = std::strrchr(src, '/');
  if (name_end) {
    const char* s = src;
    while (s < name_end) {
      while (s < name_end && *s == '/') s++;
      if (s >= name_end) break;
      const char* e = s;
      while (e < name_end && *e != '/') e++;
      size_t len = (size_t)(e - s);
      if (len == 2 && s[0] == '.' && s[1] == '.')
        depth = 0;
      else if (!(len == 1 && s[0] == '.'))
        depth++;
      s = e;
    }
  }
  // Walk the target.
  const char* t = dest;
  // Each ".." uses one level and each normal component adds one. Going below 0 leaves the tree: at
  // "a/b/link", "../../x" stays in and "../../../x" does not.
  while (*t) {
    while (*t == '/') t++;
    if (!*t) break;
    const char* e = t;
    while (*e && *e != '/') e++;
    size_t len = (size_t)(e - t);
    if (len == 2 && t[0] == '.' && t[1] == '.') {
      if (--depth < 0) return true;
    } else if (!(len == 1 && t[0] == '.')) {
      depth++;
    }
    t = e;
  }
  return depth < 0;
}

bool name_in_partial_dir(const char* fname, std::string* out) {
  const char* pd = settings.partial_dir;
  if (!pd) return false;
  const char* base = std::strrchr(fname, '/');
  std::string r;
  if (*pd != '/' && base) r.assign(fname, (size_t)(base - fname + 1));
  r += pd;
  r += '/';
  r += base ? base + 1 : fname;
  if (r.size() >= MAXPATHLEN) return false;
  *out = r;
  return true;
}

// fname is the partial file's name, so its directory is the partial directory itself. Only a
// relative partial directory is made or removed here.
bool prepare_partial_dir(const char* fname, bool create) {
  const char* pd = settings.partial_dir;
  if (!pd || *pd == '/') return true;
  std::string dir = fname;
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return true;
  dir.resize(slash);
  if (!create) {
    do_rmdir(dir.c_str());
    return true;
  }
  sys::file_stat st;
  // lstat: a link the sender planted under the partial directory's name
  // must never be followed.
  if (sys::lstat(dir.c_str(), &st) == 0) {
    if (sys::is_dir(st.mode)) return true;
    if (do_unlink(dir.c_str()) < 0) return false;
  }
  return do_mkdir(dir.c_str(), 0700) == 0;
}

// The directory holding path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
static std::string parent_of(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') slash--;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Resolves the nearest existing ancestor with realpath and checks that it lies under the module's
// resolved root. That way a link inside the module that leads out is caught. Without follow_last,
// one directory's verdict is kept in judged_dir.
bool inside_module(const char* path, bool follow_last) {
  if (!paths.module_path || paths.module_dirlen == 0 || !path) return true;
  // Resolved once per connection; a module that cannot be resolved holds nothing.
  if (paths.module_real.empty() && sys::realpath(paths.module_path, &paths.module_real) < 0)
    return false;
  std::string at = path;
  if (follow_last) {
    sys::file_stat st;
    // A dangling link would be followed to create its target.
    if (sys::lstat(path, &st) == 0 && sys::is_lnk(st.mode)) {
      std::string r;
      if (sys::realpath(path, &r) < 0) return false;
    }
  } else {
    at = parent_of(at);
  }
  std::string key;
  if (!follow_last) {
    // The nul byte keeps the current directory and the relative parent apart in the key, so the
    // same text under another current directory never matches.
    key.assign(paths.curr_dir, paths.curr_dir_len);
    key += '\0';
    key += at;
    if (key == paths.judged_dir) return paths.judged_inside;
  }
  // The nearest part that exists decides: what is made below it stays there.
  std::string resolved;
  bool inside = true;
  while (sys::realpath(at.c_str(), &resolved) < 0) {
    if (errno != ENOENT || at == "." || at == "/") {
      inside = false;
      break;
    }
    at = parent_of(at);
  }
  const std::string& root = paths.module_real;
  // The resolved path must equal the root or continue past it with a slash, so "/srv/mod2" is not
  // inside "/srv/mod".
  if (inside && root != "/")
    inside = resolved.compare(0, root.size(), root) == 0 &&
             (resolved.size() == root.size() || resolved[root.size()] == '/');
  // Only an existing directory is remembered: one made later may differ.
  if (!follow_last && at == parent_of(path)) {
    paths.judged_dir = key;
    paths.judged_inside = inside;
  }
  return inside;
}
