// The generator's own interfaces beyond the shared ones in xfer.h: the
// per-entry decision, the quick check, item reports, block-sum sizing,
// attribute comparison and the installation of non-regular entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "src/delta/xfer.h"
#include "src/filelist/flist.h"
#include "src/util/alloc.h"

// ---- run state ---------------------------------------------------------------------

// A symlink whose creation waits for the end of the run (--delay-symlinks).
struct deferred_symlink {
  file_entry* entry;
  int ndx;
  char* name;  // my_alloc'ed
  bool itemizing;
  int log_code;
};

struct generator_state {
  bool itemizing = false;
  int log_code = 0;
  uint32_t symlink_timeset_failed_flags = 0;
  // Contents below a directory that could not be made are skipped.
  const file_entry* skip_dir = nullptr;
  // First directory a dry run did not create.
  const file_entry* dry_missing_dir = nullptr;
  char last_parent[1024] = {};
  // The last directory entry handled (its contents follow it).
  char prior_dir[1024] = {};
  bool have_last_parent = false;
  bool adjust_dirs = false;
  bool dir_times_pending = false;
  bool dir_perms_pending = false;
  bool whole_file = false;
  // Receiver results: indexes to redo, in arrival order.
  item_list redo_queue;  // of int
  size_t redo_head = 0;
  // --remove-source-files flow control.
  int files_in_flight = 0;
  int64_t bytes_in_flight = 0;
  item_list deferred;  // of deferred_symlink
  int f_out = -1;
  const char* solo_name = nullptr;
  int saved_info_flist = 0;
  int saved_info_progress = 0;
};
extern generator_state gen;
void reset_generator_state();

// ---- entries ------------------------------------------------------------------------

// The directory whose contents an incremental list holds, or null.
file_entry* list_owner(const file_list* list);

// Decides one entry. f_out -1: settle locally only, send nothing.
void recv_generator(char* fname, file_entry* entry, int ndx, bool itemizing, int log_code,
                    int f_out);
// Waits for one message or relay value from the receiver.
void wait_for_receiver();
// Runs the redo queue (with_redo) and retires finished lists.
void check_for_finished_files(bool itemizing, int log_code, bool with_redo);

enum entry_kind : int {
  KIND_UNSUPPORTED = 0,
  KIND_REG,
  KIND_DIR,
  KIND_SYMLINK,
  KIND_DEVICE,
  KIND_SPECIAL,
};
int entry_kind_of(uint32_t mode);

// 1 when the destination needs nothing, 0 when it differs, -1 undecided.
int entry_is_current(int kind, const char* path, const file_entry* entry,
                     const sys::file_stat* st);
bool attributes_match(const file_entry* entry, const sys::file_stat* st);
// The item flags an entry would be reported with (stat_result < 0: missing).
uint32_t item_flags_for(const file_entry* entry, int stat_result, const sys::file_stat* st,
                        uint32_t flags, const char* xname);
// Reports an item: sent to the sender (protocol 29+) or logged, when worth it.
void report_item(const file_entry* entry, int ndx, int stat_result, const sys::file_stat* st,
                 uint32_t flags, uint8_t basis_type, const char* xname, int f_out);

// Receiving-side --list-only line for an entry.
void list_entry_line(const file_entry* entry, const char* name);

// ---- block sums ------------------------------------------------------------------------

// Fills count, blength, remainder, s2length and flength for a basis of this
// length; false when the count does not fit 32 bits.
bool sum_sizes_for(int64_t file_length, sum_struct* out);
int sum2_length_for(int64_t file_length, int32_t blength);
// Writes the header and block records of the basis open on fd. With
// backup_fd >= 0 the basis is copied there on the way. -1 when the file is
// too large for block sums (nothing written).
int send_block_sums(int fd, int64_t file_length, int f_out, int backup_fd);

// ---- installing ------------------------------------------------------------------------

// Creates a symlink (symlink_target), a hard link (link_target) or a device
// or special file at name, making way for whatever existing_stat describes
// (make_way_flags 0: nothing there). 1 on success.
int install_entry(const file_entry* entry, const char* name, const char* symlink_target,
                  const char* link_target, uint64_t device_number,
                  const sys::file_stat* existing_stat, int make_way_flags);
