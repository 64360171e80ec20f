// Request records and sum headers: what the generator writes, the sender
// forwards and the receiver reads, with every peer value checked before use.
#include "src/delta/xfer.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "src/filelist/flist_build.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Encodes and decodes the per-file request record (index, item flags, optional basis byte and
// extra name) and the sum header with its block records, ending the run with a protocol error on
// out-of-range peer values. read_ndx_and_attrs loops over negative markers (deletion counts, end
// of lists, sub-list announcements) until it reaches a file index or INDEX_DONE, then makes that
// index's list current. receive_sums builds on read_sum_head and lays out block offsets.
// enter_redo_settings and the *_in_force helpers decide whether --backup and --append apply to the
// running pass. The cap below bounds each of the five deletion counts, so their sum stays under
// 1342177280 and fits an int.
constexpr int32_t DEL_STAT_MAX = 268435456;

// The five deletion counts after the marker, added to the deletion totals.
static void read_del_stats(int f) {
  item_counts& d = totals.deleted_counts;
  // All five counts are read and range-checked before any total changes, so the totals change only
  // once the whole record has been read.
  int files = read_varint_checked(f, "deleted_files", 0, DEL_STAT_MAX);
  int dirs = read_varint_checked(f, "deleted_dirs", 0, DEL_STAT_MAX);
  int symlinks = read_varint_checked(f, "deleted_symlinks", 0, DEL_STAT_MAX);
  int devices = read_varint_checked(f, "deleted_devices", 0, DEL_STAT_MAX);
  int specials = read_varint_checked(f, "deleted_specials", 0, DEL_STAT_MAX);
  d.dirs += dirs;
  d.symlinks += symlinks;
  d.devices += devices;
  d.specials += specials;
  // Files have no counter of their own and count only in total, which is why send_del_stats
  // recovers them as total minus the four kinds. Example: 3 files and 2 dirs add 2 to dirs and 5
  // to total.
  d.total += files + dirs + symlinks + devices + specials;
}

