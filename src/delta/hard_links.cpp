// Hard-link groups on the generator's side: one member of a group is
// transferred (or found up to date) and the others are linked to it once it
// is in place; receiver results for members are queued here.
#include "src/delta/hard_links.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/delta/delete.h"
#include "src/delta/generator.h"
#include "src/delta/xfer_state.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/hlink.h"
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

// Shared by the generator's hard-link steps: receiver results wait in results until
// take_link_result reaches them, and late_requests holds indexes still waiting for any answer from
// the receiver.
link_run_state link_run;

// Look-ahead the generator wants before a list with incremental lists.
static constexpr int LINK_LOOKAHEAD = 500;

// Both arrays are freed before the whole state is replaced, so nothing leaks and results_head
// starts again at 0.
void reset_link_run() {
  std::free(link_run.results.items);
  std::free(link_run.late_requests.items);
  link_run = link_run_state();
}

// flags is 16 bits wide, so any bit of f above bit 15 is dropped by the cast.
static void set_flags(file_entry* e, uint32_t f) { e->flags = (uint16_t)(e->flags | f); }
static void clear_flags(file_entry* e, uint32_t f) { e->flags = (uint16_t)(e->flags & ~f); }

// In-progress counts matter only where lists are retired one by one.
static void count_in_progress(file_list* l, int delta) {
  if (!proto.incremental || !l) return;
  l->pending += delta;
  if (l->pending < 0) l->pending = 0;
}

// Item reports go to the sender only while it still reads them.
static int report_fd() {
  // After the second phase the fd is -1 unless updates or symlinks are delayed.
  bool sender_reading = xfer.phase < 2 || settings.delay_updates || settings.delay_symlinks;
  return sender_reading ? gen.f_out : -1;
}

// ---- linking -------------------------------------------------------------------------------

int make_hard_link(file_entry* file, const char* fname, const char* target, bool quiet) {
  // errno is saved before the messages are built, since building them makes further calls; a quiet
  // failure still shows at INFO_NAME 1 and above, as info rather than an error.
  if (do_link(target, fname) < 0) {
    int e = errno;
    if (!quiet || info_gte(INFO_NAME, 1)) {
      std::string from = full_fname(target);
      msg_oserror(quiet ? LC_INFO : LC_ERROR_XFER, e, "link %s => %s failed", full_fname(fname),
                  from.c_str());
    }
    return 0;
  }
  if (file) set_flags(file, EF_LINK_SETTLED);
  return 1;
}

int link_member(file_entry* file, int ndx, const char* fname, int stat_result,
                const sys::file_stat* st, const char* target, const sys::file_stat* target_st,
                const char* real_name, bool itemizing, int log_code) {
  // The same device and inode means the name is already this link, so nothing on disk changes and
  // the member only counts as settled.
  if (stat_result == 0 && st && target_st && st->dev == target_st->dev &&
      st->ino == target_st->ino) {
    if (itemizing)
      report_item(file, ndx, 0, st, CHG_LOCAL | CHG_XNAME_FOLLOWS, BASIS_DEST, "", report_fd());
    if (!itemizing && info_gte(INFO_NAME, 2)) msg_printf(LC_CLIENT, "%s is uptodate\n", fname);
    set_flags(file, EF_LINK_SETTLED);
    return 1;
  }
  // When something is at fname, install_entry is told to make way for a file, so the new link can
  // replace it.
  bool exists = stat_result == 0 && st;
  if (!install_entry(file, fname, nullptr, target, 0, exists ? st : nullptr,
                     exists ? DEL_FOR_FILE : 0))
    return 0;
  // 0 tells report_item the name existed and -1 that it is new.
  if (itemizing)
    report_item(file, ndx, exists ? 0 : -1, st, CHG_LOCAL | CHG_XNAME_FOLLOWS, BASIS_DEST,
                real_name, report_fd());
  if (log_code != LC_NONE && info_gte(INFO_NAME, 1))
    msg_printf(log_code, "%s => %s\n", fname, real_name);
  set_flags(file, EF_LINK_SETTLED);
  return 1;
}

// ---- the generator's side ---------------------------------------------------------------------

