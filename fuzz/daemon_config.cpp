// The daemon's configuration file with its &include and &merge directives,
// every value as the connection reads it, --dparam overrides, and the
// secrets file as a module with "auth users" looks a user up in it.
//
// Directive arguments stay inside the target's scratch directory: in lines
// starting with "&" every "/" becomes "_", and the file is read from a
// subdirectory, so ".." names the scratch directory itself.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/daemon/authenticate.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/loadparm.h"
#include "src/util/role_state.h"

namespace {

const fuzz::scratch_dir& site() {
  static fuzz::scratch_dir d;
  static bool ready = [] {
    d.mkdir("w");
    d.mkdir("w/conf.d");
    d.link_findings("w");
    d.write("w/inc.conf", "[inc]\n path = /srv/inc\n read only = no\n");
    d.write("w/conf.d/a.conf", "[a]\n path = /srv/a\n");
    d.write("w/conf.d/b.conf", "comment = from b\n[b]\n path = /srv/b\n");
    d.write("w/conf.d/m.inc", "uid = nobody\n timeout = 30\n");
    d.write("w/merge.inc", "max connections = 4\n");
    d.write("top.conf", "[top]\n path = /top\n");
    return true;
  }();
  (void)ready;
  return d;
}

void read_every_value() {
  lp_address(), lp_daemon_chroot(), lp_daemon_gid(), lp_daemon_uid(), lp_motd_file();
  lp_pid_file(), lp_proxy_protocol_hosts(), lp_socket_options(), lp_listen_backlog();
  lp_port(), lp_proxy_protocol();
  for (int i = -1; i < module_count(); i++) {
    // Hook commands expand in shell mode, and may refuse a variable.
    lp_early_exec(i), lp_name_converter(i), lp_post_xfer_exec(i), lp_pre_xfer_exec(i);
    lp_auth_digest(i), lp_auth_users(i), lp_charset(i), lp_comment(i), lp_dont_compress(i);
    lp_exclude(i), lp_exclude_from(i), lp_filter(i), lp_gid(i), lp_hosts_allow(i);
    lp_hosts_deny(i), lp_include(i), lp_include_from(i), lp_incoming_chmod(i), lp_lock_file(i);
    lp_log_file(i), lp_log_format(i), lp_name(i), lp_outgoing_chmod(i), lp_refuse_options(i);
    lp_secrets_file(i), lp_syslog_tag(i), lp_uid(i), lp_path(i), lp_temp_dir(i);
    lp_max_connections(i), lp_max_verbosity(i), lp_timeout(i), lp_syslog_facility(i);
    lp_fake_super(i), lp_forward_lookup(i), lp_ignore_errors(i), lp_ignore_nonreadable(i);
    lp_insecure_links(i), lp_list(i), lp_read_only(i), lp_reverse_lookup(i), lp_strict_modes(i);
    lp_transfer_logging(i), lp_write_only(i), lp_munge_symlinks(i), lp_numeric_ids(i);
    lp_open_noatime(i), lp_use_chroot(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  const fuzz::scratch_dir& d = site();
  std::string text((const char*)in.data, in.size);

  fuzz::fd_sweep sweep;
  fuzz::begin_input();
  fuzz::inside_dir here(d);
  if (!(mode & 1)) {
    bool line_start = true, directive = false;
    for (char& c : text) {
      if (c == '\n') {
        line_start = true;
        directive = false;
        continue;
      }
      if (line_start && c != ' ' && c != '\t') {
        line_start = false;
        directive = c == '&';
      }
      if (directive && c == '/') c = '_';
    }
    d.write("w/korvod.conf", text);
    fuzz::inside_dir in_w(d / "w");
    fuzz::guarded([&] {
      if (mode & 2) daemon_config.overrides = {"read only = false", "max verbosity=2",
                                               "path=%HOME%/x", "refuse options = a"};
      if (load_config("korvod.conf", mode & 4) && apply_overrides(mode & 8)) read_every_value();
      find_module("inc");
    });
  } else {
    // The secrets file of a module open to everyone; the client's answer
    // names the user looked up.
    static const char* const users[] = {"joe", "ann", "nobody", "a:b", "", "joe "};
    std::string secrets = d / "secrets";
    d.write("secrets", text);
    chmod(secrets.c_str(), mode & 2 ? 0644 : 0600);
    std::string conf = "[m]\n path = /m\n auth users = *, @staff:ro, joe:rw\n strict modes = " +
                       std::string(mode & 4 ? "no" : "yes") + "\n secrets file = " + secrets + "\n";
    d.write("w/korvod.conf", conf);
    std::string answer = std::string(users[(mode >> 3) % 6]) + " AAAAAAAAAAAAAAAAAAAAAA\n";
    int f_in = fuzz::input_fd(answer);
    int f_out = fuzz::null_fd();
    fuzz::guarded([&] {
      daemon_conn.peer_digests = mode & 0x40 ? "md5 md4" : "sha1";
      if (load_config((d / "w/korvod.conf").c_str(), false))
        check_module_auth(f_in, f_out, 0, "host", "127.0.0.1", "@KORVOD: AUTHREQD ");
    });
  }
  fuzz::end_input();
  return 0;
}
