// Path cleaning and confinement, the tracked current directory, quoting of
// names in messages, directory creation and the unsafe-symlink test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t MAXPATHLEN = 1024;

enum tidy_flag : int {
  TIDY_KEEP_DOT_DIRS = 1,
  TIDY_KEEP_TRAILING_SLASH = 2,
  TIDY_DROP_TRAILING_DOT = 4,
  TIDY_COLLAPSE_DOTDOT = 8,
  TIDY_REFUSE_DOTDOT = 16,
};

// Where this process stands: the tracked current directory and, in a daemon,
// the module it is confined to.
struct path_state {
  char curr_dir[MAXPATHLEN] = {};
  size_t curr_dir_len = 0;
  bool change_skipped = false;
  bool sanitize_paths = false;
  size_t module_dirlen = 0;
  int curr_depth = 0;
  const char* module_name = nullptr;  // set inside a daemon module
  const char* module_path = nullptr;
  bool module_read_only = false;  // modifying calls fail with EROFS
  std::string module_real;        // module_path with its links resolved, once known
  // The last directory inside_module judged (with the current directory it
  // was judged from): the names of one directory come one after another.
  std::string judged_dir;
  bool judged_inside = false;
  // Modifying calls made so far: what was read of the tree before a change
  // is not trusted after it.
  uint64_t tree_changes = 0;
  // While a reader of the tree keeps track: the names those calls changed
  // since it last looked, up to CHANGED_NAMES_KEPT (overflow set beyond).
  bool keep_changed_names = false;
  std::vector<std::string> changed_names;
  bool changed_names_overflow = false;
};
constexpr size_t CHANGED_NAMES_KEPT = 1024;
extern path_state paths;

// Cleans a name in place; returns the new length, or -1 when ".." is refused.
int tidy_path(char* path, int flags);

// Sanitizes a path so it stays below the root. With dest null the result is a
// new string (caller frees with free()); with a 1024-byte dest it is written
// there, and null is returned when it does not fit.
char* confine_path(char* dest, const char* path, const char* root, int depth, bool keep_dot);

// In a daemon connection that confines paths to its module: whether path
// (absolute, or from the current directory) stays inside the module once
// links and junctions are followed. Only the directory holding the last
// name counts unless follow_last, for calls that follow the name itself.
// A link planted in the module must not carry a transfer out of it.
// Always true outside a daemon connection.
bool inside_module(const char* path, bool follow_last);

// Absolute, tidied form of a path; false when it would not fit.
bool normalize_path(const char* path, std::string* out);

// first + '/' + second, truncated to size; returns the full length.
size_t join_path(char* dest, size_t size, const char* first, const char* second);

enum change_dir_mode : int { CD_NORMAL = 0, CD_SKIP_CHDIR = 1 };
bool change_dir(const char* dir, int mode = CD_NORMAL);

// "\"dir/name\"" (plus " (in module)") for messages; valid until the next call.
const char* full_fname(const char* name);

// Creates missing directories of a path (--mkpath). flags: 1 leaves out the
// last component, 2 skips leading slashes. Returns the count made, or < 0.
int create_path(const char* path, int flags);

// True when a symlink with this target, at this path below the transfer
// root, points outside the tree.
bool symlink_escapes_tree(const char* target, const char* link_path);

// The partial file's name for a file (--partial-dir), or false.
bool name_in_partial_dir(const char* fname, std::string* out);
bool prepare_partial_dir(const char* fname, bool create);
