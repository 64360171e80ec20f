// The rolling (weak) checksum: the scalar definition and vector variants for
// x86-64, one of which is picked once per process from what the CPU offers.
#include "src/protocol/checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVO_X86 1
#endif

// Continues the sums over len more bytes: four bytes per step while at least
// five remain, then byte by byte. Bytes count as signed.
static inline void rolling_scalar_part(const uint8_t* buf, size_t len, uint32_t* s1p,
                                       uint32_t* s2p) {
  const int8_t* p = (const int8_t*)buf;
  uint32_t s1 = *s1p, s2 = *s2p;
  size_t i = 0;
  for (; i + 4 < len; i += 4) {
    s2 += 4 * (s1 + (uint32_t)p[i]) + 3 * (uint32_t)p[i + 1] + 2 * (uint32_t)p[i + 2] +
          (uint32_t)p[i + 3];
    s1 += (uint32_t)p[i] + (uint32_t)p[i + 1] + (uint32_t)p[i + 2] + (uint32_t)p[i + 3];
  }
  for (; i < len; i++) {
    s1 += (uint32_t)p[i];
    s2 += s1;
  }
  *s1p = s1;
  *s2p = s2;
}

static inline uint32_t rolling_combine(uint32_t s1, uint32_t s2) {
  return (s1 & 0xFFFF) | (s2 << 16);
}

static bool always_supported() { return true; }

static uint32_t rolling_scalar(const uint8_t* buf, size_t len) {
  uint32_t s1 = 0, s2 = 0;
  rolling_scalar_part(buf, len, &s1, &s2);
  return rolling_combine(s1, s2);
}

#ifdef KORVO_X86
// The vector variants all keep, per lane, three 32-bit accumulators over a
// run of k chunks of n bytes each:
//   sum    - the sum of every byte seen,
//   prefix - the sum of `sum` taken before each chunk was added,
//   weight - the sum of (n - j) * x_j within each chunk.
// After the run, with s1/s2 the sums on entry:
//   s2 += n*k*s1 + n*prefix + weight,  s1 += sum.
// Everything is arithmetic modulo 2^32, so lane wrap-around is harmless.

static inline uint32_t hsum_128(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return (uint32_t)_mm_cvtsi128_si32(v);
}

// Up to three 16-byte pieces left over after the wide loop, folded into the
// scalar sums one piece at a time.
static inline size_t sse2_pieces16(const uint8_t* p, size_t len, uint32_t* s1, uint32_t* s2) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i wlo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i whi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  size_t done = 0;
  for (; len - done >= 16; done += 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)(p + done));
    __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
    __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
    uint32_t w = hsum_128(_mm_add_epi32(_mm_madd_epi16(lo, wlo), _mm_madd_epi16(hi, whi)));
    uint32_t t = hsum_128(_mm_madd_epi16(_mm_add_epi16(lo, hi), ones));
    *s2 += 16 * *s1 + w;
    *s1 += t;
  }
  return done;
}

__attribute__((target("ssse3"))) static inline size_t ssse3_pieces16(const uint8_t* p,
                                                                      size_t len, uint32_t* s1,
                                                                      uint32_t* s2) {
  const __m128i ones8 = _mm_set1_epi8(1);
  const __m128i ones16 = _mm_set1_epi16(1);
  const __m128i wts = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  size_t done = 0;
  for (; len - done >= 16; done += 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)(p + done));
    uint32_t w = hsum_128(_mm_madd_epi16(_mm_maddubs_epi16(wts, v), ones16));
    uint32_t t = hsum_128(_mm_madd_epi16(_mm_maddubs_epi16(ones8, v), ones16));
    *s2 += 16 * *s1 + w;
    *s1 += t;
  }
  return done;
}

// 128-bit, plain SSE2: bytes are sign-extended to 16 bits and multiplied by
// 16-bit weights.
static uint32_t rolling_sse2(const uint8_t* buf, size_t len) {
  uint32_t s1 = 0, s2 = 0;
  size_t chunks = len / 32;
  if (chunks) {
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = _mm_setzero_si128(), prefix = sum, weight = sum;
    const uint8_t* p = buf;
    for (size_t c = 0; c < chunks; c++, p += 32) {
      __m128i a = _mm_loadu_si128((const __m128i*)p);
      __m128i b = _mm_loadu_si128((const __m128i*)(p + 16));
      __m128i x0 = _mm_srai_epi16(_mm_unpacklo_epi8(a, a), 8);
      __m128i x1 = _mm_srai_epi16(_mm_unpackhi_epi8(a, a), 8);
      __m128i x2 = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
      __m128i x3 = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
      prefix = _mm_add_epi32(prefix, sum);
      __m128i t = _mm_add_epi16(_mm_add_epi16(x0, x1), _mm_add_epi16(x2, x3));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(t, ones));
      __m128i u = _mm_add_epi32(_mm_madd_epi16(x0, w0), _mm_madd_epi16(x1, w1));
      __m128i v = _mm_add_epi32(_mm_madd_epi16(x2, w2), _mm_madd_epi16(x3, w3));
      weight = _mm_add_epi32(weight, _mm_add_epi32(u, v));
    }
    s2 = 32 * hsum_128(prefix) + hsum_128(weight);
    s1 = hsum_128(sum);
  }
  size_t done = chunks * 32;
  done += sse2_pieces16(buf + done, len - done, &s1, &s2);
  rolling_scalar_part(buf + done, len - done, &s1, &s2);
  return rolling_combine(s1, s2);
}

