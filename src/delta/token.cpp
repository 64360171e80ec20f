// The token stream: the plain form, the run bookkeeping and flag bytes of the
// compressed form, the receiver's state machine, and level settlement. The
// kind-specific coding lives in token_zlib, token_lz4 and token_zstd.
#include "src/delta/token.h"

#include <algorithm>
#include <cstdlib>

#include "src/delta/token_coders.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/alloc.h"
#include "src/util/read_window.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Moves a file's delta as literal data and block-match tokens, either in a plain form or through a
// compression coder chosen by settings.do_compression, which indexes coder_table. The sender calls
// emit_token once per token; the compressed form groups consecutive matches into runs written as
// flag bytes, while the coder writes the literal data. The receiver calls read_token, which
// returns a positive data length with *data set, a negative -(index+1) for a matched block, or 0
// at a file's end. All shared state lives in tokens, and settle_compress_level fixes the level and
// may switch compression off.
static const compress_coder* const coder_table[] = {
    nullptr,  // COMPRESS_KIND_NONE: the plain form
    &zlib_coder,
    &zlibx_coder,
    &lz4_coder,
    &zstd_coder,
};
constexpr int COMPRESS_CODE_COUNT = (int)(sizeof coder_table / sizeof coder_table[0]);

// COMPRESS_KIND_NONE and any code outside the table give nullptr, which every caller treats as the
// plain form.
static const compress_coder* coder_for(int code) {
  if (code <= COMPRESS_KIND_NONE || code >= COMPRESS_CODE_COUNT) return nullptr;
  return coder_table[code];
}

// ---- byte helpers -------------------------------------------------------------

void token_write(int f, const char* buf, size_t len) {
  // A hook in tokens.io, when set, replaces the protocol buffer I/O; the same pattern applies to
  // reads and mapped source bytes.
  if (tokens.io.write_bytes)
    tokens.io.write_bytes(f, buf, len);
  else
    write_buf(f, buf, len);
}

void token_read(int f, char* buf, size_t len) {
  if (tokens.io.read_bytes)
    tokens.io.read_bytes(f, buf, len);
  else
    read_buf(f, buf, len);
}

const char* token_source(read_window* map, int64_t offset, int32_t len) {
  if (tokens.io.map_bytes) return tokens.io.map_bytes(map, offset, len);
  return map_ptr(map, offset, len);
}

int token_protocol() { return proto.negotiated_protocol; }

// Little-endian: 0x01020304 is written as bytes 04 03 02 01, and negative values keep their
// two's-complement bits.
static void put_int(char* p, int32_t x) {
  uint32_t u = (uint32_t)x;
  p[0] = (char)(u & 0xFF);
  p[1] = (char)((u >> 8) & 0xFF);
  p[2] = (char)((u >> 16) & 0xFF);
  p[3] = (char)(u >> 24);
}

