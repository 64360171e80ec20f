// File entries and file lists: entry layout and allocation from pools, the
// chain of lists and their file indexes, the sort order, duplicate removal,
// lookups and the pruning of empty directories.
#include "src/filelist/flist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/pool_alloc.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Stores each file entry as a fixed part preceded by a variable run of extra slots, whose
// numbering settle_entry_layout fixes from the options. Lists sit in a chain whose file indexes
// run on from one list to the next. Chained lists share one pool, and the oldest list returns
// memory as it is freed; a list may instead take a private pool. Sorting orders entries as paths,
// and duplicates and empty directories are cleared in place. Searches step over cleared entries by
// distances held in the depth slot and size_low, lengthening those distances as they go.
static void list_pool_exhausted(const char* msg, const char* file, int line) {
  report_no_memory(msg ? msg : "file list", file, line);
}

// List memory counts against --max-alloc; a failure is reported through
// list_pool_exhausted, so no source position is passed here.
static void* list_pool_memory(size_t bytes, bool zero) {
  return my_alloc(zero ? MY_ALLOC_ZERO : nullptr, bytes, 1, nullptr, 0);
}

// ---- layout -------------------------------------------------------------------------

void settle_entry_layout(const flist_wire_params& params) {
  flist_run.wire = params;
  entry_layout lay;
  // Slot numbers start at 1 and are handed out in order; a two-slot value records the second
  // number of its pair. With atimes, crtimes and a sender, atime gets 2, crtime 4, path 6 and
  // depth 7.
  int n = 0;
  if (settings.preserve_atimes) lay.atime_slot = (n += 2);
  if (settings.preserve_crtimes) lay.crtime_slot = (n += 2);
  // Only the sender keeps a source-root pointer, and it takes two slots.
  if (role.am_sender) lay.path_slot = (n += 2);
  // Kept on both sides: the skip distance of cleared entries lives here.
  lay.depth_slot = ++n;
  if (settings.preserve_uid) lay.uid_slot = ++n;
  if (settings.preserve_gid) lay.gid_slot = ++n;
  // ACLs get a slot only on the receiving side.
  if (settings.preserve_acls && !role.am_sender) lay.acl_slot = ++n;
  if (settings.preserve_xattrs) lay.xattr_slot = ++n;
  // These are the option-dependent slots shared by every entry. The size, rdev, sum and hard-link
  // slots follow them per entry, as the *_base helpers count.
  lay.extra_slot_count = n;
  // The whole-file sum is kept only under --checksum. Its length is clamped to 0..16 bytes and
  // rounded up to whole slots, so 16 bytes need 4 slots and 5 bytes need 2.
  lay.sum_len = settings.always_checksum ? params.file_sum_len : 0;
  if (lay.sum_len < 0) lay.sum_len = 0;
  if (lay.sum_len > 16) lay.sum_len = 16;
  lay.sum_slots = (lay.sum_len + 3) / 4;
  // Incremental runs keep a second hard-link slot, the one entry_hlink_prev uses.
  lay.hlink_slots = params.incremental ? 2 : 1;
  lay.rdev_for_devices = settings.preserve_devices != 0;
  // From protocol 31 on, specials carry no rdev.
  lay.rdev_for_specials = settings.preserve_specials != 0 && proto.negotiated_protocol < 31;
  lay.settled = true;
  flist_run.layout = lay;
  if (debug_gte(DEBUG_FLIST, 4))
    msg_printf(LC_INFO, "FILE_STRUCT_LEN=%d, EXTRA_LEN=%d\n", FILE_STRUCT_LEN, EXTRA_LEN);
}

static const entry_layout& layout() {
  // If nothing has settled the layout yet, it settles from the stored wire parameters, so every
  // accessor below sees a fixed layout.
  if (!flist_run.layout.settled) settle_entry_layout(flist_run.wire);
  return flist_run.layout;
}

bool mode_has_rdev(uint32_t mode) {
  const entry_layout& lay = layout();
  // Character and block devices follow rdev_for_devices; FIFOs and sockets follow
  // rdev_for_specials.
  uint32_t type = mode & 0170000;
  if (type == 0020000 || type == 0060000) return lay.rdev_for_devices;
  if (type == 0010000 || type == 0140000) return lay.rdev_for_specials;
  return false;
}

bool mode_has_sum(uint32_t mode) { return layout().sum_len > 0 && (mode & 0170000) == 0100000; }

