// Strong digests, the whole-file stream, file checksums and the choice of
// checksum algorithms.
#include "src/protocol/checksum.h"

#include <cstdlib>
#include <cstring>

#if KORVO_XXH_DISPATCH
// XXH3 through the system library's run-time dispatch (AVX2/AVX-512 where
// present); the streaming states are still ours.
#define XXH_STATIC_LINKING_ONLY
#include <xxh_x86dispatch.h>
#else
#define XXH_INLINE_ALL
#include <xxhash.h>
#endif

#include "lib/md4.h"
#include "lib/md5.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/read_window.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// The protocol defaults that stand outside the choice list.
static choice_item md4_p20_item = {DIGEST_MD4_P20, "md4", nullptr};
// These default items live outside checksum_list and are handed out by checksum_by_name for
// protocols below 30. That keeps them out of name lookup and out of the XXH3 withdrawal pass.
static choice_item md4_p21_item = {DIGEST_MD4_P21, "md4", nullptr};
static choice_item md4_p27_item = {DIGEST_MD4_P27, "md4", nullptr};
static choice_item md5_default_item = {DIGEST_MD5, "md5", nullptr};

// file_checksum maps a file through a window of this size and hashes it in FILE_SUM_PIECE slices,
// so one window holds eight 32768-byte pieces.
static constexpr int32_t FILE_SUM_READ_SIZE = 262144;
static constexpr int32_t FILE_SUM_PIECE = 32768;
// The XXH3-64 digest that check_xxh3_digest's fixed test input must produce; any other result
// marks XXH3 as failed.
static constexpr uint64_t XXH3_SELF_TEST_DIGEST = 0xADBCF16D4678D1DEull;

// Stores the value least significant byte first whatever the host order, so the xxh digests below
// have one fixed byte layout on every machine.
static inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, (uint32_t)v);
  store_le32(p + 4, (uint32_t)(v >> 32));
}
// A 128-bit result becomes 16 bytes: the low 64 bits first, then the high 64 bits, each half
// little-endian.
static inline void store_xxh128(uint8_t* p, XXH128_hash_t h) {
  store_le64(p, h.low64);
  store_le64(p + 8, h.high64);
}

// Unknown type codes are an internal fault: exit without a message.
[[noreturn]] static void bad_digest_type() { exit_cleanup(EXIT_UNSUPPORTED); }

// Older protocols write only the low 32 bits of the MD4 bit count.
static inline bool md4_short_count() { return proto.negotiated_protocol < 27; }

// The MD4 tail rule: the oldest variants skip padding when nothing is left over.
static void md4_finish_by_type(md4_ctx* ctx, int type, uint8_t* out) {
  // The unpadded chaining value is used only when no partial block is pending and the type is P20
  // or P21. For example, a 64-byte block under DIGEST_MD4_P21 takes that path. Everything else
  // gets a full finish, which writes a 32-bit bit count below protocol 27.
  if (ctx->residue_len || type >= DIGEST_MD4_P27)
    md4_finish(ctx, out, md4_short_count());
  else
    md4_chaining_value(ctx, out);
}

// ---- lengths and printing ---------------------------------------------------------

struct digest_row {
  // length is the digest size in bytes; file_list_length is the size sent in the file list, where
  // the oldest MD4 variant sends just 2 bytes.
  int length;
  int file_list_length;
  int print_order;
};
// Indexed directly by type code, so the rows must stay in DIGEST_* order from none up to
// DIGEST_MAX_TYPE.
static const digest_row digest_table[DIGEST_MAX_TYPE + 1] = {
    {1, 1, 0},    // none
    {16, 2, 0},   // md4, protocol < 21
    {16, 16, 0},  // md4, protocol 21-26
    {16, 16, 0},  // md4, protocol 27-29
    {16, 16, -1}, // md4
    {16, 16, -1}, // md5
    {8, 8, 1},    // xxh64
    {8, 8, 1},    // xxh3
    {16, 16, 1},  // xxh128
};

// An out-of-range type ends the run through bad_digest_type instead of reading past digest_table.
int digest_length(int type, bool for_file_list) {
  if (type < 0 || type > DIGEST_MAX_TYPE) bad_digest_type();
  return for_file_list ? digest_table[type].file_list_length : digest_table[type].length;
}