static int32_t get_int(const unsigned char* p) {
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static void write_int32(int f, int32_t x) {
  char b[4];
  put_int(b, x);
  token_write(f, b, 4);
}

static int32_t read_int32(int f) {
  unsigned char b[4];
  token_read(f, (char*)b, 4);
  return get_int(b);
}

static int read_byte8(int f) {
  unsigned char b;
  token_read(f, (char*)&b, 1);
  return b;
}

// The caller must leave two free bytes before the data. The receiver reads the length back as
// (flag & 0x3F) << 8 | next byte, so len must stay below 16384; for example, 300 becomes TK_DATA+1
// followed by 44.
void send_data_chunk(int f, char* area, int32_t len) {
  area[0] = (char)(TK_DATA + (len >> 8));
  area[1] = (char)(len & 0xFF);
  token_write(f, area, (size_t)len + 2);
}

// Buffers only grow, and realloc keeps their contents.
void ensure_send_area(size_t size) {
  if (tokens.send_area_size >= size) return;
  tokens.send_area = realloc_array(tokens.send_area, char, size);
  tokens.send_area_size = size;
}

void ensure_recv_area(size_t size) {
  if (tokens.recv_area_size >= size) return;
  tokens.recv_area = realloc_array(tokens.recv_area, char, size);
  tokens.recv_area_size = size;
}

void ensure_chunk_area() {
  if (!tokens.chunk) tokens.chunk = new_array(char, TOKEN_MAX_DATA_COUNT);
}

// ---- zlib history pieces ----------------------------------------------------------

// Matched data enters the zlib history in pieces of at most 65535 bytes. The
// history holds only the last 32 KiB, so the pieces before the last ones that
// together cover a full window cannot influence either end; both ends skip
// them, which keeps a 512 MiB block as cheap as a small one.
insert_plan plan_insert(int32_t len) {
  insert_plan plan{0, 0};
  if (len <= 0) return plan;
  plan.piece_count = (int32_t)(((int64_t)len + TOKEN_INSERT_PIECE - 1) / TOKEN_INSERT_PIECE);
  int64_t covered = 0;
  plan.first_piece = plan.piece_count;
  // Walks back from the last piece until the pieces cover a full window. For len 200000 there are
  // 4 pieces, and the last holds 3395 bytes; adding 3395 and then 65535 reaches 32768, so
  // first_piece is 2 and only pieces 2 and 3 are inserted.
  while (plan.first_piece > 0 && covered < TOKEN_ZLIB_WINDOW) {
    plan.first_piece--;
    covered += std::min<int64_t>(TOKEN_INSERT_PIECE, len - (int64_t)plan.first_piece * TOKEN_INSERT_PIECE);
  }
  return plan;
}

// From protocol 31 each piece continues where the previous one ended; older
// peers restart every piece at the block's first byte.
void insert_piece(int32_t len, int32_t k, int protocol, int32_t* start, int32_t* piece_len) {
  // For k=2, skip is 131070 and piece_len is the smaller of 65535 and len-131070; start is 131070
  // from protocol 31 and 0 before it.
  int64_t skip = (int64_t)k * TOKEN_INSERT_PIECE;
  *piece_len = (int32_t)std::min<int64_t>(TOKEN_INSERT_PIECE, len - skip);
  *start = protocol >= 31 ? (int32_t)skip : 0;
}

// ---- sender ---------------------------------------------------------------------

static void send_plain(int f, int32_t token, read_window* map, int64_t offset, int64_t n) {
  // Each chunk is an int32 length followed by at most TOKEN_CHUNK_SIZE bytes; a matched block then
  // follows as -(token+1), and TOKEN_FLUSH writes no block.
  for (int64_t done = 0; done < n;) {
    int32_t len = (int32_t)std::min<int64_t>(n - done, TOKEN_CHUNK_SIZE);
    write_int32(f, len);
    token_write(f, token_source(map, offset + done, len), (size_t)len);
    done += len;
  }
  if (token != TOKEN_FLUSH) write_int32(f, -(token + 1));
}

// Writes the run that just ended: relative to the previous run's last token
// when that fits in 6 bits, else with the full token.
static void write_run(int f) {
  char b[7];
  int len = 0;
  // step runs from the previous run's last token to this run's first, and count is the number of
  // tokens after the first. For a previous end of 10 and a run 12..15, the output is TK_RUN_REL+2
  // followed by 3 and 0.
  int64_t step = (int64_t)tokens.run_start - tokens.last_run_end;
  int32_t count = tokens.last_token - tokens.run_start;
  if (step >= 0 && step <= TOKEN_REL_MAX) {
    b[len++] = (char)((count ? TK_RUN_REL : TK_REL) + (int)step);
  } else {
    b[len++] = (char)(count ? TK_RUN_LONG : TK_LONG);
    put_int(b + len, tokens.run_start);
    len += 4;
  }
  // The count goes in two little-endian bytes only when nonzero, matching the receiver, which
  // rejects a zero count.
  if (count) {
    b[len++] = (char)(count & 0xFF);
    b[len++] = (char)(count >> 8);
  }
  token_write(f, b, (size_t)len);
  tokens.last_run_end = tokens.last_token;
}

static void send_compressed(const compress_coder* c, int f, int32_t token, read_window* map,
                            int64_t offset, int64_t n, int32_t block_length) {
  token_state& t = tokens;
  // A last_token of TOKEN_END means no file is in progress, so the coder restarts and last_run_end
  // returns to 0, matching the receiver's rx_token reset in RX_INITIAL.
  if (t.last_token == TOKEN_END) {
    c->send_file_start();
    t.last_run_end = 0;
    t.run_start = token;
    t.flush_pending = false;
  } else if (t.last_token == TOKEN_FLUSH) {
    t.run_start = token;
  } else if (n != 0 || (int64_t)token != (int64_t)t.last_token + 1 ||
             (int64_t)token >= (int64_t)t.run_start + TOKEN_RUN_SPAN) {
    write_run(f);
    t.run_start = token;
  }
  t.last_token = token;

  c->send_literal(f, map, offset, n, token);

  if (token == TOKEN_END) {
    char end = (char)TK_END;
    token_write(f, &end, 1);
  } else if (token >= 0 && c->send_block && block_length > 0) {
    c->send_block(map, offset + n, block_length);
  }
}

void emit_token(int f, int32_t token, read_window* map, int64_t offset, int64_t n,
                int32_t block_length) {
  // A negative literal length is treated as no literal data.
  if (n < 0) n = 0;
  const compress_coder* c = coder_for(settings.do_compression);
  if (c)
    send_compressed(c, f, token, map, offset, n, block_length);
  else
    send_plain(f, token, map, offset, n);
}

// ---- receiver -------------------------------------------------------------------

static int32_t block_result(int64_t index, int32_t block_count) {
  // Index 0 maps to -1, so 0 stays free for the end and positive values for data lengths.
  if (index < 0 || index >= block_count)
    token_fail(EXIT_PROTOCOL, "Invalid block index %lld (count=%ld) [%s]\n", (long long)index,
               (long)block_count, role_name());
  return (int32_t)(-(index + 1));
}

static int32_t recv_plain(int f, const char** data, int32_t block_count) {
  token_state& t = tokens;
  // plain_residue holds the bytes of the current chunk not yet returned, so each call returns at
  // most TOKEN_CHUNK_SIZE bytes; a zero length marks the end, and a negative one is a block.
  if (t.plain_residue == 0) {
    int32_t v = read_int32(f);
    if (v == 0) return 0;
    if (v < 0) return block_result(-(int64_t)v - 1, block_count);
    t.plain_residue = v;
  }
  int32_t n = std::min(t.plain_residue, TOKEN_CHUNK_SIZE);
  ensure_recv_area(TOKEN_CHUNK_SIZE);
  token_read(f, t.recv_area, (size_t)n);
  t.plain_residue -= n;
  *data = t.recv_area;
  return n;
}

[[noreturn]] static void bad_token() {
  token_fail(EXIT_PROTOCOL, "invalid token number in compressed stream\n");
}

static int32_t decode_token(int f, int flag, int32_t block_count) {
  token_state& t = tokens;
  int64_t token;
  bool is_run;
  // One bit marks both relative kinds, and the low bits give the step from rx_token, which holds
  // the last token of the previous run.
  if (flag & TK_REL) {  // TK_REL and TK_RUN_REL
    token = (int64_t)t.rx_token + (flag & TOKEN_REL_MAX);
    is_run = (flag & 0xC0) == TK_RUN_REL;
  } else if (flag == TK_LONG || flag == TK_RUN_LONG) {
    token = read_int32(f);
    is_run = flag == TK_RUN_LONG;
  } else {
    bad_token();
  }
  int32_t count = 0;
  if (is_run) {
    unsigned char b[2];
    token_read(f, (char*)b, 2);
    count = b[0] | b[1] << 8;
    if (count == 0) bad_token();
  }
  // The range check runs in int64, so token + count cannot overflow before the comparison.
  if (token < 0 || token + count > TOKEN_MAX) bad_token();
  t.rx_token = (int32_t)token;
  // The run's first token is returned now, and RX_RUNNING returns the remaining count tokens one
  // per call.
  if (count) {
    t.rx_run = count;
    t.rx_state = RX_RUNNING;
  }
  return block_result(token, block_count);
}

static int32_t recv_compressed(const compress_coder* c, int f, const char** data,
                               int32_t block_count) {
  token_state& t = tokens;
  for (;;) {
    switch (t.rx_state) {
      // Reached once per file: at the start and again after TK_END.
      case RX_INITIAL:
        c->recv_file_start();
        t.rx_token = 0;
        t.rx_run = 0;
        t.saved_flag = -1;
        t.rx_state = RX_IDLE;
        break;

      case RX_RUNNING:
        t.rx_token++;
        if (--t.rx_run == 0) t.rx_state = RX_IDLE;
        return block_result(t.rx_token, block_count);

      case RX_DECODING: {
        int32_t got = c->recv_more(data);
        if (got > 0) return got;
        // A coder that produced nothing has used up its chunk.
        t.rx_state = RX_DECODED;
        break;
      }

      default: {  // RX_IDLE, RX_DECODED
        int flag;
        if (t.saved_flag >= 0) {
          flag = t.saved_flag;
          t.saved_flag = -1;
        } else {
          flag = read_byte8(f);
        }
        // A data flag carries a 14-bit length and passes a compressed chunk to the coder through
        // tokens.chunk and chunk_len; no drain happens here, so the stream continues across
        // chunks.
        if ((flag & 0xC0) == TK_DATA) {
          int32_t len = (flag & 0x3F) << 8 | read_byte8(f);
          ensure_chunk_area();
          token_read(f, t.chunk, (size_t)len);
          t.chunk_len = len;
          c->recv_chunk();
          t.rx_state = RX_DECODING;
          break;
        }
        // Before a non-data flag is acted on, any output the coder still holds is drained first.
        // The flag is saved and replayed on a later call, so the token behind it is not lost.
        if (t.rx_state == RX_DECODED) {
          int32_t got = c->recv_drain ? c->recv_drain(data) : 0;
          if (got > 0) {
            t.saved_flag = flag;
            return got;
          }
          t.rx_state = RX_IDLE;
        }
        // Returning to RX_INITIAL makes the next file restart the coder.
        if (flag == TK_END) {
          t.rx_state = RX_INITIAL;
          return 0;
        }
        return decode_token(f, flag, block_count);
      }
    }
  }
}

int32_t read_token(int f, const char** data, int32_t block_count) {
  *data = nullptr;
  const compress_coder* c = coder_for(settings.do_compression);
  int32_t got = c ? recv_compressed(c, f, data, block_count) : recv_plain(f, data, block_count);
  // Blocks and the end marker never leave a stale data pointer.
  if (got <= 0) *data = nullptr;
  return got;
}

void absorb_block(const char* data, int32_t length) {
  const compress_coder* c = coder_for(settings.do_compression);
  // On the receiving side, matched block data goes into the coder's history; the plain form keeps
  // none.
  if (c && c->absorb && length > 0) c->absorb(data, length);
}

// ---- levels ---------------------------------------------------------------------

void settle_compress_level() {
  int kind = settings.do_compression;
  // An out-of-range kind is fatal.
  if (kind < COMPRESS_KIND_NONE || kind >= COMPRESS_CODE_COUNT) {
    msg_printf(LC_ERROR, "%s in %s at line %d\n", "Unknown do_compression value",
               source_relative(__FILE__), __LINE__);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  const compress_coder* c = coder_for(kind);
  if (!c) return;
  int lo = c->level_min, hi = c->level_max, skip = c->level_skip;
  // The level_range hook may override the bounds and the skip level.
  if (c->level_range) c->level_range(&lo, &hi, &skip);

  int level = settings.compress_level;
  // An unset level takes the default, and the coder's off level switches compression off entirely.
  // A level of -1 for zlib kinds or 0 for zstd also means the default; anything else is clamped,
  // so 12 with bounds 1..9 becomes 9.
  if (level == INT32_MOST_NEGATIVE) {
    level = c->level_default;
  } else if (c->has_off_level && level == c->level_off) {
    settings.do_compression = COMPRESS_KIND_NONE;
    return;
  } else if (level == -1 && (kind == COMPRESS_KIND_ZLIB || kind == COMPRESS_KIND_ZLIBX)) {
    level = c->level_default;
  } else if (level == 0 && kind == COMPRESS_KIND_ZSTD) {
    level = c->level_default;
  }
  level = std::clamp(level, lo, hi);
  settings.compress_level = level;
  tokens.skip_level = skip;
  tokens.base_level = tokens.file_level = level;
}

void choose_file_compress_level(const char* name) {
  // Names matching the skip suffixes use skip_level; all others use base_level.
  tokens.file_level =
      tokens.skip_suffixes && name && skip_compress_match(name) ? tokens.skip_level : tokens.base_level;
}

void release_token_coders() {
  // Every coder is released and every buffer freed before the state is reset, so a later settle
  // starts from scratch.
  for (const compress_coder* c : coder_table)
    if (c && c->release) c->release();
  std::free(tokens.send_area);
  std::free(tokens.recv_area);
  std::free(tokens.chunk);
  free_skip_suffixes();
  reset_token_state();
}
