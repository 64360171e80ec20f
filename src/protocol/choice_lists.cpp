// The tables of negotiable algorithms and lookups on them.
#include "src/protocol/choice_lists.h"

#include <cstring>
#include <initializer_list>

// Type codes: checksums none 0, md4 4, md5 5, xxh64 6, xxh3 7, xxh128 8;
// compressions none 0, zlib 1, zlibx 2, lz4 3, zstd 4.
static const choice_entry checksum_defaults[] = {
    {8, "xxh128"}, {7, "xxh3"}, {6, "xxh64"}, {6, "xxhash"}, {5, "md5"}, {4, "md4"}, {0, "none"},
};
static const choice_entry compress_defaults[] = {
    {4, "zstd"}, {3, "lz4"}, {2, "zlibx"}, {1, "zlib"}, {0, "none"},
};
static const choice_entry auth_defaults[] = {{5, "md5"}, {4, "md4"}};

// Working copies: run-time checks may withdraw an entry (type code -1).
static choice_entry checksum_entries[] = {
    {8, "xxh128"}, {7, "xxh3"}, {6, "xxh64"}, {6, "xxhash"}, {5, "md5"}, {4, "md4"}, {0, "none"},
};
static choice_entry compress_entries[] = {
    {4, "zstd"}, {3, "lz4"}, {2, "zlibx"}, {1, "zlib"}, {0, "none"},
};
static choice_entry auth_entries[] = {{5, "md5"}, {4, "md4"}};
static_assert(sizeof checksum_entries == sizeof checksum_defaults);
static_assert(sizeof compress_entries == sizeof compress_defaults);
static_assert(sizeof auth_entries == sizeof auth_defaults);

choice_table checksum_choices = {"checksum", checksum_entries, 7, -1, {}};
choice_table compress_choices = {"compress", compress_entries, 5, -1, {}};
choice_table auth_choices = {"daemon auth checksum", auth_entries, 2, -1, {}};

static void fill(choice_entry* dst, const choice_entry* src, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i];
}

void reset_choice_tables() {
  fill(checksum_entries, checksum_defaults, checksum_choices.count);
  fill(compress_entries, compress_defaults, compress_choices.count);
  fill(auth_entries, auth_defaults, auth_choices.count);
  for (choice_table* t : {&checksum_choices, &compress_choices, &auth_choices}) {
    t->negotiated = -1;
    std::memset(t->seen, 0, sizeof t->seen);
  }
}

static bool same_name(const char* a, const char* b, size_t len, bool ignore_case) {
  if (std::strlen(a) != len) return false;
  for (size_t i = 0; i < len; i++) {
    char x = a[i], y = b[i];
    if (ignore_case) {
      if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

int choice_index_by_name(const choice_table* list, const char* name, size_t len, bool ignore_case) {
  for (int i = 0; i < list->count; i++) {
    const choice_entry& e = list->entries[i];
    if (e.type_code >= 0 && same_name(e.name, name, len, ignore_case)) return i;
  }
  return -1;
}

int choice_primary(const choice_table* list, int index) {
  int code = list->entries[index].type_code;
  if (code < 0) return index;
  for (int i = 0; i < index; i++)
    if (list->entries[i].type_code == code) return i;
  return index;
}

bool choice_is_alias(const choice_table* list, int index) {
  return choice_primary(list, index) != index;
}

const choice_entry* negotiated_choice(const choice_table* list) {
  return list->negotiated >= 0 ? &list->entries[list->negotiated] : nullptr;
}
