// The file-list record: writing entries compressed against the previous
// record, reading them back with every check a hostile sender must pass.
#include "src/filelist/flist_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/filelist/hashtable.h"
#include "src/filelist/uidlist.h"
#include "src/filter/exclude.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// When a hook is set, every record read or write goes through it instead of the descriptor; the
// tests install in-memory hooks.
record_stream_ops record_stream;

// ---- stream primitives ------------------------------------------------------------

void rec_write_bytes(int f, const void* buf, size_t len) {
  // A zero length returns before any hook or system call is made.
  if (!len) return;
  if (record_stream.write_bytes) {
    record_stream.write_bytes(f, (const char*)buf, len);
    return;
  }
  const char* p = (const char*)buf;
  // Partial writes continue from where they stopped, and EINTR retries. Any other failure, or a
  // write of 0 bytes, is fatal with EXIT_STREAM_IO.
  while (len) {
    sys::ssize n = sys::write(f, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      msg_oserror(LC_ERROR, errno, "[%s] write error on the file-list stream", role_name());
      exit_cleanup(EXIT_STREAM_IO);
    }
    p += n;
    len -= (size_t)n;
  }
}

void rec_read_bytes(int f, void* buf, size_t len) {
  if (!len) return;
  if (record_stream.read_bytes) {
    record_stream.read_bytes(f, (char*)buf, len);
    return;
  }
  char* p = (char*)buf;
  // A read of 0 means the peer closed the stream, which is reported and fatal like an error. EINTR
  // retries.
  while (len) {
    sys::ssize n = sys::read(f, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      msg_printf(LC_ERROR, "[%s] connection unexpectedly closed while reading the file list\n",
                 role_name());
      exit_cleanup(EXIT_STREAM_IO);
    }
    p += n;
    len -= (size_t)n;
  }
}

void rec_write_byte(int f, uint8_t v) { rec_write_bytes(f, &v, 1); }

// Little-endian, as are rec_write_int and every multi-byte field here.
void rec_write_u16(int f, uint16_t v) {
  uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  rec_write_bytes(f, b, 2);
}

void rec_write_int(int f, int32_t v) {
  uint32_t u = (uint32_t)v;
  uint8_t b[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
  rec_write_bytes(f, b, 4);
}

// Lead byte with a unary count of the bytes that follow, then the low bytes.
static void write_var(int f, uint64_t v, int value_bytes, int min_len) {
  // b[0] is kept for the lead byte, and b[1] onwards holds the value's bytes, low first.
  uint8_t b[10];
  for (int i = 0; i < value_bytes; i++) b[i + 1] = (uint8_t)(v >> (8 * i));
  int cnt = value_bytes;
  while (cnt > min_len && b[cnt] == 0) cnt--;
  // bit is the lowest of the lead byte's unary count bits, and value bits below it share the lead
  // byte. Example, varint 0x1234: cnt is 2 and bit 0x40. 0x12 is below 0x40, so the lead is
  // 0x12|0x80 = 0x92 and the bytes are 0x92 0x34. For 0x80, cnt is 1 and bit 0x80, so an extra
  // byte is needed: 0x80 0x80.
  int bit = 1 << (7 - cnt + min_len);
  if (b[cnt] >= bit) {
    cnt++;
    b[0] = (uint8_t)~(bit - 1);
  } else if (cnt > min_len) {
    b[0] = (uint8_t)(b[cnt] | ~(bit * 2 - 1));
  } else {
    b[0] = b[cnt];
  }
  // cnt bytes are written from b[0]: the lead byte, then the low bytes up to the one folded into
  // it or displaced.
  rec_write_bytes(f, b, (size_t)cnt);
}

void rec_write_varint(int f, int32_t v) { write_var(f, (uint32_t)v, 4, 1); }
void rec_write_varlong(int f, int64_t v, int min_len) { write_var(f, (uint64_t)v, 8, min_len); }

// Values from 0 to 0x7FFFFFFF take 4 bytes. Anything else, negatives included, takes a -1 marker
// followed by 8 little-endian bytes.
void rec_write_int64_legacy(int f, int64_t v) {
  if (v >= 0 && v <= 0x7FFFFFFF) {
    rec_write_int(f, (int32_t)v);
    return;
  }
  rec_write_int(f, -1);
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)((uint64_t)v >> (8 * i));
  rec_write_bytes(f, b, 8);
}

uint8_t rec_read_byte(int f) {
  uint8_t v;
  rec_read_bytes(f, &v, 1);
  return v;
}

uint16_t rec_read_u16(int f) {
  uint8_t b[2];
  rec_read_bytes(f, b, 2);
  return (uint16_t)(b[0] | (b[1] << 8));
}

int32_t rec_read_int(int f) {
  uint8_t b[4];
  rec_read_bytes(f, b, 4);
  return (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24));
}

// Counts the lead byte's high one bits; this is how many bytes follow it.
static int leading_ones(uint8_t ch) {
  int n = 0;
  while (n < 8 && (ch & (0x80 >> n))) n++;
  return n;
}

