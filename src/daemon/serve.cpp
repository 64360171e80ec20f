// The daemon side of a connection: the request line, the module checks and
// settings, the client's argument list, and the hand-over to the server roles.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/access.h"
#include "src/daemon/authenticate.h"
#include "src/daemon/clientname.h"
#include "src/daemon/clientserver.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/dialogue.h"
#include "src/daemon/hooks.h"
#include "src/daemon/loadparm.h"
#include "src/daemon/namecvt.h"
#include "src/filelist/uidlist.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/filter/wildcards.h"
#include "src/options/chmod.h"
#include "src/options/options.h"
#include "src/options/output_levels.h"
#include "src/options/priority.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

static constexpr int HANDSHAKE_SECS_MAX = 60;
static constexpr size_t TEMP_DIR_LEN_LIMIT = 1014;
static const char MUNGED_DIR[] = "/korvod-munged";

// The handshake deadline from a "timeout" value: 1..60 seconds as given,
// anything else 60.
static void arm_handshake_deadline(int timeout) {
  set_handshake_deadline(timeout >= 1 && timeout <= HANDSHAKE_SECS_MAX ? timeout
                                                                       : HANDSHAKE_SECS_MAX);
}

// A listening daemon, or a daemon in inetd mode: the connection came over a
// socket rather than through a remote shell.
static bool listening_daemon() { return role.am_daemon == 1; }

static bool any_reverse_lookup() {
  if (lp_reverse_lookup(-1)) return true;
  for (int i = 0; i < module_count(); i++)
    if (lp_reverse_lookup(i)) return true;
  return false;
}

// Takes one of the "max connections" records of the lock file; false after
// answering the client.
static bool take_connection_slot(int f_out, int i) {
  int limit = lp_max_connections(i);
  // A replay child continues a connection whose first process holds its slot.
  if (limit <= 0 || sys::in_replay_child()) return true;
  const char* name = lp_lock_file(i);
  int fd = sys::open(name, sys::OPEN_RDWR | sys::OPEN_CREATE, 0600);
  if (fd < 0) {
    msg_oserror(LC_LOG, errno, "failed to open lock file %s", name);
    io_printf(f_out, "@ERROR: failed to open lock file\n");
    return false;
  }
  // The descriptor stays open: the record is held until the process ends.
  for (int slot = 0; slot < limit; slot++)
    if (sys::lock_region(fd, (int64_t)slot * 4, 4) == 0) return true;
  sys::close(fd);
  msg_printf(LC_LOG, "max connections (%d) reached\n", limit);
  io_printf(f_out, "@ERROR: max connections (%d) reached -- try again later\n", limit);
  return false;
}

// "gid": names split at commas and white space, each a known group.
static bool collect_module_gids(int f_out, const char* text) {
  std::string list = text;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(", \t", pos);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(", \t", start);
    std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end == std::string::npos ? list.size() : end;
    if (name == "*") {
      msg_printf(LC_LOG, "This korvo does not support a gid of \"*\"\n");
      io_printf(f_out, "@ERROR: invalid gid setting.\n");
      return false;
    }
    uint32_t gid;
    if (!sys::group_id_by_name(name.c_str(), &gid)) {
      msg_printf(LC_LOG, "Invalid gid %s\n", name.c_str());
      io_printf(f_out, "@ERROR: invalid gid %s\n", name.c_str());
      return false;
    }
    daemon_service.extra_gids.push_back(gid);
  }
  return true;
}

// Runs the connection as uid and gid (with the supplementary groups) from
// now on. Where the identity cannot change (Windows, or a daemon that is not
// the super-user) the log says so and the connection keeps the daemon's own
// user; a change that fails as the super-user returns false.
static bool take_identity(const char* what, uint32_t uid, uint32_t gid,
                          const std::vector<uint32_t>& groups) {
  if (uid == sys::geteuid() && gid == sys::getegid() && groups.size() <= 1) return true;
  if (sys::set_identity(uid, gid, groups) == 0) return true;
  if (errno == ENOSYS || sys::geteuid() != 0) {
    msg_printf(LC_LOG, "%s not applied, the connection keeps the daemon's own user: %s\n", what,
               errno == ENOSYS ? sys::error_text(ENOSYS) : "the daemon is not the super-user");
    return true;
  }
  msg_oserror(LC_LOG, errno, "setuid %u failed", (unsigned)uid);
  return false;
}

