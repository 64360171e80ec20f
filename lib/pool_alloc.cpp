// Pool allocator: blocks are cut downward from the live extent; memory goes
// back per extent.
#include "lib/pool_alloc.h"

#include <cstdlib>
#include <cstring>

// The pool's default memory source. Zeroed memory comes from calloc, so POOLF_ZERO_FILL extents
// start out cleared.
static void* library_alloc(size_t bytes, bool zero) {
  return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

// This must match how pool_take built the extent. With POOLF_HEADER_FIRST the header sits at the
// front of the single block; otherwise the data and the header were two allocations, and each is
// freed.
static void pool_free_extent(alloc_pool* pool, pool_extent* ext) {
  if (pool->flags & POOLF_HEADER_FIRST) {
    std::free(ext);  // header and data are one block
  } else {
    std::free(ext->start);
    std::free(ext);
  }
}

alloc_pool* pool_new(size_t extent_size, size_t granule, pool_exhausted_fn on_exhausted,
                     unsigned flags, pool_alloc_fn alloc) {
  if (!alloc) alloc = library_alloc;
  // The record comes from the same source as the extents and is zeroed. pool_delete releases it
  // with std::free.
  alloc_pool* pool = (alloc_pool*)alloc(sizeof(alloc_pool), true);
  if (!pool) return nullptr;
  if (!extent_size) extent_size = POOL_DEFAULT_EXTENT;
  if (!granule) granule = POOL_DEFAULT_GRANULE;
  // Only the three caller flags are kept. Any derived bits passed in are dropped and worked out
  // again below.
  flags &= POOLF_ZERO_FILL | POOLF_NO_ALIGN | POOLF_HEADER_INSIDE;
  if (flags & POOLF_HEADER_INSIDE) {
    // The header takes the first POOL_HEADER_LEN bytes of each block, so the usable size shrinks
    // by that much: 131072 gives 131040. A size no larger than the header falls back to one
    // granule.
    extent_size = extent_size <= POOL_HEADER_LEN ? granule : extent_size - POOL_HEADER_LEN;
    flags |= POOLF_HEADER_FIRST;
  }
  // Rounding to a granule of 1 changes nothing, so alignment is switched off.
  if (granule == 1) flags |= POOLF_NO_ALIGN;
  if (!(flags & POOLF_NO_ALIGN)) {
    if ((granule & (granule - 1)) == 0) {
      flags |= POOLF_POW2_GRANULE;
      // Rounds up to a multiple of the granule. A power of two uses a mask (100 with granule 8
      // gives 104); any other granule uses division (1000 with granule 12 gives 1008).
      extent_size = (extent_size + granule - 1) & ~(granule - 1);
    } else {
      extent_size = (extent_size + granule - 1) / granule * granule;
    }
  }
  pool->extent_size = extent_size;
  pool->granule = granule;
  pool->extent_chain = nullptr;
  pool->on_exhausted = on_exhausted;
  pool->alloc = alloc;
  pool->flags = flags;
  return pool;
}

static void* pool_fail(alloc_pool* pool, const char* msg) {
  if (pool->on_exhausted) pool->on_exhausted(msg, __FILE__, __LINE__);
  return nullptr;
}

void* pool_take(alloc_pool* pool, size_t len, const char* msg) {
  if (!pool) return nullptr;
  // Compared before rounding so a huge request cannot wrap around.
  if (len > pool->extent_size) return pool_fail(pool, msg);
  if (!len)
    len = pool->granule;
  else if (!(pool->flags & POOLF_NO_ALIGN)) {
    if (pool->flags & POOLF_POW2_GRANULE)
      len = (len + pool->granule - 1) & ~(pool->granule - 1);
    else
      len = (len + pool->granule - 1) / pool->granule * pool->granule;
  }
  if (len > pool->extent_size) return pool_fail(pool, msg);

  pool_extent* live = pool->extent_chain;
  // Only the chain head is ever carved. When it is missing or too short, a new extent is opened,
  // and the old extent's leftover free_bytes are never handed out.
  if (!live || live->free_bytes < len) {
    bool zero = pool->flags & POOLF_ZERO_FILL;
    pool_extent* ext;
    if (pool->flags & POOLF_HEADER_FIRST) {
      char* block = (char*)pool->alloc(pool->extent_size + POOL_HEADER_LEN, zero);
      if (!block) return pool_fail(pool, msg);
      ext = (pool_extent*)block;
      ext->start = block + POOL_HEADER_LEN;
    } else {
      char* data = (char*)pool->alloc(pool->extent_size, zero);
      if (!data) return pool_fail(pool, msg);
      // The header is allocated apart from the data and is not zeroed, because every field is set
      // below. If this allocation fails, the data block is released first.
      ext = (pool_extent*)pool->alloc(POOL_HEADER_LEN, false);
      if (!ext) {
        std::free(data);
        return pool_fail(pool, msg);
      }
      ext->start = data;
    }
    ext->free_bytes = pool->extent_size;
    ext->lost_bytes = 0;
    ext->next = live;
    // The new extent is pushed at the head, so the chain runs from newest to oldest.
    pool->extent_chain = live = ext;
  }
  // Blocks are cut from the top down, so the free space is always [start, start + free_bytes).
  // With 131040 usable bytes, taking 5 (rounded to 8) puts the block at start + 131032.
  live->free_bytes -= len;
  return live->start + live->free_bytes;
}

void* pool_position(alloc_pool* pool, size_t slack) {
  if (!pool || !pool->extent_chain) return nullptr;
  pool_extent* live = pool->extent_chain;
  // Closing moves the remaining bytes to lost_bytes. With free_bytes at 0, the next pool_take
  // opens a new extent, and start is again start + free_bytes.
  if (live->free_bytes < slack) {
    live->lost_bytes += live->free_bytes;
    live->free_bytes = 0;
    return live->start;
  }
  return live->start + live->free_bytes;
}

void pool_release_older(alloc_pool* pool, void* position) {
  if (!pool || !position) return;
  char* pos = (char*)position;
  pool_extent* prev = nullptr;
  pool_extent* ext = pool->extent_chain;
  // The upper bound is inclusive, so the position of an extent nothing was taken from (start +
  // extent_size) still matches it.
  for (; ext; prev = ext, ext = ext->next) {
    if (pos >= ext->start && pos <= ext->start + pool->extent_size) break;
  }
  if (!ext) return;

  pool_extent* doomed;
  if (pos == ext->start + ext->free_bytes) {
    // Nothing was taken from this extent after the position: it only holds
    // older blocks and goes too.
    if (prev) {
      // Cutting the chain just before this extent frees both it and everything older.
      prev->next = nullptr;
      doomed = ext;
    } else {
      // The live head cannot be unlinked, so it is reset to empty instead, and only the extents
      // after it are freed.
      ext->free_bytes = pool->extent_size;
      ext->lost_bytes = 0;
      if (pool->flags & POOLF_ZERO_FILL) std::memset(ext->start, 0, pool->extent_size);
      doomed = ext->next;
      ext->next = nullptr;
    }
  } else {
    // Blocks were taken from this extent after the position, so it stays and only older extents
    // go.
    doomed = ext->next;
    ext->next = nullptr;
  }
  while (doomed) {
    pool_extent* next = doomed->next;
    pool_free_extent(pool, doomed);
    doomed = next;
  }
}

void pool_delete(alloc_pool* pool) {
  if (!pool) return;
  pool_extent* ext = pool->extent_chain;
  while (ext) {
    pool_extent* next = ext->next;
    pool_free_extent(pool, ext);
    ext = next;
  }
  // The record is released with std::free, whichever source allocated it.
  std::free(pool);
}
