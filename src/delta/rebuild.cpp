// Rebuilding a received file: literal data and basis blocks in the order the
// sender's token stream gives, the stream digest beside it, and the checks
// that keep a misbehaving peer from reading or writing out of bounds.
#include "src/delta/rebuild.h"

#include <cstring>

#include "platform/sys.h"
#include "src/delta/fileio.h"
#include "src/delta/send_state.h"
#include "src/delta/token.h"
#include "src/delta/xfer.h"
#include "src/filelist/flist.h"
#include "src/protocol/checksum.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/read_window.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Reads one file's sum header, then a token stream of literal runs and basis-block references,
// writing each piece at the running output offset and feeding it to the stream digest, and finally
// compares that digest with the sender's. The basis is reached through a read window whose read
// size is at least BASIS_READ_MIN: a 700-byte block length reads 16384 bytes at a time, while a
// 10000-byte one reads 20000. Append mode starts the offset past the covered part. In-place output
// skips blocks already in position and is truncated to the final length at the end.
constexpr int32_t BASIS_READ_MIN = 16384;
// Under append-verify the covered prefix is fed to the digest in pieces of this size: a 70000-byte
// prefix goes as 32768, 32768 and 4464.
constexpr int32_t APPEND_VERIFY_PIECE = 32768;

[[noreturn]] static void write_failed(const char* name) {
  msg_oserror(LC_ERROR_XFER, errno, "write failed on %s", full_fname(name));
  exit_cleanup(EXIT_FILE_IO);
}