// "uid" and "gid" (already checked to name a user and groups): the
// connection runs as them from the module directory on.
static bool take_module_identity(int f_out, int i) {
  const std::vector<uint32_t>& groups = daemon_service.extra_gids;
  if (!*lp_uid(i) && groups.empty()) return true;
  uint32_t uid = sys::geteuid(), gid = sys::getegid();
  if (*lp_uid(i) && !sys::user_id_by_name(lp_uid(i), &uid)) return false;
  if (!groups.empty()) gid = groups[0];
  if (take_identity("\"uid\"/\"gid\" of the module", uid, gid, groups)) return true;
  io_printf(f_out, "@ERROR: setuid failed\n");
  return false;
}

// A pre-transfer hook started before the arguments are known, fed and
// waited for once they are.
struct pending_hook {
  int pid = -1;
  int write_fd = -1;
  int read_fd = -1;
};

// The exit path runs the post-transfer command where the process cannot
// split: the serving process itself ends with the transfer's exit code.
static int post_xfer_at_exit(int code) {
  return run_post_xfer(daemon_service.post_xfer_command.c_str(), (code & 0xff) << 8);
}

// The parent of the split for "post-xfer exec": it leaves the connection
// to the transfer, waits for it and runs the command.
[[noreturn]] static void post_xfer_parent(int f_in, int f_out, int pid) {
  sys::close(f_in);
  if (f_out != f_in) sys::close(f_out);
  // The command must not inherit a closed standard input or output.
  for (int fd = sys::open("/dev/null", sys::OPEN_RDWR, 0); fd >= 0 && fd < 2;
       fd = sys::open("/dev/null", sys::OPEN_RDWR, 0)) {
  }
  int status = wait_hook_child(pid);
  if (status < 0) {
    msg_oserror(LC_LOG, errno, "waitpid");
    sys::exit_now(EXIT_WAITPID);
  }
  sys::exit_now(run_post_xfer(daemon_service.post_xfer_command.c_str(), status));
}

// Starts the name converter; false after answering the client.
static bool start_name_converter(int f_out, const char* command) {
  int pid = prepare_hook(command, &namecvt_conn.to_fd, &namecvt_conn.from_fd);
  if (pid < 0) {
    msg_printf(LC_LOG, "name-converter exec preparation failed\n");
    io_printf(f_out, "@ERROR: name-converter exec preparation failed\n");
    return false;
  }
  namecvt_conn.pid = pid;
  return true;
}

// Starts the module's hooks before the module directory is entered: the
// post-transfer split, the early-exec command (run to its end here), the
// pre-transfer command (left in *pre) and the name converter (left in
// namecvt_conn). False after answering the client.
static bool start_module_hooks(int f_in, int f_out, int i, pending_hook* pre) {
  if (sys::getenv("KORVO_NO_XFER_EXEC")) return true;
  const char* post = lp_post_xfer_exec(i);
  const char* early = lp_early_exec(i);
  const char* pre_cmd = lp_pre_xfer_exec(i);
  const char* namecvt = lp_name_converter(i);
  if (sys::in_replay_child()) {
    // The continuation of a process that ran the other hooks already; its
    // lookups must still give the answers its parent's did.
    return !*namecvt || start_name_converter(f_out, namecvt);
  }
  if (!*post && !*early && !*pre_cmd && !*namecvt) return true;
  set_env_str("KORVO_PID", std::to_string(sys::getpid()).c_str());

  if (*post) {
    daemon_service.post_xfer_command = post;
    std::fflush(nullptr);
    int pid = sys::fork();
    if (pid > 0) post_xfer_parent(f_in, f_out, pid);
    if (pid < 0 && errno == ENOSYS) {
      exit_steps.after_run = post_xfer_at_exit;
    } else if (pid < 0) {
      msg_oserror(LC_LOG, errno, "fork failed");
      io_printf(f_out, "@ERROR: fork failed\n");
      return false;
    }
  }
  if (*early) {
    int to, from;
    int pid = prepare_hook(early, &to, &from);
    if (pid < 0) {
      msg_printf(LC_LOG, "early exec preparation failed\n");
      io_printf(f_out, "@ERROR: early exec preparation failed\n");
      return false;
    }
    send_hook_request(to, nullptr, nullptr, {}, HOOK_EARLY_EXEC, daemon_service.early_input);
    if (std::optional<std::string> fail = finish_pre_exec("early exec", pid, from)) {
      msg_printf(LC_LOG, "early exec failed\n%s", fail->c_str());
      io_printf(f_out, "@ERROR: early exec failed\n");
      return false;
    }
  }
  if (*pre_cmd) {
    pre->pid = prepare_hook(pre_cmd, &pre->write_fd, &pre->read_fd);
    if (pre->pid < 0) {
      msg_printf(LC_LOG, "pre-xfer exec preparation failed\n");
      io_printf(f_out, "@ERROR: pre-xfer exec preparation failed\n");
      return false;
    }
  }
  return !*namecvt || start_name_converter(f_out, namecvt);
}

