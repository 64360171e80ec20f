// Option tables over popt, refusals, and the settlement of the parsed settings.
#include "src/options/options.h"

#include <popt.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/options/output_levels.h"
#include "src/options/size_args.h"
#include "src/options/usage.h"
#include "src/protocol/checksum.h"
#include "src/util/alloc.h"
#include "src/util/ascii.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

options_state option_state;
option_hook_set option_hooks;

void reset_option_state() { option_state = options_state(); }

enum option_code : int {
  OPT_SERVER = 1000,
  OPT_DAEMON = 1001,
  OPT_SENDER = 1002,
  OPT_EXCLUDE = 1003,
  OPT_EXCLUDE_FROM = 1004,
  OPT_FILTER = 1005,
  OPT_COMPARE_DEST = 1006,
  OPT_COPY_DEST = 1007,
  OPT_LINK_DEST = 1008,
  OPT_HELP = 1009,
  OPT_INCLUDE = 1010,
  OPT_INCLUDE_FROM = 1011,
  OPT_MODIFY_WINDOW = 1012,
  OPT_MIN_SIZE = 1013,
  OPT_CHMOD = 1014,
  OPT_READ_BATCH = 1015,
  OPT_WRITE_BATCH = 1016,
  OPT_ONLY_WRITE_BATCH = 1017,
  OPT_MAX_SIZE = 1018,
  OPT_NO_D = 1019,
  OPT_APPEND = 1020,
  OPT_NO_ICONV = 1021,
  OPT_INFO = 1022,
  OPT_DEBUG = 1023,
  OPT_BLOCK_SIZE = 1024,
  OPT_USERMAP = 1025,
  OPT_GROUPMAP = 1026,
  OPT_CHOWN = 1027,
  OPT_BWLIMIT = 1028,
  OPT_STDERR = 1029,
  OPT_OLD_COMPRESS = 1030,
  OPT_NEW_COMPRESS = 1031,
  OPT_NO_COMPRESS = 1032,
  OPT_OLD_ARGS = 1033,
  OPT_STOP_AFTER = 1034,
  OPT_STOP_AT = 1035,
  OPT_NICE = 1036,
  OPT_NO_NICE = 1037,
  OPT_REFUSED_BASE = 9000,
};

constexpr unsigned ARG_NONE = POPT_ARG_NONE;
constexpr unsigned ARG_STRING = POPT_ARG_STRING;
constexpr unsigned ARG_INT = POPT_ARG_INT;
constexpr unsigned ARG_VAL = POPT_ARG_VAL;
constexpr unsigned ARG_BIT_OR = POPT_ARG_VAL | POPT_ARGFLAG_OR;

constexpr int TEMP_DIR_MAX = 1013;
constexpr int BATCH_NAME_MAX = 256;
constexpr int BACKUP_DIR_MAX = 896;
constexpr int MAX_RULE_LINE = 5119;
constexpr int64_t MAX_ALLOC_MIN = 1048576;
constexpr int64_t BLOCK_SIZE_MAX_OLD = 536870912;
constexpr int64_t BLOCK_SIZE_MAX = 131072;
constexpr int STOP_TIME_MAX = 2147483647;

#define S(field) (&settings.field)

