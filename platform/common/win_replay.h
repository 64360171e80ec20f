// Formats exchanged between a process and its replay child: the start-up
// variable, the 34-byte hellos and the preamble of the feed connection.
// Pure logic, tested on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sys::replay {

constexpr const char* REPLAY_ENV = "KORVO_W32_REPLAY";
constexpr size_t TOKEN_LEN = 32;
constexpr size_t HELLO_LEN = TOKEN_LEN + 2;
constexpr char HELLO_FEED = 'F';
constexpr char HELLO_ERROR = 'E';

// What the start-up variable carries. Secrets never travel in it: a typed
// password goes over the token-checked feed connection.
struct start_record {
  unsigned port = 0;
  std::string token;  // 32 lower-case hexadecimal digits
  int32_t seed = 0;
  char role = 'c';  // 'c' client, 's' server, 'd' a listener's connection child
};

std::string format_start(const start_record& r);
// Checks every field; a fifth field is accepted only as "-" or empty.
bool parse_start(const std::string& text, start_record* out);

bool valid_token(const std::string& token);
std::string make_hello(const std::string& token, char kind);
// True when the 34 bytes are the hello of this token and kind.
bool hello_matches(const char* bytes, size_t len, const std::string& token, char kind);

// The feed starts with a preamble before the recorded protocol input:
// "KRP1", records of (kind byte, id u32, length u32, bytes), then 'Z'.
constexpr char PRE_PASSWORD = 'P';
constexpr char PRE_SIDE_INPUT = 'I';  // input read before the fork, by stream id
constexpr char PRE_ADDRESS = 'A';  // the connection's own (id 0) and peer (id 1) address
constexpr char PRE_END = 'Z';
constexpr uint32_t PRE_MAX_PASSWORD = 511;
constexpr uint32_t PRE_MAX_SIDE_INPUT = 64u << 20;
constexpr uint32_t PRE_MAX_RECORDS = 64;
constexpr uint32_t PRE_MAX_ADDRESS = 128;  // an operating-system socket address

struct side_input {
  uint32_t id = 0;  // 0 standard input, k the k-th non-disk file opened
  std::string bytes;
};
struct preamble {
  bool have_password = false;
  std::string password;
  std::vector<side_input> inputs;
  // A connection child's replay stands on a loopback feed, yet must see the
  // client's addresses (host access, log lines) exactly as its parent did.
  // Raw socket addresses; empty when not known.
  std::string local_address, peer_address;
};

std::string encode_preamble(const preamble& p);

// Incremental decoder: feed bytes as they arrive. Returns 1 when the
// preamble is complete (*used = bytes of data consumed), 0 when more is
// needed, -1 when the data breaks the format or a limit.
struct preamble_decoder {
  std::string buf;
  bool done = false;
  int feed(const char* data, size_t len, size_t* used, preamble* out);
  // Bytes still needed before the decoder can make progress: a reader that
  // asks for exactly this many never reads past the preamble. 0 when done.
  size_t wanted() const;
};

}  // namespace sys::replay
