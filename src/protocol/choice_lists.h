// The compression choice list and lookups on the negotiable lists (the
// checksum lists belong to the checksum module; all share its choice_item and
// choice_list records).
#pragma once

#include <cstddef>

#include "src/protocol/checksum_state.h"

// One more than the largest type code of any list (a seen map's size).
constexpr int CHOICE_CODE_LIMIT = 16;
// Longest list text exchanged, with its terminator.
constexpr size_t CHOICE_TEXT_MAX = 256;

// Compression kinds, the codes of the "compress" list.
enum compress_kind : int {
  COMPRESS_KIND_NONE = 0,
  COMPRESS_KIND_ZLIB = 1,
  COMPRESS_KIND_ZLIBX = 2,
  COMPRESS_KIND_LZ4 = 3,
  COMPRESS_KIND_ZSTD = 4,
};

extern choice_list compress_list;  // kind "compress"

// The entry with exactly this name (withdrawn entries skipped), or null. With
// ignore_case, ASCII case does not matter.
const choice_item* choice_by_name(const choice_list* list, const char* name, size_t len,
                                  bool ignore_case);
// The entry whose name is used for this one.
inline const choice_item* choice_primary(const choice_item* item) {
  return item->alias_of ? item->alias_of : item;
}

// Forgets the negotiated compression entry and restores withdrawn codes.
void reset_compress_list();
