// The run settings: one process-wide record written by option parsing and read
// everywhere. Field names follow the options that set them. Integer fields are
// `int` so the option table can point at them directly; text fields hold the
// argument as given (or a copy) and are null when unset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/util/chmod_rule_types.h"

constexpr int INT32_MOST_NEGATIVE = (-2147483647 - 1);
constexpr int MAX_BASIS_DIRS = 20;
constexpr int BACKUP_DIR_BUF_SIZE = 1024;

// --ipv4 / --ipv6 store these family numbers; the socket layer maps them to
// the platform's own.
constexpr int AF_HINT_INET = 2;
constexpr int AF_HINT_INET6 = 23;

enum basis_dir_kind : int { BASIS_DIR_COMPARE = 1, BASIS_DIR_COPY = 2, BASIS_DIR_LINK = 3 };

struct run_settings {
  // Output and verbosity.
  int verbose = 0;
  int quiet = 0;
  int version_count = 0;
  int do_stats = 0;
  int human_readable = 1;
  int stderr_mode = 2;  // 0 client, 1 all, 2 errors
  int stderr_mode_given = 0;
  int log_before_transfer = 0;  // names are printed before the transfer
  int eight_bit_output = 0;
  int itemize_changes = 0;
  int do_progress = 0;
  int motd = 1;
  char* info_words = nullptr;
  char* debug_words = nullptr;
  char* log_file = nullptr;
  char* log_file_format = nullptr;
  char* out_format = nullptr;
  int out_format_shows_ops = 0;  // the format shows items or operations
  char* outbuf = nullptr;

  // What to transfer.
  int dry_run = 0;
  int do_xfers = 1;
  int list_only = 0;
  int recurse = 0;
  int inc_recursive = 1;
  int xfer_dirs = -1;
  int xfer_dirs_explicit = 0;  // --dirs given by the user
  int relative_paths = -1;
  int implied_dirs = 1;
  int one_file_system = 0;
  int update_only = 0;
  int ignore_non_existing = 0;
  int ignore_existing = 0;
  int64_t max_size = -1;
  int64_t min_size = -1;
  char* max_size_arg = nullptr;
  char* min_size_arg = nullptr;
  int prune_empty_dirs = 0;
  int missing_args = 0;  // 1 ignore, 2 delete
  int mkpath = 0;
  int use_qsort = 0;

  // Attributes.
  int preserve_perms = 0;
  int preserve_executability = 0;
  int preserve_acls = 0;
  int preserve_xattrs = 0;
  int preserve_mtimes = 0;
  int preserve_atimes = 0;
  int open_noatime = 0;
  int preserve_crtimes = 0;
  int omit_dir_times = 0;
  int omit_link_times = 0;
  int modify_window = 0;
  int modify_window_set = 0;
  int am_root = 0;  // 1 acting as user id 0, --super 2, --no-super 0, --fake-super -1
  int preserve_uid = 0;
  int preserve_gid = 0;
  int preserve_devices = 0;
  int copy_devices = 0;
  int write_devices = 0;
  int preserve_specials = 0;
  int drop_devices = 0;
  char* confine_root = nullptr;
  int confine_root_len = 0;
  int preserve_links = 0;
  int copy_links = 0;
  int copy_unsafe_links = 0;
  int safe_symlinks = 0;
  int insecure_links = 0;
  int munge_symlinks = 0;
  int copy_dirlinks = 0;
  int keep_dirlinks = 0;
  int preserve_hard_links = 0;
  char* chmod_text = nullptr;  // the last --chmod
  std::vector<std::string> chmod_args;  // every --chmod text, in order
  chmod_rule_list chmod_rules;          // the rules of all of them
  int numeric_ids = 0;
  char* usermap = nullptr;
  char* groupmap = nullptr;
  char* chown_arg = nullptr;
  char* copy_as = nullptr;

  // Comparison and delta.
  int ignore_times = 0;
  int size_only = 0;
  int whole_file = -1;
  int always_checksum = 0;
  char* checksum_choice = nullptr;
  int checksum_seed = 0;
  int32_t block_size = 0;
  char* block_size_arg = nullptr;
  int fuzzy_basis = 0;
  int do_compression = 0;
  char* compress_choice = nullptr;
  int compress_level = INT32_MOST_NEGATIVE;
  int compress_threads = 0;
  char* skip_compress = nullptr;
  char* iconv_opt = nullptr;  // always refused
  int sparse_files = 0;
  int preallocate_files = 0;
  int inplace = 0;
  int append_mode = 0;

  // Basis directories.
  int basis_dir_count = 0;
  int basis_dir_kind = 0;  // the kind in force
  char* basis_dir[MAX_BASIS_DIRS] = {};

