// Building Windows command lines from argument vectors, and finding the
// program to start. Pure string logic, tested on both targets.
#pragma once

#include <string>
#include <vector>

namespace sys::cmdline {

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged: enclosed in double quotes when it is empty or contains a
// space, tab, newline, vertical tab or double quote; backslashes doubled only
// before a quote or at the end.
std::string quote_arg(const std::string& arg);

// The arguments quoted and joined by single spaces.
std::string join_args(const std::vector<std::string>& args);

// True when the program name ends in ".bat" or ".cmd" (any case): such a
// program runs under the command interpreter, which expands more characters.
bool is_batch_program(const std::string& program);

// Command line for a batch program run through the command interpreter
// (comspec /d /v:off /s /c ""batch" "arg" ...""). Characters the interpreter
// would still expand inside double quotes ('%', '"', CR, LF, NUL) cannot be
// passed safely: then false, with the offending argument in *bad.
bool batch_command_line(const std::string& comspec, const std::string& batch,
                        const std::vector<std::string>& args, std::string* out, std::string* bad);

// One word for a command line that the command interpreter runs: in double
// quotes, or false when it holds a character the interpreter would still
// expand there (as for batch_command_line).
bool interpreter_quote(const std::string& word, std::string* out);

// The directories of a PATH value (';'-separated, double quotes removed) in
// which a program may be looked up: relative entries (".", "", "bin") are
// left out so that the current directory is never searched.
std::vector<std::string> search_dirs(const std::string& path_value);

// True when the name already says where the program is (contains a
// separator or a drive colon).
bool names_a_location(const std::string& program);

// The candidate file names for a program name: the name itself when it has
// an extension, else the name with each PATHEXT extension (lower case).
std::vector<std::string> candidate_names(const std::string& program, const std::string& pathext);

}  // namespace sys::cmdline
