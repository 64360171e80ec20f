// The zlib and zlibx coders: raw deflate with sync flushes whose empty
// stored-block trailer never crosses the wire, and for zlib the matched data
// kept in both ends' history.
//
// The compressor's insertion of matched data uses the raw-stream dictionary
// call: after a completed sync flush (all input consumed, all output taken)
// deflateSetDictionary on a raw stream appends the bytes to the window and its
// hash chains, emits nothing and moves the pending block's start past them,
// and a dictionary of a full window or more replaces the history with its
// last 32 KiB. The receiver feeds the same bytes to its inflater as stored
// blocks, so both windows end with the same 32 KiB.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "src/delta/token_coders.h"
#include "src/util/alloc.h"

static void* zlib_alloc(void*, unsigned items, unsigned size) {
  return my_alloc(nullptr, items, size, __FILE__, __LINE__);
}

static void zlib_free(void*, void* p) { std::free(p); }

static z_stream* new_stream() {
  z_stream* z = new_array0(z_stream, 1);
  z->zalloc = zlib_alloc;
  z->zfree = zlib_free;
  return z;
}

// ---- sender ---------------------------------------------------------------------

static void zlib_send_file_start() {
  token_state& t = tokens;
  int level = t.file_level;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) level = Z_DEFAULT_COMPRESSION;
  if (!t.deflater) {
    z_stream* z = new_stream();
    if (deflateInit2(z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::free(z);
      token_fail(EXIT_PROTOCOL, "compression init failed\n");
    }
    t.deflater = z;
    t.deflater_level = level;
    ensure_send_area(2 + TOKEN_MAX_DATA_COUNT);
    return;
  }
  z_stream* z = t.deflater;
  deflateReset(z);
  if (level != t.deflater_level) {
    int rc = deflateParams(z, level, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) token_fail(EXIT_STREAM_IO, "deflate returned %d\n", rc);
    t.deflater_level = level;
  }
}

static bool is_sync_trailer(const char* p) {
  return p[0] == 0 && p[1] == 0 && (unsigned char)p[2] == 0xFF && (unsigned char)p[3] == 0xFF;
}

static void zlib_send_literal(int f, read_window* map, int64_t offset, int64_t n, int32_t token) {
  token_state& t = tokens;
  bool real = token != TOKEN_FLUSH;
  if (n == 0 && !(real && t.flush_pending)) return;

  z_stream* z = t.deflater;
  char* area = t.send_area + 2;  // behind the chunk header
  int32_t held = 0;              // bytes at the front of area carried over
  int64_t fed = 0;
  z->avail_in = 0;
  for (;;) {
    if (z->avail_in == 0 && fed < n) {
      int32_t len = (int32_t)(n - fed < TOKEN_CHUNK_SIZE ? n - fed : TOKEN_CHUNK_SIZE);
      z->next_in = (Bytef*)token_source(map, offset + fed, len);
      z->avail_in = (uInt)len;
      fed += len;
    }
    bool last_input = fed == n;
    int mode = last_input && real ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    if (mode == Z_NO_FLUSH && z->avail_in == 0) break;  // nothing left to feed
    z->next_out = (Bytef*)area + held;
    z->avail_out = (uInt)(TOKEN_MAX_DATA_COUNT - held);
    int rc = deflate(z, mode);
    if (rc != Z_OK && rc != Z_BUF_ERROR) token_fail(EXIT_STREAM_IO, "deflate returned %d\n", rc);
    int32_t produced = TOKEN_MAX_DATA_COUNT - (int32_t)z->avail_out;
    bool full = z->avail_out == 0;

    if (mode == Z_SYNC_FLUSH) {
      if (full) {
        // The flush is not done: keep the last 4 bytes back, they may be the
        // start of the trailer.
        if (produced > 4) send_data_chunk(f, t.send_area, produced - 4);
        std::memmove(area, area + produced - 4, 4);
        held = 4;
        continue;
      }
      // Flush complete: the trailer 00 00 FF FF is rebuilt by the receiver.
      if (produced < 4 || !is_sync_trailer(area + produced - 4))
        token_fail(EXIT_STREAM_IO, "deflate returned %d\n", rc);
      produced -= 4;
      if (produced > 0) send_data_chunk(f, t.send_area, produced);
      break;
    }
    if (produced > 0 && (full || z->avail_in == 0)) send_data_chunk(f, t.send_area, produced);
    if (!full && z->avail_in == 0 && last_input) break;
  }
  z->next_in = nullptr;
  t.flush_pending = !real;
}

// Matched data into the compressor's history without output.
static void zlib_send_block(read_window* map, int64_t offset, int32_t len) {
  z_stream* z = tokens.deflater;
  int protocol = token_protocol();
  insert_plan plan = plan_insert(len);
  for (int32_t k = plan.first_piece; k < plan.piece_count; k++) {
    int32_t start, piece;
    insert_piece(len, k, protocol, &start, &piece);
    const char* bytes = token_source(map, offset + start, piece);
    int rc = deflateSetDictionary(z, (const Bytef*)bytes, (uInt)piece);
    if (rc != Z_OK) token_fail(EXIT_STREAM_IO, "deflate on token returned %d (%d bytes left)\n", rc, piece);
  }
}

// ---- receiver -------------------------------------------------------------------

