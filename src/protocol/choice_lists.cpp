// The compression choice list and name lookups on the negotiable lists.
#include "src/protocol/choice_lists.h"

#include <cstring>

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

const choice_item* choice_by_name(const choice_list* list, const char* name, size_t len,
                                  bool ignore_case) {
  for (int i = 0; i < list->count; i++) {
    const choice_item& e = list->items[i];
    if (e.type != DIGEST_WITHDRAWN && same_name(e.name, name, len, ignore_case)) return &e;
  }
  return nullptr;
}
