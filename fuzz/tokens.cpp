// The token stream of file data as a receiver reads it, in the plain form
// and in each compressed form: literal runs and block references, several
// files in a row, matched blocks fed back to the decoder as the receiver
// does. A header bit instead runs the receiver's whole per-file read (sum
// header, tokens, digest) with no basis and no output, the path that drops
// a file's data.
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "src/delta/rebuild.h"
#include "src/delta/token.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/settings_state.h"

namespace {

const int kinds[] = {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZLIBX, COMPRESS_KIND_ZSTD,
                     COMPRESS_KIND_LZ4};
const int protocols[] = {27, 29, 30, 31};
const int32_t block_lengths[] = {700, 1, 96, 1000, 2048, 64, 512, 4096};

// The basis file the blocks come from (the seeds were made against the same
// content); blocks beyond it read from its start.
char basis[65536];

// Tokens a file may hand out before the target moves on: a run token can
// stand for thousands of blocks, and the receiver rightly follows them all.
constexpr int TOKENS_PER_FILE = 100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t variant = in.take_byte();
  uint8_t blocks = in.take_byte();
  uint8_t length = in.take_byte();

  static const bool basis_filled = [] {
    for (size_t i = 0; i < sizeof basis; i++) basis[i] = (char)(i * 31 / 7);
    return true;
  }();
  (void)basis_filled;
  fuzz::begin_input();
  settings.do_compression = kinds[variant % 5];
  proto.negotiated_protocol = protocols[(variant / 5) % 4];
  bool discard = (variant / 20) & 1;
  int32_t block_count = blocks;
  int32_t block_len = block_lengths[length & 7];

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    choose_checksums(false);
    settle_compress_level();
    io_start_buffering_out(out);
    io_start_buffering_in(fd);
    for (int file = 0; file < 3; file++) {
      if (discard) {
        rebuild_file(fd, nullptr, -1, 0, nullptr, -1, nullptr, false);
        continue;
      }
      for (int n = 0; n < TOKENS_PER_FILE; n++) {
        const char* bytes = nullptr;
        int32_t token = read_token(fd, &bytes, block_count);
        if (token == 0) break;
        // Block indexes beyond block_count end the run inside read_token.
        if (token < 0) {
          int64_t at = (int64_t)-(token + 1) * block_len;
          if (at + block_len > (int64_t)sizeof basis) at = 0;
          absorb_block(basis + at, block_len);
        }
      }
    }
  });
  release_token_coders();
  fuzz::end_input();
  return 0;
}
