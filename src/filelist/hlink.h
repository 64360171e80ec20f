// Hard-link groups on the receiving side: turning the sender's group marks
// into linked member chains (the generator's linking is in delta).
#pragma once

#include <cstdint>

#include "platform/sys.h"
#include "src/filelist/flist.h"
#include "src/util/alloc.h"

// A group seen in an earlier incremental list: open (last member's index)
// or finished (the destination name it was finished at).
struct prior_group {
  int last_ndx = -1;
  char* name = nullptr;  // my_alloc'ed once finished
};

struct hlink_run_state {
  struct hashtable* prior_groups = nullptr;  // group number + 1 -> prior_group*
};
extern hlink_run_state hlink_run;
void reset_hlink_state();

// Matches the members of a received list into groups (not with --list-only).
void group_hard_links(file_list* list);

// Walking a group's chain (for the generator's half of the hard-link code).
// The previous-member link: its own slot with incremental lists, else the
// group slot, which matching has turned into the link.
int32_t* hlink_prev_slot(const file_entry* e);
// The group number (only kept with incremental lists; -1 otherwise).
int hlink_group_of(const file_entry* e);
// The active member with this index, or null (also for lists already freed).
file_entry* hlink_member_at(int ndx, file_list** list_out);
// Chains are walked at most this far, so a damaged chain cannot loop.
int hlink_chain_limit();
// A group seen in an earlier incremental list, or null.
prior_group* hlink_prior_group(int gnum);
