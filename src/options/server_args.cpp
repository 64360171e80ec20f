// Quoting of arguments handed to a server through a remote shell.
#include "src/options/server_args.h"

#include <cstdio>
#include <cstring>

#include "src/options/output_levels.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// secluded: the arguments travel through the protocol, not a shell.
static std::string quote_arg(bool secluded, const char* option_name, const std::string& value,
                             bool remote_option) {
  // A null name marks a file name; an empty name is an option value written without a "name="
  // prefix.
  bool is_file_name = option_name == nullptr;
  // Nothing is quoted when the arguments are secluded or old_style_args is 2 or more; at 1 file
  // names and remote options stay unquoted while other option values are still quoted; at 0 or
  // below everything is quoted.
  bool quote = !secluded && settings.old_style_args < 2;
  if (quote) {
    if (is_file_name)
      quote = settings.old_style_args <= 0;
    else
      quote = !(settings.old_style_args > 0 && remote_option);
  }
  std::string prefix;
  std::string escaped;
  bool changed = false;
  if (quote) {
    // File names leave * ? [ ] out so the server can still expand wildcards; option values escape
    // them, so "--suffix=*.bak" arrives literally.
    const char* specials = is_file_name ? "!#$&;|<>(){}\"' \t\n\r\\`" : "*?[]!#$&;|<>(){}\"'` \t\n\r\\";
    // The server would read a leading dash as an option; "./" keeps the same path, so "-rf"
    // becomes "./-rf".
    if (is_file_name && !value.empty() && value[0] == '-') {
      prefix = "./";
      changed = true;
    } else if (is_file_name && !value.empty() && value[0] == '~' && !role.am_sender &&
               !settings.skip_sender_arg_check) {
      // When this side is not the sender, a leading tilde is escaped if the name has no slash
      // ("~user" becomes "\~user"), or under relative paths unless it contains "/./"; otherwise
      // "~user/dir" passes unchanged.
      bool has_slash = value.find('/') != std::string::npos;
      bool has_dot_dir = value.find("/./") != std::string::npos;
      if ((settings.relative_paths > 0 && !has_dot_dir) || !has_slash) {
        prefix = "\\";
        changed = true;
      }
    }
    for (size_t i = 0; i < value.size(); i++) {
      char c = value[i];
      if (is_file_name && c == '\\') {
        // An escaped wildcard stays escaped; any other backslash doubles.
        char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // Trace "a\*b": the backslash sees '*' next and is copied once, then '*' itself, giving
        // "a\*b"; "a\b" gives "a\\b".
        if (next && std::strchr("*?[]", next)) {
          escaped += c;
        } else {
          escaped += "\\\\";
          changed = true;
        }
        continue;
      }
      // Each special character gets one backslash in front: "$(rm)" becomes "\$\(rm\)".
      if (std::strchr(specials, c) && c != '\0') {
        escaped += '\\';
        changed = true;
      }
      escaped += c;
    }
  } else {
    escaped = value;
    // Unquoted, the server still parses the name among its options.
    if (secluded && is_file_name && !value.empty() && value[0] == '-') {
      prefix = "./";
      changed = true;
    }
  }
  bool named = option_name && *option_name;
  // With no name and no change the escaped text equals the input, which is returned as it is.
  if (!named && !changed) return value;
  std::string out;
  if (named) {
    out = option_name;
    out += '=';
  }
  out += prefix;
  out += escaped;
  return out;
}

std::string quote_server_arg(const char* option_name, const std::string& value,
                             bool remote_option) {
  // protect_args alone decides whether the value counts as secluded here.
  return quote_arg(settings.protect_args > 0, option_name, value, remote_option);
}


// The limit on entries a single server_options call may append.
static constexpr size_t MAX_SERVER_ARGS = 140;


