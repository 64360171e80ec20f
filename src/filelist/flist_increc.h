// Incremental file lists, inside the list layer: the sender's tree of
// directories still to be listed, --relative rest names, and the file-index
// codec on the list stream. The interface for the roles is in flist_build.h.
#pragma once

#include "src/filelist/flist.h"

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
