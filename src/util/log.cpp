// Message routing, escaping, the log file, log formats and number formatting.
#include "src/util/log.h"

#include <cctype>
#include <clocale>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// The single routing and log-file state shared by every function below; nothing in this file
// installs the two senders, so until they are set rwrite writes locally.
log_state logs;

// Size of the stack buffer for one formatted message, terminator included; vformat_message cuts
// anything longer.
static constexpr size_t MSG_BUF_SIZE = 5120;

// ---- escaping -----------------------------------------------------------------

// Length of a well-formed UTF-8 sequence at p encoding a code point of 160 or
// more, or 0.
static size_t utf8_sequence_len(const unsigned char* p, size_t avail) {
  // The lead byte picks the length and its payload bits; 0xC0, 0xC1 and 0xF5 and above never start
  // an accepted sequence, so a two-byte form cannot be overlong and needs no check below.
  unsigned char c = p[0];
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected, so its bytes get escaped one at a time.
  if (avail < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Example: C2 A0 gives (0x02 << 6) | 0x20 = 160 and is accepted, while C2 9F gives 159 and is
  // rejected by the floor below.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF || cp < 160) return 0;
  return n;
}

// Writes "\#" and three zero-padded octal digits; any byte fits in three octal digits, so the
// eight-byte buffer holds the six characters and the terminator.
static void append_octal_escape(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\#%03o", c);
  out += buf;
}

std::string escape_text(std::string_view text, bool eight_bit, bool control_only) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = (const unsigned char*)text.data();
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // Log-file rule: only bytes below 32 other than tab, and 127, are escaped; high bytes and
    // backslashes pass unchanged.
    if (control_only) {
      if ((c < 32 && c != '\t') || c == 127)
        append_octal_escape(out, c);
      else
        out += (char)c;
      i++;
      continue;
    }
    // i + 4 < n keeps all three digits inside the text; "\#12x" passes untouched because it cannot
    // be read back as an escape.
    if (c == '\\' && i + 4 < n && p[i + 1] == '#' && std::isdigit(p[i + 2]) &&
        std::isdigit(p[i + 3]) && std::isdigit(p[i + 4])) {
      // A literal "\#ddd" would read back as an escape: escape its backslash.
      append_octal_escape(out, c);
      i++;
      continue;
    }
    // With eight_bit the whole printable ASCII range passes without asking the locale; otherwise
    // isprint decides.
    if (c == '\t' || (c >= 32 && c <= 126 && (eight_bit || std::isprint(c)))) {
      out += (char)c;
      i++;
      continue;
    }
    // High bytes pass raw with eight_bit; otherwise they must start a sequence utf8_sequence_len
    // accepts, which is copied whole.
    if (c >= 128) {
      if (eight_bit) {
        out += (char)c;
        i++;
        continue;
      }
      size_t len = utf8_sequence_len(p + i, n - i);
      if (len) {
        out.append((const char*)p + i, len);
        i += len;
        continue;
      }
    }
    // Everything else, including each byte of a rejected UTF-8 sequence, is escaped singly, and
    // scanning resumes at the next byte.
    append_octal_escape(out, c);
    i++;
  }
  return out;
}

// ---- the log file -------------------------------------------------------------------

void attach_log_file() {
  // No name means no log file; the current stream is left as it was.
  if (logs.log_file_name.empty()) return;
  int fd = sys::open(logs.log_file_name.c_str(),
                     sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_APPEND, 0644);
  // The descriptor is wrapped in a stdio stream so fprintf can write entries; if wrapping fails
  // the descriptor is closed below.
  std::FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    // errno is saved before close, which may change it, so the message reports the open or fdopen
    // failure.
    int err = errno;
    if (fd >= 0) sys::close(fd);
    std::string name = logs.log_file_name;
    // The name is cleared before reporting, so later calls to attach_log_file return at once
    // instead of retrying the same file.
    logs.log_file_name.clear();
    msg_oserror(LC_ERROR, err, "failed to open log-file %s", name.c_str());
    msg_printf(LC_INFO, "Ignoring \"log file\" setting.\n");
    return;
  }
  logs.log_stream = f;
  // A fresh stream clears the closed flag, so reattach_log_file will not open a second one.
  logs.log_was_closed = false;
}

