// MD5 message digest (RFC 1321).
#include "lib/md5.h"

#include <cstring>

// Callers pass shift counts from 4 to 23 only, so neither shift reaches 32 bits.
static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Byte 0 lands in the lowest bits whatever the host order: bytes 01 02 03 04 give 0x04030201.
static inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// The sine-derived constants T[1..64] of RFC 1321.
static const uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Unlike the MD4 step, the rotated sum is added to b; i is the step number 0 to 63 and selects the
// matching entry of md5_t, and x must be the local message word array.
#define MD5_STEP(f, a, b, c, d, k, s, i) a = b + rotl(a + f(b, c, d) + x[k] + md5_t[i], s)
// For each bit, takes y where x is 1 and z where x is 0, written with one fewer operation than the
// and-or form.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// For each bit, takes x where z is 1 and y where z is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each of the chunks consecutive 64-byte blocks at p runs 64 steps and is then added back onto st;
// zero chunks changes nothing.
static void md5_compress(uint32_t st[4], const uint8_t* p, size_t chunks) {
  for (; chunks; chunks--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    // Round 1 takes message words 0 to 15 in order, with shifts 7, 12, 17 and 22 repeating.
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0);
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 1);
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 2);
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 3);
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 4);
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 5);
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 6);
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 7);
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 8);
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 9);
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 10);
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 11);
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 12);
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 13);
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 14);
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 15);
    // Round 2 takes word (1 + 5i) mod 16: 1, 6, 11, 0, 5 and so on, with shifts 5, 9, 14 and 20.
    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 16);
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 17);
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 18);
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 19);
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 20);
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 21);
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 22);
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 23);
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 24);
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 25);
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 26);
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 27);
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 28);
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 29);
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 30);
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 31);
    // Round 3 takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1 and so on, with shifts 4, 11, 16 and 23.
    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 32);
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 33);
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 34);
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 35);
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 36);
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 37);
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 38);
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 39);
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 40);
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 41);
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 42);
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 43);
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 44);
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 45);
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 46);
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 47);
    // Round 4 takes word 7i mod 16: 0, 7, 14, 5, 12 and so on, with shifts 6, 10, 15 and 21.
    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 48);
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 49);
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 50);
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 51);
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 52);
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 53);
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 54);
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 55);
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 56);
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 57);
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 58);
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 59);
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 60);
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 61);
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 62);
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 63);
    // This feed-forward makes each chunk's result the starting state for the next chunk.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
  }
}

// Resets the byte count and residue too, so a context that has been finished can be used again
// after this call.
void md5_init(md5_ctx* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->byte_count = 0;
  ctx->residue_len = 0;
}

// The residue is topped up first, so bytes keep their order across calls; for example, 60 buffered
// bytes plus 10 new ones give one compressed chunk and 6 bytes left in residue.
void md5_update(md5_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  ctx->byte_count += len;
  if (ctx->residue_len) {
    size_t take = 64 - ctx->residue_len;
    if (take > len) take = len;
    std::memcpy(ctx->residue + ctx->residue_len, p, take);
    ctx->residue_len += (uint32_t)take;
    p += take;
    len -= take;
    // If residue is still short of 64, all the input went into it, since take was capped at len.
    if (ctx->residue_len < 64) return;
    md5_compress(ctx->state, ctx->residue, 1);
    ctx->residue_len = 0;
  }
  if (len >= 64) {
    md5_compress(ctx->state, p, len / 64);
    // len & ~63 is the largest multiple of 64 not above len: for 150 that is 128, leaving 22
    // bytes.
    p += len & ~(size_t)63;
    len &= 63;
  }
  if (len) {
    std::memcpy(ctx->residue, p, len);
    ctx->residue_len = (uint32_t)len;
  }
}

// An empty message has a 0-byte residue, so the tail is 0x80, 55 zero bytes and an 8-byte count of
// zero, all in one chunk.
void md5_finish(md5_ctx* ctx, uint8_t out[MD5_DIGEST_LEN]) {
  uint8_t tail[128];
  uint32_t n = ctx->residue_len;
  std::memcpy(tail, ctx->residue, n);
  tail[n] = 0x80;
  // A residue of 55 bytes or fewer leaves room for 0x80 and the 8-byte count in one chunk; 56 to
  // 63 bytes need a second chunk.
  uint32_t total = n + 1 + 8 <= 64 ? 64 : 128;
  std::memset(tail + n + 1, 0, total - n - 1);
  // The shift keeps the bit count modulo 2^64, and both of its words are always written.
  uint64_t bits = ctx->byte_count << 3;
  store_le32(tail + total - 8, (uint32_t)bits);
  store_le32(tail + total - 4, (uint32_t)(bits >> 32));
  md5_compress(ctx->state, tail, total / 64);
  ctx->residue_len = 0;
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, ctx->state[i]);
}

void md5_digest(const void* data, size_t len, uint8_t out[MD5_DIGEST_LEN]) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  md5_finish(&ctx, out);
}
