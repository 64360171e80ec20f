// Incremental file lists: the sender's depth-first walk over the tree of
// directories, sub-list announcements on both sides, and the engine hooks.
#include "src/filelist/flist_increc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/filelist/flist_build.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/hashtable.h"
#include "src/filelist/hlink.h"
#include "src/filter/exclude.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// The rest of one --relative argument below an implied directory.
struct relnamecache {
  // The name is stored inline after the kind. Each record is allocated with strlen + 1 extra bytes
  // and freed in send_relnames.
  uint8_t arg_kind;
  char rel_name[];
};
struct relname_set {
  item_list records;  // relnamecache*
};

// ---- file indexes ---------------------------------------------------------------------
// The engine's delta codec, written through the record stream so that the
// announcements stay in order with the records around them.

void write_list_index(int f, int ndx) {
  if (proto.negotiated_protocol < 30 || settings.read_batch) {
    rec_write_int(f, ndx);
    return;
  }
  uint8_t b[6];
  rec_write_bytes(f, b, encode_file_index(ndx, b));
}

int read_list_index(int f) {
  if (proto.negotiated_protocol < 30) return rec_read_int(f);
  return decode_file_index(f, rec_read_bytes);
}

// ---- the directory tree (sender) ------------------------------------------------------

static dir_tree_node& tree_node(int ndx) { return flist_build.dir_tree[ndx]; }

// Capacity starts at 1024 and doubles until it covers needed; for example, 0 with 1500 needed
// becomes 1024 and then 2048. Past 1 << 29, it jumps straight to needed so that doubling cannot
// overflow int.
static void make_tree_room(int needed) {
  if (needed <= flist_build.dir_tree_capacity) return;
  int cap = flist_build.dir_tree_capacity ? flist_build.dir_tree_capacity : 1024;
  while (cap < needed) cap = cap < (1 << 29) ? cap * 2 : needed;
  flist_build.dir_tree = realloc_array(flist_build.dir_tree, dir_tree_node, (size_t)cap);
  flist_build.dir_tree_capacity = cap;
}

static bool is_dot_dir(const file_entry* e) { return !e->dir_part && !std::strcmp(e->base_name, "."); }

// Appends the first n active directories of list to dir_list and gives each a tree node at the
// same index. They are chained as siblings in list order under parent. With no parent, the first
// of them becomes next_dir_index. A "." entry keeps an empty node and does not break the sibling
// chain. Room is made before the loop so that every index it writes exists.
void link_new_dirs(int parent, file_list* list, int n) {
  file_list* dl = flist_run.dir_list;
  if (n <= 0) return;
  grow_flist(dl, n);
  make_tree_room(dl->count + n);
  int prev = -1, taken = 0;
  for (int i = 0; i < list->count && taken < n; i++) {
    file_entry* e = list->entries[i];
    if (!entry_is_active(e) || !entry_is_dir(e)) continue;
    int ndx = dl->count;
    append_entry(dl, e);
    taken++;
    dir_tree_node& node = tree_node(ndx);
    node = {-1, -1, -1};
    if (is_dot_dir(e)) continue;  // listed with the first list, never walked
    node.parent = parent;
    if (prev >= 0)
      tree_node(prev).next_sibling = ndx;
    else if (parent >= 0)
      tree_node(parent).first_child = ndx;
    else
      flist_build.next_dir_index = ndx;
    prev = ndx;
  }
}

// ---- --relative rest names ------------------------------------------------------------

static int64_t entry_key(const file_entry* e) { return (int64_t)(uintptr_t)e; }