// Closing sets log_was_closed, which makes the next write_log_file reopen the same name.
void detach_log_file() {
  if (logs.log_stream) {
    std::fclose(logs.log_stream);
    logs.log_stream = nullptr;
    logs.log_was_closed = true;
  }
}

void reattach_log_file() {
  // Reopens only a file this process closed itself; a file never opened, or one already open, is
  // left alone.
  if (logs.log_was_closed && !logs.log_stream) attach_log_file();
}

void log_start(bool restart) {
  // Runs once unless restart is set, so the call from every write_log_file costs nothing after the
  // first.
  if (logs.log_started && !restart) return;
  logs.log_started = true;
  // Converting a time once loads the local time zone before any root change.
  (void)time_text(sys::time_now());
  // A name already set takes precedence over settings.log_file.
  if (logs.log_file_name.empty() && settings.log_file) logs.log_file_name = settings.log_file;
  if (!logs.log_file_name.empty() && !logs.log_stream) attach_log_file();
}

static void write_log_file(const char* text, size_t len) {
  // A replay child re-runs what its parent did and logged already.
  if (logs.in_log_write || sys::in_replay_child()) return;
  logs.in_log_write = true;
  log_start(false);
  // At most 2047 bytes of a message reach the file.
  if (len > 2047) len = 2047;
  if (logs.log_was_closed) reattach_log_file();
  if (logs.log_stream) {
    std::string body(text, len);
    // One trailing newline is dropped because the fprintf below adds its own, and control-only
    // escaping would otherwise turn it into "\#012".
    if (!body.empty() && body.back() == '\n') body.pop_back();
    // Each entry reads "<time> [<pid>] <text>" and is flushed at once.
    std::fprintf(logs.log_stream, "%s [%d] %s\n", time_text(sys::time_now()).c_str(),
                 sys::getpid(), escape_text(body, true, true).c_str());
    std::fflush(logs.log_stream);
  }
  logs.in_log_write = false;
}

// ---- routing ----------------------------------------------------------------------------

static void write_escaped_to(std::FILE* f, const char* text, size_t len) {
  // The final newline is kept out of the escaping, which would turn it into "\#012", and put back
  // afterward.
  bool newline = len > 0 && text[len - 1] == '\n';
  if (newline) len--;
  std::string out = escape_text(std::string_view(text, len), settings.eight_bit_output != 0);
  if (newline) out += '\n';
  // A short write or failed flush ends the process with EXIT_DIAGNOSTICS; the stream is flushed
  // only at line ends.
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) exit_cleanup(EXIT_DIAGNOSTICS);
  if (newline && std::fflush(f) != 0) exit_cleanup(EXIT_DIAGNOSTICS);
}

