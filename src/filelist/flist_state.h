// Run-wide file-list state: the chain of lists, the directory list, the
// entry layout settled once per run, the parameters that shape the wire
// records, the previous-record state of each direction, and the --chmod
// hook.
#pragma once

#include <cstdint>

struct file_list;
struct alloc_pool;

// Where the option-dependent 32-bit slots sit in front of an entry's fixed
// part; 0 means the slot is absent. Two-slot values are addressed by the
// higher slot number (their lower address).
struct entry_layout {
  int atime_slot = 0;
  int crtime_slot = 0;
  int path_slot = 0;
  int depth_slot = 0;
  int uid_slot = 0;
  int gid_slot = 0;
  int acl_slot = 0;
  int xattr_slot = 0;
  int extra_slot_count = 0;  // slots used by the ones above
  int sum_len = 0;           // file-checksum bytes an entry carries (0: none)
  int sum_slots = 0;         // slots the checksum takes
  int hlink_slots = 1;       // group number, plus the member link with incremental lists
  bool rdev_for_devices = false;
  bool rdev_for_specials = false;
  bool settled = false;
};

// The negotiated values the record format depends on; copied in once the
// negotiation has settled them.
struct flist_wire_params {
  bool incremental = false;     // CAP_INC_RECURSE
  bool varint_flags = false;    // CAP_VARINT_FLAGS
  bool safe_list_end = false;
  bool id0_names = false;       // CAP_ID0_NAMES
  int file_sum_len = 0;         // file-list length of the file checksum
};

constexpr int RECORD_NAME_MAX = 1024;  // previous-name buffer, terminator included

// What the previous record of one direction carried.
struct record_prev_state {
  char name[RECORD_NAME_MAX] = {};
  int name_len = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev_major = 0;
  uint32_t rdev_old = 0;    // the whole number of protocols before 28
  int64_t hlink_dev = -1;   // device plus one of the last hard-link record
  bool any_record = false;  // a record has been written
};

// Wire attributes of a hard-link group's first member in the list being
// received, so that an abbreviated record can be rebuilt exactly.
struct hlink_first_attrs {
  int ndx;
  uint32_t mode;
  int64_t mtime;
  int64_t atime;
  uint32_t uid;
  uint32_t gid;
};

// Work other layers supply, installed at start-up (a missing one is an
// internal error).
struct flist_hooks {
  // --chmod: the adjusted mode (never called for symbolic links).
  uint32_t (*adjust_mode)(uint32_t mode) = nullptr;
  // Whether names the running user cannot read are left out of the list (a
  // daemon module's "ignore nonreadable").
  bool (*skip_unreadable)() = nullptr;
};

struct flist_run_state {
  file_list* list_chain_head = nullptr;
  file_list* current_list = nullptr;
  file_list* dir_list = nullptr;
  int list_count = 0;
  int entry_total = 0;
  bool flist_eof = false;
  alloc_pool* shared_pool = nullptr;  // the pool the chained lists share

  entry_layout layout;
  flist_wire_params wire;
  flist_hooks hooks;

  // Previous-record state per direction, reset once per run.
  record_prev_state send_prev;
  record_prev_state recv_prev;

  // Sender: the device and inode of the entry about to be written when it
  // is a hard-link candidate.
  bool hlink_noted = false;
  uint64_t hlink_dev = 0;
  uint64_t hlink_ino = 0;

  // Receiver: the list the cached directory part belongs to, and that part.
  const file_list* recv_dir_owner = nullptr;
  const char* recv_dir_part = nullptr;
  int recv_dir_depth = 0;
  // Receiver, protocols before 30: the deletion hierarchy of the current
  // top-level directory (its path, or empty for the root), and whether one
  // is open.
  char recv_top_dir[RECORD_NAME_MAX] = {};
  bool recv_in_top = false;
  // Receiver: first members of hard-link groups in the list being received.
  const file_list* hlink_first_owner = nullptr;
  hlink_first_attrs* hlink_firsts = nullptr;
  int hlink_first_count = 0;
  int hlink_first_capacity = 0;
};

extern flist_run_state flist_run;

// Back to the start-of-run values (tests), the installed hooks kept. Frees
// nothing.
void reset_flist_state();