int rebuild_file(int f_in, const char* basis_name, int basis_fd, int64_t basis_size,
                 const char* name, int fd, file_entry* entry, bool in_place_output) {
  // Handed to put_data and finish_sparse; it follows in_place_output unless the output was just
  // emptied below.
  bool use_seek = in_place_output;
  if (fd >= 0) {
    begin_output(fd);
    if (in_place_output && settings.sparse_files > 0 && settings.whole_file > 0) {
      // Nothing of the old file is used: start empty so zeros can be holes.
      if (do_ftruncate(fd, 0) < 0) {
        msg_oserror(LC_ERROR_XFER, errno, "ftruncate failed on %s", full_fname(name));
        exit_cleanup(EXIT_FILE_IO);
      }
      use_seek = false;
    }
  }

  sum_struct sum;
  read_sum_head(f_in, &sum);

  read_window* map = nullptr;
  // No window for an absent or empty basis: every block reference then takes the lost_block path
  // below.
  if (basis_fd >= 0 && basis_size > 0) {
    int32_t read_size = sum.blength > BASIS_READ_MIN / 2 ? sum.blength * 2 : BASIS_READ_MIN;
    map = open_window(basis_fd, basis_size, read_size, sum.blength);
  }

  // The digest starts before anything is fed, the append-verify prefix included; digest_len is how
  // many bytes of the sender's digest are read at the end.
  int digest_len = sum_init(checksums.xfer_entry, checksums.seed);
  int64_t offset = 0;
  if (append_in_force() > 0) {
    // The covered part must already be there: past the end of the
    // destination the output would gain a hole of zeros.
    if (sum.flength > basis_size) {
      msg_printf(LC_ERROR, "Invalid append length %s > %s [%s]\n", format_count(sum.flength, 0),
                 format_count(basis_size, 0), role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    // At level 2 the sender's digest covers the prefix as well, so the prefix is fed from the
    // basis first; without a window nothing is fed.
    if (append_in_force() == 2 && map) {
      for (int64_t done = 0; done < sum.flength;) {
        int64_t left = sum.flength - done;
        int32_t piece = left > APPEND_VERIFY_PIECE ? APPEND_VERIFY_PIECE : (int32_t)left;
        sum_feed(map_ptr(map, done, piece), (size_t)piece);
        done += piece;
      }
    }
    // Literal and block data land after the covered part, and the descriptor is moved there to
    // match.
    offset = sum.flength;
    if (fd >= 0) {
      int64_t pos = sys::lseek(fd, offset, sys::SEEK_FROM_START);
      if (pos != offset) {
        msg_oserror(LC_ERROR_XFER, errno, "lseek of %s returned %s, not %s", full_fname(name),
                    format_count(pos, 0), format_count(offset, 0));
        exit_cleanup(EXIT_FILE_IO);
      }
    }
  }

  // A block reference that cannot be served (the basis could not be opened
  // after the sums were made) spoils only this file: it is redone.
  bool lost_block = false;
  // A receiving client shows the file's progress as its data arrives.
  bool show_progress = !role.am_server && fd >= 0 && entry && info_gte(INFO_PROGRESS, 1);
  int64_t size = show_progress ? entry_size(entry) : 0;
  for (;;) {
    const char* data = nullptr;
    // Zero ends the stream, a positive token is a literal run of that many bytes in data, and a
    // negative one names a block.
    int32_t token = read_token(f_in, &data, sum.count);
    if (token == 0) break;
    if (io.keepalive_lull) send_keepalive_if_due(sys::time_now(), KA_RECEIVER_BUSY);
    if (token > 0) {
      if (!data) {
        msg_printf(LC_ERROR, "Invalid literal token with no data [%s]\n", role_name());
        exit_cleanup(EXIT_PROTOCOL);
      }
      if (debug_gte(DEBUG_DELTASUM, 3))
        msg_printf(LC_INFO, "data recv %d at %s\n", token, format_count(offset, 0));
      totals.literal_bytes += (uint64_t)token;
      sum_feed(data, (size_t)token);
      note_partial_literal();
      if (fd >= 0 && put_data(fd, use_seek, offset, data, token) != token) write_failed(name);
      offset += token;
      if (show_progress) NEEDED_HOOK(progress_calls, report)(offset, size);
      continue;
    }
    // Token -1 is block 0 and -3 is block 2; the token is negative here, so i is never below zero
    // and only the upper bound needs a check.
    int32_t i = -(token + 1);
    if (i >= sum.count) {
      msg_printf(LC_ERROR, "Invalid block index %d (count=%ld) [%s]\n", i, (long)sum.count,
                 role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    int64_t from = (int64_t)i * sum.blength;
    // Only the last block can be short: 3623 bytes in 700-byte blocks give count 6 and remainder
    // 123, so block 5 is 123 bytes and blocks 0 to 4 are 700.
    int32_t len = (i == sum.count - 1 && sum.remainder) ? sum.remainder : sum.blength;
    totals.matched_bytes += (uint64_t)len;
    // In place, a block whose source offset equals the output offset already holds its bytes
    // there, so skip_in_place is used instead of a write.
    bool in_position = in_place_output && from == offset;
    if (debug_gte(DEBUG_DELTASUM, 3))
      msg_printf(LC_INFO, "chunk[%d] of size %ld at %s offset=%s%s\n", i, (long)len,
                 format_count(from, 0), format_count(offset, 0), in_position ? " (seek)" : "");
    if (!map) {
      // Data being discarded (name null) has no basis by design.
      if (!lost_block && name)
        msg_printf(LC_ERROR_XFER, "got a block match with no basis file for %s [%s]\n",
                   full_fname(name), role_name());
      lost_block = true;
      // The offset still advances so that later literals land where the sender placed them.
      offset += len;
      continue;
    }
    const char* block = map_ptr(map, from, len);
    absorb_block(block, len);
    sum_feed(block, (size_t)len);
    if (fd >= 0) {
      if (in_position) {
        // -1 means the write failed with errno set; any other negative value ends the run without
        // that message.
        int64_t r = skip_in_place(fd, offset, block, len);
        if (r == -1) write_failed(name);
        if (r < 0) exit_cleanup(EXIT_FILE_IO);
      } else if (put_data(fd, use_seek, offset, block, len) != len) {
        write_failed(name);
      }
    }
    offset += len;
    if (show_progress) NEEDED_HOOK(progress_calls, report)(offset, size);
  }

  if (fd >= 0) {
    if (settings.sparse_files > 0) {
      if (finish_sparse(fd, offset, use_seek) < 0) write_failed(name);
    } else if (flush_data(fd) < 0) {
      write_failed(name);
    }
    // The basis may be longer than the new file: truncating to offset drops its old tail, except
    // on character or block devices, and a failure here is only reported.
    if (in_place_output) {
      sys::file_stat st;
      bool device = sys::fstat(fd, &st) == 0 && (sys::is_chr(st.mode) || sys::is_blk(st.mode));
      if (!device && do_ftruncate(fd, offset) < 0)
        msg_oserror(LC_ERROR_XFER, errno, "ftruncate failed on %s", full_fname(name));
    }
    if (settings.do_fsync && sys::fsync(fd) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "fsync failed on %s", full_fname(name));
      exit_cleanup(EXIT_FILE_IO);
    }
  }
  if (map) close_window(map);
  if (show_progress) NEEDED_HOOK(progress_calls, finish)(size);

  uint8_t local_sum[MAX_DIGEST_LEN];
  uint8_t sender_sum[MAX_DIGEST_LEN];
  sum_finish(local_sum);
  // The sender's digest is read even when the file is already spoiled, so the next file's data
  // starts at the right place in the stream.
  read_buf(f_in, sender_sum, (size_t)digest_len);
  if (debug_gte(DEBUG_DELTASUM, 2)) msg_printf(LC_INFO, "got file_sum\n");
  // A lost block leaves the output incomplete, so the file fails whatever the digests say.
  if (lost_block) return 0;
  return std::memcmp(local_sum, sender_sum, (size_t)digest_len) == 0 ? 1 : 0;
}