// After the option slots, each entry has the high size word (only with EF_SIZE64), two rdev slots,
// the sum slots, then the hard-link slots. Each base is the slot just before its group, so the
// fields start at base + 1.
static int rdev_base(const file_entry* e) {
  return layout().extra_slot_count + ((e->flags & EF_SIZE64) ? 1 : 0);
}
static int sum_base(const file_entry* e) { return rdev_base(e) + (mode_has_rdev(e->mode) ? 2 : 0); }
static int hlink_base(const file_entry* e) {
  return sum_base(e) + (mode_has_sum(e->mode) ? layout().sum_slots : 0);
}

int entry_extra_slots(uint32_t mode, uint32_t flags) {
  const entry_layout& lay = layout();
  int n = lay.extra_slot_count;
  if (flags & EF_SIZE64) n += 1;
  if (mode_has_rdev(mode)) n += 2;
  if (mode_has_sum(mode)) n += lay.sum_slots;
  if (flags & EF_HLINK_MEMBER) n += lay.hlink_slots;
  // The total is rounded up to an even count, so 7 slots become 8.
  return (n + 1) & ~1;
}

int64_t entry_size(const file_entry* e) {
  uint64_t size = e->size_low;
  // The high 32 bits live in the slot after the option slots, and only when EF_SIZE64 is set;
  // otherwise size_low is the whole size.
  if (e->flags & EF_SIZE64) size |= (uint64_t)(uint32_t)*entry_slot(e, layout().extra_slot_count + 1) << 32;
  return (int64_t)size;
}

void set_entry_size(file_entry* e, int64_t size) {
  e->size_low = (uint32_t)size;
  // Without EF_SIZE64 the high word is dropped, so the flag must be set at allocation for sizes
  // that need more than 32 bits.
  if (e->flags & EF_SIZE64)
    *entry_slot(e, layout().extra_slot_count + 1) = (int32_t)(uint32_t)((uint64_t)size >> 32);
}

// The depth slot also holds a cleared entry's forward skip and, for entries made without a list,
// the slot count that free_entry needs.
int entry_depth(const file_entry* e) { return *entry_slot(e, layout().depth_slot); }
void set_entry_depth(file_entry* e, int depth) { *entry_slot(e, layout().depth_slot) = depth; }

uint32_t entry_uid(const file_entry* e) {
  int s = layout().uid_slot;
  // When the layout gives an optional field no slot, its getter returns 0 (or null) and its setter
  // does nothing.
  return s ? (uint32_t)*entry_slot(e, s) : 0;
}
void set_entry_uid(file_entry* e, uint32_t uid) {
  if (int s = layout().uid_slot) *entry_slot(e, s) = (int32_t)uid;
}
uint32_t entry_gid(const file_entry* e) {
  int s = layout().gid_slot;
  return s ? (uint32_t)*entry_slot(e, s) : 0;
}
void set_entry_gid(file_entry* e, uint32_t gid) {
  if (int s = layout().gid_slot) *entry_slot(e, s) = (int32_t)gid;
}
int64_t entry_atime(const file_entry* e) {
  int s = layout().atime_slot;
  return s ? slot_get64(e, s) : 0;
}
void set_entry_atime(file_entry* e, int64_t t) {
  if (int s = layout().atime_slot) slot_set64(e, s, t);
}
int64_t entry_crtime(const file_entry* e) {
  int s = layout().crtime_slot;
  return s ? slot_get64(e, s) : 0;
}
void set_entry_crtime(file_entry* e, int64_t t) {
  if (int s = layout().crtime_slot) slot_set64(e, s, t);
}
const char* entry_source_root(const file_entry* e) {
  int s = layout().path_slot;
  if (!s) return nullptr;
  const char* p;
  // The pointer is copied with memcpy out of its two slots.
  std::memcpy(&p, entry_slot(e, s), sizeof p);
  return p;
}
void set_entry_source_root(file_entry* e, const char* root) {
  if (int s = layout().path_slot) std::memcpy(entry_slot(e, s), &root, sizeof root);
}
uint32_t entry_rdev_major(const file_entry* e) {
  return mode_has_rdev(e->mode) ? (uint32_t)*entry_slot(e, rdev_base(e) + 1) : 0;
}
uint32_t entry_rdev_minor(const file_entry* e) {
  return mode_has_rdev(e->mode) ? (uint32_t)*entry_slot(e, rdev_base(e) + 2) : 0;
}
void set_entry_rdev(file_entry* e, uint32_t major, uint32_t minor) {
  if (!mode_has_rdev(e->mode)) return;
  *entry_slot(e, rdev_base(e) + 1) = (int32_t)major;
  *entry_slot(e, rdev_base(e) + 2) = (int32_t)minor;
}
char* entry_sum(const file_entry* e) {
  if (!mode_has_sum(e->mode)) return nullptr;
  return (char*)entry_slot(e, sum_base(e) + layout().sum_slots);
}
int32_t* entry_hlink_group(const file_entry* e) {
  if (!(e->flags & EF_HLINK_MEMBER)) return nullptr;
  // The group is at hlink_base + 1. The previous-member slot at + 2 exists only with two hard-link
  // slots.
  return entry_slot(e, hlink_base(e) + 1);
}
int32_t* entry_hlink_prev(const file_entry* e) {
  if (!(e->flags & EF_HLINK_MEMBER) || layout().hlink_slots < 2) return nullptr;
  return entry_slot(e, hlink_base(e) + 2);
}

