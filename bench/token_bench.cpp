// Token-stream throughput per compressor on text-like data: the sender's
// path (literal runs with block references between them) and the receiver's,
// each next to the library's own one-shot compression and decompression of
// the same buffer measured in the same run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include "src/delta/token.h"
#include "src/options/settings_state.h"

namespace {

constexpr size_t DATA_SIZE = 8u << 20;
// Each step covers 65536 + 2048 = 67584 bytes, so 8 MiB holds 124 references, followed by 8192
// trailing literal bytes.
constexpr int64_t LITERAL_RUN = 65536;  // literal bytes between block references
constexpr int32_t BLOCK = 2048;
constexpr int RUNS = 3;

std::string text;
// The sender appends to wire and receive_once reads it back from wire_pos, so a receive decodes
// only what the preceding send wrote.
std::string wire;
size_t wire_pos;

double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

void sink_write(int, const char* buf, size_t len) { wire.append(buf, len); }
void source_read(int, char* buf, size_t len) {
  // A request for more bytes than remain in wire exits instead of reading past the recorded
  // stream.
  if (len > wire.size() - wire_pos) {
    std::fprintf(stderr, "stream ended early\n");
    std::exit(1);
  }
  std::memcpy(buf, wire.data() + wire_pos, len);
  wire_pos += len;
}
// Offsets index straight into text; the window argument is not used.
const char* source_bytes(read_window*, int64_t offset, int32_t len) { return text.data() + offset; }
int newest_protocol() { return 33; }

std::string make_text() {
  static const char* const words[] = {"the",  "receiver", "sends",   "literal", "data",  "matched",
                                      "of",   "window",   "history", "and",     "stream", "token",
                                      "file", "checksum", "block",   "to",      "a",     "compression"};
  std::mt19937 rng(1);
  std::string s;
  s.reserve(DATA_SIZE + 32);
  while (s.size() < DATA_SIZE) {
    s += words[rng() % (sizeof words / sizeof words[0])];
    // About one word in nine ends a line and about one in fifty is followed by a number, all from
    // a fixed seed.
    s += rng() % 9 == 0 ? '\n' : ' ';
    if (rng() % 50 == 0) s += std::to_string(rng());
  }
  // The loop can overshoot by a word and a number; resize cuts the text to exactly DATA_SIZE.
  s.resize(DATA_SIZE);
  return s;
}

// One file of DATA_SIZE bytes through emit_token; returns seconds.
double send_once() {
  // Cleared so each send makes a fresh stream; main reads wire.size() after the last send for the
  // ratio.
  wire.clear();
  double t0 = now_seconds();
  int64_t pos = 0;
  int32_t block = 0;
  while (pos + LITERAL_RUN + BLOCK <= (int64_t)DATA_SIZE) {
    // Passes the increasing block index, pos, a literal length of LITERAL_RUN and a block length
    // of BLOCK; pos then moves past both.
    emit_token(1, block++, nullptr, pos, LITERAL_RUN, BLOCK);
    pos += LITERAL_RUN + BLOCK;
  }
  // Sends the leftover bytes with TOKEN_END and no block: 8388608 - 124 * 67584 = 8192.
  emit_token(1, TOKEN_END, nullptr, pos, (int64_t)DATA_SIZE - pos, 0);
  return now_seconds() - t0;
}

double receive_once() {
  wire_pos = 0;
  double t0 = now_seconds();
  std::string block(BLOCK, 'x');
  size_t got = 0;
  const char* data;
  int32_t r;
  // As the branches use it, a positive result counts literal bytes, a negative one -(i + 1) names
  // block i, and 0 ends the stream.
  while ((r = read_token(0, &data, 1 << 30)) != 0) {
    if (r > 0) {
      got += (size_t)r;
    } else {
      // Example: r = -1 gives block 0, and r = -5 gives block 4.
      int32_t i = -(r + 1);
      // The receiver copies the block from its basis, then keeps the history.
      const char* bytes = text.data() + (int64_t)i * (LITERAL_RUN + BLOCK) + LITERAL_RUN;
      absorb_block(bytes, BLOCK);
      got += BLOCK;
    }
  }
  double t = now_seconds() - t0;
  // Any stream that loses or adds bytes stops the benchmark.
  if (got != DATA_SIZE) {
    std::fprintf(stderr, "received %zu bytes, expected %zu\n", got, DATA_SIZE);
    std::exit(1);
  }
  return t;
}

struct library_result {
  double compress_s;
  double decompress_s;
  size_t size;
};

library_result library_one_shot(int kind, int level) {
  // Starts at 1e9 s, so the first run's times replace it through std::min.
  library_result best{1e9, 1e9, 0};
  std::string out, back(DATA_SIZE, '\0');
  for (int r = 0; r < RUNS; r++) {
    double t0 = now_seconds(), t1, t2;
    if (kind == COMPRESS_ZSTD) {
      out.resize(ZSTD_compressBound(DATA_SIZE));
      size_t n = ZSTD_compress(out.data(), out.size(), text.data(), DATA_SIZE, level);
      out.resize(n);
      t1 = now_seconds();
      ZSTD_decompress(back.data(), back.size(), out.data(), out.size());
    } else if (kind == COMPRESS_LZ4) {
      out.resize((size_t)LZ4_compressBound((int)DATA_SIZE));
      int n = LZ4_compress_default(text.data(), out.data(), (int)DATA_SIZE, (int)out.size());
      out.resize((size_t)n);
      t1 = now_seconds();
      LZ4_decompress_safe(out.data(), back.data(), n, (int)DATA_SIZE);
    } else {
      uLongf n = compressBound(DATA_SIZE);
      out.resize(n);
      compress2((Bytef*)out.data(), &n, (const Bytef*)text.data(), DATA_SIZE, level);
      out.resize(n);
      t1 = now_seconds();
      uLongf m = DATA_SIZE;
      uncompress((Bytef*)back.data(), &m, (const Bytef*)out.data(), out.size());
    }
    t2 = now_seconds();
    // The round trip is checked after t2 is taken, so the comparison is not timed.
    if (back != text) {
      std::fprintf(stderr, "library round trip failed\n");
      std::exit(1);
    }
    best.compress_s = std::min(best.compress_s, t1 - t0);
    best.decompress_s = std::min(best.decompress_s, t2 - t1);
    best.size = out.size();
  }
  return best;
}

// MB here means 1e6 bytes: 8388608 bytes in 0.05 s is about 167.8 MB/s.
double mbps(double seconds) { return (double)DATA_SIZE / seconds / 1e6; }

}  // namespace

