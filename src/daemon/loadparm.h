// Daemon configuration: the parameter table, the section defaults and one
// value set per module, loading the configuration file, the --dparam
// overrides, %VAR% expansion, and one accessor per parameter.
//
// Accessors are named lp_ followed by the parameter name with spaces and '-'
// turned into '_' ("hosts allow" -> lp_hosts_allow, "post-xfer exec" ->
// lp_post_xfer_exec). A global accessor takes no argument and reads the
// global section. A module accessor takes a module index and reads that
// module's value, or the section defaults when the index is outside
// 0..module_count()-1 (so -1 reads what the global section set).
// Value types: bool -> bool; tri-state -> int 1/0/-1 (-1 unset); integer
// and enumeration -> int; string and path -> const char*, never null ("" when
// unset), %VAR%-expanded on first use and kept. A module's string stays
// valid until reset_daemon_config(); a section-default string until the next
// load_config() or reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- the parameter table ------------------------------------------------------

enum param_type : uint8_t {
  P_BOOL = 0,     // yes/no, stored 1/0
  P_BOOLREV = 1,  // a bool stored reversed (no parameter uses it)
  P_BOOL3 = 2,    // yes/no/unset, stored 1/0/-1
  P_CHAR = 3,     // one character (no parameter uses it)
  P_INTEGER = 4,
  P_OCTAL = 5,    // no parameter uses it
  P_PATH = 6,     // a string without trailing slashes
  P_STRING = 7,
  P_ENUM = 8,
};

enum param_scope : uint8_t {
  P_GLOBAL = 0,  // daemon-wide; only in the global section
  P_LOCAL = 1,   // per module; a global-section value is the later modules' default
};

// Parameter numbers: the row of each parameter in param_table. The globals
// come first, then the module parameters.
enum param_id : int {
  P_ADDRESS = 0,
  P_DAEMON_CHROOT,
  P_DAEMON_GID,
  P_DAEMON_UID,
  P_MOTD_FILE,
  P_PID_FILE,
  P_PROXY_PROTOCOL_HOSTS,
  P_SOCKET_OPTIONS,
  P_LISTEN_BACKLOG,
  P_PORT,
  P_PROXY_PROTOCOL,
  P_AUTH_DIGEST,  // 11: the first module parameter
  P_AUTH_USERS,
  P_CHARSET,
  P_COMMENT,
  P_DONT_COMPRESS,
  P_EARLY_EXEC,
  P_EXCLUDE,
  P_EXCLUDE_FROM,
  P_FILTER,
  P_GID,
  P_HOSTS_ALLOW,
  P_HOSTS_DENY,
  P_INCLUDE,
  P_INCLUDE_FROM,
  P_INCOMING_CHMOD,
  P_LOCK_FILE,
  P_LOG_FILE,
  P_LOG_FORMAT,
  P_NAME,
  P_NAME_CONVERTER,
  P_OUTGOING_CHMOD,
  P_POST_XFER_EXEC,
  P_PRE_XFER_EXEC,
  P_REFUSE_OPTIONS,
  P_SECRETS_FILE,
  P_SYSLOG_TAG,
  P_UID,
  P_PATH_DIR,  // "path"
  P_TEMP_DIR,
  P_MAX_CONNECTIONS,
  P_MAX_VERBOSITY,
  P_TIMEOUT,
  P_SYSLOG_FACILITY,
  P_FAKE_SUPER,
  P_FORWARD_LOOKUP,
  P_IGNORE_ERRORS,
  P_IGNORE_NONREADABLE,
  P_INSECURE_LINKS,
  P_LIST,
  P_READ_ONLY,
  P_REVERSE_LOOKUP,
  P_STRICT_MODES,
  P_TRANSFER_LOGGING,
  P_WRITE_ONLY,
  P_MUNGE_SYMLINKS,
  P_NUMERIC_IDS,
  P_OPEN_NOATIME,
  P_USE_CHROOT,
  PARAM_COUNT  // 59
};
constexpr int FIRST_MODULE_PARAM = P_AUTH_DIGEST;

// One word of an enumerated parameter.
struct enum_word {
  const char* word;
  int value;
};

// Columns: label (the parameter's public name), type, scope, built-in
// default (default_num for the numeric types, default_text for string and
// path, null meaning unset), words (enumeration only, ending with a null
// word), shell (string expanded in shell mode: a hook command line).
struct param_def {
  const char* label;
  param_type type;
  param_scope scope;
  int default_num;
  const char* default_text;
  const enum_word* words;
  bool shell;
};
extern const param_def param_table[PARAM_COUNT];

// Default of "dont compress": suffixes sent without compression.
extern const char DEFAULT_DONT_COMPRESS[];

// The row of a parameter name, compared ignoring case and all whitespace
// ("hostsallow" names "hosts allow"); -1 when unknown or when the name
// begins with '-'. Logs nothing.
int param_index(const char* name);
// Whether name is a known parameter (for checking --dparam names early).
bool config_param_known(const char* name);

