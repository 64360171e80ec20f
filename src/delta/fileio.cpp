// The receiver's file writer: buffered and sparse output, in-place skipping
// and the count of 4 KiB pages written.
#include "src/delta/fileio.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/util/alloc.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

writer_state writer;

static const char zero_bytes[16384] = {};

void begin_output(int fd) {
  // The new file's pages count again even if an earlier file on the same descriptor number already
  // counted them.
  if (writer.touch_fd == fd) writer.touch_page = -1;
  // Just opened: it stands at the start, and the first write needs no seek.
  writer.pos_fd = fd;
  writer.pos = 0;
  // Pending zeros and buffered bytes left for an older file on this descriptor number are dropped,
  // not written.
  if (writer.sparse_fd == fd) writer.sparse_fd = -1;
  if (writer.buf_fd == fd) {
    writer.buf_fd = -1;
    writer.count = 0;
  }
}

void note_pages_written(int fd, int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0) return;
  if (writer.touch_fd != fd) {
    writer.touch_fd = fd;
    writer.touch_page = -1;
  }
  // Pages covered, inclusive: offset 4000 and length 200 give first 0, last 1.
  int64_t first = offset / TOUCH_PAGE_SIZE;
  int64_t last = (offset + length - 1) / TOUCH_PAGE_SIZE;
  if (last <= writer.touch_page) return;
  // A write starting above the highest counted page counts its whole span, otherwise only the
  // pages past touch_page. With touch_page 5, a write to page 2 adds nothing.
  uint64_t add = (uint64_t)(first > writer.touch_page ? last - first + 1 : last - writer.touch_page);
  const uint64_t limit = (uint64_t)INT64_MAX;
  // Saturates at INT64_MAX instead of wrapping.
  totals.blocks_touched =
      totals.blocks_touched > limit - add ? limit : totals.blocks_touched + add;
  writer.touch_page = last;
}

// Writes all of len bytes at offset, seeking only when the descriptor stands
// elsewhere.
static int write_at(int fd, int64_t offset, const char* data, int64_t len) {
  // Seeks only when the tracked position differs. Each failure clears pos_fd, so the next write
  // seeks again.
  if (writer.pos_fd != fd || writer.pos != offset) {
    if (sys::lseek(fd, offset, sys::SEEK_FROM_START) != offset) {
      writer.pos_fd = -1;
      return -1;
    }
    writer.pos_fd = fd;
    writer.pos = offset;
  }
  int64_t done = 0;
  while (done < len) {
    // Each write call asks for at most 1 GiB; short writes loop until all len bytes are in.
    size_t piece = (size_t)(len - done > (1 << 30) ? (1 << 30) : len - done);
    sys::ssize n = sys::write(fd, data + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      writer.pos_fd = -1;
      return -1;
    }
    // A write that takes nothing would loop forever, so it ends as ENOSPC.
    if (n == 0) {
      errno = ENOSPC;
      writer.pos_fd = -1;
      return -1;
    }
    done += n;
    writer.pos += n;
  }
  // Pages are counted only once every byte has been written.
  note_pages_written(fd, offset, len);
  return 0;
}

static int write_zeros(int fd, int64_t offset, int64_t len) {
  while (len > 0) {
    int64_t piece = len > (int64_t)sizeof zero_bytes ? (int64_t)sizeof zero_bytes : len;
    if (write_at(fd, offset, zero_bytes, piece) < 0) return -1;
    offset += piece;
    len -= piece;
  }
  return 0;
}

int flush_data(int fd) {
  if (writer.buf_fd < 0 || writer.count == 0) return 0;
  // A negative fd flushes whichever descriptor is buffered; another descriptor's buffer is left
  // untouched and 0 returned.
  if (fd >= 0 && writer.buf_fd != fd) return 0;
  int r = write_at(writer.buf_fd, writer.buf_offset, writer.buf, (int64_t)writer.count);
  // buf_offset moves past the flushed bytes, so a following contiguous put_data continues from
  // there.
  writer.buf_offset += (int64_t)writer.count;
  writer.count = 0;
  return r;
}

// Pending zeros of sparse output before data at offset: a hole, or written
// out over older data.
static int settle_pending(int fd, bool use_seek, int64_t offset) {
  // First sparse write on this descriptor: nothing is pending yet, and the run starts at offset.
  if (writer.sparse_fd != fd) {
    writer.sparse_fd = fd;
    writer.pending_start = offset;
    writer.pending_len = 0;
    return 0;
  }
  // Without use_seek the zeros stay a hole, because the next write_at seeks past them.
  if (writer.pending_len && use_seek &&
      write_zeros(fd, writer.pending_start, writer.pending_len) < 0)
    return -1;
  writer.pending_start = offset;
  writer.pending_len = 0;
  return 0;
}

