// Client naming for the daemon: the client's address (from its socket, the
// remote shell's environment or a proxy header) and its confirmed host name.
// Both are determined once per process and kept in client_names.
#pragma once

// The client's numeric address text. A daemon-mode server over a remote
// shell (role.am_daemon == -1) takes the first of REMOTE_HOST,
// SSH_CONNECTION, SSH_CLIENT, SSH2_CLIENT that is set (cut at its first
// space; "0.0.0.0" when none is) as long as it is a valid address; otherwise
// the address is the peer of socket fd, an IPv4-mapped IPv6 address given in
// IPv4 form. When the peer cannot be read this reports and ends the process
// with EXIT_SOCKET_IO. The text lives in client_names until reset.
const char* peer_address(int fd);

// The client's host name: the reverse-lookup name of addr when a forward
// lookup of that name gives addr back, else "UNKNOWN" (each failure is
// logged). Determined on the first call and then returned unchanged.
const char* peer_host_name(const char* addr);

// Whether the peer at addr is a trusted proxy: the daemon passes its "proxy
// protocol hosts" value. Only address entries can match (never names, no
// forward lookup), and a null or empty list allows no one.
bool proxy_allows_peer(const char* proxy_hosts, const char* addr);

// Reads a proxy header from fd (a connection from a trusted proxy, before
// any other input). Returns true for a valid header; when the header names
// the client's source address, that address replaces the cached one (and a
// cached host name is forgotten). Returns false for anything else, after
// which the connection must end unanswered. Blocks until the header's bytes
// arrive; never reads past the header's end when it is valid.
bool accept_proxy_preamble(int fd);