int main() {
  text = make_text();
  struct row {
    const char* name;
    int kind;
    int level;
    int threads;
  } rows[] = {
      {"plain", COMPRESS_NONE, 0, 0},        {"zlib -6", COMPRESS_ZLIB, 6, 0},
      {"zlib -1", COMPRESS_ZLIB, 1, 0},      {"zlibx -6", COMPRESS_ZLIBX, 6, 0},
      {"lz4", COMPRESS_LZ4, 0, 0},           {"zstd -3", COMPRESS_ZSTD, 3, 0},
      {"zstd -3 x2", COMPRESS_ZSTD, 3, 2},   {"zstd -9", COMPRESS_ZSTD, 9, 0},
  };
  std::printf("%zu MiB of text, literal runs of %lld bytes with a %d-byte block after each\n",
              DATA_SIZE >> 20, (long long)LITERAL_RUN, BLOCK);
  std::printf("%-11s %12s %12s %10s | %12s %12s %10s\n", "coder", "send MB/s", "recv MB/s", "ratio",
              "lib comp", "lib decomp", "lib ratio");
  for (const row& r : rows) {
    // Each row releases the coders and installs the hooks again, so no row starts with another
    // row's compressor state.
    release_token_coders();
    tokens.io.write_bytes = sink_write;
    tokens.io.read_bytes = source_read;
    tokens.io.map_bytes = source_bytes;
    tokens.io.protocol = newest_protocol;
    settings.do_compression = r.kind;
    // A row without compression gets INT32_MOST_NEGATIVE as its level; every other row takes its
    // own.
    settings.compress_level = r.kind == COMPRESS_NONE ? INT32_MOST_NEGATIVE : r.level;
    settings.compress_threads = r.threads;
    // Called only after all three compression settings for the row are assigned.
    settle_compress_level();
    double send = 1e9, recv = 1e9;
    for (int i = 0; i < RUNS; i++) {
      // Send and receive alternate in each run, and each receive decodes the wire its send just
      // made.
      send = std::min(send, send_once());
      recv = std::min(recv, receive_once());
    }
    double ratio = (double)DATA_SIZE / (double)wire.size();
    if (r.kind == COMPRESS_NONE) {
      std::printf("%-11s %12.1f %12.1f %10.2f |\n", r.name, mbps(send), mbps(recv), ratio);
      continue;
    }
    // zlibx rows time the zlib one-shot at the same level; the lz4 branch of library_one_shot
    // never uses level.
    library_result lib = library_one_shot(r.kind == COMPRESS_ZLIBX ? COMPRESS_ZLIB : r.kind, r.level);
    std::printf("%-11s %12.1f %12.1f %10.2f | %12.1f %12.1f %10.2f%s\n", r.name, mbps(send), mbps(recv),
                ratio, mbps(lib.compress_s), mbps(lib.decompress_s), (double)DATA_SIZE / (double)lib.size,
                r.threads ? " (library single-threaded)" : "");
  }
  release_token_coders();
  return 0;
}
