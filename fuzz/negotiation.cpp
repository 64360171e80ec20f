// The start of every connection as either end reads it: the protocol
// version, the capability bits, the checksum and compression lists and the
// seed, plus a daemon greeting's list of authentication digests. Header
// bytes choose the side, our protocol, local options and the client's
// capability letters; the rest is the peer's stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "platform/sys.h"
#include "src/protocol/choice_lists.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

// Local environment lists; the peer's lists come from the input.
const char* const checksum_env[] = {nullptr, "xxh128 xxh64 md5", "md4", "md5&xxh3", "bogus", "  "};
const char* const compress_env[] = {nullptr, "zstd lz4 zlibx zlib", "none", "lz4&zlib", "bogus"};
const char* const checksum_names[] = {nullptr, "md5", "xxh64", "auto", "md4"};
const char* const compress_names[] = {nullptr, "zstd", "lz4", "zlib", "none"};

void set_env(const char* name, const char* value) {
  if (value)
    sys::setenv(name, value);
  else
    sys::unsetenv(name);
}

// Up to n bytes of the input as a terminated string in buf (size n + 1).
void take_text(fuzz::input_cursor& in, char* buf, size_t n) {
  size_t len = in.take_byte() % (n + 1);
  size_t i = 0;
  for (; i < len && in.size; i++) buf[i] = (char)in.take_byte();
  buf[i] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  uint8_t version = in.take_byte();
  uint8_t opts = in.take_byte();
  uint8_t lists = in.take_byte();

  fuzz::begin_input();
  settings.recurse = 1;
  settings.checksum_seed = 4711;  // a server's seed, fixed so runs repeat
  settings.protocol_version = PROTOCOL_OLDEST + version % (PROTOCOL_NEWEST - PROTOCOL_OLDEST + 1);
  role.am_server = mode & 1;
  role.am_sender = (mode >> 1) & 1;
  settings.do_compression = (mode >> 2) & 1;
  settings.inc_recursive = (mode >> 3) & 1;
  settings.delete_after = (mode >> 4) & 1;
  settings.checksum_choice = const_cast<char*>(checksum_names[opts % 5]);
  settings.compress_choice = const_cast<char*>(compress_names[opts / 5 % 5]);
  set_env("KORVO_CHECKSUM_LIST", checksum_env[lists % 6]);
  set_env("KORVO_COMPRESS_LIST", compress_env[lists / 6 % 5]);

  // A server gets the client's letters with its -e option: peer input too.
  char caps[CLIENT_CAPS_MAX];
  take_text(in, caps, sizeof caps - 1);
  if (role.am_server) std::memcpy(proto.client_caps, caps, sizeof caps);

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    if (mode & 0x80) {
      // A daemon greeting's digest list: at most one line of text.
      char text[CHOICE_TEXT_MAX];
      size_t n = in.size < sizeof text - 1 ? in.size : sizeof text - 1;
      std::memcpy(text, in.data, n);
      text[n] = '\0';
      pick_daemon_auth_digest(out, !role.am_server, text);
    } else {
      negotiate_protocol(out, fd);
    }
  });
  // The settled compression name is the negotiation's own copy.
  bool ours = false;
  for (const char* name : compress_names) ours |= settings.compress_choice == name;
  if (!ours) std::free(settings.compress_choice);
  fuzz::end_input();
  return 0;
}
