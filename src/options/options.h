// Command-line parsing: the option tables over popt, the settlement of
// automatic values and conflicts, and the option-error buffer.
#pragma once

#include <cstddef>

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

struct options_state {
  char err_buf[200] = {};
  int version_opt_count = 0;
  int human_readable_count_at_start = 0;
};
extern options_state option_state;
