// Usage, help and version texts, and the lists the version text shows.
#pragma once

#include <cstdio>

// One name of a negotiation list. An alias is shown in parentheses after the
// entry it stands for and is left out of the machine-readable form.
struct named_choice {
  const char* name;
  int code;
  bool is_alias;
};

// The compression list in order of preference, ended by a null name, until
// the compression module provides its own; the checksum lists come from the
// checksum module.
extern const named_choice compress_choices[];

// The built-in --cvs-exclude list.
extern const char default_cvsignore[];

// Client help (--help, -h alone): to f.
void usage(std::FILE* f);
// Daemon help (--daemon --help).
void daemon_usage(std::FILE* f);
// The version text on standard output; machine_readable selects JSON.
void print_version(bool machine_readable);
