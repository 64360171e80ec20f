// Client naming for the daemon: address, confirmed host name, proxy headers.
#include "src/daemon/clientname.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/access.h"
#include "src/daemon/clientname_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"

static const char UNKNOWN_HOST[] = "UNKNOWN";

// Cuts the text to CLIENT_TEXT_MAX characters and forgets any cached name. It is called only when
// a proxy header names a new source, so the next peer_host_name call looks the new address up
// instead of returning the old one.
static void set_client_address(const std::string& text) {
  client_names.addr = text.substr(0, CLIENT_TEXT_MAX);
  // A name found for an earlier address belongs to someone else.
  client_names.host.clear();
}

// Reads the socket's peer and turns it into numeric text. If the peer cannot be read, this reports
// the failure and ends the process instead of returning.
static std::string socket_peer_text(int fd) {
  sys::sock_address a;
  if (sys::peer_address(fd, &a) < 0) {
    msg_oserror(LC_ERROR, errno, "getpeername on fd%d failed", fd);
    exit_cleanup(EXIT_SOCKET_IO);
  }
  static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == sys::FAMILY_INET6 && std::memcmp(a.addr, v4_mapped, 12) == 0) {
    std::memmove(a.addr, a.addr + 12, 4);
    std::memset(a.addr + 4, 0, 12);
    a.family = sys::FAMILY_INET;
    a.scope = 0;
  }
  std::string text = sys::address_text(a);
  // A link-local peer is only reachable through its interface; keep it so
  // that the forward confirmation compares like with like.
  if (a.family == sys::FAMILY_INET6 && a.scope != 0 && !text.empty())
    text += "%" + std::to_string(a.scope);
  return text;
}

const char* peer_address(int fd) {
  // The first answer is kept until reset_client_names, so later calls ignore fd and any changed
  // environment.
  if (!client_names.addr.empty()) return client_names.addr.c_str();
  if (role.am_daemon < 0) {
    std::string text = "0.0.0.0";
    // Order matters: the first variable that is set decides. If its value is not an address, the
    // socket is asked; the later variables are never tried.
    static const char* const vars[] = {"REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT",
                                       "SSH2_CLIENT"};
    for (const char* var : vars) {
      if (const char* v = sys::getenv(var)) {
        text = std::string_view(v).substr(0, CLIENT_TEXT_MAX);
        text = text.substr(0, text.find(' '));
        break;
      }
    }
    if (is_valid_ip_text(text.c_str(), true)) {
      client_names.addr = text;
      return client_names.addr.c_str();
    }
  }
  client_names.addr = socket_peer_text(fd).substr(0, CLIENT_TEXT_MAX);
  return client_names.addr.c_str();
}

// IPv4 records compare only 4 address bytes. Other families compare all 16 bytes and the scope, so
// fe80::7 on interface 2 does not match the same address on interface 3. Ports are never compared.
static bool same_address(const sys::sock_address& a, const sys::sock_address& b) {
  if (a.family == sys::FAMILY_INET) return std::memcmp(a.addr, b.addr, 4) == 0;
  return std::memcmp(a.addr, b.addr, 16) == 0 && a.scope == b.scope;
}

static std::string confirmed_host_name(const char* addr) {
  if (!addr || std::strcmp(addr, "0.0.0.0") == 0) return UNKNOWN_HOST;
  sys::sock_address client;
  int r = sys::parse_numeric_address(addr, &client);
  if (r != 0) {
    msg_printf(LC_LOG, "malformed address %s: %s\n", addr, sys::resolver_error_text(r));
    return UNKNOWN_HOST;
  }
  std::string name;
  r = client_names.reverse_lookup(client, &name);
  if (r != 0) {
    msg_printf(LC_LOG, "name lookup failed for %s: %s\n", addr, sys::resolver_error_text(r));
    return UNKNOWN_HOST;
  }
  // Confirm exactly the name that will be kept.
  if (name.size() > CLIENT_TEXT_MAX) name.resize(CLIENT_TEXT_MAX);
  std::vector<sys::sock_address> found;
  // Only the client's family is asked for, but a resolver may return others. The loop below logs
  // and skips those.
  r = client_names.forward_lookup(name.c_str(), client.family, &found);
  if (r != 0) {
    msg_printf(LC_LOG, "forward name lookup for %s failed: %s\n", name.c_str(),
               sys::resolver_error_text(r));
    return UNKNOWN_HOST;
  }
  for (const auto& a : found) {
    if (a.family != client.family) {
      msg_printf(LC_LOG, "%s: response family %d != %d\n", "compare_addrinfo_sockaddr", a.family,
                 client.family);
      continue;
    }
    if (same_address(a, client)) return name;
  }
  if (found.empty())
    msg_printf(LC_LOG, "no known address for \"%s\": spoofed address?\n", name.c_str());
  else
    msg_printf(LC_LOG, "%s is not a known address for \"%s\": spoofed address?\n", addr,
               name.c_str());
  return UNKNOWN_HOST;
}

