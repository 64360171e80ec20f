// Outgoing daemon connections (direct, HTTP CONNECT proxy, connect program),
// socket options by name, and the listener's accept loop.
#include "src/daemon/socket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/authenticate.h"
#include "src/daemon/loadparm.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"

// The one process-wide socket_state record: the listener's descriptors, their count and the pid
// file descriptor that a connection child closes.
socket_state sockets;

// Puts every field back to its default (pid_file_fd -1, listen_count 0) without closing any
// descriptor the old record held.
void reset_socket_state() { sockets = socket_state{}; }

// ---- socket options -----------------------------------------------------------------------

enum sockopt_kind : uint8_t { OPT_BOOL = 0, OPT_INT = 1, OPT_ON = 2 };

// Name (compared exactly), platform option code, kind, fixed value (OPT_ON).
struct sockopt_row {
  const char* name;
  int option;
  sockopt_kind kind;
  int fixed;
};
// Lookup table for apply_sockopt_text: OPT_BOOL rows default to 1 when no "=VALUE" is given, and
// OPT_INT rows take the given number; the same default of 1 applies when no value is written.
static constexpr sockopt_row sockopt_table[] = {
    {"SO_KEEPALIVE", sys::SOCKOPT_KEEPALIVE, OPT_BOOL, 0},
    {"SO_REUSEADDR", sys::SOCKOPT_REUSEADDR, OPT_BOOL, 0},
    {"SO_BROADCAST", sys::SOCKOPT_BROADCAST, OPT_BOOL, 0},
    {"TCP_NODELAY", sys::SOCKOPT_TCP_NODELAY, OPT_BOOL, 0},
    {"SO_SNDBUF", sys::SOCKOPT_SNDBUF, OPT_INT, 0},
    {"SO_RCVBUF", sys::SOCKOPT_RCVBUF, OPT_INT, 0},
    {"SO_SNDLOWAT", sys::SOCKOPT_SNDLOWAT, OPT_INT, 0},
    {"SO_RCVLOWAT", sys::SOCKOPT_RCVLOWAT, OPT_INT, 0},
    {"SO_SNDTIMEO", sys::SOCKOPT_SNDTIMEO, OPT_INT, 0},
    {"SO_RCVTIMEO", sys::SOCKOPT_RCVTIMEO, OPT_INT, 0},
};

// A whole decimal int (optional sign); false for anything else.
static bool parse_decimal(const char* s, int* out) {
  // An empty string would make strtol consume nothing and still succeed, so it is rejected here.
  if (!*s) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // A non-empty *end means trailing text such as "12k"; ERANGE and the bounds reject values
  // outside a 32-bit int before the cast narrows them.
  if (*end || errno == ERANGE || v < INT32_MOST_NEGATIVE || v > 2147483647L) return false;
  *out = (int)v;
  return true;
}

// Tokenises in place on a private copy, since items are cut by writing NULs. For example,
// "TCP_NODELAY, SO_SNDBUF=65536" sets TCP_NODELAY to 1 and SO_SNDBUF to 65536, while
// "SO_KEEPALIVE=yes" is reported and skipped.
void apply_sockopt_text(int fd, const char* text) {
  if (!text || !*text) return;
  std::string copy = text;
  char* next = copy.data();
  for (;;) {
    // Skips any run of separators, so doubled commas or leading spaces yield no empty items.
    next += std::strspn(next, " \t,");
    if (!*next) break;
    char* item = next;
    next += std::strcspn(next, " \t,");
    // Terminates the item and steps past its separator; at the end of the text next stays on the
    // NUL and the next pass breaks.
    if (*next) *next++ = '\0';
    char* eq = std::strchr(item, '=');
    int value = 1;
    bool got_value = eq != nullptr;
    // Splits "NAME=VALUE" so item holds just the name for the table lookup and eq+1 is the value
    // text.
    if (eq) *eq = '\0';
    const sockopt_row* row = nullptr;
    for (const auto& r : sockopt_table)
      if (std::strcmp(r.name, item) == 0) row = &r;
    if (!row) {
      msg_printf(LC_ERROR, "Unknown socket option %s\n", item);
      continue;
    }
    // A value that is not a plain number is not silently read as 0.
    if (got_value && !parse_decimal(eq + 1, &value)) {
      msg_printf(LC_ERROR, "syntax error -- %s needs a decimal value\n", item);
      continue;
    }
    if (row->kind == OPT_ON) {
      if (got_value) msg_printf(LC_ERROR, "syntax error -- %s does not take a value\n", item);
      value = row->fixed;
    }
    // A failure here is reported and the loop carries on with the remaining items.
    if (sys::set_socket_option(fd, row->option, value) < 0)
      msg_oserror(LC_ERROR, errno, "failed to set socket option %s", item);
  }
}

