// The daemon's start-up: inetd mode, the configuration's global section,
// the pid file, and the hand-over to the listener.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/daemon/clientserver.h"
#include "src/daemon/loadparm.h"
#include "src/daemon/socket.h"
#include "src/options/priority.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

static constexpr int DEFAULT_DAEMON_PORT = 873;
static constexpr int64_t PID_FILE_SIZE_MAX = 32;

const char* daemon_config_name() {
  if (settings.config_file) return settings.config_file;
  if (role.am_server && role.am_daemon && sys::geteuid() != 0) return "korvod.conf";
  static const std::string machine_default = sys::machine_file("/etc/korvod.conf");
  return machine_default.c_str();
}

// Standard input is a connected stream socket of an internet family: the
// daemon was started for one connection (inetd mode).
static bool stdin_is_inet_socket() {
  if (!sys::is_socket(0)) return false;
  sys::sock_address a;
  if (sys::local_address(0, &a) < 0) return false;
  return a.family == sys::FAMILY_INET || a.family == sys::FAMILY_INET6;
}

[[noreturn]] static void pid_file_failure(const char* step, const char* name, int err) {
  std::fprintf(stderr, "failed to %s pid file %s: %s\n", step, name, sys::error_text(err));
  msg_printf(LC_LOG, "failed to %s pid file %s: %s\n", step, name, sys::error_text(err));
  exit_cleanup(EXIT_FILE_IO);
}

void claim_pid_file() {
  const char* name = lp_pid_file();
  if (!*name) return;
  sys::file_stat st;
  bool existed = false;
  if (sys::lstat(name, &st) == 0) {
    existed = true;
    // Something other than a file in its place (a link above all) is
    // removed rather than written through.
    if (!sys::is_reg(st.mode) && sys::unlink(name) < 0) pid_file_failure("unlink", name, errno);
    if (!sys::is_reg(st.mode)) existed = false;
  }
  int fd = sys::open(name, sys::OPEN_RDWR | sys::OPEN_CREATE | sys::OPEN_NOFOLLOW, 0664);
  if (fd < 0) pid_file_failure(existed ? "open" : "create", name, errno);
  if (sys::lock_region(fd, sys::marker_lock_offset(), 4) < 0) pid_file_failure("lock", name, errno);
  sys::file_stat open_st, name_st;
  if (sys::fstat(fd, &open_st) < 0) pid_file_failure("fstat opened", name, errno);
  if (open_st.size > PID_FILE_SIZE_MAX) pid_file_failure("find small", name, EFBIG);
  if (sys::lstat(name, &name_st) < 0) pid_file_failure("lstat", name, errno);
  if (!sys::is_reg(name_st.mode)) pid_file_failure("avoid file overwrite race for", name, EINVAL);
  if (name_st.dev != open_st.dev || name_st.ino != open_st.ino)
    pid_file_failure("verify stat info for", name, EINVAL);
  if (sys::ftruncate(fd, 0) < 0) pid_file_failure("truncate", name, errno);
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d\n", sys::getpid());
  if (sys::write(fd, text, (size_t)len) != len) pid_file_failure("write", name, errno);
  // The descriptor stays open for the lock's sake; connection children close it.
  sockets.pid_file_fd = fd;
  exit_steps.pid_file = name;
  record_pidfile_owner(sys::getpid());
}

void use_configured_log_file(int module) {
  if (settings.log_file || !*lp_log_file(module)) return;
  if (logs.log_file_name == lp_log_file(module)) return;
  detach_log_file();
  logs.log_was_closed = false;
  logs.log_file_name = lp_log_file(module);
}

void run_daemon() {
  // Where connection children are new program instances (Windows), the
  // listener starts this program again with the daemon's own arguments and
  // the accepted connection: serve that one connection and end.
  int connection = sys::take_connection_socket();
  if (connection >= 0) serve_connection_child(connection, serve_connection);
  if (stdin_is_inet_socket()) {
    // Nothing may reach the client except through the dialogue.
    int null_fd = sys::open("/dev/null", sys::OPEN_RDWR);
    if (null_fd >= 0) {
      sys::dup2(null_fd, 1);
      sys::dup2(null_fd, 2);
      if (null_fd > 2) sys::close(null_fd);
    }
    // A transfer ends inside; a refused or listing-only connection ends here.
    serve_connection(0, 0);
    exit_cleanup(EXIT_OK);
  }
  const char* config = daemon_config_name();
  daemon_config.overrides = settings.dparams;
  if (!load_config(config, true)) {
    std::fprintf(stderr, "Failed to parse config file: %s\n", config);
    exit_cleanup(EXIT_SYNTAX);
  }
  apply_overrides(false);
  apply_priority_settings();
  if (lp_proxy_protocol() && !*lp_proxy_protocol_hosts())
    std::fputs("\"proxy protocol = true\" but \"proxy protocol hosts\" is unset: all connections "
               "will be rejected as untrusted proxy peers.  Set \"proxy protocol hosts\" to your "
               "trusted proxy's address.\n",
               stderr);
  if (settings.daemon_stay_attached) {
    claim_pid_file();
  } else {
    int pid = sys::fork();
    if (pid < 0) {
      std::fprintf(stderr, "failed to fork: %s\n", sys::error_text(errno));
      exit_cleanup(EXIT_FILE_IO);
    }
    if (pid > 0) exit_cleanup(EXIT_OK);
    claim_pid_file();
    int null_fd = sys::open("/dev/null", sys::OPEN_RDWR);
    if (null_fd >= 0) {
      for (int fd = 0; fd <= 2; fd++) sys::dup2(null_fd, fd);
      if (null_fd > 2) sys::close(null_fd);
    }
  }
  int port = settings.korvo_port ? settings.korvo_port
                                 : (lp_port() ? lp_port() : DEFAULT_DAEMON_PORT);
  if (!settings.bind_address && *lp_address()) settings.bind_address = strdup(lp_address());
  use_configured_log_file(-1);
  log_start(false);
  msg_printf(LC_LOG, "korvod version %s starting, listening on port %d\n", KORVO_VERSION, port);
  start_accept_loop(port, serve_connection);
}
