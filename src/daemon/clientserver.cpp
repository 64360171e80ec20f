// The daemon connection: greetings (both sides) and the client's dialogue.
#include "src/daemon/clientserver.h"

#include <cerrno>
#include <cstring>

#include "platform/sys.h"
#include "src/daemon/authenticate.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/dialogue.h"
#include "src/daemon/loadparm.h"
#include "src/daemon/socket.h"
#include "src/options/server_args.h"
#include "src/protocol/checksum.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

daemon_hook_set daemon_hooks;
daemon_service_state daemon_service;

void reset_daemon_service() { daemon_service = daemon_service_state(); }

// ---- greetings ---------------------------------------------------------------------

int swap_greetings(int f_in, int f_out, char* buf, size_t size, bool am_client) {
  // default_choice_text reads role.am_server, so the role is set to the side this greeting speaks
  // for (1 on the daemon, 0 on the client) and then put back, so callers see their role unchanged.
  prepare_checksum_lists();
  char ours[CHOICE_TEXT_MAX];
  int saved_server = role.am_server;
  role.am_server = am_client ? 0 : 1;
  default_choice_text(&auth_checksum_list, ours, sizeof ours, 0);
  role.am_server = saved_server;
  int our_version = settings.protocol_version;
  // The greeting is the prefix, our protocol version, a subprotocol that is always 0 and our
  // digest list. For example, version 31 with the list "a b" gives the prefix followed by "31.0 a
  // b".
  io_printf(f_out, "%s%d.%d %s\n", GREETING_PREFIX, our_version, 0, ours);
  if (am_client && debug_gte(DEBUG_NSTR, 2))
    msg_printf(LC_INFO, "Client %s list (on client): %s\n", auth_checksum_list.kind, ours);

  if (!am_client) {
    // The message of the day follows the greeting; a file that cannot be
    // read sends nothing but the closing newline.
    const char* motd = lp_motd_file();
    // Only the daemon sends this block. With no motd file configured, not even the closing newline
    // is written.
    if (*motd) {
      int fd = sys::open(motd, sys::OPEN_READ);
      if (fd >= 0) {
        char chunk[4096];
        sys::ssize n;
        while ((n = sys::read(fd, chunk, sizeof chunk)) > 0) write_buf(f_out, chunk, (size_t)n);
        sys::close(fd);
      }
      io_printf(f_out, "\n");
    }
  }

  // Each side writes its greeting before reading the peer's, so neither waits on the other to
  // speak first. An end of input before a full line fails here; only the client reports it, and
  // the daemon just returns -1.
  if (!read_dialogue_line(f_in, buf, size)) {
    if (am_client) msg_printf(LC_ERROR, "korvo: did not see server greeting\n");
    return -1;
  }
  greeting_info g;
  // Each failure gives one message per side. The client reports it locally, while the daemon
  // answers the peer with an "@ERROR" line. The default case takes GREETING_NO_DIGESTS, the only
  // other result parse_greeting returns.
  switch (parse_greeting(buf, &g)) {
    case GREETING_OK:
      break;
    case GREETING_MALFORMED:
      if (am_client)
        msg_printf(LC_ERROR, "korvo: server sent \"%s\" rather than greeting\n", buf);
      else
        io_printf(f_out, "@ERROR: protocol startup error\n");
      return -1;
    case GREETING_NO_SUBPROTOCOL:
      if (am_client)
        msg_printf(LC_ERROR, "korvo: the server omitted the subprotocol value: %s\n", buf);
      else
        io_printf(f_out, "@ERROR: your client omitted the subprotocol value: %s\n", buf);
      return -1;
    default:
      if (am_client)
        msg_printf(LC_ERROR, "korvo: the server omitted the digest name list: %s\n", buf);
      else
        io_printf(f_out, "@ERROR: your client omitted the digest name list: %s\n", buf);
      return -1;
  }
  // Only a fully parsed greeting gets here. The digest list is kept as text for authentication,
  // and choose_protocol settles the version: ours 31 against a peer's "31.1" gives 30.
  daemon_conn.peer_digests = g.digests;
  proto.peer_protocol = g.version;
  proto.negotiated_protocol = choose_protocol(our_version, g.version, g.subprotocol);
  return 0;
}

// ---- the client's dialogue ---------------------------------------------------------