  // Deletion and backups.
  int delete_mode = 0;
  int delete_during = 0;  // 1 during, 2 delay
  int delete_before = 0;
  int delete_after = 0;
  int delete_excluded = 0;
  int force_delete = 0;
  int ignore_errors = 0;
  int max_delete = INT32_MOST_NEGATIVE;
  int remove_source_files = 0;  // 1 --remove-source-files, 2 --remove-sent-files
  int need_messages_from_generator = 0;
  int make_backups = 0;
  char* backup_dir = nullptr;  // after settlement: backup_dir_buf, or null
  char* backup_suffix = nullptr;
  char backup_dir_buf[BACKUP_DIR_BUF_SIZE] = {};  // with a trailing '/'
  int backup_dir_len = 0;        // -1: --backup-dir named the destination itself
  int backup_dir_remainder = 0;  // free bytes left in backup_dir_buf

  // Filters.
  //
  // filter_rule_args holds the rules given by the options, in command-line
  // order, each as one rule text in the modern grammar, to be parsed without a
  // template and without parse flags:
  //   --filter=TEXT        TEXT as given
  //   --exclude=PAT        "- PAT"  (a PAT that is "!" or starts with "+ " or
  //   --include=PAT        "+ PAT"   "- " is kept as is: the old-prefix form)
  //   --exclude-from=FILE  one "- LINE" per line of FILE (likewise
  //   --include-from=FILE  "+ LINE"), read while parsing: lines end at LF, CR
  //                        or CRLF (at NUL with --from0); empty lines and
  //                        lines starting with '#' or ';' are skipped
  //   -F                   ": /.korvo-filter", then "- .korvo-filter"
  //   --old-dirs           "- /*/*" (added by the settlement)
  //   backups + delete     "P *SUFFIX" (added by the settlement)
  // --cvs-exclude adds nothing here: cvs_exclude tells the rule exchange to
  // add ":C" and "-C".
  std::vector<std::string> filter_rule_args;
  int filter_f_count = 0;  // uses of -F
  int cvs_exclude = 0;
  int eol_nulls = 0;  // --from0
  char* files_from = nullptr;  // as given
  int files_from_host_set = 0;      // the list lies on the remote side
  char* files_from_host = nullptr;  // remote list: the host (with user), else null
  char* files_from_path = nullptr;  // remote list: its path there; local list: its name
  int files_from_port = 0;          // remote korvo:// list: port, -1 default
  int files_from_fd = -1;           // local list (or 0 for "-") opened for reading

  // Receiver behaviour.
  int keep_partial = 0;
  char* partial_dir = nullptr;
  int delay_updates = 0;
  int delay_symlinks = 0;
  char* tmpdir = nullptr;
  int do_fsync = 0;

  // Batch mode.
  char* batch_name = nullptr;
  int read_batch = 0;
  int write_batch = 0;  // negative for --only-write-batch

  // Arguments and transport.
  int old_style_args = -1;
  int protect_args = -1;
  int trust_sender = 0;
  int blocking_io = -1;
  char* shell_cmd = nullptr;  // --rsh
  char* korvo_path = nullptr;  // null means "korvo"
  std::vector<std::string> remote_options;  // --remote-option texts in order
  int protocol_version = 33;
  int io_timeout = 0;
  int connect_timeout = 0;
  int bwlimit = 0;  // KiB per second
  char* bwlimit_arg = nullptr;  // plain byte count after settlement
  int64_t bwlimit_writemax = 0;  // largest write per burst
  int daemon_bwlimit = 0;  // daemon-mode --bwlimit, KiB per second
  int64_t stop_at_utime = 0;
  int64_t max_alloc = 1073741824;
  char* max_alloc_arg = nullptr;
  int allow_inc_recurse = 1;
  int default_af_hint = 0;  // 2 IPv4, 23 IPv6
  char* bind_address = nullptr;
  int korvo_port = 0;
  char* sockopts = nullptr;
  char* password_file = nullptr;
  char* early_input_file = nullptr;
  char* nice_text = nullptr;  // the last --nice
  std::vector<std::string> nice_args;  // --nice texts since the last --no-nice

  // The priority option for the server command line, empty when not due.
  std::string remote_nice_option;

  // Daemon mode (the role flags themselves live in the role state).
  int daemon_requested = 0;
  int daemon_stay_attached = 1;
  char* config_file = nullptr;
  std::vector<std::string> dparams;  // "name=value" overrides
  int skip_sender_arg_check = 0;
  int skip_sender_filter_check = 0;

  // Delayed-updates partial directory used when none is given.
  const char* delay_partial_dir = ".~tmp~";
};

extern run_settings settings;

// Back to defaults (tests, and a daemon between connections).
void reset_settings();