// Reads the client's argument list after "@KORVOD: OK" into args, in the
// form parse_arguments takes (element 0 the program name, elements before
// "." unescaped, paths expanded inside the module). request receives the
// paths as sent, joined by spaces. The protected list (secluded) that
// follows the first one under --secluded-args is always NUL-terminated,
// brings its own element 0 and was never escaped for a shell. Returns false
// at end of input.
static bool read_client_args(int f_in, int module, bool secluded, std::vector<std::string>* args,
                             std::string* request) {
  arg_list_reader reader;
  reader.nul_terminated = secluded || proto.negotiated_protocol >= 30;
  for (;;) {
    char c;
    if (safe_read(f_in, &c, 1) != 1) return false;
    int st = reader.feed(c);
    if (st == ARGS_DONE) break;
    if (st == ARGS_MORE) continue;
    msg_printf(LC_ERROR, st == ARGS_TOO_MANY ? "too many daemon arguments\n"
                                             : "a daemon argument is too long\n");
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (!secluded) args->push_back("korvod");
  bool past_dot = false;
  for (const std::string& a : reader.args) {
    if (past_dot) {
      // Hooks get the request in their environment: names are added while
      // it is shorter than 1024 bytes.
      if (request->size() < 1024) {
        if (!request->empty()) *request += ' ';
        *request += a;
      }
      size_t from = args->size();
      glob_expand_module(lp_name(module), a.c_str(), args);
      // Without its module name a path may start with '-': it must not be
      // read as an option.
      for (size_t j = from; j < args->size(); j++)
        if ((*args)[j][0] == '-') (*args)[j].insert(0, "./");
    } else {
      args->push_back(secluded ? a : unescape_arg(a));
      if (a == ".") past_dot = true;
    }
    if (args->size() > DAEMON_ARGS_MAX) {
      msg_printf(LC_ERROR, "too many daemon arguments\n");
      exit_cleanup(EXIT_PROTOCOL);
    }
  }
  return true;
}

// The argument vector parse_arguments reads, over strings that live for the
// rest of the process (the settings point into them).
struct kept_args {
  std::vector<std::string> strings;
  std::vector<const char*> vec;
  void set(std::vector<std::string> from) {
    strings = std::move(from);
    vec.clear();
    for (const auto& a : strings) vec.push_back(a.c_str());
    vec.push_back(nullptr);
  }
};

// Below protocol 23 no protocol set-up comes first, and output is
// multiplexed only at protocol 22 or when this side sends: the client
// expects exactly that.
static void start_old_protocol_output(int f_in, int f_out) {
  if (proto.negotiated_protocol != 22 && !role.am_sender) return;
  io_set_sock_fds(f_in, f_out);
  io_start_buffering_out(f_out);
  io_start_multiplex_out(f_out);
}

// A refused option list: the client learns why through the protocol, after
// the stream is set up as it would be for a transfer.
// A refused pre-transfer hook (hook_text) is reported the same way, its text
// sent line by line as errors.
[[noreturn]] static void report_parse_failure(int f_in, int f_out,
                                              const std::vector<std::string>& raw,
                                              const std::string* hook_text) {
  if (proto.negotiated_protocol < 23) {
    start_old_protocol_output(f_in, f_out);
  } else {
    io_set_sock_fds(f_in, f_out);
    io_start_buffering_out(f_out);
    io_start_buffering_in(f_in);
    negotiate_protocol(f_out, f_in);
    if (!role.am_sender) {
      bool files_from = settings.files_from != nullptr;
      for (const auto& a : raw)
        if (a.compare(0, 12, "--files-from") == 0) files_from = true;
      // The client waits for this byte before it forwards its names.
      if (files_from) write_byte(f_out, 0);
    }
    io_start_multiplex_out(f_out);
  }
  if (hook_text) {
    size_t pos = 0;
    while (pos < hook_text->size()) {
      size_t nl = hook_text->find('\n', pos);
      size_t end = nl == std::string::npos ? hook_text->size() : nl + 1;
      std::string line = hook_text->substr(pos, end - pos);
      if (line.back() != '\n') line += '\n';
      msg_printf(LC_ERROR, "%s", line.c_str());
      pos = end;
    }
  } else {
    print_parse_failure();
  }
  flush_output(FLUSH_ALL);
  sys::sleep_ms(400);
  exit_cleanup(EXIT_UNSUPPORTED);
}

int serve_module(int f_in, int f_out, int i, const char* addr, const char* host_in) {
  const char* name = lp_name(i);
  std::string host = host_in;
  set_env_str("KORVO_MODULE_NAME", name);
  if (host == "UNDETERMINED" && lp_reverse_lookup(i)) host = peer_host_name(addr);
  set_env_str("KORVO_HOST_NAME", host.c_str());
  set_env_str("KORVO_HOST_ADDR", addr);

  if (!module_allows_host(lp_hosts_allow(i), lp_hosts_deny(i), lp_forward_lookup(i), addr, &host)) {
    msg_printf(LC_LOG, "korvo denied on module %s from %s (%s)\n", name, host.c_str(), addr);
    // An unlisted module must not be told apart from one that does not exist.
    if (lp_list(i))
      io_printf(f_out, "@ERROR: access denied to %s from %s (%s)\n", name, host.c_str(), addr);
    else
      io_printf(f_out, "@ERROR: Unknown module '%s'\n", name);
    return -1;
  }
  if (listening_daemon())
    msg_printf(LC_LOG, "korvo allowed access on module %s from %s (%s)\n", name, host.c_str(),
               addr);

  if (!take_connection_slot(f_out, i)) return -1;

  daemon_conn.read_only = lp_read_only(i);
  arm_handshake_deadline(lp_timeout(i));

  std::optional<std::string> user =
      check_module_auth(f_in, f_out, i, host.c_str(), addr, "@KORVOD: AUTHREQD ");
  if (!user) {
    io_printf(f_out, "@ERROR: auth failed on module %s\n", name);
    return -1;
  }
  daemon_service.user = *user;
  logs.client_host = host;
  logs.client_addr = addr;
  logs.auth_user = *user;
  set_env_str("KORVO_USER_NAME", user->c_str());
  set_handshake_deadline(0);
  daemon_service.module = i;

  if (lp_transfer_logging(i) && !settings.log_file_format)
    settings.log_file_format = strdup(lp_log_format(i));
  if (settings.log_file_format) {
    if (format_has_escape(settings.log_file_format, 'i')) logs.logfile_format_has_i = 1;
    if (logs.logfile_format_has_i || format_has_escape(settings.log_file_format, 'o'))
      logs.logfile_format_has_o = true;
  }

  settings.am_root = 0;
  if (*lp_uid(i)) {
    uint32_t uid;
    if (!sys::user_id_by_name(lp_uid(i), &uid)) {
      msg_printf(LC_LOG, "Invalid uid %s\n", lp_uid(i));
      io_printf(f_out, "@ERROR: invalid uid %s\n", lp_uid(i));
      return -1;
    }
  }
  if (*lp_gid(i) && !collect_module_gids(f_out, lp_gid(i))) return -1;

  const char* path = lp_path(i);
  if (!*path) {
    msg_printf(LC_LOG, "No path specified for module %s\n", name);
    io_printf(f_out, "@ERROR: no path setting.\n");
    return -1;
  }
  // The fake form of privileged attributes is kept in extended attributes,
  // which this system does not keep: served as asked, owners, modes and
  // devices would be lost without a word, so the module is refused.
  if (lp_fake_super(i)) {
    msg_printf(LC_LOG, "module %s: \"fake super\" needs extended attributes, which this korvo "
               "does not keep\n", name);
    io_printf(f_out, "@ERROR: fake super needs extended attributes, which this server does not "
              "keep\n");
    return -1;
  }
  // This system cannot change its root: "use chroot" is honoured only by
  // refusing, and an unset value falls back to serving without it.
  int use_chroot = lp_use_chroot(i);
  bool wants_chroot = use_chroot == 1 || (use_chroot < 0 && std::strstr(path, "/./"));
  if (use_chroot < 0 && !wants_chroot)
    msg_printf(LC_LOG, "chroot test failed: %s. Switching 'use chroot' from unset to false.\n",
               sys::error_text(ENOSYS));
  std::string module_path;
  if (wants_chroot) {
    module_path = path;
  } else if (!normalize_path(path, &module_path)) {
    msg_printf(LC_LOG, "normalize_path(%s) failed\n", path);
    io_printf(f_out, "@ERROR: chdir failed\n");
    return -1;
  }
  daemon_service.module_path = module_path;
  set_env_str("KORVO_MODULE_PATH", module_path.c_str());
  paths.module_name = name;
  paths.module_path = daemon_service.module_path.c_str();
  // Anchored module rules start at the module's root.
  paths.module_dirlen = module_path == "/" ? 0 : module_path.size();
  // The module's own rule files and later merge-file names are found
  // inside the module, not wherever the daemon was started.
  set_filter_dir(module_path.c_str(), module_path.size());

  load_module_rules(lp_filter(i), lp_include_from(i), lp_include(i), lp_exclude_from(i),
                    lp_exclude(i));
  use_configured_log_file(i);
  log_start(true);

  pending_hook pre;
  if (!start_module_hooks(f_in, f_out, i, &pre)) return -1;

  daemon_service.early_input.clear();
  daemon_service.early_input.shrink_to_fit();
  if (wants_chroot) {
    msg_oserror(LC_LOG, ENOSYS, "chroot(\"%s\") failed", path);
    io_printf(f_out, "@ERROR: chroot failed\n");
    return -1;
  }
  if (!take_module_identity(f_out, i)) return -1;
  if (!change_dir(module_path.c_str())) {
    msg_oserror(LC_LOG, errno, "chdir %s failed", module_path.c_str());
    io_printf(f_out, "@ERROR: chdir failed\n");
    return -1;
  }
  if (paths.module_dirlen > 0) paths.sanitize_paths = true;

  int munge = lp_munge_symlinks(i);
  bool munge_links = munge != 0;  // unset means on
  sys::file_stat st;
  if (munge_links && sys::stat(MUNGED_DIR, &st) == 0 && sys::is_dir(st.mode)) {
    msg_printf(LC_LOG, "Symlink munging is unsafe when a %s directory exists.\n", MUNGED_DIR);
    io_printf(f_out, "@ERROR: daemon security issue -- contact admin\n");
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  settings.munge_symlinks = munge_links ? 1 : 0;
  if (lp_insecure_links(i)) settings.insecure_links = 1;
  if (*lp_temp_dir(i)) {
    if (std::strlen(lp_temp_dir(i)) >= TEMP_DIR_LEN_LIMIT)
      msg_printf(LC_LOG, "the 'temp dir' value for %s is WAY too long -- ignoring.\n", name);
    else
      settings.tmpdir = strdup(lp_temp_dir(i));
  }

  arm_handshake_deadline(lp_timeout(i));
  io_printf(f_out, "@KORVOD: OK\n");

  std::vector<std::string> arg_strings;
  std::string request;
  if (!read_client_args(f_in, i, false, &arg_strings, &request)) {
    msg_printf(LC_LOG, "connection closed before the argument list from %s (%s)\n", host.c_str(),
               addr);
    return -1;
  }
  set_env_str("KORVO_REQUEST", request.c_str());

  // The settings of the first parse keep pointing into the first list: a
  // protected list gets vectors of its own.
  static kept_args first_list, protected_list;
  kept_args* kept = &first_list;
  kept->set(std::move(arg_strings));
  int argc = (int)kept->strings.size();
  const char** argv = kept->vec.data();

  reset_output_levels();
  option_state.daemon_module = i;
  bool parsed = parse_arguments(&argc, &argv);
  // Under --secluded-args the list so far held only what is safe on a
  // command line; the real one follows. The first is kept for the hooks.
  const std::vector<std::string>* early = nullptr;
  if (parsed && settings.protect_args > 0) {
    early = &first_list.strings;
    settings.protect_args = 2;
    arg_strings.clear();
    request.clear();
    if (!read_client_args(f_in, i, true, &arg_strings, &request)) {
      msg_printf(LC_LOG, "connection closed before the argument list from %s (%s)\n",
                 host.c_str(), addr);
      return -1;
    }
    set_env_str("KORVO_REQUEST", request.c_str());
    kept = &protected_list;
    kept->set(std::move(arg_strings));
    argc = (int)kept->strings.size();
    argv = kept->vec.data();
    parsed = parse_arguments(&argc, &argv);
  }
  daemon_service.request = request;

  set_handshake_deadline(0);
  int noatime = lp_open_noatime(i);
  if (noatime >= 0) settings.open_noatime = noatime;
  settings.munge_symlinks = munge_links ? 1 : 0;
  if (listening_daemon()) settings.stderr_mode = 0;

  std::optional<std::string> hook_failure;
  if (pre.pid >= 0) {
    send_hook_request(pre.write_fd, request.c_str(), early, kept->strings, HOOK_PRE_XFER);
    hook_failure = finish_pre_exec("pre-xfer exec", pre.pid, pre.read_fd);
  }
  if (namecvt_conn.pid >= 0) {
    if (!send_hook_request(namecvt_conn.to_fd, request.c_str(), early, kept->strings,
                           HOOK_NAME_CONV)) {
      msg_printf(LC_ERROR, "Connection to name-converter failed.\n");
      exit_cleanup(EXIT_SOCKET_IO);
    }
    // From here on the connection's name and id lookups are the converter's.
    id_maps.namecvt = namecvt_call;
  }

  role.am_server = 1;
  settings.quiet = 0;
  if (lp_ignore_errors(i)) settings.ignore_errors = 1;
  if (settings.write_batch < 0) settings.dry_run = 1;
  // A client's --fake-super stands for the plain privileged mode here.
  if (settings.am_root < 0) settings.am_root = 2;

  const char* dir_word = role.am_sender ? "on" : "to";
  if (!daemon_service.user.empty())
    msg_printf(LC_LOG, "korvo %s %s from %s@%s (%s)\n", dir_word, request.c_str(),
               daemon_service.user.c_str(), host.c_str(), addr);
  else
    msg_printf(LC_LOG, "korvo %s %s from %s (%s)\n", dir_word, request.c_str(), host.c_str(), addr);

  if (!parsed) report_parse_failure(f_in, f_out, kept->strings, nullptr);
  if (hook_failure) report_parse_failure(f_in, f_out, kept->strings, &*hook_failure);
  if (proto.negotiated_protocol < 23) start_old_protocol_output(f_in, f_out);

  // Deletions reach the client as messages only when an output format asks.
  if (proto.negotiated_protocol >= 29 && info_gte(INFO_DEL, 1) && !settings.out_format)
    settings.out_format = strdup("X");
  cap_levels_for_verbosity(lp_max_verbosity(i));

  if (lp_numeric_ids(i) > 0 && !settings.numeric_ids) settings.numeric_ids = -1;
  int mod_timeout = lp_timeout(i);
  if (mod_timeout && (!settings.io_timeout || settings.io_timeout > mod_timeout))
    settings.io_timeout = mod_timeout;
  const char* chmod_text = role.am_sender ? lp_outgoing_chmod(i) : lp_incoming_chmod(i);
  if (*chmod_text &&
      !build_chmod_rules(chmod_text, &settings.chmod_rules, sys::file_creation_mask()))
    msg_printf(LC_LOG, "Invalid \"%sing chmod\" directive: %s\n", role.am_sender ? "outgo" : "incom",
               chmod_text);

  // Every modifying file operation of the connection checks this.
  paths.module_read_only = daemon_conn.read_only;
  NEEDED_HOOK(daemon_hooks, start_server)(f_in, f_out, argc, argv);
  exit_cleanup(EXIT_OK);  // the server roles never return
}

int serve_connection(int f_in, int f_out) {
  if (role.am_server) role.am_daemon = -1;
  io_set_sock_fds(f_in, f_out);

  reset_daemon_config();
  daemon_config.overrides = settings.dparams;
  if (!load_config(daemon_config_name(), false)) exit_cleanup(EXIT_SYNTAX);
  apply_overrides(false);
  // A connection over a remote shell, or a new program instance serving one
  // accepted connection, applies the daemon's own --nice here; a forked
  // connection finds it already applied (and cleared) by the listener.
  apply_priority_settings();
  // A connection that did not inherit the listener's log (a new program
  // instance, or a daemon reached through a remote shell) logs its refusals
  // to the global "log file" too.
  use_configured_log_file(-1);
  log_start(false);

  if (listening_daemon()) arm_handshake_deadline(lp_timeout(-1));

  const char* addr = peer_address(f_in);
  if (lp_proxy_protocol()) {
    if (!proxy_allows_peer(lp_proxy_protocol_hosts(), addr)) {
      msg_printf(LC_LOG, "proxy protocol rejected from untrusted peer %s (%s)\n",
                 peer_host_name(addr), addr);
      return -1;
    }
    if (!accept_proxy_preamble(f_in)) return -1;
    addr = peer_address(f_in);
  }
  if (any_reverse_lookup()) peer_host_name(addr);

  if (*lp_daemon_chroot()) {
    msg_oserror(LC_LOG, ENOSYS, "daemon chroot(\"%s\") failed", lp_daemon_chroot());
    return -1;
  }
  uint32_t daemon_uid = sys::geteuid(), daemon_gid = sys::getegid();
  if (*lp_daemon_gid()) {
    if (!sys::group_id_by_name(lp_daemon_gid(), &daemon_gid)) {
      msg_printf(LC_LOG, "Invalid daemon gid: %s\n", lp_daemon_gid());
      return -1;
    }
  }
  if (*lp_daemon_uid()) {
    if (!sys::user_id_by_name(lp_daemon_uid(), &daemon_uid)) {
      msg_printf(LC_LOG, "Invalid daemon uid: %s\n", lp_daemon_uid());
      return -1;
    }
    settings.am_root = 0;
  }
  // The whole connection runs as the daemon user.
  if (!take_identity("\"daemon uid\"/\"daemon gid\"", daemon_uid, daemon_gid, {})) return -1;

  std::string host = lp_reverse_lookup(-1) ? peer_host_name(addr) : "UNDETERMINED";
  msg_printf(LC_LOG, "connect from %s (%s)\n", host.c_str(), addr);

  if (listening_daemon()) {
    sys::set_socket_option(f_in, sys::SOCKOPT_KEEPALIVE, 1);
    sys::set_nonblocking(f_in, true);
  }

  char line[DAEMON_REQUEST_LINE_MAX];
  if (swap_greetings(f_in, f_out, line, sizeof line, false) < 0) return -1;
  if (!read_dialogue_line(f_in, line, sizeof line)) return -1;

  size_t plen = sizeof EARLY_INPUT_PREFIX - 1;
  if (std::strncmp(line, EARLY_INPUT_PREFIX, plen) == 0) {
    int len;
    if (!parse_early_input_length(line + plen, &len)) {
      io_printf(f_out, "@ERROR: invalid early_input length\n");
      return -1;
    }
    daemon_service.early_input.resize((size_t)len);
    read_buf(f_in, daemon_service.early_input.data(), (size_t)len);
    if (!read_dialogue_line(f_in, line, sizeof line)) return -1;
  }

  if (!*line || std::strcmp(line, "#list") == 0) {
    msg_printf(LC_LOG, "module-list request from %s (%s)\n", host.c_str(), addr);
    for (int i = 0; i < module_count(); i++)
      if (lp_list(i)) io_printf(f_out, "%-15s\t%s\n", lp_name(i), lp_comment(i));
    if (proto.negotiated_protocol > 24) io_printf(f_out, "@KORVOD: EXIT\n");
    return -1;
  }
  if (*line == '#') {
    io_printf(f_out, "@ERROR: Unknown command '%s'\n", line);
    return -1;
  }
  int i = find_module(line);
  if (i < 0) {
    msg_printf(LC_LOG, "unknown module '%s' tried from %s (%s)\n", line, host.c_str(), addr);
    io_printf(f_out, "@ERROR: Unknown module '%s'\n", line);
    return -1;
  }
  return serve_module(f_in, f_out, i, addr, host.c_str());
}
