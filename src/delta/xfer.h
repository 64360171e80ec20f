// The interfaces the generator, sender and receiver call across each other:
// the per-file request record, the sum header, and the main loops that the
// role code runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "src/delta/xfer_state.h"
#include "src/filelist/flist.h"

struct read_window;

// ---- request records (shared; xfer.cpp) -----------------------------------------

// Reads the next file index and its attributes, handling the negative markers
// in between; returns a file index or INDEX_DONE. xname holds 1025 bytes;
// *xname_len is -1 when no extra name came.
int read_ndx_and_attrs(int f_in, int f_out, int* iflags, uint8_t* basis, char* xname,
                       int* xname_len);
// Writes a file index, and from protocol 29 the item flags and whatever they
// announce.
void write_ndx_and_attrs(int f_out, int ndx, int iflags, uint8_t basis, const char* xname,
                         int xname_len);

// Reads and checks a sum header. Block records are not read.
void read_sum_head(int f, sum_struct* sum);
// Writes a sum header; a null sum writes the zero header.
void write_sum_head(int f, const sum_struct* sum);
// Reads a header and its block records (the sender's side).
sum_struct* receive_sums(int f);
void free_sums(sum_struct* sum);

// INDEX_DEL_STATS and the five deletion counters.
void send_del_stats(int f);
// A replaying receiver at the end of the run: passes over what is left of
// its generator's indexes on gen_fd up to the deletion counts, and adds those
// to the deletion totals.
void collect_replay_deletions(int gen_fd);

// Suspends (redo) or restores --backup and --append and sets the strong-sum
// floor to match.
void enter_redo_settings(bool redo);
// --backup and --append as they apply to the current pass: the redo pass
// sends files whole and keeps no backup of its second attempt.
int backups_in_force();
int append_in_force();

// ---- generator (generator.cpp and friends) --------------------------------------

void generate_files(int f_out, const char* solo_name);
// Called by the I/O engine when the receiver reports an entry.
void generator_entry_status(int type, int ndx, const char* payload, size_t len);

int32_t block_length_for(int64_t file_length);
bool same_mtime(int64_t t1, int64_t t2);
// Permission bits for a destination entry.
uint32_t perms_for_dest(uint32_t entry_mode, uint32_t existing_mode, uint32_t default_perms,
                        bool exists);

// apply_attrs flags and result bits.
enum attr_flag : int {
  ATTR_REPORT = 1,
  ATTR_SKIP_MTIME = 2,
  ATTR_EXACT_TIMES = 4,
  ATTR_SKIP_ATIME = 8,
  ATTR_SKIP_CRTIME = 32,
};
enum attr_result : int {
  ATTR_OWNER_CHANGED = 1,
  ATTR_GROUP_CHANGED = 2,
  ATTR_MTIME_SET = 4,
  ATTR_ATIME_SET = 8,
  ATTR_PERMS_CHANGED = 32,
};
int apply_attrs(const char* name, file_entry* entry, sys::file_stat* st, const char* basis_name,
                int flags);
// The same on a regular file open as fd (name only for messages): no lookup
// of the name for the stat, times, mode and owner.
int apply_attrs_open(const char* name, int fd, file_entry* entry, int flags);

// Default permissions of new entries (0777 minus the umask); set by the
// generator and receiver at start.
extern uint32_t default_new_perms;

// ---- sender (sender.cpp, match.cpp) ------------------------------------------------

void send_files(int f_in, int f_out);
void match_sums(int f, sum_struct* sums, read_window* map, int64_t length);
void successful_send(int ndx);
// The I/O engine's received_ok hook: successful_send, with the identity of
// the file the receiver wrote when a local copy reports it.
void sender_received_ok(int ndx, const char* payload, size_t len);
void match_report();

// ---- receiver (receiver.cpp, fileio.cpp, finish.cpp) -------------------------------------

// Returns when the sender's last phase ends.
void recv_files(int f_in, int f_gen, const char* solo_name);
// The temporary name beside (or under --temp-dir for) name; false when it
// does not fit. out holds 1024 bytes.
bool temp_name(char* out, const char* name, bool unique);
int open_temp(char* out, const char* name, const file_entry* entry);
// Puts tmp in place as name with the entry's attributes (already set on tmp
// when attrs_set).
bool finish_file(const char* name, const char* tmp, const char* basis_name,
                 const char* partial_name, file_entry* entry, bool may_set_times,
                 bool replaces_destination, bool attrs_set = false);
