// Pool allocator: many small blocks carved from large extents, returned to
// the system only a whole pool or a run of old extents at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum pool_flag : unsigned {
  POOLF_ZERO_FILL = 1,        // new and reset extents are zeroed
  POOLF_NO_ALIGN = 2,         // sizes are not rounded to the granule
  POOLF_HEADER_INSIDE = 4,    // the extent header lives in the extent's own block
  POOLF_HEADER_FIRST = 8,     // derived: set with POOLF_HEADER_INSIDE
  POOLF_POW2_GRANULE = 0x10000,  // derived: round by mask
};

constexpr size_t POOL_DEFAULT_EXTENT = 32768;
constexpr size_t POOL_DEFAULT_GRANULE = 8;
constexpr size_t POOL_HEADER_LEN = 32;

// Called when memory cannot be had: (message, source file, line).
using pool_exhausted_fn = void (*)(const char* msg, const char* file, int line);
// Where a pool's memory comes from: bytes (zeroed when asked) that std::free
// releases, or null. The caller decides (a limit on allocation, say); none
// means the C library's.
using pool_alloc_fn = void* (*)(size_t bytes, bool zero);

struct pool_extent {
  pool_extent* next;   // older extent
  char* start;         // first usable byte
  size_t free_bytes;   // not yet handed out; start + free_bytes is the position
  size_t lost_bytes;   // abandoned when the extent was closed
};
static_assert(sizeof(pool_extent) <= POOL_HEADER_LEN, "extent header must fit its slot");

struct alloc_pool {
  size_t extent_size;          // usable bytes per extent
  size_t granule;
  pool_extent* extent_chain;   // newest (live) first
  pool_exhausted_fn on_exhausted;
  pool_alloc_fn alloc;
  unsigned flags;
};

// extent_size 0 means 32768, granule 0 means 8. Returns null when the pool
// record itself cannot be allocated.
alloc_pool* pool_new(size_t extent_size, size_t granule, pool_exhausted_fn on_exhausted,
                     unsigned flags, pool_alloc_fn alloc = nullptr);
// A block of len bytes (0 means one granule), or null after on_exhausted.
void* pool_take(alloc_pool* pool, size_t len, const char* msg);
// The current position, closing the live extent first when fewer than slack
// bytes are free in it. Null when the pool has no extent.
void* pool_position(alloc_pool* pool, size_t slack);
// Frees every extent that holds only blocks taken before position.
void pool_release_older(alloc_pool* pool, void* position);
void pool_delete(alloc_pool* pool);
