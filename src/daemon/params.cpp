// Reader of the daemon configuration file format: the text is taken one
// character at a time so that continuation lines, folded whitespace and the
// exact line a message quotes come out the same however the file is laid out.
#include "src/daemon/params.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filter/wildmatch.h"
#include "src/util/alloc.h"
#include "src/util/log.h"

namespace {

constexpr int END_OF_FILE = -1;
constexpr size_t LINE_STEP = 1024;   // the line buffer starts here and grows by it
constexpr size_t NAME_MAX_BYTES = 1024;  // joined directory entry names, NUL included

const char SECTION_FUNC[] = "params.c:Section() -";
const char PARAMETER_FUNC[] = "params.c:Parameter() -";

// One file being read: its descriptor with a small read-ahead, and the line
// buffer the section and parameter parsers fill.
struct conf_source {
  int fd = -1;
  unsigned char in[4096];
  size_t pos = 0;
  size_t len = 0;
  bool read_error = false;

  char* line = nullptr;  // from my_alloc, so --max-alloc bounds a huge line
  size_t line_size = 0;

  section_handler sfunc = nullptr;
  parameter_handler pfunc = nullptr;
  int depth = 0;

  ~conf_source() {
    std::free(line);
    if (fd >= 0) sys::close(fd);
  }

  int next() {
    if (pos == len) {
      if (read_error) return END_OF_FILE;
      sys::ssize n;
      do {
        n = sys::read(fd, in, sizeof in);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // A read error must not pass for the end of a complete file.
        read_error = n < 0;
        return END_OF_FILE;
      }
      pos = 0;
      len = (size_t)n;
    }
    return in[pos++];
  }