// ---- waiting with the connection time-out -------------------------------------------------

// Absolute monotonic deadline of the current connection attempt, 0 for none.
static int64_t attempt_deadline() {
  // The timeout is in seconds, so 30 gives a deadline 30,000,000 microseconds from now; 0 or less
  // means wait without limit.
  if (settings.connect_timeout <= 0) return 0;
  return sys::monotonic_usec() + (int64_t)settings.connect_timeout * 1000000;
}

// Waits in steps of 100 ms until fd is ready. 1 ready, 0 deadline passed,
// -1 on error.
static int wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    // A zero deadline disables this check, so the loop then ends only on readiness or a poll
    // error.
    if (deadline && sys::monotonic_usec() >= deadline) return 0;
    sys::poll_fd p{fd, events, 0};
    // Polls in 100 ms slices so the deadline is rechecked at least that often; a zero result
    // simply loops.
    int r = sys::poll(&p, 1, 100);
    if (r > 0) return 1;
    // An interrupted poll is retried rather than treated as a failure.
    if (r < 0 && errno != EINTR) return -1;
  }
}

// ---- HTTP CONNECT proxy ---------------------------------------------------------------------

constexpr size_t PROXY_LINE_MAX = 1024;  // line buffer, NUL included
// A proxy may send any number of header lines; a hostile one must not keep
// the client reading forever.
constexpr int PROXY_HEADER_LINES_MAX = 256;

// Distinct negative codes let the caller tell a time-out (-2 to its own caller) from an overlong
// line or a read error.
enum proxy_read : int { PROXY_LINE_OK = 0, PROXY_READ_FAILED = -1, PROXY_LINE_TOO_LONG = -2,
                        PROXY_TIMED_OUT = -3 };

// Reads one line byte by byte (nothing past its "\n" may be consumed: the
// daemon's data follows), without the "\n" and a trailing "\r".
static int read_proxy_line(int fd, std::string* line, int64_t deadline) {
  line->clear();
  for (;;) {
    char c;
    // Reading one byte per call is slower, but it never pulls the daemon's first bytes into a
    // buffer that would then be lost.
    sys::ssize n = sys::read(fd, &c, 1);
    // On a non-blocking socket, no data yet means wait for input under the same attempt deadline
    // and retry.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      int w = wait_ready(fd, sys::POLL_IN, deadline);
      if (w == 0) return PROXY_TIMED_OUT;
      if (w < 0) return PROXY_READ_FAILED;
      continue;
    }
    if (n <= 0) {
      // End of stream carries no OS error; clearing errno makes report_proxy_read_failure print a
      // plain message.
      if (n == 0) errno = 0;
      return PROXY_READ_FAILED;
    }
    if (c == '\n') break;
    // At most 1023 bytes fit before the newline (a trailing "\r" counts), matching a 1024-byte
    // buffer with its NUL; the 1024th byte fails.
    if (line->size() >= PROXY_LINE_MAX - 1) return PROXY_LINE_TOO_LONG;
    line->push_back(c);
  }
  // Accepts both "\r\n" and bare "\n" line endings.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return PROXY_LINE_OK;
}

// Relies on errno left by read_proxy_line: zero for end of stream, otherwise the read or poll
// error.
static void report_proxy_read_failure() {
  if (errno)
    msg_oserror(LC_ERROR, errno, "failed to read from proxy");
  else
    msg_printf(LC_ERROR, "failed to read from proxy\n");
}

