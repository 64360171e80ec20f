// Conversion between the seam's socket address and the system's own
// sockaddr records. Include after the system's socket headers (the POSIX and
// Winsock ones declare the same names).
#pragma once

#include <cstring>

namespace sys {

static inline int to_os(const sock_address& a, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (a.family == FAMILY_INET6) {
    auto* s6 = (sockaddr_in6*)ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.addr, 16);
    s6->sin6_scope_id = a.scope;
    return sizeof *s6;
  }
  auto* s4 = (sockaddr_in*)ss;
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.addr, 4);
  return sizeof *s4;
}

static inline bool from_os(const sockaddr* sa, sock_address* a) {
  *a = sock_address{};
  if (sa->sa_family == AF_INET6) {
    auto* s6 = (const sockaddr_in6*)sa;
    a->family = FAMILY_INET6;
    a->port = ntohs(s6->sin6_port);
    std::memcpy(a->addr, &s6->sin6_addr, 16);
    a->scope = s6->sin6_scope_id;
    return true;
  }
  if (sa->sa_family == AF_INET) {
    auto* s4 = (const sockaddr_in*)sa;
    a->family = FAMILY_INET;
    a->port = ntohs(s4->sin_port);
    std::memcpy(a->addr, &s4->sin_addr, 4);
    return true;
  }
  return false;
}

// A resolver record whose address is as long as its family's record: a
// shorter one would be read past its end by from_os.
static inline bool usable_record(const addrinfo* p) {
  if (!p->ai_addr) return false;
  if (p->ai_family == AF_INET6) return p->ai_addrlen >= sizeof(sockaddr_in6);
  if (p->ai_family == AF_INET) return p->ai_addrlen >= sizeof(sockaddr_in);
  return false;
}

static inline int os_family(int family) {
  return family == FAMILY_INET ? AF_INET : family == FAMILY_INET6 ? AF_INET6 : AF_UNSPEC;
}

}  // namespace sys