// Decides from the code and the roles whether a message goes to a sender, the log file, a terminal
// stream, or nowhere.
void rwrite(int code, const char* text, size_t len, bool is_utf8) {
  // stderr_mode 1 puts every local message on standard error; otherwise messages start on standard
  // output and the switch below moves errors.
  std::FILE* f = settings.stderr_mode == 1 ? stderr : stdout;
  bool daemon = role.am_daemon != 0;

  if (settings.stderr_mode == 1 && daemon) {
    // A daemon whose socket is gone still gets its messages into the log.
    if (code != LC_CLIENT) code = LC_LOG;
  } else if (logs.send_to_generator) {
    // Unless the daemon case above applied, an installed generator sender takes the message
    // untouched and nothing else happens here.
    logs.send_to_generator(code, text, len, is_utf8);
    return;
  }

  // Socket and UTF-8 error codes are ordinary errors from here on; the UTF-8 one also marks the
  // text as UTF-8 for a sender.
  if (code == LC_ERROR_SOCKET) code = LC_ERROR;
  if (code == LC_ERROR_UTF8) {
    code = LC_ERROR;
    is_utf8 = true;
  }
  bool skip_log = false;
  // Client messages are dropped when quiet; otherwise they print as info but skip both the log
  // file and the code switch.
  if (code == LC_CLIENT) {
    if (settings.quiet) return;
    code = LC_INFO;
    skip_log = true;
  }

  if (!skip_log) {
    // Example: with no daemon and no log file, LC_LOG returns at once; with a log file it is
    // written there and returns, so LC_LOG never reaches a terminal.
    bool have_log = daemon || settings.log_file || !logs.log_file_name.empty();
    if (have_log) {
      write_log_file(text, len);
      // A daemon that is not a server logs only to the file.
      if (code == LC_LOG || (daemon && !role.am_server)) return;
    } else if (code == LC_LOG) {
      return;
    }

    // A code not listed is reported straight to standard error, outside this routing, and the
    // process exits.
    switch (code) {
      case LC_ERROR:
      case LC_WARNING:
        f = stderr;
        break;
      case LC_INFO:
        if (settings.quiet) return;
        break;
      case LC_ERROR_XFER:
        logs.transfer_error = true;
        f = stderr;
        break;
      default: {
        char buf[80];
        int n = std::snprintf(buf, sizeof buf, "Bad logcode in rwrite(): %d [%s]\n", code,
                              role_name());
        std::fwrite(buf, 1, (size_t)n, stderr);
        exit_cleanup(EXIT_DIAGNOSTICS);
      }
    }
  }

  // Mode 2 lets only standard-output messages take the peer path; its errors and warnings go to
  // standard error directly.
  if (role.am_server && settings.stderr_mode != 1 && (settings.stderr_mode != 2 || f == stdout)) {
    // Until the stream carries messages a server's standard output is the
    // protocol itself: what cannot be sent goes to standard error.
    int send_code = code;
    // Example: to such a peer LC_ERROR goes out as LC_ERROR_XFER and LC_WARNING as LC_INFO; the
    // local code is unchanged.
    if (logs.peer_lacks_new_codes) {
      if (send_code == LC_ERROR) send_code = LC_ERROR_XFER;
      if (send_code == LC_WARNING) send_code = LC_INFO;
    }
    // A failed send falls back to standard error, except for a daemon, which drops the message;
    // with no sender installed the message goes to standard error.
    if (logs.send_to_peer && (logs.send_to_peer(send_code, text, len, is_utf8) || daemon)) return;
    f = stderr;
  } else if (role.am_server && role.am_daemon > 0 && settings.stderr_mode != 1) {
    // A socket daemon's standard error reaches no client. A daemon started
    // through a remote shell has the shell's error channel, as any server.
    return;
  }

  // A set flag means the last output left its line open; one newline goes first so this message
  // starts its own line.
  if (logs.output_needs_newline) {
    std::fputc('\n', f);
    logs.output_needs_newline = false;
  }
  write_escaped_to(f, text, len);
}

// vsnprintf reports the full length even when it truncates; a negative result becomes an empty
// message.
static void vformat_message(char* buf, const char* fmt, va_list ap, size_t* out_len) {
  int n = std::vsnprintf(buf, MSG_BUF_SIZE, fmt, ap);
  if (n < 0) n = 0;
  size_t len = (size_t)n;
  // With MSG_BUF_SIZE 5120: "[...]" covers bytes 5113 to 5117, the length becomes 5118, and if fmt
  // ends in a newline it goes at 5118 with the terminator at 5119, so the line stays whole.
  if (len >= MSG_BUF_SIZE) {
    // Keep the head, mark the cut, and keep the line ending if it had one.
    size_t fl = std::strlen(fmt);
    bool nl = fl > 0 && fmt[fl - 1] == '\n';
    std::memcpy(buf + MSG_BUF_SIZE - 7, "[...]", 5);
    len = MSG_BUF_SIZE - 2;
    if (nl) buf[len++] = '\n';
    buf[len] = '\0';
  }
  *out_len = len;
}

// Formats into a stack buffer and hands the result to rwrite as non-UTF-8 text.
void msg_printf(int code, const char* fmt, ...) {
  char buf[MSG_BUF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  size_t len;
  vformat_message(buf, fmt, ap, &len);
  va_end(ap);
  rwrite(code, buf, len, false);
}

// Builds "prefix [role] message: error text (number)" plus a newline; unlike msg_printf, a message
// that does not fit ends the process instead of being cut.
void msg_oserror(int code, int err, const char* fmt, ...) {
  char buf[MSG_BUF_SIZE];
  int n = std::snprintf(buf, sizeof buf, "korvo: [%s] ", role_name());
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - (size_t)n, fmt, ap);
  va_end(ap);
  if (m < 0 || (size_t)(n + m) >= sizeof buf) exit_cleanup(EXIT_DIAGNOSTICS);
  n += m;
  m = std::snprintf(buf + n, sizeof buf - (size_t)n, ": %s (%d)\n", sys::error_text(err), err);
  if (m < 0 || (size_t)(n + m) >= sizeof buf) exit_cleanup(EXIT_DIAGNOSTICS);
  rwrite(code, buf, (size_t)(n + m), false);
}