// Sizes for padded output: 5 input bytes need 4*((5+2)/3) = 8 characters plus a NUL, 9 in all; the
// resize then trims to the text actually written.
static std::string base64_padded(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  to_base64_text((const uint8_t*)in.data(), in.size(), out.data(), true);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Asks the proxy on fd for a tunnel to host:port. 0 on success; -1 after
// reporting; -2 when the connection time-out expired.
static int establish_proxy_connection(int fd, const char* host, int port,
                                      const std::string& user_pass, int64_t deadline) {
  // A CR, LF or other control byte in the host would break the request line and could inject extra
  // request text.
  for (const char* p = host; *p; p++)
    if ((unsigned char)*p < 32 || *p == 127) {
      msg_printf(LC_ERROR, "invalid control character in proxy CONNECT host\n");
      return -1;
    }
  std::string header, encoded;
  if (!user_pass.empty()) {
    // 765 bytes encode to exactly 1020 Base64 characters; the snprintf length check below still
    // catches a request that overflows once the rest is added.
    if (user_pass.size() > 765) {
      msg_printf(LC_ERROR, "authentication information is too long\n");
      return -1;
    }
    header = "\r\nProxy-Authorization: Basic ";
    encoded = base64_padded(user_pass);
  }
  char request[PROXY_LINE_MAX];
  int len = std::snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.0%s%s\r\n\r\n", host,
                          port, header.c_str(), encoded.c_str());
  // snprintf reports the full length even when it truncates, so len >= size means the request did
  // not fit.
  if (len < 0 || (size_t)len >= sizeof request) {
    msg_printf(LC_ERROR, "proxy CONNECT request too long\n");
    return -1;
  }
  for (size_t done = 0; done < (size_t)len;) {
    sys::ssize n = sys::write(fd, request + done, (size_t)len - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      int w = wait_ready(fd, sys::POLL_OUT, deadline);
      if (w == 0) return -2;
      // A wait error (w < 0) falls through with n < 0, so the failure below reports wait_ready's
      // errno.
      if (w > 0) continue;
    }
    if (n <= 0) {
      // A write that returns 0 carries no errno, so it is reported as EPIPE.
      msg_oserror(LC_ERROR, n < 0 ? errno : EPIPE, "failed to write to proxy");
      return -1;
    }
    done += (size_t)n;
  }

  std::string line;
  int r = read_proxy_line(fd, &line, deadline);
  if (r == PROXY_TIMED_OUT) return -2;
  if (r == PROXY_LINE_TOO_LONG) {
    msg_printf(LC_ERROR, "proxy response line too long\n");
    return -1;
  }
  if (r != PROXY_LINE_OK) {
    report_proxy_read_failure();
    return -1;
  }
  const char* p = line.c_str();
  // Skips the version digits and dots, then spaces, and accepts any status beginning with '2':
  // "HTTP/1.1 200 Connection established" passes, while "HTTP/1.0 407 ..." is printed as a bad
  // response.
  bool good = std::strncmp(p, "HTTP/", 5) == 0;
  if (good) {
    p += 5;
    while ((*p >= '0' && *p <= '9') || *p == '.') p++;
    while (*p == ' ') p++;
    good = *p == '2';
  }
  if (!good) {
    msg_printf(LC_ERROR, "bad response from proxy -- %s\n", line.c_str());
    return -1;
  }
  // Drains header lines until the blank line ending the response; 256 non-blank lines without one
  // is an error.
  for (int count = 0;; count++) {
    if (count >= PROXY_HEADER_LINES_MAX) {
      msg_printf(LC_ERROR, "proxy response has too many header lines\n");
      return -1;
    }
    r = read_proxy_line(fd, &line, deadline);
    if (r == PROXY_TIMED_OUT) return -2;
    if (r == PROXY_LINE_TOO_LONG) {
      msg_printf(LC_ERROR, "proxy response header line too long\n");
      return -1;
    }
    if (r != PROXY_LINE_OK) {
      report_proxy_read_failure();
      return -1;
    }
    // Returning right after the blank line leaves the tunnelled data unread for the caller.
    if (line.empty()) return 0;
  }
}