// ---- allocation ------------------------------------------------------------------------

file_entry* alloc_entry(file_list* list, uint32_t mode, uint32_t flags, size_t base_len,
                        long link_len, const char* msg) {
  // The size is the extra slots in front, the fixed part, the base name with its NUL and, for a
  // link, the target with its NUL. Two slots, name "a" and no link give 2 * EXTRA_LEN +
  // FILE_STRUCT_LEN + 2.
  int slots = entry_extra_slots(mode, flags);
  uint64_t extra = (uint64_t)slots * EXTRA_LEN;
  uint64_t bytes = extra + FILE_STRUCT_LEN + (uint64_t)base_len + 1;
  if (link_len >= 0) bytes += (uint64_t)link_len + 1;
  // The size is checked in 64 bits against --max-alloc before any memory is taken.
  if (bytes >= (uint64_t)settings.max_alloc) {
    msg_printf(LC_ERROR, "[%s] exceeded --max-alloc=%llu setting (file=%s, line=%d)\n", role_name(),
               (unsigned long long)settings.max_alloc, source_relative(__FILE__), __LINE__);
    exit_cleanup(EXIT_NO_MEMORY);
  }
  char* mem;
  // Entries of a list come from its pool and are never freed one by one. Entries made without a
  // list are single heap blocks that free_entry releases.
  if (list) {
    mem = (char*)pool_take(list->pool, (size_t)bytes, msg);
    if (!mem) report_no_memory(msg, __FILE__, __LINE__);
  } else {
    mem = (char*)my_alloc(nullptr, (size_t)bytes, 1, __FILE__, __LINE__);
  }
  std::memset(mem, 0, (size_t)bytes);
  // The returned pointer lies past the extra slots, which sit in front of the fixed part.
  auto* e = (file_entry*)(mem + extra);
  e->mode = (uint16_t)mode;
  e->flags = (uint16_t)flags;
  // A separate allocation remembers how far in front its start lies.
  if (!list) set_entry_depth(e, slots);
  return e;
}

void free_entry(file_entry* e) {
  if (!e) return;
  // The slot count stored by alloc_entry gives the block start, so this holds only for entries
  // made with a null list.
  int slots = *entry_slot(e, layout().depth_slot);
  std::free((char*)e - (size_t)slots * EXTRA_LEN);
}

// Exactly len bytes are copied and a terminator is added, so text need not end with a NUL.
char* copy_into_list_pool(file_list* list, const char* text, size_t len, const char* msg) {
  char* p = (char*)pool_take(list->pool, len + 1, msg);
  if (!p) report_no_memory(msg, __FILE__, __LINE__);
  std::memcpy(p, text, len);
  p[len] = '\0';
  return p;
}

// ---- lists ----------------------------------------------------------------------------

file_list* new_flist(int flags, const char* msg) {
  // The memory is zeroed, then constructed in place, so default member initialisers apply.
  auto* list = new_array0(file_list, 1);
  new (list) file_list();
  // A list with a private pool stays out of the chain and gets no file indexes.
  if (flags & LIST_PRIVATE_POOL) {
    list->pool = pool_new(PRIVATE_POOL_EXTENT, 0, list_pool_exhausted, POOLF_HEADER_INSIDE,
                          list_pool_memory);
    if (!list->pool) report_no_memory(msg, __FILE__, __LINE__);
    list->private_pool = true;
    list->pool_mark = pool_position(list->pool, 0);
    return list;
  }
  file_list* head = flist_run.list_chain_head;
  if (!head) {
    flist_run.shared_pool = pool_new(LIST_POOL_EXTENT, 0, list_pool_exhausted,
                                     POOLF_HEADER_INSIDE, list_pool_memory);
    if (!flist_run.shared_pool) report_no_memory(msg, __FILE__, __LINE__);
    // The first list starts at index 1 in incremental runs and at 0 otherwise.
    int first = flist_run.wire.incremental ? 1 : 0;
    list->base_index = first;
    list->seq_no = first;
    list->prev = list;
    flist_run.list_chain_head = list;
    flist_run.current_list = list;
  } else {
    file_list* last = head->prev;
    // Each list starts one past the end of the previous one, which leaves a one-index gap: a list
    // at 1 with 10 entries is followed by one at 12.
    list->base_index = last->base_index + last->count + 1;
    list->seq_no = last->seq_no + 1;
    // The prev links form a ring back from the head (head->prev is the last list), while next ends
    // at null.
    list->prev = last;
    last->next = list;
    head->prev = list;
  }
  list->pool = flist_run.shared_pool;
  // The pool position at creation marks where this list's memory starts, for pool_release_older.
  list->pool_mark = pool_position(list->pool, 0);
  flist_run.list_count++;
  return list;
}