int check_link_member(file_entry* file, int ndx, const char* fname, int stat_result,
                      const sys::file_stat* st, bool itemizing, int log_code) {
  // A member's slot holds the index of its prior member; this function rewrites it to point past
  // dropped members or at the leader.
  int32_t* slot = hlink_prev_slot(file);
  int gnum = hlink_group_of(file);
  // The prior member, passing over members that were dropped.
  int prev_ndx = *slot;
  file_entry* prev = nullptr;
  // Walks back over dropped members, at most hlink_chain_limit steps; an index that resolves to no
  // entry ends the walk with no prior member.
  for (int guard = hlink_chain_limit(); prev_ndx >= 0 && guard > 0; guard--) {
    prev = hlink_member_at(prev_ndx, nullptr);
    if (!prev) {
      prev_ndx = -1;
      break;
    }
    if (!(prev->flags & EF_LINK_DROPPED)) break;
    prev_ndx = *hlink_prev_slot(prev);
    prev = nullptr;
  }
  // If the guard runs out while still on dropped members, prev is null but prev_ndx is not, so it
  // is reset here.
  if (!prev) prev_ndx = -1;
  *slot = prev_ndx;

  char target[MAXPATHLEN];
  const char* real_name = nullptr;
  int leader_ndx = -1;
  // No usable prior member: with incremental lists, a group finished in an earlier list left its
  // name in a prior_group record to link to; without one, this member leads and is processed
  // normally (0).
  if (!prev) {
    prior_group* rec = proto.incremental ? hlink_prior_group(gnum) : nullptr;
    if (!rec || !rec->name) {
      if (debug_gte(DEBUG_HLINK, 2))
        msg_printf(LC_INFO, "hlink for %d (%s,%d): virtual first\n", ndx, fname, gnum);
      set_flags(file, EF_LINK_LEADER);
      return 0;
    }
    real_name = rec->name;
    std::strcpy(target, real_name);
  } else if (!(prev->flags & EF_LINK_SETTLED)) {
    // The prior member is neither done nor requested, so this one is processed normally and may be
    // requested itself.
    if (!(prev->flags & EF_SENT)) {
      if (debug_gte(DEBUG_HLINK, 2))
        msg_printf(LC_INFO, "hlink for %d (%s,%d): looking for a leader\n", ndx, fname, gnum);
      return 0;
    }
    // Wait for it: join the members that are linked once it is in place.
    int32_t* prev_slot = hlink_prev_slot(prev);
    *slot = *prev_slot;
    *prev_slot = ndx;
    set_flags(file, EF_SENT | EF_LINK_PENDING);
    count_in_progress(flist_of_index(ndx, nullptr), 1);
    if (debug_gte(DEBUG_HLINK, 2))
      msg_printf(LC_INFO, "hlink for %d (%s,%d): waiting for %d\n", ndx, fname, gnum, prev_ndx);
    return 1;
  } else {
    // A settled member that is not the leader points at the leader.
    file_entry* leader = prev;
    leader_ndx = prev_ndx;
    if (!(prev->flags & EF_LINK_LEADER)) {
      int l = *hlink_prev_slot(prev);
      file_entry* le = hlink_member_at(l, nullptr);
      if (le && (le->flags & (EF_LINK_LEADER | EF_LINK_SETTLED)) ==
                    (EF_LINK_LEADER | EF_LINK_SETTLED)) {
        leader = le;
        leader_ndx = l;
      }
    }
    *slot = leader_ndx;
    // A settled leader's slot holds the basis-directory index it was matched in (-1 for none), not
    // a chain link.
    int alt = (leader->flags & EF_LINK_LEADER) ? *hlink_prev_slot(leader) : -1;
    entry_path(leader, target);
    real_name = target;
    if (debug_gte(DEBUG_HLINK, 2))
      msg_printf(LC_INFO, "hlink for %d (%s,%d): found flist match (alt %d)\n", ndx, fname, gnum,
                 alt);
  }
  // In a dry run a leader matched in a basis directory exists only there.
  char link_to[MAXPATHLEN];
  std::strcpy(link_to, target);
  // alt is used only when it is a valid index into basis_dir; if the joined path would not fit,
  // the plain target is kept.
  if (settings.dry_run && leader_ndx >= 0) {
    file_entry* leader = hlink_member_at(leader_ndx, nullptr);
    int alt = leader && (leader->flags & EF_LINK_LEADER) ? *hlink_prev_slot(leader) : -1;
    if (alt >= 0 && alt < settings.basis_dir_count && settings.basis_dir[alt])
      if (std::snprintf(link_to, sizeof link_to, "%s/%s", settings.basis_dir[alt], target) >=
          (int)sizeof link_to)
        std::strcpy(link_to, target);
  }
  if (debug_gte(DEBUG_HLINK, 2))
    msg_printf(LC_INFO, "hlink for %d (%s,%d): leader is %d (%s)\n", ndx, fname, gnum,
               leader_ndx, real_name);
  sys::file_stat tst;
  // In a dry run a missing target is expected, and a zeroed stat stands in for it; any other lstat
  // failure is an error, -1.
  if (sys::lstat(link_to, &tst) < 0) {
    if (!settings.dry_run || errno != ENOENT) {
      msg_oserror(LC_ERROR_XFER, errno, "stat %s failed", full_fname(link_to));
      return -1;
    }
    tst = sys::file_stat{};
  }
  link_member(file, ndx, fname, stat_result, st, link_to, &tst, real_name, itemizing, log_code);
  // With --remove-source-files the sender hears of each member that is now in place.
  if (settings.remove_source_files && settings.do_xfers) send_msg_success(fname, ndx);
  return 1;
}

