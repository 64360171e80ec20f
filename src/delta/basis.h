// Alternate basis directories (--compare-dest, --copy-dest, --link-dest) and
// fuzzy basis files: where the generator finds similar data on the
// receiving side when the destination lacks a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "src/filelist/flist.h"

// Search results besides a basis_dir index (0 to 19).
constexpr int BASIS_FOUND_NONE = -1;
constexpr int BASIS_FOUND_SETTLED = -2;

// name_distance's value for names further apart than the limit. Distances
// are in 1/65536 of an edit.
constexpr uint32_t NAME_DIST_TOO_FAR = 0xFFFF0001u;
constexpr uint32_t NAME_DIST_UNIT = 65536;
constexpr size_t NAME_DIST_MAX_LEN = 1024;

// Regular files. path_out (MAXPATHLEN bytes) receives the candidate's path,
// st its stat (put back to the destination's when nothing is found).
int try_dests_file(file_entry* entry, const char* fname, int ndx, char* path_out,
                   sys::file_stat* st, bool dest_exists, bool itemizing, int log_code, int f_out);
// Directories, symlinks, devices and specials missing at the destination.
int try_dests_non(file_entry* entry, const char* fname, int ndx, char* path_out,
                  sys::file_stat* st, bool itemizing, int log_code, int f_out);

// One file of a fuzzy directory list.
struct fuzzy_candidate {
  char* name;  // my_alloc'ed
  int64_t size;
  int64_t mtime;
  bool used;
};

// The fuzzy lists of one directory: list 0 is the destination directory,
// list i the same directory under basis_dir i-1. An empty list has count 0.
struct fuzzy_state {
  char dir[1024] = {};
  bool built = false;
  int list_count = 0;
  fuzzy_candidate* lists[1 + 20] = {};
  int counts[1 + 20] = {};
};
extern fuzzy_state fuzzy;

// Frees the lists; they are rebuilt on the next use.
void release_fuzzy_lists();
// The lists for directory dir ("" for the transfer root), rebuilt when the
// directory differs from the last one.
void build_fuzzy_lists(const char* dir);
// The chosen candidate (or null) for a missing regular entry of dir; sets
// *list_no to the list it came from.
const fuzzy_candidate* pick_fuzzy_basis(const file_entry* entry, const char* dir, int* list_no);
// The whole fuzzy choice for the generator: on success path_out (MAXPATHLEN)
// holds the basis path, st its stat, *basis_type the basis type and *xname
// the candidate's name (valid until the lists change).
bool fuzzy_basis_for(const file_entry* entry, const char* fname, const char* dir,
                     char* path_out, sys::file_stat* st, uint8_t* basis_type,
                     const char** xname);
// A file of list 0 that is being transferred must not serve as a basis.
void fuzzy_mark_used(const char* dir, const char* base_name);

uint32_t name_distance(const char* a, size_t a_len, const char* b, size_t b_len, uint32_t limit);
// The significant suffix of a file name (may be empty).
const char* name_suffix(const char* name, size_t len, size_t* suffix_len);
