// State of the list builder: where the sender stands in its source tree,
// which implied parents it has sent, and how far ahead of the transfer it is.
#pragma once

#include <cstdint>

constexpr int BUILD_PATH_MAX = 1024;

struct file_entry;
struct hashtable;

// Where a sender's directory sits in the tree of directories still to be
// listed (incremental lists); dir_list indexes, -1 for none. One record per
// dir_list entry, kept beside dir_list.
struct dir_tree_node {
  int parent;
  int first_child;
  int next_sibling;
};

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

  // Incremental lists, sender: the tree beside dir_list, and the rest of
  // --relative arguments filed under the implied directory they continue
  // in (entry address -> relname_set).
  dir_tree_node* dir_tree = nullptr;
  int dir_tree_capacity = 0;
  hashtable* relnames = nullptr;
  // Descriptors the engine hooks use: the sender's output, the generator's
  // relay input; -1 until installed.
  int sender_out_fd = -1;
  int relay_in_fd = -1;
};

extern flist_build_state flist_build;

// Back to the start-of-run values (tests). Frees nothing.
void reset_flist_build_state();
