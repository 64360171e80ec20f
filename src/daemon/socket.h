// TCP transport of daemon connections: the client's outgoing connection,
// the named socket options and the daemon's listener.
//
// Placeholder until the socket module lands: the interface is final, the
// bodies only refuse, so that every caller is already wired to it.
#pragma once

#include <cstdio>

#include "src/util/exit.h"
#include "src/util/log.h"

// Handles one accepted connection (input and output descriptors); returns
// the connection's exit code.
using connection_handler = int (*)(int f_in, int f_out);

// Returns a connected descriptor to host:port (through KORVO_CONNECT_PROG
// when set), or -1 after reporting. family is 0, AF_HINT_INET or
// AF_HINT_INET6.
inline int open_daemon_socket(const char* host, int port, const char* bind_address, int family) {
  (void)host, (void)port, (void)bind_address, (void)family;
  msg_printf(LC_ERROR, "korvo: daemon connections over TCP are not supported by this build yet\n");
  exit_cleanup(EXIT_UNSUPPORTED);
}

// Listens on port and calls handler in a connection child for every client.
// Never returns in the listener.
[[noreturn]] inline void start_accept_loop(int port, connection_handler handler) {
  (void)port, (void)handler;
  std::fputs("korvo: the daemon listener is not supported by this build yet\n", stderr);
  exit_cleanup(EXIT_UNSUPPORTED);
}

// Applies a socket-option list ("NAME[=VALUE]" items); errors are reported
// and skipped.
inline void apply_sockopt_text(int fd, const char* text) { (void)fd, (void)text; }
