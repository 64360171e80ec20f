// Open-addressing hash table from non-zero 32- or 64-bit keys to pointers.
#pragma once

#include <cstdint>

struct ht_node {
  void* data;
  int64_t key;  // 0 marks an empty node; 32-bit tables keep the low 32 bits
};
static_assert(sizeof(ht_node) == 16, "nodes are 16 bytes");

struct hashtable {
  ht_node* nodes;
  int32_t size;     // a power of two, 16 to 2^30
  int32_t entries;  // used nodes
  int32_t node_size;
  bool wide_keys;   // 64-bit keys
};

constexpr int32_t HASHTABLE_MIN_SIZE = 16;
constexpr int32_t HASHTABLE_MAX_SIZE = 1 << 30;

// Sizes are rounded up to a power of two (at least 16); above 2^30 ends the run.
hashtable* hashtable_create(int32_t size, bool wide_keys);
// The node holding key, or null. With data_if_new given, an absent key is
// inserted with that data (the table may grow first). The caller may change
// the returned node's data pointer.
ht_node* hashtable_lookup(hashtable* table, int64_t key, void* data_if_new);
// Frees the table; the data pointers are the caller's.
void hashtable_free(hashtable* table);