// Sends the early-input file (--early-input): false after reporting.
static bool send_early_input(int f_out) {
  const char* name = settings.early_input_file;
  int fd = sys::open(name, sys::OPEN_READ);
  sys::file_stat st;
  // A file that cannot be opened or stat'ed is reported with the OS error, and the descriptor is
  // closed only if the open succeeded.
  if (fd < 0 || sys::fstat(fd, &st) < 0) {
    msg_oserror(LC_ERROR, errno, "failed to open %s", name);
    if (fd >= 0) sys::close(fd);
    return false;
  }
  // The whole file must fit the fixed buffer below, so its size is checked before anything is
  // written to f_out.
  if (st.size > EARLY_INPUT_MAX) {
    msg_printf(LC_ERROR, "%s is > %d bytes.\n", name, EARLY_INPUT_MAX);
    sys::close(fd);
    return false;
  }
  // An empty file writes nothing and still counts as success.
  if (st.size > 0) {
    // The header gives the exact byte count, so the bytes that follow need no terminator.
    io_printf(f_out, "%s%d\n", EARLY_INPUT_PREFIX, (int)st.size);
    char data[EARLY_INPUT_MAX];
    size_t got = 0;
    // Short reads continue until st.size bytes are in, and EINTR retries. An error, or EOF before
    // that count (the file shrank), fails.
    while (got < (size_t)st.size) {
      sys::ssize n = sys::read(fd, data + got, (size_t)st.size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        msg_printf(LC_ERROR, "Early EOF in %s\n", name);
        sys::close(fd);
        return false;
      }
      got += (size_t)n;
    }
    write_buf(f_out, data, got);
  }
  sys::close(fd);
  return true;
}

// The list sent after "@KORVOD: OK": the server command line, ".", and the
// remote paths in their daemon form. Under --secluded-args an empty element
// marks where the part that travels only in the protected list begins.
static std::vector<std::string> daemon_arg_list(const std::string& module,
                                                const std::vector<std::string>& remote_args) {
  bool secluded = settings.protect_args > 0;
  std::vector<std::string> args;
  server_options(&args, secluded);
  args.push_back(".");
  for (const auto& a : remote_args) {
    // The limit is checked before each path is added and once more at the end, so no list longer
    // than CLIENT_ARGS_MAX is returned; going over ends the process with EXIT_SYNTAX.
    if (args.size() >= CLIENT_ARGS_MAX) {
      msg_printf(LC_ERROR, "internal: args[] overflowed in do_cmd()\n");
      exit_cleanup(EXIT_SYNTAX);
    }
    // A protected path is taken whole by the daemon: it must not be
    // disguised against a split that does not happen.
    args.push_back(daemon_path_arg(module, a, settings.old_style_args > 0 || secluded));
  }
  if (args.size() > CLIENT_ARGS_MAX) {
    msg_printf(LC_ERROR, "internal: args[] overflowed in do_cmd()\n");
    exit_cleanup(EXIT_SYNTAX);
  }
  return args;
}

