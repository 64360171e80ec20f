// Where the receiving side stores what it receives: the destination
// argument settled into a directory to change into, or a single name.
#pragma once

#include <string>

// Settles the destination argument for file_count received items. Changes
// into the destination directory when it is one (creating it when needed).
// Returns true with *name set when a single item is stored under a name of
// its own; false when names are relative to the (new) current directory.
// *top_dir_marked is set when the first entry "." becomes the top directory.
// A lone directory is never stored over an existing non-directory.
enum first_entry_kind { FIRST_NOT_DIR, FIRST_DIR, FIRST_DOT };
bool get_local_name(int file_count, const char* dest_arg, first_entry_kind first, std::string* name,
                    bool* top_dir_marked);

// Warns about --compare-dest/--copy-dest/--link-dest directories that do not
// exist or are no directories, after making relative ones relative to the
// destination.
void verify_compare_dirs();