// Log-only messages and daemons have nothing to flush; info and client messages of a non-server
// are on standard output, all others on standard error.
void msg_flush(int code) {
  if (code == LC_LOG || role.am_daemon) return;
  if ((code == LC_INFO || code == LC_CLIENT) && !role.am_server)
    std::fflush(stdout);
  else
    std::fflush(stderr);
}

// ---- numbers and times --------------------------------------------------------------------

static char digit_separator() {
  // Decided once per process from how the locale prints 3.14: a '.' point means ',' groups,
  // otherwise '.' does; locale changes after the first call are not seen.
  static char sep = 0;
  if (!sep) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", 3.14);
    sep = std::strchr(buf, '.') ? ',' : '.';
  }
  return sep;
}

static char* next_number_buffer() {
  static char bufs[4][128];
  static int which;
  // Rotates through four 128-byte buffers, so a fifth call reuses the first call's buffer.
  which = (which + 1) % 4;
  return bufs[which];
}

const char* format_count(int64_t num, int level, const char* suffix) {
  char* buf = next_number_buffer();
  const char* sfx = suffix ? suffix : "";
  bool neg = num < 0;
  // Negating through unsigned arithmetic keeps the most negative value representable.
  uint64_t mag = neg ? (uint64_t)0 - (uint64_t)num : (uint64_t)num;
  // Level 2 scales by 1000, level 3 by 1024 with an "i" after the unit; values below the base fall
  // through to grouping.
  if (level >= 2) {
    double base = level == 2 ? 1000.0 : 1024.0;
    if ((double)mag >= base) {
      static const char units[] = "KMGTPE";
      double v = (double)mag / base;
      int u = 0;
      // Example: 1234567 at level 2 becomes 1234.567, then 1.234567 with u = 1, printed "1.23M"; u
      // stops at 5, the last unit letter.
      while (v >= base && u < 5) {
        v /= base;
        u++;
      }
      // Decimals shrink as the value grows: 99999 at level 2 is 99.999, one decimal, printed
      // "100.0K" after rounding.
      int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
      std::snprintf(buf, 128, "%s%.*f%c%s%s", neg ? "-" : "", decimals, v, units[u],
                    level == 2 ? "" : "i", sfx);
      return buf;
    }
  }
  char digits[32];
  std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)mag);
  std::string out = neg ? "-" : "";
  size_t nd = std::strlen(digits);
  for (size_t i = 0; i < nd; i++) {
    // A separator goes before each digit whose count of remaining digits is a multiple of three:
    // seven digits of 1234567 get separators before positions 1 and 4, "1,234,567".
    if (level >= 1 && i > 0 && (nd - i) % 3 == 0) out += digit_separator();
    out += digits[i];
  }
  out += sfx;
  // The result, suffix included, is cut to 127 characters by the buffer.
  std::snprintf(buf, 128, "%s", out.c_str());
  return buf;
}

const char* format_real(double num, int level, int decimals) {
  char tmp[128];
  std::snprintf(tmp, sizeof tmp, "%.*f", decimals, num);
  // Level 0 and values strictly between -1000 and 1000 print plainly with the requested decimals.
  if (level == 0 || (num < 1000 && num > -1000)) {
    char* buf = next_number_buffer();
    std::snprintf(buf, 128, "%s", tmp);
    return buf;
  }
  // The fraction keeps its own point, '.' or ',' as the locale printed it, and is appended as a
  // suffix.
  const char* dot = std::strpbrk(tmp, ".,");
  std::string frac = dot ? dot : "";
  // Truncated toward zero: 1234567.5 at level 1 with two decimals gives "1,234,567" plus the
  // suffix ".50".
  int64_t whole = (int64_t)num;
  // A scaled number already carries its decimals and unit ("4.00M"): the
  // fraction belongs only to a plain grouped number.
  const char* scaled = format_count(whole, level);
  // The first call spends a rotating buffer even when its result is discarded, so a grouped result
  // takes two of the four slots.
  size_t n = std::strlen(scaled);
  if (n && !std::isdigit((unsigned char)scaled[n - 1])) return scaled;
  return format_count(whole, level, frac.c_str());
}