// ---- values and the module state --------------------------------------------------

// The value of one parameter in one value set.
struct param_value {
  std::string text;       // string and path types
  int num = 0;            // every other type
  bool expanded = false;  // string/path: %VAR% references already expanded
};
// A whole value set, indexed by param_id. In a module only the module
// parameters (FIRST_MODULE_PARAM and up) are used.
struct value_set {
  param_value v[PARAM_COUNT];
};

// The process-wide configuration state. A connection process loads once;
// tests and a daemon between connections call reset_daemon_config().
struct daemon_config_state {
  value_set section;         // section defaults: globals + module defaults
  value_set** modules = nullptr;  // in order of first appearance; never moved
  int module_count = 0;
  int modules_allocated = 0;
  int current_module = -1;   // -1 while the global section is current
  std::vector<value_set> push_stack;  // "]push" copies of the section defaults
  // The --dparam strings ("name=value"), set by the caller before loading.
  std::vector<std::string> overrides;
};
extern daemon_config_state daemon_config;

// Frees the modules, empties the stack and the override list, and puts the
// built-in defaults back.
void reset_daemon_config();

// ---- loading --------------------------------------------------------------------

// Resets the section defaults to the built-in ones, selects the global
// section and reads fname. globals_only stops at the first section header
// (daemon start-up); otherwise modules are built (each connection). Returns
// 1 on success, 0 on failure (already reported). Modules of earlier loads
// are kept.
int load_config(const char* fname, bool globals_only);

// check_only: returns 0 (after "Unknown parameter" errors) unless every
// override names a known parameter. Otherwise applies each override as a
// line of the global section; returns 1.
int apply_overrides(bool check_only);

// Index of the module named exactly name (case and spaces count), searching
// from the last module; -1 when none. Module names are %VAR%-expanded the
// first time they are compared.
int find_module(const char* name);
int module_count();

// ---- expansion --------------------------------------------------------------------

// Expands %VAR% references of value from the environment. In shell mode the
// value of a variable whose name begins with "KORVO_" is checked for shell
// metacharacters and quoted. On overflow (more than 2048 bytes of growth) it
// logs and exits with code 22; on a metacharacter it logs and exits with 4.
std::string expand_vars(const char* value, bool shell_mode);
// The same without ending the process: returns 0 with *out set, or the exit
// code expand_vars would end with (EXIT_NO_MEMORY, or EXIT_UNSUPPORTED with
// the variable's name in *culprit).
int try_expand_vars(const char* value, bool shell_mode, std::string* out, std::string* culprit);

// ---- accessors: globals -----------------------------------------------------------

const char* lp_address();
const char* lp_daemon_chroot();
const char* lp_daemon_gid();
const char* lp_daemon_uid();
const char* lp_motd_file();
const char* lp_pid_file();
const char* lp_proxy_protocol_hosts();
const char* lp_socket_options();
int lp_listen_backlog();
int lp_port();
bool lp_proxy_protocol();

// ---- accessors: modules ------------------------------------------------------------

const char* lp_auth_digest(int module);
const char* lp_auth_users(int module);
const char* lp_charset(int module);
const char* lp_comment(int module);
const char* lp_dont_compress(int module);
const char* lp_early_exec(int module);  // shell mode
const char* lp_exclude(int module);
const char* lp_exclude_from(int module);
const char* lp_filter(int module);
const char* lp_gid(int module);
const char* lp_hosts_allow(int module);
const char* lp_hosts_deny(int module);
const char* lp_include(int module);
const char* lp_include_from(int module);
const char* lp_incoming_chmod(int module);
const char* lp_lock_file(int module);
const char* lp_log_file(int module);
const char* lp_log_format(int module);
const char* lp_name(int module);
const char* lp_name_converter(int module);  // shell mode
const char* lp_outgoing_chmod(int module);
const char* lp_post_xfer_exec(int module);  // shell mode
const char* lp_pre_xfer_exec(int module);   // shell mode
const char* lp_refuse_options(int module);
const char* lp_secrets_file(int module);
const char* lp_syslog_tag(int module);
const char* lp_uid(int module);
const char* lp_path(int module);
const char* lp_temp_dir(int module);
int lp_max_connections(int module);
int lp_max_verbosity(int module);
int lp_timeout(int module);
int lp_syslog_facility(int module);
bool lp_fake_super(int module);
bool lp_forward_lookup(int module);
bool lp_ignore_errors(int module);
bool lp_ignore_nonreadable(int module);
bool lp_insecure_links(int module);
bool lp_list(int module);
bool lp_read_only(int module);
bool lp_reverse_lookup(int module);
bool lp_strict_modes(int module);
bool lp_transfer_logging(int module);
bool lp_write_only(int module);
int lp_munge_symlinks(int module);
int lp_numeric_ids(int module);
int lp_open_noatime(int module);
int lp_use_chroot(int module);
