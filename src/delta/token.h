// The token stream that carries one file's delta from sender to receiver:
// literal runs, references to basis blocks and the end token, either as plain
// integers and bytes or in the compressed form of the negotiated kind.
#pragma once

#include <cstdint>

#include "src/delta/token_state.h"

// Sender: the literal run of n bytes at offset in map that precedes token,
// then the token itself (a block index, TOKEN_END, or TOKEN_FLUSH for the
// literal data alone). block_length is the referenced block's length; the
// block follows the run in the source.
void emit_token(int f, int32_t token, read_window* map, int64_t offset, int64_t n,
                int32_t block_length);

// Receiver: a positive count of literal bytes (data points at them, valid
// until the next call or absorb_block), 0 at the end of the file, or -(i+1)
// for block i.
// A block index at or beyond block_count ends the run.
int32_t read_token(int f, const char** data, int32_t block_count);

// Receiver: a matched block just copied from the basis; keeps the zlib
// decoder's history equal to the sender's.
void absorb_block(const char* data, int32_t length);

// At negotiation: settles --compress-level for the chosen kind (and may
// switch compression off).
void settle_compress_level();

// Sender, first file: builds the skip-compress suffix set and the level for
// files that are not skipped.
void init_skip_compress();
// Whether the file name ends in a suffix of the skip set.
bool skip_compress_match(const char* name);
// Sender, before a file's first token: picks the zlib kinds' level for it.
void choose_file_compress_level(const char* name);

// The built-in "dont compress" list.
extern const char* const DONT_COMPRESS_DEFAULT;

// Frees every coder object and buffer and puts the state back to defaults
// (the hooks stay).
void release_token_coders();
