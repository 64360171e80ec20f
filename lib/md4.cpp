// MD4 message digest (RFC 1320).
#include "lib/md4.h"

#include <cstring>

// Callers pass shift counts from 3 to 19 only, so neither shift reaches 32 bits.
static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Reads byte 0 as the lowest bits, so the result does not depend on host byte order: bytes 01 02
// 03 04 give 0x04030201.
static inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// F takes each bit from y where x has a 1 and from z where it has a 0; G gives the majority of the
// three bits; H gives their parity.
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// The step macros read the message words from a local array named x, so they only work inside
// md4_compress; round 1 adds no constant, while rounds 2 and 3 each add their own fixed one.
#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + x[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + x[k] + 0x6ED9EBA1u, s)

// Folds chunks consecutive 64-byte blocks at p into st, one after another; a count of zero leaves
// st untouched.
static void md4_compress(uint32_t st[4], const uint8_t* p, size_t chunks) {
  for (; chunks; chunks--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    // Rotating the argument order a,b,c,d then d,a,b,c lets each step update a different working
    // word without copying; round 1 takes message words 0 to 15 in order.
    MD4_R1(a, b, c, d, 0, 3);
    MD4_R1(d, a, b, c, 1, 7);
    MD4_R1(c, d, a, b, 2, 11);
    MD4_R1(b, c, d, a, 3, 19);
    MD4_R1(a, b, c, d, 4, 3);
    MD4_R1(d, a, b, c, 5, 7);
    MD4_R1(c, d, a, b, 6, 11);
    MD4_R1(b, c, d, a, 7, 19);
    MD4_R1(a, b, c, d, 8, 3);
    MD4_R1(d, a, b, c, 9, 7);
    MD4_R1(c, d, a, b, 10, 11);
    MD4_R1(b, c, d, a, 11, 19);
    MD4_R1(a, b, c, d, 12, 3);
    MD4_R1(d, a, b, c, 13, 7);
    MD4_R1(c, d, a, b, 14, 11);
    MD4_R1(b, c, d, a, 15, 19);
    // Round 2 takes the words by column: 0,4,8,12, then 1,5,9,13, and so on.
    MD4_R2(a, b, c, d, 0, 3);
    MD4_R2(d, a, b, c, 4, 5);
    MD4_R2(c, d, a, b, 8, 9);
    MD4_R2(b, c, d, a, 12, 13);
    MD4_R2(a, b, c, d, 1, 3);
    MD4_R2(d, a, b, c, 5, 5);
    MD4_R2(c, d, a, b, 9, 9);
    MD4_R2(b, c, d, a, 13, 13);
    MD4_R2(a, b, c, d, 2, 3);
    MD4_R2(d, a, b, c, 6, 5);
    MD4_R2(c, d, a, b, 10, 9);
    MD4_R2(b, c, d, a, 14, 13);
    MD4_R2(a, b, c, d, 3, 3);
    MD4_R2(d, a, b, c, 7, 5);
    MD4_R2(c, d, a, b, 11, 9);
    MD4_R2(b, c, d, a, 15, 13);
    // Round 3 takes the words in the order 0,8,4,12,2,10,6,14,1,9,5,13,3,11,7,15.
    MD4_R3(a, b, c, d, 0, 3);
    MD4_R3(d, a, b, c, 8, 9);
    MD4_R3(c, d, a, b, 4, 11);
    MD4_R3(b, c, d, a, 12, 15);
    MD4_R3(a, b, c, d, 2, 3);
    MD4_R3(d, a, b, c, 10, 9);
    MD4_R3(c, d, a, b, 6, 11);
    MD4_R3(b, c, d, a, 14, 15);
    MD4_R3(a, b, c, d, 1, 3);
    MD4_R3(d, a, b, c, 9, 9);
    MD4_R3(c, d, a, b, 5, 11);
    MD4_R3(b, c, d, a, 13, 15);
    MD4_R3(a, b, c, d, 3, 3);
    MD4_R3(d, a, b, c, 11, 9);
    MD4_R3(c, d, a, b, 7, 11);
    MD4_R3(b, c, d, a, 15, 15);
    // Adding the working words back onto st makes each chunk's output the starting value for the
    // next chunk.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
  }
}

void md4_init(md4_ctx* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->byte_count = 0;
  ctx->residue_len = 0;
}

// With 60 bytes already in residue and len 10, it takes 4 bytes to fill residue, compresses it,
// and stores the remaining 6 as the new residue.
void md4_update(md4_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  ctx->byte_count += len;
  if (ctx->residue_len) {
    size_t take = 64 - ctx->residue_len;
    if (take > len) take = len;
    std::memcpy(ctx->residue + ctx->residue_len, p, take);
    ctx->residue_len += (uint32_t)take;
    p += take;
    len -= take;
    if (ctx->residue_len < 64) return;
    md4_compress(ctx->state, ctx->residue, 1);
    ctx->residue_len = 0;
  }
  // With len 150, two chunks are compressed in place, p moves on 128 bytes, and 22 bytes remain.
  if (len >= 64) {
    md4_compress(ctx->state, p, len / 64);
    p += len & ~(size_t)63;
    len &= 63;
  }
  if (len) {
    std::memcpy(ctx->residue, p, len);
    ctx->residue_len = (uint32_t)len;
  }
}

// The 0x80 byte, zeros and an 8-byte bit count must fit after the residue: 55 bytes give one
// 64-byte tail, while 56 bytes give 128.
void md4_finish(md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN], bool short_bit_count) {
  uint8_t tail[128];
  uint32_t n = ctx->residue_len;
  std::memcpy(tail, ctx->residue, n);
  tail[n] = 0x80;
  uint32_t total = n + 1 + 8 <= 64 ? 64 : 128;
  std::memset(tail + n + 1, 0, total - n - 1);
  uint64_t bits = ctx->byte_count << 3;
  store_le32(tail + total - 8, (uint32_t)bits);
  // With short_bit_count the high word is zero, so the result only differs from the full form once
  // the count passes 2^32 bits.
  store_le32(tail + total - 4, short_bit_count ? 0 : (uint32_t)(bits >> 32));
  md4_compress(ctx->state, tail, total / 64);
  // The state now holds the digest, so the context needs md4_init before it can hash another
  // message.
  ctx->residue_len = 0;
  md4_chaining_value(ctx, out);
}

// After md4_finish this is the digest; before it, it is the raw state after the full chunks only,
// since residue bytes are not yet included.
void md4_chaining_value(const md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN]) {
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, ctx->state[i]);
}

void md4_digest(const void* data, size_t len, uint8_t out[MD4_DIGEST_LEN]) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data, len);
  md4_finish(&ctx, out);
}
