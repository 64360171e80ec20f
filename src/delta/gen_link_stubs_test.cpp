// Temporary stand-ins, for the unit tests only, for shared functions whose
// real implementations land on another branch. Weak, so the real ones win as
// soon as they are linked in. Remove once they are merged.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "src/delta/xfer.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/wire.h"
#include "src/util/log_items.h"

#if defined(__GNUC__)
#define TEST_WEAK __attribute__((weak))
#else
#define TEST_WEAK
#endif

TEST_WEAK void write_sum_head(int f, const sum_struct* sum) {
  static const sum_struct none;
  if (!sum) sum = &none;
  write_int(f, sum->count);
  write_int(f, sum->blength);
  if (proto.negotiated_protocol >= 27) write_int(f, sum->s2length);
  write_int(f, sum->remainder);
}

TEST_WEAK void write_ndx_and_attrs(int f_out, int ndx, int iflags, uint8_t basis,
                                   const char* xname, int xname_len) {
  write_file_index(f_out, ndx);
  if (proto.negotiated_protocol < 29) return;
  write_u16(f_out, (uint16_t)iflags);
  if (iflags & 0x0800) write_byte(f_out, basis);
  if (iflags & 0x1000) send_vstring(f_out, xname, xname_len);
}

TEST_WEAK void log_transfer_item(int, const file_entry*, uint32_t, const char*) {}
TEST_WEAK void decide_item_logging(const file_entry*, uint32_t, bool, const char*) {}

TEST_WEAK void enter_redo_settings(bool redo) {
  xfer.min_sum_length = redo ? SUM_LENGTH_REDO : SUM_LENGTH_FIRST;
}

// Unique form only: dir/.base.N
TEST_WEAK bool temp_name(char* out, const char* name, bool unique) {
  const char* slash = std::strrchr(name, '/');
  size_t dlen = slash ? (size_t)(slash - name + 1) : 0;
  const char* base = slash ? slash + 1 : name;
  if (*base == '.') base++;
  for (int n = 1; n <= 100; n++) {
    int len = unique ? std::snprintf(out, 1024, "%.*s.%s.%d", (int)dlen, name, base, n)
                     : std::snprintf(out, 1024, "%.*s.%s.XXXXXX", (int)dlen, name, base);
    if (len < 0 || len >= 1024) return false;
    sys::file_stat st;
    if (!unique || sys::lstat(out, &st) < 0) return true;
  }
  return false;
}
