// Process-wide state of the token layer: the settled per-file level, the
// skip-compress suffix set, the byte hooks the coder writes and reads
// through, and the bookkeeping of both directions with their coder objects.
#pragma once

#include <cstddef>
#include <cstdint>

// Compression kinds by their negotiated type code.
enum compress_kind : int {
  COMPRESS_NONE = 0,
  COMPRESS_ZLIB = 1,
  COMPRESS_ZLIBX = 2,
  COMPRESS_LZ4 = 3,
  COMPRESS_ZSTD = 4,
};

// Token values handed between the matcher and the token layer besides block
// indexes (0 and up).
constexpr int32_t TOKEN_END = -1;
constexpr int32_t TOKEN_FLUSH = -2;
// The largest block index the compressed form can carry.
constexpr int64_t TOKEN_MAX = 2147483646;

// Flag bytes of the compressed form.
enum token_flag : int {
  TK_END = 0x00,
  TK_LONG = 0x20,
  TK_RUN_LONG = 0x21,
  TK_DATA = 0x40,
  TK_REL = 0x80,
  TK_RUN_REL = 0xC0,
};

constexpr int32_t TOKEN_CHUNK_SIZE = 32768;      // literal pieces, plain and fed to coders
constexpr int32_t TOKEN_MAX_DATA_COUNT = 16383;  // bytes in one TK_DATA chunk
constexpr int32_t TOKEN_REL_MAX = 63;            // largest step of the relative forms
constexpr int32_t TOKEN_RUN_SPAN = 65536;        // a run covers fewer tokens than this
constexpr int32_t TOKEN_ZLIB_AREA = 32816;       // inflate output and zstd send area
constexpr int32_t TOKEN_INSERT_PIECE = 65535;    // matched data goes into zlib history in these
constexpr int32_t TOKEN_ZLIB_WINDOW = 32768;     // history both zlib ends keep
constexpr int TOKEN_SUFFIX_MAX = 32;             // skip-compress words are cut to this

// Receiver states of the compressed form.
enum token_rx_state : int {
  RX_INITIAL = 0,   // before a file: the decoder is set up or reset
  RX_IDLE = 1,      // between tokens
  RX_RUNNING = 2,   // handing out the tokens of a run
  RX_DECODING = 3,  // a data chunk is being decoded
  RX_DECODED = 4,   // a chunk is used up; output may still be held by the decoder
};

// The sender's view of its source file (the read window).
struct read_window;

// Where the coder's bytes go and come from. Unset hooks mean the protocol
// engine's buffered writer and reader and the read window; tests install
// in-memory ones. read_bytes delivers exactly len bytes or ends the run.
struct token_stream_hooks {
  void (*write_bytes)(int f, const char* buf, size_t len) = nullptr;
  void (*read_bytes)(int f, char* buf, size_t len) = nullptr;
  // len bytes of the source at offset, valid until the next call.
  const char* (*map_bytes)(read_window* map, int64_t offset, int32_t len) = nullptr;
  // The negotiated protocol version (matched-data insertion differs below 31).
  int (*protocol)() = nullptr;
  // The daemon module's "dont compress" list; null means the built-in default.
  const char* (*dont_compress)() = nullptr;
};

// One node of the skip-compress suffix tree.
struct suffix_node {
  char ch;
  bool word_end;
  suffix_node* child;
  suffix_node* sibling;  // ascending by ch
};

// Opaque library objects.
struct z_stream_s;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

struct token_state {
  token_stream_hooks io;

  // Levels settled at negotiation and by init_skip_compress.
  int base_level = -1;  // zlib kinds: level for files that are not skipped
  int file_level = -1;  // zlib kinds: level for the current file
  int skip_level = 0;   // the kind's minimum level, for skipped files
  bool skip_ready = false;
  suffix_node* skip_suffixes = nullptr;

  // Sender bookkeeping for the current file.
  int32_t last_token = TOKEN_END;  // TOKEN_END marks the start of a file
  int32_t run_start = 0;
  int32_t last_run_end = 0;
  bool flush_pending = false;  // a TOKEN_FLUSH fed data that is not yet flushed
  char* send_area = nullptr;   // 2 header bytes + chunk area
  size_t send_area_size = 0;
  z_stream_s* deflater = nullptr;
  int deflater_level = -1;
  ZSTD_CCtx_s* zstd_out = nullptr;

  // Receiver bookkeeping.
  int rx_state = RX_INITIAL;
  int saved_flag = -1;       // a flag read before held-back output was returned
  int32_t rx_token = 0;      // the last token received in this file
  int32_t rx_run = 0;        // tokens left in the current run
  int32_t plain_residue = 0; // literal bytes still to read in the plain form
  char* chunk = nullptr;     // one received TK_DATA chunk
  int32_t chunk_len = 0;
  char* recv_area = nullptr; // decoded output handed to the caller
  size_t recv_area_size = 0;
  int32_t recv_ready = 0;    // lz4: decoded bytes waiting in recv_area
  size_t chunk_pos = 0;      // zstd: bytes of the chunk consumed
  bool recv_area_filled = false;  // zstd: the last call filled the area
  z_stream_s* inflater = nullptr;
  ZSTD_DCtx_s* zstd_in = nullptr;
};

extern token_state tokens;

// Back to defaults, keeping the installed hooks. Library objects are not
// released here (release_token_coders does that).
void reset_token_state();
