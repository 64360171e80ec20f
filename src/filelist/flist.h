// File entries and file lists: the record every item of a transfer is known
// by, the lists that hold them in pools, file-index numbering across lists,
// the one sort order both ends apply, duplicate removal and lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/filelist/flist_state.h"

// ---- entry flags ---------------------------------------------------------------

enum entry_flag : uint32_t {
  EF_TOP_LEVEL = 0x0001,        // directory named on the command line
  EF_OWNED_BY_ME = 0x0001,      // non-directory on the generator
  EF_SENT = 0x0002,
  EF_MADE_EARLY = 0x0002,       // receiving side, directory
  EF_CONTENT_DIR = 0x0004,
  EF_MOUNT_POINT = 0x0008,
  EF_LINK_DROPPED = 0x0008,     // hard-link member that will not be transferred
  EF_DUPLICATE_DIR = 0x0010,    // sender
  EF_DIR_MISSING = 0x0010,      // receiving side
  EF_HLINK_MEMBER = 0x0020,
  EF_IMPLIED_PARENT = 0x0040,
  EF_LINK_LEADER = 0x0040,
  EF_LINK_TAIL = 0x0080,
  EF_LINK_SETTLED = 0x0100,
  EF_SIZE64 = 0x0200,
  EF_SKIP_GROUP = 0x0400,
  EF_TIME_FAILED = 0x0800,
  EF_MTIME_NSEC = 0x1000,
  EF_SUBLIST_RECEIVED = 0x2000,
  EF_LINK_PENDING = 0x4000,
  EF_MADE_EMPTY = 0x8000,       // receiving side, directory this run made
  EF_DIVERT_DIR = 0x10000,      // make-time only, never stored
};

// ---- file indexes ---------------------------------------------------------------

enum index_marker : int {
  INDEX_DONE = -1,
  INDEX_LISTS_END = -2,
  INDEX_DEL_STATS = -3,
  INDEX_LIST_BASE = -101,
};

enum new_flist_flag : int { LIST_PRIVATE_POOL = 2 };

constexpr size_t LIST_POOL_EXTENT = 262144;
constexpr size_t PRIVATE_POOL_EXTENT = 131072;

// ---- the entry -----------------------------------------------------------------

// The fixed part. Optional 32-bit slots lie directly in front of it (slot n
// is the n-th word before `dir_part`); the basename follows it, and for a
// symbolic link the target follows the basename's terminator.
struct file_entry {
  const char* dir_part;  // shared; null in the transfer root
  int64_t mtime;
  uint32_t size_low;
  uint16_t mode;
  uint16_t flags;
  char base_name[];  // empty first byte: inactive
};
static_assert(sizeof(file_entry) == 24, "fixed part of an entry is 24 bytes");

constexpr int FILE_STRUCT_LEN = 24;
constexpr int EXTRA_LEN = 4;

struct file_list {
  file_list* next = nullptr;
  file_list* prev = nullptr;  // the first list's prev is the last list
  union {
    file_entry** entries;  // in the order added
    file_entry** order;    // sort order: the same array, sorted in place
  };
  alloc_pool* pool = nullptr;
  void* pool_mark = nullptr;
  int count = 0;
  int capacity = 0;
  int first_active = 0;
  int last_active = -1;
  int base_index = 0;
  int seq_no = 0;
  int dir_ndx = -1;
  int pending = 0;
  int redo_count = 0;
  bool private_pool = false;
  file_list() : entries(nullptr) {}
};

inline bool entry_is_active(const file_entry* e) { return e && e->base_name[0]; }
inline bool entry_is_dir(const file_entry* e) { return (e->mode & 0170000) == 0040000; }
inline bool entry_is_reg(const file_entry* e) { return (e->mode & 0170000) == 0100000; }
inline bool entry_is_link(const file_entry* e) { return (e->mode & 0170000) == 0120000; }

// Slot n of an entry.
inline int32_t* entry_slot(const file_entry* e, int n) { return (int32_t*)e - n; }
inline int64_t slot_get64(const file_entry* e, int n) {
  int64_t v;
  std::memcpy(&v, entry_slot(e, n), 8);
  return v;
}
inline void slot_set64(file_entry* e, int n, int64_t v) { std::memcpy(entry_slot(e, n), &v, 8); }