int32_t rec_read_varint(int f) {
  uint8_t ch = rec_read_byte(f);
  if (ch < 0x80) return ch;
  // A lead of 0xF8 or more would announce five or more following bytes, more than a 32-bit value
  // has.
  if (ch >= 0xF8) {
    msg_printf(LC_ERROR, "Overflow in read_varint()\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  int extra = leading_ones(ch);
  uint8_t b[5] = {0, 0, 0, 0, 0};
  rec_read_bytes(f, b, (size_t)extra);
  // With fewer than four following bytes, the lead's bits below its count become the top byte. For
  // example 0x92 then 0x34 gives 0x1234.
  if (extra < 4) b[extra] = (uint8_t)(ch & ((1 << (8 - extra)) - 1));
  return (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24));
}

// min_len bytes are read at once: the lead byte plus min_len-1 low bytes. Example, min_len 3 with
// 1000 on the wire as 0x00 0xE8 0x03: the lead is below 0x80 and becomes b[2], giving 0x0003E8.
int64_t rec_read_varlong(int f, int min_len) {
  uint8_t first[9];
  rec_read_bytes(f, first, (size_t)min_len);
  uint8_t ch = first[0];
  uint8_t b[9] = {};
  std::memcpy(b, first + 1, (size_t)min_len - 1);
  if (ch < 0x80) {
    b[min_len - 1] = ch;
  } else {
    int extra = leading_ones(ch);
    // The count is capped at 6, and any min_len where the extra bytes would run past the 9-byte
    // buffer is fatal.
    if (extra > 6) extra = 6;
    if (min_len + extra > 9) {
      msg_printf(LC_ERROR, "Overflow in read_varlong()\n");
      exit_cleanup(EXIT_STREAM_IO);
    }
    rec_read_bytes(f, b + min_len - 1, (size_t)extra);
    int at = min_len - 1 + extra;
    if (at < 8) b[at] = (uint8_t)(ch & ((1 << (8 - extra)) - 1));
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
  return (int64_t)v;
}

int64_t rec_read_int64_legacy(int f) {
  int32_t v = rec_read_int(f);
  if (v != -1) return v;
  uint8_t b[8];
  rec_read_bytes(f, b, 8);
  uint64_t u = 0;
  for (int i = 7; i >= 0; i--) u = (u << 8) | b[i];
  return (int64_t)u;
}

// Range failures end the run with EXIT_PROTOCOL, naming the field in the message.
int32_t rec_read_varint_checked(int f, const char* name, int64_t min, int64_t max) {
  int32_t v = rec_read_varint(f);
  if (v < min || v > max) {
    msg_printf(LC_ERROR, "wire value %s out of range: %ld not in [%ld,%ld] [%s]\n", name, (long)v,
               (long)min, (long)max, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  return v;
}

// ---- device and inode table -------------------------------------------------------------
// Sender from protocol 30: the file index of a group's first member; receiver
// before 30: a group number in order of first sight.

// Keyed by device plus one, each value a table keyed by inode plus one (an
// inode of 0 is legal on some file systems; a key of 0 is not).
static hashtable* dev_table = nullptr;
// Receiver group numbers for protocols before 30, handed out 0, 1, 2 in order of the first sight
// of each device and inode.
static int next_group_number = 0;

// Two-level lookup: the device table is created on first use and an inode table per device when
// that device is first seen. The third lookup argument is the data stored for a new key, as the
// device step shows, so a new inode slot holds -1, meaning no group yet.
static ht_node* dev_ino_node(uint64_t dev, uint64_t ino) {
  if (!dev_table) dev_table = hashtable_create(16, true);
  int64_t dkey = (int64_t)(dev + 1);
  // An all-ones device wraps to key 0 after the +1, so it is given key 1.
  if (!dkey) dkey = 1;
  ht_node* dn = hashtable_lookup(dev_table, dkey, nullptr);
  if (!dn) {
    hashtable* inodes = hashtable_create(512, true);
    if (debug_gte(DEBUG_HLINK, 3))
      msg_printf(LC_INFO, "[%s] created hashtable for dev %llu\n", role_name(), (unsigned long long)dev);
    dn = hashtable_lookup(dev_table, dkey, inodes);
  }
  int64_t ikey = (int64_t)(ino + 1);
  if (!ikey) ikey = 1;
  return hashtable_lookup((hashtable*)dn->data, ikey, (void*)(intptr_t)-1);
}

static int node_value(const ht_node* n) { return (int)(intptr_t)n->data; }
static void set_node_value(ht_node* n, int v) { n->data = (void*)(intptr_t)v; }

// Each per-device inode table is freed before the device table. Group numbering restarts at 0.
void forget_hard_link_table() {
  if (dev_table) {
    for (int32_t i = 0; i < dev_table->size; i++)
      if (dev_table->nodes[i].key) hashtable_free((hashtable*)dev_table->nodes[i].data);
    hashtable_free(dev_table);
  }
  dev_table = nullptr;
  next_group_number = 0;
}

// Read by write_entry_record for the next record only, until clear_hard_link_candidate.
void note_hard_link_candidate(uint64_t dev, uint64_t ino) {
  flist_run.hlink_noted = true;
  flist_run.hlink_dev = dev;
  flist_run.hlink_ino = ino;
}

void clear_hard_link_candidate() { flist_run.hlink_noted = false; }

void reset_record_state() {
  flist_run.send_prev = record_prev_state();
  flist_run.recv_prev = record_prev_state();
  flist_run.recv_dir_owner = nullptr;
  flist_run.recv_dir_part = nullptr;
  flist_run.recv_in_top = false;
  flist_run.recv_top_dir[0] = '\0';
  std::free(flist_run.hlink_firsts);
  flist_run.hlink_firsts = nullptr;
  flist_run.hlink_first_owner = nullptr;
  flist_run.hlink_first_count = 0;
  flist_run.hlink_first_capacity = 0;
  flist_run.hlink_noted = false;
  forget_hard_link_table();
}

// ---- writing ----------------------------------------------------------------------------

static bool mode_is_device(uint32_t m) { return sys::is_chr(m) || sys::is_blk(m); }
static bool mode_is_special(uint32_t m) { return sys::is_fifo(m) || sys::is_sock(m); }

// Fifos and sockets carry device numbers only below protocol 31.
static bool record_has_rdev(uint32_t mode, int protocol) {
  return (mode_is_device(mode) && settings.preserve_devices) ||
         (mode_is_special(mode) && settings.preserve_specials && protocol < 31);
}

// The one-number device form of protocols before 28; split_old_rdev undoes it.
static uint32_t join_old_rdev(uint32_t major, uint32_t minor) {
  // Example: major 8 and minor 1 give 0x801. Majors above 12 bits and minors above 20 bits lose
  // their high bits.
  return ((major & 0xFFF) << 8) | (minor & 0xFF) | ((minor & 0xFFF00) << 12);
}

static void write_id(int f, uint32_t id, int protocol) {
  if (protocol < 30)
    rec_write_int(f, (int32_t)id);
  else
    rec_write_varint(f, (int32_t)id);
}

// A name longer than 255 bytes is cut to 255 so that its length fits one byte.
static void write_id_name(int f, const char* name) {
  size_t len = std::strlen(name);
  if (len > 255) len = 255;
  rec_write_byte(f, (uint8_t)len);
  rec_write_bytes(f, name, len);
}

// Returns false, writing nothing, only for a preserved symlink whose target is empty; that also
// sets ERRBIT_GENERAL. Otherwise it writes one record compressed against send_prev and updates
// send_prev. The field order must match recv_file_entry.
bool write_entry_record(int f, file_entry* e, const char* fname, int ndx) {
  const flist_wire_params& w = flist_run.wire;
  record_prev_state& p = flist_run.send_prev;
  const int protocol = proto.negotiated_protocol;
  const uint32_t mode = e->mode;
  const bool is_dir = sys::is_dir(mode);
  const bool is_reg = sys::is_reg(mode);
  const bool is_link = sys::is_lnk(mode);
  size_t name_len = std::strlen(fname);
  if (name_len >= (size_t)RECORD_NAME_MAX) report_overflow("write_entry_record", __FILE__, __LINE__);

  const char* target = nullptr;
  size_t target_len = 0;
  if (is_link && settings.preserve_links) {
    target = entry_link_target(e);
    target_len = std::strlen(target);
    if (!target_len) {
      msg_printf(LC_ERROR_XFER, "skipping symlink with 0-length value: %s\n", fname);
      io_error_word |= ERRBIT_GENERAL;
      return false;
    }
  }

  int xflags = 0;
  // From 30, a content directory is marked top-level only when it is one. A non-content directory
  // gets TX_NO_CONTENT plus TX_TOP_DIR when it is an implied parent, and the reader decodes the
  // pair the same way.
  if (is_dir) {
    if (protocol >= 30) {
      if (e->flags & EF_CONTENT_DIR) {
        if (e->flags & EF_TOP_LEVEL) xflags |= TX_TOP_DIR;
      } else {
        xflags |= TX_NO_CONTENT;
        if (e->flags & EF_IMPLIED_PARENT) xflags |= TX_TOP_DIR;
      }
    } else if (e->flags & EF_TOP_LEVEL) {
      xflags |= TX_TOP_DIR;
    }
  }

  if (mode == p.mode)
    xflags |= TX_SAME_MODE;
  else
    p.mode = mode;

  // Device numbers as the source reported them; a platform that keeps none
  // reports 0, which then always equals the previous record's.
  const bool has_rdev = record_has_rdev(mode, protocol);
  const uint32_t rmajor = has_rdev ? entry_rdev_major(e) : 0;
  const uint32_t rminor = has_rdev ? entry_rdev_minor(e) : 0;
  const uint32_t rdev_old = join_old_rdev(rmajor, rminor);
  if (has_rdev) {
    if (protocol < 28) {
      if (rdev_old == p.rdev_old) xflags |= TX_SAME_RDEV_OLD;
    } else {
      if (rmajor == p.rdev_major) xflags |= TX_SAME_MAJOR;
      // Protocols 28 and 29 send the minor as one byte when it fits.
      if (protocol < 30 && rminor <= 0xff) xflags |= TX_MINOR_BYTE_OLD;
    }
  }

  uint32_t uid = entry_uid(e), gid = entry_gid(e);
  const char* user_name = nullptr;
  const char* group_name = nullptr;
  // The uid is left out when not preserved or when it equals the previous record's. any_record
  // keeps the first record from matching the zero-initialised previous state.
  if (!settings.preserve_uid || (uid == p.uid && p.any_record)) {
    xflags |= TX_SAME_UID;
  } else {
    p.uid = uid;
    // A name follows the id only with incremental lists and only when note_uid returns one.
    if (owner_lists_on_wire(settings.numeric_ids)) {
      const char* name = note_uid(uid);
      if (w.incremental && name) {
        xflags |= TX_USER_NAME;
        user_name = name;
      }
    }
  }
  if (!settings.preserve_gid || (gid == p.gid && p.any_record)) {
    xflags |= TX_SAME_GID;
  } else {
    p.gid = gid;
    if (owner_lists_on_wire(settings.numeric_ids)) {
      const char* name = note_gid(gid);
      if (w.incremental && name) {
        xflags |= TX_GROUP_NAME;
        group_name = name;
      }
    }
  }

  if (e->mtime == p.mtime)
    xflags |= TX_SAME_TIME;
  else
    p.mtime = e->mtime;

  int64_t atime = 0;
  if (settings.preserve_atimes && !is_dir) {
    atime = entry_atime(e);
    // A single flag byte (before 28) cannot carry the bit.
    if (atime == p.atime && protocol >= 28)
      xflags |= TX_SAME_ATIME;
    else
      p.atime = atime;
  }

  // Hard-link marks.
  bool old_hlink_data = false;
  uint64_t hl_dev = 0, hl_ino = 0;
  int first_ndx = -1;
  bool abbreviated = false;
  // Before 28 every regular file is a candidate. From 28 only a non-directory noted through
  // note_hard_link_candidate is.
  bool candidate = settings.preserve_hard_links && (protocol < 28 ? is_reg : flist_run.hlink_noted && !is_dir);
  if (candidate) {
    if (flist_run.hlink_noted) {
      hl_dev = flist_run.hlink_dev;
      hl_ino = flist_run.hlink_ino;
    } else {
      // Never grouped with anything: a device number no real file has.
      hl_dev = 0x7FFFFFFE;
      hl_ino = (uint32_t)ndx;
    }
    // From 30 the first record of a device and inode claims the slot with its own index. Later
    // records send that index.
    if (protocol >= 30) {
      ht_node* slot = dev_ino_node(hl_dev, hl_ino);
      if (node_value(slot) < 0) {
        set_node_value(slot, ndx);
        xflags |= TX_HLINK_FIRST;
        if (debug_gte(DEBUG_HLINK, 3))
          msg_printf(LC_INFO, "[%s] dev:inode for #%d is %llu:%llu\n", role_name(), ndx,
                     (unsigned long long)hl_dev, (unsigned long long)hl_ino);
      } else {
        first_ndx = node_value(slot);
        file_list* head = flist_run.list_chain_head;
        // head->prev is taken as the list being written. A first member inside it lets the record
        // be abbreviated: the size, times, mode, owners, device, link and checksum are left out,
        // and the reader copies them from the first member.
        int building_base = head ? head->prev->base_index : 0;
        abbreviated = first_ndx >= building_base;
        if (debug_gte(DEBUG_HLINK, 1))
          msg_printf(LC_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n", role_name(), ndx, first_ndx,
                     abbreviated ? "" : "un");
      }
    } else {
      // Before 30 the device is sent as device plus one. From 28 it is flagged instead of sent
      // when it repeats.
      if (protocol >= 28 && (int64_t)(hl_dev + 1) == p.hlink_dev)
        xflags |= TX_SAME_DEV_OLD;
      else
        p.hlink_dev = (int64_t)(hl_dev + 1);
      old_hlink_data = true;
    }
    xflags |= TX_HLINKED;
  }

  int l1 = 0;
  while (l1 < 255 && l1 < p.name_len && l1 < (int)name_len && fname[l1] == p.name[l1]) l1++;
  int l2 = (int)name_len - l1;
  if (l1 > 0) xflags |= TX_SAME_NAME;
  if (l2 > 255) xflags |= TX_LONG_NAME;

  if (w.varint_flags) {
    // Zero flags would read as the list end, so TX_EXTENDED alone stands in for them.
    rec_write_varint(f, xflags ? xflags : TX_EXTENDED);
  } else if (protocol >= 28) {
    // Again a zero flag byte must not occur. A non-directory gets TX_TOP_DIR as filler, and flags
    // that are still zero, or that use the high byte, go out as two bytes with TX_EXTENDED.
    if (!xflags && !is_dir) xflags |= TX_TOP_DIR;
    if ((xflags & 0xFF00) || !xflags) {
      xflags |= TX_EXTENDED;
      rec_write_u16(f, (uint16_t)xflags);
    } else {
      rec_write_byte(f, (uint8_t)xflags);
    }
  } else {
    // Before 28 there is only one byte. The filler is TX_LONG_NAME for directories, which then
    // takes the 4-byte length form, or TX_TOP_DIR for other entries.
    if (!(xflags & 0xFF)) xflags |= is_dir ? TX_LONG_NAME : TX_TOP_DIR;
    rec_write_byte(f, (uint8_t)xflags);
  }

  if (xflags & TX_SAME_NAME) rec_write_byte(f, (uint8_t)l1);
  if (xflags & TX_LONG_NAME) {
    if (protocol >= 30)
      rec_write_varint(f, l2);
    else
      rec_write_int(f, l2);
  } else {
    rec_write_byte(f, (uint8_t)l2);
  }
  rec_write_bytes(f, fname + l1, (size_t)l2);

  // Sent only for a non-first member from 30, and sent whether or not the record is abbreviated.
  if (first_ndx >= 0) rec_write_varint(f, first_ndx);
  if (!abbreviated) {
    int64_t size = entry_size(e);
    if (protocol >= 30)
      rec_write_varlong(f, size, 3);
    else
      rec_write_int64_legacy(f, size);
    if (!(xflags & TX_SAME_TIME)) {
      if (protocol >= 30)
        rec_write_varlong(f, e->mtime, 4);
      else
        rec_write_int(f, (int32_t)(uint32_t)e->mtime);
    }
    if (!(xflags & TX_SAME_MODE)) rec_write_int(f, (int32_t)mode);
    if (settings.preserve_atimes && !is_dir && !(xflags & TX_SAME_ATIME)) rec_write_varlong(f, atime, 4);
    if (settings.preserve_uid && !(xflags & TX_SAME_UID)) {
      write_id(f, uid, protocol);
      if (user_name) write_id_name(f, user_name);
    }
    if (settings.preserve_gid && !(xflags & TX_SAME_GID)) {
      write_id(f, gid, protocol);
      if (group_name) write_id_name(f, group_name);
    }
    // An abbreviated record carries no device number, and the reader's
    // previous major stays as it was.
    if (has_rdev) {
      if (protocol < 28) {
        if (!(xflags & TX_SAME_RDEV_OLD)) rec_write_int(f, (int32_t)rdev_old);
        // The previous-device state changes only in full records.
        p.rdev_old = rdev_old;
      } else {
        if (!(xflags & TX_SAME_MAJOR)) write_id(f, rmajor, protocol);
        p.rdev_major = rmajor;
        if (protocol >= 30)
          rec_write_varint(f, (int32_t)rminor);
        else if (xflags & TX_MINOR_BYTE_OLD)
          rec_write_byte(f, (uint8_t)rminor);
        else
          rec_write_int(f, (int32_t)rminor);
      }
    }
    if (target) {
      write_id(f, (uint32_t)target_len, protocol);
      rec_write_bytes(f, target, target_len);
    }
    if (old_hlink_data) {
      if (protocol < 26) {
        rec_write_int(f, (int32_t)(hl_dev + 1));
        rec_write_int(f, (int32_t)hl_ino);
      } else {
        if (!(xflags & TX_SAME_DEV_OLD)) rec_write_int64_legacy(f, (int64_t)(hl_dev + 1));
        rec_write_int64_legacy(f, (int64_t)hl_ino);
      }
    }
    // Regular files carry their sum; before 28 every entry carries one, and entries without a sum
    // send zeros. At most 16 bytes are sent, matching the reader's buffer.
    if (settings.always_checksum && (is_reg || protocol < 28)) {
      char zeros[16] = {};
      const char* sum = is_reg ? entry_sum(e) : nullptr;
      int len = w.file_sum_len > 16 ? 16 : w.file_sum_len;
      rec_write_bytes(f, sum ? sum : zeros, (size_t)len);
    }
  }

  // The previous name is updated after the record is written, since the prefix above was measured
  // against the old one.
  std::memcpy(p.name, fname, name_len + 1);
  p.name_len = (int)name_len;
  p.any_record = true;
  // Only regular files and symlinks add to the total size.
  if (is_reg || is_link) totals.total_size += entry_size(e);
  return true;
}

// ---- reading ----------------------------------------------------------------------------

int read_entry_flags(int f, int* error_word) {
  const flist_wire_params& w = flist_run.wire;
  int flags;
  if (w.varint_flags) {
    flags = rec_read_varint(f);
  } else {
    flags = rec_read_byte(f);
    // Reads the writer's two-byte form, low byte first, in which TX_EXTENDED is set.
    if (proto.negotiated_protocol >= 28 && (flags & TX_EXTENDED)) flags |= rec_read_byte(f) << 8;
  }
  bool end = flags == 0;
  if (flags == TX_ERROR_END_VALUE) {
    if (!w.safe_list_end) {
      msg_printf(LC_ERROR, "Invalid flist flag: %x\n", flags);
      exit_cleanup(EXIT_PROTOCOL);
    }
    end = true;
  }
  if (!end) return flags;
  int word = 0;
  // The error word follows the end marker only with varint flags or after the error-end value.
  // Otherwise it is 0.
  if (w.varint_flags || flags == TX_ERROR_END_VALUE) word = rec_read_varint(f);
  if (error_word) *error_word = word;
  // error_word receives the whole word. The run's io_error_word takes only these three bits, and
  // none of them under --ignore-errors.
  if (!settings.ignore_errors) io_error_word |= word & (ERRBIT_GENERAL | ERRBIT_VANISHED | ERRBIT_DELETE_LIMIT);
  return 0;
}

[[noreturn]] static void unsafe_name(const char* name) {
  msg_printf(LC_ERROR, "ABORTING due to unsafe pathname from sender: %s\n", name);
  exit_cleanup(EXIT_UNSUPPORTED);
}

// Rejects bits above 0177777 and unknown file types. Mode 0 passes only when missing_args is 2.
static bool valid_mode(uint32_t mode) {
  if (mode & ~0177777u) return false;
  switch (mode & sys::IFMT) {
    case sys::IFREG:
    case sys::IFDIR:
    case sys::IFLNK:
    case sys::IFCHR:
    case sys::IFBLK:
    case sys::IFIFO:
    case sys::IFSOCK:
      return true;
    default:
      return mode == 0 && settings.missing_args == 2;
  }
}

// Counts non-empty components: "a//b/" gives 2 and "/" gives 0.
static int dir_elements(const char* dir) {
  int n = 0;
  for (const char* s = dir; *s;) {
    while (*s == '/') s++;
    if (!*s) break;
    n++;
    while (*s && *s != '/') s++;
  }
  return n;
}

static const char* skip_slashes(const char* s) {
  while (s && *s == '/') s++;
  return s;
}

// Incremental lists: an entry must lie in the directory its list was
// announced for (the transfer root for the first list).
static void check_list_directory(const file_list* list, const char* dir_part, const char* base) {
  const char* have = skip_slashes(dir_part);
  if (have && !*have) have = nullptr;
  bool ok;
  file_list* dirs = flist_run.dir_list;
  if (list->dir_ndx < 0) {
    ok = have == nullptr;
  } else if (!dirs || list->dir_ndx >= dirs->count || !entry_is_active(dirs->entries[list->dir_ndx])) {
    ok = false;
  } else {
    char parent[MAXPATHLEN];
    entry_path(dirs->entries[list->dir_ndx], parent);
    const char* want = skip_slashes(parent);
    ok = have && std::strcmp(have, want) == 0;
  }
  if (!ok) {
    msg_printf(LC_ERROR, "ABORTING due to invalid path from sender: %s/%s\n", dir_part ? dir_part : "",
               base);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
}

// Binary search, which relies on the table being sorted by ndx. remember_first_member appends
// indexes that rise within one list, so this holds. A table owned by another list gives no match.
static const hlink_first_attrs* find_first_member(const file_list* list, int ndx) {
  if (flist_run.hlink_first_owner != list || !list->count) return nullptr;
  int lo = 0, hi = flist_run.hlink_first_count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int v = flist_run.hlink_firsts[mid].ndx;
    if (v == ndx) return &flist_run.hlink_firsts[mid];
    if (v < ndx)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

static void remember_first_member(const file_list* list, const hlink_first_attrs& a) {
  // The table belongs to one list at a time. A new list, or the same list while it is still empty,
  // restarts it. Capacity starts at 64 and doubles.
  if (flist_run.hlink_first_owner != list || !list->count) {
    flist_run.hlink_first_owner = list;
    flist_run.hlink_first_count = 0;
  }
  if (flist_run.hlink_first_count == flist_run.hlink_first_capacity) {
    int cap = flist_run.hlink_first_capacity ? flist_run.hlink_first_capacity * 2 : 64;
    flist_run.hlink_firsts = realloc_array(flist_run.hlink_firsts, hlink_first_attrs, (size_t)cap);
    flist_run.hlink_first_capacity = cap;
  }
  flist_run.hlink_firsts[flist_run.hlink_first_count++] = a;
}

// The directory part, shared with the previous entry's when equal. Strings
// live in the pool that holds the entries which may point at them.
static const char* shared_dir_part(file_list* home, const char* dir, size_t len) {
  // Consecutive entries in one directory share a single copy, so their dir_part pointers are
  // equal. The copy is reused only when it lives in the same pool.
  if (flist_run.recv_dir_owner == home && flist_run.recv_dir_part &&
      std::strlen(flist_run.recv_dir_part) == len && std::memcmp(flist_run.recv_dir_part, dir, len) == 0)
    return flist_run.recv_dir_part;
  const char* copy = copy_into_list_pool(home, dir, len, "recv_file_entry");
  flist_run.recv_dir_owner = home;
  flist_run.recv_dir_part = copy;
  return copy;
}

// Inverse of join_old_rdev: 0x801 gives major 8 and minor 1.
static void split_old_rdev(uint32_t rdev, uint32_t* major, uint32_t* minor) {
  *major = (rdev >> 8) & 0xFFF;
  *minor = (rdev & 0xFF) | ((rdev >> 12) & 0xFFF00);
}

file_entry* recv_file_entry(int f, file_list* list, int xflags) {
  const flist_wire_params& w = flist_run.wire;
  record_prev_state& p = flist_run.recv_prev;
  const int protocol = proto.negotiated_protocol;

  // 1-2. The name.
  int l1 = 0, l2;
  if (xflags & TX_SAME_NAME) l1 = rec_read_byte(f);
  if (xflags & TX_LONG_NAME)
    l2 = protocol >= 30 ? rec_read_varint(f) : rec_read_int(f);
  else
    l2 = rec_read_byte(f);
  // The prefix cannot exceed the previous name, and the whole name plus its NUL must fit
  // MAXPATHLEN.
  if (l1 > p.name_len || l2 < 0 || l2 >= (int)MAXPATHLEN - l1) {
    msg_printf(LC_ERROR, "overflow: xflags=0x%x l1=%d l2=%d lastname=%s [%s]\n", xflags, l1, l2, p.name,
               role_name());
    report_overflow("recv_file_entry", __FILE__, __LINE__);
  }
  char name[MAXPATHLEN];
  std::memcpy(name, p.name, (size_t)l1);
  rec_read_bytes(f, name + l1, (size_t)l2);
  int raw_len = l1 + l2;
  name[raw_len] = '\0';
  // The previous name takes the raw wire name before any tidying, because the sender compressed
  // against the name it sent.
  std::memcpy(p.name, name, (size_t)raw_len + 1);
  p.name_len = raw_len;
  // An empty name, or one with an embedded NUL, is refused.
  if (std::memchr(name, '\0', (size_t)raw_len) || !raw_len) unsafe_name(name);
  // "/." is exempt from tidying. Any other name that tidy_path refuses, such as one with "..",
  // ends the run.
  if (std::strcmp(name, "/.") != 0 && tidy_path(name, TIDY_REFUSE_DOTDOT) < 0) unsafe_name(name);
  if (name[0] == '/' && settings.relative_paths <= 0) unsafe_name(name);
  if (paths.sanitize_paths) {
    char clean[MAXPATHLEN];
    if (!confine_path(clean, name, "", 0, false)) unsafe_name(name);
    std::strcpy(name, clean);
  }

  // 3. Directory part and basename.
  char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  // "/x" gives directory "/" of length 1, "a/b/c" gives "a/b" of length 3, and "c" gives no
  // directory.
  size_t dir_len = slash ? (slash == name ? 1 : (size_t)(slash - name)) : 0;
  // A name ending in '/' has an empty basename and is refused.
  if (!*base) unsafe_name(name);
  char dir_buf[MAXPATHLEN];
  if (slash) {
    std::memcpy(dir_buf, name, dir_len);
    dir_buf[dir_len] = '\0';
  }
  const char* dir = slash ? dir_buf : nullptr;
  int dir_depth = dir ? dir_elements(dir) : 0;

  // 4. Abbreviated hard-link record.
  const hlink_first_attrs* first = nullptr;
  file_entry* first_e = nullptr;
  int first_ref = -1;
  // The reference must lie below the end of the current list. Inside the current list it must name
  // an active entry remembered as a first member. A reference to an earlier list passes the range
  // check alone and leaves first null, so the full fields are read, just as the writer sends them
  // in that case.
  if (protocol >= 30 && (xflags & TX_HLINKED) && !(xflags & TX_HLINK_FIRST)) {
    first_ref = rec_read_varint(f);
    int limit = list->base_index + list->count;
    bool bad = first_ref < 0 || first_ref >= limit;
    if (!bad && first_ref >= list->base_index) {
      // Only an entry sent as its group's first member may lend its
      // attributes; anything else would tie unrelated entries together.
      first = find_first_member(list, first_ref);
      if (first) first_e = list->entries[first_ref - list->base_index];
      bad = !first_e || !entry_is_active(first_e);
    }
    if (bad) {
      msg_printf(LC_ERROR, "hard-link reference out of range: %d (%d)\n", first_ref, limit);
      exit_cleanup(EXIT_PROTOCOL);
    }
  }

  // 5-6. Size, times, mode.
  int64_t size;
  int64_t mtime;
  uint32_t mode;
  int64_t atime = 0;
  if (first) {
    size = entry_size(first_e);
    mtime = first->mtime;
    mode = first->mode;
    atime = first->atime;
  } else {
    size = protocol >= 30 ? rec_read_varlong(f, 3) : rec_read_int64_legacy(f);
    // Sizes are signed on the wire, and a negative one ends the run.
    if (size < 0) {
      msg_printf(LC_ERROR, "invalid file size %lld for %s [%s]\n", (long long)size, name, role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (xflags & TX_SAME_TIME)
      mtime = p.mtime;
    else
      mtime = protocol >= 30 ? rec_read_varlong(f, 4) : (int64_t)(uint32_t)rec_read_int(f);
    // The nanoseconds are range-checked and then discarded.
    if (protocol >= 31 && (xflags & TX_MTIME_NSEC)) rec_read_varint_checked(f, "modtime_nsec", 0, 999999999);
    mode = (xflags & TX_SAME_MODE) ? p.mode : (uint32_t)rec_read_int(f);
  }
  if (!valid_mode(mode)) {
    msg_printf(LC_ERROR, "invalid file mode 0%o for %s [%s]\n", (unsigned)mode, name, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  const bool is_dir = sys::is_dir(mode);
  const bool wire_reg = sys::is_reg(mode);

  // 7. Access time, --chmod.
  if (!first && settings.preserve_atimes && !is_dir)
    atime = (xflags & TX_SAME_ATIME) ? p.atime : rec_read_varlong(f, 4);
  uint32_t local_mode = mode;
  // The adjust_mode hook may change only the permission bits, and links and mode 0 are left alone.
  // The wire mode is what p.mode keeps.
  if (!sys::is_lnk(mode) && mode)
    local_mode = (mode & sys::IFMT) | (NEEDED_HOOK(flist_run.hooks, adjust_mode)(mode) & 07777);

  // 8. Owner and group.
  uint16_t eflags = 0;
  const bool root = settings.am_root != 0;
  uint32_t uid = 0, gid = 0, local_uid = 0, local_gid = 0;
  if (settings.preserve_uid) {
    bool named = false;
    if (first) {
      uid = first->uid;
    } else if (xflags & TX_SAME_UID) {
      uid = p.uid;
    } else {
      uid = protocol < 30 ? (uint32_t)rec_read_int(f) : (uint32_t)rec_read_varint(f);
      if (protocol >= 30 && (xflags & TX_USER_NAME)) {
        local_uid = read_user_name(f, uid);
        named = true;
      }
    }
    // Without incremental lists the wire id is kept here. With them, an id that came without a
    // name is mapped when running as root with names in use or a --usermap.
    if (!w.incremental)
      local_uid = uid;
    else if (!named)
      local_uid = root && (settings.numeric_ids == 0 || settings.usermap) ? map_uid(uid) : uid;
  }
  if (settings.preserve_gid) {
    bool named = false;
    if (first) {
      gid = first->gid;
    } else if (xflags & TX_SAME_GID) {
      gid = p.gid;
    } else {
      gid = protocol < 30 ? (uint32_t)rec_read_int(f) : (uint32_t)rec_read_varint(f);
      if (protocol >= 30 && (xflags & TX_GROUP_NAME)) {
        local_gid = read_group_name(f, gid, &eflags);
        named = true;
      }
    }
    if (!w.incremental) {
      local_gid = gid;
      // Without incremental lists EF_SKIP_GROUP is cleared.
      eflags &= (uint16_t)~EF_SKIP_GROUP;
    } else if (!named) {
      local_gid = !root || settings.numeric_ids == 0 || settings.groupmap ? map_gid(gid, &eflags) : gid;
    }
  }

  // 9. Device numbers.
  uint32_t rmajor = 0, rminor = 0;
  if (mode_is_device(mode) || mode_is_special(mode)) {
    if (record_has_rdev(mode, protocol)) {
      if (first) {
        rmajor = entry_rdev_major(first_e);
        rminor = entry_rdev_minor(first_e);
      } else if (protocol < 28) {
        uint32_t rdev = (xflags & TX_SAME_RDEV_OLD) ? p.rdev_old : (uint32_t)rec_read_int(f);
        p.rdev_old = rdev;
        split_old_rdev(rdev, &rmajor, &rminor);
      } else {
        rmajor = (xflags & TX_SAME_MAJOR) ? p.rdev_major
                                          : protocol < 30 ? (uint32_t)rec_read_int(f) : (uint32_t)rec_read_varint(f);
        if (protocol >= 30)
          rminor = (uint32_t)rec_read_varint(f);
        else
          rminor = (xflags & TX_MINOR_BYTE_OLD) ? rec_read_byte(f) : (uint32_t)rec_read_int(f);
        p.rdev_major = rmajor;
      }
    }
    // Devices and specials get size 0 whatever the sender sent.
    size = 0;
  }

  // 10. Link target.
  char target[MAXPATHLEN + MUNGE_PREFIX_LEN];
  long target_len = -1;
  if (sys::is_lnk(mode)) {
    target_len = 0;
    target[0] = '\0';
    if (settings.preserve_links) {
      if (first) {
        const char* t = sys::is_lnk(first_e->mode) ? entry_link_target(first_e) : "";
        target_len = (long)std::strlen(t);
        std::memcpy(target, t, (size_t)target_len + 1);
      } else {
        int32_t len = protocol < 30 ? rec_read_int(f) : rec_read_varint(f);
        // Lengths outside 0 to MAXPATHLEN-1 are reported as an overflow before any bytes are read.
        if (len < 0 || len > (int)MAXPATHLEN - 1) {
          msg_printf(LC_ERROR, "overflow: linkname_len=%d\n", len);
          report_overflow("recv_file_entry", __FILE__, __LINE__);
        }
        char* at = target;
        if (settings.munge_symlinks) {
          std::memcpy(target, MUNGE_PREFIX, MUNGE_PREFIX_LEN);
          at += MUNGE_PREFIX_LEN;
        }
        rec_read_bytes(f, at, (size_t)len);
        at[len] = '\0';
        if (!settings.munge_symlinks && paths.sanitize_paths) {
          char clean[MAXPATHLEN];
          // The target is confined relative to the entry's directory depth. On failure the target
          // becomes empty.
          if (!confine_path(clean, target, "", dir_depth, false)) clean[0] = '\0';
          std::strcpy(target, clean);
        }
        target_len = (long)std::strlen(target);
      }
    }
  }

  // 11. --copy-devices.
  int64_t local_mtime = mtime;
  // With --copy-devices a device is recorded locally as a regular file with the current time as
  // its mtime.
  if (settings.copy_devices && mode_is_device(mode)) {
    local_mode = sys::IFREG | (local_mode & 07777);
    local_mtime = sys::time_now();
  }

  // 12. Before 28 every regular file carries hard-link data.
  if (protocol < 28 && settings.preserve_hard_links && wire_reg) xflags |= TX_HLINKED;

  // 15 (before 30): device and inode of a hard-linked entry.
  bool have_old_hlink = false;
  uint64_t hl_dev = 0, hl_ino = 0;
  // Device and inode data comes before protocol 30. From 28 it comes only when the record is
  // flagged, and before 28 only with --hard-links.
  if (protocol < 30 && (xflags & TX_HLINKED) && (protocol >= 28 || settings.preserve_hard_links)) {
    if (protocol < 26) {
      hl_dev = (uint64_t)(uint32_t)rec_read_int(f);
      hl_ino = (uint64_t)(uint32_t)rec_read_int(f);
    } else {
      if (!(xflags & TX_SAME_DEV_OLD)) p.hlink_dev = rec_read_int64_legacy(f);
      hl_dev = (uint64_t)p.hlink_dev;
      hl_ino = (uint64_t)rec_read_int64_legacy(f);
    }
    have_old_hlink = true;
  }

  // 16. The file checksum.
  char sum[16] = {};
  // When no sum is read or copied, it stays all zeros.
  if (settings.always_checksum && (protocol < 28 || wire_reg)) {
    if (first) {
      if (const char* s = entry_sum(first_e)) std::memcpy(sum, s, (size_t)flist_run.layout.sum_len);
    } else {
      int len = w.file_sum_len > 16 ? 16 : w.file_sum_len;
      rec_read_bytes(f, sum, (size_t)(len > 0 ? len : 0));
    }
  }

  // 13-14. Transfer root and filters.
  bool is_root_entry = std::strcmp(name, ".") == 0 || std::strcmp(name, "/.") == 0;
  if (is_root_entry && !sys::is_dir(local_mode)) {
    msg_printf(LC_ERROR, "ERROR: rejecting non-directory transfer-root entry: %s\n", name);
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (!is_root_entry) check_announced_name(name, is_dir);

  // 17. Incremental lists stay inside their announced directory.
  if (w.incremental) check_list_directory(list, dir, base);

  // 15. Entry flags.
  if (is_dir) {
    bool implied = is_implied_parent(name);
    if (protocol >= 30) {
      const int both = TX_TOP_DIR | TX_NO_CONTENT;
      // An implied parent is always recorded as a non-content top directory, whatever flags the
      // sender set.
      if (implied && (xflags & both) != both) {
        if (debug_gte(DEBUG_FLIST, 1))
          msg_printf(LC_INFO, "[%s] receiver downgraded implied-parent dir %s to non-content (sender xflags=0x%x)\n",
                     role_name(), name, xflags);
        xflags |= both;
      }
      if (!(xflags & TX_NO_CONTENT)) {
        eflags |= EF_CONTENT_DIR;
        if (xflags & TX_TOP_DIR) eflags |= EF_TOP_LEVEL;
      } else if (xflags & TX_TOP_DIR) {
        eflags |= EF_IMPLIED_PARENT;
      }
    } else if (xflags & TX_TOP_DIR) {
      if (implied) {
        eflags |= EF_IMPLIED_PARENT;
      } else {
        eflags |= EF_TOP_LEVEL | EF_CONTENT_DIR;
        // Start a deletion hierarchy: its path without a trailing "/.".
        size_t n = std::strlen(name);
        // "foo/." becomes "foo", and "." becomes the empty string.
        if (n >= 2 && name[n - 2] == '/' && name[n - 1] == '.') n -= 2;
        if (n == 1 && name[0] == '.') n = 0;
        std::memcpy(flist_run.recv_top_dir, name, n);
        flist_run.recv_top_dir[n] = '\0';
        flist_run.recv_in_top = true;
      }
    } else if (flist_run.recv_in_top) {
      const char* top = flist_run.recv_top_dir;
      size_t tl = std::strlen(top);
      // Without --relative, or with an empty top, every later directory counts as content.
      // Otherwise it must lie below the top directory.
      bool inside = settings.relative_paths <= 0 || !tl ||
                    (std::strncmp(name, top, tl) == 0 && name[tl] == '/');
      if (inside) eflags |= EF_CONTENT_DIR;
    }
  }
  // Only regular files, on the wire and locally, become group members. Before 30 they also need
  // the device and inode read above.
  bool member = settings.preserve_hard_links && (xflags & TX_HLINKED) && wire_reg && sys::is_reg(local_mode) &&
                (protocol >= 30 || have_old_hlink);
  if (member) eflags |= EF_HLINK_MEMBER;
  // Sizes above 32 bits are flagged on the entry.
  if ((uint64_t)size > 0xFFFFFFFFull) eflags |= EF_SIZE64;

  // Build the entry. With incremental lists a directory lives in the
  // directory list's pool, which lasts the whole run.
  file_list* home = list;
  // With incremental lists, directories go into dir_list's pool, which lasts the whole run, and
  // directory parts are copied there too.
  if (w.incremental && is_dir && flist_run.dir_list && flist_run.dir_list != list) home = flist_run.dir_list;
  file_list* dir_home = w.incremental && flist_run.dir_list ? flist_run.dir_list : list;
  size_t base_len = std::strlen(base);
  file_entry* e = alloc_entry(home, local_mode, eflags, base_len, target_len, "recv_file_entry");
  e->dir_part = dir ? shared_dir_part(dir_home, dir, dir_len) : nullptr;
  e->mtime = local_mtime;
  set_entry_size(e, size);
  std::memcpy(e->base_name, base, base_len + 1);
  if (target_len >= 0) std::memcpy(e->base_name + base_len + 1, target, (size_t)target_len + 1);
  int depth = 1 + dir_depth;
  // Example: "a/b/c" has depth 3, while the directory "a/b/." has 1 + 2 - 1 = 2.
  if (is_dir && std::strcmp(base, ".") == 0) depth--;
  set_entry_depth(e, depth);
  if (settings.preserve_atimes && !is_dir) set_entry_atime(e, atime);
  if (settings.preserve_uid) set_entry_uid(e, local_uid);
  if (settings.preserve_gid) set_entry_gid(e, local_gid);
  set_entry_rdev(e, rmajor, rminor);
  if (char* s = entry_sum(e)) std::memcpy(s, sum, (size_t)flist_run.layout.sum_len);

  // The global index this entry takes in the list.
  int own_ndx = list->base_index + list->count;
  if (member) {
    int32_t group;
    if (protocol >= 30) {
      // From 30 a group is named by its first member's index. Before 30 it is the group number
      // given at the device and inode's first sight.
      group = (xflags & TX_HLINK_FIRST) ? own_ndx : first_ref;
    } else {
      ht_node* slot = dev_ino_node(hl_dev, hl_ino);
      if (node_value(slot) < 0) set_node_value(slot, next_group_number++);
      group = node_value(slot);
    }
    *entry_hlink_group(e) = group;
    if (int32_t* prev = entry_hlink_prev(e)) *prev = -1;
  }
  // Only first members that are not directories are remembered, with the wire attributes that
  // later abbreviated records copy.
  if (protocol >= 30 && (xflags & TX_HLINKED) && (xflags & TX_HLINK_FIRST) && !is_dir)
    remember_first_member(list, hlink_first_attrs{own_ndx, mode, mtime, atime, uid, gid});

  // The previous-record state follows the wire values.
  p.mode = mode;
  p.mtime = mtime;
  if (settings.preserve_atimes && !is_dir) p.atime = atime;
  if (settings.preserve_uid) p.uid = uid;
  if (settings.preserve_gid) p.gid = gid;
  return e;
}
