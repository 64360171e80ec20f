// Filter rules: the rule record, rule lists and the process-wide record that
// holds the run's lists and the state of per-directory rule files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "src/util/paths.h"

// Rule flags (rflags).
constexpr uint32_t RULE_HAS_WILD = 0x000001;      // pattern contains "*", "[" or "?"
constexpr uint32_t RULE_HAS_DSTAR = 0x000002;     // pattern contains "**"
constexpr uint32_t RULE_DSTAR_FIRST = 0x000004;   // pattern begins with "**"
constexpr uint32_t RULE_TSTAR_LAST = 0x000008;    // pattern ends with "***"
constexpr uint32_t RULE_ANCHORED = 0x000010;      // "/": match the whole path from the root
constexpr uint32_t RULE_INCLUDE = 0x000020;       // include, show or risk
constexpr uint32_t RULE_DIR_ONLY = 0x000040;      // trailing "/": directories only
constexpr uint32_t RULE_WORD_SPLIT = 0x000080;    // "w": merge file split at white space
constexpr uint32_t RULE_NO_INHERIT = 0x000100;    // "n": not inherited by subdirectories
constexpr uint32_t RULE_NO_PREFIXES = 0x000200;   // "+"/"-": every line is a bare pattern
constexpr uint32_t RULE_MERGE = 0x000400;         // read rules from a file
constexpr uint32_t RULE_DIR_MERGE = 0x000800;     // read the file in every directory
constexpr uint32_t RULE_EXCLUDE_SELF = 0x001000;  // "e": also exclude the file's own name
constexpr uint32_t RULE_SETUP_PENDING = 0x002000; // dir-merge whose parent scan has not run
constexpr uint32_t RULE_NEGATE = 0x004000;        // "!": matches when the pattern does not
constexpr uint32_t RULE_CVS = 0x008000;           // "C": CVS-style ignores
constexpr uint32_t RULE_SENDER = 0x010000;        // "s", hide/show: sending side only
constexpr uint32_t RULE_RECEIVER = 0x020000;      // "r", protect/risk: receiving side only
constexpr uint32_t RULE_CLEAR = 0x040000;         // "!" / "clear": empties the list
constexpr uint32_t RULE_PERISHABLE = 0x080000;    // "p": ignored while deleting a directory
constexpr uint32_t RULE_XATTR = 0x100000;         // "x": extended-attribute names only
constexpr uint32_t RULE_FROM_FILE = 0x200000;     // read from a file: text never shown
constexpr uint32_t RULE_SIDES = RULE_SENDER | RULE_RECEIVER;
// The bits a template (a merge rule) passes to the rules parsed with it.
constexpr uint32_t RULE_FROM_TEMPLATE =
    RULE_ANCHORED | RULE_INCLUDE | RULE_DIR_ONLY | RULE_NEGATE | RULE_PERISHABLE;

// Where a rule applies once the rules have been exchanged.
enum rule_side_mark : uint8_t { RULE_BOTH_SIDES = 0, RULE_ONLY_HERE = 1, RULE_ONLY_THERE = 2 };

// Options of one parse call.
enum parse_flag : int {
  PF_FATAL_ERRORS = 1,     // a rule file that cannot be opened ends the run
  PF_OLD_PREFIXES = 2,     // only "+ ", "- " and "!" prefixes
  PF_ANCHORED_TO_ABS = 4,  // leading "/" is relative to the merge file's dir
  PF_ABS_IF_SLASH = 8,     // any pattern containing "/" is anchored
  PF_DIR_TO_TSTAR = 16,    // directory-only excludes become "dir/***"
};

// What kind of name is matched.
enum name_kind : int { IS_FILE_NAME = 0, IS_DIR_NAME = 1, IS_XATTR_NAME = 4 };

// Levels of is_filtered_out.
enum filter_level : int { FILTER_NONE = 0, FILTER_MODULE = 1, FILTER_ALL = 2 };

constexpr int RULE_FILE_DEPTH_LIMIT = 32;   // nesting of merge files
constexpr size_t RULE_LINE_MAX = 5120;      // rule file lines and wire rules

struct rule_list;

struct rule_rec {
  rule_rec* next;
  char* pattern;  // owned
  uint32_t rflags;
  union {
    rule_list* dir_merge_list;  // RULE_DIR_MERGE rules
    int slash_count;            // every other rule: "/" in the pattern
  } u;
  uint8_t side_mark;
};

// Rules from head up to and including tail are this list's own; rules after
// tail are inherited from a parent directory. A null tail puts new rules at
// the front.
struct rule_list {
  rule_rec* head;
  rule_rec* tail;
  const char* debug_suffix;  // shown after rule texts in debug output
  bool owns_suffix;
  // For the sub-list of a dir-merge rule read from a file: where that rule
  // was ("NAME line N"), so the per-directory file is described, not named.
  char* origin;
};

// One saved sub-list of a dir-merge rule.
struct saved_rule_list {
  rule_rec* owner;
  rule_rec* head;
  rule_rec* tail;
};

// What enter_dir_rules saved; leave_dir_rules restores and frees it.
struct dir_rules_state {
  int count;
  saved_rule_list* lists;
};

constexpr int RULE_DIR_DEPTH_SLOTS = (int)(MAXPATHLEN / 2 + 1);

struct filter_state {
  rule_list main_rules{nullptr, nullptr, "", false, nullptr};
  rule_list module_rules{nullptr, nullptr, " [daemon]", false, nullptr};
  rule_list cvs_rules{nullptr, nullptr, " [global CVS]", false, nullptr};
  rule_list implied_rules{nullptr, nullptr, " [implied]", false, nullptr};
  // The module's rules compare names the way the file system does: on a
  // case-folding system another spelling of an excluded name is the same
  // file. Their patterns are stored folded.
  bool fold_module_names = false;
  bool implied_root_listed = false;  // "/**" or "/*" recorded
  std::unordered_set<std::string> implied_seen;  // patterns already recorded
  std::string implied_partial;       // forwarded name cut at a chunk end
  bool implied_partial_too_long = false;

  // Active dir-merge rules by number; slots of retired rules are null.
  rule_rec** dir_merge_rules = nullptr;
  int dir_merge_count = 0;
  int dir_merge_size = 0;

  // The directory whose per-directory files are read: absolute, cleaned,
  // ending in "/"; its depth below the module root when paths are sanitized.
  char dir_base[MAXPATHLEN] = {};
  size_t dir_base_len = 0;
  int dir_base_depth = 0;
  bool parent_scan_running = false;

  // Rule file being read: nesting and how its lines are described.
  int file_depth = 0;
  std::string file_source;
  int file_line = 0;

  bool cvs_loaded = false;
  int trust_sender_filter = 0;  // a dir-merge rule: the sender filters per dir
  int saw_xattr_rule = 0;
  int ignore_perishable = 0;    // set while a directory's contents are deleted
  int checking_sender_names = 0;  // matching the names a sender announced
  const char* cvs_home = nullptr;  // overrides HOME for ".cvsignore" (daemon)

  // switch_rule_dir: the state saved at each directory depth.
  dir_rules_state* depth_states[RULE_DIR_DEPTH_SLOTS] = {};
  int depth_current = -1;
};

extern filter_state filters;
