// The read window: a sliding buffered view of an open file, moved forward in
// 1024-byte granules. Short reads never fail: missing bytes read as zeros and
// the first error is kept for close_window.
#pragma once

#include <cstdint>

constexpr int64_t WINDOW_GRANULE = 1024;

struct read_window {
  int fd;
  int64_t file_size;      // as given at open; the window never passes it by itself
  int64_t window_start;   // file offset of buf[0], a multiple of the granule
  int32_t window_len;     // valid bytes in buf
  char* buf;
  int32_t buf_size;       // only grows
  int64_t fd_pos;         // where the descriptor stands; -1 when unknown
  int32_t default_len;    // preferred window length
  int read_status;        // 0, or the error number of the first failed read
  // Counters for diagnostics.
  int64_t bytes_read;
  int32_t seeks;
};

// Nothing is read yet. block_size 0 leaves read_size without block rounding.
read_window* open_window(int fd, int64_t file_size, int32_t read_size, int32_t block_size);
// The descriptor is known to stand at offset 0 (just opened, nothing read):
// the first read needs no seek.
inline void window_fd_at_start(read_window* map) { map->fd_pos = 0; }
// A pointer to len bytes at offset, valid until the next map_ptr or
// close_window on the same window; null for len 0.
char* map_ptr(read_window* map, int64_t offset, int32_t len);
// Frees the window and returns its read status.
int close_window(read_window* map);
