// Shell-style wildcard matching that knows about paths: "*" and "?" stop at
// "/", "**" crosses it, and a text may be given as several pieces read as one.
#pragma once

enum glob_result : int {
  GLOB_ABORT_TO_DSTAR = -2,  // only an enclosing "**" may try further
  GLOB_ABORT_ALL = -1,       // no later starting point can match
  GLOB_NO_MATCH = 0,
  GLOB_MATCH = 1,
};

// True when the whole text matches the whole pattern.
bool glob_match(const char* pattern, const char* text);
// The same, comparing ASCII letters without regard to case (host names).
bool glob_match_nocase(const char* pattern, const char* text);

// texts is a null-terminated list of strings matched as if joined. where > 0
// matches only the last `where` "/"-separated elements (false when there are
// fewer); where == 0 matches from the start; where < 0 also retries after
// every "/".
bool glob_match_parts(const char* pattern, const char* const* texts, int where);
// The same element selection (where <= 0: from the start), then a plain
// byte comparison of the rest with the pattern.
bool literal_match_parts(const char* pattern, const char* const* texts, int where);

// The raw result of matching from the start of a list of texts; exposed so
// the abort codes can be checked.
int glob_match_code(const char* pattern, const char* const* texts, bool nocase);
