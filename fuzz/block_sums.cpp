// The block sums a generator sends, as the sender reads them: the sum
// header and the per-block records, then the search of a small source file
// against them. Header bytes choose the protocol, the transfer checksum,
// --append and the source; the rest is the generator's stream (several
// files' sums in a row).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "src/delta/token.h"
#include "src/delta/xfer.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/read_window.h"
#include "src/util/settings_state.h"

namespace {

const int protocols[] = {20, 26, 27, 28, 29, 30, 31, 33};
const char* const checksum_names[] = {"md4", "md5", "xxh64", "xxh3", "xxh128", "none", "auto", "md5"};

// A source of len bytes: all zeros (every block alike) or a slow ramp.
int source_fd(size_t len, bool ramp) {
  std::vector<uint8_t> bytes(len);
  if (ramp)
    for (size_t i = 0; i < len; i++) bytes[i] = (uint8_t)(i / 7);
  int fd = memfd_create("fuzz-source", 0);
  if (fd < 0 || write(fd, bytes.data(), len) != (ssize_t)len) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t variant = in.take_byte();
  uint8_t source = in.take_byte();

  fuzz::begin_input();
  proto.negotiated_protocol = protocols[variant & 7];
  settings.checksum_choice = const_cast<char*>(checksum_names[(variant >> 3) & 7]);
  settings.append_mode = (variant >> 6) & 1;
  bool search = (variant >> 7) & 1;
  size_t source_len = (size_t)(source & 0x7F) * 97;
  int src = source_fd(source_len, source & 0x80);

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  // Outside the guarded call: a refusal half way leaves them to free here.
  sum_struct* s = nullptr;
  read_window* map = nullptr;
  fuzz::guarded([&] {
    choose_checksums(false);
    checksums.seed = 4711;
    settle_compress_level();
    io_start_buffering_out(out);
    io_start_buffering_in(fd);
    for (int file = 0; file < 4; file++) {
      s = receive_sums(fd);
      write_sum_head(out, s);
      if (search) {
        if (source_len) {
          int32_t read_size = s->blength > 262144 / 3 ? 3 * s->blength : 262144;
          map = open_window(src, (int64_t)source_len, read_size, s->blength);
        }
        match_sums(out, s, map, (int64_t)source_len);
        if (map) close_window(map);
        map = nullptr;
      }
      free_sums(s);
      s = nullptr;
    }
  });
  if (map) close_window(map);
  free_sums(s);
  release_token_coders();
  close(src);
  fuzz::end_input();
  return 0;
}