void grow_flist(file_list* list, int64_t extra) {
  int64_t needed = (int64_t)list->count + (extra > 0 ? extra : 0);
  if (needed <= list->capacity) return;
  // Guards against int overflow of the count and of the growth below.
  if (needed > 2147483647 || list->capacity > 0x7EFFFFFF) {
    msg_printf(LC_ERROR, "[%s] file list has grown too large to expand\n", role_name());
    exit_cleanup(EXIT_NO_MEMORY);
  }
  int64_t cap = list->capacity;
  // Capacity grows to 32 at first, times 4 below 2048, times 2 below 16777216, then by 16777216
  // per step, never less than needed and never above INT_MAX. A capacity of 1000 becomes 4000.
  if (cap < 32)
    cap = 32;
  else if (cap < 2048)
    cap *= 4;
  else if (cap < 16777216)
    cap *= 2;
  else
    cap += 16777216;
  if (cap < needed) cap = needed;
  if (cap > 2147483647) cap = 2147483647;
  file_entry** old = list->entries;
  list->entries = realloc_array(list->entries, file_entry*, (size_t)cap);
  if (debug_gte(DEBUG_FLIST, 1))
    msg_printf(LC_INFO, "[%s] expand file_list pointer array to %s bytes, did%s move\n", role_name(),
               format_count(cap * (int64_t)sizeof(file_entry*), 0),
               old && old == list->entries ? " not" : "");
  list->capacity = (int)cap;
}

void append_entry(file_list* list, file_entry* e) {
  if (list->count >= list->capacity) grow_flist(list, 1);
  list->entries[list->count++] = e;
}

void free_flist(file_list* list) {
  if (!list) return;
  if (list->private_pool) {
    pool_delete(list->pool);
  } else {
    file_list* head = flist_run.list_chain_head;
    bool was_head = list == head;
    // Unlinking the head hands its prev (the last list) to the new head; unlinking the last list
    // updates head->prev.
    if (was_head) {
      head = list->next;
      if (head) head->prev = list->prev;
      flist_run.list_chain_head = head;
    } else {
      list->prev->next = list->next;
      if (list->next)
        list->next->prev = list->prev;
      else
        head->prev = list->prev;
    }
    // The current list moves to the next list, or to the last list when the freed one had no next.
    if (flist_run.current_list == list)
      flist_run.current_list = list->next ? list->next : (head ? head->prev : nullptr);
    flist_run.entry_total -= list->count;
    flist_run.list_count--;
    // With no lists left, the shared pool is deleted and all counters reset.
    if (!head) {
      pool_delete(flist_run.shared_pool);
      flist_run.shared_pool = nullptr;
      flist_run.current_list = nullptr;
      flist_run.entry_total = 0;
      flist_run.list_count = 0;
    } else if (was_head) {
      // Only the oldest list may give memory back: everything older than its
      // mark belongs to lists already gone.
      pool_release_older(flist_run.shared_pool, list->pool_mark);
    }
  }
  if (flist_run.dir_list == list) flist_run.dir_list = nullptr;
  // Receive caches must not outlive the memory they point into.
  if (flist_run.recv_dir_owner == list) {
    flist_run.recv_dir_owner = nullptr;
    flist_run.recv_dir_part = nullptr;
  }
  if (flist_run.hlink_first_owner == list) {
    flist_run.hlink_first_owner = nullptr;
    flist_run.hlink_first_count = 0;
  }
  std::free(list->entries);
  std::free(list);
}

void seal_list_pool(file_list* list) {
  void* pos = pool_position(list->pool, 8192);
  list->pool_mark = pos == list->pool_mark ? nullptr : pos;
}

file_list* flist_of_index(int ndx, const char* who) {
  file_list* head = flist_run.list_chain_head;
  if (head && ndx >= 0) {
    // The search walks back from the current list to the head, then forwards from the list after
    // the starting one.
    file_list* start = flist_run.current_list ? flist_run.current_list : head;
    for (file_list* l = start;; l = l->prev) {
      // A list also owns the gap index base_index - 1, so a list based at 12 with 5 entries owns
      // 11 to 16.
      if (ndx >= l->base_index - 1 && ndx < l->base_index + l->count) return l;
      if (l == head) break;
    }
    for (file_list* l = start->next; l; l = l->next)
      if (ndx >= l->base_index - 1 && ndx < l->base_index + l->count) return l;
  }
  // A null who asks for a quiet miss; otherwise an index outside every list ends the run.
  if (!who) return nullptr;
  int first = head ? head->base_index : 0;
  int last = head ? head->prev->base_index + head->prev->count - 1 : -1;
  msg_printf(LC_ERROR, "File-list index %d not in %d - %d (%s) [%s]\n", ndx, first, last, who,
             role_name());
  exit_cleanup(EXIT_PROTOCOL);
}

