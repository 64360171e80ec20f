// The TCP side of daemon transport: a client's outgoing connection (direct,
// through an HTTP CONNECT proxy, or through a connect program), named socket
// options, and the listening daemon's accept loop with one connection child
// per client.
#pragma once

#include <string>

// Process-wide state of the socket layer (one record, reset by tests).
struct socket_state {
  // Descriptor of the open pid file that the daemon holds, or -1; a
  // connection child closes it. Set by the daemon start-up.
  int pid_file_fd = -1;
  // Listening sockets of start_accept_loop (closed in a connection child).
  int listen_fds[64] = {};
  int listen_count = 0;
};
extern socket_state sockets;
void reset_socket_state();

// Applies an option list ("NAME[=VALUE]" items split at spaces, tabs and
// commas) to the socket. Unknown names and failed options are reported and
// skipped; the rest still apply. An empty or null text does nothing.
void apply_sockopt_text(int fd, const char* text);

// Binds fd (of the family, stream type) to the first address of bind_address
// that it can be bound to. Returns fd, or -1 after reporting a resolver
// failure (or with errno from the last failed bind). fd stays open either way.
int bind_outgoing_socket(int fd, int family, const char* bind_address);

// Connects to host:port (directly, or through the proxy that "KORVO_PROXY"
// names), binding locally to bind_address when not null. family_hint is 0,
// AF_HINT_INET or AF_HINT_INET6. Returns a connected, blocking socket that
// the caller owns, or -1 after reporting why. With --contimeout above 0 an
// attempt that outlives it ends the process with EXIT_CONNECT_TIMEOUT.
int open_tcp_socket(const char* host, int port, const char* bind_address, int family_hint);

// Like open_tcp_socket, but when "KORVO_CONNECT_PROG" is set the connection
// is a program started through the shell whose standard input and output
// are the returned descriptor. A program that cannot be started ends the
// process with EXIT_IPC. Returns a read-write descriptor or -1.
int open_daemon_socket(const char* host, int port, const char* bind_address, int family_hint);

// The connect-program command for a host: "%H" becomes the single-quoted
// host, "%%" becomes "%", other '%' stay. A command without '%' is returned
// unchanged. false (after printing "unsafe host characters for
// KORVO_CONNECT_PROG") when the command holds '%' and the host is empty,
// starts with one of "-+~%" or holds anything but letters, digits and
// "._:-%+~".
bool connect_program_command(const char* prog, const char* host, std::string* out);

// Whether the descriptor is a socket.
bool descriptor_is_socket(int fd);

// A connection handler: serves one client on the descriptors and returns an
// exit code.
using connection_handler = int (*)(int f_in, int f_out);

// Listens on port (at --address, else the "address" parameter, else every
// address) and serves each accepted connection in a connection child that
// runs handler(fd, fd) and exits with its result. Never returns in the
// listener; set-up failures exit with EXIT_SOCKET_IO.
[[noreturn]] void start_accept_loop(int port, connection_handler handler);

// Serves a connection that this process was started to handle (the
// descriptor came from sys::take_connection_socket): the child side of
// start_accept_loop where children are separate program instances. Never
// returns.
[[noreturn]] void serve_connection_child(int fd, connection_handler handler);
