// Every digest of the delta transfer: the rolling weak sum, the strong block
// digest, the whole-file stream digest, the --checksum file digest, and the
// choice of algorithms by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sys.h"
#include "src/protocol/checksum_state.h"

// ---- rolling checksum ----------------------------------------------------------

// The weak sum of a block: (s1 & 0xFFFF) | (s2 << 16) over signed bytes.
uint32_t rolling_checksum(const void* buf, size_t len);

// The implementations of the rolling checksum; the best supported one is
// chosen on the first call. Index 0 is the scalar definition.
struct rolling_variant {
  const char* name;
  bool (*supported)();
  uint32_t (*sum)(const uint8_t* buf, size_t len);
};
extern const rolling_variant rolling_variants[];
extern const int ROLLING_VARIANT_COUNT;
// Name of the variant rolling_checksum uses.
const char* rolling_variant_in_use();

// ---- strong digests ----------------------------------------------------------------

// The transfer checksum's seeded digest of one block (xfer_length bytes).
void block_digest(const void* buf, size_t len, uint8_t* out);

// The whole-file stream. entry null means the protocol default. Returns the
// digest length; only one stream is open at a time.
int sum_init(const choice_item* entry, int32_t seed);
void sum_feed(const void* buf, size_t len);
// Writes the digest; returns its length.
int sum_finish(uint8_t* out);
// Lower-case hex of the digest last finished, or null when a stream has been
// started since (or the digest has no printable form). Same lifetime as
// digest_to_hex.
const char* last_sum_hex();

// The file checksum's digest of a file (file_length bytes; zeros when the
// file cannot be opened).
void file_checksum(const char* path, const sys::file_stat* st, uint8_t* out);

// ---- names and choices ---------------------------------------------------------------

// length < 0: the whole string. Null, or "auto" in any case, gives the
// protocol default. Unknown names end the run.
choice_item* checksum_by_name(const char* name, int length);
// Settles the transfer and file checksum entries.
void choose_checksums(bool final);
// Runs the XXH3 self-test on every XXH3 entry of both lists, once.
void prepare_checksum_lists();
// Tests the XXH3 implementation once per process; a failure withdraws entry.
bool check_xxh3_digest(choice_item* entry);

int digest_length(int type, bool for_file_list);
// 0 no printable form, -1 first byte first, +1 last byte first.
int digest_print_order(int type);
// Lower-case hex in the printed byte order, or null. The text lives in a
// buffer that the next call reuses.
const char* digest_to_hex(int type, const uint8_t* digest, bool for_file_list);
