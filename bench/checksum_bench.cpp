// Checksum throughput: every rolling-sum variant and the block digests at
// typical block sizes, each next to the memory read bandwidth of the same
// buffer measured in the same run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <immintrin.h>

#include "src/protocol/checksum.h"

namespace {

// 256 << 20 is 256 MiB. It is always timed with a min_bytes of 0, so each pass over it is a single
// call.
constexpr size_t BIG_BUFFER = 256u << 20;  // well past the caches
// 256 << 10 is 256 KiB. It is timed with a min_bytes of 64 MiB, so best_rate repeats it (64 MiB +
// 256 KiB - 1) / 256 KiB = 256 times per pass, and the buffer stays cached between calls.
constexpr size_t SMALL_BUFFER = 256u << 10;  // one read window, cache-resident
// Each measurement keeps the fastest of this many passes, so one pass slowed by other load does
// not lower the figure.
constexpr int RUNS = 5;

// Every timed lambda stores its result here; the volatile write keeps the compiler from dropping
// the summing work as unused.
volatile uint64_t sink;

double now_seconds() {
  using clock = std::chrono::steady_clock;
  // Reads the steady clock, which does not jump with wall-clock changes; only differences between
  // two calls are used.
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Best of RUNS passes, in GB/s. fn processes `bytes` bytes per call; calls
// repeats so that one pass covers at least min_bytes.
template <typename F>
double best_rate(size_t bytes, size_t min_bytes, F fn) {
  // Ceiling division: bytes 700 with min_bytes 1000 gives (1000 + 699) / 700 = 2 calls, covering
  // 1400 bytes. A min_bytes of 0 always takes the first branch.
  size_t repeats = bytes >= min_bytes ? 1 : (min_bytes + bytes - 1) / bytes;
  double best = 0;
  for (int r = 0; r < RUNS; r++) {
    double t0 = now_seconds();
    for (size_t i = 0; i < repeats; i++) fn();
    double t = now_seconds() - t0;
    // Counts every repeat in decimal GB: 256 KiB times 256 repeats in 0.01 s is 67108864 / 0.01 /
    // 1e9, about 6.71 GB/s.
    double rate = (double)bytes * (double)repeats / t / 1e9;
    if (rate > best) best = rate;
  }
  return best;
}

// The raw reference: add up the buffer as 64-bit words, four 256-bit
// accumulators wide when the CPU has AVX2 so that the loads, not the adds,
// set the pace.
__attribute__((target("avx2"))) uint64_t word_sum_avx2(const uint8_t* buf, size_t len) {
  // Four independent accumulators: each add waits only on its own previous value, so the four
  // chains proceed side by side.
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = 0;
  // Steps 128 bytes, four 32-byte unaligned loads; bytes after the last whole 128-byte group are
  // not read.
  for (; i + 128 <= len; i += 128) {
    a = _mm256_add_epi64(a, _mm256_loadu_si256((const __m256i*)(buf + i)));
    b = _mm256_add_epi64(b, _mm256_loadu_si256((const __m256i*)(buf + i + 32)));
    c = _mm256_add_epi64(c, _mm256_loadu_si256((const __m256i*)(buf + i + 64)));
    d = _mm256_add_epi64(d, _mm256_loadu_si256((const __m256i*)(buf + i + 96)));
  }
  // The four vectors fold into one, then its four 64-bit lanes are added; the result wraps modulo
  // 2^64 and only ever goes to sink.
  __m256i t = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  uint64_t lanes[4];
  _mm256_storeu_si256((__m256i*)lanes, t);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

uint64_t word_sum_plain(const uint8_t* buf, size_t len) {
  const uint64_t* w = (const uint64_t*)buf;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  // Steps over whole words, len / 8, four at a time: len 700 gives 87 words, of which words 0 to
  // 83 are added.
  for (size_t i = 0; i + 4 <= len / 8; i += 4) {
    a += w[i];
    b += w[i + 1];
    c += w[i + 2];
    d += w[i + 3];
  }
  return a + b + c + d;
}

double read_bandwidth(const uint8_t* buf, size_t len, size_t min_bytes) {
  // Checked once per measurement, outside the timed lambda, so the timed loop pays only the
  // branch.
  bool avx2 = __builtin_cpu_supports("avx2");
  return best_rate(len, min_bytes, [&] {
    sink = avx2 ? word_sum_avx2(buf, len) : word_sum_plain(buf, len);
  });
}

// Times one sum call per whole block. At 256 MiB and block 700 that is 383479 calls, which leave a
// 156-byte tail unsummed.
double rolling_rate(uint32_t (*sum)(const uint8_t*, size_t), const uint8_t* buf, size_t len,
                    size_t block, size_t min_bytes) {
  return best_rate(len, min_bytes, [&] {
    uint32_t acc = 0;
    // Adding every block's result into acc, which ends in sink, keeps each call's result in use.
    for (size_t off = 0; off + block <= len; off += block) acc += sum(buf + off, block);
    sink = acc;
  });
}

double digest_rate(const uint8_t* buf, size_t len, size_t block, size_t min_bytes) {
  return best_rate(len, min_bytes, [&] {
    uint8_t out[MAX_DIGEST_LEN];
    uint64_t acc = 0;
    for (size_t off = 0; off + block <= len; off += block) {
      block_digest(buf + off, block, out);
      // Only the first digest byte feeds acc, which is enough to keep each call's output used.
      acc += out[0];
    }
    sink = acc;
  });
}

}  // namespace

int main() {
  std::vector<uint8_t> storage(BIG_BUFFER + 64);
  uint8_t* big = storage.data();
  // A fixed seed gives the same pseudo-random contents on every run, so rates from different runs
  // compare.
  std::mt19937_64 rng(42);
  // Writes 8 bytes at a time through memcpy rather than a 64-bit store through a cast byte
  // pointer.
  for (size_t i = 0; i + 8 <= BIG_BUFFER; i += 8) {
    uint64_t v = rng();
    std::memcpy(big + i, &v, 8);
  }
  // Aliases the start of big, so the cache reference and the cache rows read the same bytes.
  const uint8_t* small = big;  // the first 256 KiB, kept hot by repetition

  double ram_ref = read_bandwidth(big, BIG_BUFFER, 0);
  // Uses the same 64 MiB min_bytes as the small-buffer rolling rows, so each percentage compares
  // equal repetition.
  double cache_ref = read_bandwidth(small, SMALL_BUFFER, 64u << 20);
  std::printf("reference (64-bit word sum): memory, %d MiB buffer %.2f GB/s; "
              "cache, 256 KiB buffer %.2f GB/s\n",
              (int)(BIG_BUFFER >> 20), ram_ref, cache_ref);
  std::printf("rolling checksum in use: %s\n\n", rolling_variant_in_use());

  const size_t rolling_blocks[] = {700, 8192, 131072};
  std::printf("rolling checksum (GB/s; %% of the reference for the same buffer)\n");
  std::printf("%-8s %8s %26s %26s\n", "variant", "block", "memory (256 MiB)",
              "cache (256 KiB)");
  for (int v = 0; v < ROLLING_VARIANT_COUNT; v++) {
    const rolling_variant& rv = rolling_variants[v];
    // A variant the CPU cannot run prints one line, and its sum function is never called.
    if (!rv.supported()) {
      std::printf("%-8s (not supported by this CPU)\n", rv.name);
      continue;
    }
    for (size_t block : rolling_blocks) {
      double big_rate = rolling_rate(rv.sum, big, BIG_BUFFER, block, 0);
      double small_rate = rolling_rate(rv.sum, small, SMALL_BUFFER, block, 64u << 20);
      // Example: a row at 9.00 GB/s against a 12.00 GB/s reference prints 75.0% of 12.00.
      std::printf("%-8s %8zu %12.2f (%5.1f%% of %5.2f) %12.2f (%5.1f%% of %5.2f)\n", rv.name,
                  block, big_rate, 100 * big_rate / ram_ref, ram_ref, small_rate,
                  100 * small_rate / cache_ref, cache_ref);
    }
  }

  struct algo {
    const char* name;
    int type;
  };
  const algo algos[] = {{"md5", DIGEST_MD5},
                        {"md4", DIGEST_MD4},
                        {"xxh3", DIGEST_XXH3_64},
                        {"xxh128", DIGEST_XXH3_128}};
  const size_t digest_blocks[] = {700, 2048, 8192, 32768, 131072};
  // Digests are far below memory speed; a 64 MiB slice keeps the run short.
  const size_t digest_len = 64u << 20;
  // The reference covers the same 64 MiB slice the digests read.
  double slice_ref = read_bandwidth(big, digest_len, 0);
  std::printf("\nblock digests over %d MiB, seed 12345 (GB/s; reference %.2f GB/s)\n",
              (int)(digest_len >> 20), slice_ref);
  std::printf("%-8s", "algo");
  for (size_t b : digest_blocks) std::printf(" %16zu", b);
  std::printf("\n");
  static choice_item entries[4];
  // The seed and protocol are set once for all four rows; only the transfer entry changes per row.
  checksums.seed = 12345;
  checksums.protocol = 31;
  for (int a = 0; a < 4; a++) {
    entries[a] = {algos[a].type, algos[a].name, nullptr};
    // Points checksums.xfer_entry at this row's entry before any of its timings start.
    checksums.xfer_entry = &entries[a];
    std::printf("%-8s", algos[a].name);
    for (size_t b : digest_blocks) {
      double r = digest_rate(big, digest_len, b, 0);
      std::printf(" %7.2f (%5.1f%%)", r, 100 * r / slice_ref);
    }
    std::printf("\n");
  }
  return 0;
}
