// The algorithms that the two ends can agree on by name: the checksum, the
// stream compression and the daemon authentication digest, each a table in
// order of preference with the type code the rest of the program uses.
#pragma once

#include <cstddef>

// One more than the largest type code of any table.
constexpr int CHOICE_CODE_LIMIT = 16;
constexpr size_t CHOICE_TEXT_MAX = 256;

struct choice_entry {
  int type_code;  // -1: withdrawn at run time (takes no part)
  const char* name;
};

struct choice_table {
  const char* kind;  // "checksum", "compress", "daemon auth checksum"
  choice_entry* entries;
  int count;
  int negotiated;  // index of the settled entry, -1 until negotiation picks one
  // Our preference rank per type code while a negotiation is running:
  // 0 = not in our list, n = our n-th choice.
  unsigned char seen[CHOICE_CODE_LIMIT];
};

extern choice_table checksum_choices;
extern choice_table compress_choices;
extern choice_table auth_choices;

// Index of the entry with exactly this name (not withdrawn), or -1. With
// ignore_case, ASCII case does not matter.
int choice_index_by_name(const choice_table* list, const char* name, size_t len, bool ignore_case);
// The entry whose name stands for this one (itself unless it is an alias:
// a later entry sharing an earlier entry's type code).
int choice_primary(const choice_table* list, int index);
bool choice_is_alias(const choice_table* list, int index);
// The negotiated entry, or null.
const choice_entry* negotiated_choice(const choice_table* list);

// Restores codes withdrawn at run time and forgets negotiated entries.
void reset_choice_tables();