// ---- outgoing connections -------------------------------------------------------------------

static int family_of_hint(int hint) {
  // Any hint other than the two named ones resolves addresses of any family.
  return hint == AF_HINT_INET ? sys::FAMILY_INET
         : hint == AF_HINT_INET6 ? sys::FAMILY_INET6
                                 : sys::FAMILY_ANY;
}

int bind_outgoing_socket(int fd, int family, const char* bind_address) {
  std::vector<sys::sock_address> addrs;
  int r = sys::resolve(bind_address, nullptr, family, true, &addrs);
  if (r != 0) {
    // Resolver errors come as codes, not errno, so they get their own text here.
    msg_printf(LC_ERROR, "korvo: getaddrinfo %s: %s\n", bind_address, sys::resolver_error_text(r));
    return -1;
  }
  // With nothing to try, this errno is what the caller records for the failed attempt.
  if (addrs.empty()) errno = EADDRNOTAVAIL;
  // Tries addresses in resolver order and keeps the first that binds; on failure errno is that of
  // the last bind.
  for (const auto& a : addrs)
    if (sys::bind(fd, a) == 0) return fd;
  return -1;
}

// Fallback text used when an address cannot be shown numerically, so messages still name
// something.
static std::string numeric_or_failure(const sys::sock_address& a) {
  std::string t = sys::address_text(a);
  if (!t.empty()) return t;
  char buf[128];
  std::snprintf(buf, sizeof buf, "*getnameinfo failure: %s*", sys::error_text(EAFNOSUPPORT));
  return buf;
}

