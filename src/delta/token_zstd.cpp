// The zstd coder: one compression and one decompression context for the whole
// run, flushed at every token so the receiver can decode each chunk as it
// comes; never reset between files.
#include <zstd.h>

#include <algorithm>
#include <cstdint>

#include "src/delta/token_coders.h"
#include "src/util/settings_state.h"

static void zstd_level_range(int* lo, int* hi, int* skip) {
  *lo = ZSTD_minCLevel();
  *hi = ZSTD_maxCLevel();
  *skip = *lo;
}

// Runs at every file start, but only the first call builds the compression context; later files
// reuse it unreset, so their data is compressed against the history of earlier files.
static void zstd_send_file_start() {
  token_state& t = tokens;
  ensure_send_area(2 + (size_t)TOKEN_ZLIB_AREA);
  if (t.zstd_out) return;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) token_fail(EXIT_PROTOCOL, "compression init failed\n");
  // A configured level outside the library's range is quietly moved to the nearest bound.
  int level = std::clamp(settings.compress_level, ZSTD_minCLevel(), ZSTD_maxCLevel());
  ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  int threads = settings.compress_threads;
  // When the library reports no worker bounds, threads drops to 0, and 0 means the worker
  // parameter below is never set.
  if (ZSTD_isError(workers.error)) threads = 0;
  else threads = std::clamp(threads, std::max(0, workers.lowerBound), workers.upperBound);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) ||
      (threads > 0 && ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, threads)))) {
    ZSTD_freeCCtx(cctx);
    token_fail(EXIT_PROTOCOL, "compression init failed\n");
  }
  t.zstd_out = cctx;
}

// Like the zlib sender, an empty literal returns at once unless a real token arrives while an
// earlier TOKEN_FLUSH call left output unflushed.
static void zstd_send_literal(int f, read_window* map, int64_t offset, int64_t n, int32_t token) {
  token_state& t = tokens;
  bool real = token != TOKEN_FLUSH;
  if (n == 0 && !(real && t.flush_pending)) return;
  ZSTD_EndDirective end_mode = real ? ZSTD_e_flush : ZSTD_e_continue;
  char* area = t.send_area + 2;
  int64_t fed = 0;
  // A do-while, so an empty literal with a pending flush still makes one pass that issues
  // ZSTD_e_flush with no input.
  do {
    int32_t len = (int32_t)std::min<int64_t>(n - fed, TOKEN_CHUNK_SIZE);
    ZSTD_inBuffer in = {len ? token_source(map, offset + fed, len) : nullptr, (size_t)len, 0};
    fed += len;
    // Only the last piece of the literal carries the flush directive; earlier pieces just continue
    // the stream.
    ZSTD_EndDirective mode = fed == n ? end_mode : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer out = {area, (size_t)TOKEN_MAX_DATA_COUNT, 0};
      size_t rc = ZSTD_compressStream2(t.zstd_out, &out, &in, mode);
      if (ZSTD_isError(rc)) token_fail(EXIT_STREAM_IO, "ZSTD_compressStream returned %d\n", (int)rc);
      if (out.pos) send_data_chunk(f, t.send_area, (int32_t)out.pos);
      // In continue mode a piece is done once its input is consumed; in flush mode the loop
      // repeats until rc is 0, meaning all buffered output has been sent.
      if (mode == ZSTD_e_continue ? in.pos == in.size : rc == 0) break;
    }
  } while (fed < n);
  // Records that a TOKEN_FLUSH call left output buffered, so the next real token flushes it even
  // with no literal bytes.
  t.flush_pending = !real;
}

static size_t zstd_recv_area_size() { return 2 * ZSTD_DStreamOutSize(); }

// The largest window a frame may ask for. The library allocates the window
// itself, past my_alloc, so it is bound here: window and stream buffers stay
// within --max-alloc, and never beyond the library's default limit (2^27),
// which no compression level of a sender exceeds.
static int zstd_window_log_max() {
  constexpr int DEFAULT_LIMIT = 27;
  int64_t buffers = (int64_t)(ZSTD_DStreamInSize() + 2 * ZSTD_DStreamOutSize());
  ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  int log = DEFAULT_LIMIT;
  while (log > bounds.lowerBound && (int64_t(1) << log) + buffers > settings.max_alloc) log--;
  return log;
}

static void zstd_recv_file_start() {
  token_state& t = tokens;
  ensure_chunk_area();
  ensure_recv_area(zstd_recv_area_size());
  if (t.zstd_in) return;
  t.zstd_in = ZSTD_createDCtx();
  if (!t.zstd_in) token_fail(EXIT_PROTOCOL, "ZSTD_createDStream failed\n");
  if (ZSTD_isError(ZSTD_DCtx_setParameter(t.zstd_in, ZSTD_d_windowLogMax, zstd_window_log_max())))
    token_fail(EXIT_PROTOCOL, "ZSTD_createDStream failed\n");
}

static void zstd_recv_chunk() {
  tokens.chunk_pos = 0;
  tokens.recv_area_filled = false;
}

static int32_t zstd_recv_more(const char** data) {
  token_state& t = tokens;
  ZSTD_inBuffer in = {t.chunk, (size_t)t.chunk_len, t.chunk_pos};
  // Decoding is finished only when the chunk is used up and the last call did not fill the area; a
  // full area means the decoder may still hold output.
  if (in.pos == in.size && !t.recv_area_filled) {
    t.rx_state = RX_DECODED;
    return 0;
  }
  size_t room = zstd_recv_area_size();
  ZSTD_outBuffer out = {t.recv_area, room, 0};
  size_t rc = ZSTD_decompressStream(t.zstd_in, &out, &in);
  if (ZSTD_isError(rc)) token_fail(EXIT_STREAM_IO, "ZSTD decomp returned %d (%d bytes)\n", (int)rc, t.chunk_len);
  // Counts as progress if any input was taken or any output was made; a call with neither would
  // otherwise loop forever.
  bool progress = in.pos != t.chunk_pos || out.pos != 0;
  t.chunk_pos = in.pos;
  t.recv_area_filled = out.pos == room;
  if (in.pos == in.size && !t.recv_area_filled)
    t.rx_state = RX_DECODED;
  else if (!progress)
    token_fail(EXIT_STREAM_IO, "ZSTD decomp returned %d (%d bytes)\n", (int)rc, t.chunk_len);
  *data = t.recv_area;
  return (int32_t)out.pos;
}

static void zstd_release() {
  token_state& t = tokens;
  // Both free calls accept null, so release works when only one direction was ever set up.
  ZSTD_freeCCtx(t.zstd_out);
  ZSTD_freeDCtx(t.zstd_in);
  t.zstd_out = nullptr;
  t.zstd_in = nullptr;
}

const compress_coder zstd_coder = {
    COMPRESS_KIND_ZSTD, "zstd", 0, 0, 3, false, 0, 0, zstd_level_range,
    zstd_send_file_start, zstd_send_literal, nullptr,
    zstd_recv_file_start, zstd_recv_chunk, zstd_recv_more, nullptr, nullptr,
    zstd_release,
};