// Non-negative indexes and markers above INDEX_DEL_STATS are passed over. Only a value below the
// marker is fatal, and the loop ends on the marker itself before the counts are read.
void collect_replay_deletions(int gen_fd) {
  for (;;) {
    int v = read_int(gen_fd);
    if (v == INDEX_DEL_STATS) break;
    if (v < INDEX_DEL_STATS) {
      msg_printf(LC_ERROR, "Invalid file index from the replay generator: %d [%s]\n", v, role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
  }
  read_del_stats(gen_fd);
}

// The chain's prev links form a ring, so head->prev is the last list, and its last index is
// base_index + count - 1: base 101 with 50 entries gives 150. With no lists the result is -1, and
// it only feeds the error message.
static int highest_index() {
  file_list* head = flist_run.list_chain_head;
  return head ? head->prev->base_index + head->prev->count - 1 : -1;
}

int read_ndx_and_attrs(int f_in, int f_out, int* iflags_out, uint8_t* basis_out, char* xname,
                       int* xname_len) {
  int ndx;
  int iflags;
  // Keep-alives, deletion counts, the end-of-lists marker and sub-list announcements are consumed
  // here, each followed by another read, until an index worth returning arrives.
  for (;;) {
    ndx = read_file_index(f_in);
    if (ndx >= 0) {
      // Before protocol 29 no flags travel on the wire, so the record is always taken as CHG_DATA
      // | CHG_NO_DATA.
      if (proto.negotiated_protocol >= 29) {
        iflags = read_u16(f_in);
        // A protocol-29 peer sends an index one past the current list with
        // only CHG_NEW as its keep-alive.
        file_list* cur = flist_run.current_list;
        if (proto.negotiated_protocol == 29 && cur && ndx == cur->count && iflags == CHG_NEW) {
          if (role.am_sender) send_keepalive_if_due(sys::time_now(), KA_MAY_FLUSH);
          continue;
        }
      } else {
        iflags = CHG_DATA | CHG_NO_DATA;
      }
      break;
    }
    // INDEX_DONE carries no attributes; the outputs get their empty values, with -1 meaning that
    // no extra name came.
    if (ndx == INDEX_DONE) {
      *iflags_out = 0;
      *basis_out = BASIS_DEST;
      xname[0] = '\0';
      *xname_len = -1;
      return ndx;
    }
    if (ndx == INDEX_DEL_STATS) {
      read_del_stats(f_in);
      // A sending server forwards its own totals, which by now include the counts just read, over
      // f_out.
      if (role.am_sender && role.am_server) send_del_stats(f_out);
      continue;
    }
    // The markers left at this point belong to incremental recursion and are accepted only on the
    // receiving side. A sender or a non-incremental run treats them as a protocol error.
    if (!proto.incremental || role.am_sender) {
      msg_printf(LC_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, INDEX_DONE,
                 highest_index(), role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (ndx == INDEX_LISTS_END) {
      flist_run.flist_eof = true;
      io.flist_eof = true;
      if (debug_gte(DEBUG_FLIST, 3)) msg_printf(LC_INFO, "[%s] flist_eof=1\n", role_name());
      // The end of lists is recorded in both the list state and the I/O state, and the marker is
      // passed on over f_out.
      write_int(f_out, INDEX_LISTS_END);
      continue;
    }
    // A sub-list marker names its directory as INDEX_LIST_BASE - ndx, so INDEX_LIST_BASE - 3 names
    // directory 3. It must name an entry of the directory list already received; with 10
    // directories, 0 to 9 are accepted.
    int dir_count = flist_run.dir_list ? flist_run.dir_list->count : 0;
    int dir_ndx = INDEX_LIST_BASE - ndx;
    if (ndx > INDEX_LIST_BASE || dir_ndx >= dir_count) {
      msg_printf(LC_ERROR, "Invalid dir index: %d (%d - %d) [%s]\n", ndx, INDEX_LIST_BASE,
                 INDEX_LIST_BASE + 1 - dir_count, role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (debug_gte(DEBUG_FLIST, 2))
      msg_printf(LC_INFO, "[%s] receiving flist for dir %d\n", role_name(), dir_ndx);
    // The generator parses the same bytes for its own copy of the list.
    if (role.am_receiver) begin_list_relay(dir_ndx);
    file_list* sub = recv_file_list(f_in, dir_ndx);
    if (role.am_receiver) end_list_relay();
    sub->dir_ndx = dir_ndx;
  }

  // flist_of_index exits on an index outside every list, so list is never null below. Making it
  // current also starts the next lookup there.
  file_list* list = flist_of_index(ndx, "read_ndx_and_attrs");
  flist_run.current_list = list;

  uint8_t basis = BASIS_DEST;
  // Without CHG_BASIS_FOLLOWS the basis stays BASIS_DEST.
  if (iflags & CHG_BASIS_FOLLOWS) basis = read_byte(f_in);
  if (iflags & CHG_XNAME_FOLLOWS) {
    // A negative length is treated as an over-long name and ends the run.
    int len = recv_vstring(f_in, xname, MAXPATHLEN + 1);
    if (len < 0) {
      msg_printf(LC_ERROR, "over-long extra name in file request [%s]\n", role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
    // Only a basis above BASIS_BACKUP has its name tidied. If tidy_path returns a negative length,
    // the name is emptied and reported with length 0 rather than -1, so the caller still sees that
    // a name was sent.
    if (basis > BASIS_BACKUP) len = tidy_path(xname, 0);
    *xname_len = len < 0 ? 0 : len;
    if (len < 0) xname[0] = '\0';
  } else {
    xname[0] = '\0';
    *xname_len = -1;
  }

  // A data request must land inside the chosen list on a regular file. The slot is ndx -
  // base_index, so ndx 105 in a list based at 101 is entries[4]. The gap index base_index - 1,
  // which flist_of_index accepts, gives -1 here and is rejected.
  if (iflags & CHG_DATA) {
    int i = ndx - list->base_index;
    file_entry* e = i >= 0 && i < list->count ? list->entries[i] : nullptr;
    if (!e || !entry_is_reg(e)) {
      msg_printf(LC_ERROR, "received request to transfer non-regular file: %d [%s]\n", ndx,
                 role_name());
      exit_cleanup(EXIT_PROTOCOL);
    }
  }

  *iflags_out = iflags;
  *basis_out = basis;
  return ndx;
}

// Mirrors read_ndx_and_attrs: before protocol 29 only the index goes out. From 29 on the flags
// decide whether the basis byte and the extra name follow, and a null name or a negative length
// sends an empty string.
void write_ndx_and_attrs(int f_out, int ndx, int iflags, uint8_t basis, const char* xname,
                         int xname_len) {
  write_file_index(f_out, ndx);
  if (proto.negotiated_protocol < 29) return;
  write_u16(f_out, (uint16_t)iflags);
  if (iflags & CHG_BASIS_FOLLOWS) write_byte(f_out, basis);
  if (iflags & CHG_XNAME_FOLLOWS) send_vstring(f_out, xname ? xname : "", xname_len < 0 ? 0 : xname_len);
}

void read_sum_head(int f, sum_struct* sum) {
  // Protocols before 30 allow a far larger block length. Each field is checked before the next one
  // is read.
  int32_t max_blength = proto.negotiated_protocol < 30 ? MAX_BLOCK_SIZE_OLD : MAX_BLOCK_SIZE;
  sum->count = read_int(f);
  if (sum->count < 0) {
    msg_printf(LC_ERROR, "Invalid checksum count %ld [%s]\n", (long)sum->count, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  sum->blength = read_int(f);
  if (sum->blength < 0 || sum->blength > max_blength) {
    msg_printf(LC_ERROR, "Invalid block length %ld [%s]\n", (long)sum->blength, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  // A zero block length is allowed only in the header with no blocks; with blocks, every block
  // would be empty.
  if (sum->blength == 0 && sum->count != 0) {
    msg_printf(LC_ERROR, "Invalid zero block length [%s]\n", role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  // Before protocol 27 the strong-sum length is not on the wire, and the current floor (2, or 16
  // in a redo pass) is used. Either way it may not exceed checksums.xfer_length, the per-block
  // stride of sum2.
  sum->s2length = proto.negotiated_protocol < 27 ? xfer.min_sum_length : read_int(f);
  if (sum->s2length < 0 || sum->s2length > checksums.xfer_length) {
    msg_printf(LC_ERROR, "Invalid checksum length %d [%s]\n", sum->s2length, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  sum->remainder = read_int(f);
  // The remainder is the length of a short last block: never the full block
  // length, and nothing at all without blocks.
  if (sum->remainder < 0 || (sum->count && sum->remainder >= sum->blength) ||
      (!sum->count && sum->remainder)) {
    msg_printf(LC_ERROR, "Invalid remainder length %ld [%s]\n", (long)sum->remainder,
               role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  // The covered length is count full blocks minus the unused tail of the last block. Example: 701
  // blocks of 700 with remainder 1 give 490700 - 699 = 490001. The 64-bit multiply keeps large
  // counts from overflowing an int.
  sum->flength = (int64_t)sum->count * sum->blength;
  if (sum->remainder) sum->flength -= sum->blength - sum->remainder;
  if (debug_gte(DEBUG_DELTASUM, 3))
    msg_printf(LC_INFO, "count=%s n=%ld rem=%ld\n", format_count(sum->count, 0), (long)sum->blength,
               (long)sum->remainder);
}

void write_sum_head(int f, const sum_struct* sum) {
  // A static, zero-initialised record serves the null case, so no basis writes the all-zero
  // header.
  static const sum_struct zero;
  if (!sum) sum = &zero;
  write_int(f, sum->count);
  write_int(f, sum->blength);
  if (proto.negotiated_protocol >= 27) write_int(f, sum->s2length);
  write_int(f, sum->remainder);
}

sum_struct* receive_sums(int f) {
  // Held here until complete, so that an exit routine that unwinds (the
  // tests' and fuzzers') leaves no half-read sums behind.
  std::unique_ptr<sum_struct, void (*)(sum_struct*)> owned(new_array0(sum_struct, 1), free_sums);
  sum_struct* s = owned.get();
  read_sum_head(f, s);
  // A header with no blocks (no basis) has no block records behind it.
  if (s->count == 0) return owned.release();
  // Under --append no block records follow; the header (forwarded as it
  // came) and its covered length are all there is.
  if (append_in_force() > 0) return owned.release();
  size_t xlen = (size_t)checksums.xfer_length;
  // The count is checked against the per-block cost before either array is allocated.
  peer_size(s->count, sizeof(sum_block) + xlen, "sum blocks");
  s->blocks = new_array(sum_block, (size_t)s->count);
  // sum2 has a fixed stride of xfer_length bytes per block, whatever s2length is. A zero stride
  // still allocates count bytes.
  s->sum2 = new_array(uint8_t, (size_t)s->count * (xlen ? xlen : 1));
  int64_t offset = 0;
  for (int32_t i = 0; i < s->count; i++) {
    sum_block& b = s->blocks[i];
    b.sum1 = (uint32_t)read_int(f);
    uint8_t* strong = s->sum2 + (size_t)i * xlen;
    read_buf(f, strong, (size_t)s->s2length);
    // Strong sums shorter than the stride are zero-padded, so each slot holds exactly xfer_length
    // bytes: s2length 2 with stride 16 reads 2 bytes and clears 14.
    if ((size_t)s->s2length < xlen) std::memset(strong + s->s2length, 0, xlen - (size_t)s->s2length);
    b.offset = offset;
    // Only the last block can be short. With 2 blocks of 700 and remainder 100, the offsets are 0
    // and 700, the lengths are 700 and 100, and flength ends at 800.
    b.len = (i == s->count - 1 && s->remainder) ? s->remainder : s->blength;
    // No block belongs to a hash chain until one is built.
    b.chain = -1;
    b.flags = 0;
    offset += b.len;
    if (debug_gte(DEBUG_DELTASUM, 3))
      msg_printf(LC_INFO, "chunk[%d] len=%d offset=%s sum1=%08x\n", (int)i, (int)b.len,
                 format_count(b.offset, 0), b.sum1);
  }
  // flength is recomputed from the summed block lengths, and it matches the value read_sum_head
  // derived.
  s->flength = offset;
  return owned.release();
}

// Accepts null, then frees both arrays and the record. receive_sums also uses it as the deleter
// while reading.
void free_sums(sum_struct* sum) {
  if (!sum) return;
  free(sum->blocks);
  free(sum->sum2);
  free(sum);
}

void enter_redo_settings(bool redo) {
  xfer.redo_pass = redo;
  // The redo pass requires longer strong sums than a first request.
  xfer.min_sum_length = redo ? SUM_LENGTH_REDO : SUM_LENGTH_FIRST;
}

// Only the derived values change. settings.make_backups and settings.append_mode are left as they
// are, so leaving the redo pass restores them.
int backups_in_force() { return xfer.redo_pass ? 0 : settings.make_backups; }
int append_in_force() { return xfer.redo_pass ? 0 : settings.append_mode; }

void send_del_stats(int f) {
  write_file_index(f, INDEX_DEL_STATS);
  const item_counts& d = totals.deleted_counts;
  // Files go first, recovered as the part of total not in the four kinds. read_del_stats adds them
  // back into total.
  put_varint(f, d.total - d.dirs - d.symlinks - d.devices - d.specials);
  put_varint(f, d.dirs);
  put_varint(f, d.symlinks);
  put_varint(f, d.devices);
  put_varint(f, d.specials);
}