int open_tcp_socket(const char* host, int port, const char* bind_address, int family_hint) {
  // target keeps the requested host for the CONNECT line, even when connect_host becomes the
  // proxy.
  std::string target = host ? host : "";
  std::string connect_host = target;
  std::string port_text = std::to_string(port);
  std::string user_pass;
  const char* proxy = sys::getenv("KORVO_PROXY");
  bool proxied = proxy && *proxy;
  if (proxied) {
    if (std::strlen(proxy) > 1023) {
      msg_printf(LC_ERROR, "invalid KORVO_PROXY value: longer than 1023 characters\n");
      return -1;
    }
    std::string proxy_text = proxy;
    // Splits credentials at the last '@', so a password may itself contain '@'. For example,
    // "u:p@proxy:3128" gives user_pass "u:p", host "proxy" and port "3128".
    size_t at = proxy_text.rfind('@');
    if (at != std::string::npos) {
      user_pass = proxy_text.substr(0, at);
      if (user_pass.find(':') == std::string::npos) {
        msg_printf(LC_ERROR, "invalid KORVO_PROXY value: should be USER:PASS@HOST:PORT\n");
        return -1;
      }
      proxy_text.erase(0, at + 1);
    }
    size_t colon = proxy_text.find(':');
    // Requires a ':' and allows at most 9 port characters after the first colon.
    if (colon == std::string::npos || proxy_text.size() - colon - 1 > 9) {
      msg_printf(LC_ERROR, "invalid KORVO_PROXY value: should be HOST:PORT\n");
      return -1;
    }
    connect_host = proxy_text.substr(0, colon);
    port_text = proxy_text.substr(colon + 1);
    if (debug_gte(DEBUG_CONNECT, 1))
      msg_printf(LC_INFO, "connection via http proxy %s port %s\n", connect_host.c_str(),
                 port_text.c_str());
  }

  int family = family_of_hint(family_hint);
  std::vector<sys::sock_address> addrs;
  // When proxied this resolves the proxy, not the target; the target name goes to the proxy as
  // text.
  int r = sys::resolve(connect_host.c_str(), port_text.c_str(), family, false, &addrs);
  if (r != 0) {
    msg_printf(LC_ERROR, "korvo: getaddrinfo: %s %s: %s\n", connect_host.c_str(),
               port_text.c_str(), sys::resolver_error_text(r));
    return -1;
  }

  struct failed_attempt {
    sys::sock_address addr;
    int err;
  };
  std::vector<failed_attempt> failures;
  int s = -1;
  size_t used = 0;
  // Tries each resolved address in turn and stops at the first one that connects (and, when
  // proxied, tunnels); every other outcome is recorded or already reported.
  for (size_t i = 0; i < addrs.size() && s < 0; i++) {
    const auto& a = addrs[i];
    int fd = sys::socket(a.family);
    if (fd < 0) {
      failures.push_back({a, errno});
      continue;
    }
    if (bind_address && bind_outgoing_socket(fd, a.family, bind_address) < 0) {
      failures.push_back({a, errno});
      sys::close(fd);
      continue;
    }
    // The time-out is a deadline checked while waiting, so it holds on every
    // platform whether or not it can raise alarms.
    int64_t deadline = attempt_deadline();
    apply_sockopt_text(fd, settings.sockopts);
    // Non-blocking mode lets wait_ready enforce the deadline on connect and the proxy exchange;
    // blocking mode is restored only on success.
    sys::set_nonblocking(fd, true);
    int err = 0;
    bool timed_out = false;
    if (sys::connect(fd, a) < 0) {
      err = errno;
      // An in-progress connect is finished by waiting for writability; the real outcome is then
      // the socket's pending error.
      if (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
        int w = wait_ready(fd, sys::POLL_OUT, deadline);
        if (w == 0) {
          timed_out = true;
          err = ETIMEDOUT;
        } else if (w < 0) {
          err = errno;
        } else if (sys::socket_error(fd, &err) < 0) {
          err = errno;
        }
      }
    }
    if (!err && proxied) {
      int pr = establish_proxy_connection(fd, target.c_str(), port, user_pass, deadline);
      if (pr == -2) {
        timed_out = true;
        err = ETIMEDOUT;
      } else if (pr < 0) {
        sys::close(fd);
        continue;
      }
    }
    if (err) {
      // A time-out on any address ends the whole process instead of trying the next address.
      if (timed_out) exit_cleanup(EXIT_CONNECT_TIMEOUT);
      failures.push_back({a, err});
      sys::close(fd);
      continue;
    }
    sys::set_nonblocking(fd, false);
    s = fd;
    used = i;
  }

  bool verbose = debug_gte(DEBUG_CONNECT, 2);
  // Lists every earlier failure on success only at connect debug level 2; when all addresses fail
  // it always lists them.
  if (s >= 0 && verbose)
    msg_printf(LC_INFO, "Connected to %s (%s)\n", connect_host.c_str(),
               numeric_or_failure(addrs[used]).c_str());
  if (s < 0 || verbose)
    for (const auto& f : failures)
      msg_oserror(LC_ERROR, f.err, "failed to connect to %s (%s)", connect_host.c_str(),
                  numeric_or_failure(f.addr).c_str());
  return s;
}

// ---- connect program ------------------------------------------------------------------------

static bool safe_host_char(char c) {
  // Only letters, digits and "._:-%+~" are let through to the shell.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("._:-%+~", c) != nullptr;
}

bool connect_program_command(const char* prog, const char* host, std::string* out) {
  out->clear();
  // A command with no '%' is returned as is and does not depend on the host at all.
  if (!std::strchr(prog, '%')) {
    *out = prog;
    return true;
  }
  // A leading '-', '+', '~' or '%' could be read as an option or expansion by the started program,
  // so such hosts are refused even if quoted; a null host is refused too.
  bool safe = host && *host && !std::strchr("-+~%", host[0]);
  for (const char* p = host; safe && *p; p++) safe = safe_host_char(*p);
  std::string quoted;
  // The shell decides the quoting; one that would still expand a character
  // of the host (a '%' for the Windows command interpreter) refuses it.
  if (!safe || !sys::shell_quote_word(host, &quoted)) {
    msg_printf(LC_ERROR, "unsafe host characters for KORVO_CONNECT_PROG\n");
    return false;
  }
  // Substitution walks prog once, and "%%" is consumed before its next character is looked at:
  // "relay %H" becomes "relay " plus the quoted host, "%%H" becomes the literal "%H", and "%x"
  // stays "%x".
  for (const char* p = prog; *p; p++) {
    if (p[0] == '%' && p[1] == 'H') {
      *out += quoted;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      *out += '%';
      p++;
    } else {
      *out += *p;
    }
  }
  return true;
}