const char* peer_host_name(const char* addr) {
  // UNKNOWN is non-empty too, so a failed confirmation is not retried. addr matters only on the
  // first call until set_client_address or reset_client_names clears host.
  if (client_names.host.empty()) client_names.host = confirmed_host_name(addr);
  return client_names.host.c_str();
}

bool proxy_allows_peer(const char* proxy_hosts, const char* addr) {
  if (!proxy_hosts || !*proxy_hosts) return false;
  // No name: a trusted proxy may rewrite every client address, so only the
  // peer's own address can earn that trust.
  std::string no_name;
  // With an empty name and both flags false, the tests expect only address and network entries to
  // match. Neither "*" nor a host name such as "proxy.lan" matches, and no forward lookup is made.
  return host_list_match(proxy_hosts, addr, &no_name, false, false);
}

// ---- proxy headers ------------------------------------------------------------

static bool read_exact(int fd, uint8_t* buf, size_t len) {
  // Loops over short reads until len bytes have arrived. End of input or any error other than
  // EINTR/EAGAIN gives false, possibly with buf partly filled. EAGAIN waits in poll with no
  // timeout, so a silent peer blocks the caller.
  while (len > 0) {
    sys::ssize n = sys::read(fd, buf, len);
    if (n > 0) {
      buf += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sys::poll_fd p{fd, sys::POLL_IN, 0};
      sys::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

constexpr size_t PROXY_PREFIX_LEN = 12;
// A longer declared body is refused before any of it is read, which keeps it within the body
// buffer.
constexpr size_t PROXY_V2_MAX_BODY = 216;
// A v1 line may take at most 95 bytes beyond the 12-byte prefix, so 107 bytes in all including
// "\r\n".
constexpr size_t PROXY_V1_MORE_MAX = 95;
static const uint8_t proxy_v2_signature[PROXY_PREFIX_LEN] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
enum proxy_v2_code : uint8_t {
  PROXY_V2_VERSION = 0x20,
  PROXY_CMD_LOCAL = 0x0,
  PROXY_CMD_PROXY = 0x1,
  PROXY_FAM_TCP4 = 0x11,
  PROXY_FAM_TCP6 = 0x21,
};

static bool accept_v2(int fd) {
  uint8_t info[4];
  if (!read_exact(fd, info, sizeof info)) return false;
  // The first byte carries version (high nibble) and command (low nibble), the second the family,
  // and the last two a big-endian body length: bytes 0x00 0x0C give 12.
  size_t len = (size_t)info[2] << 8 | info[3];
  if ((info[0] & 0xF0) != PROXY_V2_VERSION || len > PROXY_V2_MAX_BODY) return false;
  uint8_t body[PROXY_V2_MAX_BODY];
  // The whole declared body is consumed before the command is examined. Even a LOCAL header with a
  // body therefore leaves the stream just past its end.
  if (!read_exact(fd, body, len)) return false;
  switch (info[0] & 0x0F) {
    case PROXY_CMD_LOCAL:
      return true;
    case PROXY_CMD_PROXY:
      break;
    default:
      return false;
  }
  sys::sock_address src;
  if (info[1] == PROXY_FAM_TCP4) {
    // Lengths must be exact: 12 for TCP4 and 36 for TCP6, which is two addresses plus two ports.
    // Only the source address at the body's start is used.
    if (len != 12) return false;
    src.family = sys::FAMILY_INET;
    std::memcpy(src.addr, body, 4);
  } else if (info[1] == PROXY_FAM_TCP6) {
    if (len != 36) return false;
    src.family = sys::FAMILY_INET6;
    std::memcpy(src.addr, body, 16);
  } else {
    return true;  // another transport: the socket's address stands
  }
  std::string text = sys::address_text(src);
  if (!is_valid_ip_text(text.c_str(), false)) return false;
  set_client_address(text);
  return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Takes the text up to the next space (or to the end for the last field).
static bool take_field(std::string_view* rest, bool last, std::string_view* field) {
  size_t sp = rest->find(' ');
  // A middle field must be followed by a space and the last field must contain none, so a trailing
  // space or an extra field fails. An empty field, as from a double space, also fails.
  if (last ? sp != std::string_view::npos : sp == std::string_view::npos) return false;
  *field = rest->substr(0, sp);
  rest->remove_prefix(last ? rest->size() : sp + 1);
  return !field->empty();
}

static bool valid_port(std::string_view f) {
  // At most 5 digits, so value cannot overflow before the range check. Signs and other characters
  // fail, and both 0 and 65536 are out of range.
  if (f.size() > 5) return false;
  unsigned value = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (unsigned)(c - '0');
  }
  return value >= 1 && value <= 65535;
}

static bool valid_address_field(std::string_view f) {
  // A NUL is refused because is_valid_ip_text only sees text up to the first NUL. With false, the
  // tests show a zone such as %eth0 refused.
  if (f.size() > CLIENT_TEXT_MAX || f.find('\0') != std::string_view::npos) return false;
  std::string text(f);
  return is_valid_ip_text(text.c_str(), false);
}

static bool accept_v1(int fd, const uint8_t* prefix) {
  char line[PROXY_PREFIX_LEN + PROXY_V1_MORE_MAX];
  std::memcpy(line, prefix, PROXY_PREFIX_LEN);
  size_t len = PROXY_PREFIX_LEN;
  // The 12 prefix bytes are the line's start. Further bytes are read one at a time so nothing
  // after the newline is taken from the socket.
  const void* nl = std::memchr(line, '\n', len);
  while (!nl) {
    // The buffer is full with no newline. A 107-byte line puts '\n' in the last slot and passes; a
    // 108-byte line fails here.
    if (len == sizeof line) return false;
    if (!read_exact(fd, (uint8_t*)line + len, 1)) return false;
    if (line[len++] == '\n') nl = line + len - 1;
  }
  size_t nl_at = (size_t)((const char*)nl - line);
  std::string_view v(line, nl_at);  // without the '\n'
  size_t cr = v.find('\r');
  // The first '\r' must sit just before the newline; an earlier '\r', or none, fails.
  if (cr == std::string_view::npos || cr + 1 != v.size()) return false;
  v.remove_suffix(1);
  // This function is only called when the prefix begins with "PROXY". For "PROXY\r\n", v is empty
  // here and the next check fails.
  v.remove_prefix(5);  // "PROXY"
  if (v.empty() || !is_blank(v[0])) return false;
  v.remove_prefix(1);
  // UNKNOWN keeps the socket's address, and anything after the blank is ignored.
  if (v.substr(0, 7) == "UNKNOWN" && (v.size() == 7 || is_blank(v[7]))) return true;
  if (v.substr(0, 4) != "TCP4" && v.substr(0, 4) != "TCP6") return false;
  v.remove_prefix(4);
  if (v.empty() || !is_blank(v[0])) return false;
  v.remove_prefix(1);
  std::string_view src, dst, src_port, dst_port;
  if (!take_field(&v, false, &src) || !take_field(&v, false, &dst) ||
      !take_field(&v, false, &src_port) || !take_field(&v, true, &dst_port))
    return false;
  if (!valid_address_field(src) || !valid_address_field(dst) || !valid_port(src_port) ||
      !valid_port(dst_port))
    return false;
  // Only the source address is kept; the destination and ports are merely validated.
  set_client_address(std::string(src));
  return true;
}

bool accept_proxy_preamble(int fd) {
  uint8_t prefix[PROXY_PREFIX_LEN];
  if (!read_exact(fd, prefix, sizeof prefix)) return false;
  if (std::memcmp(prefix, proxy_v2_signature, sizeof prefix) == 0) return accept_v2(fd);
  if (std::memcmp(prefix, "PROXY", 5) == 0) return accept_v1(fd, prefix);
  return false;
}
