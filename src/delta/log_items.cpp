// Item lines of a transfer: the entry becomes a log_item for the format
// engine, and the rules of which side shows or logs which item.
#include "src/delta/log_items.h"

#include "src/filelist/flist.h"
#include "src/protocol/checksum.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// name_buf receives the entry's path; the directory prefix is filled only on the sender, and uid
// or gid is -1 when it is not preserved.
static void fill_item(log_item* item, const file_entry* e, uint32_t iflags, char* name_buf) {
  item->name = entry_path(e, name_buf);
  item->dir_prefix = role.am_sender ? entry_source_root(e) : nullptr;
  item->mode = e->mode;
  item->size = entry_size(e);
  item->mtime = e->mtime;
  item->have_mtime = true;
  item->uid = settings.preserve_uid ? (int64_t)entry_uid(e) : -1;
  item->gid = settings.preserve_gid ? (int64_t)entry_gid(e) : -1;
  if (entry_is_link(e)) item->link_target = entry_link_target(e);
  // With --checksum the per-entry sum is used when the entry's mode carries one; otherwise only a
  // regular file whose data was sent gets a digest.
  if (settings.always_checksum) {
    if (entry_is_reg(e) && checksums.file_entry && mode_has_sum(e->mode))
      item->checksum_hex =
          digest_to_hex(checksums.file_entry->type, (const uint8_t*)entry_sum(e), true);
  } else if ((iflags & CHG_DATA) && entry_is_reg(e)) {
    // Item lines of a transferred file follow its data: the stream digest
    // just finished is this file's.
    item->checksum_hex = last_sum_hex();
  }
  // Two hex digits per byte of the transfer checksum.
  item->checksum_hex_len = checksums.xfer_length * 2;
  item->item_flags = iflags;
  item->missing = (iflags & CHG_NO_DATA) != 0 && !(iflags & CHG_DATA);
  item->data_transferred = (iflags & CHG_DATA) != 0;
  // The byte counts are differences from the totals saved by note_item_start_totals.
  item->bytes_read = totals.total_read - logs.item_start_read;
  item->bytes_written = totals.total_written - logs.item_start_written;
}

// Call this when an item starts, so that fill_item counts only that item's bytes.
void note_item_start_totals() {
  logs.item_start_read = totals.total_read;
  logs.item_start_written = totals.total_written;
}

void log_transfer_item(int code, const file_entry* e, uint32_t iflags, const char* xname) {
  if (!entry_is_active(e)) return;
  char name[1024];
  log_item item;
  fill_item(&item, e, iflags, name);
  // A local change with an extra name is a hard link to that name.
  if (xname && *xname && (iflags & CHG_XNAME_FOLLOWS) && !(iflags & CHG_DATA) && !entry_is_link(e))
    item.hard_link_target = xname;
  const char* op = role.am_sender ? "send" : "recv";
  // LC_LOG lines skip the terminal format and LC_CLIENT lines skip the log file; the log file also
  // needs a non-empty format and either --log-file or a daemon.
  if (code != LC_LOG && settings.out_format && !role.am_server)
    format_log_line(LC_CLIENT, settings.out_format, op, item);
  if (code != LC_CLIENT && settings.log_file_format && *settings.log_file_format &&
      (settings.log_file || role.am_daemon))
    format_log_line(LC_LOG, settings.log_file_format, op, item);
}

void decide_item_logging(const file_entry* e, uint32_t iflags, bool itemizing, const char* xname) {
  uint32_t significant = iflags & CHG_SIGNIFICANT;
  bool has_xname = xname && *xname;
  // An item is seen when itemizing and it has significant changes, an extra name, or the stdout
  // format's %i count calls for it.
  bool seen = itemizing && (significant || has_xname || logs.stdout_format_has_i > 1 ||
                            (info_gte(INFO_NAME, 2) && logs.stdout_format_has_i));
  // A server only writes its log file, never in a dry run, and only for significant items or a log
  // format with %i.
  if (role.am_server) {
    if (seen && (settings.log_file || role.am_daemon) && !settings.dry_run &&
        (significant || logs.logfile_format_has_i))
      log_transfer_item(LC_LOG, e, iflags, xname);
    return;
  }
  bool local_change = (iflags & CHG_LOCAL) != 0;
  if (seen || (local_change && significant) || has_xname || (entry_is_dir(e) && significant)) {
    // LC_CLIENT keeps a line on the terminal only; LC_INFO also reaches the log file.
    int code = (significant || logs.logfile_format_has_i) ? LC_INFO : LC_CLIENT;
    log_transfer_item(code, e, iflags, xname);
  }
}
