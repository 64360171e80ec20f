// Command-line parsing: the option tables over popt, the settlement of
// automatic values and conflicts, refusals, and the option-error buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses argc/argv into the run settings. On success argc/argv hold the
// arguments left after the options. On failure the option-error buffer holds
// a newline-ended message (at most 200 bytes).
bool parse_arguments(int* argc, const char*** argv);

// Reports the option-error buffer as an error; the caller exits with
// EXIT_SYNTAX.
void print_parse_failure();

// "--compare-dest", "--copy-dest" or "--link-dest" for kinds 1-3; 0 means
// the kind in force.
const char* alt_dest_opt(int kind);

// Applies one "refuse options" word to the marks of the current parse: a
// refused option fails the parse. Words are exact option names or wildcard
// patterns; "a"/"archive" stands for each part of -a.
void apply_refuse_word(bool accept, const char* word);

// Work that belongs to layers above the options: the daemon's module
// settings, --chmod and --nice. install_program_hooks installs them; where a
// run needs one that is missing it ends with an internal error.
struct option_hook_set {
  // The module's "refuse options" text in a daemon connection.
  const char* (*module_refuse_options)(int module) = nullptr;
  // True when a daemon module has filter rules; then names are checked by
  // daemon_filter_excludes (true when the daemon excludes the name).
  bool (*daemon_filter_active)() = nullptr;
  bool (*daemon_filter_excludes)(const char* name, bool is_dir) = nullptr;
  // --chmod rules; false when the text is rejected.
  bool (*parse_chmod)(const char* text) = nullptr;
  // --nice settings; false when the text is rejected. clear for --no-nice.
  bool (*parse_priority)(const char* text) = nullptr;
  void (*clear_priority)() = nullptr;
  // A daemon client's priority request; false with the message in buf.
  bool (*check_daemon_priority)(char* buf, size_t size) = nullptr;
  // Whether a --dparam name is a known configuration parameter.
  bool (*daemon_param_known)(const char* name) = nullptr;
};
extern option_hook_set option_hooks;

// Table indexes of refused options that other options depend on; -1 when
// not refused.
struct refused_set {
  int archive_part = -1;  // the first refused of -r -d -l -p -t -g -o -D
  int compress = -1;
  int delete_any = -1;  // --delete
  int delete_before = -1;
  int delete_during = -1;
  int partial = -1;
  int progress = -1;
  int inplace = -1;
};

struct options_state {
  char err_buf[200] = {};
  // The daemon module whose client options are being parsed, or -1 outside a
  // daemon connection.
  int daemon_module = -1;
  refused_set refused;
  int usermap_via_chown = 0;
  int groupmap_via_chown = 0;
  int protect_args_at_start = -1;
};
extern options_state option_state;

void reset_option_state();

// A read-only view of the main option table (for checks over every option).
struct option_info {
  const char* long_name;  // null for a short-only option
  char short_name;        // 0 when none
  bool takes_arg;
};
int main_option_count();
option_info main_option(int index);
// The same view of the daemon-mode table.
int daemon_option_count();
option_info daemon_option(int index);
