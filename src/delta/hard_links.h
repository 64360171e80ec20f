// Hard-link groups on the generator's side: choosing which member is
// transferred, and linking the others to it once it is in place.
#pragma once

#include <cstddef>

#include "platform/sys.h"
#include "src/filelist/flist.h"
#include "src/util/alloc.h"

// A receiver result for a member, waiting for check_for_finished_files.
struct link_result {
  int ndx;
  bool skipped;  // not sent (else received)
};

struct link_run_state {
  item_list results;  // of link_result
  size_t results_head = 0;
  // Members requested after the first pass that have not been reported on.
  item_list late_requests;  // of int
};
extern link_run_state link_run;
void reset_link_run();

// Generator: a member that is not its group's first. 1 handled or waiting,
// 0 process it normally, -1 error (nothing more is done for it).
int check_link_member(file_entry* file, int ndx, const char* fname, int stat_result,
                      const sys::file_stat* st, bool itemizing, int log_code);
// Whether recv_generator must stop here for this entry (a follower that was
// linked, is waiting, or failed).
bool link_follower_handled(file_entry* file, int ndx, const char* fname, int stat_result,
                           const sys::file_stat* st, bool itemizing, int log_code);
// A missing member that is not its group's last waits for the one that is.
bool link_member_waits(file_entry* file);
// Marks a member that is requested from the sender.
void note_link_member_sent(file_entry* file, int ndx);
// Whether members requested after the first pass still await their result:
// their groups must be finished while the sender still takes item reports.
bool late_link_requests_pending();
// The member at fname is in place: link the members that wait for it.
void finish_link_group(file_entry* file, const char* fname, int ndx, const sys::file_stat* st,
                       bool itemizing, int log_code, int basis_index);
// The member will not be transferred. Returns the index of a member to
// generate in its place (its list in *list_out), or -1.
int skip_link_member(file_entry* file, file_list** list_out);
// skip_link_member plus generating the returned member (no-op for entries
// outside groups).
void drop_link_member(file_entry* file, bool itemizing, int log_code);
// Links name to target (existing_stat: what is at name, or null); 1 on success.
int link_member(file_entry* file, int ndx, const char* fname, int stat_result,
                const sys::file_stat* st, const char* target, const sys::file_stat* target_st,
                const char* real_name, bool itemizing, int log_code);
// A plain link of target to name; failures are quiet below info NAME 1 when asked.
int make_hard_link(file_entry* file, const char* fname, const char* target, bool quiet);

// Receiver results for members (from got_flist_entry_status).
void queue_link_result(int type, int ndx);
// Handles one queued result; false when there was none.
bool take_link_result(bool itemizing, int log_code);
// With incremental lists: waits for the receiver until all lists are in or
// enough entries lie ahead of the current list to see whole groups.
void await_link_lookahead();
