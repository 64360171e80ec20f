// Wildcard expansion of the paths a server is asked for.
#pragma once

#include <string>
#include <vector>

// Expands one argument: components with "*", "?" or "[" are matched against
// the directory entries found so far; every existing match (a directory when
// more components follow, not excluded by the module rules) is appended to
// out. With no match the cleaned argument itself is appended. Names are
// cleaned first (confined to the module when paths are sanitized).
void expand_wildcards(const char* arg, std::vector<std::string>* out);

// A daemon argument: a leading module name is dropped; without secluded
// arguments the text may hold several paths, each starting again with the
// module name after a space ("mod/a mod/b").
void glob_expand_module(const char* module, const char* arg, std::vector<std::string>* out);
