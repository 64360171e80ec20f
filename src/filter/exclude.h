// Filter rules: parsing rule texts and rule files, per-directory rule files,
// the CVS ignore list, implied includes and matching names against the rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/filter/filter_state.h"

// The built-in CVS ignore list (also shown with the help texts).
extern const char CVS_DEFAULT_IGNORES[];

// ---- parsing -------------------------------------------------------------------

// Parses one rule, or several when the template has RULE_WORD_SPLIT, and adds
// them to list. template_flags are the rflags of the template rule (0 for
// none); pf is a set of PF_ bits. Malformed rules end the run with code 1.
void parse_rule_text(rule_list* list, const char* text, uint32_t template_flags, int pf);

// Reads a rule file line by line into list ("-" is standard input unless this
// is a server). A file that cannot be opened is ignored unless pf has
// PF_FATAL_ERRORS (then code 11).
void read_rule_file(rule_list* list, const char* path, uint32_t template_flags, int pf);

// Finishes one parsed rule (rflags set, pattern not yet stored) and inserts
// it; the rule is freed when it is dropped.
void append_rule(rule_list* list, const char* pattern, size_t len, rule_rec* rule, int pf);

// The textual prefix of a rule, e.g. "-/ " or ":n- ", as sent (for_wire) or as
// shown. Returns null when the rule cannot be expressed for the peer's
// protocol. The text lives until the next call.
const char* rule_prefix_text(const rule_rec* rule, const char* pattern, bool for_wire,
                             size_t* len);

// How the command-line filter options reach the run's rules.
enum rule_arg_kind : int {
  RULE_ARG_FILTER = 0,        // --filter / -f / -F: a rule in the full syntax
  RULE_ARG_EXCLUDE = 1,       // --exclude PATTERN, or one --exclude-from line
  RULE_ARG_INCLUDE = 2,       // --include PATTERN, or one --include-from line
  RULE_ARG_EXCLUDE_FROM = 3,  // --exclude-from FILE: the file is read here
  RULE_ARG_INCLUDE_FROM = 4,  // --include-from FILE
  RULE_ARG_EXCLUDE_LINE = 5,  // one line of an --exclude-from file read elsewhere
  RULE_ARG_INCLUDE_LINE = 6,  // one line of an --include-from file
};
// Adds one command-line option's rule text to main_rules, in option order.
// EXCLUDE/INCLUDE take the old-prefix form: the text is the option argument
// ("*.o"; a leading "- " or "+ " chooses the kind, "!" clears). The _LINE
// kinds are the same for lines of a file read elsewhere, except that empty
// lines and lines starting with "#" or ";" are skipped. -F is two FILTER
// texts (": /.korvo-filter", then "- .korvo-filter"). --cvs-exclude only sets
// settings.cvs_exclude: its rules are added when the rules are exchanged.
void add_rule_arg(int kind, const char* text);

// Builds module_rules from a daemon module's parameters (any may be null):
// "filter", "include from", "include", "exclude from", "exclude".
void load_module_rules(const char* filter, const char* include_from, const char* include,
                       const char* exclude_from, const char* exclude);

// Builds cvs_rules once: the built-in list, $HOME/.cvsignore, $CVSIGNORE.
void load_cvs_ignores(uint32_t template_flags);

// Resolves a merge-file name against the directory being scanned (and the
// module when paths are sanitized). out holds MAXPATHLEN bytes. False (after
// a message) when the result does not fit.
bool resolve_merge_name(const char* name, size_t len, size_t prefix_skip, char* out);

// ---- matching ----------------------------------------------------------------

// First-match evaluation: 1 include, -1 exclude, 0 no rule matched. name is
// relative to the transfer root; name_kind is a set of IS_ bits.
int match_rule_list(const rule_list* list, int log_code, const char* name, int name_kind);

// Module rules (any level > 0), then with FILTER_ALL the main rules. A name
// excluded by the module rules also sets errno to ENOENT unless name_kind
// has IS_XATTR_NAME.
bool is_filtered_out(const char* name, int name_kind, int level);

// The receiving side's checks of a name the sender announced (not "." and not
// "/."): excluded by our own rules as the sender applies them, or not covered
// by the paths we asked for, ends the run with code 4.
void check_announced_name(const char* name, bool is_dir);

// ---- per-directory rules -----------------------------------------------------

// Reads the per-directory rule files of dir and returns what to restore
// (null when no dir-merge rule is active); leave_dir_rules undoes it.
dir_rules_state* enter_dir_rules(const char* dir, size_t len);
// Sets the directory that rule-file names with a "/" are taken relative to
// and that per-directory anchors are measured from, without reading any
// rule file: a daemon module sets its path before its own rules are read.
void set_filter_dir(const char* dir, size_t len);
void leave_dir_rules(dir_rules_state* state);
// Keeps one saved state per directory depth: leaves every state at depth or
// deeper and enters dir. A null dir leaves all states.
void switch_rule_dir(const char* dir, size_t len, int depth);

// ---- implied includes --------------------------------------------------------

// Records a path the client asked for (receiving client only).
void add_implied_include(const char* arg, bool skip_module);
// True when name is only covered as a parent directory of a requested path.
bool is_implied_parent(const char* name);
// Names forwarded from --files-from, NUL-separated; a name cut at the end of
// the chunk is kept until the rest arrives.
void add_implied_names_chunk(const char* buf, size_t len);
void drop_implied_partial_name();
// The forwarding hooks: one name or a cut piece of one as it passes, and the
// end of the list, where a last name without a separator still counts (it
// reaches the sender terminated).
void add_implied_name_piece(const char* name, size_t len, bool complete);
void finish_implied_names();

// ---- lists ---------------------------------------------------------------------

// Empties a list's own rules (inherited rules stay with their owner).
void clear_rule_list(rule_list* list);
// Frees every rule and resets the filter record (tests; a daemon between
// connections).
void reset_filter_rules();
