// Destination directories read ahead while the generator waits for the
// sender's next incremental list. The generator is otherwise idle then
// (the sender is still reading a large source directory), and the list that
// comes next is known: the sender walks the directories depth first in list
// order. The names read serve the deletion scan of the directory, and the
// attributes looked up settle entries that need nothing; anything else is
// looked at again when its turn comes. A directory's own attributes, found
// when its parent's list is visited, also serve the visit of its own list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sys.h"
#include "src/filelist/flist.h"

// Names whose attributes are held at most, over all directories: the memory
// stays bounded whatever the tree (64 bytes a name).
constexpr size_t PREFETCH_ATTR_BUDGET = 16384;
// Names looked up per idle step, so that a list arriving is taken in soon.
constexpr size_t PREFETCH_STEP_NAMES = 64;
// Pending directories looked at, from the next one on: those further down
// come only after whole subtrees.
constexpr size_t PREFETCH_DIRS_AHEAD = 8;

// What settling an entry as current reads of its attributes (type and
// permissions, owner, links, size, times, identity), without the rest of a
// stat result, to hold more names in the same memory.
struct prefetched_attrs {
  uint32_t mode = 0;  // 0: nothing found (a found entry has a type)
  uint32_t uid = 0, gid = 0, nlink = 0;
  uint32_t atime_ns = 0, mtime_ns = 0;
  int64_t size = 0, atime = 0, mtime = 0;
  uint64_t dev = 0, ino = 0;
};

// One destination directory: its names, sorted, and the attributes of the
// first of them as far as looked up.
struct prefetched_dir {
  const file_entry* dir = nullptr;
  std::string path;
  std::string names;           // NUL-terminated, back to back
  std::vector<size_t> sorted;  // offsets into names, in strcmp order
  bool whole = false;          // sorted holds every name of the directory
  bool lent = false;           // the deletion scan has the names
  bool begun = false;          // its list is being visited
  std::vector<std::string> voided;  // names changed while the listing was lent
  std::vector<prefetched_attrs> attrs;  // of sorted[0 .. attrs.size())
  size_t done = 0;                      // attrs looked up so far
  sys::dir_stream* stream = nullptr;    // open while lookups remain
};

// Directories whose own list is still to come are remembered at most this
// many at a time (about 150 bytes each).
constexpr size_t PREFETCH_DIRS_REMEMBERED = 4096;


struct dest_prefetch_state {
  bool enabled = false;
  bool keep_whole_listing = false;  // a deletion scan will take the names
  // Directories whose lists are still to come, the next one last.
  std::vector<const file_entry*> pending;
  std::vector<prefetched_dir> dirs;
  size_t attrs_held = 0;
  size_t attr_budget = PREFETCH_ATTR_BUDGET;
  // Directories as their visit in their parent's list found them, all
  // while paths.tree_changes was remembered_changes.
  std::unordered_map<const file_entry*, sys::file_stat> remembered;
  uint64_t remembered_changes = 0;
  // paths.tree_changes when the results held were read: any change this
  // process makes to the tree since voids them all.
  uint64_t changes_seen = 0;
};
extern dest_prefetch_state dest_prefetch;
void reset_dest_prefetch();

// Reads the names of an open directory ("." and ".." left out) end to end
// into names, with their offsets in strcmp order; false after a read error
// (what was read before it is kept).
bool read_sorted_names(sys::dir_stream* d, std::string* names, std::vector<size_t>* starts);

// Turns read-ahead on for this run's first pass where it is sound (see the
// .cpp); off, every call below does nothing.
void prefetch_start();
// Drops everything held; read-ahead stays off until prefetch_start.
void prefetch_stop();
// The generator is about to visit `list` (lists come in the order the
// sender walks): its own directory is no longer pending, its
// subdirectories are, first one next.
void prefetch_list_begun(const file_list* list);
// One bounded step of reading ahead; false when there is nothing to do.
bool prefetch_step();
// The attributes read ahead for an entry of the list being visited, taken
// out (a second visit, a redo, looks again). False when none are held.
bool prefetch_take(const file_entry* file, sys::file_stat* st);
// Remembers what the visit of a directory in its parent's list found, for
// the visit of the directory as the owner of its own list.
void prefetch_remember_dir(const file_entry* dir, const sys::file_stat& st);
// What was remembered for dir, taken out; false when nothing is, or when
// this process has changed the tree since.
bool prefetch_take_dir(const file_entry* dir, sys::file_stat* st);
// Hands the whole listing read ahead for dir to the deletion scan (names
// back to back, offsets in strcmp order); false when none is held.
bool prefetch_lend_listing(const file_entry* dir, std::string* names, std::vector<size_t>* sorted);
// Takes a lent listing back, for the lookups of the entries that follow.
void prefetch_return_listing(const file_entry* dir, std::string* names,
                             std::vector<size_t>* sorted);
