// The coders of the compressed token form, one record per compression kind,
// and the byte helpers they share with the token stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/delta/token_state.h"
#include "src/protocol/choice_lists.h"
#include "src/util/exit.h"
#include "src/util/log.h"

// A fatal stream or library problem: the message, then the exit path at the
// caller's place.
#define token_fail(code, ...)          \
  do {                                 \
    msg_printf(LC_ERROR, __VA_ARGS__); \
    exit_cleanup(code);                \
  } while (0)

struct compress_coder {
  int code;
  const char* name;
  int level_min, level_max, level_default;
  bool has_off_level;  // a level that switches compression off
  int level_off;
  int level_skip;  // level for files whose compression is skipped
  // Overrides the range above with the library's (zstd).
  void (*level_range)(int* lo, int* hi, int* skip);

  // Sender. send_literal also runs a pending flush when token is not
  // TOKEN_FLUSH; send_block is null when matched data needs no step.
  void (*send_file_start)();
  void (*send_literal)(int f, read_window* map, int64_t offset, int64_t n, int32_t token);
  void (*send_block)(read_window* map, int64_t offset, int32_t len);

  // Receiver. recv_chunk takes tokens.chunk; recv_more returns decoded bytes
  // and moves to RX_DECODED once the chunk is used up; recv_drain (may be
  // null) returns output the decoder still holds when a non-data flag follows.
  void (*recv_file_start)();
  void (*recv_chunk)();
  int32_t (*recv_more)(const char** data);
  int32_t (*recv_drain)(const char** data);
  void (*absorb)(const char* data, int32_t len);

  void (*release)();
};

extern const compress_coder zlib_coder;
extern const compress_coder zlibx_coder;
extern const compress_coder lz4_coder;
extern const compress_coder zstd_coder;

// Frees the skip-compress suffix tree.
void free_skip_suffixes();

// Byte helpers over the installed hooks (or the protocol engine).
void token_write(int f, const char* buf, size_t len);
void token_read(int f, char* buf, size_t len);
const char* token_source(read_window* map, int64_t offset, int32_t len);
int token_protocol();

// Writes area[2 .. 2+len) as one TK_DATA chunk (the header goes into area[0..1]).
void send_data_chunk(int f, char* area, int32_t len);

// Buffers of the given size, kept for the run (grown when needed).
void ensure_send_area(size_t size);
void ensure_recv_area(size_t size);
void ensure_chunk_area();

// Which history pieces of a matched block of len bytes reach the zlib window:
// pieces first_piece .. piece_count-1 (see zlib insertion).
struct insert_plan {
  int32_t piece_count;
  int32_t first_piece;
};
insert_plan plan_insert(int32_t len);
// Start and length of piece k of a block of len bytes at this protocol.
void insert_piece(int32_t len, int32_t k, int protocol, int32_t* start, int32_t* piece_len);
