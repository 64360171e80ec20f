// Hard-link groups on the receiving side. Members of a group are chained by
// file index; one member is transferred (or found up to date) and the others
// are linked to it once it is in place.
#include "src/filelist/hlink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "src/filelist/flist_record.h"
#include "src/filelist/hashtable.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Shared by the matching and chain-walking functions and kept across incremental lists; only
// reset_hlink_state clears it.
hlink_run_state hlink_run;

void reset_hlink_state() {
  // Each used node (non-zero key) owns a prior_group record and its name, and both are freed
  // before the table; empty nodes are skipped.
  if (hashtable* t = hlink_run.prior_groups) {
    for (int32_t i = 0; i < t->size; i++) {
      if (!t->nodes[i].key) continue;
      auto* rec = (prior_group*)t->nodes[i].data;
      std::free(rec->name);
      std::free(rec);
    }
    hashtable_free(t);
  }
  // Assigning a fresh state drops the freed table pointer, so the next incremental matching
  // creates a new table.
  hlink_run = hlink_run_state();
}

// ---- small helpers ---------------------------------------------------------------------------

static void set_flags(file_entry* e, uint32_t f) { e->flags = (uint16_t)(e->flags | f); }
// The result is narrowed to 16 bits, because entry flags are a uint16_t.
static void clear_flags(file_entry* e, uint32_t f) { e->flags = (uint16_t)(e->flags & ~f); }

int32_t* hlink_prev_slot(const file_entry* e) {
  // When the entry has no separate previous-member slot, the group slot serves as the link;
  // matching has already written the chain index over the group number there.
  int32_t* p = entry_hlink_prev(e);
  return p ? p : entry_hlink_group(e);
}

int hlink_group_of(const file_entry* e) {
  // Without incremental lists the group slot holds the chain link after matching, so no group
  // number can be given.
  return proto.incremental ? *entry_hlink_group(e) : -1;
}

file_entry* hlink_member_at(int ndx, file_list** list_out) {
  if (ndx < 0) return nullptr;
  file_list* l = flist_of_index(ndx, nullptr);
  // Rejects indexes outside the returned list's range, so an index whose list is gone yields null
  // instead of a wrong entry.
  if (!l || ndx < l->base_index || ndx >= l->base_index + l->count) return nullptr;
  file_entry* e = l->order[ndx - l->base_index];
  // An entry matching turned into an ordinary file has lost EF_HLINK_MEMBER, so a walk stops
  // there.
  if (!entry_is_active(e) || !(e->flags & EF_HLINK_MEMBER)) return nullptr;
  if (list_out) *list_out = l;
  return e;
}

int hlink_chain_limit() {
  file_list* head = flist_run.list_chain_head;
  // head->prev is the last list in the chain; one past its last index bounds any walk. With no
  // lists the bound is 1.
  return head ? head->prev->base_index + head->prev->count + 1 : 1;
}

prior_group* hlink_prior_group(int gnum) {
  if (!hlink_run.prior_groups || gnum < 0) return nullptr;
  // Keys are the group number plus 1, because key 0 marks an empty node and group 0 is a valid
  // number.
  ht_node* n = hashtable_lookup(hlink_run.prior_groups, (int64_t)gnum + 1, nullptr);
  return n ? (prior_group*)n->data : nullptr;
}

// ---- matching ----------------------------------------------------------------------------------

struct member_pos {
  int32_t group;
  int pos;
};

void group_hard_links(file_list* list) {
  if (!list || settings.list_only || !list->count) return;
  int n = 0;
  for (int i = 0; i < list->count; i++) {
    const file_entry* e = list->order[i];
    if (entry_is_active(e) && (e->flags & EF_HLINK_MEMBER) && !entry_is_dir(e)) n++;
  }
  if (n) {
    // Owned here, so an exit routine that unwinds past a refused group
    // number (tests, fuzzers) leaves nothing behind.
    std::unique_ptr<member_pos[], void (*)(void*)> owned(new_array(member_pos, (size_t)n), std::free);
    member_pos* m = owned.get();
    // The second pass applies the same filter as the count, so exactly n slots are filled.
    n = 0;
    for (int i = 0; i < list->count; i++) {
      const file_entry* e = list->order[i];
      if (entry_is_active(e) && (e->flags & EF_HLINK_MEMBER) && !entry_is_dir(e))
        m[n++] = {*entry_hlink_group(e), i};
    }
    // Ordering by position inside a group chains members in list order. Groups 9,4,9,(plain),4,9,2
    // at positions 0 to 6 give the runs 2:{6}, 4:{1,4} and 9:{0,2,5}.
    std::sort(m, m + n, [](const member_pos& a, const member_pos& b) {
      return a.group != b.group ? a.group < b.group : a.pos < b.pos;
    });
    const bool inc = proto.incremental;
    // Created once with 512 nodes and kept across calls, so a group can continue into later lists.
    if (inc && !hlink_run.prior_groups) hlink_run.prior_groups = hashtable_create(512, true);
    for (int s = 0; s < n;) {
      int t = s;
      while (t < n && m[t].group == m[s].group) t++;
      int32_t gnum = m[s].group;
      file_entry* first = list->order[m[s].pos];
      int prev = -1;
      prior_group* rec = nullptr;
      if (inc) {
        rec = hlink_prior_group(gnum);
        if (!rec) {
          // A group not recorded yet must not number below this list's first index; such input
          // ends the run with a protocol error.
          if (gnum < list->base_index) {
            msg_printf(LC_ERROR, "hard-link gnum %d precedes flist start %d\n", gnum,
                       list->base_index);
            exit_cleanup(EXIT_PROTOCOL);
          }
          rec = new_array(prior_group, 1);
          *rec = prior_group();
          // Stored under gnum + 1 with a null name, so later lists treat the group as still open.
          hashtable_lookup(hlink_run.prior_groups, (int64_t)gnum + 1, rec);
          set_flags(first, EF_LINK_LEADER);
        } else if (!rec->name) {
          // Still open from an earlier list: continue its chain there.
          if (file_entry* last = hlink_member_at(rec->last_ndx, nullptr)) {
            clear_flags(last, EF_LINK_TAIL);
            prev = rec->last_ndx;
          } else {
            set_flags(first, EF_LINK_LEADER);
          }
        }
        // A group finished earlier links to its recorded name.
      } else if (t - s == 1) {
        // One name of the inode is transferred: an ordinary file.
        clear_flags(first, EF_HLINK_MEMBER | EF_LINK_LEADER);
        set_flags(first, EF_LINK_SETTLED);
        s = t;
        continue;
      } else {
        set_flags(first, EF_LINK_LEADER);
      }
      // prev starts at -1 for a new chain, or at the earlier list's last index, so the first
      // member links backward; later links use global indexes, base_index plus position.
      for (int k = s; k < t; k++) {
        *hlink_prev_slot(list->order[m[k].pos]) = prev;
        prev = list->base_index + m[k].pos;
      }
      set_flags(list->order[m[t - 1].pos], EF_LINK_TAIL);
      // Only open groups record where their chain now ends, so the next list can continue from
      // that member.
      if (rec && !rec->name) rec->last_ndx = prev;
      s = t;
    }
  }
  // With protocols below 30, forget_hard_link_table runs after every matching, even when the list
  // had no members.
  if (proto.negotiated_protocol < 30) forget_hard_link_table();
}