// True only for exactly 127.0.0.1.
static bool is_loopback_v4(const sys::sock_address& a) {
  return a.family == sys::FAMILY_INET && a.addr[0] == 127 && a.addr[1] == 0 && a.addr[2] == 0 &&
         a.addr[3] == 1;
}

// A connected pair of TCP sockets on 127.0.0.1; the accepted end must be
// the very socket we connected, not some other local process. 0 or -1.
static int socketpair_tcp(int fds[2]) {
  // Both slots read -1 on any failure, so the caller never sees stale descriptors.
  fds[0] = fds[1] = -1;
  sys::sock_address any;
  any.family = sys::FAMILY_INET;
  any.addr[0] = 127;
  any.addr[3] = 1;
  int listener = sys::socket(sys::FAMILY_INET);
  if (listener < 0) return -1;
  int conn = -1, acc = -1, err = 0;
  sys::sock_address bound, mine, peer;
  // The listener's actual bound address, port included, is read back and used as the connect
  // target.
  if (sys::bind(listener, any) < 0 || sys::listen(listener, 1) < 0 ||
      sys::local_address(listener, &bound) < 0 || (conn = sys::socket(sys::FAMILY_INET)) < 0 ||
      sys::set_nonblocking(conn, true) < 0) {
    err = errno;
  } else if (sys::connect(conn, bound) < 0 && errno != EINPROGRESS && errno != EAGAIN) {
    err = errno;
  } else {
    // Waits up to 600 slices of 100 ms, about 60 seconds, for the incoming connection.
    for (int step = 0; step < 600 && acc < 0; step++) {
      sys::poll_fd p{listener, sys::POLL_IN, 0};
      if (sys::poll(&p, 1, 100) > 0) acc = sys::accept(listener, &peer);
    }
    if (acc < 0) {
      err = errno ? errno : ETIMEDOUT;
    } else if (sys::local_address(conn, &mine) < 0) {
      err = errno;
    } else if (!is_loopback_v4(peer) || !is_loopback_v4(mine) || peer.port != mine.port) {
      err = ECONNREFUSED;
    } else if (sys::set_nonblocking(conn, false) < 0) {
      err = errno;
    }
  }
  // The listener is needed only for this one accept and is closed on every path.
  sys::close(listener);
  if (err) {
    if (conn >= 0) sys::close(conn);
    if (acc >= 0) sys::close(acc);
    // Restores the first error after the closes, which may overwrite errno.
    errno = err;
    return -1;
  }
  // fds[0] is the accepted end and goes to the caller in sock_exec; fds[1] is the connecting end
  // and goes to the child.
  fds[0] = acc;
  fds[1] = conn;
  return 0;
}

// Starts the command through the shell on one end of a loopback pair and
// returns the other end.
static int sock_exec(const std::string& command) {
  int fds[2];
  if (socketpair_tcp(fds) < 0) {
    msg_oserror(LC_ERROR, errno, "socketpair_tcp failed");
    return -1;
  }
  if (debug_gte(DEBUG_CMD, 1))
    msg_printf(LC_INFO, "Running socket program: \"%s\"\n", command.c_str());
  int pid = sys::fork();
  if (pid < 0 && errno == ENOSYS) {
    // No fork here: the platform starts the shell with its standard input
    // and output joined to one descriptor of ours.
    sys::close(fds[0]);
    sys::close(fds[1]);
    int fd = -1;
    if (sys::spawn_shell_on_socket(command.c_str(), &fd) < 0) {
      msg_oserror(LC_ERROR, errno, "fork");
      exit_cleanup(EXIT_IPC);
    }
    return fd;
  }
  if (pid < 0) {
    msg_oserror(LC_ERROR, errno, "fork");
    exit_cleanup(EXIT_IPC);
  }
  if (pid == 0) {
    sys::close(fds[0]);
    // The child's standard input and output both become the socket end, so the program talks to
    // the daemon side through it.
    if (sys::dup2(fds[1], 0) < 0 || sys::dup2(fds[1], 1) < 0) {
      msg_printf(LC_ERROR, "Failed to run \"%s\"\n", command.c_str());
      sys::exit_now(1);
    }
    // Closes the original only when it is not 0 or 1, which would be the very descriptor just
    // duplicated.
    if (fds[1] > 1) sys::close(fds[1]);
    int status = sys::system_command(command.c_str());
    // A helper child: none of the parent's exit sequence belongs here.
    sys::exit_now(status < 0 ? 1 : sys::exit_status(status));
  }
  // The parent keeps only its own end; keeping the child's end open too would stop end of stream
  // from ever arriving.
  sys::close(fds[1]);
  return fds[0];
}

