// Incremental file lists: the sender's depth-first walk that sends one
// sub-list per directory while the transfer runs, the receiving side's
// announcements, and the hooks that let the I/O engine drive both.
#pragma once

#include "src/filelist/flist.h"

// How far the sender's own loop keeps the lists ahead of the transfer, and
// the most the engine's idle time may queue.
constexpr int LIST_AHEAD_SENDER = 1000;
constexpr int LIST_AHEAD_IDLE = 10000;

// ---- for the roles ------------------------------------------------------------------
//
// Sender, after send_file_list: install_sender_list_hooks(f_out) once; then
// in its loop, before reading each request, send_extra_file_list(f_out,
// LIST_AHEAD_SENDER), and io.extra_lists_allowed = !flist_run.flist_eof only
// while it waits for that request (false again once it has it: a list must
// never land in the middle of file data). Its reading side calls
// recount_entries_through_current whenever it switches current_list and
// after it frees the oldest list.
// Client receiving the first list: when it held exactly one entry,
// recv_list_announcement(f_in) at once. Generator: install_generator_list_hooks
// (relay input) when it starts taking lists from its receiver.

// Sends sub-lists until at least at_least entries are queued beyond the list
// the transfer works on (a negative value: one more than are queued now);
// ends the series with INDEX_LISTS_END. Nothing once flist_eof is set.
void send_extra_file_list(int f, int at_least);
// Reads one file index: receives the sub-list it announces and returns it
// (dir_ndx set), or notes INDEX_LISTS_END and returns null. Anything else
// ends the run with exit code 2.
file_list* recv_list_announcement(int f);
// Entries queued ahead of the transfer (entry_total - entries_through_current).
int lists_queued_ahead();
// Sender's reading side: current_list moved, or the oldest list was freed.
void recount_entries_through_current();
// io_hooks.send_extra_file_list (one more list, within LIST_AHEAD_IDLE) and
// files_queued_ahead for a sender writing to f_out.
void install_sender_list_hooks(int f_out);
// io_hooks.receive_relayed_list for a generator reading relayed lists from
// f_in; also turns the acceptance on (io.accept_relayed_lists).
void install_generator_list_hooks(int f_in);

// ---- inside the list layer --------------------------------------------------------

// Lists one dir_list directory (and its --relative rest names) into list.
void scan_one_list_dir(int f, file_entry* d, file_list* list);
// Appends the first n directories of list (sort order) to dir_list and links
// them into the tree below parent (-1: they become the top level).
void link_new_dirs(int parent, file_list* list, int n);
// Files the rest of a --relative argument under the implied directory dir.
void add_relname(file_entry* dir, int kind, const char* rel_name);
// Receiver: sorts dir_list entries [first, count) among themselves.
void sort_new_dirs(int first);
// File indexes on the list's stream (same codec and state as the engine's).
void write_list_index(int f, int ndx);
int read_list_index(int f);