  // Room for index i and a terminator after it.
  bool room_for(size_t i) {
    if (i + 1 < line_size) return true;
    size_t want = line_size + LINE_STEP;
    while (i + 1 >= want) want += LINE_STEP;
    char* grown = (char*)my_alloc(line, want, 1, nullptr, 0);
    if (!grown) return false;
    line = grown;
    line_size = want;
    return true;
  }
};

// The file's notion of whitespace, independent of the C library's locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool same_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; a++, b++) {
    int ca = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
    int cb = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

// Skips blanks up to (not past) the end of the line.
int skip_blanks(conf_source& src) {
  int c;
  do {
    c = src.next();
  } while (c != END_OF_FILE && c != '\n' && is_space(c));
  return c;
}

// Skips the rest of the line; returns the first character of the next one.
int skip_line(conf_source& src) {
  int c;
  do {
    c = src.next();
  } while (c != END_OF_FILE && c != '\n');
  return c;
}

// At a newline in a name or value: when the last non-blank character before
// pos is a backslash, returns its index (the text continues there, the
// backslash dropped); otherwise -1. start bounds the look-back.
long continuation_at(const char* line, long pos, long start) {
  pos--;
  while (pos >= start && is_space((unsigned char)line[pos])) pos--;
  return pos >= start && line[pos] == '\\' ? pos : -1;
}

// A section header, after its '['. Whitespace runs fold into one space and
// blanks at either end are dropped.
bool read_section(conf_source& src) {
  long i = 0;    // next free index
  long end = 0;  // one past the last non-blank
  int c = skip_blanks(src);
  while (c != END_OF_FILE) {
    if (!src.room_for((size_t)i)) return false;
    if (c == ']') {
      src.line[end] = '\0';
      if (end == 0) {
        msg_printf(LC_LOG, "%s Empty section name in config file.\n", SECTION_FUNC);
        return false;
      }
      if (!src.sfunc(src.line)) return false;
      skip_line(src);  // whatever follows the ']' is ignored
      return true;
    }
    if (c == '\n') {
      i = continuation_at(src.line, i, 0);
      if (i < 0) {
        src.line[end] = '\0';
        msg_printf(LC_LOG, "%s Badly formed line in config file: %s\n", SECTION_FUNC, src.line);
        return false;
      }
      end = i > 0 && src.line[i - 1] == ' ' ? i - 1 : i;
      c = src.next();
    } else if (is_space(c)) {
      src.line[end] = ' ';
      i = end + 1;
      c = skip_blanks(src);
    } else {
      src.line[i++] = (char)c;
      end = i;
      c = src.next();
    }
  }
  src.line[end] = '\0';
  msg_printf(LC_LOG, "%s Unexpected EOF in the config file: %s\n", SECTION_FUNC, src.line);
  return false;
}

// A name = value line whose first character is c. Returns false only for a
// failure that ends the reading; a malformed line is reported and skipped.
bool read_parameter(conf_source& src, int c) {
  long i = 0, end = 0, value_start = 0;
  // The name: up to '=', whitespace folded.
  while (value_start == 0) {
    if (!src.room_for((size_t)i)) return false;
    if (c == '=') {
      if (end == 0) {
        msg_printf(LC_LOG, "%s Invalid parameter name in config file.\n", PARAMETER_FUNC);
        return false;
      }
      src.line[end++] = '\0';
      i = value_start = end;
      src.line[i] = '\0';
    } else if (c == '\n') {
      i = continuation_at(src.line, i, 0);
      if (i < 0) {
        src.line[end] = '\0';
        msg_printf(LC_LOG, "%s Ignoring badly formed line in config file: %s\n", PARAMETER_FUNC,
                   src.line);
        return true;
      }
      end = i > 0 && src.line[i - 1] == ' ' ? i - 1 : i;
      c = src.next();
    } else if (c == END_OF_FILE || c == '\0') {
      src.line[i] = '\0';
      msg_printf(LC_LOG, "%s Unexpected end-of-file at: %s\n", PARAMETER_FUNC, src.line);
      return true;
    } else if (is_space(c)) {
      src.line[end] = ' ';
      i = end + 1;
      c = skip_blanks(src);
    } else {
      src.line[i++] = (char)c;
      end = i;
      c = src.next();
    }
  }
  // The value: to the end of the line, trailing blanks and CRs dropped.
  c = skip_blanks(src);
  while (c != END_OF_FILE && c != '\0') {
    if (!src.room_for((size_t)i)) return false;
    if (c == '\r') {
      c = src.next();
    } else if (c == '\n') {
      i = continuation_at(src.line, i, value_start);
      if (i < 0) break;
      end = i;
      while (end > value_start && is_space((unsigned char)src.line[end - 1])) end--;
      c = src.next();
    } else {
      src.line[i++] = (char)c;
      if (!is_space(c)) end = i;
      c = src.next();
    }
  }
  src.line[end] = '\0';
  return src.pfunc(src.line, src.line + value_start);
}

int read_file_at_depth(const char* fname, section_handler sfunc, parameter_handler pfunc,
                       int depth);

// Reads one included or merged file; "]push" and "]pop" surround an include
// when pseudo-sections are wanted, and the pop happens even when the file
// fails so that the saved defaults never leak out of it.
int read_one_file(conf_source& src, const char* name, bool include) {
  bool pseudo = include && src.sfunc;
  if (pseudo && !src.sfunc("]push")) return CONFIG_READ_FAILED;
  int r = read_file_at_depth(name, src.sfunc, src.pfunc, src.depth + 1);
  if (pseudo && !src.sfunc("]pop")) return CONFIG_READ_FAILED;
  return r;
}

// Every "*.conf" (include) or "*.inc" (merge) entry of a directory, in byte
// order of the joined names.
int read_directory(conf_source& src, const char* dir, bool include) {
  sys::dir_stream* d = sys::opendir(dir);
  if (!d) {
    msg_oserror(LC_LOG, errno, "unable to open config dir \"%s\"", dir);
    return CONFIG_READ_FAILED;
  }
  const char* pattern = include ? "*.conf" : "*.inc";
  size_t dlen = std::strlen(dir);
  bool slash = dlen > 0 && dir[dlen - 1] == '/';
  std::vector<std::string> names;
  while (const char* entry = sys::readdir(d)) {
    if (!glob_match(pattern, entry)) continue;
    std::string full = std::string(dir) + (slash ? "" : "/") + entry;
    if (full.size() >= NAME_MAX_BYTES) {
      // Too long to name safely: refuse rather than read some other file.
      msg_oserror(LC_LOG, ENAMETOOLONG, "unable to open config file \"%s\"", full.c_str());
      sys::closedir(d);
      return CONFIG_READ_FAILED;
    }
    names.push_back(std::move(full));
  }
  sys::closedir(d);
  std::sort(names.begin(), names.end());

  bool pseudo = include && src.sfunc;
  if (names.empty()) return CONFIG_READ_DONE;
  if (pseudo && !src.sfunc("]push")) return CONFIG_READ_FAILED;
  int r = CONFIG_READ_DONE;
  for (size_t k = 0; k < names.size(); k++) {
    if (k > 0 && pseudo && !src.sfunc("]reset")) {
      r = CONFIG_READ_FAILED;
      break;
    }
    r = read_file_at_depth(names[k].c_str(), src.sfunc, src.pfunc, src.depth + 1);
    if (r != CONFIG_READ_DONE) break;
  }
  if (pseudo && !src.sfunc("]pop")) return CONFIG_READ_FAILED;
  return r;
}

// A line that began with '&'. Returns a config_read_result for the caller
// to continue (DONE), stop (STOPPED) or fail.
int read_directive(conf_source& src) {
  std::string text = "&";
  int c;
  while ((c = src.next()) != END_OF_FILE && c != '\n') text.push_back((char)c);
  while (!text.empty() && is_space((unsigned char)text.back())) text.pop_back();

  size_t p = text.find_first_of(" \t");
  std::string name = text.substr(0, p);
  std::string arg;
  if (p != std::string::npos) {
    size_t a = text.find_first_not_of(" \t", p);
    if (a != std::string::npos && text[a] == '=') a = text.find_first_not_of(" \t", a + 1);
    if (a != std::string::npos) arg = text.substr(a);
  }

  bool include;
  if (same_ignoring_case(name.c_str(), "&include"))
    include = true;
  else if (same_ignoring_case(name.c_str(), "&merge"))
    include = false;
  else {
    msg_printf(LC_LOG, "Unknown directive: %s.\n", name.c_str());
    return CONFIG_READ_FAILED;
  }

  sys::file_stat st;
  if (sys::stat(arg.c_str(), &st) < 0) {
    msg_oserror(LC_LOG, errno, "unable to stat config file \"%s\"", arg.c_str());
    return CONFIG_READ_FAILED;
  }
  if (sys::is_reg(st.mode)) return read_one_file(src, arg.c_str(), include);
  if (sys::is_dir(st.mode)) return read_directory(src, arg.c_str(), include);
  return CONFIG_READ_FAILED;
}

// The body of one file; a config_read_result.
int parse(conf_source& src) {
  int c = skip_blanks(src);
  while (c != END_OF_FILE) {
    switch (c) {
      case '\n':
        c = skip_blanks(src);
        break;
      case ';':
      case '#':
        skip_line(src);
        c = skip_blanks(src);
        break;
      case '&': {
        int r = read_directive(src);
        if (r != CONFIG_READ_DONE) return r;
        c = skip_blanks(src);
        break;
      }
      case '[':
        if (!src.sfunc) return CONFIG_READ_STOPPED;
        if (!read_section(src)) return CONFIG_READ_FAILED;
        c = skip_blanks(src);
        break;
      case '\\':
        // A backslash opening a line has no meaning of its own.
        c = src.next();
        break;
      default:
        if (!read_parameter(src, c)) return CONFIG_READ_FAILED;
        c = skip_blanks(src);
        break;
    }
  }
  return src.read_error ? CONFIG_READ_FAILED : CONFIG_READ_DONE;
}

int read_file_at_depth(const char* fname, section_handler sfunc, parameter_handler pfunc,
                       int depth) {
  if (!fname || !*fname) {
    msg_printf(LC_LOG, "%s No config filename specified.\n", "params.c:OpenConfFile() -");
    return CONFIG_READ_FAILED;
  }
  if (depth > CONFIG_INCLUDE_DEPTH_MAX) {
    msg_printf(LC_LOG, "config file include depth limit (%d) exceeded at %s\n",
               CONFIG_INCLUDE_DEPTH_MAX, fname);
    return CONFIG_READ_FAILED;
  }
  conf_source src;
  src.fd = sys::open(fname, sys::OPEN_READ);
  if (src.fd < 0) {
    msg_oserror(LC_LOG, errno, "unable to open config file \"%s\"", fname);
    return CONFIG_READ_FAILED;
  }
  src.sfunc = sfunc;
  src.pfunc = pfunc;
  src.depth = depth;
  int r = CONFIG_READ_FAILED;
  if (src.room_for(LINE_STEP - 2)) r = parse(src);
  if (r == CONFIG_READ_FAILED)
    msg_printf(LC_LOG, "%s Failed.  Error returned from params.c:parse().\n",
               "params.c:pm_process() -");
  return r;
}

}  // namespace

int read_config_file(const char* fname, section_handler sfunc, parameter_handler pfunc) {
  return read_file_at_depth(fname, sfunc, pfunc, 0);
}
