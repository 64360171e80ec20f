// Writing received file data: the 256 KiB write buffer, sparse output that
// leaves zero runs as holes, skipping blocks that are already in place, and
// the blocks-touched statistic.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t WRITE_BUFFER_SIZE = 262144;
// Pieces at least this long, met with nothing buffered, are written from
// the caller's memory: copying whole blocks and literal chunks first costs
// more than the extra write calls.
constexpr int64_t WRITE_DIRECT_MIN = 32768;
// Zero runs inside a piece become holes from this length on.
constexpr int64_t SPARSE_RUN_MIN = 1024;
constexpr int64_t TOUCH_PAGE_SIZE = 4096;

// The writer's state; it persists across files.
struct writer_state {
  char* buf = nullptr;  // WRITE_BUFFER_SIZE bytes once used
  size_t count = 0;     // bytes waiting in buf
  int buf_fd = -1;
  int64_t buf_offset = 0;  // file offset of buf[0]
  // Where a descriptor stands, so that sequential writes need no seek.
  int pos_fd = -1;
  int64_t pos = -1;
  // Sparse mode: zeros not yet written, [pending_start, +pending_len).
  int sparse_fd = -1;
  int64_t pending_start = 0;
  int64_t pending_len = 0;
  // Blocks-touched statistic: the descriptor last written and its highest
  // page written so far.
  int touch_fd = -1;
  int64_t touch_page = -1;
};
extern writer_state writer;

// Starts a new output file on fd, just opened (standing at offset 0):
// forgets what the writer knew about an earlier file that had the same
// descriptor number.
void begin_output(int fd);

// Writes length bytes that belong at offset. use_seek is set when the output
// already holds older data there (updating in place): zero runs are then
// written out instead of being left as holes. Returns length, or -1 with
// errno set.
int64_t put_data(int fd, bool use_seek, int64_t offset, const char* bytes, int64_t length);
// Writes out the buffer. 0 or -1 with errno.
int flush_data(int fd);
// Ends sparse output: pending zeros become a hole sized by a truncate to size,
// or are written out when in_place. 0 or -1 with errno.
int finish_sparse(int fd, int64_t size, bool in_place);
// A block that is already at its place in the output: nothing is rewritten,
// the output moves past it. Returns offset + length; -1 when writing what was
// pending failed (errno set), -2 when the seek went wrong (reported).
int64_t skip_in_place(int fd, int64_t offset, const char* bytes, int64_t length);
// Whatever is pending for fd reaches the file (the exit path uses this).
void flush_pending_output(int fd);

// Adds the pages a write covered to totals.blocks_touched.
void note_pages_written(int fd, int64_t offset, int64_t length);

// Frees the buffer and forgets all state (tests).
void reset_writer_state();
