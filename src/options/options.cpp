// Option tables over popt and the settlement of the parsed settings.
#include "src/options/options.h"

#include <popt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/options/levels_state.h"
#include "src/options/settings_state.h"
#include "src/options/usage.h"
#include "src/roles/cleanup.h"
#include "src/roles/role_state.h"
#include "src/util/log.h"

options_state option_state;

enum option_code : int {
  OPT_SERVER = 1000,
  OPT_DAEMON = 1001,
  OPT_SENDER = 1002,
  OPT_HELP = 1009,
};

static int opt_version_count;

// Columns: long name, short name, argument kind, target, code, description, arg description.
static struct poptOption long_options[] = {
    {"help", 0, POPT_ARG_NONE, nullptr, OPT_HELP, nullptr, nullptr},
    {"version", 'V', POPT_ARG_NONE, nullptr, 'V', nullptr, nullptr},
    {"verbose", 'v', POPT_ARG_NONE, nullptr, 'v', nullptr, nullptr},
    {"quiet", 'q', POPT_ARG_NONE, nullptr, 'q', nullptr, nullptr},
    {"human-readable", 'h', POPT_ARG_NONE, nullptr, 'h', nullptr, nullptr},
    {"dry-run", 'n', POPT_ARG_NONE, &settings.dry_run, 0, nullptr, nullptr},
    {"list-only", 0, POPT_ARG_VAL, &settings.list_only, 2, nullptr, nullptr},
    {"mkpath", 0, POPT_ARG_VAL, &settings.mkpath, 1, nullptr, nullptr},
    {"rsh", 'e', POPT_ARG_STRING, &settings.shell_cmd, 0, nullptr, nullptr},
    {"korvo-path", 0, POPT_ARG_STRING, &settings.korvo_path, 0, nullptr, nullptr},
    {"files-from", 0, POPT_ARG_STRING, &settings.files_from, 0, nullptr, nullptr},
    {"password-file", 0, POPT_ARG_STRING, &settings.password_file, 0, nullptr, nullptr},
    {"contimeout", 0, POPT_ARG_INT, &settings.connect_timeout, 0, nullptr, nullptr},
    {"port", 0, POPT_ARG_INT, &settings.korvo_port, 0, nullptr, nullptr},
    {"old-args", 0, POPT_ARG_NONE, nullptr, 1033, nullptr, nullptr},
    {"no-old-args", 0, POPT_ARG_VAL, &settings.old_style_args, 0, nullptr, nullptr},
    {"log-file", 0, POPT_ARG_STRING, &settings.log_file, 0, nullptr, nullptr},
    {"out-format", 0, POPT_ARG_STRING, &settings.out_format, 0, nullptr, nullptr},
    {"8-bit-output", '8', POPT_ARG_VAL, &settings.eight_bit_output, 1, nullptr, nullptr},
    {"server", 0, POPT_ARG_NONE, nullptr, OPT_SERVER, nullptr, nullptr},
    {"sender", 0, POPT_ARG_NONE, nullptr, OPT_SENDER, nullptr, nullptr},
    {"daemon", 0, POPT_ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

static bool fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static bool fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(option_state.err_buf, sizeof option_state.err_buf, fmt, ap);
  va_end(ap);
  return false;
}

bool parse_arguments(int* argc_p, const char*** argv_p) {
  int argc = *argc_p;
  const char** argv = *argv_p;
  if (argc == 0) return fail("argc is zero!\n");
  option_state.err_buf[0] = '\0';

  poptContext pc = poptGetContext("korvo", argc, argv, long_options, 0);
  if (!pc) return fail("poptGetContext returned NULL\n");

  int opt;
  while ((opt = poptGetNextOpt(pc)) != -1) {
    if (opt < -1) {
      const char* bad = poptBadOption(pc, POPT_BADOPTION_NOALIAS);
      fail("%s%s: %s\n", role.am_server ? "on remote machine: " : "", bad, poptStrerror(opt));
      poptFreeContext(pc);
      return false;
    }
    switch (opt) {
      case OPT_HELP:
        usage(stdout);
        exit_cleanup(0);
      case 'V':
        opt_version_count++;
        break;
      case 'v':
        settings.verbose++;
        break;
      case 'q':
        settings.quiet++;
        break;
      case 'h':
        settings.human_readable++;
        break;
      case 1033:
        settings.old_style_args = settings.old_style_args < 1 ? 1 : settings.old_style_args + 1;
        break;
      case OPT_SERVER:
        role.am_server = 1;
        break;
      case OPT_SENDER:
        role.am_sender = 1;
        break;
      case OPT_DAEMON:
        role.am_daemon = 1;
        break;
      default:
        break;
    }
  }

  if (opt_version_count) {
    print_version(opt_version_count > 1 && !role.am_server);
    exit_cleanup(0);
  }
  if (settings.old_style_args < 0) {
    const char* env = sys::getenv("KORVO_OLD_ARGS");
    settings.old_style_args = (!role.am_server && env && *env) ? std::atoi(env) : 0;
  }
  if (settings.dry_run) settings.do_xfers = 0;
  if (!role.am_server && argc - 1 == 1 && settings.human_readable > 1) {
    usage(stdout);
    exit_cleanup(0);
  }

  // Leftover arguments, kept for the life of the process.
  static std::vector<const char*> rest;
  rest.clear();
  const char** left = poptGetArgs(pc);
  if (left)
    for (; *left; left++) rest.push_back(strdup(*left));
  poptFreeContext(pc);
  if (!role.am_server && rest.size() < 2 && !settings.read_batch) settings.list_only |= 1;
  rest.push_back(nullptr);
  *argc_p = (int)rest.size() - 1;
  *argv_p = rest.data();
  role.startup_phase = 0;
  return true;
}

void print_parse_failure() {
  if (!option_state.err_buf[0])
    std::snprintf(option_state.err_buf, sizeof option_state.err_buf,
                  "Error parsing options: option may be supported on client but not on server?\n");
  msg_printf(LC_ERROR, "korvo: %s", option_state.err_buf);
  if (exit_steps.flush_output) exit_steps.flush_output(1);
  sys::sleep_ms(20);
}

const char* alt_dest_opt(int kind) {
  if (!kind) kind = settings.basis_dir_kind;
  switch (kind) {
    case BASIS_DIR_COMPARE: return "--compare-dest";
    case BASIS_DIR_COPY: return "--copy-dest";
    case BASIS_DIR_LINK: return "--link-dest";
  }
  std::fprintf(stderr, "%s in %s at line %d\n", "Unknown alt_dest_opt type", __FILE__, __LINE__);
  exit_cleanup(EXIT_UNSUPPORTED);
}