static void zlib_recv_file_start() {
  token_state& t = tokens;
  ensure_chunk_area();
  ensure_recv_area(TOKEN_ZLIB_AREA);
  if (!t.inflater) {
    z_stream* z = new_stream();
    if (inflateInit2(z, -15) != Z_OK) {
      std::free(z);
      token_fail(EXIT_PROTOCOL, "inflate init failed\n");
    }
    t.inflater = z;
    return;
  }
  inflateReset(t.inflater);
}

static void zlib_recv_chunk() {
  z_stream* z = tokens.inflater;
  z->next_in = (Bytef*)tokens.chunk;
  z->avail_in = (uInt)tokens.chunk_len;
}

static int32_t zlib_recv_more(const char** data) {
  token_state& t = tokens;
  z_stream* z = t.inflater;
  if (z->avail_in == 0) {
    t.rx_state = RX_DECODED;
    return 0;
  }
  z->next_out = (Bytef*)t.recv_area;
  z->avail_out = (uInt)TOKEN_ZLIB_AREA;
  int rc = inflate(z, Z_NO_FLUSH);
  int32_t got = TOKEN_ZLIB_AREA - (int32_t)z->avail_out;
  // Z_STREAM_END too: a final block has no place in this stream, and an
  // inflater past its end would take no more input.
  if (rc != Z_OK) token_fail(EXIT_STREAM_IO, "inflate returned %d (%d bytes)\n", rc, got);
  if (z->avail_in == 0) t.rx_state = RX_DECODED;
  *data = t.recv_area;
  return got;
}

static const char sync_trailer[4] = {0, 0, (char)0xFF, (char)0xFF};

static int32_t zlib_recv_drain(const char** data) {
  token_state& t = tokens;
  z_stream* z = t.inflater;
  z->next_in = nullptr;
  z->avail_in = 0;
  z->next_out = (Bytef*)t.recv_area;
  z->avail_out = (uInt)TOKEN_ZLIB_AREA;
  int rc = inflate(z, Z_SYNC_FLUSH);
  int32_t got = TOKEN_ZLIB_AREA - (int32_t)z->avail_out;
  if (rc != Z_OK && rc != Z_BUF_ERROR)
    token_fail(EXIT_STREAM_IO, "inflate flush returned %d (%d bytes)\n", rc, got);
  if (got > 0) {
    *data = t.recv_area;
    return got;
  }
  if (!inflateSyncPoint(z)) token_fail(EXIT_STREAM_IO, "decompressor lost sync!\n");
  z->next_in = (Bytef*)sync_trailer;
  z->avail_in = 4;
  z->next_out = (Bytef*)t.recv_area;
  z->avail_out = (uInt)TOKEN_ZLIB_AREA;
  rc = inflate(z, Z_SYNC_FLUSH);
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || z->avail_in != 0)
    token_fail(EXIT_STREAM_IO, "inflate flush returned %d (%d bytes)\n", rc, 0);
  z->next_in = nullptr;
  return 0;
}

// Feeds bytes to the inflater until all are taken; the output is history only.
static void absorb_bytes(z_stream* z, const char* bytes, int32_t len) {
  z->next_in = (Bytef*)bytes;
  z->avail_in = (uInt)len;
  while (z->avail_in > 0) {
    uInt before = z->avail_in;
    z->next_out = (Bytef*)tokens.recv_area;
    z->avail_out = (uInt)TOKEN_ZLIB_AREA;
    int rc = inflate(z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) token_fail(EXIT_STREAM_IO, "inflate (token) returned %d\n", rc);
    if (z->avail_in == before && z->avail_out == TOKEN_ZLIB_AREA)
      token_fail(EXIT_STREAM_IO, "inflate (token) returned %d\n", rc);
  }
  z->next_in = nullptr;
}

static void zlib_absorb(const char* data, int32_t len) {
  z_stream* z = tokens.inflater;
  if (!z) return;
  int protocol = token_protocol();
  insert_plan plan = plan_insert(len);
  for (int32_t k = plan.first_piece; k < plan.piece_count; k++) {
    int32_t start, piece;
    insert_piece(len, k, protocol, &start, &piece);
    // A stored block: type bits 000 padded to the byte, length, its complement.
    char header[5] = {0, (char)(piece & 0xFF), (char)(piece >> 8), (char)(~piece & 0xFF),
                      (char)((~piece >> 8) & 0xFF)};
    absorb_bytes(z, header, 5);
    absorb_bytes(z, data + start, piece);
  }
}

static void zlib_release() {
  token_state& t = tokens;
  if (t.deflater) {
    deflateEnd(t.deflater);
    std::free(t.deflater);
    t.deflater = nullptr;
  }
  if (t.inflater) {
    inflateEnd(t.inflater);
    std::free(t.inflater);
    t.inflater = nullptr;
  }
}

const compress_coder zlib_coder = {
    COMPRESS_ZLIB, "zlib", 1, 9, 6, true, 0, 0, nullptr,
    zlib_send_file_start, zlib_send_literal, zlib_send_block,
    zlib_recv_file_start, zlib_recv_chunk, zlib_recv_more, zlib_recv_drain, zlib_absorb,
    zlib_release,
};

const compress_coder zlibx_coder = {
    COMPRESS_ZLIBX, "zlibx", 1, 9, 6, true, 0, 0, nullptr,
    zlib_send_file_start, zlib_send_literal, nullptr,
    zlib_recv_file_start, zlib_recv_chunk, zlib_recv_more, zlib_recv_drain, nullptr,
    zlib_release,
};