std::string time_text(int64_t t) {
  sys::local_tm tm;
  // A time the platform cannot convert yields the fixed text instead of a date.
  if (!sys::local_time(t, &tm)) return "(time out of range)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4d/%02d/%02d %02d:%02d:%02d", tm.year, tm.mon, tm.mday,
                tm.hour, tm.min, tm.sec);
  return buf;
}

// ---- log formats ------------------------------------------------------------------------

void permission_text(char* buf, uint32_t mode) {
  char type = '-';
  // Regular files and unrecognized types keep '-'.
  switch (mode & sys::IFMT) {
    case sys::IFIFO: type = 'p'; break;
    case sys::IFCHR: type = 'c'; break;
    case sys::IFDIR: type = 'd'; break;
    case sys::IFBLK: type = 'b'; break;
    case sys::IFLNK: type = 'l'; break;
    case sys::IFSOCK: type = 's'; break;
    default: break;
  }
  buf[0] = type;
  static const char rwx[] = "rwxrwxrwx";
  // Bit i of the nine permission bits is tested with 0400 >> i, owner read down to other execute.
  for (int i = 0; i < 9; i++) buf[1 + i] = (mode & (0400u >> i)) ? rwx[i] : '-';
  // Each special bit replaces an execute letter: lowercase when execute is set, uppercase when
  // not, so 04644 gives "-rwSr--r--".
  if (mode & sys::ISUID) buf[3] = (mode & 0100) ? 's' : 'S';
  if (mode & sys::ISGID) buf[6] = (mode & 0010) ? 's' : 'S';
  if (mode & sys::ISVTX) buf[9] = (mode & 0001) ? 't' : 'T';
  buf[10] = '\0';
}

std::string itemize_string(const char* op, const log_item& item) {
  uint32_t fl = item.item_flags;
  // A deletion reports a fixed string, ignoring every other flag.
  if (fl & CHG_GONE) return "*deleting  ";
  std::string s(11, '.');
  uint32_t mode = item.mode;
  bool is_link = sys::is_lnk(mode);
  // Position 0: '<' for data sent by a non-local sender, '>' for other data, 'c' for a local
  // change and 'h' when an extra name follows; otherwise '.'.
  if ((fl & CHG_DATA) && !(fl & CHG_LOCAL))
    s[0] = (std::strcmp(op, "send") == 0 && !role.local_server) ? '<' : '>';
  else if (fl & CHG_LOCAL)
    s[0] = (fl & CHG_XNAME_FOLLOWS) ? 'h' : 'c';
  s[1] = sys::is_dir(mode) ? 'd' : is_link ? 'L' : (sys::is_chr(mode) || sys::is_blk(mode)) ? 'D'
         : (sys::is_fifo(mode) || sys::is_sock(mode)) ? 'S' : 'f';
  // Checksum and size letters never show for symlinks; for them the bit shared by CHG_SIZE and
  // CHG_TIME_FAILED means a failed time change, read at position 4.
  s[2] = (!is_link && (fl & CHG_SUM)) ? 'c' : '.';
  s[3] = (!is_link && (fl & CHG_SIZE)) ? 's' : '.';
  // A symlink shows 'T' when its time change failed or times are not preserved; other entries show
  // 'T' only when times are not preserved.
  if (fl & CHG_MTIME) {
    if (is_link)
      s[4] = ((fl & CHG_TIME_FAILED) || !settings.preserve_mtimes) ? 'T' : 't';
    else
      s[4] = settings.preserve_mtimes ? 't' : 'T';
  }
  if (fl & CHG_PERMS) s[5] = 'p';
  if (fl & CHG_OWNER) s[6] = 'o';
  if (fl & CHG_GROUP) s[7] = 'g';
  bool at = fl & CHG_ATIME, cr = fl & CHG_CRTIME;
  // Position 8: 'b' for both access and creation time, 'u' for access only, 'n' for creation only.
  s[8] = at && cr ? 'b' : at ? 'u' : cr ? 'n' : '.';
  if (fl & CHG_ACL) s[9] = 'a';
  if (fl & CHG_XATTR) s[10] = 'x';
  // New entries fill positions 2 to 10 with '+', missing data with '?'; on a line without a
  // transfer, attributes that are all unchanged become spaces, as in ".d         ".
  if (fl & CHG_NEW) {
    for (int i = 2; i < 11; i++) s[i] = '+';
  } else if (item.missing) {
    for (int i = 2; i < 11; i++) s[i] = '?';
  } else if (s[0] == '.' || s[0] == 'h' || s[0] == 'c') {
    bool all_dots = true;
    for (int i = 2; i < 11; i++) all_dots &= s[i] == '.';
    if (all_dots)
      for (int i = 2; i < 11; i++) s[i] = ' ';
  }
  return s;
}

