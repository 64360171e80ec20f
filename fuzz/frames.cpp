// The wire primitives and the multiplexed frame reader, as every role reads
// them: a few header bytes choose the role, protocol and a script of reads,
// the rest is the peer's stream.
#include <cstdint>
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/role_state.h"

namespace {

// Handlers that accept what the engine hands up, so reads go on past it.
void accept_status(int, int, const char*, size_t) {}
void accept_received(int, const char*, size_t) {}
void accept_relayed_list(int) {}
void accept_name(const char*, size_t, bool) {}
void accept_names_end() {}

void read_script(int fd, const uint8_t* ops, size_t n_ops) {
  char buf[4096];
  for (size_t i = 0;; i++) {
    uint8_t op = ops[i % n_ops];
    switch (op % 12) {
      case 0: read_byte(fd); break;
      case 1: read_int(fd); break;
      case 2: read_varint(fd); break;
      case 3: read_varlong(fd, 1 + op / 12 % 8); break;
      case 4: read_varlong_compat(fd, 3); break;
      case 5: read_int64_legacy(fd); break;
      case 6: recv_vstring(fd, buf, (int)sizeof buf); break;
      case 7: read_buf(fd, buf, 1 + op / 12); break;
      case 8: read_file_index(fd); break;
      case 9: read_u16(fd); break;
      case 10: read_varint_checked(fd, "count", 0, 1 << 20); break;
      case 11: read_bytes_nul(fd, buf, 1 + op / 12 % 64); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  uint8_t ops[8];
  for (auto& op : ops) op = in.take_byte();

  fuzz::begin_input();
  static const int protocols[] = {27, 29, 30, 31, 32, 33, 28, 31};
  proto.negotiated_protocol = protocols[mode & 7];
  role.am_sender = (mode >> 3) & 1;
  role.am_generator = !role.am_sender && ((mode >> 4) & 1);
  role.am_server = (mode >> 5) & 1;
  io.local_copy = (mode >> 6) & 1;
  role.startup_phase = 0;
  io_hooks.entry_status = accept_status;
  io_hooks.received_ok = accept_received;
  io_hooks.receive_relayed_list = accept_relayed_list;
  io_hooks.relayed_name = accept_name;
  io_hooks.names_relay_end = accept_names_end;

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    io_start_buffering_out(out);
    if (mode & 0x80)
      io_start_multiplex_in(fd);
    else
      io_start_buffering_in(fd);
    read_script(fd, ops, sizeof ops);
  });
  fuzz::end_input();
  return 0;
}
