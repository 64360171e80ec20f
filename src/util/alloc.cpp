// Allocation with a limit, growable arrays and index sets.
#include "src/util/alloc.h"

#include <cstdlib>
#include <cstring>

#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Prints the message with the role name and the caller's source path, then ends the run with code
// 22 through the installed exit sequence.
void report_no_memory(const char* text, const char* file, int line) {
  msg_printf(LC_ERROR, "[%s] out of memory: %s (file=%s, line=%d)\n", role_name(), text,
             source_relative(file), line);
  exit_cleanup(EXIT_NO_MEMORY);
}

// Uses the same exit code 22 as the out-of-memory report, so the exit status alone cannot tell the
// two apart.
void report_overflow(const char* text, const char* file, int line) {
  msg_printf(LC_ERROR, "[%s] buffer overflow: %s (file=%s, line=%d)\n", role_name(), text,
             source_relative(file), line);
  exit_cleanup(EXIT_NO_MEMORY);
}

// The limit is checked by dividing rather than multiplying, so count * size cannot wrap before the
// comparison. With max_alloc 1048576 and size 4, any count of 262144 or more is refused, including
// the exact quotient.
void* my_alloc(void* old, size_t count, size_t size, const char* file, int line) {
  uint64_t limit = (uint64_t)settings.max_alloc;
  // A zero size counts as 1, which keeps the division in the limit check defined.
  if (size == 0) size = 1;
  if ((uint64_t)count >= limit / size) {
    // With no file given, the caller gets null and deals with the refusal itself.
    if (!file) return nullptr;
    msg_printf(LC_ERROR, "[%s] exceeded --max-alloc=%llu setting (file=%s, line=%d)\n",
               role_name(), (unsigned long long)limit, source_relative(file), line);
    exit_cleanup(EXIT_NO_MEMORY);
  }
  size_t bytes = count * size;
  // A zero-byte request still allocates one byte, so a null result means the allocation failed
  // rather than that the allocator returned nothing for a size of 0.
  if (bytes == 0) bytes = 1;
  void* p;
  // The sentinel is tested before the non-null branch, because it is non-null but is not a real
  // block. Zero-filling happens only for new blocks, never on a resize.
  if (old == MY_ALLOC_ZERO)
    p = std::calloc(bytes, 1);
  else if (old)
    p = std::realloc(old, bytes);
  else
    p = std::malloc(bytes);
  if (!p && file) report_no_memory("my_alloc caller", file, line);
  return p;
}

// Grows only when every slot is in use. Starting from 0 with increment 0, the capacity goes 1, 2,
// 4 and so on, so 1000 items end at 1024. With -10 it goes 0, 10, 20. With 64 it jumps to 64, and
// once the capacity is at least 64 a positive increment doubles it.
void* expand_item_list(item_list* lp, size_t item_size, const char* desc, int increment) {
  if (lp->count >= lp->malloced) {
    size_t new_size = lp->malloced;
    if (increment < 0)
      new_size += (size_t)-increment;
    else if ((size_t)increment > new_size)
      new_size = (size_t)increment;
    else if (new_size)
      new_size *= 2;
    else
      new_size = 1;
    // The first test catches a doubling that wrapped around. The second keeps new_size * item_size
    // from overflowing.
    if (new_size <= lp->malloced || new_size > SIZE_MAX / item_size)
      report_overflow("expand_item_list", __FILE__, __LINE__);
    void* old = lp->items;
    void* p = my_alloc(lp->items, new_size, item_size, __FILE__, __LINE__);
    if (debug_gte(DEBUG_FLIST, 3))
      msg_printf(LC_INFO, "[%s] expand %s to %s bytes, did%s move\n", role_name(),
                 desc ? desc : "item list", format_count((int64_t)(new_size * item_size), 0),
                 p == old ? " not" : "");
    lp->items = p;
    lp->malloced = new_size;
  }
  // The returned slot is not initialised. Because my_alloc may move the block, pointers into items
  // become invalid on the next growth.
  return (char*)lp->items + item_size * lp->count++;
}

// Each slab holds 131072 bits, which is 4096 uint32_t words (16 KiB), and is allocated only when
// first needed.
static constexpr int SLAB_BITS = 131072;

void index_bit_set_init(index_bit_set* set, int count) {
  set->index_count = count;
  // Rounds up: 400000 indexes need 4 slabs, the last one partly used.
  set->slab_count = (count + SLAB_BITS - 1) / SLAB_BITS;
  // The zeroed pointer array makes a null slab mean that no index in it is set. At least one
  // pointer is allocated, even when count is 0.
  set->slabs = new_array0(uint32_t*, (size_t)(set->slab_count ? set->slab_count : 1));
}

void index_bit_set_free(index_bit_set* set) {
  for (int i = 0; i < set->slab_count; i++) std::free(set->slabs[i]);
  std::free(set->slabs);
  *set = index_bit_set();
}

void index_bit_set_insert(index_bit_set* set, int index) {
  // An index out of range is ignored without any report.
  if (index < 0 || index >= set->index_count) return;
  int slab = index / SLAB_BITS;
  // A slab is created and zeroed on the first insert into its range.
  if (!set->slabs[slab]) set->slabs[slab] = new_array0(uint32_t, SLAB_BITS / 32);
  int bit = index % SLAB_BITS;
  set->slabs[slab][bit / 32] |= 1u << (bit % 32);
}

int index_bit_set_next(const index_bit_set* set, int index) {
  // A negative index starts the search at 0; otherwise the search starts just after index.
  for (int i = index < 0 ? 0 : index + 1; i < set->index_count;) {
    int slab = i / SLAB_BITS;
    if (!set->slabs[slab]) {
      // An unallocated slab holds no members, so the search jumps to the start of the next slab.
      i = (slab + 1) * SLAB_BITS;
      continue;
    }
    int bit = i % SLAB_BITS;
    // The shift drops the bits below i, so the lowest set bit gives the distance from i. For
    // example, i = 33 reads word 1 shifted right by 1.
    uint32_t word = set->slabs[slab][bit / 32] >> (bit % 32);
    if (word) {
      int found = i + __builtin_ctz(word);
      // Keeps a bit beyond index_count in the last, partly used slab from being returned.
      return found < set->index_count ? found : -1;
    }
    // Moves to the next word boundary: from i = 33, 32 - 1 = 31 gives 64.
    i += 32 - bit % 32;
  }
  return -1;
}

void wipe_buffer(void* buf, size_t len) {
  // Writes through a volatile pointer so the stores cannot be removed as dead, even though the
  // buffer is never read afterwards.
  volatile unsigned char* p = (volatile unsigned char*)buf;
  while (len--) *p++ = 0;
}
