// Block sums of a basis file: the block length and strong-sum length for a
// file size, and the header and per-block records sent to the sender.
#include "src/delta/generator.h"

#include <cerrno>
#include <cinttypes>
#include <climits>

#include "src/delta/xfer.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/read_window.h"
#include "src/util/settings_state.h"

// Serves as both the smallest block length and the threshold: any file of up to 700 * 700 = 490000
// bytes gets 700-byte blocks.
static constexpr int32_t BLOCK_SIZE_DEFAULT = 700;
static constexpr int SUM_BIAS = 10;
static constexpr int32_t SUM_READ_SIZE = 262144;

// An explicit block size wins. Otherwise the result is roughly the square root of the length,
// rounded down to a multiple of 8. It is never below 700 and never above the protocol's maximum.
int32_t block_length_for(int64_t file_length) {
  if (settings.block_size) return settings.block_size;
  if (file_length <= (int64_t)BLOCK_SIZE_DEFAULT * BLOCK_SIZE_DEFAULT) return BLOCK_SIZE_DEFAULT;
  int32_t max = proto.negotiated_protocol < 30 ? MAX_BLOCK_SIZE_OLD : MAX_BLOCK_SIZE;
  int64_t c = 1;
  // Each shift by two halves c's exponent relative to the length's, so c becomes the top power of
  // two of the square root. For 1 MiB = 2^20 the loop runs 10 times and c = 1024.
  for (int64_t l = file_length; l >>= 2;) c <<= 1;
  // For 1 TiB, c = 2^20. That reaches the protocol 30+ cap, so the cap is returned without
  // refining.
  if (c >= max) return max;
  // Largest multiple of 8 whose square stays within the length.
  int64_t blength = 0;
  // Each bit from c down to 8 is tried and kept only while the square stays within the length. For
  // 10,000,000 this starts at c = 2048 and keeps 2048, 1024, 64, 16 and 8, giving 3160.
  do {
    blength |= c;
    if (file_length < blength * blength) blength &= ~c;
    c >>= 1;
  } while (c >= 8);
  // Needed just above the threshold: 490001 gives c = 512 and refines to 696, which is raised to
  // 700.
  return blength < BLOCK_SIZE_DEFAULT ? BLOCK_SIZE_DEFAULT : (int32_t)blength;
}

// The strong-sum length grows with the file length and shrinks with the block length. It is
// clamped between the minimum and the digest's transfer length.
int sum2_length_for(int64_t file_length, int32_t blength) {
  // A digest length outside 1..15 is treated as 16, so the cap is at most 16 bytes.
  int xfer_len = checksums.xfer_length > 0 && checksums.xfer_length < 16 ? checksums.xfer_length
                                                                          : 16;
  // Old protocols use the minimum as it is, with neither clamp applied.
  if (proto.negotiated_protocol < 27) return xfer.min_sum_length;
  if (xfer.min_sum_length == SUM_LENGTH_REDO) return xfer_len;
  int b = SUM_BIAS;
  // b = 10 + 2 * floor(log2(length)), minus floor(log2(blength)) below, stopping at 0. For 1 GiB
  // with 32768-byte blocks: 10 + 60 - 15 = 55, and (55 - 24) / 8 = 3.
  for (int64_t l = file_length; l >>= 1;) b += 2;
  for (int32_t c = blength; (c >>= 1) && b;) b--;
  // A small b makes s2 zero or negative (for example (1 - 24) / 8 = -2), which the minimum clamp
  // then raises.
  int s2 = (b - 24) / 8;
  if (s2 < xfer.min_sum_length) s2 = xfer.min_sum_length;
  if (s2 > xfer_len) s2 = xfer_len;
  return s2;
}

// Returns false only when the block count does not fit in int32. The block and strong-sum arrays
// are left null for the caller to fill.
bool sum_sizes_for(int64_t file_length, sum_struct* out) {
  int32_t blength = block_length_for(file_length);
  // Rounds up, so a partial last block counts. 10,000,000 / 3160 gives 3165 blocks with remainder
  // 1760.
  int64_t count = (file_length + blength - 1) / blength;
  if (count > INT32_MAX) return false;
  out->flength = file_length;
  out->blength = blength;
  out->count = (int32_t)count;
  // A remainder of 0 means the last block is full length.
  out->remainder = (int32_t)(file_length % blength);
  out->s2length = sum2_length_for(file_length, blength);
  out->blocks = nullptr;
  out->sum2 = nullptr;
  return true;
}

// Copies a block to the --inplace backup; false (reported) on failure.
static bool write_backup(int fd, const char* buf, int32_t len) {
  // Loops over short writes and retries on EINTR. A write of zero bytes is treated as a failure.
  while (len > 0) {
    sys::ssize n = sys::write(fd, buf, (size_t)len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      msg_oserror(LC_ERROR_XFER, errno, "write failed on backup copy");
      return false;
    }
    buf += n;
    len -= (int32_t)n;
  }
  return true;
}

int send_block_sums(int fd, int64_t file_length, int f_out, int backup_fd) {
  sum_struct sum;
  // Sizing failure is the only -1 return. Once sizing succeeds the header is always written.
  if (!sum_sizes_for(file_length, &sum)) return -1;
  if (debug_gte(DEBUG_DELTASUM, 2))
    msg_printf(LC_INFO, "count=%s rem=%ld blength=%ld s2length=%d flength=%s\n",
               format_count(sum.count, 0), (long)sum.remainder, (long)sum.blength, sum.s2length,
               format_count(sum.flength, 0));
  write_sum_head(f_out, &sum);
  // With --append and no backup copy, the receiver needs only the header.
  if (append_in_force() && backup_fd < 0) return 0;
  if (sum.count == 0) return 0;

  read_window* map = open_window(fd, file_length, SUM_READ_SIZE, sum.blength);
  uint8_t digest[MAX_DIGEST_LEN];
  int64_t offset = 0;
  for (int32_t i = 0; i < sum.count; i++) {
    // The last block is short only when the length is not a multiple of the block length.
    int32_t n = (i == sum.count - 1 && sum.remainder) ? sum.remainder : sum.blength;
    const char* p = map_ptr(map, offset, n);
    // A failed backup write stops further copying, but the sums for the remaining blocks are still
    // sent.
    if (backup_fd >= 0 && !write_backup(backup_fd, p, n)) backup_fd = -1;
    // With --append, blocks are still read for the backup copy, but no records are written.
    if (!append_in_force()) {
      uint32_t sum1 = rolling_checksum(p, (size_t)n);
      block_digest(p, (size_t)n, digest);
      if (debug_gte(DEBUG_DELTASUM, 3))
        msg_printf(LC_INFO, "chunk[%s] offset=%s len=%ld sum1=%08lx\n", format_count(i, 0),
                   format_count(offset, 0), (long)n, (unsigned long)sum1);
      write_int(f_out, (int32_t)sum1);
      // Only the first s2length bytes of the digest are sent.
      write_buf(f_out, digest, (size_t)sum.s2length);
    }
    offset += n;
  }
  close_window(map);
  return 0;
}
