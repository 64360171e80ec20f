// MD4 message digest (RFC 1320).
#include "lib/md4.h"

#include <cstring>

static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
static inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + x[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + x[k] + 0x6ED9EBA1u, s)

static void md4_compress(uint32_t st[4], const uint8_t* p, size_t chunks) {
  for (; chunks; chunks--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 16; i += 4) {
      MD4_R1(a, b, c, d, i, 3);
      MD4_R1(d, a, b, c, i + 1, 7);
      MD4_R1(c, d, a, b, i + 2, 11);
      MD4_R1(b, c, d, a, i + 3, 19);
    }
    for (int i = 0; i < 4; i++) {
      MD4_R2(a, b, c, d, i, 3);
      MD4_R2(d, a, b, c, i + 4, 5);
      MD4_R2(c, d, a, b, i + 8, 9);
      MD4_R2(b, c, d, a, i + 12, 13);
    }
    static const int order[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; j++) {
      int i = order[j];
      MD4_R3(a, b, c, d, i, 3);
      MD4_R3(d, a, b, c, i + 8, 9);
      MD4_R3(c, d, a, b, i + 4, 11);
      MD4_R3(b, c, d, a, i + 12, 15);
    }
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

void md4_finish(md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN], bool short_bit_count) {
  uint8_t tail[128];
  uint32_t n = ctx->residue_len;
  std::memcpy(tail, ctx->residue, n);
  tail[n] = 0x80;
  uint32_t total = n + 1 + 8 <= 64 ? 64 : 128;
  std::memset(tail + n + 1, 0, total - n - 1);
  uint64_t bits = ctx->byte_count << 3;
  store_le32(tail + total - 8, (uint32_t)bits);
  store_le32(tail + total - 4, short_bit_count ? 0 : (uint32_t)(bits >> 32));
  md4_compress(ctx->state, tail, total / 64);
  ctx->residue_len = 0;
  md4_chaining_value(ctx, out);
}

void md4_chaining_value(const md4_ctx* ctx, uint8_t out[MD4_DIGEST_LEN]) {
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, ctx->state[i]);
}

void md4_digest(const void* data, size_t len, uint8_t out[MD4_DIGEST_LEN]) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data, len);
  md4_finish(&ctx, out);
}