char* entry_path(const file_entry* e, char* buf) {
  // Without a buffer, the result goes into five static buffers in turn, so up to five results stay
  // valid at once. Output is cut at MAXPATHLEN - 1 bytes, and cleared entries give null.
  static char rotating[5][MAXPATHLEN];
  static int next = 0;
  if (!entry_is_active(e)) return nullptr;
  if (!buf) {
    buf = rotating[next];
    next = (next + 1) % 5;
  }
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n < MAXPATHLEN - 1) buf[n++] = *s++;
  };
  if (e->dir_part) {
    put(e->dir_part);
    put("/");
  }
  put(e->base_name);
  buf[n] = '\0';
  return buf;
}

// ---- sort order ---------------------------------------------------------------------------

enum order_state : int { OS_DIR, OS_SLASH, OS_BASE, OS_TRAILING };
enum order_type : int { OT_ITEM, OT_PATH };

// A cursor over one entry's name: the text under c, the part of the name it is in, and whether the
// entry compares as a path or an item.
struct order_side {
  const file_entry* e;
  const unsigned char* c;
  int state;
  int type;
};

// Directories compare as paths from protocol 29 on, other entries as items. A directory named "."
// becomes an item with no text left.
static void start_at_base(order_side* s, int path_type) {
  s->type = entry_is_dir(s->e) ? path_type : OT_ITEM;
  s->state = OS_BASE;
  s->c = (const unsigned char*)s->e->base_name;
  if (s->type == OT_PATH && s->c[0] == '.' && s->c[1] == '\0') {
    s->type = OT_ITEM;
    s->state = OS_TRAILING;
    s->c = (const unsigned char*)"";
  }
}

// Moves a cursor that has run out of text to its next part: directory part, "/", base name, then a
// trailing "/" for paths. Past that it only turns into an item with no text.
static void move_on(order_side* s, int path_type) {
  switch (s->state) {
    case OS_DIR:
      s->state = OS_SLASH;
      s->c = (const unsigned char*)"/";
      break;
    case OS_SLASH:
      start_at_base(s, path_type);
      break;
    case OS_BASE:
      s->state = OS_TRAILING;
      if (s->type == OT_PATH)
        s->c = (const unsigned char*)"/";
      else
        s->type = OT_ITEM;
      break;
    default:
      s->type = OT_ITEM;
      break;
  }
}

int entry_order(const file_entry* a, const file_entry* b) {
  // Cleared entries sort before every active one and are equal to each other.
  if (!entry_is_active(a)) return entry_is_active(b) ? -1 : 0;
  if (!entry_is_active(b)) return 1;
  // One directory (a name looked up with a copy of the directory's name
  // counts too): the base names and the kinds decide. Two files compare
  // byte by byte as unsigned, which is what strcmp does.
  const bool same_dir = a->dir_part == b->dir_part ||
                        (a->dir_part && b->dir_part && !std::strcmp(a->dir_part, b->dir_part));
  if (same_dir && !entry_is_dir(a) && !entry_is_dir(b))
    return std::strcmp(a->base_name, b->base_name);
  // Before protocol 29, directories compare as plain items.
  int path_type = proto.negotiated_protocol >= 29 ? OT_PATH : OT_ITEM;
  order_side s1{a, nullptr, 0, 0}, s2{b, nullptr, 0, 0};
  if (same_dir) {
    start_at_base(&s1, path_type);
    start_at_base(&s2, path_type);
  } else {
    for (order_side* s : {&s1, &s2}) {
      if (s->e->dir_part) {
        s->state = OS_DIR;
        s->type = path_type;
        s->c = (const unsigned char*)s->e->dir_part;
      } else {
        start_at_base(s, path_type);
      }
    }
  }
  // An item sorts before a path at the same position, so from protocol 29 on the files in one
  // directory come before its subdirectories.
  if (s1.type != s2.type) return s1.type == OT_ITEM ? -1 : 1;
  // Both cursors advance in step. When one runs out it moves to its next part, and a change of
  // type decides the order at that point; otherwise the first differing unsigned byte does.
  for (;;) {
    if (!*s1.c) {
      move_on(&s1, path_type);
      if (*s2.c && s1.type != s2.type) return s1.type == OT_ITEM ? -1 : 1;
    }
    if (!*s2.c) {
      bool was_trailing = s2.state == OS_TRAILING;
      move_on(&s2, path_type);
      if (s1.type != s2.type) return s1.type == OT_ITEM ? -1 : 1;
      // Both sides ran out after a trailing part, so the entries are equal.
      if (was_trailing && !*s1.c) return 0;
    }
    if (!*s1.c && !*s2.c) continue;
    int diff = (int)*s1.c - (int)*s2.c;
    if (diff) return diff;
    s1.c++;
    s2.c++;
  }
}

