// Encoders and decoders of the wire primitives on top of read_buf/write_buf.
#include "src/protocol/wire.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/sys.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Holds the delta state for file indexes: `wire.writing` for the encoder and `wire.reading` for
// the decoder. Each end must start from the same values, so tests call `reset_wire_state` between
// runs.
wire_state wire;

void reset_wire_state() { wire = wire_state(); }

// Stores the low n bytes of v least significant first. For example, v=0x1234 with n=2 gives 34 12.
static inline void store_le(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// Walks from the highest index down, so p[0] ends up as the least significant byte.
static inline uint64_t load_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Number of leading one bits of a lead byte (at most 6 are ever meaningful).
static inline int leading_ones(unsigned char ch) {
  int n = 0;
  while (n < 8 && (ch & (0x80 >> n))) n++;
  return n;
}

// ---- fixed widths ---------------------------------------------------------------

void write_int(int f, int32_t x) {
  unsigned char b[4];
  store_le(b, (uint32_t)x, 4);
  write_buf(f, b, 4);
}

uint32_t read_uint(int f) {
  unsigned char b[4];
  read_buf(f, b, 4);
  return (uint32_t)load_le(b, 4);
}

int32_t read_int(int f) { return (int32_t)read_uint(f); }

void write_u16(int f, uint16_t x) {
  unsigned char b[2];
  store_le(b, x, 2);
  write_buf(f, b, 2);
}

uint16_t read_u16(int f) {
  unsigned char b[2];
  read_buf(f, b, 2);
  return (uint16_t)load_le(b, 2);
}

void write_byte(int f, uint8_t x) { write_buf(f, &x, 1); }

uint8_t read_byte(int f) {
  uint8_t c;
  read_buf(f, &c, 1);
  return c;
}

// ---- variable lengths --------------------------------------------------------------

static inline unsigned char top_ones(int k) { return (unsigned char)(0xFF << (8 - k)); }

// `cnt` counts the significant little-endian bytes and is at least 1. A value below 0x80 takes one
// byte. Otherwise the lead byte carries one 1-bit per following byte. For 0x1234, cnt=2 and 0x12 <
// 0x40, so the output is 92 34. For 0x80 the top byte does not fit, so the output is 80 80. For -1
// all four bytes are significant, so the output is F0 FF FF FF FF.
void put_varint(int f, int32_t x) {
  unsigned char v[4], out[5];
  store_le(v, (uint32_t)x, 4);
  int cnt = 4;
  while (cnt > 1 && v[cnt - 1] == 0) cnt--;
  size_t n;
  if (cnt == 1 && v[0] < 0x80) {
    out[0] = v[0];
    n = 1;
  } else if (cnt >= 2 && v[cnt - 1] < (1 << (8 - cnt))) {
    // The top value byte fits beside the length bits of the lead byte.
    out[0] = (unsigned char)(v[cnt - 1] | top_ones(cnt - 1));
    std::memcpy(out + 1, v, (size_t)cnt - 1);
    n = (size_t)cnt;
  } else {
    out[0] = top_ones(cnt);
    std::memcpy(out + 1, v, (size_t)cnt);
    n = (size_t)cnt + 1;
  }
  write_buf(f, out, n);
}

// This is the inverse of `put_varint`. The lead byte's one bits give how many little-endian bytes
// follow. Its remaining low bits, if any, become the byte just above them.
int32_t read_varint(int f) {
  unsigned char ch = read_byte(f);
  if (ch < 0x80) return ch;
  // A lead byte with five or more one bits would announce more than four following bytes, which
  // does not fit an int32.
  if (ch >= 0xF8) {
    msg_printf(LC_ERROR, "Overflow in read_varint()\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  int extra = leading_ones(ch);
  unsigned char b[5] = {0, 0, 0, 0, 0};
  read_buf(f, b, (size_t)extra);
  // With four extra bytes the lead byte holds no value bits. For 92 34: extra=1, b[0]=0x34,
  // b[1]=0x92&0x7F=0x12, giving 0x1234.
  if (extra < 4) b[extra] = (unsigned char)(ch & ((1 << (8 - extra)) - 1));
  return (int32_t)(uint32_t)load_le(b, 4);
}

static void check_min_len(int min_len) {
  if (min_len < 1 || min_len > 8) {
    msg_printf(LC_ERROR, "invalid varlong length %d [%s]\n", min_len, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
}

// At least `min_len` bytes are always written. `cnt` is reduced to the highest non-zero byte, but
// never below `min_len`. `bit` is the first value that no longer fits beside the length bits in
// the lead byte.
void put_varlong(int f, int64_t x, int min_len) {
  check_min_len(min_len);
  unsigned char b[9];
  store_le(b + 1, (uint64_t)x, 8);
  int cnt = 8;
  while (cnt > min_len && b[cnt] == 0) cnt--;
  int shift = 7 - cnt + min_len;
  unsigned bit = shift >= 8 ? 0x100u : 1u << shift;
  // The top byte is too large to share the lead byte. The lead byte then becomes pure length bits,
  // and the output is it followed by `cnt` value bytes.
  if (b[cnt] >= bit) {
    b[0] = (unsigned char)~(bit - 1);
    write_buf(f, b, (size_t)cnt + 1);
  } else if (cnt > min_len) {
    // The top byte is folded into the lead byte under (cnt-min_len) one bits. For example,
    // 0x12345678 with min_len=3 gives cnt=4 and bit=0x40, so the output is 92 78 56 34.
    b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
    write_buf(f, b, (size_t)cnt);
  } else {
    // Here `cnt` equals `min_len` and the top byte is below 0x80. For example, 0x123456 with
    // min_len=3 is sent as 12 56 34.
    b[0] = b[cnt];
    write_buf(f, b, (size_t)cnt);
  }
}

// Reads `min_len` bytes first. The lead byte's one bits tell how many more bytes follow. For 92 78
// 56 34 with min_len=3: u gets 78 56, then 34, then 0x92&0x7F=0x12, giving 0x12345678.
int64_t read_varlong(int f, int min_len) {
  check_min_len(min_len);
  unsigned char lead[9];
  read_buf(f, lead, (size_t)min_len);
  unsigned char ch = lead[0];
  unsigned char u[16] = {};
  std::memcpy(u, lead + 1, (size_t)min_len - 1);
  if (ch < 0x80) {
    u[min_len - 1] = ch;
  } else {
    int extra = leading_ones(ch);
    if (extra > 6) extra = 6;
    // More than eight value bytes would not fit an int64.
    if (min_len + extra > 9) {
      msg_printf(LC_ERROR, "Overflow in read_varlong()\n");
      exit_cleanup(EXIT_STREAM_IO);
    }
    read_buf(f, u + min_len - 1, (size_t)extra);
    u[min_len - 1 + extra] = (unsigned char)(ch & ((1 << (8 - extra)) - 1));
  }
  return (int64_t)load_le(u, 8);
}

// Values from 0 to 0x7FFFFFFF take four bytes. Anything else, including every negative value, is
// the marker FF FF FF FF followed by eight little-endian bytes. A plain -1 therefore never appears
// as four bytes, which keeps the marker unambiguous.
void write_int64_legacy(int f, int64_t x) {
  if (x >= 0 && x <= 0x7FFFFFFF) {
    write_int(f, (int32_t)x);
    return;
  }
  unsigned char b[12];
  store_le(b, 0xFFFFFFFFu, 4);
  store_le(b + 4, (uint64_t)x, 8);
  write_buf(f, b, 12);
}

int64_t read_int64_legacy(int f) {
  int32_t v = read_int(f);
  if (v != -1) return v;
  unsigned char b[8];
  read_buf(f, b, 8);
  return (int64_t)load_le(b, 8);
}

// Peers below protocol 30 use the fixed legacy layout. From 30 on, the variable-length form is
// used. The `*_compat` reader and writer must agree on the negotiated value.
void write_varlong_compat(int f, int64_t x, int min_len) {
  if (proto.negotiated_protocol < 30)
    write_int64_legacy(f, x);
  else
    put_varlong(f, x, min_len);
}

int64_t read_varlong_compat(int f, int min_len) {
  return proto.negotiated_protocol < 30 ? read_int64_legacy(f) : read_varlong(f, min_len);
}

int32_t read_varint_checked(int f, const char* name, int32_t min, int32_t max) {
  int32_t v = read_varint(f);
  if (v < min || v > max) {
    msg_printf(LC_ERROR, "wire value %s out of range: %ld not in [%ld,%ld] [%s]\n", name, (long)v,
               (long)min, (long)max, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  return v;
}

int64_t read_varlong_checked(int f, int min_len, const char* name, int64_t min, int64_t max) {
  int64_t v = read_varlong_compat(f, min_len);
  if (v < min || v > max) {
    msg_printf(LC_ERROR, "wire value %s out of range: %lld not in [%lld,%lld] [%s]\n", name,
               (long long)v, (long long)min, (long long)max, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  return v;
}

// `count` must be non-negative and times `elem_size` must stay within `max_alloc`. The check
// divides the limit instead of multiplying, so it cannot overflow. With `max_alloc` 1000 and
// `elem_size` 8, a count of 125 passes and 126 ends the process. A size of 0 counts as 1.
size_t peer_size_checked(int64_t count, size_t elem_size, const char* what, const char* file,
                         int line) {
  if (count < 0) {
    msg_printf(LC_ERROR, "wire value %s out of range: %lld not in [0,%lld] [%s]\n", what,
               (long long)count, (long long)INT64_MAX, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  uint64_t limit = (uint64_t)settings.max_alloc;
  uint64_t unit = elem_size ? elem_size : 1;
  if ((uint64_t)count > limit / unit) {
    msg_printf(LC_ERROR, "[%s] exceeded --max-alloc=%llu setting (file=%s, line=%d)\n", role_name(),
               (unsigned long long)limit, source_relative(file), line);
    exit_cleanup(EXIT_NO_MEMORY);
  }
  return (size_t)((uint64_t)count * unit);
}

// ---- strings ----------------------------------------------------------------------------

void send_vstring(int f, const char* str, int len) {
  if (len < 0 || len > VSTRING_MAX) {
    msg_printf(LC_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, VSTRING_MAX);
    exit_cleanup(EXIT_PROTOCOL);
  }
  unsigned char lenbuf[2];
  size_t n = 0;
  // Lengths above 0x7F take two bytes, high byte first with bit 7 set. For example, 300 (0x12C) is
  // sent as 81 2C.
  if (len > 0x7F) lenbuf[n++] = (unsigned char)((len >> 8) | 0x80);
  lenbuf[n++] = (unsigned char)(len & 0xFF);
  write_buf(f, lenbuf, n);
  if (len) write_buf(f, str, (size_t)len);
}

int recv_vstring(int f, char* buf, int bufsize) {
  int len = read_byte(f);
  if (len & 0x80) len = ((len & 0x7F) << 8) | read_byte(f);
  // The length must leave room for the terminating NUL. On failure, -1 is returned and the payload
  // bytes stay unread in the stream.
  if (bufsize < 1 || len >= bufsize) {
    msg_printf(LC_ERROR, "over-long vstring received (%d > %d)\n", len, bufsize - 1);
    return -1;
  }
  if (len) read_buf(f, buf, (size_t)len);
  buf[len] = '\0';
  return len;
}

void write_cstring(int f, const char* str) { write_buf(f, str, std::strlen(str)); }

// `buf` needs room for `len+1` bytes because of the NUL.
void read_bytes_nul(int f, char* buf, size_t len) {
  read_buf(f, buf, len);
  buf[len] = '\0';
}

// Only when f is the buffered output and free space exceeds the reserve, the data goes out in
// pieces of half that free space. With 32000 free, a 40000-byte buffer becomes 16000, 16000 and
// 8000.
void write_large_buf(int f, const char* buf, size_t len) {
  if (f == iobuf.out_fd && iobuf.out.size > iobuf.out_reserved) {
    size_t piece = (iobuf.out.size - iobuf.out_reserved) / 2;
    while (piece && len > piece + 1024) {
      write_buf(f, buf, piece);
      buf += piece;
      len -= piece;
    }
  }
  write_buf(f, buf, len);
}

void io_printf(int f, const char* fmt, ...) {
  char buf[IO_PRINTF_MAX];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative return is a formatting error; a return at or above the size means the text was
  // truncated.
  if (n < 0) exit_cleanup(EXIT_PROTOCOL);
  if ((size_t)n >= sizeof buf) {
    msg_printf(LC_ERROR, "io_printf() was too long for the buffer.\n");
    exit_cleanup(EXIT_PROTOCOL);
  }
  write_buf(f, buf, (size_t)n);
}

// ---- file index --------------------------------------------------------------------------

size_t encode_file_index(int ndx, uint8_t b[6]) {
  // Three values are kept out of reach of a one-byte delta: 0 means -1, FF prefixes a negative
  // index, and FE escapes a longer form. Single-byte deltas therefore run from 1 to 253. For
  // example, after 15, index 1000 gives a delta of 985, sent as FE 03 D9.
  size_t n = 0;
  int64_t diff, mag = ndx;
  if (ndx >= 0) {
    diff = (int64_t)ndx - wire.writing.last_pos_index;
    wire.writing.last_pos_index = ndx;
  } else if (ndx == -1) {
    b[0] = 0;
    return 1;
  } else {
    // Negative indexes keep their own history, stored as a magnitude clamped to 0x7FFFFFFF.
    b[n++] = 0xFF;
    mag = -(int64_t)ndx;
    if (mag > 0x7FFFFFFF) mag = 0x7FFFFFFF;
    diff = mag - wire.writing.last_neg_index;
    wire.writing.last_neg_index = (int)mag;
  }
  if (diff >= 1 && diff <= 253) {
    b[n++] = (uint8_t)diff;
  } else if (diff >= 0 && diff <= 32767) {
    b[n++] = 0xFE;
    b[n++] = (uint8_t)(diff >> 8);
    b[n++] = (uint8_t)diff;
  } else {
    // Negative or large deltas send the absolute magnitude instead: top byte with bit 7 set, then
    // the low, second and third bytes.
    b[n++] = 0xFE;
    b[n++] = (uint8_t)((mag >> 24) | 0x80);
    b[n++] = (uint8_t)mag;
    b[n++] = (uint8_t)(mag >> 8);
    b[n++] = (uint8_t)(mag >> 16);
  }
  return n;
}

// `read` is passed in so any byte source can drive the decoder. The history it updates is
// `wire.reading`, which mirrors the encoder's `wire.writing`.
int decode_file_index(int f, void (*read)(int f, void* buf, size_t len)) {
  uint8_t b[4];
  read(f, b, 1);
  if (b[0] == 0) return -1;
  file_index_codec& st = wire.reading;
  int* prev = &st.last_pos_index;
  bool negative = false;
  if (b[0] == 0xFF) {
    read(f, b, 1);
    prev = &st.last_neg_index;
    negative = true;
  }
  int64_t num;
  if (b[0] == 0xFE) {
    read(f, b, 2);
    if (b[0] & 0x80) {
      // Absolute form: top byte (bit 7 set), then the low, second and third bytes.
      b[3] = b[0] & 0x7F;
      b[0] = b[1];
      read(f, b + 1, 2);
      num = ((int64_t)b[3] << 24) | (int64_t)b[0] | ((int64_t)b[1] << 8) | ((int64_t)b[2] << 16);
    } else {
      num = (((int64_t)b[0] << 8) | b[1]) + *prev;
    }
  } else {
    num = (int64_t)b[0] + *prev;
  }
  // This check rejects a delta that would carry past 0x7FFFFFFF.
  if (num < 0 || num > 0x7FFFFFFF) {
    msg_printf(LC_ERROR, "Invalid file index: %lu [%s]\n", (unsigned long)num, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  *prev = (int)num;
  return negative ? -(int)num : (int)num;
}

void write_file_index(int f, int ndx) {
  // In batch mode, the plain four-byte form is written at any protocol. `read_file_index` chooses
  // only by protocol.
  if (proto.negotiated_protocol < 30 || settings.read_batch) {
    write_int(f, ndx);
    return;
  }
  uint8_t b[6];
  write_buf(f, b, encode_file_index(ndx, b));
}

int read_file_index(int f) {
  if (proto.negotiated_protocol < 30) return read_int(f);
  return decode_file_index(f, read_buf);
}

// ---- line readers -----------------------------------------------------------------------

// One byte from f: through the stream when f is its input, else a plain read.
// Returns false at end of input on a plain descriptor.
static bool read_line_byte(int fd, char* ch) {
  if (fd >= 0 && fd == iobuf.in_fd) {
    read_buf(fd, ch, 1);
    return true;
  }
  return safe_read(fd, ch, 1) == 1;
}

// Characters beyond `bufsize-1` are consumed but dropped. Without `LINE_NUL_TERMINATED`, CR and LF
// each end a line, so CRLF yields an extra empty line. An empty line at end of input also returns
// 0.
size_t read_filename_line(int fd, char* buf, size_t bufsize, int flags) {
  if (!bufsize) return 0;
  for (;;) {
    size_t n = 0;
    bool eof = false;
    for (;;) {
      char ch;
      if (!read_line_byte(fd, &ch)) {
        eof = true;
        break;
      }
      if (flags & LINE_NUL_TERMINATED) {
        if (ch == '\0') break;
      } else if (ch == '\r' || ch == '\n') {
        break;
      }
      if (n < bufsize - 1) buf[n++] = ch;
    }
    buf[n] = '\0';
    // Empty lines and lines starting with # or ; are skipped while more input follows. At end of
    // input, a comment line returns 0.
    if ((flags & LINE_SKIP_COMMENTS) && !eof) {
      if (n == 0 || buf[0] == '#' || buf[0] == ';') continue;
    }
    if ((flags & LINE_SKIP_COMMENTS) && eof && (buf[0] == '#' || buf[0] == ';')) {
      buf[0] = '\0';
      return 0;
    }
    return n;
  }
}

// Returns 1 for a line ended by LF, or at end of input when `eof_ok` is set. Returns 0 when the
// buffer fills or a NUL byte arrives. CR bytes are dropped.
int read_daemon_line(int fd, char* buf, size_t bufsize, bool eof_ok) {
  if (!bufsize) return 0;
  size_t n = 0;
  for (;;) {
    // The check comes before the read. With `bufsize` 4, "abc" returns 0 even if LF would come
    // next.
    if (n >= bufsize - 1) {
      buf[n] = '\0';
      return 0;
    }
    char ch;
    if (safe_read(fd, &ch, 1) != 1) {
      buf[n] = '\0';
      return eof_ok ? 1 : 0;
    }
    if (ch == '\r') continue;
    if (ch == '\n') {
      buf[n] = '\0';
      return 1;
    }
    if (ch == '\0') {
      buf[n] = '\0';
      return 0;
    }
    buf[n++] = ch;
  }
}
