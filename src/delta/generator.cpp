// The generator's run: walks the file list, keeps the phases in step with the
// sender and receiver, runs the redo pass for files the receiver could not
// verify, creates deferred symlinks and restores directory attributes.
#include "src/delta/generator.h"

#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/delta/basis.h"
#include "src/delta/delete.h"
#include "src/delta/delete_scan.h"
#include "src/delta/dest_prefetch.h"
#include "src/delta/hard_links.h"
#include "src/delta/xfer.h"
#include "src/filelist/hlink.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

generator_state gen;

void reset_generator_state() {
  std::free(gen.redo_queue.items);
  auto* d = (deferred_symlink*)gen.deferred.items;
  for (size_t i = 0; i < gen.deferred.count; i++) std::free(d[i].name);
  std::free(gen.deferred.items);
  gen = generator_state();
  release_fuzzy_lists();
  reset_hlink_state();
  reset_link_run();
}

void wait_for_receiver() { take_relayed_list(); }

// ---- receiver results ----------------------------------------------------------------------

// The entry of a file index reported back, checked against the lists.
static file_entry* reported_entry(int ndx, file_list** list_out) {
  file_list* list = flist_of_index(ndx, "got_flist_entry_status");
  if (ndx < list->base_index || ndx >= list->base_index + list->count) {
    msg_printf(LC_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, list->base_index,
               list->base_index + list->count - 1, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  *list_out = list;
  return list->order[ndx - list->base_index];
}

void generator_entry_status(int type, int ndx, const char* payload, size_t len) {
  // A replay's generator has no redo pass of its own, so it keeps no list
  // open for one; the receiver's last word on a file of a list already done
  // with is of no use here.
  if (settings.read_batch && proto.incremental && !flist_of_index(ndx, nullptr)) return;
  file_list* list;
  file_entry* e = reported_entry(ndx, &list);
  if (settings.remove_source_files) {
    if (gen.files_in_flight > 0) gen.files_in_flight--;
    gen.bytes_in_flight -= entry_size(e);
    if (gen.bytes_in_flight < 0) gen.bytes_in_flight = 0;
  }
  if (proto.incremental && list->pending > 0) list->pending--;
  switch (type) {
    case ENTRY_REDO: {
      if (settings.read_batch) return;
      // Only a regular file that was requested can come back for a redo,
      // and once per list entry at most.
      if (!entry_is_active(e) || !entry_is_reg(e) || list->redo_count >= list->count) {
        msg_printf(LC_ERROR, "Invalid redo request for file index %d [%s]\n", ndx, role_name());
        exit_cleanup(EXIT_PROTOCOL);
      }
      list->redo_count++;
      *(int*)expand_item_list(&gen.redo_queue, sizeof(int), "redo queue", 0) = ndx;
      break;
    }
    case ENTRY_SUCCESS:
      if (settings.remove_source_files && settings.write_batch >= 0) {
        if (io.local_copy && len == MSG_RECEIVED_OK_LOCAL_LEN)
          send_msg(MSG_RECEIVED_OK, payload, len, -1);
        else
          send_msg_int(MSG_RECEIVED_OK, ndx);
      }
      break;
    default:
      break;
  }
  if (e->flags & EF_HLINK_MEMBER) queue_link_result(type, ndx);
}

static bool pop_redo(int* ndx) {
  if (gen.redo_head >= gen.redo_queue.count) return false;
  *ndx = ((int*)gen.redo_queue.items)[gen.redo_head++];
  if (gen.redo_head == gen.redo_queue.count) gen.redo_head = gen.redo_queue.count = 0;
  return true;
}

// ---- directories at the end ----------------------------------------------------------------

static int keepalive_interval() {
  return io.keepalive_lull ? 5 * io.keepalive_lull : 200;
}

static void keepalive_or_flush() {
  if (io.keepalive_lull)
    send_keepalive_if_due(sys::time_now(), KA_MAY_FLUSH);
  else
    flush_output(FLUSH_SOME);
}

static void touch_up_dir(file_entry* e, int ndx) {
  if (!entry_is_active(e) || !entry_is_dir(e) || (e->flags & EF_DIR_MISSING)) return;
  if (!settings.implied_dirs && (e->flags & EF_IMPLIED_PARENT)) return;
  char name[MAXPATHLEN];
  entry_path(e, name);
  if (debug_gte(DEBUG_TIME, 2)) msg_printf(LC_INFO, "touch_up_dirs: %s (%d)\n", name, ndx);
  if (!settings.am_root && (e->mode & 0700) != 0700) do_chmod(name, e->mode & 07777);
  if (gen.dir_times_pending) {
    sys::file_stat st;
    if (sys::stat(name, &st) == 0 && !same_mtime(st.mtime, e->mtime))
      do_set_times(name, st.atime, st.atime_ns, e->mtime, 0, true);
  }
}

// Puts back the modes and times of directories changed during the run.
static void touch_up_dirs(file_list* list) {
  if (!list) return;
  int interval = keepalive_interval();
  for (int i = 0; i < list->count; i++) {
    touch_up_dir(list->order[i], list->base_index + i);
    if (i % interval == interval - 1) keepalive_or_flush();
  }
}

file_entry* list_owner(const file_list* list) {
  file_list* dirs = flist_run.dir_list;
  if (!dirs || list->dir_ndx < 0 || list->dir_ndx >= dirs->count) return nullptr;
  return dirs->entries[list->dir_ndx];
}

// Incremental lists: the oldest list is done once the walk has moved past it
// and none of its files waits for the receiver or a redo. Its directory is
// then complete, so its attributes can be put back.
static bool retire_oldest_list() {
  file_list* old = flist_run.list_chain_head;
  if (!proto.incremental || !old || old == flist_run.current_list) return false;
  if (old->pending > 0 || old->redo_count > 0) return false;
  write_file_index(gen.f_out, INDEX_DONE);
  if (gen.adjust_dirs && settings.delete_during != 2 &&
      (gen.dir_times_pending || gen.dir_perms_pending)) {
    if (file_entry* d = list_owner(old)) touch_up_dir(d, old->base_index - 1);
  }
  free_flist(old);
  return true;
}

static void create_deferred_symlinks() {
  auto* d = (deferred_symlink*)gen.deferred.items;
  for (size_t i = 0; i < gen.deferred.count; i++) {
    deferred_symlink& s = d[i];
    const char* target = entry_link_target(s.entry);
    sys::file_stat st;
    bool exists = sys::lstat(s.name, &st) == 0;
    int make_way = exists ? 0x20 : 0;  // DEL_FOR_SYMLINK
    if (install_entry(s.entry, s.name, target, nullptr, 0, exists ? &st : nullptr, make_way)) {
      apply_attrs(s.name, s.entry, nullptr, nullptr, 0);
      if (s.itemizing)
        report_item(s.entry, s.ndx, exists ? 0 : -1, &st, CHG_LOCAL | CHG_SUM, BASIS_DEST,
                    nullptr, gen.f_out);
      if (s.log_code != LC_NONE && info_gte(INFO_NAME, 1))
        msg_printf(s.log_code, "%s -> %s\n", s.name, target);
    }
    std::free(s.name);
  }
  std::free(gen.deferred.items);
  gen.deferred = item_list();
}

// ---- the loop ---------------------------------------------------------------------------------

void check_for_finished_files(bool itemizing, int log_code, bool with_redo) {
  for (;;) {
    if (take_link_result(itemizing, log_code)) continue;
    int ndx;
    if (with_redo && pop_redo(&ndx)) {
      file_list* list;
      file_entry* e = reported_entry(ndx, &list);
      char buf[MAXPATHLEN];
      char* fname = gen.solo_name ? std::strcpy(buf, gen.solo_name) : entry_path(e, buf);
      enter_redo_settings(true);
      recv_generator(fname, e, ndx, itemizing, log_code, gen.f_out);
      if (list->redo_count > 0) list->redo_count--;
      enter_redo_settings(false);
      continue;
    }
    if (retire_oldest_list()) continue;
    return;
  }
}

static void setup_itemizing() {
  bool log_has_i = logs.logfile_format_has_i != 0;
  bool out_has_i = logs.stdout_format_has_i != 0;
  if (proto.negotiated_protocol >= 29) {
    gen.itemizing = true;
    gen.log_code = log_has_i ? LC_NONE : LC_LOG;
  } else if (role.am_daemon) {
    gen.itemizing = log_has_i && settings.do_xfers;
    gen.log_code = settings.do_xfers && !log_has_i ? LC_INFO : LC_CLIENT;
  } else if (role.am_server) {
    gen.itemizing = false;
    gen.log_code = LC_INFO;
  } else {
    gen.itemizing = out_has_i;
    gen.log_code = out_has_i ? LC_NONE : LC_INFO;
  }
}

static void wait_for_done_count(int below_or_equal, bool with_redo) {
  while (io.done_markers_seen <= below_or_equal) {
    check_for_finished_files(gen.itemizing, gen.log_code, with_redo);
    wait_for_receiver();
  }
}

void generate_files(int f_out, const char* solo_name) {
  io_hooks.entry_status = generator_entry_status;
  gen.f_out = f_out;
  gen.solo_name = solo_name;
  default_new_perms = 0777 & ~sys::file_creation_mask();
  setup_itemizing();
  bool itemizing = gen.itemizing;
  int log_code = gen.log_code;
  int protocol = proto.negotiated_protocol;
  gen.symlink_timeset_failed_flags =
      CHG_MTIME | (role.am_server && protocol < 30 ? 0u : (uint32_t)CHG_TIME_FAILED);
  int interval = keepalive_interval();
  gen.adjust_dirs = !settings.list_only && !solo_name && !settings.dry_run;
  gen.dir_times_pending = settings.preserve_mtimes && !settings.omit_dir_times;
  file_list* first = flist_run.list_chain_head;
  bool have_entries = first && first->count > 0;
  if (settings.delete_before && !solo_name && have_entries) full_delete_scan();

  gen.saved_info_flist = levels.info[INFO_FLIST];
  gen.saved_info_progress = levels.info[INFO_PROGRESS];
  levels.info[INFO_FLIST] = 0;
  levels.info[INFO_PROGRESS] = 0;

  gen.whole_file = settings.whole_file > 0 && !append_in_force();
  if (debug_gte(DEBUG_FLIST, 1))
    msg_printf(LC_INFO, "delta-transmission %s\n",
               gen.whole_file ? "disabled for local transfer or --whole-file" : "enabled");

  char buf[MAXPATHLEN];
  prefetch_start();
  for (file_list* list = first; list; list = list->next) {
    flist_run.current_list = list;
    prefetch_list_begun(list);
    await_link_lookahead();
    // The directory owning an incremental list is settled in full before
    // its contents (its index is the one just before the list's).
    file_entry* owner = proto.incremental ? list_owner(list) : nullptr;
    if (owner && entry_is_active(owner)) {
      // A lone directory stored under a name of its own (an empty one sent
      // to a new name) is settled under that name, and has nothing to prune.
      char* owner_name = solo_name ? std::strcpy(buf, solo_name) : entry_path(owner, buf);
      recv_generator(owner_name, owner, list->base_index - 1, itemizing, log_code, f_out);
      if (settings.delete_during && !settings.list_only && !solo_name)
        delete_during_dir(entry_path(owner, buf), owner);
    }
    for (int i = 0; i < list->count; i++) {
      file_entry* e = list->order[i];
      if (!entry_is_active(e)) continue;
      char* fname = solo_name ? std::strcpy(buf, solo_name) : entry_path(e, buf);
      recv_generator(fname, e, list->base_index + i, itemizing, log_code, f_out);
      check_for_finished_files(itemizing, log_code, false);
      if (i % interval == interval - 1) keepalive_or_flush();
    }
    if (!proto.incremental) {
      write_file_index(f_out, INDEX_DONE);
      break;
    }
    for (;;) {
      check_for_finished_files(itemizing, log_code, true);
      if (list->next || io.flist_eof) break;
      wait_for_receiver();
    }
  }
  prefetch_stop();
  if (settings.delete_during) delete_in_dir(nullptr, nullptr);
  // Every list may now be retired; retiring the last ends the first pass.
  if (proto.incremental) flist_run.current_list = nullptr;

  // Phase 1: the redo pass, until the receiver has finished the first pass.
  xfer.phase++;
  if (debug_gte(DEBUG_GENR, 1)) msg_printf(LC_INFO, "generate_files phase=%d\n", xfer.phase);
  wait_for_done_count(0, true);
  // A redo request that came with the done marker still belongs to the redo pass.
  check_for_finished_files(itemizing, log_code, true);
  while (late_link_requests_pending()) {
    wait_for_receiver();
    check_for_finished_files(itemizing, log_code, true);
  }

  // Phase 2.
  xfer.phase++;
  if (debug_gte(DEBUG_GENR, 1)) msg_printf(LC_INFO, "generate_files phase=%d\n", xfer.phase);
  // Both ends count the markers from the options alone.
  bool deferred = settings.delay_symlinks != 0;
  bool late_deletes = settings.delete_during == 2 || settings.delete_after;
  bool deleting = settings.delete_mode || settings.force_delete;
  write_file_index(f_out, INDEX_DONE);
  if (!deferred && !settings.delay_updates && protocol >= 29) write_file_index(f_out, INDEX_DONE);
  if (protocol >= 31 && !late_deletes && !deferred) {
    if (deleting || settings.read_batch) send_del_stats(f_out);
    if (!settings.delay_updates && !deferred) write_file_index(f_out, INDEX_DONE);
  }
  wait_for_done_count(1, false);

  if (gen.deferred.count) create_deferred_symlinks();

  if (protocol >= 29) {
    xfer.phase++;
    if (debug_gte(DEBUG_GENR, 1)) msg_printf(LC_INFO, "generate_files phase=%d\n", xfer.phase);
    if (deferred || settings.delay_updates) {
      write_file_index(f_out, INDEX_DONE);
      if (protocol >= 31 && !late_deletes && !deferred) write_file_index(f_out, INDEX_DONE);
    }
    wait_for_done_count(2, false);
  }

  levels.info[INFO_FLIST] = (signed char)gen.saved_info_flist;
  levels.info[INFO_PROGRESS] = (signed char)gen.saved_info_progress;
  if (settings.delete_during == 2) run_delayed_deletes();
  if (settings.delete_after && !solo_name && have_entries) full_delete_scan();

  if (deletion.skipped) {
    msg_printf(LC_WARNING, "Deletions stopped due to --max-delete limit (%s skipped)\n",
               format_count(deletion.skipped, 0));
    io_error_word |= ERRBIT_DELETE_LIMIT;
  }

  if (protocol >= 31 && (late_deletes || deferred)) {
    // A replaying receiver waits for the counts in any case.
    if (deleting || settings.read_batch) send_del_stats(f_out);
    write_file_index(f_out, INDEX_DONE);
    wait_for_done_count(3, false);
  }

  if ((gen.dir_times_pending || gen.dir_perms_pending) && gen.adjust_dirs &&
      (!proto.incremental || settings.delete_during == 2))
    touch_up_dirs(proto.incremental ? flist_run.dir_list : first);
  release_fuzzy_lists();
  if (debug_gte(DEBUG_GENR, 1)) msg_printf(LC_INFO, "generate_files finished\n");
}
