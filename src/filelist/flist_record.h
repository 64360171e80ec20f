// The file-list record on the wire: transmission flags, the writer that
// compresses each entry against the previous one, and the reader that
// rebuilds entries and rejects anything a well-behaved sender never sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/filelist/flist.h"

enum tx_flag : int {
  TX_TOP_DIR = 0x00001,
  TX_SAME_MODE = 0x00002,
  TX_EXTENDED = 0x00004,       // 28 and later
  TX_SAME_RDEV_OLD = 0x00004,  // before 28
  TX_SAME_UID = 0x00008,
  TX_SAME_GID = 0x00010,
  TX_SAME_NAME = 0x00020,
  TX_LONG_NAME = 0x00040,
  TX_SAME_TIME = 0x00080,
  TX_SAME_MAJOR = 0x00100,     // devices and specials
  TX_NO_CONTENT = 0x00100,     // directories, 30 and later
  TX_HLINKED = 0x00200,
  TX_SAME_DEV_OLD = 0x00400,   // 28 and 29
  TX_USER_NAME = 0x00400,      // 30 and later
  TX_MINOR_BYTE_OLD = 0x00800, // 28 and 29
  TX_GROUP_NAME = 0x00800,     // 30 and later
  TX_HLINK_FIRST = 0x01000,    // 30 and later
  TX_ERROR_END = 0x01000,      // only as the whole value 0x1004
  TX_MTIME_NSEC = 0x02000,     // 31 and later
  TX_SAME_ATIME = 0x04000,
};

constexpr int TX_ERROR_END_VALUE = TX_ERROR_END | TX_EXTENDED;
constexpr const char MUNGE_PREFIX[] = "/korvod-munged/";
constexpr int MUNGE_PREFIX_LEN = 15;

// Writes one record for an entry whose full name is fname and whose file
// index is ndx. Returns false (after reporting) for a symbolic link with an
// empty target, which is never sent.
bool write_entry_record(int f, file_entry* e, const char* fname, int ndx);

// Reads the transmission flags of the next record. Returns them, or 0 at the
// end of the list; the end's I/O-error word (0 when none) goes to
// *error_word and its low bits into io_error_word unless --ignore-errors.
int read_entry_flags(int f, int* error_word);

// Reads the rest of a record whose flags are read and builds the entry in
// list's pool (with incremental lists a directory goes into dir_list's pool
// so that it outlives its list). The caller appends it to the list and, with
// incremental lists, adds directories to dir_list. A sub-list's dir_ndx must
// be set before its records are read: every entry is checked against it.
file_entry* recv_file_entry(int f, file_list* list, int xflags);

// Sender: the device and inode of the entry about to be written when it is
// a hard-link candidate; cleared for every other entry.
void note_hard_link_candidate(uint64_t dev, uint64_t ino);
void clear_hard_link_candidate();
// Forgets every device and inode seen (the sender's list is complete, or
// the receiver has grouped its list).
void forget_hard_link_table();

// Both directions start afresh (start of a run).
void reset_record_state();

// ---- stream access ---------------------------------------------------------------
// The records move through two byte functions: the I/O engine's buffered
// stream once it installs them, a plain descriptor otherwise.
struct record_stream_ops {
  void (*write_bytes)(int f, const char* buf, size_t len) = nullptr;
  void (*read_bytes)(int f, char* buf, size_t len) = nullptr;
};
extern record_stream_ops record_stream;

void rec_write_bytes(int f, const void* buf, size_t len);
void rec_write_byte(int f, uint8_t v);
void rec_write_u16(int f, uint16_t v);
void rec_write_int(int f, int32_t v);
void rec_write_varint(int f, int32_t v);
void rec_write_varlong(int f, int64_t v, int min_len);
void rec_write_int64_legacy(int f, int64_t v);
void rec_read_bytes(int f, void* buf, size_t len);
uint8_t rec_read_byte(int f);
uint16_t rec_read_u16(int f);
int32_t rec_read_int(int f);
int32_t rec_read_varint(int f);
int64_t rec_read_varlong(int f, int min_len);
int64_t rec_read_int64_legacy(int f);
int32_t rec_read_varint_checked(int f, const char* name, int64_t min, int64_t max);