// Columns: long name, short name, argument kind, target setting, code (the
// stored value for the value kinds), description (unused), argument name.
static const struct poptOption main_option_table[] = {
    {"help", 0, ARG_NONE, nullptr, OPT_HELP, nullptr, nullptr},
    {"version", 'V', ARG_NONE, nullptr, 'V', nullptr, nullptr},
    {"verbose", 'v', ARG_NONE, nullptr, 'v', nullptr, nullptr},
    {"no-verbose", 0, ARG_VAL, S(verbose), 0, nullptr, nullptr},
    {"no-v", 0, ARG_VAL, S(verbose), 0, nullptr, nullptr},
    {"info", 0, ARG_STRING, nullptr, OPT_INFO, nullptr, nullptr},
    {"debug", 0, ARG_STRING, nullptr, OPT_DEBUG, nullptr, nullptr},
    {"stderr", 0, ARG_STRING, nullptr, OPT_STDERR, nullptr, nullptr},
    {"msgs2stderr", 0, ARG_VAL, S(stderr_mode), 1, nullptr, nullptr},
    {"no-msgs2stderr", 0, ARG_VAL, S(stderr_mode), 0, nullptr, nullptr},
    {"quiet", 'q', ARG_NONE, nullptr, 'q', nullptr, nullptr},
    {"motd", 0, ARG_VAL, S(motd), 1, nullptr, nullptr},
    {"no-motd", 0, ARG_VAL, S(motd), 0, nullptr, nullptr},
    {"stats", 0, ARG_NONE, S(do_stats), 0, nullptr, nullptr},
    {"human-readable", 'h', ARG_NONE, nullptr, 'h', nullptr, nullptr},
    {"no-human-readable", 0, ARG_VAL, S(human_readable), 0, nullptr, nullptr},
    {"no-h", 0, ARG_VAL, S(human_readable), 0, nullptr, nullptr},
    {"dry-run", 'n', ARG_NONE, S(dry_run), 0, nullptr, nullptr},
    {"archive", 'a', ARG_NONE, nullptr, 'a', nullptr, nullptr},
    {"recursive", 'r', ARG_VAL, S(recurse), 2, nullptr, nullptr},
    {"no-recursive", 0, ARG_VAL, S(recurse), 0, nullptr, nullptr},
    {"no-r", 0, ARG_VAL, S(recurse), 0, nullptr, nullptr},
    {"inc-recursive", 0, ARG_VAL, S(allow_inc_recurse), 1, nullptr, nullptr},
    {"i-r", 0, ARG_VAL, S(allow_inc_recurse), 1, nullptr, nullptr},
    {"no-inc-recursive", 0, ARG_VAL, S(allow_inc_recurse), 0, nullptr, nullptr},
    {"no-i-r", 0, ARG_VAL, S(allow_inc_recurse), 0, nullptr, nullptr},
    {"dirs", 'd', ARG_VAL, S(xfer_dirs), 2, nullptr, nullptr},
    {"no-dirs", 0, ARG_VAL, S(xfer_dirs), 0, nullptr, nullptr},
    {"no-d", 0, ARG_VAL, S(xfer_dirs), 0, nullptr, nullptr},
    {"old-dirs", 0, ARG_VAL, S(xfer_dirs), 4, nullptr, nullptr},
    {"old-d", 0, ARG_VAL, S(xfer_dirs), 4, nullptr, nullptr},
    {"perms", 'p', ARG_VAL, S(preserve_perms), 1, nullptr, nullptr},
    {"no-perms", 0, ARG_VAL, S(preserve_perms), 0, nullptr, nullptr},
    {"no-p", 0, ARG_VAL, S(preserve_perms), 0, nullptr, nullptr},
    {"executability", 'E', ARG_NONE, S(preserve_executability), 0, nullptr, nullptr},
    {"acls", 'A', ARG_NONE, nullptr, 'A', nullptr, nullptr},
    {"no-acls", 0, ARG_VAL, S(preserve_acls), 0, nullptr, nullptr},
    {"no-A", 0, ARG_VAL, S(preserve_acls), 0, nullptr, nullptr},
    {"xattrs", 'X', ARG_NONE, nullptr, 'X', nullptr, nullptr},
    {"no-xattrs", 0, ARG_VAL, S(preserve_xattrs), 0, nullptr, nullptr},
    {"no-X", 0, ARG_VAL, S(preserve_xattrs), 0, nullptr, nullptr},
    {"times", 't', ARG_VAL, S(preserve_mtimes), 1, nullptr, nullptr},
    {"no-times", 0, ARG_VAL, S(preserve_mtimes), 0, nullptr, nullptr},
    {"no-t", 0, ARG_VAL, S(preserve_mtimes), 0, nullptr, nullptr},
    {"atimes", 'U', ARG_NONE, nullptr, 'U', nullptr, nullptr},
    {"no-atimes", 0, ARG_VAL, S(preserve_atimes), 0, nullptr, nullptr},
    {"no-U", 0, ARG_VAL, S(preserve_atimes), 0, nullptr, nullptr},
    {"open-noatime", 0, ARG_VAL, S(open_noatime), 1, nullptr, nullptr},
    {"no-open-noatime", 0, ARG_VAL, S(open_noatime), 0, nullptr, nullptr},
    {"crtimes", 'N', ARG_VAL, S(preserve_crtimes), 1, nullptr, nullptr},
    {"no-crtimes", 0, ARG_VAL, S(preserve_crtimes), 0, nullptr, nullptr},
    {"no-N", 0, ARG_VAL, S(preserve_crtimes), 0, nullptr, nullptr},
    {"omit-dir-times", 'O', ARG_VAL, S(omit_dir_times), 1, nullptr, nullptr},
    {"no-omit-dir-times", 0, ARG_VAL, S(omit_dir_times), 0, nullptr, nullptr},
    {"no-O", 0, ARG_VAL, S(omit_dir_times), 0, nullptr, nullptr},
    {"omit-link-times", 'J', ARG_VAL, S(omit_link_times), 1, nullptr, nullptr},
    {"no-omit-link-times", 0, ARG_VAL, S(omit_link_times), 0, nullptr, nullptr},
    {"no-J", 0, ARG_VAL, S(omit_link_times), 0, nullptr, nullptr},
    {"modify-window", '@', ARG_INT, S(modify_window), OPT_MODIFY_WINDOW, nullptr, nullptr},
    {"super", 0, ARG_VAL, S(am_root), 2, nullptr, nullptr},
    {"no-super", 0, ARG_VAL, S(am_root), 0, nullptr, nullptr},
    {"fake-super", 0, ARG_VAL, S(am_root), -1, nullptr, nullptr},
    {"owner", 'o', ARG_VAL, S(preserve_uid), 1, nullptr, nullptr},
    {"no-owner", 0, ARG_VAL, S(preserve_uid), 0, nullptr, nullptr},
    {"no-o", 0, ARG_VAL, S(preserve_uid), 0, nullptr, nullptr},
    {"group", 'g', ARG_VAL, S(preserve_gid), 1, nullptr, nullptr},
    {"no-group", 0, ARG_VAL, S(preserve_gid), 0, nullptr, nullptr},
    {"no-g", 0, ARG_VAL, S(preserve_gid), 0, nullptr, nullptr},
    {nullptr, 'D', ARG_NONE, nullptr, 'D', nullptr, nullptr},
    {"no-D", 0, ARG_NONE, nullptr, OPT_NO_D, nullptr, nullptr},
    {"devices", 0, ARG_VAL, S(preserve_devices), 1, nullptr, nullptr},
    {"no-devices", 0, ARG_VAL, S(preserve_devices), 0, nullptr, nullptr},
    {"copy-devices", 0, ARG_NONE, S(copy_devices), 0, nullptr, nullptr},
    {"write-devices", 0, ARG_VAL, S(write_devices), 1, nullptr, nullptr},
    {"no-write-devices", 0, ARG_VAL, S(write_devices), 0, nullptr, nullptr},
    {"specials", 0, ARG_VAL, S(preserve_specials), 1, nullptr, nullptr},
    {"no-specials", 0, ARG_VAL, S(preserve_specials), 0, nullptr, nullptr},
    {"drop-D", 0, ARG_VAL, S(drop_devices), 1, nullptr, nullptr},
    {"no-drop-D", 0, ARG_VAL, S(drop_devices), 0, nullptr, nullptr},
    {"confine-root", 0, ARG_STRING, S(confine_root), 0, nullptr, nullptr},
    {"links", 'l', ARG_VAL, S(preserve_links), 1, nullptr, nullptr},
    {"no-links", 0, ARG_VAL, S(preserve_links), 0, nullptr, nullptr},
    {"no-l", 0, ARG_VAL, S(preserve_links), 0, nullptr, nullptr},
    {"copy-links", 'L', ARG_NONE, S(copy_links), 0, nullptr, nullptr},
    {"copy-unsafe-links", 0, ARG_NONE, S(copy_unsafe_links), 0, nullptr, nullptr},
    {"safe-links", 0, ARG_NONE, S(safe_symlinks), 0, nullptr, nullptr},
    {"insecure-links", 0, ARG_VAL, S(insecure_links), 1, nullptr, nullptr},
    {"no-insecure-links", 0, ARG_VAL, S(insecure_links), 0, nullptr, nullptr},
    {"munge-links", 0, ARG_VAL, S(munge_symlinks), 1, nullptr, nullptr},
    {"no-munge-links", 0, ARG_VAL, S(munge_symlinks), 0, nullptr, nullptr},
    {"copy-dirlinks", 'k', ARG_NONE, S(copy_dirlinks), 0, nullptr, nullptr},
    {"keep-dirlinks", 'K', ARG_NONE, S(keep_dirlinks), 0, nullptr, nullptr},
    {"hard-links", 'H', ARG_NONE, nullptr, 'H', nullptr, nullptr},
    {"no-hard-links", 0, ARG_VAL, S(preserve_hard_links), 0, nullptr, nullptr},
    {"no-H", 0, ARG_VAL, S(preserve_hard_links), 0, nullptr, nullptr},
    {"relative", 'R', ARG_VAL, S(relative_paths), 1, nullptr, nullptr},
    {"no-relative", 0, ARG_VAL, S(relative_paths), 0, nullptr, nullptr},
    {"no-R", 0, ARG_VAL, S(relative_paths), 0, nullptr, nullptr},
    {"implied-dirs", 0, ARG_VAL, S(implied_dirs), 1, nullptr, nullptr},
    {"i-d", 0, ARG_VAL, S(implied_dirs), 1, nullptr, nullptr},
    {"no-implied-dirs", 0, ARG_VAL, S(implied_dirs), 0, nullptr, nullptr},
    {"no-i-d", 0, ARG_VAL, S(implied_dirs), 0, nullptr, nullptr},
    {"chmod", 0, ARG_STRING, nullptr, OPT_CHMOD, nullptr, nullptr},
    {"ignore-times", 'I', ARG_NONE, S(ignore_times), 0, nullptr, nullptr},
    {"size-only", 0, ARG_NONE, S(size_only), 0, nullptr, nullptr},
    {"one-file-system", 'x', ARG_NONE, nullptr, 'x', nullptr, nullptr},
    {"no-one-file-system", 0, ARG_VAL, S(one_file_system), 0, nullptr, nullptr},
    {"no-x", 0, ARG_VAL, S(one_file_system), 0, nullptr, nullptr},
    {"update", 'u', ARG_NONE, S(update_only), 0, nullptr, nullptr},
    {"existing", 0, ARG_NONE, S(ignore_non_existing), 0, nullptr, nullptr},
    {"ignore-non-existing", 0, ARG_NONE, S(ignore_non_existing), 0, nullptr, nullptr},
    {"ignore-existing", 0, ARG_NONE, S(ignore_existing), 0, nullptr, nullptr},
    {"max-size", 0, ARG_STRING, S(max_size_arg), OPT_MAX_SIZE, nullptr, nullptr},
    {"min-size", 0, ARG_STRING, S(min_size_arg), OPT_MIN_SIZE, nullptr, nullptr},
    {"max-alloc", 0, ARG_STRING, S(max_alloc_arg), 0, nullptr, nullptr},
    {"sparse", 'S', ARG_VAL, S(sparse_files), 1, nullptr, nullptr},
    {"no-sparse", 0, ARG_VAL, S(sparse_files), 0, nullptr, nullptr},
    {"no-S", 0, ARG_VAL, S(sparse_files), 0, nullptr, nullptr},
    {"preallocate", 0, ARG_NONE, S(preallocate_files), 0, nullptr, nullptr},
    {"inplace", 0, ARG_VAL, S(inplace), 1, nullptr, nullptr},
    {"no-inplace", 0, ARG_VAL, S(inplace), 0, nullptr, nullptr},
    {"append", 0, ARG_NONE, nullptr, OPT_APPEND, nullptr, nullptr},
    {"append-verify", 0, ARG_VAL, S(append_mode), 2, nullptr, nullptr},
    {"no-append", 0, ARG_VAL, S(append_mode), 0, nullptr, nullptr},
    {"del", 0, ARG_NONE, S(delete_during), 0, nullptr, nullptr},
    {"delete-during", 0, ARG_VAL, S(delete_during), 1, nullptr, nullptr},
    {"delete-delay", 0, ARG_VAL, S(delete_during), 2, nullptr, nullptr},
    {"delete", 0, ARG_NONE, S(delete_mode), 0, nullptr, nullptr},
    {"delete-before", 0, ARG_NONE, S(delete_before), 0, nullptr, nullptr},
    {"delete-after", 0, ARG_NONE, S(delete_after), 0, nullptr, nullptr},
    {"delete-excluded", 0, ARG_NONE, S(delete_excluded), 0, nullptr, nullptr},
    {"delete-missing-args", 0, ARG_BIT_OR, S(missing_args), 2, nullptr, nullptr},
    {"ignore-missing-args", 0, ARG_BIT_OR, S(missing_args), 1, nullptr, nullptr},
    {"remove-source-files", 0, ARG_VAL, S(remove_source_files), 1, nullptr, nullptr},
    {"remove-sent-files", 0, ARG_VAL, S(remove_source_files), 2, nullptr, nullptr},
    {"force", 0, ARG_VAL, S(force_delete), 1, nullptr, nullptr},
    {"no-force", 0, ARG_VAL, S(force_delete), 0, nullptr, nullptr},
    {"ignore-errors", 0, ARG_VAL, S(ignore_errors), 1, nullptr, nullptr},
    {"no-ignore-errors", 0, ARG_VAL, S(ignore_errors), 0, nullptr, nullptr},
    {"max-delete", 0, ARG_INT, S(max_delete), 0, nullptr, nullptr},
    {nullptr, 'F', ARG_NONE, nullptr, 'F', nullptr, nullptr},
    {"filter", 'f', ARG_STRING, nullptr, OPT_FILTER, nullptr, nullptr},
    {"exclude", 0, ARG_STRING, nullptr, OPT_EXCLUDE, nullptr, nullptr},
    {"include", 0, ARG_STRING, nullptr, OPT_INCLUDE, nullptr, nullptr},
    {"exclude-from", 0, ARG_STRING, nullptr, OPT_EXCLUDE_FROM, nullptr, nullptr},
    {"include-from", 0, ARG_STRING, nullptr, OPT_INCLUDE_FROM, nullptr, nullptr},
    {"cvs-exclude", 'C', ARG_NONE, S(cvs_exclude), 0, nullptr, nullptr},
    {"whole-file", 'W', ARG_VAL, S(whole_file), 1, nullptr, nullptr},
    {"no-whole-file", 0, ARG_VAL, S(whole_file), 0, nullptr, nullptr},
    {"no-W", 0, ARG_VAL, S(whole_file), 0, nullptr, nullptr},
    {"checksum", 'c', ARG_VAL, S(always_checksum), 1, nullptr, nullptr},
    {"no-checksum", 0, ARG_VAL, S(always_checksum), 0, nullptr, nullptr},
    {"no-c", 0, ARG_VAL, S(always_checksum), 0, nullptr, nullptr},
    {"checksum-choice", 0, ARG_STRING, S(checksum_choice), 0, nullptr, nullptr},
    {"cc", 0, ARG_STRING, S(checksum_choice), 0, nullptr, nullptr},
    {"block-size", 'B', ARG_STRING, S(block_size_arg), OPT_BLOCK_SIZE, nullptr, nullptr},
    {"compare-dest", 0, ARG_STRING, nullptr, OPT_COMPARE_DEST, nullptr, nullptr},
    {"copy-dest", 0, ARG_STRING, nullptr, OPT_COPY_DEST, nullptr, nullptr},
    {"link-dest", 0, ARG_STRING, nullptr, OPT_LINK_DEST, nullptr, nullptr},
    {"fuzzy", 'y', ARG_NONE, nullptr, 'y', nullptr, nullptr},
    {"no-fuzzy", 0, ARG_VAL, S(fuzzy_basis), 0, nullptr, nullptr},
    {"no-y", 0, ARG_VAL, S(fuzzy_basis), 0, nullptr, nullptr},
    {"compress", 'z', ARG_NONE, nullptr, 'z', nullptr, nullptr},
    {"old-compress", 0, ARG_NONE, nullptr, OPT_OLD_COMPRESS, nullptr, nullptr},
    {"new-compress", 0, ARG_NONE, nullptr, OPT_NEW_COMPRESS, nullptr, nullptr},
    {"no-compress", 0, ARG_NONE, nullptr, OPT_NO_COMPRESS, nullptr, nullptr},
    {"no-z", 0, ARG_NONE, nullptr, OPT_NO_COMPRESS, nullptr, nullptr},
    {"compress-choice", 0, ARG_STRING, S(compress_choice), 0, nullptr, nullptr},
    {"zc", 0, ARG_STRING, S(compress_choice), 0, nullptr, nullptr},
    {"compress-level", 0, ARG_INT, S(compress_level), 0, nullptr, nullptr},
    {"zl", 0, ARG_INT, S(compress_level), 0, nullptr, nullptr},
    {"compress-threads", 0, ARG_INT, S(compress_threads), 0, nullptr, nullptr},
    {"zt", 0, ARG_INT, S(compress_threads), 0, nullptr, nullptr},
    {"skip-compress", 0, ARG_STRING, S(skip_compress), 0, nullptr, nullptr},
    {nullptr, 'P', ARG_NONE, nullptr, 'P', nullptr, nullptr},
    {"progress", 0, ARG_VAL, S(do_progress), 1, nullptr, nullptr},
    {"no-progress", 0, ARG_VAL, S(do_progress), 0, nullptr, nullptr},
    {"partial", 0, ARG_VAL, S(keep_partial), 1, nullptr, nullptr},
    {"no-partial", 0, ARG_VAL, S(keep_partial), 0, nullptr, nullptr},
    {"partial-dir", 0, ARG_STRING, S(partial_dir), 0, nullptr, nullptr},
    {"delay-updates", 0, ARG_VAL, S(delay_updates), 1, nullptr, nullptr},
    {"no-delay-updates", 0, ARG_VAL, S(delay_updates), 0, nullptr, nullptr},
    {"delay-symlinks", 0, ARG_VAL, S(delay_symlinks), 1, nullptr, nullptr},
    {"no-delay-symlinks", 0, ARG_VAL, S(delay_symlinks), 0, nullptr, nullptr},
    {"prune-empty-dirs", 'm', ARG_VAL, S(prune_empty_dirs), 1, nullptr, nullptr},
    {"no-prune-empty-dirs", 0, ARG_VAL, S(prune_empty_dirs), 0, nullptr, nullptr},
    {"no-m", 0, ARG_VAL, S(prune_empty_dirs), 0, nullptr, nullptr},
    {"log-file", 0, ARG_STRING, S(log_file), 0, nullptr, nullptr},
    {"log-file-format", 0, ARG_STRING, S(log_file_format), 0, nullptr, nullptr},
    {"out-format", 0, ARG_STRING, S(out_format), 0, nullptr, nullptr},
    {"log-format", 0, ARG_STRING, S(out_format), 0, nullptr, nullptr},
    {"itemize-changes", 'i', ARG_NONE, nullptr, 'i', nullptr, nullptr},
    {"no-itemize-changes", 0, ARG_VAL, S(itemize_changes), 0, nullptr, nullptr},
    {"no-i", 0, ARG_VAL, S(itemize_changes), 0, nullptr, nullptr},
    {"bwlimit", 0, ARG_STRING, S(bwlimit_arg), OPT_BWLIMIT, nullptr, nullptr},
    {"no-bwlimit", 0, ARG_VAL, S(bwlimit), 0, nullptr, nullptr},
    {"backup", 'b', ARG_VAL, S(make_backups), 1, nullptr, nullptr},
    {"no-backup", 0, ARG_VAL, S(make_backups), 0, nullptr, nullptr},
    {"backup-dir", 0, ARG_STRING, S(backup_dir), 0, nullptr, nullptr},
    {"suffix", 0, ARG_STRING, S(backup_suffix), 0, nullptr, nullptr},
    {"list-only", 0, ARG_VAL, S(list_only), 2, nullptr, nullptr},
    {"read-batch", 0, ARG_STRING, S(batch_name), OPT_READ_BATCH, nullptr, nullptr},
    {"write-batch", 0, ARG_STRING, S(batch_name), OPT_WRITE_BATCH, nullptr, nullptr},
    {"only-write-batch", 0, ARG_STRING, S(batch_name), OPT_ONLY_WRITE_BATCH, nullptr, nullptr},
    {"files-from", 0, ARG_STRING, S(files_from), 0, nullptr, nullptr},
    {"from0", '0', ARG_VAL, S(eol_nulls), 1, nullptr, nullptr},
    {"no-from0", 0, ARG_VAL, S(eol_nulls), 0, nullptr, nullptr},
    {"old-args", 0, ARG_NONE, nullptr, OPT_OLD_ARGS, nullptr, nullptr},
    {"no-old-args", 0, ARG_VAL, S(old_style_args), 0, nullptr, nullptr},
    {"secluded-args", 's', ARG_VAL, S(protect_args), 1, nullptr, nullptr},
    {"protect-args", 0, ARG_VAL, S(protect_args), 1, nullptr, nullptr},
    {"no-secluded-args", 0, ARG_VAL, S(protect_args), 0, nullptr, nullptr},
    {"no-protect-args", 0, ARG_VAL, S(protect_args), 0, nullptr, nullptr},
    {"no-s", 0, ARG_VAL, S(protect_args), 0, nullptr, nullptr},
    {"trust-sender", 0, ARG_VAL, S(trust_sender), 1, nullptr, nullptr},
    {"numeric-ids", 0, ARG_VAL, S(numeric_ids), 1, nullptr, nullptr},
    {"no-numeric-ids", 0, ARG_VAL, S(numeric_ids), 0, nullptr, nullptr},
    {"usermap", 0, ARG_STRING, nullptr, OPT_USERMAP, nullptr, nullptr},
    {"groupmap", 0, ARG_STRING, nullptr, OPT_GROUPMAP, nullptr, nullptr},
    {"chown", 0, ARG_STRING, nullptr, OPT_CHOWN, nullptr, nullptr},
    {"timeout", 0, ARG_INT, S(io_timeout), 0, nullptr, nullptr},
    {"no-timeout", 0, ARG_VAL, S(io_timeout), 0, nullptr, nullptr},
    {"contimeout", 0, ARG_INT, S(connect_timeout), 0, nullptr, nullptr},
    {"no-contimeout", 0, ARG_VAL, S(connect_timeout), 0, nullptr, nullptr},
    {"fsync", 0, ARG_NONE, S(do_fsync), 0, nullptr, nullptr},
    {"stop-after", 0, ARG_STRING, nullptr, OPT_STOP_AFTER, nullptr, nullptr},
    {"time-limit", 0, ARG_STRING, nullptr, OPT_STOP_AFTER, nullptr, nullptr},
    {"stop-at", 0, ARG_STRING, nullptr, OPT_STOP_AT, nullptr, nullptr},
    {"rsh", 'e', ARG_STRING, S(shell_cmd), 0, nullptr, nullptr},
    {"korvo-path", 0, ARG_STRING, S(korvo_path), 0, nullptr, nullptr},
    {"temp-dir", 'T', ARG_STRING, S(tmpdir), 0, nullptr, nullptr},
    {"iconv", 0, ARG_STRING, S(iconv_opt), 0, nullptr, nullptr},
    {"no-iconv", 0, ARG_NONE, nullptr, OPT_NO_ICONV, nullptr, nullptr},
    {"ipv4", '4', ARG_VAL, S(default_af_hint), AF_HINT_INET, nullptr, nullptr},
    {"ipv6", '6', ARG_VAL, S(default_af_hint), AF_HINT_INET6, nullptr, nullptr},
    {"8-bit-output", '8', ARG_VAL, S(eight_bit_output), 1, nullptr, nullptr},
    {"no-8-bit-output", 0, ARG_VAL, S(eight_bit_output), 0, nullptr, nullptr},
    {"no-8", 0, ARG_VAL, S(eight_bit_output), 0, nullptr, nullptr},
    {"mkpath", 0, ARG_VAL, S(mkpath), 1, nullptr, nullptr},
    {"no-mkpath", 0, ARG_VAL, S(mkpath), 0, nullptr, nullptr},
    {"qsort", 0, ARG_NONE, S(use_qsort), 0, nullptr, nullptr},
    {"copy-as", 0, ARG_STRING, S(copy_as), 0, nullptr, nullptr},
    {"address", 0, ARG_STRING, S(bind_address), 0, nullptr, nullptr},
    {"port", 0, ARG_INT, S(korvo_port), 0, nullptr, nullptr},
    {"sockopts", 0, ARG_STRING, S(sockopts), 0, nullptr, nullptr},
    {"password-file", 0, ARG_STRING, S(password_file), 0, nullptr, nullptr},
    {"early-input", 0, ARG_STRING, S(early_input_file), 0, nullptr, nullptr},
    {"blocking-io", 0, ARG_VAL, S(blocking_io), 1, nullptr, nullptr},
    {"no-blocking-io", 0, ARG_VAL, S(blocking_io), 0, nullptr, nullptr},
    {"outbuf", 0, ARG_STRING, S(outbuf), 0, nullptr, nullptr},
    {"remote-option", 'M', ARG_STRING, nullptr, 'M', nullptr, nullptr},
    {"protocol", 0, ARG_INT, S(protocol_version), 0, nullptr, nullptr},
    {"checksum-seed", 0, ARG_INT, S(checksum_seed), 0, nullptr, nullptr},
    {"nice", 0, ARG_STRING, nullptr, OPT_NICE, nullptr, nullptr},
    {"no-nice", 0, ARG_NONE, nullptr, OPT_NO_NICE, nullptr, nullptr},
    {"server", 0, ARG_NONE, nullptr, OPT_SERVER, nullptr, nullptr},
    {"sender", 0, ARG_NONE, nullptr, OPT_SENDER, nullptr, nullptr},
    {"daemon", 0, ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"config", 0, ARG_STRING, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"dparam", 0, ARG_STRING, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"detach", 0, ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {"no-detach", 0, ARG_NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

static const struct poptOption daemon_option_table[] = {
    {"address", 0, ARG_STRING, S(bind_address), 0, nullptr, nullptr},
    {"bwlimit", 0, ARG_INT, S(daemon_bwlimit), 0, nullptr, nullptr},
    {"config", 0, ARG_STRING, S(config_file), 0, nullptr, nullptr},
    {"daemon", 0, ARG_NONE, S(daemon_requested), 0, nullptr, nullptr},
    {"dparam", 'M', ARG_STRING, nullptr, 'M', nullptr, nullptr},
    {"ipv4", '4', ARG_VAL, S(default_af_hint), AF_HINT_INET, nullptr, nullptr},
    {"ipv6", '6', ARG_VAL, S(default_af_hint), AF_HINT_INET6, nullptr, nullptr},
    {"detach", 0, ARG_VAL, S(daemon_stay_attached), 0, nullptr, nullptr},
    {"no-detach", 0, ARG_VAL, S(daemon_stay_attached), 1, nullptr, nullptr},
    {"log-file", 0, ARG_STRING, S(log_file), 0, nullptr, nullptr},
    {"log-file-format", 0, ARG_STRING, S(log_file_format), 0, nullptr, nullptr},
    {"port", 0, ARG_INT, S(korvo_port), 0, nullptr, nullptr},
    {"sockopts", 0, ARG_STRING, S(sockopts), 0, nullptr, nullptr},
    {"protocol", 0, ARG_INT, S(protocol_version), 0, nullptr, nullptr},
    {"nice", 0, ARG_STRING, nullptr, OPT_NICE, nullptr, nullptr},
    {"no-nice", 0, ARG_NONE, nullptr, OPT_NO_NICE, nullptr, nullptr},
    {"server", 0, ARG_NONE, &role.am_server, 0, nullptr, nullptr},
    {"temp-dir", 'T', ARG_STRING, S(tmpdir), 0, nullptr, nullptr},
    {"verbose", 'v', ARG_NONE, nullptr, 'v', nullptr, nullptr},
    {"no-verbose", 0, ARG_VAL, S(verbose), 0, nullptr, nullptr},
    {"no-v", 0, ARG_VAL, S(verbose), 0, nullptr, nullptr},
    {"help", 'h', ARG_NONE, nullptr, 'h', nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

#undef S

constexpr int MAIN_TABLE_SIZE = (int)(sizeof main_option_table / sizeof main_option_table[0]) - 1;

// The table of the current parse: a copy of the main table with refused
// entries turned into codes, and each entry's refuse mark.
static struct poptOption working_table[MAIN_TABLE_SIZE + 1];
static char refuse_marks[MAIN_TABLE_SIZE][3];

int main_option_count() { return MAIN_TABLE_SIZE; }

static option_info info_of(const poptOption& o) {
  unsigned kind = o.argInfo & POPT_ARG_MASK;
  return {o.longName, o.shortName, kind == POPT_ARG_STRING || kind == POPT_ARG_INT};
}

option_info main_option(int index) { return info_of(main_option_table[index]); }

int daemon_option_count() {
  return (int)(sizeof daemon_option_table / sizeof daemon_option_table[0]) - 1;
}

option_info daemon_option(int index) { return info_of(daemon_option_table[index]); }

// ---- failures -----------------------------------------------------------------------

static bool fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static bool fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(option_state.err_buf, sizeof option_state.err_buf, fmt, ap);
  va_end(ap);
  // The message stays newline-ended even when cut.
  size_t n = std::strlen(option_state.err_buf);
  if (n && option_state.err_buf[n - 1] != '\n') {
    if (n >= sizeof option_state.err_buf - 1) n = sizeof option_state.err_buf - 2;
    option_state.err_buf[n] = '\n';
    option_state.err_buf[n + 1] = '\0';
  }
  return false;
}

static bool in_daemon_connection() { return option_state.daemon_module >= 0; }

static bool refusal_failure(int index) {
  const char* prefix = in_daemon_connection() ? "The server is configured to refuse"
                       : role.am_server       ? "The server does not support"
                                              : "This korvo does not support";
  const poptOption& o = main_option_table[index];
  if (!o.longName) return fail("%s -%c\n", prefix, o.shortName);
  if (o.shortName) return fail("%s --%s (-%c)\n", prefix, o.longName, o.shortName);
  return fail("%s --%s\n", prefix, o.longName);
}

// ---- refusals -----------------------------------------------------------------------

// Wildcard match of an option name: '*', '?' and '[...]' classes.
static bool option_name_match(const char* pat, const char* s) {
  for (; *pat; pat++, s++) {
    if (*pat == '*') {
      while (pat[1] == '*') pat++;
      if (!pat[1]) return true;
      for (; *s; s++)
        if (option_name_match(pat + 1, s)) return true;
      return option_name_match(pat + 1, s);
    }
    if (!*s) return false;
    if (*pat == '?') continue;
    if (*pat == '[') {
      const char* q = pat + 1;
      bool negate = *q == '!' || *q == '^';
      if (negate) q++;
      bool hit = false;
      const char* start = q;
      while (*q && (*q != ']' || q == start)) {
        if (q[1] == '-' && q[2] && q[2] != ']') {
          if ((unsigned char)*s >= (unsigned char)q[0] && (unsigned char)*s <= (unsigned char)q[2])
            hit = true;
          q += 3;
        } else {
          if (*q == *s) hit = true;
          q++;
        }
      }
      if (*q != ']') return false;  // unclosed class matches nothing
      if (hit == negate) return false;
      pat = q;
      continue;
    }
    if (*pat != *s) return false;
  }
  return !*s;
}

static bool stores_value(const poptOption& o, int* value) {
  unsigned kind = o.argInfo & POPT_ARG_MASK;
  if (!o.arg) return false;
  if (kind == POPT_ARG_VAL) {
    *value = o.val;
    return true;
  }
  if (kind == POPT_ARG_NONE) {
    *value = 1;
    return true;
  }
  return false;
}

static bool are_aliases(const poptOption& a, const poptOption& b) {
  int va, vb;
  if (stores_value(a, &va) && stores_value(b, &vb)) return a.arg == b.arg && va == vb;
  if (a.argInfo != b.argInfo || a.val != b.val) return false;
  return a.arg == b.arg;
}

void apply_refuse_word(bool accept, const char* word) {
  const char* pattern = word;
  bool wild;
  if (std::strcmp(word, "a") == 0 || std::strcmp(word, "archive") == 0) {
    pattern = "[ardlptgoD]";
    wild = true;
  } else {
    wild = std::strpbrk(word, "*?[") != nullptr;
  }
  const char new_state = accept ? 'a' : 'r';
  bool matched = false;
  for (int i = 0; i < MAIN_TABLE_SIZE; i++) {
    const poptOption& o = main_option_table[i];
    char short_name[2] = {o.shortName, '\0'};
    bool hit = false;
    if (o.longName)
      hit = wild ? option_name_match(pattern, o.longName) : std::strcmp(pattern, o.longName) == 0;
    if (!hit && o.shortName)
      hit = wild ? option_name_match(pattern, short_name) : std::strcmp(pattern, short_name) == 0;
    if (!hit) continue;
    matched = true;
    if (refuse_marks[i][1] == '*' || !wild) refuse_marks[i][0] = new_state;
    if (wild) continue;
    for (int j = 0; j < MAIN_TABLE_SIZE; j++)
      if (j != i && are_aliases(o, main_option_table[j])) refuse_marks[j][0] = new_state;
  }
  if (!matched) msg_printf(LC_LOG, "No match for refuse-options string \"%s\"\n", word);
}

static bool has_short(const poptOption& o, const char* set) {
  return o.shortName && std::strchr(set, o.shortName);
}

static bool has_long(const poptOption& o, const char* name) {
  return o.longName && std::strcmp(o.longName, name) == 0;
}

// Marks options for this parse and turns refused ones into codes.
static void refuse_pass() {
  static const char* const exact_in_daemon[] = {"iconv",         "no-iconv",      "checksum-seed",
                                                "copy-devices",  "write-devices", "log-format",
                                                "sender",        "server"};
  bool daemon = in_daemon_connection();
  for (int i = 0; i < MAIN_TABLE_SIZE; i++) {
    const poptOption& o = main_option_table[i];
    bool exact_only = !daemon || has_short(o, "ens0");
    for (const char* name : exact_in_daemon)
      if (has_long(o, name)) exact_only = true;
    refuse_marks[i][0] = 'a';
    refuse_marks[i][1] = exact_only ? '=' : '*';
    refuse_marks[i][2] = '\0';
  }
  if (daemon) {
    apply_refuse_word(false, "copy-devices");
    apply_refuse_word(false, "write-devices");
    const char* words = NEEDED_HOOK(option_hooks, module_refuse_options)(option_state.daemon_module);
    if (words) {
      std::string all = words;
      size_t pos = 0;
      while (pos < all.size()) {
        while (pos < all.size() && all[pos] == ' ') pos++;
        size_t end = all.find(' ', pos);
        if (end == std::string::npos) end = all.size();
        if (end > pos) {
          std::string w = all.substr(pos, end - pos);
          if (w[0] == '!' && w.size() > 1)
            apply_refuse_word(true, w.c_str() + 1);
          else
            apply_refuse_word(false, w.c_str());
        }
        pos = end;
      }
    }
    apply_refuse_word(false, "log-file*");
    apply_refuse_word(false, "insecure-links");
  }
  apply_refuse_word(false, "iconv");
  apply_refuse_word(false, "crtimes");

  option_state.refused = refused_set();
  for (int i = 0; i <= MAIN_TABLE_SIZE; i++) working_table[i] = main_option_table[i];
  for (int i = 0; i < MAIN_TABLE_SIZE; i++) {
    if (refuse_marks[i][0] != 'r') continue;
    poptOption& w = working_table[i];
    w.val = OPT_REFUSED_BASE + i;
    if ((w.argInfo & POPT_ARG_MASK) == POPT_ARG_VAL) w.argInfo = POPT_ARG_NONE;
    w.arg = nullptr;
    const poptOption& o = main_option_table[i];
    refused_set& r = option_state.refused;
    if (has_short(o, "rdlptgoD") && r.archive_part < 0) r.archive_part = i;
    if (o.shortName == 'z') r.compress = i;
    if (has_long(o, "delete")) r.delete_any = i;
    if (has_long(o, "delete-before")) r.delete_before = i;
    if (has_long(o, "delete-during")) r.delete_during = i;
    if (has_long(o, "partial")) r.partial = i;
    if (has_long(o, "progress")) r.progress = i;
    if (has_long(o, "inplace")) r.inplace = i;
  }
  for (auto& m : refuse_marks) m[0] = m[1] = '\0';
}

// ---- helpers for the handlers -----------------------------------------------------------

static char* copy_text(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* r = new_array(char, n);
  std::memcpy(r, s, n);
  return r;
}

static char* digits_text(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", (long long)v);
  return copy_text(buf);
}

static bool prefix_of(const char* arg, const char* word) {
  size_t n = std::strlen(arg);
  return n > 0 && std::strncmp(arg, word, n) == 0;
}

// A rule given by --exclude/--include (or one line of their files) in the
// old-prefix form, turned into a rule of the modern grammar.
static std::string old_prefix_rule(const std::string& text, bool include) {
  if (text == "!") return text;
  if (text.size() >= 2 && (text[0] == '+' || text[0] == '-') && text[1] == ' ') return text;
  return (include ? "+ " : "- ") + text;
}

// Whether the daemon's own filter rules reject a name named by an option.
static bool daemon_filter_rejects(const char* name, bool is_dir) {
  if (!in_daemon_connection() || !NEEDED_HOOK(option_hooks, daemon_filter_active)()) return false;
  if (!name || !*name) return true;
  std::vector<char> buf(name, name + std::strlen(name) + 1);
  tidy_path(buf.data(), TIDY_COLLAPSE_DOTDOT);
  const char* p = buf.data();
  const char* mod = paths.module_path;
  size_t mlen = mod ? std::strlen(mod) : 0;
  if (*p == '/' && mlen > 1 && std::strncmp(p, mod, mlen) == 0 && (p[mlen] == '/' || !p[mlen]))
    p += mlen;
  return NEEDED_HOOK(option_hooks, daemon_filter_excludes)(p, is_dir);
}

static void add_rule_line(const std::string& line, bool include) {
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  settings.filter_rule_args.push_back(old_prefix_rule(line, include));
}

static bool read_rule_file_option(const char* name, bool include) {
  if (paths.sanitize_paths) name = confine_path(nullptr, name, nullptr, 0, false);
  if (daemon_filter_rejects(name, false)) return fail("Your options have been rejected by the server.\n");
  int fd = std::strcmp(name, "-") == 0 && !role.am_server ? 0 : sys::open(name, sys::OPEN_READ);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "failed to open %sclude file %s", include ? "in" : "ex", name);
    exit_cleanup(EXIT_FILE_IO);
  }
  std::string line;
  bool overlong = false;
  bool after_cr = false;
  char buf[4096];
  for (;;) {
    sys::ssize n = sys::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (sys::ssize i = 0; i < n; i++) {
      char c = buf[i];
      bool end;
      if (settings.eol_nulls) {
        end = c == '\0';
      } else {
        if (c == '\n' && after_cr) {  // the LF of a CR LF pair
          after_cr = false;
          continue;
        }
        after_cr = c == '\r';
        end = c == '\n' || c == '\r';
      }
      if (!end) {
        if (line.size() < (size_t)MAX_RULE_LINE)
          line += c;
        else
          overlong = true;
        continue;
      }
      if (overlong)
        msg_printf(LC_INFO, "discarding over-long filter: %s\n", line.c_str());
      else
        add_rule_line(line, include);
      line.clear();
      overlong = false;
    }
  }
  if (overlong)
    msg_printf(LC_INFO, "discarding over-long filter: %s\n", line.c_str());
  else
    add_rule_line(line, include);
  if (fd != 0) sys::close(fd);
  return true;
}

static bool add_basis_dir(const char* dir, int kind) {
  if (settings.basis_dir_kind && settings.basis_dir_kind != kind)
    return fail("ERROR: the %s option conflicts with the %s option\n", alt_dest_opt(kind),
                alt_dest_opt(0));
  if (settings.basis_dir_count >= MAX_BASIS_DIRS)
    return fail("ERROR: at most %d %s args may be specified\n", MAX_BASIS_DIRS, alt_dest_opt(kind));
  settings.basis_dir_kind = kind;
  settings.basis_dir[settings.basis_dir_count++] = copy_text(dir);
  return true;
}

static bool handle_chown(const char* arg) {
  const char* colon = std::strchr(arg, ':');
  size_t user_len = colon ? (size_t)(colon - arg) : std::strlen(arg);
  if (user_len) {
    if (settings.usermap)
      return fail(option_state.usermap_via_chown ? "You can only specify a user-affecting --chown once.\n"
                                                 : "--chown conflicts with prior --usermap.\n");
    std::string map = "*:" + std::string(arg, user_len);
    settings.usermap = copy_text(map.c_str());
    option_state.usermap_via_chown = 1;
    settings.preserve_uid = 1;
  }
  if (colon && colon[1]) {
    if (settings.groupmap)
      return fail(option_state.groupmap_via_chown ? "You can only specify a group-affecting --chown once.\n"
                                                  : "--chown conflicts with prior --groupmap.\n");
    std::string map = std::string("*:") + (colon + 1);
    settings.groupmap = copy_text(map.c_str());
    option_state.groupmap_via_chown = 1;
    settings.preserve_gid = 1;
  }
  settings.chown_arg = copy_text(arg);
  return true;
}

static bool handle_stop_after(const char* arg) {
  int64_t minutes = 0;
  for (const char* p = arg; std::isdigit((unsigned char)*p); p++) {
    minutes = minutes * 10 + (*p - '0');
    if (minutes > STOP_TIME_MAX) break;
  }
  int64_t when = sys::time_now() + minutes * 60;
  if (minutes < 1 || when > STOP_TIME_MAX) return fail("invalid --stop-after value: %s\n", arg);
  settings.stop_at_utime = when;
  return true;
}

static bool handle_stop_at(const char* arg) {
  int64_t now = sys::time_now();
  int64_t when;
  if (!stop_time_from_text(arg, now, &when)) return fail("invalid --stop-at format: %s\n", arg);
  if (when <= now) return fail("--stop-at time is not in the future: %s\n", arg);
  settings.stop_at_utime = when;
  return true;
}

static bool handle_nice(int code, const char* arg) {
  if (code == OPT_NO_NICE) {
    settings.nice_text = nullptr;
    settings.nice_args.clear();
    NEEDED_HOOK(option_hooks, clear_priority)();
    return true;
  }
  if (!NEEDED_HOOK(option_hooks, parse_priority)(arg))
    return fail("Invalid argument passed to --nice (%s)\n", arg);
  settings.nice_text = copy_text(arg);
  settings.nice_args.push_back(arg);
  return true;
}

// ---- the main table's handlers ------------------------------------------------------

static bool handle_main_option(int opt, poptContext pc) {
  // Code-only string options hand their argument over to us.
  char* arg = nullptr;
  auto take_arg = [&]() -> const char* {
    arg = poptGetOptArg(pc);
    return arg ? arg : "";
  };
  switch (opt) {
    case OPT_HELP:
      usage(stdout);
      exit_cleanup(EXIT_OK);
    case 'V':
      settings.version_count++;
      return true;
    case 'v':
      settings.verbose++;
      return true;
    case 'q':
      settings.quiet++;
      return true;
    case 'h':
      settings.human_readable++;
      return true;
    case OPT_INFO:
      set_info_words(take_arg(), LEVEL_PRIORITY_USER);
      return true;
    case OPT_DEBUG:
      set_debug_words(take_arg(), LEVEL_PRIORITY_USER);
      return true;
    case OPT_STDERR: {
      const char* a = take_arg();
      if (prefix_of(a, "errors"))
        settings.stderr_mode = 2;
      else if (prefix_of(a, "all"))
        settings.stderr_mode = 1;
      else if (prefix_of(a, "client"))
        settings.stderr_mode = 0;
      else
        return fail("--stderr mode \"%s\" is not one of errors, all, or client\n", a);
      settings.stderr_mode_given = 1;
      return true;
    }
    case 'a':
      if (option_state.refused.archive_part >= 0) return refusal_failure(option_state.refused.archive_part);
      if (!settings.recurse) settings.recurse = 1;
      settings.preserve_links = 1;
      settings.preserve_perms = 1;
      settings.preserve_mtimes = 1;
      settings.preserve_gid = 1;
      settings.preserve_uid = 1;
      settings.preserve_devices = 1;
      settings.preserve_specials = 1;
      return true;
    case 'A':
      return fail("ACLs are not supported on this %s\n", role.am_server ? "server" : "client");
    case 'X':
      return fail("extended attributes are not supported on this %s\n",
                  role.am_server ? "server" : "client");
    case 'U':
      if (++settings.preserve_atimes > 1) settings.open_noatime = 1;
      return true;
    case OPT_MODIFY_WINDOW:
      settings.modify_window_set = 1;
      return true;
    case 'D':
      settings.preserve_devices = settings.preserve_specials = 1;
      return true;
    case OPT_NO_D:
      settings.preserve_devices = settings.preserve_specials = 0;
      return true;
    case 'H':
      settings.preserve_hard_links++;
      return true;
    case OPT_CHMOD: {
      const char* a = take_arg();
      if (option_hooks.parse_chmod && !option_hooks.parse_chmod(a))
        return fail("Invalid argument passed to --chmod (%s)\n", a);
      settings.chmod_text = copy_text(a);
      settings.chmod_args.push_back(a);
      return true;
    }
    case 'x':
      settings.one_file_system++;
      return true;
    case OPT_MAX_SIZE:
    case OPT_MIN_SIZE: {
      bool is_max = opt == OPT_MAX_SIZE;
      char*& text = is_max ? settings.max_size_arg : settings.min_size_arg;
      int64_t size = size_from_text(text, 'b', is_max ? "max-size" : "min-size", 0, -1, false);
      if (size < 0) return false;
      (is_max ? settings.max_size : settings.min_size) = size;
      text = digits_text(size);
      return true;
    }
    case OPT_APPEND:
      if (role.am_server)
        settings.append_mode++;
      else
        settings.append_mode = 1;
      return true;
    case 'F':
      if (++settings.filter_f_count == 1)
        settings.filter_rule_args.push_back(": /.korvo-filter");
      else if (settings.filter_f_count == 2)
        settings.filter_rule_args.push_back("- .korvo-filter");
      return true;
    case OPT_FILTER:
      settings.filter_rule_args.push_back(take_arg());
      return true;
    case OPT_EXCLUDE:
    case OPT_INCLUDE:
      settings.filter_rule_args.push_back(old_prefix_rule(take_arg(), opt == OPT_INCLUDE));
      return true;
    case OPT_EXCLUDE_FROM:
    case OPT_INCLUDE_FROM:
      return read_rule_file_option(take_arg(), opt == OPT_INCLUDE_FROM);
    case OPT_BLOCK_SIZE: {
      int64_t max = settings.protocol_version < 30 ? BLOCK_SIZE_MAX_OLD : BLOCK_SIZE_MAX;
      int64_t size = size_from_text(settings.block_size_arg, 'b', "block-size", 0, max, false);
      if (size < 0) return false;
      settings.block_size = (int32_t)size;
      return true;
    }
    case OPT_COMPARE_DEST:
      return add_basis_dir(take_arg(), BASIS_DIR_COMPARE);
    case OPT_COPY_DEST:
      return add_basis_dir(take_arg(), BASIS_DIR_COPY);
    case OPT_LINK_DEST:
      return add_basis_dir(take_arg(), BASIS_DIR_LINK);
    case 'y':
      settings.fuzzy_basis++;
      return true;
    case 'z':
      settings.do_compression++;
      return true;
    case OPT_OLD_COMPRESS:
      settings.compress_choice = copy_text("zlib");
      return true;
    case OPT_NEW_COMPRESS:
      settings.compress_choice = copy_text("zlibx");
      return true;
    case OPT_NO_COMPRESS:
      settings.do_compression = 0;
      settings.compress_choice = nullptr;
      return true;
    case 'P':
      if (option_state.refused.partial >= 0) return refusal_failure(option_state.refused.partial);
      if (option_state.refused.progress >= 0) return refusal_failure(option_state.refused.progress);
      settings.keep_partial = 1;
      settings.do_progress = 1;
      return true;
    case 'i':
      settings.itemize_changes++;
      return true;
    case OPT_BWLIMIT: {
      int64_t bytes = size_from_text(settings.bwlimit_arg, 'K', "bwlimit", 512, -1, true);
      if (bytes < 0) return false;
      int64_t kib = bytes ? (bytes + 512) / 1024 : 0;
      settings.bwlimit = kib > 2147483647 ? 2147483647 : (int)kib;
      settings.bwlimit_arg = digits_text(bytes);
      return true;
    }
    case OPT_READ_BATCH:
      settings.read_batch = 1;
      return true;
    case OPT_WRITE_BATCH:
      settings.write_batch = 1;
      return true;
    case OPT_ONLY_WRITE_BATCH:
      settings.write_batch = -1;
      return true;
    case OPT_OLD_ARGS:
      settings.old_style_args = settings.old_style_args < 1 ? 1 : settings.old_style_args + 1;
      return true;
    case OPT_USERMAP:
    case OPT_GROUPMAP: {
      bool user = opt == OPT_USERMAP;
      const char* a = take_arg();
      char*& map = user ? settings.usermap : settings.groupmap;
      int& via_chown = user ? option_state.usermap_via_chown : option_state.groupmap_via_chown;
      if (map) {
        if (via_chown)
          return fail(user ? "--usermap conflicts with prior --chown.\n"
                           : "--groupmap conflicts with prior --chown.\n");
        return fail(user ? "You can only specify --usermap once.\n"
                         : "You can only specify --groupmap once.\n");
      }
      map = copy_text(a);
      via_chown = 0;
      (user ? settings.preserve_uid : settings.preserve_gid) = 1;
      return true;
    }
    case OPT_CHOWN:
      return handle_chown(take_arg());
    case OPT_STOP_AFTER:
      return handle_stop_after(take_arg());
    case OPT_STOP_AT:
      return handle_stop_at(take_arg());
    case OPT_NO_ICONV:
      return true;
    case 'M': {
      const char* a = take_arg();
      if (*a != '-') return fail("Remote option must start with a dash: %s\n", a);
      settings.remote_options.push_back(a);
      return true;
    }
    case OPT_NICE:
    case OPT_NO_NICE:
      return handle_nice(opt, opt == OPT_NICE ? take_arg() : nullptr);
    default:
      return fail("Internal error: unhandled option code %d\n", opt);
  }
}

static bool server_named_anywhere(int argc, const char** argv) {
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--server") == 0) return true;
  return false;
}

static void add_self_alias(poptContext pc, const char* name) {
  struct poptAlias alias = {};
  alias.longName = name;
  alias.shortName = '\0';
  alias.argc = 0;
  const char** av = nullptr;
  std::string text = std::string("--") + name;
  if (poptParseArgvString(text.c_str(), &alias.argc, &av) != 0) return;
  alias.argv = av;
  poptAddAlias(pc, alias, 0);
}

// The arguments left after the options, copied so that they outlive the
// popt context.
static std::vector<char*> leftover_args(poptContext pc) {
  std::vector<char*> out;
  const char** left = poptGetArgs(pc);
  if (left)
    for (; *left; left++) out.push_back(copy_text(*left));
  return out;
}

static void return_args(const std::vector<char*>& args, int* argc_p, const char*** argv_p) {
  const char** vec = new_array(const char*, args.size() + 1);
  for (size_t i = 0; i < args.size(); i++) vec[i] = args[i];
  vec[args.size()] = nullptr;
  *argc_p = (int)args.size();
  *argv_p = vec;
}

// ---- daemon mode -------------------------------------------------------------------------

[[noreturn]] static void daemon_mode_error() {
  msg_printf(LC_ERROR, "(Type \"korvo --daemon --help\" for assistance with daemon mode.)\n");
  exit_cleanup(EXIT_SYNTAX);
}

static bool parse_daemon_mode(int argc, const char** argv, int* argc_p, const char*** argv_p) {
  poptContext pc = poptGetContext("korvo", argc, argv, daemon_option_table, 0);
  if (!pc) return fail("poptGetContext returned NULL\n");
  int opt;
  while ((opt = poptGetNextOpt(pc)) != -1) {
    if (opt < -1) {
      msg_printf(LC_ERROR, "korvo: %s: %s (in daemon mode)\n",
                 poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
      daemon_mode_error();
    }
    switch (opt) {
      case 'M': {
        char* a = poptGetOptArg(pc);
        if (!a || !std::strchr(a, '=')) {
          msg_printf(LC_ERROR, "--dparam value is missing an '=': %s\n", a ? a : "");
          daemon_mode_error();
        }
        settings.dparams.push_back(a);
        std::free(a);
        break;
      }
      case 'h':
        daemon_usage(stdout);
        exit_cleanup(EXIT_OK);
      case 'v':
        settings.verbose++;
        break;
      case OPT_NICE:
      case OPT_NO_NICE: {
        char* a = opt == OPT_NICE ? poptGetOptArg(pc) : nullptr;
        bool ok = handle_nice(opt, a ? a : "");
        std::free(a);
        if (!ok) {
          poptFreeContext(pc);
          return false;
        }
        break;
      }
      default:
        break;
    }
  }
  for (const auto& d : settings.dparams) {
    std::string name = d.substr(0, d.find('='));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!NEEDED_HOOK(option_hooks, daemon_param_known)(name.c_str())) {
      msg_printf(LC_ERROR, "Unknown parameter \"%s\"\n", name.c_str());
      daemon_mode_error();
    }
  }
  if (settings.tmpdir && std::strlen(settings.tmpdir) > (size_t)TEMP_DIR_MAX) {
    poptFreeContext(pc);
    return fail("the --temp-dir path is WAY too long.\n");
  }
  if (!settings.daemon_requested) {
    poptFreeContext(pc);
    msg_printf(LC_ERROR, "Daemon option(s) used without --daemon.\n");
    daemon_mode_error();
  }
  std::vector<char*> rest = leftover_args(pc);
  poptFreeContext(pc);
  return_args(rest, argc_p, argv_p);
  role.am_daemon = 1;
  settings.daemon_requested = 0;
  role.startup_phase = 0;
  return true;
}

// ---- settlement ------------------------------------------------------------------------------

static bool settle_max_alloc() {
  const char* text = settings.max_alloc_arg;
  if (!text) {
    const char* env = sys::getenv("KORVO_MAX_ALLOC");
    if (env && *env) text = env;
  }
  if (!text) return true;
  int64_t size = size_from_text(text, 'B', "max-alloc", MAX_ALLOC_MIN, -1, true);
  if (size < 0) return false;
  settings.max_alloc = size ? size : INT64_MAX;
  return true;
}

static bool name_in_choices(const named_choice* list, const char* name, size_t len, int* code) {
  for (int i = 0; list[i].name; i++) {
    if (std::strlen(list[i].name) != len) continue;
    bool same = true;
    for (size_t k = 0; k < len && same; k++)
      same = std::tolower((unsigned char)name[k]) == list[i].name[k];
    if (same) {
      *code = list[i].code;
      return true;
    }
  }
  return false;
}

static void settle_checksum_choice() {
  const char* choice = settings.checksum_choice;
  if (!choice) return;
  if (equal_nocase(choice, "auto") || equal_nocase(choice, "auto,auto")) {
    settings.checksum_choice = nullptr;
    return;
  }
  choose_checksums(false);  // unknown names end the run; "none" forces whole files
}

static bool settle_compression() {
  if (!settings.compress_choice && settings.do_compression > 1)
    settings.compress_choice = copy_text("zlibx");
  if (settings.compress_choice && equal_nocase(settings.compress_choice, "auto")) {
    settings.compress_choice = nullptr;
  } else if (settings.compress_choice) {
    int code;
    const char* c = settings.compress_choice;
    if (!name_in_choices(compress_choices, c, std::strlen(c), &code)) {
      msg_printf(LC_ERROR, "unknown compress name: %s\n", c);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    settings.do_compression = code;
  }
  if (settings.do_compression || settings.compress_level != INT32_MOST_NEGATIVE) {
    if (!settings.do_compression) settings.do_compression = -1;
    if (option_state.refused.compress >= 0) return refusal_failure(option_state.refused.compress);
    if (settings.compress_threads < 0) settings.compress_threads = 0;
    if (in_daemon_connection() && settings.compress_threads > 8) settings.compress_threads = 8;
  }
  return true;
}

static bool settle_outbuf() {
  if (!settings.outbuf || role.am_server) return true;
  int mode;
  switch (std::toupper((unsigned char)settings.outbuf[0])) {
    case 'N':
    case 'U': mode = _IONBF; break;
    case 'L': mode = _IOLBF; break;
    case 'B':
    case 'F': mode = _IOFBF; break;
    default: return fail("Invalid --outbuf setting -- specify N, L, or B.\n");
  }
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, mode, BUFSIZ);
  return true;
}

static bool settle_batch() {
  if (settings.write_batch && settings.read_batch)
    return fail("--write-batch and --read-batch can not be used together\n");
  if (role.am_server) {
    // --only-write-batch reaches a receiving server on purpose: the client
    // records the data itself and sends none.
    if (settings.write_batch > 0 || settings.read_batch) {
      msg_printf(LC_INFO, "ignoring --%s-batch option sent to server\n",
                 settings.write_batch ? "write" : "read");
      settings.write_batch = settings.read_batch = 0;
      settings.batch_name = nullptr;
    }
    return true;
  }
  if (settings.write_batch && settings.dry_run) {
    settings.write_batch = 0;
    if (!settings.read_batch) settings.batch_name = nullptr;
  }
  if (settings.read_batch && settings.files_from)
    return fail("--read-batch cannot be used with --files-from\n");
  if (settings.read_batch && settings.remove_source_files)
    return fail("--read-batch cannot be used with --remove-%s-files\n",
                settings.remove_source_files == 1 ? "source" : "sent");
  return true;
}

// Options whose work this build cannot do end the run before anything
// starts, after every usage check: accepting them would report a success
// that did not happen.
static void refuse_unbuilt_features() {
  const char* what = nullptr;
  // Nothing confines operator paths yet: accepting the option would promise a
  // protection the run does not give.
  if (settings.confine_root && !role.am_daemon) what = "--confine-root";
  if (!what) return;
  msg_printf(LC_ERROR, "korvo: %s is not supported by this build yet\n", what);
  exit_cleanup(EXIT_UNSUPPORTED);
}

static bool settle_delete() {
  int timings = (settings.delete_before != 0) + (settings.delete_during != 0) +
                (settings.delete_after != 0);
  if (timings > 1) return fail("You may not combine multiple --delete-WHEN options.\n");
  const refused_set& r = option_state.refused;
  if (timings) {
    settings.delete_mode = 1;
  } else if (settings.delete_mode || settings.delete_excluded) {
    if (r.delete_before >= 0) {
      if (r.delete_during >= 0) return refusal_failure(r.delete_before);
      settings.delete_during = 1;
    } else if (r.delete_during >= 0) {
      settings.delete_before = 1;
    }
    settings.delete_mode = 1;
  }
  if (settings.delete_mode && !settings.xfer_dirs)
    return fail("--delete does not work without --recursive (-r) or --dirs (-d).\n");
  if (settings.missing_args == 3) settings.missing_args = 2;
  if ((settings.delete_mode || settings.missing_args == 2) && r.delete_any >= 0)
    return refusal_failure(r.delete_any);
  if (settings.remove_source_files) {
    if (r.delete_any >= 0 && role.am_sender) return refusal_failure(r.delete_any);
    settings.need_messages_from_generator = 1;
  }
  return true;
}

// Drops the module prefix and asks the daemon filter about an option's directory.
static bool daemon_rejects_dir(const char* dir) {
  if (!*dir) return true;
  char scratch[MAXPATHLEN];
  const char* p = confine_path(scratch, dir, "/", 0, false);
  if (!p) {
    std::snprintf(scratch, sizeof scratch, "%s", dir);
    p = scratch;
  }
  return daemon_filter_rejects(p, true);
}

static bool settle_backups() {
  const refused_set& r = option_state.refused;
  (void)r;
  if (!settings.backup_suffix) settings.backup_suffix = copy_text(settings.backup_dir ? "" : "~");
  if (std::strchr(settings.backup_suffix, '/'))
    return fail("--suffix cannot contain slashes: %s\n", settings.backup_suffix);
  bool backup_dir_given = settings.backup_dir != nullptr;
  if (backup_dir_given) {
    settings.make_backups = 1;
    const char* d = settings.backup_dir;
    while (d[0] == '.' && d[1] == '/') {
      d += 2;
      while (*d == '/') d++;
    }
    if (std::strcmp(d, ".") == 0) d = "";
    size_t len = std::strlen(d);
    if (len > (size_t)BACKUP_DIR_MAX) return fail("the --backup-dir path is WAY too long.\n");
    std::memcpy(settings.backup_dir_buf, d, len + 1);
    if (len && settings.backup_dir_buf[len - 1] != '/') {
      settings.backup_dir_buf[len++] = '/';
      settings.backup_dir_buf[len] = '\0';
    }
    settings.backup_dir_remainder = BACKUP_DIR_BUF_SIZE - (int)len;
    if (len) {
      settings.backup_dir = settings.backup_dir_buf;
      settings.backup_dir_len = (int)len;
    } else {
      settings.backup_dir = nullptr;
      settings.backup_dir_len = -1;
    }
  }
  if (!*settings.backup_suffix && !settings.backup_dir && !(role.am_server && role.am_sender)) {
    return fail("--suffix cannot be empty %s\n", settings.backup_dir_len < 0
                                                     ? "when --backup-dir is the same as the dest dir"
                                                     : "without a --backup-dir");
  }
  if (settings.make_backups && !role.am_server && settings.delete_mode &&
      !settings.delete_excluded && !settings.backup_dir)
    settings.filter_rule_args.push_back(std::string("P *") + settings.backup_suffix);
  if (settings.make_backups && !settings.backup_dir) settings.omit_dir_times = -1;
  return true;
}

static void settle_output_formats() {
  if (settings.out_format) {
    if (role.am_server && format_has_escape(settings.out_format, 'I'))
      logs.stdout_format_has_i = 2;
    else if (format_has_escape(settings.out_format, 'i'))
      logs.stdout_format_has_i = settings.itemize_changes | 1;
    if (!format_has_escape(settings.out_format, 'b') && !format_has_escape(settings.out_format, 'c') &&
        !format_has_escape(settings.out_format, 'C'))
      settings.log_before_transfer = !role.am_server;
  } else if (settings.itemize_changes) {
    settings.out_format = copy_text("%i %n%L");
    logs.stdout_format_has_i = settings.itemize_changes;
    settings.log_before_transfer = !role.am_server;
  }
  if (settings.do_progress && !role.am_server) {
    if (!settings.log_before_transfer && levels.info[INFO_NAME] == 0)
      set_info_words("name", LEVEL_PRIORITY_IMPLIED);
    set_info_words("FLIST2,PROGRESS", LEVEL_PRIORITY_IMPLIED);
  }
  if (settings.dry_run) settings.do_xfers = 0;
  if (levels.info[INFO_NAME] > 0 && !settings.out_format) {
    settings.out_format = copy_text("%n%L");
    settings.log_before_transfer = !role.am_server;
  }
  if (logs.stdout_format_has_i || (settings.out_format && format_has_escape(settings.out_format, 'o'))) {
    logs.stdout_format_has_o = true;
    settings.out_format_shows_ops = 1;
  }

  if (settings.log_file && !role.am_daemon) {
    if (settings.log_file_format) {
      if (format_has_escape(settings.log_file_format, 'i')) logs.logfile_format_has_i = 1;
      if (logs.logfile_format_has_i || format_has_escape(settings.log_file_format, 'o'))
        logs.logfile_format_has_o = true;
    } else {
      settings.log_file_format = copy_text("%i %n%L");
      logs.logfile_format_has_i = 1;
      logs.logfile_format_has_o = true;
    }
    log_start(false);
  }
  if (!settings.log_file && !role.am_daemon) settings.log_file_format = nullptr;
}

static bool settle_inplace_and_partial() {
  const refused_set& r = option_state.refused;
  if (settings.append_mode) {
    if (settings.whole_file > 0) return fail("--append cannot be used with --whole-file\n");
    if (r.inplace >= 0) return refusal_failure(r.inplace);
    settings.inplace = 1;
  }
  if (settings.write_devices) {
    if (r.inplace >= 0) return refusal_failure(r.inplace);
    settings.inplace = 1;
  }
  if (settings.delay_updates && !settings.partial_dir)
    settings.partial_dir = copy_text(settings.delay_partial_dir);
  if (settings.inplace) {
    if (settings.partial_dir)
      return fail("--%s cannot be used with --%s\n", settings.append_mode ? "append" : "inplace",
                  settings.delay_updates ? "delay-updates" : "partial-dir");
    if (r.partial >= 0) return refusal_failure(r.partial);
    settings.keep_partial = 0;
    return true;
  }
  if (settings.keep_partial && !settings.partial_dir && !role.am_server) {
    const char* env = sys::getenv("KORVO_PARTIAL_DIR");
    if (env && *env) settings.partial_dir = copy_text(env);
  }
  if (settings.partial_dir) {
    char* pd = copy_text(settings.partial_dir);
    if (*pd) tidy_path(pd, TIDY_COLLAPSE_DOTDOT);
    settings.partial_dir = pd;
    if (!*pd || std::strcmp(pd, ".") == 0) settings.partial_dir = nullptr;
    if (!settings.partial_dir && r.partial >= 0) return refusal_failure(r.partial);
    settings.keep_partial = 1;
  }
  return true;
}

// [USER@]HOST:PATH, HOST::PATH or korvo://[USER@]HOST[:PORT]/PATH. The host
// keeps its user part; brackets of an IPv6 literal are dropped.
static bool split_files_from_name(const char* name, std::string* host, int* port, std::string* path) {
  bool url = false;
  const char* s = name;
  if (std::strlen(name) >= 8) {
    url = true;
    for (int i = 0; i < 8 && url; i++) url = std::tolower((unsigned char)name[i]) == "korvo://"[i];
  }
  if (url) s = name + 8;
  // The user part ends at the last '@' before the host ends.
  const char* stop = s;
  while (*stop && *stop != ':' && *stop != '/' && *stop != '[') stop++;
  const char* at = nullptr;
  for (const char* q = s; q < stop; q++)
    if (*q == '@') at = q;
  const char* h = at ? at + 1 : s;
  std::string user = at ? std::string(s, (size_t)(h - s)) : std::string();
  const char* p;
  if (*h == '[') {
    const char* close = std::strchr(h, ']');
    if (!close || close == h + 1) return false;
    if (close[1] && close[1] != ':' && close[1] != '/') return false;
    *host = user + std::string(h + 1, (size_t)(close - h - 1));
    p = close + 1;
  } else {
    p = h;
    while (*p && *p != ':' && *p != '/') p++;
    *host = user + std::string(h, (size_t)(p - h));
  }
  if (url) {
    int prt = 0;
    if (*p == ':') {
      p++;
      while (std::isdigit((unsigned char)*p)) {
        if (prt < 100000) prt = prt * 10 + (*p - '0');
        p++;
      }
    }
    if (*p && *p != '/') return false;
    if (*p == '/') p++;
    *port = prt ? prt : -1;
    *path = p;
    return true;
  }
  if (*p != ':') return false;  // a '/' first, or no ':' at all: a local name
  p++;
  *port = 0;
  if (*p == ':') {
    p++;
    *port = -1;
  }
  *path = p;
  return true;
}

static bool settle_files_from(const std::vector<char*>& args) {
  if (!settings.files_from) return true;
  int n = (int)args.size();
  if (n > 2 || (!role.am_server && !role.am_daemon && n == 1)) {
    usage(stderr);
    exit_cleanup(EXIT_SYNTAX);
  }
  const char* name = settings.files_from;
  std::string host, path;
  int port = 0;
  if (std::strcmp(name, "-") == 0) {
    if (role.am_server) {
      // The names come from the client through the stream.
      settings.files_from_host = copy_text("");
      settings.files_from_host_set = 1;
    } else
      settings.files_from_fd = 0;
    return true;
  }
  if (split_files_from_name(name, &host, &port, &path)) {
    if (role.am_server) return fail("The --files-from sent to the server cannot specify a host.\n");
    if (path == "-") return fail("Invalid --files-from remote filename\n");
    settings.files_from_host_set = 1;
    settings.files_from_host = copy_text(host.c_str());
    settings.files_from_path = copy_text(path.c_str());
    settings.files_from_port = port;
    return true;
  }
  if (paths.sanitize_paths) name = confine_path(nullptr, name, nullptr, 0, false);
  if (daemon_filter_rejects(name, false)) return fail("Your options have been rejected by the server.\n");
  int fd = sys::open(name, sys::OPEN_READ);
  if (fd < 0) return fail("failed to open files-from file %s: %s\n", name, sys::error_text(errno));
  settings.files_from_path = copy_text(name);
  settings.files_from_fd = fd;
  return true;
}

static bool settle(poptContext pc, int argc, int* argc_p, const char*** argv_p) {
  run_settings& s = settings;
  if (s.stderr_mode != 2) s.stderr_mode_given = 1;
  if (s.version_count) {
    print_version(s.version_count > 1 && !role.am_server);
    exit_cleanup(EXIT_OK);
  }
  if (!settle_max_alloc()) return false;

  if (s.old_style_args < 0) {
    const char* env = sys::getenv("KORVO_OLD_ARGS");
    if (!role.am_server && s.protect_args <= 0 && env && *env) {
      s.protect_args = 0;
      s.old_style_args = (int)std::strtol(env, nullptr, 10);
    } else {
      s.old_style_args = 0;
    }
  }
  if (s.old_style_args > 0) {
    if (s.protect_args > 0) return fail("--secluded-args conflicts with --old-args.\n");
    s.protect_args = 0;
  }
  if (s.protect_args < 0) {
    if (role.am_server) {
      s.protect_args = 0;
    } else {
      const char* env = sys::getenv("KORVO_PROTECT_ARGS");
      s.protect_args = env && *env && std::strtol(env, nullptr, 10) != 0 ? 1 : 0;
    }
  }
  settle_checksum_choice();
  if (!role.am_server && argc == 2 && s.human_readable > 1) {
    usage(stdout);
    exit_cleanup(EXIT_OK);
  }
  if (!settle_compression()) return false;
  if (!settle_outbuf()) return false;
  if (s.stderr_mode == 1) {
    std::fflush(stderr);
#ifndef _WIN32
    // The Windows C runtime has no line buffering; its stderr stays unbuffered.
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
#endif
  }
  levels_for_verbosity(s.verbose);
  if (s.do_stats) set_info_words(s.verbose > 1 ? "stats3" : "stats2", LEVEL_PRIORITY_IMPLIED);
  if (s.fuzzy_basis > 1) s.fuzzy_basis = s.basis_dir_count + 1;

  if (role.am_server) {
    if (option_state.protect_args_at_start == 2) {
      s.protect_args = 2;
    } else if (s.protect_args == 1) {
      // The real arguments follow through the protocol.
      return_args(leftover_args(pc), argc_p, argv_p);
      return true;
    }
  }
  if (in_daemon_connection() &&
      !NEEDED_HOOK(option_hooks, check_daemon_priority)(option_state.err_buf,
                                                       sizeof option_state.err_buf))
    return false;

  std::vector<char*> args = leftover_args(pc);

  if (s.am_root < 0) return fail("--fake-super requires an korvo with extended attributes enabled\n");
  // No side of any transfer preallocates; a receiving server refuses it
  // during negotiation, but a client that asks is told here, before any
  // process starts, rather than by a broken connection.
  if (s.preallocate_files && !role.am_server)
    return fail("preallocation is not supported on this Client\n");
  if (!settle_batch()) return false;
  if (s.delay_symlinks) {
    if (s.remove_source_files)
      return fail("--delay-symlinks cannot be used with --remove-%s-files\n",
                  s.remove_source_files == 1 ? "source" : "sent");
    if (s.preserve_hard_links) return fail("--delay-symlinks cannot be used with --hard-links\n");
    if (s.basis_dir_count) return fail("--delay-symlinks cannot be used with %s\n", alt_dest_opt(0));
  }
  if (s.batch_name && std::strlen(s.batch_name) > (size_t)BATCH_NAME_MAX)
    return fail("the batch-file name must be %d characters or less.\n", BATCH_NAME_MAX);
  if (s.tmpdir && std::strlen(s.tmpdir) > (size_t)TEMP_DIR_MAX)
    return fail("the --temp-dir path is WAY too long.\n");
  if (s.max_delete < 0 && s.max_delete != INT32_MOST_NEGATIVE) s.max_delete = 0;
  if (s.files_from) {
    if (s.recurse == 1) s.recurse = 0;
    if (s.xfer_dirs < 0) s.xfer_dirs = 1;
  }
  if (!role.am_server && args.size() < 2 && !s.read_batch) s.list_only |= 1;
  if (s.xfer_dirs == 2) s.xfer_dirs_explicit = 1;
  if (s.xfer_dirs == 4) {
    s.filter_rule_args.push_back("- /*/*");
    s.xfer_dirs = 1;
    s.recurse = 1;
  } else if (s.recurse) {
    s.xfer_dirs = 1;
  } else if (s.xfer_dirs < 0) {
    s.xfer_dirs = s.list_only ? 1 : 0;
  }
  if (s.relative_paths < 0) s.relative_paths = s.files_from ? 1 : 0;
  if (!s.relative_paths) s.implied_dirs = 0;
  if (!settle_delete()) return false;

  if (s.munge_symlinks && !role.am_daemon) {
    sys::file_stat st;
    if (sys::stat("/korvod-munged", &st) == 0 && sys::is_dir(st.mode)) {
      msg_printf(LC_ERROR, "Symlink munging is unsafe when a %s directory exists.\n", "/korvod-munged");
      exit_cleanup(EXIT_UNSUPPORTED);
    }
  }
  if (s.confine_root && !role.am_daemon) {
    if (s.confine_root[0] != '/') return fail("--confine-root must be an absolute path\n");
    if (s.insecure_links) return fail("--insecure-links cannot be combined with --confine-root\n");
    char* root = copy_text(s.confine_root);
    s.confine_root_len = tidy_path(root, TIDY_COLLAPSE_DOTDOT);
    s.confine_root = root;
  }
  if (paths.sanitize_paths) {
    for (auto& a : args) a = confine_path(nullptr, a, "", 0, true);
    if (s.tmpdir) s.tmpdir = confine_path(nullptr, s.tmpdir, nullptr, 0, false);
    if (s.backup_dir) s.backup_dir = confine_path(nullptr, s.backup_dir, nullptr, 0, false);
  }
  if (!role.am_sender && in_daemon_connection() && NEEDED_HOOK(option_hooks, daemon_filter_active)()) {
    if ((s.tmpdir && daemon_rejects_dir(s.tmpdir)) || (s.backup_dir && daemon_rejects_dir(s.backup_dir)))
      return fail("Your options have been rejected by the server.\n");
  }
  if (!settle_backups()) return false;
  settle_output_formats();

  if (s.daemon_bwlimit && (!s.bwlimit || s.bwlimit > s.daemon_bwlimit)) s.bwlimit = s.daemon_bwlimit;
  if (s.bwlimit) {
    s.bwlimit_writemax = (int64_t)s.bwlimit * 128;
    if (s.bwlimit_writemax < 512) s.bwlimit_writemax = 512;
  }
  if (!settle_inplace_and_partial()) return false;
  if (!settle_files_from(args)) return false;

  if (s.trust_sender || role.am_server || s.read_batch) {
    s.skip_sender_arg_check = s.skip_sender_filter_check = 1;
  } else if (s.old_style_args || (s.files_from_host && *s.files_from_host)) {
    s.skip_sender_arg_check = 1;
  }
  refuse_unbuilt_features();
  return_args(args, argc_p, argv_p);
  role.startup_phase = 0;
  return true;
}

// ---- the parse -----------------------------------------------------------------------------

bool parse_arguments(int* argc_p, const char*** argv_p) {
  int argc = *argc_p;
  const char** argv = *argv_p;
  option_state.err_buf[0] = '\0';
  if (argc == 0) return fail("argc is zero!\n");
  option_state.protect_args_at_start = settings.protect_args;
  option_state.usermap_via_chown = option_state.groupmap_via_chown = 0;

  refuse_pass();
  // A restart of the scan (--server, daemon mode) reads every option again
  // from these values.
  const run_settings start_settings = settings;
  const output_levels start_levels = levels;

  poptContext pc = poptGetContext("korvo", argc, argv, working_table, 0);
  if (!pc) return fail("poptGetContext returned NULL\n");
  if (!role.am_server) {
    poptReadDefaultConfig(pc, 0);
    add_self_alias(pc, "daemon");
    add_self_alias(pc, "server");
  }

  int opt;
  while ((opt = poptGetNextOpt(pc)) != -1) {
    if (opt < -1) {
      fail("%s%s: %s\n", role.am_server ? "on remote machine: " : "",
           poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
      poptFreeContext(pc);
      return false;
    }
    if (opt >= OPT_REFUSED_BASE) {
      poptFreeContext(pc);
      int index = opt - OPT_REFUSED_BASE;
      // A refused -a is reported as its first refused part.
      if (main_option_table[index].shortName == 'a' && option_state.refused.archive_part >= 0)
        index = option_state.refused.archive_part;
      return refusal_failure(index);
    }
    if (opt == OPT_SERVER) {
      if (!role.am_server) {
        poptFreeContext(pc);
        settings = start_settings;
        levels = start_levels;
        option_state.usermap_via_chown = option_state.groupmap_via_chown = 0;
        pc = poptGetContext("korvo", argc, argv, working_table, 0);
        if (!pc) return fail("poptGetContext returned NULL\n");
        role.am_server = 1;
      }
      continue;
    }
    if (opt == OPT_DAEMON) {
      poptFreeContext(pc);
      if (role.am_daemon) return fail("Attempt to hack korvo thwarted!\n");
      settings = start_settings;
      levels = start_levels;
      settings.protect_args = 0;
      return parse_daemon_mode(argc, argv, argc_p, argv_p);
    }
    if (opt == OPT_SENDER) {
      if (!role.am_server && !server_named_anywhere(argc, argv)) {
        usage(stderr);
        exit_cleanup(EXIT_SYNTAX);
      }
      role.am_sender = 1;
      continue;
    }
    if (!handle_main_option(opt, pc)) {
      poptFreeContext(pc);
      return false;
    }
  }
  bool ok = settle(pc, argc, argc_p, argv_p);
  poptFreeContext(pc);
  return ok;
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
  std::fprintf(stderr, "%s in %s at line %d\n", "Unknown alt_dest_opt type", source_relative(__FILE__),
               __LINE__);
  exit_cleanup(EXIT_UNSUPPORTED);
}
