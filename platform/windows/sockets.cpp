// Socket calls on descriptors of the table: resolving, connecting (with the
// replay child's takeover of its parent's connection), listening, options.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <cstring>

#include "platform/common/sock_address_os.h"

namespace sys {

using namespace win;


// Every socket call below returns -1 on the INVALID_SOCKET result, with errno already set to
// ENOTSOCK, before it touches Winsock.
static SOCKET need_socket(int fd) {
  SOCKET s = socket_of(fd);
  if (s == INVALID_SOCKET) errno = ENOTSOCK;
  return s;
}

// On failure returns getaddrinfo's own code, not an errno value, and leaves *out as it was. On
// success *out is replaced by only the records that usable_record and from_os accept, so a result
// of 0 may still leave the vector empty.
int resolve(const char* host, const char* port, int family, bool passive,
            std::vector<sock_address>* out) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = os_family(family);
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  int r = ::getaddrinfo(host, port, &hints, &res);
  if (r != 0) return r;
  out->clear();
  for (addrinfo* p = res; p; p = p->ai_next) {
    sock_address a;
    if (usable_record(p) && from_os(p->ai_addr, &a)) out->push_back(a);
  }
  ::freeaddrinfo(res);
  return 0;
}

const char* resolver_error_text(int code) {
  // The returned pointer is shared by all calls. Because the buffer is static and zero-filled,
  // strncpy's limit of 255 leaves the last byte as the terminator even for longer text.
  static char buf[256];
  std::string t = wide_to_utf8(gai_strerrorW(code));
  std::strncpy(buf, t.empty() ? "unknown resolver error" : t.c_str(), sizeof buf - 1);
  return buf;
}

// Any family other than FAMILY_INET6 is printed as IPv4. Returns an empty string when inet_ntop
// fails.
std::string address_text(const sock_address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(a.family == FAMILY_INET6 ? AF_INET6 : AF_INET, (void*)a.addr, buf, sizeof buf))
    return std::string();
  return buf;
}

bool address_name(const sock_address& a, std::string* name) {
  sockaddr_storage ss;
  int len = to_os(a, &ss);
  wchar_t host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail instead of returning numeric text when no name is registered.
  if (::GetNameInfoW((sockaddr*)&ss, len, host, NI_MAXHOST, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  *name = wide_to_utf8(host);
  return true;
}

// AI_NUMERICHOST means no DNS query is made. Only the first record is used, and EAI_FAMILY is
// returned when that record cannot be converted.
int parse_numeric_address(const char* text, sock_address* out) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  int r = ::getaddrinfo(text, nullptr, &hints, &res);
  if (r != 0) return r;
  bool ok = res && usable_record(res) && from_os(res->ai_addr, out);
  ::freeaddrinfo(res);
  return ok ? 0 : EAI_FAMILY;
}

// Same lookup as address_name, but returns the resolver's code so the caller can pass it to
// resolver_error_text.
int reverse_lookup(const sock_address& a, std::string* name) {
  sockaddr_storage ss;
  int len = to_os(a, &ss);
  wchar_t host[NI_MAXHOST];
  int r = ::GetNameInfoW((sockaddr*)&ss, len, host, NI_MAXHOST, nullptr, 0, NI_NAMEREQD);
  if (r != 0) return r;
  *name = wide_to_utf8(host);
  return 0;
}

int socket(int family) {
  // The non-inherit flag keeps child processes from receiving the socket. attach_socket closes it
  // if no descriptor is free.
  SOCKET s = ::WSASocketW(family == FAMILY_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                          nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail_from_socket_error();
  return attach_socket(s);
}

int connect(int fd, const sock_address& a) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  // The target address is ignored here. The slot's own socket is closed and replaced, and
  // FDF_RECORD is not set on this path.
  if (replay_feed_pending()) {
    // The parent's connection, fed from its recording, stands in for ours.
    replace_slot_socket(fd, take_pending_feed());
    return 0;
  }
  sockaddr_storage ss;
  int len = to_os(a, &ss);
  if (::connect(s, (sockaddr*)&ss, len) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    // A non-blocking connect reports WSAEWOULDBLOCK, which maps to EINPROGRESS. That case still
    // marks the descriptor for recording, because the connection may complete later. Other errors
    // leave the mark unset.
    errno = e == WSAEWOULDBLOCK ? EINPROGRESS : map_socket_error(e);
    if (errno == EINPROGRESS) set_fd_flag(fd, FDF_RECORD, true);
    return -1;
  }
  set_fd_flag(fd, FDF_RECORD, true);
  return 0;
}

int bind(int fd, const sock_address& a) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_storage ss;
  int len = to_os(a, &ss);
  return ::bind(s, (sockaddr*)&ss, len) == SOCKET_ERROR ? fail_from_socket_error() : 0;
}