bool is_path_prefix(const file_entry* a, const file_entry* b) {
  if (!entry_is_active(a) || !entry_is_active(b)) return false;
  char pa[MAXPATHLEN], pb[MAXPATHLEN];
  entry_path(a, pa);
  entry_path(b, pb);
  // "." is a prefix of every path. Otherwise "src" leads "src/x" but not "srcx".
  if (std::strcmp(pb, ".") == 0) return true;
  size_t la = std::strlen(pa), lb = std::strlen(pb);
  // b's path with its trailing slash must lead a's (a directory's own path
  // counts with its slash too).
  if (la < lb || std::memcmp(pa, pb, lb) != 0) return false;
  if (la == lb) return entry_is_dir(a);
  return pa[lb] == '/';
}

// ---- search ------------------------------------------------------------------------------

// Next active index at or after i, following and shortening skip chains;
// -1 when none lies at or before high.
// Skip distances are relative to the list that cleared the entries; the
// directory list holds the same entries at other positions, so it steps one
// at a time.
static int active_at_or_after(file_list* list, int i, int high) {
  file_entry** ents = list->entries;
  bool skips = list != flist_run.dir_list;
  int j = i;
  // A cleared entry holds its forward skip in the depth slot (deactivate_entry sets 1). After a
  // walk, the starting entry gets the full distance: with slots 4 to 6 cleared, a walk from 4 ends
  // at 7 and stores 3 at entry 4.
  while (j <= high && !entry_is_active(ents[j])) {
    int step = skips ? entry_depth(ents[j]) : 1;
    j += step > 0 ? step : 1;
  }
  if (j > high) return -1;
  if (skips && j != i) set_entry_depth(ents[i], j - i);
  return j;
}

// Previous active index at or before i, following size_low backwards; -1
// when none lies at or after low.
static int active_at_or_before(file_list* list, int i, int low) {
  file_entry** ents = list->entries;
  bool skips = list != flist_run.dir_list;
  int j = i;
  while (j >= low && !entry_is_active(ents[j])) {
    // The backward distance lives in size_low, which deactivate_entry also sets to 1, and is
    // lengthened the same way.
    int step = skips ? (int)ents[j]->size_low : 1;
    j -= step > 0 ? step : 1;
  }
  if (j < low) return -1;
  if (skips && j != i) ents[i]->size_low = (uint32_t)(i - j);
  return j;
}

int find_entry(file_list* list, const file_entry* e) {
  // Binary search over first_active..last_active, clamped to the array. A probe at a cleared slot
  // moves to the next active entry, or, if none remains up to high, to the previous one, which
  // becomes the new high.
  int low = list->first_active, high = list->last_active;
  if (low < 0) low = 0;
  if (high >= list->count) high = list->count - 1;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int probe = active_at_or_after(list, mid, high);
    if (probe < 0) {
      probe = active_at_or_before(list, mid, low);
      if (probe < 0) return -1;
      high = probe;
      mid = probe;
    }
    int cmp = entry_order(list->entries[probe], e);
    if (cmp == 0) {
      // Before protocol 29 a file and a directory of one name compare equal, so their kinds are
      // checked separately.
      if (proto.negotiated_protocol < 29 && entry_is_dir(list->entries[probe]) != entry_is_dir(e))
        return -1;
      return probe;
    }
    // On a greater probe everything from mid up is dropped, since the slots from mid to the probe
    // are all cleared.
    if (cmp < 0)
      low = probe + 1;
    else
      high = mid - 1;
  }
  return -1;
}

// A probe entry on the stack: fixed part plus room for a basename.
struct probe_entry {
  // alignas(8) lets the buffer hold a file_entry, with room for up to MAXPATHLEN bytes of base
  // name after the fixed part.
  alignas(8) char mem[FILE_STRUCT_LEN + MAXPATHLEN];
  file_entry* e() { return (file_entry*)mem; }
};

