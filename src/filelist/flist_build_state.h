// State of the list builder: where the sender stands in its source tree,
// which implied parents it has sent, and how far ahead of the transfer it is.
#pragma once

#include <cstdint>

constexpr int BUILD_PATH_MAX = 1024;

struct file_entry;

struct flist_build_state {
  char* start_dir = nullptr;     // copy of the tracked directory at the first list
  const char* source_dir = nullptr;  // source root we are in (null: start_dir)
  int source_dir_len = 0;
  char last_arg_dir[BUILD_PATH_MAX] = {};
  int last_arg_dir_len = -1;
  uint64_t source_fs_device = 0;
  char last_implied_path[BUILD_PATH_MAX] = {};
  int last_implied_len = 0;
  file_entry* last_implied_entry = nullptr;
  int next_dir_index = -1;
  int scan_depth = -1;
  int entries_through_current = 0;
  int implied_dot_state = 0;
  int show_list_progress = -1;  // -1 until decided
  int progress_offset = 0;
  bool progress_line_open = false;
  bool implied_dirs_always = false;  // --relative at 30 and later
};

extern flist_build_state flist_build;

// Back to the start-of-run values (tests). Frees nothing.
void reset_flist_build_state();
