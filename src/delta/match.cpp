// Block matching: slides a window over the source file, recognises the
// receiver's basis blocks by weak and strong sum, and sends the file as
// literal runs and block references followed by its stream digest.
#include "src/delta/xfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/delta/send_state.h"
#include "src/delta/token.h"
#include "src/protocol/checksum.h"
#include "src/protocol/io.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/read_window.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// The table size for small sum sets; a larger table keeps the load near 80%.
static constexpr uint32_t TABLE_TRADITIONAL = 65536;
// A table this many slots larger than needed is given back.
static constexpr uint32_t TABLE_SHRINK_SLACK = 16384;
// Data is digested and flushed in pieces of this size.
static constexpr int32_t MATCH_CHUNK = 32768;
// Strong comparisons allowed at one offset before it counts as a failure.
static constexpr int MATCH_STRONG_LIMIT = 1024;
// Consecutive failed offsets after which the search skips ahead.
static constexpr int MATCH_FAILURE_STREAK = 3;
// Offsets rolled over at most per mapped span in the fast search loop.
static constexpr int64_t FAST_SPAN = 16384;

static inline uint32_t slot_of(uint32_t sum, uint32_t size) {
  if (size == TABLE_TRADITIONAL) return ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
  return sum % size;
}

static inline const uint8_t* strong_of(const sum_struct* s, int32_t i) {
  return s->sum2 + (size_t)i * (size_t)checksums.xfer_length;
}

static void build_hash_table(sum_struct* s) {
  // count is a non-negative int32, so this fits 32 bits.
  uint64_t want = (uint64_t)(s->count / 8) * 10 + 11;
  if (want < TABLE_TRADITIONAL) want = TABLE_TRADITIONAL;
  uint32_t size = (uint32_t)want;
  if (size > sending.table_alloc || size + TABLE_SHRINK_SLACK < sending.table_alloc) {
    std::free(sending.hash_table);
    sending.hash_table = nullptr;
    sending.hash_table = new_array(int32_t, size);
    sending.table_alloc = size;
  }
  sending.table_size = size;
  std::memset(sending.hash_table, 0xFF, (size_t)size * sizeof(int32_t));
  // Each block goes in front of its slot's chain: chains run from the
  // highest index down.
  for (int32_t i = 0; i < s->count; i++) {
    uint32_t t = slot_of(s->blocks[i].sum1, size);
    s->blocks[i].chain = sending.hash_table[t];
    sending.hash_table[t] = i;
  }
  if (debug_gte(DEBUG_DELTASUM, 2)) msg_printf(LC_INFO, "built hash table\n");
}

static void feed_digest(read_window* map, int64_t start, int64_t len) {
  for (int64_t j = 0; j < len; j += MATCH_CHUNK) {
    int32_t n = (int32_t)std::min<int64_t>(MATCH_CHUNK, len - j);
    sum_feed(map_ptr(map, start + j, n), (size_t)n);
  }
}

// Sends the literal data between the last match and offset, then the token
// (block i, TOKEN_END or TOKEN_FLUSH), and digests what it covered.
static void emit(int f, const sum_struct* s, read_window* map, int64_t offset, int32_t i) {
  int64_t n = offset - sending.last_match;
  int32_t blen = i >= 0 ? s->blocks[i].len : 0;
  if (i >= 0 && debug_gte(DEBUG_DELTASUM, 2)) {
    msg_printf(LC_INFO, "match at %s last_match=%s j=%d len=%ld n=%ld\n", format_count(offset, 0),
               format_count(sending.last_match, 0), i, (long)blen, (long)n);
  }
  emit_token(f, i, map, sending.last_match, n, blen);
  sending.literal_data += n;
  int64_t covered = n;
  if (i >= 0) {
    totals.matched_bytes += (uint64_t)blen;
    covered += blen;
  }
  feed_digest(map, sending.last_match, covered);
  sending.last_match = i >= 0 ? offset + blen : offset;
  if (map && !role.am_server && info_gte(INFO_PROGRESS, 1))
    NEEDED_HOOK(progress_calls, report)(sending.last_match, map->file_size);
}