int listen(int fd, int backlog) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  return ::listen(s, backlog) == SOCKET_ERROR ? fail_from_socket_error() : 0;
}

int accept(int fd, sock_address* peer) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  // Runs handlers of signals that arrived before a blocking accept can hold this thread.
  deliver_pending_signals();
  sockaddr_storage ss;
  int len = sizeof ss;
  SOCKET c = ::accept(s, (sockaddr*)&ss, &len);
  if (c == INVALID_SOCKET) return fail_from_socket_error();
  // A peer address that cannot be converted yields a zeroed address instead of a failure.
  if (peer && !from_os((sockaddr*)&ss, peer)) *peer = sock_address{};
  return attach_socket(c);
}

int shutdown(int fd, int how) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  // Any value other than SHUT_READ or SHUT_WRITE shuts down both directions.
  int h = how == SHUT_READ ? SD_RECEIVE : how == SHUT_WRITE ? SD_SEND : SD_BOTH;
  return ::shutdown(s, h) == SOCKET_ERROR ? fail_from_socket_error() : 0;
}

struct option_row {
  int option;
  int level;
  int name;
};
// Maps portable option numbers to Winsock level and name. Options not in this table fail with
// EINVAL in both set and get.
static const option_row option_rows[] = {
    {SOCKOPT_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {SOCKOPT_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {SOCKOPT_BROADCAST, SOL_SOCKET, SO_BROADCAST},
    {SOCKOPT_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {SOCKOPT_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {SOCKOPT_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {SOCKOPT_SNDLOWAT, SOL_SOCKET, SO_SNDLOWAT},
    {SOCKOPT_RCVLOWAT, SOL_SOCKET, SO_RCVLOWAT},
    {SOCKOPT_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO},
    {SOCKOPT_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO},
    {SOCKOPT_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY},
};

int set_socket_option(int fd, int option, int value) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  for (const auto& r : option_rows)
    if (r.option == option)
      return ::setsockopt(s, r.level, r.name, (const char*)&value, sizeof value) == SOCKET_ERROR
                 ? fail_from_socket_error()
                 : 0;
  errno = EINVAL;
  return -1;
}

int get_socket_option(int fd, int option, int* value) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  for (const auto& r : option_rows)
    if (r.option == option) {
      // Boolean options may come back as a single byte.
      int v = 0, len = sizeof v;
      if (::getsockopt(s, r.level, r.name, (char*)&v, &len) == SOCKET_ERROR)
        return fail_from_socket_error();
      *value = len == 1 ? (v & 0xff) : v;
      return 0;
    }
  errno = EINVAL;
  return -1;
}

// Reads the pending error, such as the outcome of a non-blocking connect, as an errno value, or 0
// when there is none.
int socket_error(int fd, int* err) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  int e = 0, len = sizeof e;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, (char*)&e, &len) == SOCKET_ERROR)
    return fail_from_socket_error();
  *err = e ? map_socket_error(e) : 0;
  return 0;
}

int local_address(int fd, sock_address* a) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_storage ss;
  int len = sizeof ss;
  // A replay feed standing in for the parent's connection reports the parent's addresses instead
  // of the feed's own.
  if (!stand_in_address(s, false, &ss, &len) &&
      ::getsockname(s, (sockaddr*)&ss, &len) == SOCKET_ERROR)
    return fail_from_socket_error();
  return from_os((sockaddr*)&ss, a) ? 0 : (errno = EAFNOSUPPORT, -1);
}

int peer_address(int fd, sock_address* a) {
  SOCKET s = need_socket(fd);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_storage ss;
  int len = sizeof ss;
  if (!stand_in_address(s, true, &ss, &len) &&
      ::getpeername(s, (sockaddr*)&ss, &len) == SOCKET_ERROR)
    return fail_from_socket_error();
  return from_os((sockaddr*)&ss, a) ? 0 : (errno = EAFNOSUPPORT, -1);
}

bool is_socket(int fd) { return socket_of(fd) != INVALID_SOCKET; }

}  // namespace sys