bool link_follower_handled(file_entry* file, int ndx, const char* fname, int stat_result,
                           const sys::file_stat* st, bool itemizing, int log_code) {
  // Leaders and non-members are never handled here; 1 and -1 from check_link_member both mean the
  // caller stops for this entry.
  if (!settings.preserve_hard_links || !(file->flags & EF_HLINK_MEMBER) ||
      (file->flags & EF_LINK_LEADER))
    return false;
  return check_link_member(file, ndx, fname, stat_result, st, itemizing, log_code) != 0;
}

bool link_member_waits(file_entry* file) {
  // The tail member is the one transferred, so only non-tail members wait; the wait is counted
  // against the list being generated.
  if (!settings.preserve_hard_links || !(file->flags & EF_HLINK_MEMBER) ||
      (file->flags & EF_LINK_TAIL))
    return false;
  set_flags(file, EF_LINK_PENDING);
  file_list* l = flist_run.current_list;
  count_in_progress(l, 1);
  return true;
}

void note_link_member_sent(file_entry* file, int ndx) {
  if (!settings.preserve_hard_links || !(file->flags & EF_HLINK_MEMBER)) return;
  set_flags(file, EF_SENT);
  // Only where every request is answered (received, failed or not sent).
  if (xfer.phase >= 1 && proto.negotiated_protocol >= 30 && settings.do_xfers &&
      settings.write_batch >= 0 && !settings.read_batch && !settings.delay_updates)
    *(int*)expand_item_list(&link_run.late_requests, sizeof(int), "late hard-link requests", 0) =
        ndx;
}

bool late_link_requests_pending() { return link_run.late_requests.count != 0; }

// Swaps the last element into the hole, so order is not kept; only the first match is removed, and
// an absent index changes nothing.
static void forget_late_request(int ndx) {
  auto* v = (int*)link_run.late_requests.items;
  size_t n = link_run.late_requests.count;
  for (size_t i = 0; i < n; i++) {
    if (v[i] != ndx) continue;
    v[i] = v[n - 1];
    link_run.late_requests.count--;
    return;
  }
}