// Rest names are keyed by the directory entry's address. The table is made on first use. When a
// node exists with null data, left so by take_relnames, a new set is attached to it. The node is
// looked up again after insertion so that the code always writes through the table's own node.
void add_relname(file_entry* dir, int kind, const char* rel_name) {
  if (!flist_build.relnames) flist_build.relnames = hashtable_create(512, true);
  ht_node* node = hashtable_lookup(flist_build.relnames, entry_key(dir), nullptr);
  if (!node || !node->data) {
    relname_set* set = new_array0(relname_set, 1);
    if (node)
      node->data = set;
    else
      hashtable_lookup(flist_build.relnames, entry_key(dir), set);
    node = hashtable_lookup(flist_build.relnames, entry_key(dir), nullptr);
  }
  relname_set* set = (relname_set*)node->data;
  size_t len = std::strlen(rel_name);
  auto* r = (relnamecache*)my_alloc(nullptr, sizeof(relnamecache) + len + 1, 1, __FILE__, __LINE__);
  r->arg_kind = (uint8_t)kind;
  std::memcpy(r->rel_name, rel_name, len + 1);
  auto** slot = (relnamecache**)expand_item_list(&set->records, sizeof(relnamecache*), "relnamecache *", 32);
  *slot = r;
}

// Detaches the rest names filed under d (null when none).
static relname_set* take_relnames(const file_entry* d) {
  if (!flist_build.relnames) return nullptr;
  ht_node* node = hashtable_lookup(flist_build.relnames, entry_key(d), nullptr);
  if (!node) return nullptr;
  auto* set = (relname_set*)node->data;
  node->data = nullptr;
  return set;
}

// Each rest name is joined to the directory path with a slash. A name that would not fit in 1024
// bytes is skipped; for example, len 1000 and rlen 30 need 1031. A rest containing a slash sends
// only implied parents up to its first slash. A missing argument gets a zeroed stat, other
// non-plain kinds are stat'd following directory links, and a plain name is stat'd by the callee.
// Every record and then the set are freed.
static void send_relnames(int f, file_list* list, relname_set* set, char* path, int len) {
  auto** recs = (relnamecache**)set->records.items;
  for (size_t i = 0; i < set->records.count; i++) {
    relnamecache* r = recs[i];
    size_t rlen = std::strlen(r->rel_name);
    char name[BUILD_PATH_MAX];
    if ((size_t)len + 1 + rlen < sizeof name) {
      std::memcpy(name, path, (size_t)len);
      name[len] = '/';
      std::memcpy(name + len + 1, r->rel_name, rlen + 1);
      char* rel = name + len + 1;
      if (char* slash = std::strchr(rel, '/')) {
        emit_parent_dirs(f, list, name, rel, slash, EF_CONTENT_DIR | EF_DIVERT_DIR, r->arg_kind);
      } else {
        sys::file_stat st{};
        sys::file_stat* given = nullptr;
        bool ok = true;
        if (r->arg_kind == ARG_MISSING) {
          given = &st;
        } else if (r->arg_kind != ARG_PLAIN) {
          if (link_stat(name, &st, true) < 0) {
            report_dir_vanished(name);
            ok = false;
          }
          given = &st;
        }
        if (ok) add_and_send_entry(f, list, name, given, EF_TOP_LEVEL | EF_CONTENT_DIR | EF_DIVERT_DIR, FILTER_ALL);
      }
    }
    std::free(r);
  }
  std::free(set->records.items);
  std::free(set);
}

// ---- sending sub-lists ----------------------------------------------------------------

void scan_one_list_dir(int f, file_entry* d, file_list* list) {
  if (!entry_is_active(d)) return;
  char path[BUILD_PATH_MAX];
  if (!entry_path(d, path)) return;
  int len = (int)std::strlen(path);
  if (!enter_source_dir(d, nullptr, 0, false)) exit_cleanup(EXIT_FILE_SELECT);
  switch_rule_dir(path, (size_t)len, flist_build.scan_depth);
  if (d->flags & EF_CONTENT_DIR) {
    if (settings.one_file_system) {
      sys::file_stat st;
      if (link_stat(path, &st, settings.copy_dirlinks != 0) < 0) {
        report_dir_vanished(path);
        return;
      }
      flist_build.source_fs_device = st.dev;
    }
    scan_directory(f, list, path, len, EF_CONTENT_DIR | EF_DIVERT_DIR);
  }
  if (settings.relative_paths > 0) {
    if (relname_set* set = take_relnames(d)) send_relnames(f, list, set, path, len);
  }
}