// Whether a mode carries a device number in this run's layout.
bool mode_has_rdev(uint32_t mode);
// Whether an entry of this mode carries a file checksum.
bool mode_has_sum(uint32_t mode);
// Slots in front of an entry of this mode and flags, rounded to an even count.
int entry_extra_slots(uint32_t mode, uint32_t flags);

// Flag-dependent fields; each exists only under its condition.
int64_t entry_size(const file_entry* e);
void set_entry_size(file_entry* e, int64_t size);  // EF_SIZE64 must already be right
int entry_depth(const file_entry* e);
void set_entry_depth(file_entry* e, int depth);
uint32_t entry_uid(const file_entry* e);
void set_entry_uid(file_entry* e, uint32_t uid);
uint32_t entry_gid(const file_entry* e);
void set_entry_gid(file_entry* e, uint32_t gid);
int64_t entry_atime(const file_entry* e);
void set_entry_atime(file_entry* e, int64_t t);
int64_t entry_crtime(const file_entry* e);
void set_entry_crtime(file_entry* e, int64_t t);
const char* entry_source_root(const file_entry* e);  // sender
void set_entry_source_root(file_entry* e, const char* root);
uint32_t entry_rdev_major(const file_entry* e);
uint32_t entry_rdev_minor(const file_entry* e);
void set_entry_rdev(file_entry* e, uint32_t major, uint32_t minor);
// The file checksum bytes (layout.sum_len of them), or null.
char* entry_sum(const file_entry* e);
// Hard-link group number, and (incremental lists) the previous-member link.
int32_t* entry_hlink_group(const file_entry* e);
int32_t* entry_hlink_prev(const file_entry* e);
inline const char* entry_link_target(const file_entry* e) {
  return e->base_name + std::strlen(e->base_name) + 1;
}

// ---- layout ------------------------------------------------------------------------

// Numbers the option-dependent slots from the settings, the role and the
// negotiated parameters. Called once the negotiation is complete (and by
// tests); also stores the parameters in flist_run.wire.
void settle_entry_layout(const flist_wire_params& params);

// Room for one entry: zero-filled extra area, fixed part and name space.
// With no list the entry gets its own allocation (freed by free_entry).
// base_len and link_len exclude terminators; link_len < 0 means no target.
file_entry* alloc_entry(file_list* list, uint32_t mode, uint32_t flags, size_t base_len,
                        long link_len, const char* msg);
void free_entry(file_entry* e);  // only for entries made without a list
// A string that lives as long as the list's pool.
char* copy_into_list_pool(file_list* list, const char* text, size_t len, const char* msg);

// ---- lists --------------------------------------------------------------------------

file_list* new_flist(int flags, const char* msg);
void grow_flist(file_list* list, int64_t extra);
void free_flist(file_list* list);
// Appends an entry (the list must have room).
void append_entry(file_list* list, file_entry* e);
file_list* flist_of_index(int ndx, const char* who);
// Full name into buf (1024 bytes), or into one of five rotating buffers when
// buf is null; null for an inactive entry.
char* entry_path(const file_entry* e, char* buf);

// ---- order and search --------------------------------------------------------------------

int entry_order(const file_entry* a, const file_entry* b);
bool is_path_prefix(const file_entry* a, const file_entry* b);
int find_entry(file_list* list, const file_entry* e);
int find_entry_by_name(file_list* list, const char* name, int want_dir);
int find_entry_any_kind(file_list* list, file_entry* e);
// Sorts the list and drops duplicates; strip_root takes leading slashes off
// directory parts; may_prune lets a receiving side apply --prune-empty-dirs
// (a generator's read of one directory never prunes).
void sort_and_dedupe(file_list* list, bool strip_root, bool may_prune = true);
void deactivate_entry(file_entry* e);

// The pool position a list can release back to (seal after an incremental
// list is complete, with a slack of 8192 bytes).
void seal_list_pool(file_list* list);