void finish_link_group(file_entry* file, const char* fname, int ndx, const sys::file_stat* st,
                       bool itemizing, int log_code, int basis_index) {
  if (!settings.preserve_hard_links || !(file->flags & EF_HLINK_MEMBER)) return;
  int32_t* slot = hlink_prev_slot(file);
  int prev_ndx = *slot;
  sys::file_stat own;
  // Waiters need the leader's stat to compare against; a failed lstat stops before anything is
  // settled, except in a dry run, where zeroes stand in.
  if (!st && prev_ndx >= 0) {
    if (sys::lstat(fname, &own) < 0) {
      if (!settings.dry_run) {
        msg_oserror(LC_ERROR_XFER, errno, "stat %s failed", full_fname(fname));
        return;
      }
      own = sys::file_stat{};
    }
    st = &own;
  }
  // From here the slot holds the basis index (-1 from take_link_result), not a chain link;
  // prev_ndx kept the chain head first.
  set_flags(file, EF_LINK_SETTLED | EF_LINK_LEADER);
  *slot = basis_index;

  // Follows the waiters through their slots, reading each next link before it is overwritten, and
  // stops at a settled member, an unknown index or the guard.
  for (int guard = hlink_chain_limit(); prev_ndx >= 0 && guard > 0; guard--) {
    file_list* l = nullptr;
    file_entry* m = hlink_member_at(prev_ndx, &l);
    if (!m || (m->flags & EF_LINK_SETTLED)) break;
    int32_t* mslot = hlink_prev_slot(m);
    int next = *mslot;
    // A dropped member keeps what it has (an --update skip, say).
    if (!(m->flags & EF_LINK_DROPPED)) {
      // The follower's slot now names the leader, so a later check_link_member on a member behind
      // it reaches the leader in one step.
      clear_flags(m, EF_LINK_LEADER);
      set_flags(m, EF_LINK_SETTLED);
      *mslot = ndx;
      char name[MAXPATHLEN];
      entry_path(m, name);
      sys::file_stat mst;
      int mret = sys::lstat(name, &mst) == 0 ? 0 : -1;
      link_member(m, prev_ndx, name, mret, mret == 0 ? &mst : nullptr, fname, st, fname,
                  itemizing, log_code);
      // The wait counted in link_member_waits or check_link_member ends here, in the member's own
      // list.
      if (m->flags & EF_LINK_PENDING) {
        clear_flags(m, EF_LINK_PENDING);
        count_in_progress(l, -1);
      }
      if (settings.remove_source_files && settings.do_xfers) send_msg_success(name, prev_ndx);
    }
    prev_ndx = next;
  }

  // Members of this group in later lists find the finished name here; a group with no record is a
  // fatal diagnostic.
  if (!proto.incremental) return;
  int gnum = *entry_hlink_group(file);
  prior_group* rec = hlink_prior_group(gnum);
  if (!rec) {
    msg_printf(LC_ERROR, "Unable to find a hlink node for %d (%s)\n", gnum, fname);
    exit_cleanup(EXIT_DIAGNOSTICS);
  }
  // A second finish of the same group replaces the recorded name and is reported.
  if (rec->name) {
    if (info_gte(INFO_MISC, 1) || debug_gte(DEBUG_HLINK, 1))
      msg_printf(LC_INFO, "hlink: group %d already finished at %s; re-rooting at %s (%s)\n", gnum,
                 rec->name, fname, role_name());
    std::free(rec->name);
  }
  size_t len = std::strlen(fname);
  rec->name = new_array(char, len + 1);
  std::memcpy(rec->name, fname, len + 1);
}

int skip_link_member(file_entry* file, file_list** list_out) {
  // A member that was requested may have members waiting for it.
  bool requested = (file->flags & EF_SENT) && !(file->flags & EF_LINK_PENDING);
  set_flags(file, EF_LINK_DROPPED);
  // A member that is neither the tail nor requested has nobody depending on it, so no replacement
  // is chosen.
  if (!(file->flags & EF_LINK_TAIL) && !requested) return -1;
  int ndx = *hlink_prev_slot(file);
  file_list* l = nullptr;
  file_entry* m = nullptr;
  for (int guard = hlink_chain_limit(); guard > 0; guard--) {
    m = hlink_member_at(ndx, &l);
    if (!m) return -1;
    if (!(m->flags & EF_LINK_DROPPED)) break;
    ndx = *hlink_prev_slot(m);
  }
  // A settled member needs nothing, and one requested in its own right already carries the group.
  if (!m || (m->flags & EF_LINK_SETTLED)) return -1;
  // One that is being transferred itself takes the rest with it.
  if ((m->flags & EF_SENT) && !(m->flags & EF_LINK_PENDING)) return -1;
  // One that waited for the dropped member now leads the members behind it.
  if (m->flags & EF_SENT) {
    clear_flags(m, EF_SENT);
    set_flags(m, EF_LINK_LEADER);
  }
  // The tail bit makes link_member_waits return false, so the chosen member is transferred rather
  // than waiting.
  set_flags(m, EF_LINK_TAIL);
  if (list_out) *list_out = l;
  return ndx;
}

