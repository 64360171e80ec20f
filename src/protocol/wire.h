// Wire primitives: little-endian integers, the two variable-length integer
// forms, the 64-bit form of old protocols, vstrings, the delta-coded file
// index and the line readers. Every decoder treats malformed input as fatal.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VSTRING_MAX = 0x7FFF;
constexpr size_t IO_PRINTF_MAX = 5120;

enum line_flag : int { LINE_NUL_TERMINATED = 1, LINE_SKIP_COMMENTS = 2 };

void write_int(int f, int32_t x);
int32_t read_int(int f);
uint32_t read_uint(int f);
void write_u16(int f, uint16_t x);
uint16_t read_u16(int f);
void write_byte(int f, uint8_t x);
uint8_t read_byte(int f);

void put_varint(int f, int32_t x);
int32_t read_varint(int f);
// min_len is 3 or 4 in the protocol; both ends must use the same value.
void put_varlong(int f, int64_t x, int min_len);
int64_t read_varlong(int f, int min_len);
void write_int64_legacy(int f, int64_t x);
int64_t read_int64_legacy(int f);
void write_varlong_compat(int f, int64_t x, int min_len);
int64_t read_varlong_compat(int f, int min_len);

// Reads a varint and ends the run when it lies outside [min, max].
int32_t read_varint_checked(int f, const char* name, int32_t min, int32_t max);
// The same for a varlong (sizes and counts from the peer).
int64_t read_varlong_checked(int f, int min_len, const char* name, int64_t min, int64_t max);

// Bytes needed for count elements of elem_size announced by the peer. A
// negative count is a protocol error (exit code 2); a product past
// --max-alloc ends the run as the allocation limit does (exit code 22).
size_t peer_size_checked(int64_t count, size_t elem_size, const char* what, const char* file,
                         int line);
#define peer_size(count, elem_size, what) \
  peer_size_checked((count), (elem_size), (what), __FILE__, __LINE__)

void send_vstring(int f, const char* str, int len);
// Returns the length, or -1 (nothing more consumed) when it does not fit
// bufsize with its terminator.
int recv_vstring(int f, char* buf, int bufsize);

void write_file_index(int f, int ndx);
int read_file_index(int f);
// The delta form of protocol 30 and later, apart from the stream: the bytes
// of ndx (at most 6, in b; the count is returned), and an index decoded from
// bytes pulled through read. Both keep the run's previous-index state.
size_t encode_file_index(int ndx, uint8_t b[6]);
int decode_file_index(int f, void (*read)(int f, void* buf, size_t len));

void write_cstring(int f, const char* str);
// Reads len bytes and stores a NUL after them (buf holds len + 1).
void read_bytes_nul(int f, char* buf, size_t len);
void write_large_buf(int f, const char* buf, size_t len);
void io_printf(int f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Returns the line length; 0 also at end of input.
size_t read_filename_line(int fd, char* buf, size_t bufsize, int flags);
// 1 for a complete line, 0 otherwise.
int read_daemon_line(int fd, char* buf, size_t bufsize, bool eof_ok);

// The file-index codec's state, one pair per direction.
struct file_index_codec {
  int last_pos_index = -1;
  int last_neg_index = 1;
};
struct wire_state {
  file_index_codec writing;
  file_index_codec reading;
};
extern wire_state wire;

void reset_wire_state();