int digest_print_order(int type) {
  if (type < 0 || type > DIGEST_MAX_TYPE) bad_digest_type();
  return digest_table[type].print_order;
}

// Returns null for print order 0, that is none and the three protocol MD4 variants. Order +1 walks
// the bytes backwards, so a little-endian xxh digest prints most significant byte first. For
// example, XXH64 bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
const char* digest_to_hex(int type, const uint8_t* digest, bool for_file_list) {
  static char text[MAX_DIGEST_LEN * 2 + 1];
  static const char hex[] = "0123456789abcdef";
  int order = digest_print_order(type);
  if (!order) return nullptr;
  int len = digest_length(type, for_file_list);
  for (int i = 0; i < len; i++) {
    uint8_t b = digest[order > 0 ? len - 1 - i : i];
    text[2 * i] = hex[b >> 4];
    text[2 * i + 1] = hex[b & 15];
  }
  text[2 * len] = '\0';
  return text;
}

// ---- block digest --------------------------------------------------------------------

void block_digest(const void* buf, size_t len, uint8_t* out) {
  // With no transfer entry chosen the type is -1 and the switch exits through bad_digest_type, so
  // choose_checksums must run before any block digest.
  int type = checksums.xfer_entry ? checksums.xfer_entry->type : -1;
  int32_t seed = checksums.seed;
  uint8_t seed_bytes[4];
  store_le32(seed_bytes, (uint32_t)seed);
  switch (type) {
    case DIGEST_MD4_P20:
    case DIGEST_MD4_P21:
    case DIGEST_MD4_P27:
    case DIGEST_MD4: {
      md4_ctx ctx;
      md4_init(&ctx);
      md4_update(&ctx, buf, len);
      // A zero seed adds nothing; a nonzero seed is appended after the data for every MD4 variant.
      if (seed) md4_update(&ctx, seed_bytes, 4);
      md4_finish_by_type(&ctx, type, out);
      break;
    }
    case DIGEST_MD5: {
      md5_ctx ctx;
      md5_init(&ctx);
      // With seed_order_fixed the seed goes before the data; without it, the seed is appended
      // after, as with MD4.
      if (seed && checksums.seed_order_fixed) md5_update(&ctx, seed_bytes, 4);
      md5_update(&ctx, buf, len);
      if (seed && !checksums.seed_order_fixed) md5_update(&ctx, seed_bytes, 4);
      md5_finish(&ctx, out);
      break;
    }
    case DIGEST_XXH64:
      // The 32-bit seed is sign-extended, so a seed of -1 becomes 0xFFFFFFFFFFFFFFFF for the xxh
      // functions.
      store_le64(out, XXH64(buf, len, (uint64_t)(int64_t)seed));
      break;
    case DIGEST_XXH3_64:
      store_le64(out, XXH3_64bits_withSeed(buf, len, (uint64_t)(int64_t)seed));
      break;
    case DIGEST_XXH3_128:
      store_xxh128(out, XXH3_128bits_withSeed(buf, len, (uint64_t)(int64_t)seed));
      break;
    default:
      bad_digest_type();
  }
}

// ---- stream digest ----------------------------------------------------------------------

static struct {
  // entry and type are set by sum_init and select which of the states below sum_feed and
  // sum_finish use.
  const choice_item* entry;
  int type;
  md4_ctx md4;
  md5_ctx md5;
  // The digest last finished, kept for the item lines (%C) of that file.
  uint8_t last[MAX_DIGEST_LEN];
  bool have_last;
} stream;
// check_xxh3_digest also resets stream_xxh3, so the self-test must not run between sum_init and
// sum_finish of an XXH3 stream.
static XXH64_state_t stream_xxh64;
static XXH3_state_t stream_xxh3;