int open_daemon_socket(const char* host, int port, const char* bind_address, int family_hint) {
  const char* prog = sys::getenv("KORVO_CONNECT_PROG");
  std::string command;
  // A connect program that is set but refused by connect_program_command fails the whole open
  // instead of falling back to TCP.
  if (prog && *prog && !connect_program_command(prog, host, &command)) return -1;
  // An empty KORVO_CONNECT_PROG leaves command empty and selects a plain TCP connection.
  bool use_prog = !command.empty();
  if (debug_gte(DEBUG_CONNECT, 1))
    msg_printf(LC_INFO, "%sopening tcp connection to %s port %d\n",
               use_prog ? "Using KORVO_CONNECT_PROG instead of " : "", host, port);
  if (use_prog) return sock_exec(command);
  return open_tcp_socket(host, port, bind_address, family_hint);
}

// Thin wrapper over the platform check.
bool descriptor_is_socket(int fd) { return sys::is_socket(fd); }

// ---- listener -------------------------------------------------------------------------------

static void reap_children(int) {
  int status;
  // Loops because one signal may stand for several exited children; WAIT_NOHANG keeps it from
  // blocking when none remain.
  while (sys::waitpid(-1, &status, sys::WAIT_NOHANG) > 0) {
  }
}

static int hint_of_family(int family) {
  // Every family other than IPv6 is reported as the IPv4 hint.
  return family == sys::FAMILY_INET6 ? AF_HINT_INET6 : AF_HINT_INET;
}

// The listening sockets, bound and listening; exits with EXIT_SOCKET_IO
// when none can be had.
static void open_listeners(int port, const char* address) {
  // The resolve is for the local side, and a null address yields every local address for the port.
  int family = family_of_hint(settings.default_af_hint);
  std::string port_text = std::to_string(port);
  std::vector<sys::sock_address> addrs;
  int r = sys::resolve(address, port_text.c_str(), family, true, &addrs);
  if (r != 0) {
    msg_printf(LC_ERROR, "korvo: getaddrinfo: bind address %s: %s\n", address ? address : "",
               sys::resolver_error_text(r));
    exit_cleanup(EXIT_SOCKET_IO);
  }
  std::string notes;
  char note[512];
  // The --sockopts setting replaces the configured socket options rather than adding to them.
  const char* opts = settings.sockopts ? settings.sockopts : lp_socket_options();
  for (const auto& a : addrs) {
    // Stops at the capacity of listen_fds; any further addresses are ignored.
    if (sockets.listen_count >= (int)(sizeof sockets.listen_fds / sizeof sockets.listen_fds[0]))
      break;
    int fd = sys::socket(a.family);
    if (fd < 0) {
      std::snprintf(note, sizeof note, "socket(%d,%d,%d) failed: %s\n", hint_of_family(a.family),
                    1, 6, sys::error_text(errno));
      notes += note;
      continue;
    }
    // Set before bind so a restarted daemon can rebind a port whose old connections linger.
    sys::set_socket_option(fd, sys::SOCKOPT_REUSEADDR, 1);
    apply_sockopt_text(fd, opts);
    // Without v6-only, an IPv6 socket may also take the IPv4 port and clash with the IPv4
    // listener, so it is dropped unless only IPv6 was asked for.
    if (a.family == sys::FAMILY_INET6 && sys::set_socket_option(fd, sys::SOCKOPT_V6ONLY, 1) < 0 &&
        settings.default_af_hint != AF_HINT_INET6) {
      sys::close(fd);
      continue;
    }
    if (sys::bind(fd, a) < 0) {
      std::snprintf(note, sizeof note, "bind() failed: %s (address-family %d)\n",
                    sys::error_text(errno), hint_of_family(a.family));
      notes += note;
      sys::close(fd);
      continue;
    }
    sockets.listen_fds[sockets.listen_count++] = fd;
  }
  // Per-address failures are collected and shown only when nothing bound, or at bind debug level
  // 1.
  if (!notes.empty() && (sockets.listen_count == 0 || debug_gte(DEBUG_BIND, 1)))
    msg_printf(LC_ERROR, "%s", notes.c_str());
  if (sockets.listen_count == 0) {
    msg_printf(LC_ERROR, "unable to bind any inbound sockets on port %d\n", port);
    exit_cleanup(EXIT_SOCKET_IO);
  }
  // All sockets are bound before any listens, so a failed bind costs no partly listening state.
  for (int i = 0; i < sockets.listen_count; i++) {
    if (sys::listen(sockets.listen_fds[i], lp_listen_backlog()) < 0) {
      int err = errno;
      msg_oserror(LC_ERROR, err, "listen() on socket failed");
      // An EADDRINUSE on a later socket suggests two families competing for one port, hence the
      // advice.
      if (i > 0 && err == EADDRINUSE)
        msg_printf(LC_ERROR, "Try using --ipv4 or --ipv6 to avoid this listen() error.\n");
      exit_cleanup(EXIT_SOCKET_IO);
    }
  }
}

