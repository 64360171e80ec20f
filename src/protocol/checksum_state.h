// Checksum algorithms that can be named, their choice lists, and what the
// protocol negotiation settles about checksums (version, seed, seed order,
// the chosen entries). The negotiation writes this record; the checksum
// module reads it.
#pragma once

#include <cstdint>

// Digest type codes. They never travel on the wire, but their order matters.
enum digest_type : int {
  DIGEST_NONE = 0,
  DIGEST_MD4_P20 = 1,   // protocol below 21
  DIGEST_MD4_P21 = 2,   // protocol 21 to 26
  DIGEST_MD4_P27 = 3,   // protocol 27 to 29
  DIGEST_MD4 = 4,
  DIGEST_MD5 = 5,
  DIGEST_XXH64 = 6,
  DIGEST_XXH3_64 = 7,
  DIGEST_XXH3_128 = 8,
};
constexpr int DIGEST_MAX_TYPE = 8;
constexpr int MAX_DIGEST_LEN = 16;
constexpr int DIGEST_WITHDRAWN = -1;  // entry switched off at run time

// One algorithm that can be named.
struct choice_item {
  int32_t type;                 // digest (or compression) code; -1 withdrawn
  const char* name;
  const choice_item* alias_of;  // the entry whose name is sent instead, or null
};

// A negotiable list, entries in order of preference.
struct choice_list {
  const char* kind;                 // "checksum", "compress", ...
  const choice_item* negotiated;    // settled by the negotiation, or null
  unsigned char* seen;              // rank per type code, owned by the negotiation
  choice_item* items;
  int count;
};

extern choice_list checksum_list;       // kind "checksum"
extern choice_list auth_checksum_list;  // kind "daemon auth checksum"

struct checksum_state {
  // Written by the negotiation.
  int32_t seed = 0;               // 0: no seed mixed in
  bool seed_order_fixed = false;  // CAP_SEED_ORDER: MD5 block digests take the seed first
  // Server side check of an explicit --checksum-choice against the
  // environment list; installed by the negotiation (null: no check).
  void (*check_choice_against_env)(bool is_compress, int code1, int code2) = nullptr;

  // Settled by choose_checksums.
  const choice_item* xfer_entry = nullptr;
  int xfer_length = 0;
  const choice_item* file_entry = nullptr;
  int file_length = 0;
  int file_sum_words = 0;  // file_length in whole 4-byte words

  // One-time list preparation.
  bool lists_prepared = false;
  int xxh3_status = 0;  // 0 untested, 1 passed, -1 failed
};

extern checksum_state checksums;

// Back to defaults, lists included (tests, and a daemon between connections).
void reset_checksum_state();