// A null entry takes the protocol default. Only the three protocol MD4 variants hash the seed, as
// a 4-byte prefix; DIGEST_MD4, MD5 and the xxh types ignore it, and XXH64 is always reset with
// seed 0. Clearing have_last makes last_sum_hex return null until the next sum_finish.
int sum_init(const choice_item* entry, int32_t seed) {
  if (!entry) entry = checksum_by_name(nullptr, -1);
  int type = entry->type;
  stream.entry = entry;
  stream.type = type;
  stream.have_last = false;
  switch (type) {
    case DIGEST_MD4_P20:
    case DIGEST_MD4_P21:
    case DIGEST_MD4_P27: {
      md4_init(&stream.md4);
      uint8_t seed_bytes[4];
      store_le32(seed_bytes, (uint32_t)seed);
      md4_update(&stream.md4, seed_bytes, 4);
      break;
    }
    case DIGEST_MD4:
      md4_init(&stream.md4);
      break;
    case DIGEST_MD5:
      md5_init(&stream.md5);
      break;
    case DIGEST_XXH64:
      XXH64_reset(&stream_xxh64, 0);
      break;
    case DIGEST_XXH3_64:
      XXH3_64bits_reset(&stream_xxh3);
      break;
    case DIGEST_XXH3_128:
      XXH3_128bits_reset(&stream_xxh3);
      break;
    // Nothing to set up; digest_length reports 1 for this type.
    case DIGEST_NONE:
      break;
    default:
      bad_digest_type();
  }
  return digest_length(type, false);
}

void sum_feed(const void* buf, size_t len) {
  switch (stream.type) {
    case DIGEST_MD4_P20:
    case DIGEST_MD4_P21:
    case DIGEST_MD4_P27:
    case DIGEST_MD4:
      md4_update(&stream.md4, buf, len);
      break;
    case DIGEST_MD5:
      md5_update(&stream.md5, buf, len);
      break;
    case DIGEST_XXH64:
      XXH64_update(&stream_xxh64, buf, len);
      break;
    case DIGEST_XXH3_64:
      XXH3_64bits_update(&stream_xxh3, buf, len);
      break;
    case DIGEST_XXH3_128:
      XXH3_128bits_update(&stream_xxh3, buf, len);
      break;
    case DIGEST_NONE:
      break;
    default:
      bad_digest_type();
  }
}

// For DIGEST_NONE a single zero byte is written, matching its length of 1. out must hold
// digest_length bytes. The result is copied into stream.last so last_sum_hex can print it after
// the stream is gone.
int sum_finish(uint8_t* out) {
  int type = stream.type;
  switch (type) {
    case DIGEST_NONE:
      out[0] = 0;
      break;
    case DIGEST_MD4_P20:
    case DIGEST_MD4_P21:
    case DIGEST_MD4_P27:
    case DIGEST_MD4:
      md4_finish_by_type(&stream.md4, type, out);
      break;
    case DIGEST_MD5:
      md5_finish(&stream.md5, out);
      break;
    case DIGEST_XXH64:
      store_le64(out, XXH64_digest(&stream_xxh64));
      break;
    case DIGEST_XXH3_64:
      store_le64(out, XXH3_64bits_digest(&stream_xxh3));
      break;
    case DIGEST_XXH3_128:
      store_xxh128(out, XXH3_128bits_digest(&stream_xxh3));
      break;
    default:
      bad_digest_type();
  }
  int len = digest_length(type, false);
  std::memcpy(stream.last, out, (size_t)len);
  stream.have_last = true;
  return len;
}

// The text comes from digest_to_hex's static buffer, so a later digest_to_hex call overwrites it.
const char* last_sum_hex() {
  return stream.have_last ? digest_to_hex(stream.type, stream.last, false) : nullptr;
}

// ---- file checksum ------------------------------------------------------------------------

static XXH64_state_t file_xxh64;
static XXH3_state_t file_xxh3;