int find_entry_by_name(file_list* list, const char* name, int want_dir) {
  probe_entry probe;
  char dir[MAXPATHLEN];
  file_entry* e = probe.e();
  // Only the fixed part is zeroed. dir_part stays null for a name without "/", so such a name
  // matches top-level entries.
  std::memset(probe.mem, 0, FILE_STRUCT_LEN);
  const char* slash = std::strrchr(name, '/');
  const char* base = name;
  if (slash) {
    size_t dlen = (size_t)(slash - name);
    // A name whose directory or base part does not fit gives -1 without a search.
    if (dlen >= sizeof dir) return -1;
    std::memcpy(dir, name, dlen);
    dir[dlen] = '\0';
    e->dir_part = dir;
    base = slash + 1;
  }
  size_t blen = std::strlen(base);
  if (blen >= MAXPATHLEN) return -1;
  std::memcpy(e->base_name, base, blen + 1);
  // want_dir > 0 looks for a directory, 0 for a file, and a negative value tries a file first,
  // then a directory.
  e->mode = (uint16_t)(want_dir > 0 ? 0040000 : 0100000);
  int ndx = find_entry(list, e);
  if (ndx < 0 && want_dir < 0) {
    e->mode = (uint16_t)(want_dir > 0 ? 0100000 : 0040000);
    ndx = find_entry(list, e);
  }
  return ndx;
}

int find_entry_any_kind(file_list* list, file_entry* e) {
  int ndx = find_entry(list, e);
  if (ndx >= 0) return ndx;
  uint16_t saved = e->mode;
  // Retries as the opposite kind with the permission bits kept, then restores the caller's mode.
  e->mode = (uint16_t)((saved & 07777) | (entry_is_dir(e) ? 0100000 : 0040000));
  ndx = find_entry(list, e);
  e->mode = saved;
  return ndx;
}

void deactivate_entry(file_entry* e) {
  // Clears the fixed part and sets both skip distances to 1: forward in the depth slot, backward
  // in size_low. The search helpers lengthen them later.
  std::memset(e, 0, FILE_STRUCT_LEN);
  e->base_name[0] = '\0';
  e->size_low = 1;
  set_entry_depth(e, 1);
}

// ---- sorting and cleaning -------------------------------------------------------------------

static void merge_sort(file_entry** a, int n, file_entry** scratch) {
  if (n < 2) return;
  int half = n / 2;
  merge_sort(a, half, scratch);
  merge_sort(a + half, n - half, scratch);
  // Halves already in order are left alone. Only the left half is copied out; the right half is
  // never overwritten before use because k stays at or behind j, and ties take the left entry,
  // which keeps the sort stable.
  if (entry_order(a[half - 1], a[half]) <= 0) return;
  std::memcpy(scratch, a, (size_t)half * sizeof *a);
  int i = 0, j = half, k = 0;
  while (i < half && j < n) {
    if (entry_order(a[j], scratch[i]) < 0)
      a[k++] = a[j++];
    else
      a[k++] = scratch[i++];
  }
  while (i < half) a[k++] = scratch[i++];
}

static void sort_entries(file_entry** a, int n) {
  // std::sort is not stable, so under this setting equal entries may come out in any order.
  if (settings.use_qsort) {
    std::sort(a, a + n, [](const file_entry* x, const file_entry* y) { return entry_order(x, y) < 0; });
    return;
  }
  // The scratch space holds half the array plus one.
  file_entry** scratch = new_array(file_entry*, (size_t)(n / 2 + 1));
  merge_sort(a, n, scratch);
  std::free(scratch);
}

// Returns list->count when no active entry remains.
static int next_active(file_list* list, int i) {
  while (i < list->count && !entry_is_active(list->entries[i])) i++;
  return i;
}