int daemon_handshake_client(int f_in, int f_out, const std::string& user_given,
                            const std::vector<std::string>& remote_args) {
  // With no remote path there is no module to request, so this returns -1 without a message or any
  // I/O.
  if (remote_args.empty()) return -1;
  const std::string& first = remote_args[0];
  if (!first.empty() && first[0] == '/') {
    msg_printf(LC_ERROR, "ERROR: The remote path must start with a module name\n");
    return -1;
  }
  // The module is the text before the first '/': "mod/a/b" gives "mod", "mod" gives "mod" (npos
  // takes the whole string), and "" gives "", which requests a listing.
  std::string module = first.substr(0, first.find('/'));
  std::string user = user_given;
  // With no user given, USER and then LOGNAME are used; with neither, the challenge is answered
  // with an empty name.
  if (user.empty()) {
    const char* u = sys::getenv("USER");
    if (!u) u = sys::getenv("LOGNAME");
    if (u) user = u;
  }

  char line[CLIENT_LINE_MAX];
  // Afterwards line holds the daemon's greeting, and it is then reused for each dialogue line,
  // truncated to CLIENT_LINE_MAX - 1 characters.
  if (swap_greetings(f_in, f_out, line, sizeof line, true) < 0) return -1;
  if (settings.early_input_file && !send_early_input(f_out)) return -1;

  // The list is built before the module request goes out, so an overflow ends the run before the
  // daemon sees any request; it is written only after "@KORVOD: OK".
  std::vector<std::string> args = daemon_arg_list(module, remote_args);
  if (debug_gte(DEBUG_CMD, 1)) {
    std::string shown = "sending daemon args:";
    for (const auto& a : args) shown += " " + a;
    shown += "\n";
    rwrite(LC_INFO, shown.data(), shown.size());
  }

  io_printf(f_out, "%s\n", module.c_str());
  // An old daemon ends a listing by closing the connection.
  bool old_listing = module.empty() && proto.negotiated_protocol < 25;

  // sizeof AUTHREQD - 1 leaves out the terminating NUL, so the match includes the trailing space
  // and the challenge passed on is the text after it.
  static const char AUTHREQD[] = "@KORVOD: AUTHREQD ";
  // Lines are handled until "OK". A challenge is answered and the loop goes on, "EXIT" ends the
  // process with 0, and an "@ERROR" line is printed and fails. Any other line is motd text, shown
  // only under settings.motd.
  for (;;) {
    if (!read_dialogue_line(f_in, line, sizeof line)) {
      // For an old daemon's listing the end of input is the normal end, so the process exits with
      // 0 instead of reporting.
      if (old_listing) exit_cleanup(EXIT_OK);
      msg_printf(LC_ERROR, "korvo: didn't get server startup line\n");
      return -1;
    }
    if (std::strncmp(line, AUTHREQD, sizeof AUTHREQD - 1) == 0) {
      answer_auth_challenge(f_out, user.c_str(), line + sizeof AUTHREQD - 1);
      continue;
    }
    if (std::strcmp(line, "@KORVOD: OK") == 0) break;
    if (std::strcmp(line, "@KORVOD: EXIT") == 0) exit_cleanup(EXIT_OK);
    if (std::strncmp(line, "@ERROR", 6) == 0) {
      msg_printf(LC_ERROR, "%s\n", line);
      return -1;
    }
    if (settings.motd) msg_printf(LC_INFO, "%s\n", line);
  }
  // Under --secluded-args the first list stops at the marker and the whole
  // list follows in its protected form.
  size_t marker = 0;
  while (marker < args.size() && !args[marker].empty()) marker++;
  // marker is the index of the first empty element, or args.size() if there is none. For {"a",
  // "b", "", "c"}, only {"a", "b"} go in the first list.
  std::vector<std::string> visible(args.begin(), args.begin() + (long)marker);
  // From protocol 30 on each element ends with NUL, before that with a newline, and one extra
  // terminator ends the list.
  std::string encoded = encode_arg_list(visible, proto.negotiated_protocol);
  if (marker < args.size()) {
    if (debug_gte(DEBUG_CMD, 1)) {
      std::string shown = "protected args:";
      for (size_t j = marker + 1; j < args.size(); j++) shown += " " + args[j];
      shown += "\n";
      rwrite(LC_INFO, shown.data(), shown.size());
    }
    // The protected part goes in the same write right after the first list; for the example above
    // it is "korvo", NUL, "c", NUL, NUL.
    encoded += encode_secluded_list(args);
  }
  write_buf(f_out, encoded.data(), encoded.size());
  // This is the last step of the dialogue, so multiplexed input starts only after every plain-text
  // line has been read.
  if (proto.negotiated_protocol < 23 && (proto.negotiated_protocol == 22 || !role.am_sender))
    io_start_multiplex_in(f_in);
  return 0;
}

int connect_to_daemon(const std::string& host_spec, int port,
                      const std::vector<std::string>& remote_args) {
  // The path is checked here before any socket is opened, so a bad path costs no connection.
  if (!remote_args.empty() && !remote_args[0].empty() && remote_args[0][0] == '/') {
    msg_printf(LC_ERROR, "ERROR: The remote path must start with a module name not a /\n");
    return -1;
  }
  std::string host = host_spec, user;
  // The last '@' splits the two: "a@b@host" gives user "a@b" and host "host". Without an '@' the
  // user stays empty and the handshake falls back to the environment.
  size_t at = host.rfind('@');
  if (at != std::string::npos) {
    user = host.substr(0, at);
    host = host.substr(at + 1);
  }
  int fd = open_daemon_socket(host.c_str(), port, settings.bind_address, settings.default_af_hint);
  if (fd < 0) exit_cleanup(EXIT_SOCKET_IO);
  if (daemon_handshake_client(fd, fd, user, remote_args) < 0) return -1;
  return fd;
}
