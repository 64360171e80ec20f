// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_LEN = 16;

// Same layout as md4_ctx: byte_count totals every byte given to md5_update, and residue holds up
// to 63 bytes waiting for a full chunk.
struct md5_ctx {
  uint32_t state[4];
  uint64_t byte_count;
  uint8_t residue[64];
  uint32_t residue_len;
};

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
void md5_finish(md5_ctx* ctx, uint8_t out[MD5_DIGEST_LEN]);
// One-shot digest.
void md5_digest(const void* data, size_t len, uint8_t out[MD5_DIGEST_LEN]);
