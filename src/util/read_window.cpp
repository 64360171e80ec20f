// The read window over a file: reuse of the overlap, seeks only when the
// descriptor is elsewhere, zero fill for missing bytes.
#include "src/util/read_window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/log.h"

// The largest window a request may ask for: keeps lengths in 32 bits.
static constexpr int64_t WINDOW_LEN_LIMIT = INT32_MAX - WINDOW_GRANULE;

static int64_t round_up(int64_t n, int64_t unit) { return (n + unit - 1) / unit * unit; }

read_window* open_window(int fd, int64_t file_size, int32_t read_size, int32_t block_size) {
  read_window* map = new_array0(read_window, 1);
  int64_t def = read_size > 0 ? read_size : WINDOW_GRANULE;
  if (block_size > 0) def = round_up(def, block_size);
  def = round_up(def, WINDOW_GRANULE);
  if (def > WINDOW_LEN_LIMIT) def = WINDOW_LEN_LIMIT / WINDOW_GRANULE * WINDOW_GRANULE;
  map->fd = fd;
  map->file_size = file_size < 0 ? 0 : file_size;
  map->default_len = (int32_t)def;
  // The caller may have moved the descriptor; the first read seeks.
  map->fd_pos = -1;
  return map;
}

char* map_ptr(read_window* map, int64_t offset, int32_t len) {
  if (len == 0) return nullptr;
  if (len < 0) {
    msg_printf(LC_ERROR, "invalid len passed to map_ptr: %ld\n", (long)len);
    exit_cleanup(EXIT_FILE_IO);
  }
  if (offset < 0) {
    msg_printf(LC_ERROR, "invalid offset passed to map_ptr: %lld\n", (long long)offset);
    exit_cleanup(EXIT_FILE_IO);
  }

  if (offset >= map->window_start && offset + len <= map->window_start + map->window_len)
    return map->buf + (offset - map->window_start);

  int64_t start = offset / WINDOW_GRANULE * WINDOW_GRANULE;
  int64_t want = len + (offset - start);
  int64_t win = map->default_len;
  if (start + win > map->file_size) win = map->file_size - start;
  if (win < want) {
    win = round_up(want, WINDOW_GRANULE);
    // Rounding must not run a request that ends inside the file past its
    // end: those bytes are not missing, so no "no data" status may follow.
    if (start + want <= map->file_size && start + win > map->file_size)
      win = map->file_size - start;
  }
  if (win > WINDOW_LEN_LIMIT) {
    msg_printf(LC_ERROR, "invalid len passed to map_ptr: %ld\n", (long)len);
    exit_cleanup(EXIT_FILE_IO);
  }

  if (win > map->buf_size) {
    map->buf = realloc_array(map->buf, char, (size_t)win);
    map->buf_size = (int32_t)win;
  }

  int64_t old_end = map->window_start + map->window_len;
  int64_t read_start;
  int32_t kept;
  if (map->window_len && start >= map->window_start && start < old_end &&
      start + win >= old_end) {
    kept = (int32_t)(old_end - start);
    std::memmove(map->buf, map->buf + (start - map->window_start), (size_t)kept);
    read_start = old_end;
  } else {
    kept = 0;
    read_start = start;
  }
  int64_t read_size = win - kept;
  if (read_size <= 0) {
    msg_printf(LC_ERROR, "invalid read_size of %ld in map_ptr\n", (long)read_size);
    exit_cleanup(EXIT_FILE_IO);
  }

  if (read_start != map->fd_pos) {
    int64_t got = sys::lseek(map->fd, read_start, sys::SEEK_FROM_START);
    map->seeks++;
    if (got != read_start) {
      msg_oserror(LC_ERROR, errno, "lseek returned %s, not %s", format_count(got, 0),
                  format_count(read_start, 0));
      exit_cleanup(EXIT_FILE_IO);
    }
    map->fd_pos = read_start;
  }
  map->window_start = start;
  map->window_len = (int32_t)win;

  char* dest = map->buf + kept;
  while (read_size > 0) {
    sys::ssize n = sys::read(map->fd, dest, (size_t)read_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!map->read_status) map->read_status = n == 0 ? ENODATA : (errno ? errno : EIO);
      // After an error the descriptor position is not known any more.
      if (n < 0) map->fd_pos = -1;
      std::memset(dest, 0, (size_t)read_size);
      break;
    }
    dest += n;
    read_size -= n;
    map->fd_pos += n;
    map->bytes_read += n;
  }
  return map->buf + (offset - start);
}

int close_window(read_window* map) {
  int status = map->read_status;
  std::free(map->buf);
  std::free(map);
  return status;
}
