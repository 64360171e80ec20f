// MD4 message digest (RFC 1320) with the length-field variant older peers use.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD4_DIGEST_LEN = 16;
constexpr int MD4_CHUNK_LEN = 64;

struct md4_ctx {
  uint32_t state[4];
  uint64_t byte_count;      // bytes hashed through md4_update
  uint8_t residue[64];      // bytes waiting for a full chunk
  uint32_t residue_len;
};

void md4_init(md4_ctx* ctx);
// Buffers partial chunks; runs the compression over every full 64 bytes.
void md4_update(md4_ctx* ctx, const void* data, size_t len);
// Pads the residue and writes the digest. With short_bit_count only the low
// 32 bits of the bit count are written and the high word stays zero.
void md4_finish(md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN], bool short_bit_count = false);
// The chaining value as it stands, without padding.
void md4_chaining_value(const md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN]);
// One-shot RFC digest.
void md4_digest(const void* data, size_t len, uint8_t out[MD4_DIGEST_LEN]);