void serve_connection_child(int fd, connection_handler handler) {
  // The listener detached the log while waiting, so the child reopens it before the handler logs.
  reattach_log_file();
  int ret = handler(fd, fd);
  // The handler returns only when the connection ended without a transfer:
  // nothing is left to clean up, and no exit summary is due.
  msg_flush(LC_INFO);
  // Exit codes are 8 bits: a negative result becomes 255, and 256 would become 0.
  sys::exit_now(ret < 0 ? 255 : ret & 0xff);
}

void start_accept_loop(int port, connection_handler handler) {
  const char* address = settings.bind_address;
  // --address wins; the "address" parameter is used only when it is non-empty, else null means
  // every address.
  if (!address && lp_address() && *lp_address()) address = lp_address();
  open_listeners(port, address);
  for (;;) {
    detach_log_file();  // lets the log be rotated while the daemon waits
    sys::fd_group ready;
    for (int i = 0; i < sockets.listen_count; i++) ready.add(sockets.listen_fds[i]);
    // Failures and empty returns just start another wait.
    if (sys::select(&ready, nullptr, nullptr, -1) <= 0) continue;
    // Each ready listener gets one accept; a failed accept only skips that socket.
    for (int i = 0; i < ready.count; i++) {
      int fd = sys::accept(ready.fds[i], nullptr);
      if (fd < 0) continue;
      // Installed before the child starts so the listener collects its exited connection children.
      sys::set_signal_handler(sys::SIGNO_CHLD, reap_children);
      // Where children are collected by waiting rather than by the signal.
      reap_children(0);
      int pid = sys::start_connection_child(fd, {});
      // Zero means this is the child, which releases the listener's pid file and listening
      // sockets, then never returns from serve_connection_child.
      if (pid == 0) {
        // The connection collects its own children (hooks) with their status.
        sys::set_signal_default(sys::SIGNO_CHLD);
        if (sockets.pid_file_fd >= 0) sys::close(sockets.pid_file_fd);
        for (int j = 0; j < sockets.listen_count; j++) sys::close(sockets.listen_fds[j]);
        sockets.listen_count = 0;
        serve_connection_child(fd, handler);
      }
      // The log is reattached just to report the failure; the two-second pause keeps a persistent
      // failure from spinning the loop.
      if (pid < 0) {
        int err = errno;
        reattach_log_file();
        msg_oserror(LC_ERROR, err, "could not create child server process");
        sys::close(fd);
        sys::sleep_ms(2000);
        continue;
      }
      // The child has its own copy, so the listener closes the accepted descriptor.
      sys::close(fd);
    }
  }
}
