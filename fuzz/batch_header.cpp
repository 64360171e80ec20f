// The start of a batch file as a replay reads it: the stream flags, then the
// protocol version, capability bits, algorithm choices and checksum seed
// the recorded run settled, with the recorded flags adopted and checked
// against this run's options. The file list that follows is another
// target's business.
#include <cstdint>

#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/options/batch.h"
#include "src/protocol/compat.h"
#include "src/protocol/io.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  uint8_t opts = in.take_byte();

  fuzz::begin_input();
  settings.read_batch = 1;
  static const int ours[] = {33, 32, 31, 30, 29, 28, 27, 33};
  settings.protocol_version = ours[mode & 7];
  // The replay runs as a local server pair; either half reads the head.
  role.local_server = 1;
  role.am_server = (mode >> 3) & 1;
  role.am_sender = 0;
  settings.recurse = opts & 1;
  settings.preserve_uid = (opts >> 1) & 1;
  settings.preserve_gid = (opts >> 2) & 1;
  settings.preserve_links = (opts >> 3) & 1;
  settings.preserve_hard_links = (opts >> 4) & 1;
  settings.always_checksum = (opts >> 5) & 1;
  settings.do_compression = (opts >> 6) & 1;
  settings.inplace = (opts >> 7) & 1;
  settings.checksum_seed = (mode >> 4) & 1 ? 12345 : 0;

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    batch.fd = fd;
    load_batch_flags(fd);
    io_start_buffering_out(out);
    io_start_buffering_in(fd);
    negotiate_protocol(out, fd);
  });
  fuzz::end_input();
  return 0;
}
