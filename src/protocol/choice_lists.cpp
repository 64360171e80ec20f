// The compression choice list and name lookups on the negotiable lists.
#include "src/protocol/choice_lists.h"
#include "src/util/ascii.h"

#include <cstring>

// Writable for the same reason as the checksum table: withdrawn entries carry type -1 and
// reset_compress_list restores them from the copy below.
static choice_item compress_items[] = {
    {COMPRESS_KIND_ZSTD, "zstd", nullptr},   {COMPRESS_KIND_LZ4, "lz4", nullptr},
    {COMPRESS_KIND_ZLIBX, "zlibx", nullptr}, {COMPRESS_KIND_ZLIB, "zlib", nullptr},
    {COMPRESS_KIND_NONE, "none", nullptr},
};
static const choice_item compress_items_initial[] = {
    {COMPRESS_KIND_ZSTD, "zstd", nullptr},   {COMPRESS_KIND_LZ4, "lz4", nullptr},
    {COMPRESS_KIND_ZLIBX, "zlibx", nullptr}, {COMPRESS_KIND_ZLIB, "zlib", nullptr},
    {COMPRESS_KIND_NONE, "none", nullptr},
};
constexpr int COMPRESS_ITEM_COUNT = (int)(sizeof compress_items / sizeof compress_items[0]);

choice_list compress_list = {"compress", nullptr, nullptr, compress_items, COMPRESS_ITEM_COUNT};

void reset_compress_list() {
  for (int i = 0; i < COMPRESS_ITEM_COUNT; i++) compress_items[i] = compress_items_initial[i];
  compress_list.negotiated = nullptr;
  compress_list.seen = nullptr;
}

// a is taken whole and b only for len bytes, so the lengths must match: "md" with len 2 does not
// match "md5", while "md5,zlib" with len 3 does.
static bool same_name(const char* a, const char* b, size_t len, bool ignore_case) {
  std::string_view x(a), y(b, len);
  return ignore_case ? equal_nocase(x, y) : x == y;
}

// Returns the first non-withdrawn match in list order; an alias comes back as itself, and callers
// apply choice_primary when they need the name to send.
const choice_item* choice_by_name(const choice_list* list, const char* name, size_t len,
                                  bool ignore_case) {
  for (int i = 0; i < list->count; i++) {
    const choice_item& e = list->items[i];
    if (e.type != DIGEST_WITHDRAWN && same_name(e.name, name, len, ignore_case)) return &e;
  }
  return nullptr;
}