// Unlike the other functions, a none or out-of-range file type ends the run with an error message
// rather than silently. The MD4 path here takes no seed.
void file_checksum(const char* path, const sys::file_stat* st, uint8_t* out) {
  const choice_item* entry = checksums.file_entry;
  if (!entry) entry = checksum_by_name(nullptr, -1);
  int type = entry->type;
  if (type <= DIGEST_NONE || type > DIGEST_MAX_TYPE) {
    msg_printf(LC_ERROR, "Invalid checksum-choice for --checksum: %s (%d)\n", entry->name, type);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  int out_len = digest_length(type, false);

  int fd = sys::open(path, sys::OPEN_READ);
  // An unopenable file yields out_len zero bytes, with no message and no exit.
  if (fd < 0) {
    std::memset(out, 0, (size_t)out_len);
    return;
  }
  // A negative size is treated as zero, so the loop reads nothing and the digest covers empty
  // input.
  int64_t size = st->size < 0 ? 0 : st->size;
  read_window* map = open_window(fd, size, FILE_SUM_READ_SIZE, FILE_SUM_PIECE);

  md4_ctx md4;
  md5_ctx md5;
  switch (type) {
    case DIGEST_MD5: md5_init(&md5); break;
    case DIGEST_XXH64: XXH64_reset(&file_xxh64, 0); break;
    case DIGEST_XXH3_64: XXH3_64bits_reset(&file_xxh3); break;
    case DIGEST_XXH3_128: XXH3_128bits_reset(&file_xxh3); break;
    // The default branch serves the MD4 variants, which share the md4 context.
    default: md4_init(&md4); break;
  }
  // Slices are FILE_SUM_PIECE bytes except the last. For example, a 70000-byte file is read as
  // 32768, 32768 and 4464 bytes.
  for (int64_t off = 0; off < size; off += FILE_SUM_PIECE) {
    int32_t n = size - off < FILE_SUM_PIECE ? (int32_t)(size - off) : FILE_SUM_PIECE;
    const char* p = map_ptr(map, off, n);
    switch (type) {
      case DIGEST_MD5: md5_update(&md5, p, (size_t)n); break;
      case DIGEST_XXH64: XXH64_update(&file_xxh64, p, (size_t)n); break;
      case DIGEST_XXH3_64: XXH3_64bits_update(&file_xxh3, p, (size_t)n); break;
      case DIGEST_XXH3_128: XXH3_128bits_update(&file_xxh3, p, (size_t)n); break;
      default: md4_update(&md4, p, (size_t)n); break;
    }
  }
  switch (type) {
    case DIGEST_MD5: md5_finish(&md5, out); break;
    case DIGEST_XXH64: store_le64(out, XXH64_digest(&file_xxh64)); break;
    case DIGEST_XXH3_64: store_le64(out, XXH3_64bits_digest(&file_xxh3)); break;
    case DIGEST_XXH3_128: store_xxh128(out, XXH3_128bits_digest(&file_xxh3)); break;
    // As with blocks, a P20 or P21 file whose length is a multiple of 64 gets the unpadded
    // chaining value.
    default: md4_finish_by_type(&md4, type, out); break;
  }
  sys::close(fd);
  // The digest of what could be read stands; read errors are the caller's
  // comparison to lose.
  close_window(map);
}

// ---- names and choices --------------------------------------------------------------------

static bool same_name(const char* a, const char* b, int len) {
  for (int i = 0; i < len; i++) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

// xxh3_status 0 means untested, 1 passed and -1 failed, so the test runs once per process. The
// input cycles through the bytes 32 to 127. It is fed in four uneven pieces, each taken from the
// buffer's start and 105764 bytes in all, so the streaming path is exercised across its internal
// block boundaries.
bool check_xxh3_digest(choice_item* entry) {
  if (!checksums.xxh3_status) {
    constexpr int TEST_LEN = 32816;
    static const int feeds[] = {32816, 31152, 32474, 9322};
    uint8_t* buf = new_array(uint8_t, TEST_LEN);
    for (int j = 0; j < TEST_LEN; j++) buf[j] = (uint8_t)(32 + j % 96);
    XXH3_64bits_reset(&stream_xxh3);
    for (int n : feeds) XXH3_64bits_update(&stream_xxh3, buf, (size_t)n);
    checksums.xxh3_status = XXH3_64bits_digest(&stream_xxh3) == XXH3_SELF_TEST_DIGEST ? 1 : -1;
    std::free(buf);
  }
  // After a failure only an XXH3 entry is retyped to DIGEST_WITHDRAWN, which name lookup then
  // skips; a null entry just returns the cached result.
  if (checksums.xxh3_status < 0 && entry &&
      (entry->type == DIGEST_XXH3_64 || entry->type == DIGEST_XXH3_128))
    entry->type = DIGEST_WITHDRAWN;
  return checksums.xxh3_status > 0;
}

// The lists_prepared flag is set before the scan, so the scan runs once. Each XXH3 entry in either
// list is passed to check_xxh3_digest so a failed self-test withdraws all of them.
void prepare_checksum_lists() {
  if (checksums.lists_prepared) return;
  checksums.lists_prepared = true;
  choice_list* lists[] = {&checksum_list, &auth_checksum_list};
  for (choice_list* list : lists)
    for (int i = 0; i < list->count; i++)
      if (list->items[i].type == DIGEST_XXH3_64 || list->items[i].type == DIGEST_XXH3_128)
        check_xxh3_digest(&list->items[i]);
}

choice_item* checksum_by_name(const char* name, int length) {
  prepare_checksum_lists();
  if (name && length < 0) length = (int)std::strlen(name);
  // Null, or "auto" of exactly four letters in any case, picks by protocol. Below 21 gives P20, 21
  // to 26 gives P21 and 27 to 29 gives P27. From 30 on the result is MD5: the list's own MD5 entry
  // when seed_order_fixed is set, else the standalone md5_default_item.
  if (!name || (length == 4 && same_name(name, "auto", 4))) {
    if (proto.negotiated_protocol < 21) return &md4_p20_item;
    if (proto.negotiated_protocol < 27) return &md4_p21_item;
    if (proto.negotiated_protocol < 30) return &md4_p27_item;
    if (!checksums.seed_order_fixed) return &md5_default_item;
    for (int i = 0; i < checksum_list.count; i++)
      if (checksum_list.items[i].type == DIGEST_MD5) return &checksum_list.items[i];
    return &md5_default_item;
  }
  // A match needs equal length and equal bytes ignoring ASCII case. A withdrawn entry can never be
  // picked by name.
  for (int i = 0; i < checksum_list.count; i++) {
    choice_item* item = &checksum_list.items[i];
    if (item->type == DIGEST_WITHDRAWN) continue;
    if ((int)std::strlen(item->name) == length && same_name(item->name, name, length))
      return item;
  }
  // length stays -1 only for a null name, which returned above, so %.*s always gets a real length.
  msg_printf(LC_ERROR, "unknown checksum name: %.*s\n", length, name);
  exit_cleanup(EXIT_UNSUPPORTED);
}

// A negotiated entry sets both checksums. Otherwise checksum_choice may be "xfer,file"; for
// example, "xxh64,md5" gives transfer xxh64 and file md5, and a single name sets both.
void choose_checksums(bool final) {
  const choice_item* xfer;
  const choice_item* file;
  const char* choice = settings.checksum_choice;
  if (checksum_list.negotiated) {
    xfer = file = checksum_list.negotiated;
  } else {
    const char* comma = choice ? std::strchr(choice, ',') : nullptr;
    if (comma) {
      xfer = checksum_by_name(choice, (int)(comma - choice));
      file = checksum_by_name(comma + 1, -1);
    } else {
      xfer = file = checksum_by_name(choice, -1);
    }
    // The environment check is made only by a server given an explicit choice and only when the
    // hook is installed.
    if (role.am_server && choice && checksums.check_choice_against_env)
      checksums.check_choice_against_env(false, xfer->type, file->type);
  }
  checksums.xfer_entry = xfer;
  checksums.file_entry = file;
  checksums.xfer_length = digest_length(xfer->type, false);
  checksums.file_length = digest_length(file->type, false);
  // Rounds up to whole 32-bit words: 16 bytes gives 4, 8 gives 2, and the 1-byte none digest gives
  // 1.
  checksums.file_sum_words = (checksums.file_length + 3) / 4;

  // A transfer checksum of none cannot verify blocks, so whole-file transfer is forced.
  if (xfer->type == DIGEST_NONE) settings.whole_file = 1;

  // Only the settled choice is written back: an early call made before the
  // protocol is known must not pin the default of the wrong protocol.
  if (final) {
    if (checksum_list.negotiated)
      settings.checksum_choice = const_cast<char*>(checksum_list.negotiated->name);
    else if (!choice)
      settings.checksum_choice = const_cast<char*>(xfer->name);
    if (debug_gte(DEBUG_NSTR, role.am_server ? 3 : 1))
      msg_printf(LC_INFO, "%s%s checksum: %s\n", role.am_server ? "Server" : "Client",
                 checksum_list.negotiated ? " negotiated" : "", settings.checksum_choice);
  }
}