namespace {

// start is the vector size on entry, so entries already present do not count toward the limit.
struct arg_builder {
  std::vector<std::string>* args;
  size_t start;
  bool secluded;
  std::string quote(const char* option_name, const std::string& value, bool remote_option = false) {
    return quote_arg(secluded, option_name, value, remote_option);
  }
  void add(const std::string& a, bool remote_item = false) {
    // An entry added with remote_item set ends the run as a syntax error, naming remote options;
    // any other entry ends it as a memory error.
    if (args->size() - start >= MAX_SERVER_ARGS) {
      if (remote_item) {
        msg_printf(LC_ERROR, "too many remote options specified.\n");
        exit_cleanup(EXIT_SYNTAX);
      }
      msg_printf(LC_ERROR, "argc overflow in server_options().\n");
      exit_cleanup(EXIT_NO_MEMORY);
    }
    args->push_back(a);
  }
  void addf(const char* fmt, long long v) {
    // Formats one number with the caller's pattern: "--timeout=%lld" with 30 gives "--timeout=30".
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    add(buf);
  }
};

}  // namespace

void server_options(std::vector<std::string>* args, bool secluded_args) {
  arg_builder b{args, args->size(), secluded_args};
  // When this side receives, "--sender" below makes the server the sending side.
  bool we_send = role.am_sender != 0;
  const run_settings& s = settings;

  b.add("--server");
  if (!we_send) b.add("--sender");

  // Single-letter flags gather into one word such as "-vlogDtpr", added only if at least one
  // letter follows the dash.
  std::string w = "-";
  if (secluded_args) w += 's';
  // At most nine 'v's, however high verbose is.
  for (int i = 0; i < s.verbose && i < 9; i++) w += 'v';
  // quiet is passed only when stderr_mode is not 0.
  if (s.quiet && s.stderr_mode != 0) w += 'q';
  if (s.make_backups) w += 'b';
  if (s.update_only) w += 'u';
  if (!s.do_xfers) w += 'n';
  if (s.preserve_links) w += 'l';
  if (s.xfer_dirs_explicit ||
      (s.xfer_dirs && !s.recurse && (s.list_only || (we_send && s.delete_mode))))
    w += 'd';
  // These letters depend on this side's role, so the server gets only those that fit its own role.
  if (we_send) {
    if (s.keep_dirlinks) w += 'K';
    if (s.prune_empty_dirs) w += 'm';
    if (s.omit_dir_times > 0) w += 'O';
    if (s.omit_link_times) w += 'J';
    if (s.fuzzy_basis) {
      w += 'y';
      if (s.fuzzy_basis > 1) w += 'y';
    }
  } else {
    if (s.copy_links) w += 'L';
    if (s.copy_dirlinks) w += 'k';
  }
  if (s.whole_file > 0) w += 'W';
  if (s.preserve_hard_links) {
    w += 'H';
    if (s.preserve_hard_links > 1) w += 'H';
  }
  if (s.preserve_uid) w += 'o';
  if (s.preserve_gid) w += 'g';
  if (s.preserve_devices) w += 'D';
  if (s.preserve_mtimes) w += 't';
  if (s.preserve_atimes) {
    w += 'U';
    if (s.preserve_atimes > 1) w += 'U';
  }
  // 'E' replaces 'p' only when permissions are not preserved and this side sends.
  if (s.preserve_perms)
    w += 'p';
  else if (s.preserve_executability && we_send)
    w += 'E';
  if (s.recurse) w += 'r';
  if (s.always_checksum) w += 'c';
  if (s.cvs_exclude) w += 'C';
  if (s.ignore_times) w += 'I';
  if (s.relative_paths > 0) w += 'R';
  if (s.one_file_system) {
    w += 'x';
    if (s.one_file_system > 1) w += 'x';
  }
  if (s.sparse_files) w += 'S';
  if (s.do_compression == 1) w += 'z';
  // From protocol 30 the letters from add_e_flags follow an 'e' at the end of the word.
  if (s.protocol_version >= 30) {
    char caps[16];
    add_e_flags(caps, sizeof caps);
    w += 'e';
    w += caps;
  }
  if (w.size() > 1) b.add(w);

  // This empty entry splits the shell-visible part from the part carried by the protocol; a local
  // server gets no split.
  if (secluded_args && !role.local_server) b.add("");

  // A listing implied by a lone source argument must reach a receiving
  // server too, or it would store the files in its current directory.
  if ((s.list_only & 2) || (s.list_only && we_send)) b.add("--list-only");
  if (s.xfer_dirs && !s.recurse && s.delete_mode && we_send) b.add("--no-r");
  if (s.do_compression && s.compress_level != INT32_MOST_NEGATIVE)
    b.addf("--compress-level=%lld", s.compress_level);
  if (s.preserve_devices && !s.preserve_specials)
    b.add("--no-specials");
  else if (!s.preserve_devices && s.preserve_specials)
    b.add("--specials");
  if (s.out_format && we_send) {
    if (s.itemize_changes >= 2)
      b.add("--log-format=%i%I");
    else if (s.itemize_changes == 1)
      b.add("--log-format=%i");
    else if (s.out_format_shows_ops)
      b.add("--log-format=%o");
    else if (!s.verbose)
      b.add("--log-format=X");
  }
  if (s.stderr_mode == 0)
    b.add("--no-msgs2stderr");
  else if (s.stderr_mode == 1)
    b.add("--msgs2stderr");
  // Read as unsigned 32 bits before widening, so the printed block size is never negative.
  if (s.block_size) b.addf("-B%lld", (long long)(uint32_t)s.block_size);
  if (s.io_timeout) b.addf("--timeout=%lld", s.io_timeout);
  if (s.bwlimit) b.addf("--bwlimit=%lld", (long long)s.bwlimit);
  if (s.backup_dir) {
    b.add("--backup-dir");
    b.add(b.quote("", s.backup_dir));
  }
  // The suffix goes out only when it differs from the default this side assumes: "~" without a
  // backup dir, empty with one.
  const char* default_suffix = s.backup_dir ? "" : "~";
  if (s.backup_suffix && std::strcmp(s.backup_suffix, default_suffix) != 0)
    b.add(b.quote("--suffix", s.backup_suffix));
  if (s.checksum_choice) b.add(b.quote("--checksum-choice", s.checksum_choice));
  // One compression option at most; with do_compression 1 a set compress_choice is sent as
  // "--old-compress" rather than by name.
  if (s.do_compression == 2)
    b.add("--new-compress");
  else if (s.do_compression == 1 && s.compress_choice)
    b.add("--old-compress");
  else if (s.compress_choice)
    b.add(b.quote("--compress-choice", s.compress_choice));

  if (we_send) {
    // A max_delete of 0 goes out as "--max-delete=-1"; negative values send nothing.
    if (s.max_delete > 0)
      b.addf("--max-delete=%lld", s.max_delete);
    else if (s.max_delete == 0)
      b.add("--max-delete=-1");
    if (s.min_size >= 0) b.addf("--min-size=%lld", (long long)s.min_size);
    if (s.max_size >= 0) b.addf("--max-size=%lld", (long long)s.max_size);
    // Only the first matching delete mode is sent; plain "--delete" is left out when
    // delete_excluded is set, whose own option follows.
    if (s.delete_before)
      b.add("--delete-before");
    else if (s.delete_during == 1)
      b.add("--delete-during");
    else if (s.delete_during == 2)
      b.add("--delete-delay");
    else if (s.delete_after)
      b.add("--delete-after");
    else if (s.delete_mode && !s.delete_excluded)
      b.add("--delete");
    if (s.delete_excluded) b.add("--delete-excluded");
    if (s.force_delete) b.add("--force");
    if (s.write_batch < 0) b.add("--only-write-batch=X");
    if (s.am_root == 2)
      b.add("--super");
    else if (s.am_root == 0 && role.acts_as_root)
      b.add("--no-super");  // a receiving server as root would be the superuser
    if (s.size_only) b.add("--size-only");
    if (s.do_stats) b.add("--stats");
  } else if (s.skip_compress) {
    b.add(b.quote("--skip-compress", s.skip_compress));
  }
  if (s.max_alloc_arg && s.max_alloc != 1073741824)
    b.add(b.quote("--max-alloc", s.max_alloc_arg));
  if (s.missing_args == 2)
    b.add("--delete-missing-args");
  else if (s.missing_args == 1 && !we_send)
    b.add("--ignore-missing-args");
  if (we_send && s.modify_window_set) {
    // A negative window goes out in the "-@" form: -1 gives "-@-1".
    if (s.modify_window < 0)
      b.addf("-@%lld", s.modify_window);
    else
      b.addf("--modify-window=%lld", s.modify_window);
  }
  if (s.checksum_seed) b.addf("--checksum-seed=%lld", s.checksum_seed);
  if (we_send) {
    // The partial dir is sent only when it differs from delay_partial_dir.
    if (s.partial_dir && std::strcmp(s.partial_dir, s.delay_partial_dir) != 0) {
      b.add("--partial-dir");
      b.add(b.quote("", s.partial_dir));
    }
    if (s.delay_updates)
      b.add("--delay-updates");
    else if (s.keep_partial && !s.partial_dir)
      b.add("--partial");
    if (s.delay_symlinks) b.add("--delay-symlinks");
  }
  if (s.ignore_errors) b.add("--ignore-errors");
  if (s.copy_unsafe_links) b.add("--copy-unsafe-links");
  if (s.safe_symlinks) b.add("--safe-links");
  if (s.numeric_ids) b.add("--numeric-ids");
  if (s.use_qsort) b.add("--qsort");
  if (we_send) {
    if (s.usermap) b.add(b.quote("--usermap", s.usermap));
    if (s.groupmap) b.add(b.quote("--groupmap", s.groupmap));
    if (s.ignore_existing) b.add("--ignore-existing");
    if (s.ignore_non_existing) b.add("--existing");
    if (s.tmpdir) {
      b.add("--temp-dir");
      b.add(b.quote("", s.tmpdir));
    }
    if (s.do_fsync) b.add("--fsync");
    for (int i = 0; i < s.basis_dir_count; i++) {
      // Every basis dir shares one kind; each name is followed by its quoted path, so two link
      // dirs give "--link-dest", "a", "--link-dest", "b".
      b.add(s.basis_dir_kind == BASIS_DIR_COMPARE ? "--compare-dest"
            : s.basis_dir_kind == BASIS_DIR_COPY  ? "--copy-dest"
                                                  : "--link-dest");
      b.add(b.quote("", s.basis_dir[i]));
    }
  }
  // The far side prints some categories (skips and deletions on a receiving
  // server, for one), so the user's levels for them must travel.
  std::string info = make_remote_info_option(role.am_sender != 0);
  if (!info.empty()) b.add(info);
  // An append_mode above 1 sends "--append" twice.
  if (s.append_mode) {
    b.add("--append", true);
    if (s.append_mode > 1) b.add("--append", true);
  } else if (s.inplace) {
    b.add("--inplace", true);
    if (s.sparse_files && s.whole_file == 0 && we_send) b.add("--no-W", true);
  }
  // Without a host, a receiving client tells the server to read NUL-separated names from "-"; with
  // a host the quoted path is sent. A sending client without a host sends neither.
  if (s.files_from && (s.files_from_host_set || !we_send)) {
    if (!s.files_from_host_set) {
      b.add("--files-from=-");
      b.add("--from0");
    } else {
      b.add("--files-from");
      b.add(b.quote("", s.files_from_path ? s.files_from_path : s.files_from));
      if (s.eol_nulls) b.add("--from0");
    }
    if (s.relative_paths == 0) b.add("--no-relative");
  }
  // A sending client sends this only from protocol 30; a receiving client sends it at any
  // protocol.
  if (s.relative_paths > 0 && !s.implied_dirs && (!we_send || s.protocol_version >= 30))
    b.add("--no-implied-dirs");
  if (we_send && s.write_devices) b.add("--write-devices");
  if (s.remove_source_files == 1)
    b.add("--remove-source-files");
  else if (s.remove_source_files == 2)
    b.add("--remove-sent-files");
  if (!we_send && s.copy_devices)
    b.add("--copy-devices");
  else if (we_send && s.preallocate_files)
    b.add("--preallocate");
  if (s.open_noatime && s.preserve_atimes <= 1) b.add("--open-noatime");
  if (we_send && s.mkpath) b.add("--mkpath");
  // The receiving side is the one that refuses devices, so it must hear of it.
  if (we_send && s.drop_devices) b.add("--drop-D");
  // Both are remote items, so overflowing the limit here reports too many remote options; each
  // --remote-option value is quoted under the remote-option rules.
  if (!s.remote_nice_option.empty()) b.add(s.remote_nice_option, true);
  for (const auto& ro : s.remote_options) b.add(b.quote("", ro, true), true);
}
