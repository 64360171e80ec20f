// Reader of the daemon configuration file format: comments, continuation
// lines, section headers, name = value lines and the &include / &merge
// directives. What the sections and parameters mean is the caller's business
// (loadparm); this module only splits the text and hands it on.
#pragma once

// Called with each section name, or with one of the pseudo-sections "]push",
// "]pop" and "]reset" around included files. Returning false stops the
// reading with failure. The name is valid only during the call.
using section_handler = bool (*)(const char* name);
// Called with each parameter name and value (whitespace already folded and
// trimmed). Returning false stops the reading with failure.
using parameter_handler = bool (*)(const char* name, const char* value);

enum config_read_result : int {
  CONFIG_READ_FAILED = 0,   // reported through the log
  CONFIG_READ_DONE = 1,     // the whole file (and its includes) was read
  CONFIG_READ_STOPPED = 2,  // a section header was met and sfunc is null
};

// Included files may nest this deep; beyond it the reading fails (a file
// that includes itself would otherwise recurse until the stack runs out).
constexpr int CONFIG_INCLUDE_DEPTH_MAX = 32;

// Reads fname, calling sfunc and pfunc in file order. sfunc may be null: the
// reading then stops at the first section header with CONFIG_READ_STOPPED
// and no pseudo-sections are sent. Returns a config_read_result. Blocks on
// file reads only; opens and closes its own descriptors.
int read_config_file(const char* fname, section_handler sfunc, parameter_handler pfunc);
