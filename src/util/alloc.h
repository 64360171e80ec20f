// Allocation with the --max-alloc limit, the out-of-memory and overflow
// exits, growable arrays and a sparse set of file indexes.
#pragma once

#include <cstddef>
#include <cstdint>

// Passed as the old block to get zero-filled memory.
#define MY_ALLOC_ZERO ((void*)1)

// count * size bytes: a new block, a zeroed one, or old resized. Over the
// limit (or out of memory) with a file given the run ends with code 22;
// without a file null is returned instead.
void* my_alloc(void* old, size_t count, size_t size, const char* file, int line);
#define new_array(type, n) ((type*)my_alloc(nullptr, (n), sizeof(type), __FILE__, __LINE__))
#define new_array0(type, n) ((type*)my_alloc(MY_ALLOC_ZERO, (n), sizeof(type), __FILE__, __LINE__))
#define realloc_array(p, type, n) ((type*)my_alloc((p), (n), sizeof(type), __FILE__, __LINE__))

[[noreturn]] void report_no_memory(const char* text, const char* file, int line);
[[noreturn]] void report_overflow(const char* text, const char* file, int line);

// A counted array that grows as items are added.
struct item_list {
  void* items = nullptr;
  size_t count = 0;
  size_t malloced = 0;
};
// Returns the address of a new item (count raised). increment: negative
// grows by its absolute value, positive up to it, 0 doubles.
void* expand_item_list(item_list* lp, size_t item_size, const char* desc, int increment);

// Sparse set of file indexes, allocated a slab at a time.
struct index_bit_set {
  uint32_t** slabs = nullptr;
  int slab_count = 0;
  int index_count = 0;
};
void index_bit_set_init(index_bit_set* set, int count);
void index_bit_set_free(index_bit_set* set);
void index_bit_set_insert(index_bit_set* set, int index);
// Smallest member above index, or -1.
int index_bit_set_next(const index_bit_set* set, int index);

// Zeroes a buffer in a way the compiler cannot drop (secrets).
void wipe_buffer(void* buf, size_t len);