// Pointer equality also covers the case where both roots are null.
static bool same_source_root(const file_entry* a, const file_entry* b) {
  const char* ra = entry_source_root(a);
  const char* rb = entry_source_root(b);
  return ra == rb || (ra && rb && !std::strcmp(ra, rb));
}

// For example, with 1500 entries sent and 500 through the current list, 1000 are queued ahead,
// which is exactly LIST_AHEAD_SENDER.
int lists_queued_ahead() { return flist_run.entry_total - flist_build.entries_through_current; }

// At protocol 30 the list end cannot carry the word, so a change since start_word goes out as a
// message, unless errors are ignored.
static void report_word_change(int start_word) {
  if (proto.negotiated_protocol == 30 && io_error_word != start_word && !settings.ignore_errors)
    send_msg_int(MSG_IO_ERROR_BITS, io_error_word);
}

// Steps from the directory just listed to the next one due, depth first.
// False once the walk has passed the top.
static bool advance_to_next_dir() {
  int cur = flist_build.next_dir_index;
  const dir_tree_node& node = tree_node(cur);
  if (node.first_child >= 0) {
    flist_build.next_dir_index = node.first_child;
    flist_build.scan_depth++;
    return true;
  }
  while (tree_node(cur).next_sibling < 0) {
    cur = tree_node(cur).parent;
    flist_build.scan_depth--;
    if (cur < 0) {
      flist_build.next_dir_index = -1;
      return false;
    }
  }
  flist_build.next_dir_index = tree_node(cur).next_sibling;
  return true;
}

// A negative at_least means one more entry than are queued now. Each pass builds one sub-list and
// raises entry_total, which is what ends the loop.
void send_extra_file_list(int f, int at_least) {
  if (flist_run.flist_eof) return;
  file_list* dl = flist_run.dir_list;
  const int start_word = io_error_word;
  if (at_least < 0) at_least = lists_queued_ahead() + 1;
  // The engine must not start another list while this one is being written.
  const bool idle_allowed = io.extra_lists_allowed;
  io.extra_lists_allowed = false;

  while (lists_queued_ahead() < at_least) {
    int ndx = flist_build.next_dir_index;
    if (ndx < 0 || !dl || ndx >= dl->count) break;  // nothing due (cannot happen before the end)
    file_entry* d = dl->entries[ndx];
    // The directory count before the scan tells link_new_dirs how many new directories this
    // sub-list added.
    int dirs_before = totals.file_counts.dirs;
    int64_t written_before = stream_out_position();

    file_list* list = new_flist(0, "send_extra_file_list");
    // The index is INDEX_LIST_BASE - ndx, so directory 3 goes out as INDEX_LIST_BASE - 3.
    // recv_list_announcement reverses this.
    write_list_index(f, INDEX_LIST_BASE - ndx);
    list->dir_ndx = ndx;
    scan_one_list_dir(f, d, list);
    // Directories of the same name go into the same sub-list; one already
    // listed from the same source root is not listed again.
    int prev = ndx;
    // Same-named directories follow as siblings flagged EF_DUPLICATE_DIR. next_dir_index moves
    // onto the last of them, so the walk resumes after them and new directories are linked under
    // it. When the previous one already had content from the same source root, this one's contents
    // are not read again.
    for (int s = tree_node(ndx).next_sibling; s >= 0; s = tree_node(s).next_sibling) {
      file_entry* sd = dl->entries[s];
      if (!(sd->flags & EF_DUPLICATE_DIR)) break;
      flist_build.next_dir_index = s;
      if (same_source_root(sd, d) && (dl->entries[prev]->flags & EF_CONTENT_DIR))
        sd->flags &= (uint16_t)~EF_CONTENT_DIR;
      scan_one_list_dir(f, sd, list);
      prev = s;
    }
    write_list_end(f, start_word);

    // The list is sorted before its directories are linked, so sibling order follows the sorted
    // order.
    sort_and_dedupe(list, false);
    link_new_dirs(flist_build.next_dir_index, list, totals.file_counts.dirs - dirs_before);
    seal_list_pool(list);
    flist_run.entry_total += list->count;
    totals.file_counts.total += list->count;
    // The bytes this sub-list took on the stream are added to the list byte total.
    totals.list_bytes += (uint64_t)(stream_out_position() - written_before);
    if (debug_gte(DEBUG_FLIST, 3)) dump_flist(list);

    // Past the top of the tree, the end marker follows and filter rules are reset. The function
    // returns without restoring io.extra_lists_allowed.
    if (!advance_to_next_dir()) {
      write_list_index(f, INDEX_LISTS_END);
      mark_flist_eof();
      switch_rule_dir(nullptr, 0, 0);
      report_word_change(start_word);
      return;
    }
  }
  report_word_change(start_word);
  io.extra_lists_allowed = idle_allowed;
}

