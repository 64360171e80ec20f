// The info and debug category tables, the word-list parser of --info and
// --debug, the -v ladders and the category help. Levels live in levels_state.h.
#pragma once

#include <string>

#include "src/util/levels_state.h"

// Where a category produces output.
enum output_where : unsigned char {
  WHERE_CLIENT = 1,
  WHERE_SERVER = 2,
  WHERE_SENDER = 4,
  WHERE_RECEIVER = 8,
  WHERE_ALL = 15,
};

struct output_category {
  const char* name;
  const char* help;
  int position;  // must equal the index in the level array
  unsigned char where;
};

// One of the two tables with everything needed to set, test and describe it.
struct category_table {
  const output_category* items;
  int count;
  int expected_count;      // COUNT_INFO or COUNT_DEBUG
  const char* option;      // "--info" or "--debug"; names the option in messages
  const char* prefix;      // "INFO_" or "DEBUG_"
  const char* count_name;  // "COUNT_INFO" or "COUNT_DEBUG"
  const char* const* ladder;  // six word lists, entry i added at verbosity i
};

extern const category_table info_categories;
extern const category_table debug_categories;

enum level_priority : int {
  LEVEL_PRIORITY_IMPLIED = 0,  // -v, --stats, --progress, --out-format
  LEVEL_PRIORITY_HELP = 1,
  LEVEL_PRIORITY_USER = 2,     // --info, --debug
};

constexpr int MAX_OUTPUT_LEVEL = 4;
constexpr int MAX_LADDER_VERBOSITY = 5;

// Parses one comma-separated word list into the given arrays. An unknown word
// ends the process on a client (syntax exit); a server ignores it. "help"
// prints the category help and exits 0.
void set_levels_from_words(const category_table& table, signed char* level,
                           unsigned char* priority, const char* words, int prio);
// The same on the process-wide levels.
void set_info_words(const char* words, int prio);
void set_debug_words(const char* words, int prio);

// Applies the ladders 0..min(verbose, 5) at the implied priority.
void levels_for_verbosity(int verbose);
// Lowers every level above what the verbosity grants (a daemon's
// "max verbosity"). A verbosity above 5 changes nothing.
void cap_levels_for_verbosity(int verbose);
// Negates every level of both tables (silence and restore).
void negate_output_levels();

// The word list that describes the levels set at a priority above the default
// for the categories whose where-mask meets `where` (the text after
// "--info=" or "--debug="); empty when nothing is set. Checks the table first.
std::string describe_levels(const category_table& table, const signed char* level,
                            const unsigned char* priority, int where);

// "--info=..." for the far side's command line (the info levels the user
// set for the categories that produce output there), or empty.
std::string make_remote_info_option(bool this_side_sends);

// Internal table check: a table of the wrong length or an entry out of
// position ends the process with exit code 4.
void check_category_table(const category_table& table);

// Prints the category help of a table to standard output.
void show_category_help(const category_table& table);