// 128-bit with the byte multiply-add (unsigned weights times signed bytes
// into 16-bit pair sums; at most (32+31)*128, so no saturation).
__attribute__((target("ssse3"))) static uint32_t rolling_ssse3(const uint8_t* buf,
                                                                size_t len) {
  uint32_t s1 = 0, s2 = 0;
  size_t chunks = len / 32;
  if (chunks) {
    const __m128i ones8 = _mm_set1_epi8(1);
    const __m128i ones16 = _mm_set1_epi16(1);
    const __m128i wa = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                     18, 17);
    const __m128i wb = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = _mm_setzero_si128(), prefix = sum, weight = sum;
    const uint8_t* p = buf;
    for (size_t c = 0; c < chunks; c++, p += 32) {
      __m128i a = _mm_loadu_si128((const __m128i*)p);
      __m128i b = _mm_loadu_si128((const __m128i*)(p + 16));
      prefix = _mm_add_epi32(prefix, sum);
      __m128i t = _mm_add_epi16(_mm_maddubs_epi16(ones8, a), _mm_maddubs_epi16(ones8, b));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(t, ones16));
      __m128i w = _mm_add_epi16(_mm_maddubs_epi16(wa, a), _mm_maddubs_epi16(wb, b));
      weight = _mm_add_epi32(weight, _mm_madd_epi16(w, ones16));
    }
    s2 = 32 * hsum_128(prefix) + hsum_128(weight);
    s1 = hsum_128(sum);
  }
  size_t done = chunks * 32;
  done += ssse3_pieces16(buf + done, len - done, &s1, &s2);
  rolling_scalar_part(buf + done, len - done, &s1, &s2);
  return rolling_combine(s1, s2);
}

// 256-bit, 64 bytes per step; the largest 16-bit pair sum is (64+63)*128 plus
// (32+31)*128, still below 2^15. The accumulators stay in registers (nothing
// 256-bit is passed or spilled, which some Windows toolchains misalign).
__attribute__((target("avx2"))) static uint32_t rolling_avx2(const uint8_t* buf, size_t len) {
  uint32_t s1 = 0, s2 = 0;
  size_t chunks = len / 64;
  if (chunks) {
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m256i wa = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51,
                                        50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37,
                                        36, 35, 34, 33);
    const __m256i wb = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                        18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                        2, 1);
    __m256i sum = _mm256_setzero_si256(), prefix = sum, weight = sum;
    const uint8_t* p = buf;
    for (size_t c = 0; c < chunks; c++, p += 64) {
      __m256i a = _mm256_loadu_si256((const __m256i*)p);
      __m256i b = _mm256_loadu_si256((const __m256i*)(p + 32));
      prefix = _mm256_add_epi32(prefix, sum);
      __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(ones8, a), _mm256_maddubs_epi16(ones8, b));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(t, ones16));
      __m256i w = _mm256_add_epi16(_mm256_maddubs_epi16(wa, a), _mm256_maddubs_epi16(wb, b));
      weight = _mm256_add_epi32(weight, _mm256_madd_epi16(w, ones16));
    }
    __m128i pr = _mm_add_epi32(_mm256_castsi256_si128(prefix), _mm256_extracti128_si256(prefix, 1));
    __m128i we = _mm_add_epi32(_mm256_castsi256_si128(weight), _mm256_extracti128_si256(weight, 1));
    __m128i su = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s2 = 64 * hsum_128(pr) + hsum_128(we);
    s1 = hsum_128(su);
    _mm256_zeroupper();
  }
  size_t done = chunks * 64;
  done += ssse3_pieces16(buf + done, len - done, &s1, &s2);
  rolling_scalar_part(buf + done, len - done, &s1, &s2);
  return rolling_combine(s1, s2);
}

static bool have_ssse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
static bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// Widest first; the first supported one is used.
const rolling_variant rolling_variants[] = {
    {"scalar", always_supported, rolling_scalar},
#ifdef KORVO_X86
    {"sse2", always_supported, rolling_sse2},
    {"ssse3", have_ssse3, rolling_ssse3},
    {"avx2", have_avx2, rolling_avx2},
#endif
};
const int ROLLING_VARIANT_COUNT = (int)(sizeof rolling_variants / sizeof rolling_variants[0]);

static const rolling_variant* rolling_chosen = nullptr;

static const rolling_variant* rolling_pick() {
  for (int i = ROLLING_VARIANT_COUNT - 1; i >= 0; i--)
    if (rolling_variants[i].supported()) return &rolling_variants[i];
  return &rolling_variants[0];
}

uint32_t rolling_checksum(const void* buf, size_t len) {
  if (!rolling_chosen) rolling_chosen = rolling_pick();
  return rolling_chosen->sum((const uint8_t*)buf, len);
}

const char* rolling_variant_in_use() {
  if (!rolling_chosen) rolling_chosen = rolling_pick();
  return rolling_chosen->name;
}