void drop_link_member(file_entry* file, bool itemizing, int log_code) {
  if (!settings.preserve_hard_links || !(file->flags & EF_HLINK_MEMBER)) return;
  file_list* l = nullptr;
  int ndx = skip_link_member(file, &l);
  if (ndx < 0 || !l) return;
  // The receiver takes no more transfers once the redo pass is over.
  if (xfer.phase >= 2) return;
  file_entry* m = l->order[ndx - l->base_index];
  // The member is generated now, so its counted wait is taken back first.
  if (m->flags & EF_LINK_PENDING) {
    clear_flags(m, EF_LINK_PENDING);
    count_in_progress(l, -1);
  }
  char name[MAXPATHLEN];
  if (!entry_path(m, name)) return;
  // The member is decided out of turn: the walk's own state stays as it was.
  file_list* saved_list = flist_run.current_list;
  const file_entry* saved_skip = gen.skip_dir;
  const file_entry* saved_dry = gen.dry_missing_dir;
  flist_run.current_list = l;
  gen.skip_dir = nullptr;
  gen.dry_missing_dir = nullptr;
  recv_generator(name, m, ndx, itemizing, log_code, gen.f_out);
  flist_run.current_list = saved_list;
  gen.skip_dir = saved_skip;
  gen.dry_missing_dir = saved_dry;
}

// ---- receiver results --------------------------------------------------------------------------

void queue_link_result(int type, int ndx) {
  if (!settings.preserve_hard_links) return;
  // Any answer ends a late request, even one that is not queued.
  forget_late_request(ndx);
  if (type != ENTRY_SUCCESS && type != ENTRY_SKIPPED) return;
  file_list* l = nullptr;
  if (!hlink_member_at(ndx, &l)) return;
  auto* r = (link_result*)expand_item_list(&link_run.results, sizeof(link_result),
                                           "hard-link queue", 0);
  *r = {ndx, type == ENTRY_SKIPPED};
  // Still in progress until the queue has been taken.
  count_in_progress(l, 1);
}

bool take_link_result(bool itemizing, int log_code) {
  // The queue is read first in, first out; once results_head reaches count both return to 0, so
  // e.g. after the third of three results the array is refilled from its start.
  if (link_run.results_head >= link_run.results.count) return false;
  link_result r = ((link_result*)link_run.results.items)[link_run.results_head++];
  if (link_run.results_head == link_run.results.count)
    link_run.results_head = link_run.results.count = 0;
  file_list* l = nullptr;
  file_entry* e = hlink_member_at(r.ndx, &l);
  if (!e) return true;
  // A skipped member passes its group to another member; a received one is in place, so its
  // waiters are linked to it with no basis directory.
  if (r.skipped) {
    drop_link_member(e, itemizing, log_code);
  } else {
    char name[MAXPATHLEN];
    // gen.solo_name, when set, is used in place of the entry's own path.
    const char* fname = gen.solo_name ? gen.solo_name : entry_path(e, name);
    finish_link_group(e, fname, r.ndx, nullptr, itemizing, log_code, -1);
  }
  count_in_progress(l, -1);
  return true;
}

void await_link_lookahead() {
  if (!settings.preserve_hard_links || !proto.incremental) return;
  file_list* cur = flist_run.current_list;
  file_list* head = flist_run.list_chain_head;
  if (!cur || !head) return;
  while (!io.flist_eof && !flist_run.flist_eof) {
    file_list* last = head->prev;
    // head->prev is taken as the last list; e.g. current base 1000 and last list at 1200 with 100
    // entries gives 300 ahead, under 500, so the generator waits.
    if (last->base_index + last->count - cur->base_index >= LINK_LOOKAHEAD) break;
    wait_for_receiver();
  }
}
