// Client start-up: argument classification and transport choice.
#include "src/roles/client.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/clientserver.h"
#include "src/filter/exclude.h"
#include "src/options/batch.h"
#include "src/options/host_args.h"
#include "src/protocol/compat.h"
#include "src/protocol/io.h"
#include "src/roles/cleanup.h"
#include "src/roles/pipe.h"
#include "src/roles/transfer.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Reports a usage error and ends the run.
[[noreturn]] static void usage_error(const char* fmt, const char* arg = nullptr) {
  // The message is passed as the format, so `arg` is used only by callers whose message contains a
  // `%s`.
  msg_printf(LC_ERROR, fmt, arg);
  exit_cleanup(EXIT_SYNTAX);
}

static bool is_host_spec(const char* arg, std::string* host, int* port, std::string* path) {
  return split_remote_spec(arg, host, port, path);
}

// Host part of --files-from, or empty when the list is local.
static std::string files_from_host() {
  // Empty both without `--files-from` and when its value does not parse as a host spec. The caller
  // therefore treats a local file list and an absent one alike.
  if (!settings.files_from) return std::string();
  std::string host, path;
  int port = 0;
  if (!split_remote_spec(settings.files_from, &host, &port, &path)) return std::string();
  return host;
}

// The non-option arguments fall into three cases: a `--read-batch` replay, a pull when the first
// argument names a host, and otherwise a push or local copy. `remote_args` then holds the paths
// for the other side, `local_args` the local sources, and `dest` a local destination when there is
// one.
int launch_client_role(int argc, const char** argv) {
  int env_port = settings.korvo_port;
  std::string host, path;
  int port = 0;
  std::vector<std::string> remote_args;
  std::vector<std::string> local_args;
  std::string ff_host = files_from_host();
  const char* dest = nullptr;

  // The batch file plays the sender, so only a local destination is accepted and the run is a
  // local-server transfer.
  if (settings.read_batch) {
    std::string h, p;
    int pt = 0;
    if (is_host_spec(argv[argc - 1], &h, &pt, &p))
      usage_error("remote destination is not allowed with --read-batch\n");
    role.local_server = 1;
    remote_args.push_back(argv[argc - 1]);
    dest = argv[argc - 1];
    port = 0;
  } else if (is_host_spec(argv[0], &host, &port, &path)) {
    // Pull: the source is remote.
    role.am_sender = 0;
    remote_args.push_back(path);
    for (int i = 1; i < argc; i++) remote_args.push_back(argv[i]);
    // A last argument not starting with ':' is the local destination and is taken back off
    // `remote_args`. For example, {"h:src", "dst"} gives `remote_args` {"src"} and `dest` "dst",
    // while {"h:a", ":b"} has no destination.
    if (argc > 1 && argv[argc - 1][0] != ':') {
      dest = argv[argc - 1];
      remote_args.pop_back();
      std::string h2, p2;
      int pt2 = 0;
      if (is_host_spec(dest, &h2, &pt2, &p2))
        usage_error("The source and destination cannot both be remote.\n");
    }
    if (!ff_host.empty() && ff_host != host)
      usage_error("--files-from hostname is not the same as the transfer hostname\n");
    // A nonzero port marks daemon syntax: 1 reaches the daemon through the remote shell, -1 opens
    // a socket to it directly.
    if (port) role.daemon_connection = settings.shell_cmd ? 1 : -1;
  } else {
    // Push or local copy: the source is local.
    role.am_sender = 1;
    // With several arguments the last is the destination. A single argument is the only source,
    // and the destination is ".".
    const char* d = argc >= 2 ? argv[argc - 1] : ".";
    int nsrc = argc >= 2 ? argc - 1 : argc;
    for (int i = 0; i < nsrc; i++) local_args.push_back(argv[i]);
    if (!*d) {
      if (role.am_server || settings.old_style_args > 0)
        d = ".";
      else
        usage_error("Empty destination arg specified (use \".\" or see --old-args).\n");
    }
    if (is_host_spec(d, &host, &port, &path)) {
      if (!ff_host.empty() && ff_host != host)
        usage_error("--files-from hostname is not the same as the transfer hostname\n");
      if (port) role.daemon_connection = settings.shell_cmd ? 1 : -1;
      remote_args.push_back(path);
    } else {
      role.local_server = 1;
      if (settings.files_from && !ff_host.empty())
        usage_error("--files-from cannot be remote when the transfer is local\n");
      host.clear();
      port = 0;
      remote_args.push_back(d);
    }
  }

  if (role.local_server) {
    // Nothing crosses a shell: arguments go as they are and the sender is us.
    settings.old_style_args = 2;
    settings.skip_sender_arg_check = 1;
    settings.skip_sender_filter_check = 1;
  }
  // Outside daemon transfers an empty remote path becomes ".", so the other side receives a
  // non-empty argument.
  if (!role.daemon_connection)
    for (auto& a : remote_args)
      if (a.empty()) a = ".";

  if (role.am_sender) {
    if (local_args.empty() || local_args[0].empty()) usage_error("Empty source arg specified.\n");
    for (size_t i = 1; i < local_args.size(); i++) {
      std::string h, p;
      int pt = 0;
      if (local_args[i].empty()) usage_error("Empty source arg specified.\n");
      if (is_host_spec(local_args[i].c_str(), &h, &pt, &p))
        usage_error("Unexpected remote arg: %s\n", local_args[i].c_str());
    }
  } else if (!settings.read_batch) {
    // Index 0 was already split above; each further source must be a host spec on the same host
    // (an empty host, as in ":b", counts as the same) with the same port, and is replaced by its
    // path part.
    for (size_t i = 1; i < remote_args.size(); i++) {
      std::string h, p;
      int pt = 0;
      if (!is_host_spec(remote_args[i].c_str(), &h, &pt, &p)) {
        msg_printf(LC_ERROR, "Unexpected local arg: %s\n", remote_args[i].c_str());
        usage_error("If arg is a remote file/dir, prefix it with a colon (:).\n");
      }
      if (!h.empty() && h != host) usage_error("All source args must come from the same machine.\n");
      // One port zero and the other not means shell and daemon forms were mixed; both nonzero but
      // different is a port mismatch.
      if (pt != port) {
        if (pt == 0 || port == 0)
          usage_error("All source args must use the same hostspec format.\n");
        usage_error("All source args must use the same port number.\n");
      }
      if (p.empty() && !role.daemon_connection) p = ".";
      remote_args[i] = p;
    }
    // The sender's list may hold only what was asked for (names forwarded
    // from --files-from join these as they pass).
    for (const auto& a : remote_args) add_implied_include(a.c_str(), role.daemon_connection != 0);
  }

  // A daemon at its default port listens on --port when one was given; a
  // port written in a korvo:// URL is used as written.
  if (port == -1)
    port = env_port > 0 ? env_port : 873;
  else if (port == 0)
    port = env_port;

  // Only a sender passes its local sources; the null ends the vector, which is why the count given
  // is size minus one.
  std::vector<const char*> args;
  if (role.am_sender)
    for (auto& a : local_args) args.push_back(a.c_str());
  args.push_back(nullptr);

  // The direct daemon socket serves both directions, and there is no child to wait for (-1). A
  // failed connection returns -1, which the caller turns into its start-failure code.
  if (role.daemon_connection < 0) {
    decide_incremental();
    int fd = connect_to_daemon(host, port, remote_args);
    if (fd < 0) return -1;
    int ret = client_run(fd, fd, -1, (int)args.size() - 1, args.data(), dest);
    std::fflush(stdout);
    std::fflush(stderr);
    return ret;
  }
  if (settings.password_file && !role.daemon_connection)
    usage_error("The --password-file option may only be used when accessing an korvo daemon.\n");
  if (settings.connect_timeout && !role.daemon_connection)
    usage_error("The --contimeout option may only be used when connecting to an korvo daemon.\n");

  std::string user;
  // The last '@' splits user from host, so "a@b@h" gives user "a@b" and host "h".
  size_t at = host.rfind('@');
  if (at != std::string::npos) {
    user = host.substr(0, at);
    host = host.substr(at + 1);
  }
  if (!host.empty() && host[0] == '-')
    usage_error("Invalid remote host: hostnames may not start with '-'.\n");

  if (debug_gte(DEBUG_CMD, 2)) {
    const char* shell = settings.shell_cmd;
    msg_printf(LC_INFO, "cmd=%s machine=%s user=%s path=%s\n", shell ? shell : "<NULL>",
               host.empty() ? "<NULL>" : host.c_str(), user.empty() ? "<NULL>" : user.c_str(),
               remote_args.empty() ? "<NULL>" : remote_args[0].c_str());
  }
  // The remote daemon started through the shell receives the local `--port` setting through the
  // environment. The connect deadline bounds the handshake below and is cleared right after it,
  // whatever its result.
  if (role.daemon_connection == 1) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", env_port);
    sys::setenv("KORVO_PORT", buf);
    if (settings.connect_timeout > 0) set_connect_deadline(settings.connect_timeout);
  }

  // A receiving client offers sub-lists only where its own options allow
  // them (a pass over the whole tree needs the whole list).
  decide_incremental();
  int f_in = -1, f_out = -1;
  // Starts the transport child and fills both descriptors; its pid goes to `client_run` so the
  // exit path can wait for it.
  int pid = do_cmd(settings.shell_cmd, host, user, remote_args, &f_in, &f_out);
  if (role.daemon_connection == 1) {
    int rc = daemon_handshake_client(f_in, f_out, user, remote_args);
    set_connect_deadline(0);
    if (rc < 0) return -1;
  }
  // In replay the input is the batch file, and nothing is written back to a sender.
  if (settings.read_batch) {
    // The batch stands in for the sender; the generator's requests go to
    // the receiver over their own pipe (see do_recv).
    f_in = batch.fd;
    f_out = -1;
  }
  int ret = client_run(f_in, f_out, pid, (int)args.size() - 1, args.data(), dest);
  std::fflush(stdout);
  std::fflush(stderr);
  return ret;
}