bool format_has_escape(const char* format, char letter) {
  if (!format) return false;
  // Skips the prefix the way expand_log_format parses it; "%%" is stepped over whole, so "%%i"
  // does not match 'i'.
  for (const char* p = format; (p = std::strchr(p, '%')) != nullptr;) {
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    while (*p == '\'') p++;
    if (*p == '-') p++;
    // Digits beyond 23 are not skipped, so the letter test then fails; expand_log_format stops at
    // the same count.
    for (int i = 0; i < 23 && std::isdigit((unsigned char)*p); i++) p++;
    while (*p == '\'') p++;
    if (*p == letter) return true;
  }
  return false;
}

static std::string cleaned_name(const log_item& item) {
  std::string path;
  // The source directory is prefixed only on the sending side, joined with exactly one slash.
  if (item.dir_prefix && role.am_sender) {
    path = item.dir_prefix;
    if (!path.empty() && path.back() != '/') path += '/';
  }
  path += item.name;
  // tidy_path works in place, so it gets a writable terminated copy; leading slashes left
  // afterward are dropped.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  tidy_path(buf.data(), 0);
  const char* p = buf.data();
  while (*p == '/') p++;
  return p;
}

bool expand_log_format(std::string* out, const char* format, const char* op,
                       const log_item& given) {
  // A copy, so daemon defaults fill only missing fields without touching the caller's item;
  // auth_user is filled only when a module is set.
  log_item item = given;
  if (role.am_daemon) {
    if (!item.module_name) item.module_name = paths.module_name;
    if (!item.module_path) item.module_path = paths.module_path;
    if (!item.host_name && !logs.client_host.empty()) item.host_name = logs.client_host.c_str();
    if (!item.host_addr && !logs.client_addr.empty()) item.host_addr = logs.client_addr.c_str();
    if (!item.auth_user && paths.module_name) item.auth_user = logs.auth_user.c_str();
  }
  size_t flen = std::strlen(format);
  // Formats of 1025 bytes or more end the process, as does output over 2047 bytes below; every
  // expansion that completes returns true.
  if (flen >= 1025) {
    msg_printf(LC_ERROR, "log-format string is WAY too long!\n");
    exit_cleanup(EXIT_DIAGNOSTICS);
  }
  std::string fmt(format);
  // The appended newline ends every line and stops the escape parser, so a trailing '%' is copied
  // literally: "end %" gives "end %\n".
  fmt += '\n';
  out->clear();
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      *out += c;
      i++;
      continue;
    }
    size_t start = i++;
    int level = 0;
    bool left = false;
    // Apostrophes before or after the width each raise the level passed to format_count; '-' pads
    // on the right; at most 23 width digits are kept.
    std::string width;
    while (i < fmt.size() && fmt[i] == '\'') level++, i++;
    if (i < fmt.size() && fmt[i] == '-') left = true, i++;
    while (i < fmt.size() && std::isdigit((unsigned char)fmt[i]) && width.size() < 23)
      width += fmt[i++];
    while (i < fmt.size() && fmt[i] == '\'') level++, i++;
    // A '%' with no letter before the newline is copied as written.
    if (i >= fmt.size() || fmt[i] == '\n') {
      out->append(fmt, start, i - start);
      continue;
    }
    char letter = fmt[i++];
    std::string value;
    bool have = true;
    char tmp[64];
    switch (letter) {
      case '%':
        value = "%";
        break;
      case 'a':
        have = item.host_addr != nullptr;
        if (have) value = item.host_addr;
        break;
      case 'b':
      case 'c': {
        int64_t b = 0;
        if (item.data_transferred) {
          // The counts swap with the role: on the sender %b is bytes written and %c bytes read, on
          // the receiver the reverse; without data_transferred both are 0.
          bool written = (letter == 'b') == (role.am_sender != 0);
          b = written ? item.bytes_written : item.bytes_read;
        }
        value = format_count(b, level);
        break;
      }
      case 'B': {
        char perms[11];
        permission_text(perms, item.mode);
        // Drops the type letter, keeping the nine permission characters.
        value = perms + 1;
        break;
      }
      case 'C':
        // Non-regular entries, or a null checksum, print checksum_hex_len spaces to keep columns
        // aligned.
        if (sys::is_reg(item.mode) && item.checksum_hex)
          value = item.checksum_hex;
        else
          value.assign((size_t)item.checksum_hex_len, ' ');
        break;
      case 'f':
        have = item.name != nullptr;
        if (have) value = cleaned_name(item);
        break;
      case 'G':
        if (item.gid < 0) {
          value = "DEFAULT";
        } else {
          std::snprintf(tmp, sizeof tmp, "%lld", (long long)item.gid);
          value = tmp;
        }
        break;
      case 'h':
        have = item.host_name != nullptr;
        if (have) value = item.host_name;
        break;
      case 'i':
        value = itemize_string(op, item);
        break;
      case 'l':
        have = item.size >= 0;
        if (have) value = format_count(item.size, level);
        break;
      // With a width but no target, four spaces are used before padding; with neither, the escape
      // expands to nothing.
      case 'L':
        if (item.link_target && sys::is_lnk(item.mode))
          value = std::string(" -> ") + item.link_target;
        else if (item.hard_link_target)
          value = std::string(" => ") + item.hard_link_target;
        else if (!width.empty())
          value = "    ";
        break;
      case 'm':
        have = item.module_name != nullptr;
        if (have) value = item.module_name;
        break;
      case 'M':
        have = item.have_mtime;
        if (have) {
          value = time_text(item.mtime);
          // Spaces become dashes so the time is one field.
          for (char& ch : value)
            if (ch == ' ') ch = '-';
        }
        break;
      case 'n':
        have = item.name != nullptr;
        if (have) {
          value = item.name;
          // Directories get exactly one trailing slash.
          if (sys::is_dir(item.mode) && (value.empty() || value.back() != '/')) value += '/';
        }
        break;
      case 'o':
        value = op;
        break;
      case 'p':
        std::snprintf(tmp, sizeof tmp, "%d", sys::getpid());
        value = tmp;
        break;
      case 'P':
        have = item.module_path != nullptr;
        if (have) value = item.module_path;
        break;
      case 't':
        value = time_text(sys::time_now());
        break;
      case 'u':
        have = item.auth_user != nullptr;
        if (have) value = item.auth_user;
        break;
      case 'U':
        // A negative uid prints as 0, while a negative gid prints "DEFAULT".
        std::snprintf(tmp, sizeof tmp, "%lld", (long long)(item.uid < 0 ? 0 : item.uid));
        value = tmp;
        break;
      default:
        have = false;
        break;
    }
    // Unknown letters and absent fields leave the escape text, prefix included, in the output.
    if (!have) {
      out->append(fmt, start, i - start);
      continue;
    }
    if (!width.empty()) {
      // Width is capped at 2048 and pads with spaces, left by default and right with '-'; longer
      // values are never cut.
      size_t w = (size_t)std::strtoull(width.c_str(), nullptr, 10);
      if (w > 2048) w = 2048;
      if (value.size() < w) {
        if (left)
          value.append(w - value.size(), ' ');
        else
          value.insert(0, w - value.size(), ' ');
      }
    }
    if (out->size() + value.size() > 2047) {
      msg_printf(LC_ERROR, "buffer overflow expanding %%%c -- exiting\n", letter);
      exit_cleanup(EXIT_DIAGNOSTICS);
    }
    *out += value;
  }
  return true;
}

// Expands, then routes the line by code; the line already ends in a newline.
void format_log_line(int code, const char* format, const char* op, const log_item& item) {
  std::string line;
  if (!expand_log_format(&line, format, op, item)) return;
  rwrite(code, line.data(), line.size(), false);
}