static void drop_duplicates(file_list* list) {
  file_entry** ents = list->entries;
  // Only the receiving side clears duplicates; the sender only marks duplicate directories.
  bool receiving = !role.am_sender;
  int prev = list->first_active;
  for (int i = prev + 1; i < list->count; i++) {
    file_entry* f = ents[i];
    if (!entry_is_active(f)) continue;
    int match = -1;
    // Sorted order puts exact duplicates side by side, so comparing with the last kept entry finds
    // them.
    if (entry_order(ents[prev], f) == 0) {
      match = prev;
    } else if (proto.negotiated_protocol >= 29 && entry_is_dir(f)) {
      // A file and a directory of the same name are duplicates too.
      int saved_last = list->last_active;
      // The search is limited to entries up to prev by lowering last_active, and f poses as a
      // regular file; both are restored afterwards.
      list->last_active = prev;
      uint16_t saved_mode = f->mode;
      f->mode = (uint16_t)((saved_mode & 07777) | 0100000);
      match = find_entry(list, f);
      f->mode = saved_mode;
      list->last_active = saved_last;
    }
    if (match < 0) {
      prev = i;
      continue;
    }
    file_entry* other = ents[match];
    int keep, drop;
    // A directory wins over a file; of two directories or two files, the earlier one stays. When
    // two directories meet, the receiver moves the top-level and content flags onto the kept one
    // and clears its implied-parent flag unless the dropped one was also implied.
    if (entry_is_dir(f) && !entry_is_dir(other)) {
      keep = i;
      drop = match;
    } else {
      keep = match;
      drop = i;
      if (entry_is_dir(f) && entry_is_dir(other)) {
        if (!receiving) {
          f->flags |= EF_DUPLICATE_DIR;
        } else {
          other->flags |= f->flags & (EF_TOP_LEVEL | EF_CONTENT_DIR);
          if (!(f->flags & EF_IMPLIED_PARENT)) other->flags &= ~EF_IMPLIED_PARENT;
        }
      }
    }
    if (receiving) {
      if (debug_gte(DEBUG_DUP, 1))
        msg_printf(LC_INFO, "removing duplicate name %s from file list (%d)\n",
                   entry_path(ents[drop], nullptr), list->base_index + drop);
      deactivate_entry(ents[drop]);
    }
    // A kept new entry becomes the comparison point; if the dropped entry was first_active,
    // first_active moves on.
    if (keep == i) {
      if (receiving && drop == list->first_active) list->first_active = next_active(list, drop + 1);
      prev = i;
    }
  }
}

static void prune_empty_dirs(file_list* list) {
  file_entry** ents = list->entries;
  // The chain of directories that have shown no content yet.
  int* chain = new_array(int, (size_t)(list->count + 1));
  int top = 0;
  char name[MAXPATHLEN];
  // Walks the sorted entries with a stack of directories that have no content yet. A non-directory
  // or a filtered-out directory empties the stack without clearing anything. A directory at the
  // same or lower depth than the stack's top clears the deeper directories as empty. Whatever is
  // still on the stack at the end is cleared too.
  for (int i = list->first_active; i <= list->last_active; i++) {
    file_entry* f = ents[i];
    if (!entry_is_active(f)) continue;
    if (!entry_is_dir(f)) {
      top = 0;  // content: every chained directory stays
      continue;
    }
    int depth = entry_depth(f);
    // Directories at depth 0 are never pruned.
    if (!depth) continue;
    while (top > 0 && entry_depth(ents[chain[top - 1]]) >= depth) deactivate_entry(ents[chain[--top]]);
    if (is_filtered_out(entry_path(f, name), IS_DIR_NAME, FILTER_ALL))
      top = 0;  // it and the directories above it are kept
    else
      chain[top++] = i;
  }
  while (top > 0) deactivate_entry(ents[chain[--top]]);
  std::free(chain);
  // The active range shrinks to its new ends; with nothing left, it becomes the empty range 0..-1.
  while (list->first_active <= list->last_active && !entry_is_active(ents[list->first_active]))
    list->first_active++;
  while (list->last_active >= list->first_active && !entry_is_active(ents[list->last_active]))
    list->last_active--;
  if (list->first_active > list->last_active) {
    list->first_active = 0;
    list->last_active = -1;
  }
}

void sort_and_dedupe(file_list* list, bool strip_root, bool may_prune) {
  // An empty list gets the empty range: first_active 0, last_active -1.
  if (list->count <= 0) {
    list->first_active = 0;
    list->last_active = -1;
    return;
  }
  sort_entries(list->entries, list->count);
  // Duplicates are handled on the receiving side always, and on the sender only in incremental
  // runs.
  bool dedupe = !role.am_sender || flist_run.wire.incremental;
  if (dedupe) {
    list->first_active = next_active(list, 0);
    if (list->first_active >= list->count) {
      list->first_active = 0;
      list->last_active = -1;
      return;
    }
    list->last_active = list->count - 1;
    drop_duplicates(list);
  } else {
    list->first_active = 0;
  }
  list->last_active = list->count - 1;
  while (list->last_active >= list->first_active && !entry_is_active(list->entries[list->last_active]))
    list->last_active--;
  // Leading slashes are removed from directory parts, and a part made only of slashes becomes
  // null: "//usr" becomes "usr" and "/" becomes top level.
  if (strip_root) {
    for (int i = list->first_active; i <= list->last_active; i++) {
      file_entry* f = list->entries[i];
      if (!entry_is_active(f) || !f->dir_part) continue;
      const char* d = f->dir_part;
      while (*d == '/') d++;
      f->dir_part = *d ? d : nullptr;
    }
  }
  // Pruning runs only on the receiving side, with settings.prune_empty_dirs set and the caller
  // allowing it.
  if (may_prune && settings.prune_empty_dirs && !role.am_sender) prune_empty_dirs(list);
}
