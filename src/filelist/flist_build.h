// Building file lists from the source tree and sending them, receiving them
// back into identical lists, and listing one local directory on demand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "src/filelist/flist.h"
#include "src/filelist/flist_build_state.h"

// How a source argument was written.
enum arg_kind : int { ARG_PLAIN = 0, ARG_TRAILING_SLASH = 1, ARG_DOT_DIR = 2, ARG_MISSING = 3 };

// Make flags beyond the entry flags (never stored in an entry).
constexpr uint32_t EF_MAYBE_FILE = 0x20000;
// A directory that must be listed whatever -d and the link options say: an
// implied parent is followed through symlinks, and a generator's read of one
// directory keeps the directories it finds.
constexpr uint32_t EF_FOLLOW_LINKS = 0x40000;
constexpr uint32_t EF_KEEP_DIRS = 0x80000;

enum getdir_flag : int { GETDIR_IGNORE_FILTERS = 1, GETDIR_MAYBE_FILE = 2 };

file_list* send_file_list(int f, int argc, char* argv[]);
file_list* recv_file_list(int f, int dir_index);
file_list* get_dirlist(char* dirname, int len, int flags);

// A name just read from an open directory: its entry can be looked up
// relative to that directory.
struct dir_entry_ref {
  sys::dir_stream* dir;
  const char* base;
};

file_entry* make_file(const char* name, file_list* list, sys::file_stat* st, uint32_t make_flags,
                      int filter_level, const dir_entry_ref* in_dir = nullptr);
file_entry* add_and_send_entry(int f, file_list* list, const char* name, sys::file_stat* st,
                               uint32_t make_flags, int filter_level,
                               const dir_entry_ref* in_dir = nullptr);
void scan_directory(int f, file_list* list, char* path, int len, uint32_t make_flags);
void descend_if_directory(int f, file_list* list, file_entry* e, char* path, int len,
                          uint32_t make_flags);
void emit_parent_dirs(int f, file_list* list, char* name, char* start, char* limit,
                      uint32_t make_flags, int kind);
bool enter_source_dir(file_entry* e, const char* dir, int len, bool is_new);

int link_stat(const char* path, sys::file_stat* st, bool follow_dirlinks);
// With a target buffer of 1024 bytes the target of a symbolic link is put
// there (empty for other kinds).
int readlink_stat(const char* path, sys::file_stat* st, char* target, bool follow_links,
                  const dir_entry_ref* in_dir = nullptr);
void report_dir_vanished(const char* path);
void dump_flist(const file_list* list);

// Splits a source argument in place into a directory part (null when none)
// and the name proper; returns the argument kind. buf holds 1024 bytes.
int split_source_arg(char* buf, char** dir_part, char** name);

// Ends a list on the stream: plainly, or with the I/O-error word when it
// differs from reference_word (or dies where an old receiver would misread it).
void write_list_end(int f, int reference_word);
// The last list has been sent or announced (also tells the I/O engine).
void mark_flist_eof();

// ---- incremental lists -------------------------------------------------------------

// How far the sender's own loop keeps the lists ahead of the transfer, and
// the most the engine's idle time may queue.
constexpr int LIST_AHEAD_SENDER = 1000;
constexpr int LIST_AHEAD_IDLE = 10000;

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
