// The daemon connection: the greeting exchange both sides run, the client's
// module request, and the daemon's service of one connection and one module,
// with the daemon's start-up and its pid file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Work of the layer above: once a module is accepted and the client's
// options are parsed, the connection becomes the server of a transfer.
// install_program_hooks installs it; a daemon without it is an internal
// error.
struct daemon_hook_set {
  // Runs the server roles on the connection; never returns.
  void (*start_server)(int f_in, int f_out, int argc, const char** argv) = nullptr;
  // Takes the wait status of pid from the child-exit handler's records;
  // false when the handler did not collect it.
  bool (*take_reaped_status)(int pid, int* status) = nullptr;
};
extern daemon_hook_set daemon_hooks;

// What the serving process has settled about its connection, beside the
// records of the configuration, client naming and authentication modules.
struct daemon_service_state {
  int module = -1;            // current module, -1 before one is accepted
  std::string user;           // authenticated user ("" without "auth users")
  std::string module_path;    // normalized module directory
  std::string early_input;    // bytes the client sent before its request
  std::string request;        // the requested paths joined by spaces
  std::vector<uint32_t> extra_gids;  // from the module's "gid"
  std::string post_xfer_command;     // run after the transfer ("" for none)
};
extern daemon_service_state daemon_service;
void reset_daemon_service();

// Sends this side's greeting, reads the peer's and settles the protocol
// (proto.peer_protocol / negotiated_protocol) and the peer's digest list.
// buf (size bytes) receives the peer's line. Returns 0, or -1 after the
// failure was reported (client) or answered with "@ERROR" (daemon).
int swap_greetings(int f_in, int f_out, char* buf, size_t size, bool am_client);

// Client: runs the dialogue after the greetings up to "@KORVOD: OK" and
// sends the argument list. remote_args are the remote paths, each starting
// with the module name. user may be empty (USER, then LOGNAME are used).
// Returns 0 on success, -1 after reporting a failure. "@KORVOD: EXIT" (end
// of a module listing) ends the process with code 0.
int daemon_handshake_client(int f_in, int f_out, const std::string& user,
                            const std::vector<std::string>& remote_args);

// Client over TCP: host is "[user@]host"; port the daemon's port. Opens the
// socket and runs daemon_handshake_client. Returns the socket (used for both
// directions), or -1 after a dialogue failure; a socket that cannot be
// opened ends the run with EXIT_SOCKET_IO.
int connect_to_daemon(const std::string& host, int port,
                      const std::vector<std::string>& remote_args);

// Daemon side of one connection. Returns -1 when the connection ends
// without a transfer; a transfer never returns.
int serve_connection(int f_in, int f_out);

// The module part of serve_connection for module index i.
int serve_module(int f_in, int f_out, int i, const char* addr, const char* host);

// Entry of --daemon outside a server: inetd mode or the listener.
[[noreturn]] void run_daemon();

// Writes "pid file" (nothing when unset); a failure ends with EXIT_FILE_IO.
void claim_pid_file();

// The configuration file the daemon reads: --config, else the system file,
// or "korvod.conf" in the current directory for a daemon-mode server over a
// remote shell that is not the superuser.
const char* daemon_config_name();

// The module's "log file" (module -1: the global one) becomes the daemon's
// log unless --log-file named one; a different file than the one open
// closes that first.
void use_configured_log_file(int module);