// ---- receiving ----------------------------------------------------------------------------

file_list* recv_list_announcement(int f) {
  int ndx = read_list_index(f);
  if (ndx == INDEX_LISTS_END) {
    mark_flist_eof();
    switch_rule_dir(nullptr, 0, 0);
    return nullptr;
  }
  int count = flist_run.dir_list ? flist_run.dir_list->count : 0;
  int64_t dir = (int64_t)INDEX_LIST_BASE - ndx;
  if (ndx > INDEX_LIST_BASE || dir >= count) {
    msg_printf(LC_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx, (int)INDEX_LIST_BASE,
               -count - 100);
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (debug_gte(DEBUG_FLIST, 3)) msg_printf(LC_INFO, "[%s] receiving flist for dir %d\n", role_name(), (int)dir);
  file_list* list = recv_file_list(f, (int)dir);
  list->dir_ndx = (int)dir;
  return list;
}

// Only the directories appended from first onward are sorted. With fewer than two of them there is
// nothing to do.
void sort_new_dirs(int first) {
  file_list* dl = flist_run.dir_list;
  if (!dl || dl->count - first < 2) return;
  // Stable, like the sender's sort of the whole list, so that directories
  // of the same name keep their order and their indexes agree.
  std::stable_sort(dl->entries + first, dl->entries + dl->count,
                   [](const file_entry* a, const file_entry* b) { return entry_order(a, b) < 0; });
}

// ---- progress of the sender's reading side ---------------------------------------------

void recount_entries_through_current() {
  int n = 0;
  for (file_list* l = flist_run.list_chain_head; l; l = l->next) {
    n += l->count;
    if (l == flist_run.current_list) break;
  }
  flist_build.entries_through_current = n;
}

// ---- engine hooks -----------------------------------------------------------------------

static bool idle_send_one_list() {
  if (lists_queued_ahead() < LIST_AHEAD_IDLE) send_extra_file_list(flist_build.sender_out_fd, -1);
  return flist_run.flist_eof;
}

// Acceptance is turned off during the read, so a relayed list cannot start another receive inside
// this one. With --hard-links, links are grouped per sub-list as it arrives.
static void receive_relayed(int dir_ndx) {
  bool saved = io.accept_relayed_lists;
  io.accept_relayed_lists = false;  // the walk is not re-entered
  file_list* list = recv_file_list(flist_build.relay_in_fd, dir_ndx);
  list->dir_ndx = dir_ndx;
  if (settings.preserve_hard_links) group_hard_links(list);
  io.accept_relayed_lists = saved;
}

void install_sender_list_hooks(int f_out) {
  flist_build.sender_out_fd = f_out;
  io_hooks.send_extra_file_list = idle_send_one_list;
  io_hooks.files_queued_ahead = lists_queued_ahead;
}

void install_generator_list_hooks(int f_in) {
  flist_build.relay_in_fd = f_in;
  io_hooks.receive_relayed_list = receive_relayed;
  // Relayed lists are accepted only while neither the list builder nor the I/O engine has seen the
  // last list.
  io.accept_relayed_lists = !flist_run.flist_eof && !io.flist_eof;
}
