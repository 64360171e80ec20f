// Start-up wiring of the upward routines and the table of record resets.
#include "src/roles/hooks.h"

#include "platform/sys.h"
#include "src/daemon/clientname_state.h"
#include "src/daemon/clientserver.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/loadparm.h"
#include "src/daemon/namecvt.h"
#include "src/daemon/socket.h"
#include "src/delta/basis.h"
#include "src/delta/delete.h"
#include "src/delta/delete_scan.h"
#include "src/delta/dest_prefetch.h"
#include "src/delta/fileio.h"
#include "src/delta/generator.h"
#include "src/delta/send_state.h"
#include "src/delta/stale_temps.h"
#include "src/delta/token.h"
#include "src/delta/token_state.h"
#include "src/delta/xfer_state.h"
#include "src/filelist/flist_build_state.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/flist_state.h"
#include "src/filelist/uidlist.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/options/batch.h"
#include "src/options/chmod.h"
#include "src/options/options.h"
#include "src/options/priority.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/roles/cleanup.h"
#include "src/roles/progress.h"
#include "src/roles/transfer.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

static void record_write(int f, const char* buf, size_t len) { write_buf(f, buf, len); }
static void record_read(int f, char* buf, size_t len) { read_buf(f, buf, len); }

// The daemon's own filter rules, as the option checks ask about a name.
static bool daemon_filter_active() { return filters.module_rules.head != nullptr; }
static bool daemon_filter_excludes(const char* name, bool is_dir) {
  return match_rule_list(&filters.module_rules, LC_INFO, name,
                         is_dir ? IS_DIR_NAME : IS_FILE_NAME) < 0;
}

// --nice and --no-nice keep the server's priority option in step with the
// remote half, so the server command line needs no second look.
static bool parse_priority_option(const char* text) {
  if (!parse_priority_settings(text)) return false;
  settings.remote_nice_option = niceness_remote_option();
  return true;
}
static void clear_priority_option() {
  clear_priority_settings();
  settings.remote_nice_option.clear();
}

static const char* module_dont_compress() {
  return daemon_service.module >= 0 ? lp_dont_compress(daemon_service.module) : nullptr;
}

static bool module_ignores_nonreadable() {
  return daemon_service.module >= 0 && lp_ignore_nonreadable(daemon_service.module);
}

// --chmod, and a daemon module's incoming or outgoing chmod, which is only
// known once the module is chosen.
static uint32_t adjust_mode_by_chmod(uint32_t mode) {
  return settings.chmod_rules.head ? apply_chmod_rules(mode, &settings.chmod_rules) : mode;
}

static bool parse_chmod_option(const char* text) {
  return build_chmod_rules(text, &settings.chmod_rules, sys::file_creation_mask()) != nullptr;
}

// A relative partial directory lives inside the destination: the rule keeps
// it out of the list and safe from deletion.
static void add_partial_dir_rule(bool perishable) {
  parse_rule_text(&filters.main_rules, settings.partial_dir,
                  RULE_NO_PREFIXES | RULE_DIR_ONLY | (perishable ? RULE_PERISHABLE : 0), 0);
}

// A receiver started by replay repeats its parent's negotiation; the script
// is its parent's to write.
// The recorded options can turn recursion on, which decides whether the
// batch's incremental lists may be read.
static void adopt_batch_options() {
  adopt_batch_settings();
  proto.incremental_allowed = 1;
  decide_incremental();
}

static void write_script_unless_replaying() {
  if (batch.script_fd >= 0) write_replay_script();
}

void install_program_hooks() {
  set_exit_routine(run_exit_sequence);
  option_hooks.parse_chmod = parse_chmod_option;
  flist_run.hooks.adjust_mode = adjust_mode_by_chmod;
  flist_run.hooks.skip_unreadable = module_ignores_nonreadable;
  option_hooks.daemon_param_known = config_param_known;
  option_hooks.module_refuse_options = lp_refuse_options;
  option_hooks.daemon_filter_active = daemon_filter_active;
  option_hooks.daemon_filter_excludes = daemon_filter_excludes;
  option_hooks.parse_priority = parse_priority_option;
  option_hooks.clear_priority = clear_priority_option;
  option_hooks.check_daemon_priority = check_daemon_priority;
  tokens.io.dont_compress = module_dont_compress;
  daemon_hooks.start_server = launch_server_role;
  daemon_hooks.take_reaped_status = take_reaped_status;
  nego_hooks.add_partial_dir_rule = add_partial_dir_rule;
  nego_hooks.settle_compress_level = settle_compress_level;
  // A replay child must use the seed its parent negotiated.
  nego_hooks.replay_seed = sys::replay_seed;
  nego_hooks.check_batch_options = adopt_batch_options;
  nego_hooks.write_batch_script = write_script_unless_replaying;
  record_stream.write_bytes = record_write;
  record_stream.read_bytes = record_read;
  progress_calls.set_position = set_progress_position;
  progress_calls.report = report_progress;
  progress_calls.finish = finish_progress;
}

struct record_reset {
  const char* record;
  void (*reset)();
};

// Bottom layer first, so that a reset that releases memory through a lower
// module finds it still intact.
static const record_reset record_resets[] = {
    {"settings", reset_settings},
    {"role", reset_role_state},
    {"levels", reset_output_levels},
    {"totals", [] { totals = transfer_totals(); io_error_word = 0; }},
    {"logs", [] { logs = log_state(); }},
    {"paths", [] { paths = path_state(); }},
    {"exit", reset_exit_state},
    {"wire", reset_wire_state},
    {"io", reset_io_state},
    {"proto", reset_protocol_state},
    {"negotiation", reset_negotiation_state},
    {"checksums", reset_checksum_state},
    {"filters", reset_filter_rules},
    {"flist_run", reset_flist_state},
    {"flist_records", reset_record_state},
    {"record_stream", [] { record_stream = record_stream_ops(); }},
    {"flist_build", reset_flist_build_state},
    {"id_maps", reset_id_maps},
    {"xfer", reset_xfer_state},
    {"gen", reset_generator_state},
    {"stale_temps", reset_stale_temps},
    {"sending", [] {
       reset_send_state();
       progress_calls = progress_routines();
     }},
    {"tokens", [] { reset_token_state(); tokens.io = token_stream_hooks(); }},
    {"writer", reset_writer_state},
    {"del_scan", reset_delete_scan_state},
    {"dest_prefetch", reset_dest_prefetch},
    {"deletion", [] { deletion = deletion_state(); }},
    {"options", [] { reset_option_state(); option_hooks = option_hook_set(); }},
    {"priority", reset_priority_settings},
    {"batch", reset_batch_state},
    {"daemon_config", reset_daemon_config},
    {"client_names", reset_client_names},
    {"daemon_connection", reset_daemon_connection},
    {"sockets", reset_socket_state},
    {"daemon_service", [] {
       reset_daemon_service();
       daemon_hooks = daemon_hook_set();
     }},
    {"name_converter", [] {
       reset_namecvt();
       id_maps.namecvt = nullptr;
     }},
    {"progress", [] { progress = progress_state(); }},
};

void reset_process_records() {
  for (const record_reset& r : record_resets) r.reset();
}
