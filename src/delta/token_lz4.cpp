// The lz4 coder: every piece of literal data is one independent block, so
// there is no history to keep and nothing to do for matched data.
#include <lz4.h>

#include <algorithm>

#include "src/delta/token_coders.h"

static int32_t lz4_area_size() { return std::max<int32_t>(16385, LZ4_compressBound(TOKEN_CHUNK_SIZE)); }

static void lz4_send_file_start() { ensure_send_area(2 + (size_t)lz4_area_size()); }

static void lz4_send_literal(int f, read_window* map, int64_t offset, int64_t n, int32_t token) {
  char* area = tokens.send_area + 2;
  int32_t capacity = lz4_area_size();
  for (int64_t done = 0; done < n;) {
    int32_t take = (int32_t)std::min<int64_t>(n - done, TOKEN_MAX_DATA_COUNT);
    const char* src = token_source(map, offset + done, take);
    int clen;
    // Incompressible input grows; retry the same start with less until the
    // block fits one chunk.
    for (;;) {
      clen = LZ4_compress_default(src, area, take, capacity);
      if (clen <= 0) token_fail(EXIT_STREAM_IO, "compress returned %d\n", clen);
      if (clen <= TOKEN_MAX_DATA_COUNT) break;
      take /= 2;
    }
    send_data_chunk(f, tokens.send_area, clen);
    done += take;
  }
}

static void lz4_recv_file_start() {
  ensure_chunk_area();
  ensure_recv_area((size_t)lz4_area_size());
}

static void lz4_recv_chunk() {
  int got = LZ4_decompress_safe(tokens.chunk, tokens.recv_area, tokens.chunk_len, lz4_area_size());
  if (got < 0) token_fail(EXIT_STREAM_IO, "uncompress failed: %d\n", got);
  tokens.recv_ready = got;
}

static int32_t lz4_recv_more(const char** data) {
  int32_t got = tokens.recv_ready;
  tokens.recv_ready = 0;
  tokens.rx_state = RX_DECODED;
  *data = tokens.recv_area;
  return got;
}

const compress_coder lz4_coder = {
    COMPRESS_LZ4, "lz4", 0, 0, 0, false, 0, 0, nullptr,
    lz4_send_file_start, lz4_send_literal, nullptr,
    lz4_recv_file_start, lz4_recv_chunk, lz4_recv_more, nullptr, nullptr,
    nullptr,
};
