// Open-addressing hash table with linear probing; never deletes, doubles when
// three quarters full.
#include "src/filelist/hashtable.h"

#include <cstdio>
#include <cstdlib>

#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"

// The table's address as a number, so debug messages can tell tables apart.
static unsigned long table_id(const hashtable* table) { return (unsigned long)(uintptr_t)table; }

// Sizes above the maximum end the run; smaller ones rise to the minimum, or to the first power of
// two from the minimum upward that reaches them, since probing masks with size - 1.
hashtable* hashtable_create(int32_t size, bool wide_keys) {
  int32_t req = size;
  if (size > HASHTABLE_MAX_SIZE) {
    msg_printf(LC_ERROR, "[%s] hashtable_create: requested size %d is too large\n", role_name(),
               size);
    exit_cleanup(EXIT_NO_MEMORY);
  }
  if (size < HASHTABLE_MIN_SIZE) {
    size = HASHTABLE_MIN_SIZE;
  } else if (size & (size - 1)) {
    int32_t p = HASHTABLE_MIN_SIZE;
    while (p < size) p <<= 1;
    size = p;
  }
  hashtable* table = new_array0(hashtable, 1);
  table->nodes = new_array0(ht_node, (size_t)size);
  table->size = size;
  table->entries = 0;
  table->node_size = (int32_t)sizeof(ht_node);
  table->wide_keys = wide_keys;
  if (debug_gte(DEBUG_HASH, 1)) {
    char req_text[32] = "";
    if (req != size) std::snprintf(req_text, sizeof req_text, "req: %d, ", req);
    msg_printf(LC_INFO, "[%s] created hashtable %lx (%ssize: %d, keys: %d-bit)\n", role_name(),
               table_id(table), req_text, size, wide_keys ? 64 : 32);
  }
  return table;
}

// Mixes the key one byte at a time, lowest byte first, then scrambles the total once more.
static uint32_t hash_key32(uint32_t key) {
  uint32_t h = 0;
  for (int i = 0; i < 4; i++) {
    h += (key >> (8 * i)) & 0xFF;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

static inline uint32_t rot32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Mixes the two 32-bit halves together and returns one 32-bit word.
static uint32_t hash_key64(uint64_t key) {
  uint32_t a = 0xDEADBF0Fu + (uint32_t)key;
  uint32_t b = 0xDEADBF0Fu + (uint32_t)(key >> 32);
  uint32_t c = 0xDEADBF0Fu;
  c ^= b; c -= rot32(b, 14);
  a ^= c; a -= rot32(c, 11);
  b ^= a; b -= rot32(a, 25);
  c ^= b; c -= rot32(b, 16);
  a ^= c; a -= rot32(c, 4);
  b ^= a; b -= rot32(a, 14);
  c ^= b; c -= rot32(b, 24);
  return c;
}

// Probes for key (already cut to the table's width); returns the node holding
// it or the empty node where it would go.
static ht_node* probe(hashtable* table, int64_t key) {
  uint32_t h = table->wide_keys ? hash_key64((uint64_t)key) : hash_key32((uint32_t)key);
  uint32_t mask = (uint32_t)table->size - 1;
  uint32_t i = h & mask;
  for (;;) {
    ht_node* node = &table->nodes[i];
    if (!node->key || node->key == key) return node;
    i = (i + 1) & mask;
  }
}

// Doubles the size and reinserts every stored key into fresh nodes, recounting entries on the way;
// data pointers move across, so nodes returned earlier stop being valid.
static void grow(hashtable* table) {
  if (table->size >= HASHTABLE_MAX_SIZE) {
    msg_printf(LC_ERROR, "[%s] hashtable grow: size overflow\n", role_name());
    exit_cleanup(EXIT_NO_MEMORY);
  }
  ht_node* old = table->nodes;
  int32_t old_size = table->size;
  table->size = old_size * 2;
  table->nodes = new_array0(ht_node, (size_t)table->size);
  table->entries = 0;
  if (debug_gte(DEBUG_HASH, 1))
    msg_printf(LC_INFO, "[%s] growing hashtable %lx (size: %d, keys: %d-bit)\n", role_name(),
               table_id(table), table->size, table->wide_keys ? 64 : 32);
  for (int32_t i = old_size - 1; i >= 0; i--) {
    if (!old[i].key) continue;
    ht_node* node = probe(table, old[i].key);
    node->key = old[i].key;
    node->data = old[i].data;
    table->entries++;
  }
  std::free(old);
}

ht_node* hashtable_lookup(hashtable* table, int64_t key, void* data_if_new) {
  // Narrow tables keep only the low 32 bits, so 0x100000005 and 5 are the same key, and a key
  // whose low bits are all zero is rejected.
  if (!table->wide_keys) key = (int64_t)(uint32_t)key;
  if (!key) {
    msg_printf(LC_ERROR, "Internal hashtable error: illegal key supplied!\n");
    exit_cleanup(EXIT_DIAGNOSTICS);
  }
  // Only inserting lookups grow the table, and only before probing: a size-16 table grows when a
  // 13th key is about to go in (entries 12 > 16 / 4 * 3 fails, 13 passes).
  if (data_if_new && table->entries > table->size / 4 * 3) grow(table);
  ht_node* node = probe(table, key);
  if (node->key) return node;
  // A plain lookup that misses returns nullptr and changes nothing.
  if (!data_if_new) return nullptr;
  node->key = key;
  node->data = data_if_new;
  table->entries++;
  return node;
}

void hashtable_free(hashtable* table) {
  // A null table is accepted and ignored.
  if (!table) return;
  if (debug_gte(DEBUG_HASH, 1))
    msg_printf(LC_INFO, "[%s] destroyed hashtable %lx (size: %d, keys: %d-bit)\n", role_name(),
               table_id(table), table->size, table->wide_keys ? 64 : 32);
  std::free(table->nodes);
  std::free(table);
}