// The window of k bytes at offset, keeping the pending literal data (from the
// last match) inside the read window so that it is not read twice.
static const signed char* window_at(read_window* map, int64_t offset, int32_t len) {
  int64_t backup = offset - sending.last_match;
  if (backup < 0) backup = 0;
  return (const signed char*)map_ptr(map, offset - backup, (int32_t)(len + backup)) + backup;
}

static void hash_search(int f, sum_struct* s, read_window* map, int64_t len) {
  const int32_t blen = s->blength;
  const int s2len = s->s2length;
  const bool in_place = sending.updating_basis;
  uint8_t strong[MAX_DIGEST_LEN];
  uint8_t aligned_strong[MAX_DIGEST_LEN];
  int64_t aligned_offset = 0;
  int32_t aligned_i = 0;
  int32_t want_i = 0;
  int streak = 0;

  if (debug_gte(DEBUG_DELTASUM, 2))
    msg_printf(LC_INFO, "hash search b=%ld len=%s\n", (long)blen, format_count(len, 0));

  int32_t k = (int32_t)std::min<int64_t>(blen, len);
  uint32_t sum = rolling_checksum(map_ptr(map, 0, k), (size_t)k);
  uint32_t s1 = sum & 0xFFFF;
  uint32_t s2 = sum >> 16;
  if (debug_gte(DEBUG_DELTASUM, 3)) msg_printf(LC_INFO, "sum=%.8x k=%ld\n", sum, (long)k);

  const int64_t last_offset = len - s->blocks[s->count - 1].len;
  int64_t offset = 0;
  do {
    sum = (s1 & 0xFFFF) | (s2 << 16);
    if (debug_gte(DEBUG_DELTASUM, 4)) {
      msg_printf(LC_INFO, "offset=%s sum=%04x%04x\n", format_count(offset, 0), s2 & 0xFFFF,
                 s1 & 0xFFFF);
    }
    int32_t* prev = &sending.hash_table[slot_of(sum, sending.table_size)];
    int32_t i = *prev;
    if (i < 0) {
      streak = 0;
      // Most offsets of changed data hit an empty slot: roll over them in a
      // tight loop on one mapped span, stopping before the next offset that
      // needs the general step (an occupied slot, a flush of pending data or
      // the end of the data).
      int64_t end = std::min({last_offset - 1, len - k - 2,
                              sending.last_match + blen + MATCH_CHUNK - 2, offset + FAST_SPAN});
      if (k == blen && end > offset) {
        const signed char* p = window_at(map, offset, (int32_t)(end - offset) + k + 1);
        const int32_t* table = sending.hash_table;
        const uint32_t tsize = sending.table_size;
        int64_t o = offset;
        while (o < end) {
          uint32_t out = (uint32_t)(int32_t)p[o - offset];
          s1 += (uint32_t)(int32_t)p[o - offset + k] - out;
          s2 += s1 - (uint32_t)k * out;
          o++;
          if (table[slot_of((s1 & 0xFFFF) | (s2 << 16), tsize)] >= 0) break;
        }
        offset = o - 1;  // the loop condition steps onto o
        continue;
      }
    } else {
      sending.hash_hits++;
      const int32_t l = (int32_t)std::min<int64_t>(blen, len - offset);
      bool strong_done = false;
      bool matched = false;
      bool capped = false;
      int failed = 0;
      const uint8_t* failed_strong = nullptr;
      bool failed_aligned = false;
      do {
        sum_block* b = &s->blocks[i];
        // Rewriting in place, a block behind us can only still be used where
        // it matched at its own offset.
        if (in_place && b->offset < offset && !(b->flags & ALIGNED_HIT)) {
          *prev = b->chain;
          continue;
        }
        if (b->sum1 != sum || b->len != l) {
          prev = &b->chain;
          continue;
        }
        const uint8_t* cand = strong_of(s, i);
        // A copy of a block that just failed here fails too, now and later:
        // drop it so that long chains of equal blocks stay short.
        if (failed_strong && std::memcmp(cand, failed_strong, (size_t)s2len) == 0 &&
            !((b->flags & ALIGNED_HIT) && !failed_aligned)) {
          *prev = b->chain;
          continue;
        }
        if (failed >= MATCH_STRONG_LIMIT) {
          capped = true;
          break;
        }
        if (debug_gte(DEBUG_DELTASUM, 3)) {
          msg_printf(LC_INFO, "potential match at %s i=%ld sum=%08x\n", format_count(offset, 0),
                     (long)i, sum);
        }
        if (!strong_done) {
          block_digest(map_ptr(map, offset, l), (size_t)l, strong);
          strong_done = true;
        }
        if (std::memcmp(strong, cand, (size_t)s2len) != 0) {
          sending.false_alarms++;
          failed++;
          failed_strong = cand;
          failed_aligned = (b->flags & ALIGNED_HIT) != 0;
          prev = &b->chain;
          continue;
        }

        int32_t chosen = i;
        bool aligned_hit = false;
        if (in_place) {
          // The best match rewrites nothing: the block at its own offset.
          while (aligned_offset < offset && aligned_i < s->count) {
            aligned_offset += blen;
            aligned_i++;
          }
          if (aligned_i < s->count &&
              (offset == aligned_offset || (sum == 0 && l == blen && aligned_offset + l <= len))) {
            const sum_block* a = &s->blocks[aligned_i];
            bool ok = i == aligned_i ||
                      (a->sum1 == sum && a->len == l &&
                       std::memcmp(strong, strong_of(s, aligned_i), (size_t)s2len) == 0);
            if (ok && offset != aligned_offset) {
              // Zeros here that are also zeros further on in the basis: send
              // the bytes up to there as literal data and realign.
              const signed char* p = window_at(map, aligned_offset, l);
              ok = rolling_checksum(p, (size_t)l) == a->sum1;
              if (ok) {
                block_digest(p, (size_t)l, aligned_strong);
                ok = std::memcmp(aligned_strong, strong_of(s, aligned_i), (size_t)s2len) == 0;
              }
              if (ok) offset = aligned_offset;
            }
            if (ok) {
              chosen = aligned_i;
              s->blocks[chosen].flags |= ALIGNED_HIT;
              aligned_hit = true;
            }
          }
        }
        // The block after the previous match keeps the token runs going.
        // It is compared with the window at this offset only.
        if (!aligned_hit && want_i != chosen && want_i < s->count) {
          const sum_block* w = &s->blocks[want_i];
          bool usable = !in_place || w->offset >= offset || (w->flags & ALIGNED_HIT);
          if (usable && w->sum1 == sum && w->len == l &&
              std::memcmp(strong, strong_of(s, want_i), (size_t)s2len) == 0)
            chosen = want_i;
        }
        want_i = chosen + 1;

        emit(f, s, map, offset, chosen);
        offset += s->blocks[chosen].len - 1;
        k = (int32_t)std::min<int64_t>(blen, len - offset);
        sum = rolling_checksum(map_ptr(map, offset, k), (size_t)k);
        s1 = sum & 0xFFFF;
        s2 = sum >> 16;
        sending.matches++;
        streak = 0;
        matched = true;
        break;
      } while ((i = s->blocks[i].chain) >= 0);

      if (!matched) {
        if (!strong_done && !capped) {
          streak = 0;
        } else if (streak < MATCH_FAILURE_STREAK) {
          streak++;
        } else if (k > 1) {
          // Offsets keep failing: jump to the window's last byte; the roll
          // below moves past it.
          int64_t advance = std::min<int64_t>(k - 1, last_offset - offset);
          if (advance > 0) {
            offset += advance;
            k = (int32_t)std::min<int64_t>(blen, len - offset);
            sum = rolling_checksum(window_at(map, offset, k), (size_t)k);
            s1 = sum & 0xFFFF;
            s2 = sum >> 16;
          }
        }
      }
    }

    // Roll the window one byte on, or shrink it at the end of the data.
    int64_t backup = offset - sending.last_match;
    if (backup < 0) backup = 0;
    const bool more = offset + k < len;
    const signed char* p = window_at(map, offset, k + (more ? 1 : 0));
    uint32_t out = (uint32_t)(int32_t)p[0];
    s1 -= out;
    s2 -= (uint32_t)k * out;
    if (more) {
      s1 += (uint32_t)(int32_t)p[k];
      s2 += s1;
    } else {
      k--;
    }
    // Keep the pending literal data bounded.
    if (backup >= (int64_t)blen + MATCH_CHUNK && last_offset + 1 - offset > MATCH_CHUNK)
      emit(f, s, map, offset - blen, TOKEN_FLUSH);
  } while (++offset <= last_offset);

  emit(f, s, map, len, TOKEN_END);
  map_ptr(map, len - 1, 1);
  if (debug_gte(DEBUG_DELTASUM, 2)) msg_printf(LC_INFO, "done hash search\n");
}