static int64_t put_sparse(int fd, bool use_seek, int64_t offset, const char* bytes,
                          int64_t length) {
  if (writer.sparse_fd != fd || writer.pending_start + writer.pending_len != offset) {
    // Not where the pending run ends (a new file, or a skip in between).
    if (settle_pending(fd, use_seek, offset) < 0) return -1;
  }
  int64_t i = 0;
  while (i < length) {
    int64_t z = i;
    while (z < length && !bytes[z]) z++;
    // A zero run stays pending when it opens or closes the piece (it may continue into a
    // neighbouring piece) or reaches SPARSE_RUN_MIN. A shorter inner run is written as data:
    // "head", 100 zeros, "tail" becomes one 108-byte stretch.
    if (z > i && (i == 0 || z == length || z - i >= SPARSE_RUN_MIN)) {
      writer.pending_len += z - i;
      i = z;
      continue;
    }
    // A data stretch: up to the next zero run that becomes a hole.
    int64_t j = i;
    while (j < length) {
      if (bytes[j]) {
        const void* zero = std::memchr(bytes + j, 0, (size_t)(length - j));
        j = zero ? (const char*)zero - bytes : length;
        continue;
      }
      int64_t k = j;
      while (k < length && !bytes[k]) k++;
      // Stops before a zero run that ends the piece or is long enough; the next pass makes it
      // pending.
      if (k == length || k - j >= SPARSE_RUN_MIN) break;
      j = k;
    }
    if (settle_pending(fd, use_seek, offset + i) < 0) return -1;
    if (write_at(fd, offset + i, bytes + i, j - i) < 0) return -1;
    // An empty pending run restarts right after the data, ready for the zeros that follow.
    writer.pending_start = offset + j;
    i = j;
  }
  return length;
}

int64_t put_data(int fd, bool use_seek, int64_t offset, const char* bytes, int64_t length) {
  if (length <= 0) return 0;
  if (settings.sparse_files > 0) return put_sparse(fd, use_seek, offset, bytes, length);
  // The buffer holds one contiguous run on one descriptor; a piece anywhere else flushes it first.
  if (writer.count && (writer.buf_fd != fd || writer.buf_offset + (int64_t)writer.count != offset)) {
    if (flush_data(writer.buf_fd) < 0) return -1;
  }
  if (!writer.count) {
    writer.buf_fd = fd;
    writer.buf_offset = offset;
    if (length >= WRITE_DIRECT_MIN) {
      if (write_at(fd, offset, bytes, length) < 0) return -1;
      // The offset is anchored past the direct write, so a following small contiguous piece starts
      // the buffer there.
      writer.buf_offset = offset + length;
      return length;
    }
  }
  if (!writer.buf) writer.buf = new_array(char, WRITE_BUFFER_SIZE);
  int64_t done = 0;
  while (done < length) {
    size_t room = WRITE_BUFFER_SIZE - writer.count;
    size_t n = (size_t)(length - done) < room ? (size_t)(length - done) : room;
    std::memcpy(writer.buf + writer.count, bytes + done, n);
    writer.count += n;
    done += (int64_t)n;
    // A full buffer is flushed at once; a piece larger than the room left is split across flushes.
    if (writer.count == WRITE_BUFFER_SIZE && flush_data(fd) < 0) return -1;
  }
  return length;
}

int finish_sparse(int fd, int64_t size, bool in_place) {
  if (writer.sparse_fd != fd) return 0;
  int r = 0;
  if (writer.pending_len) {
    // In place, the zeros must overwrite older bytes. Otherwise the truncate makes the trailing
    // hole and sets the length.
    if (in_place)
      r = write_zeros(fd, writer.pending_start, writer.pending_len);
    else
      r = sys::ftruncate(fd, size);
  }
  writer.sparse_fd = -1;
  writer.pending_len = 0;
  return r;
}

int64_t skip_in_place(int fd, int64_t offset, const char* bytes, int64_t length) {
  if (settings.sparse_files > 0) {
    // Zeros pending before the block are written out: the older data there
    // is not zeros.
    if (settle_pending(fd, true, offset) < 0) return -1;
    // The pending run restarts after the skipped block, so later zeros are measured from there.
    writer.pending_start = offset + length;
  } else if (flush_data(fd) < 0) {
    return -1;
  }
  int64_t want = offset + length;
  int64_t pos = sys::lseek(fd, want, sys::SEEK_FROM_START);
  if (pos != want) {
    msg_oserror(LC_ERROR_XFER, errno, "lseek returned %s, not %s", format_count(pos, 0),
                format_count(want, 0));
    writer.pos_fd = -1;
    return -2;
  }
  writer.pos_fd = fd;
  writer.pos = want;
  // An empty buffer on this descriptor is re-anchored, so the next contiguous put_data buffers
  // from want.
  if (writer.buf_fd == fd && !writer.count) writer.buf_offset = want;
  return want;
}

void flush_pending_output(int fd) {
  if (writer.sparse_fd == fd) {
    // Trailing zeros only extend the file; older data beyond them is kept.
    int64_t end = writer.pending_start + writer.pending_len;
    sys::file_stat st;
    // Truncate only when the file is shorter than the pending end, so older data beyond the zeros
    // is kept.
    if (writer.pending_len && sys::fstat(fd, &st) == 0 && st.size < end) sys::ftruncate(fd, end);
    writer.sparse_fd = -1;
    writer.pending_len = 0;
  }
  flush_data(fd);
}

void reset_writer_state() {
  std::free(writer.buf);
  // The buffer is freed before the state returns to its defaults, so the next use allocates anew.
  writer = writer_state();
}
