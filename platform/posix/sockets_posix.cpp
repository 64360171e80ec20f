// POSIX back end of the socket calls of the platform seam.
#include "platform/sys.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/common/sock_address_os.h"

namespace sys {


// Returns the getaddrinfo error code rather than errno, and leaves out untouched on failure.
// Records that usable_record or from_os reject are skipped, so success can still give an empty
// list. With passive and a null host, getaddrinfo yields the wildcard address for binding.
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

// Gives the text of getaddrinfo/getnameinfo codes, such as those returned by resolve,
// parse_numeric_address and reverse_lookup, not of errno values.
const char* resolver_error_text(int code) { return ::gai_strerror(code); }

// Any family other than FAMILY_INET6 is formatted as IPv4. INET6_ADDRSTRLEN fits either form; a
// conversion failure gives an empty string.
std::string address_text(const sock_address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(os_family(a.family == FAMILY_INET6 ? FAMILY_INET6 : FAMILY_INET), a.addr, buf,
                   sizeof buf))
    return std::string();
  return buf;
}

// NI_NAMEREQD makes a missing name a failure instead of returning the numeric text. Only a bool is
// returned; reverse_lookup does the same lookup but returns the code.
bool address_name(const sock_address& a, std::string* name) {
  sockaddr_storage ss;
  socklen_t len = to_os(a, &ss);
  char host[NI_MAXHOST];
  if (::getnameinfo((sockaddr*)&ss, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  *name = host;
  return true;
}

// AI_NUMERICHOST means no name service is consulted. Only the first record is used, and EAI_FAMILY
// reports one that cannot be converted.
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

int reverse_lookup(const sock_address& a, std::string* name) {
  sockaddr_storage ss;
  socklen_t len = to_os(a, &ss);
  char host[NI_MAXHOST];
  int r = ::getnameinfo((sockaddr*)&ss, len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (r != 0) return r;
  *name = host;
  return 0;
}

int socket(int family) {
  // Close-on-exec is set atomically, so programs started by exec elsewhere do not inherit the
  // socket. Any family other than FAMILY_INET6 gives IPv4.
  return ::socket(family == FAMILY_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int connect(int fd, const sock_address& a) {
  sockaddr_storage ss;
  socklen_t len = to_os(a, &ss);
  return ::connect(fd, (sockaddr*)&ss, len);
}
int bind(int fd, const sock_address& a) {
  sockaddr_storage ss;
  socklen_t len = to_os(a, &ss);
  return ::bind(fd, (sockaddr*)&ss, len);
}
int listen(int fd, int backlog) { return ::listen(fd, backlog); }
// accept4 sets close-on-exec atomically. When the peer address cannot be converted, the descriptor
// is still returned and peer is reset to an empty address. A null peer is allowed.
int accept(int fd, sock_address* peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int r = ::accept4(fd, (sockaddr*)&ss, &len, SOCK_CLOEXEC);
  if (r >= 0 && peer && !from_os((sockaddr*)&ss, peer)) *peer = sock_address{};
  return r;
}
int shutdown(int fd, int how) {
  // Any code other than read or write shuts both directions.
  return ::shutdown(fd, how == SHUT_READ ? SHUT_RD : how == SHUT_WRITE ? SHUT_WR : SHUT_RDWR);
}

// Level and name of a platform option code; false for an unknown code.
static bool os_option(int option, int* level, int* name) {
  *level = SOL_SOCKET;
  // The level defaults to SOL_SOCKET; only the TCP and IPv6 options override it.
  switch (option) {
    case SOCKOPT_KEEPALIVE: *name = SO_KEEPALIVE; return true;
    case SOCKOPT_REUSEADDR: *name = SO_REUSEADDR; return true;
    case SOCKOPT_BROADCAST: *name = SO_BROADCAST; return true;
    case SOCKOPT_TCP_NODELAY: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case SOCKOPT_SNDBUF: *name = SO_SNDBUF; return true;
    case SOCKOPT_RCVBUF: *name = SO_RCVBUF; return true;
    case SOCKOPT_SNDLOWAT: *name = SO_SNDLOWAT; return true;
    case SOCKOPT_RCVLOWAT: *name = SO_RCVLOWAT; return true;
    case SOCKOPT_SNDTIMEO: *name = SO_SNDTIMEO; return true;
    case SOCKOPT_RCVTIMEO: *name = SO_RCVTIMEO; return true;
    case SOCKOPT_V6ONLY: *level = IPPROTO_IPV6; *name = IPV6_V6ONLY; return true;
  }
  return false;
}

int set_socket_option(int fd, int option, int value) {
  int level, name;
  // Unknown codes fail with EINVAL before the socket is touched.
  if (!os_option(option, &level, &name)) {
    errno = EINVAL;
    return -1;
  }
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

int get_socket_option(int fd, int option, int* value) {
  int level, name;
  if (!os_option(option, &level, &name)) {
    errno = EINVAL;
    return -1;
  }
  // The length is in/out for getsockopt, so it starts at the size of the int.
  socklen_t len = sizeof *value;
  return ::getsockopt(fd, level, name, value, &len);
}

int socket_error(int fd, int* err) {
  socklen_t len = sizeof *err;
  // Reading SO_ERROR returns and clears the socket's pending error.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}
int local_address(int fd, sock_address* a) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd, (sockaddr*)&ss, &len) < 0) return -1;
  // A failure of the OS call keeps its errno. An address from_os cannot convert yields
  // EAFNOSUPPORT through the comma expression.
  return from_os((sockaddr*)&ss, a) ? 0 : (errno = EAFNOSUPPORT, -1);
}
int peer_address(int fd, sock_address* a) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fd, (sockaddr*)&ss, &len) < 0) return -1;
  return from_os((sockaddr*)&ss, a) ? 0 : (errno = EAFNOSUPPORT, -1);
}
bool is_socket(int fd) {
  struct ::stat st;
  // Also false when fstat fails, for example on a closed descriptor.
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace sys