void match_sums(int f, sum_struct* s, read_window* map, int64_t len) {
  sending.last_match = 0;
  sending.matches = 0;
  sending.hash_hits = 0;
  sending.false_alarms = 0;
  sending.literal_data = 0;
  if (!map) len = 0;

  sum_init(checksums.xfer_entry, checksums.seed);

  if (append_in_force() > 0) {
    if (s->flength > len) s->flength = len;
    if (append_in_force() == 2) feed_digest(map, 0, s->flength);
    sending.last_match = s->flength;
    s->count = 0;
  }

  if (len > 0 && s->count > 0) {
    build_hash_table(s);
    hash_search(f, s, map, len);
  } else {
    // Piece by piece, so that the pending data stays small.
    for (int64_t j = sending.last_match + MATCH_CHUNK; j < len; j += MATCH_CHUNK)
      emit(f, s, map, j, TOKEN_FLUSH);
    emit(f, s, map, len, TOKEN_END);
  }

  uint8_t digest[MAX_DIGEST_LEN] = {};
  int dlen = sum_finish(digest);
  // A source that could not be read whole must not verify: the receiver
  // then redoes the file.
  if (map && map->read_status != 0 && dlen > 0) {
    bool all_zero = true;
    for (int j = 0; j < dlen; j++) all_zero = all_zero && digest[j] == 0;
    std::memset(digest, 0, (size_t)dlen);
    if (all_zero) digest[dlen - 1] = 1;
  }
  if (debug_gte(DEBUG_DELTASUM, 2)) msg_printf(LC_INFO, "sending file_sum\n");
  write_buf(f, digest, (size_t)dlen);

  if (debug_gte(DEBUG_DELTASUM, 2)) {
    msg_printf(LC_INFO, "false_alarms=%d hash_hits=%d matches=%d\n", sending.false_alarms,
               sending.hash_hits, sending.matches);
  }
  sending.total_hash_hits += sending.hash_hits;
  sending.total_false_alarms += sending.false_alarms;
  sending.total_matches += sending.matches;
  sending.total_literal_data += sending.literal_data;
  totals.literal_bytes += (uint64_t)sending.literal_data;
}

void match_report() {
  if (!debug_gte(DEBUG_DELTASUM, 1)) return;
  msg_printf(LC_INFO, "total: matches=%d  hash_hits=%d  false_alarms=%d data=%s\n",
             sending.total_matches, sending.total_hash_hits, sending.total_false_alarms,
             format_count(sending.total_literal_data, 0));
}
