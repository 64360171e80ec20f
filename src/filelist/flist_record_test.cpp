// File-list records: byte layouts, round trips over every protocol variant,
// and the receiver's refusal of malformed records.
#include "src/filelist/flist_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/filelist/uidlist.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

// ---- an in-memory stream -----------------------------------------------------------

std::vector<uint8_t> wire;
// The in-memory stream shared by writer and reader: writes append to wire, and reads consume it
// from wire_pos onward. Tests that reread what they just wrote rewind wire_pos to 0 and leave wire
// untouched.
size_t wire_pos = 0;

// The descriptor argument is ignored, so every record a test writes, on any side, lands in the
// same byte vector in call order.
void mem_write(int, const char* buf, size_t len) { wire.insert(wire.end(), buf, buf + len); }
// Reading past the written bytes logs an error and exits through exit_cleanup with EXIT_STREAM_IO.
// The truncated-record death case expects exit code 12 together with this message.
void mem_read(int, char* buf, size_t len) {
  // The check compares len with the bytes remaining instead of adding len to wire_pos, so a very
  // large len cannot wrap around.
  if (len > wire.size() - wire_pos) {
    msg_printf(LC_ERROR, "test stream exhausted\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  std::memcpy(buf, wire.data() + wire_pos, len);
  wire_pos += len;
}

// The while loop ends only once free_flist has moved list_chain_head off the list it freed. The
// directory list lives outside the chain, so it is freed separately.
void free_all_lists() {
  while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
  if (flist_run.dir_list) free_flist(flist_run.dir_list);
}

// Full mode words with their file-type bits: a regular file with permissions 0644 and a directory
// with 0755.
constexpr uint32_t REG = 0100644;
constexpr uint32_t DIR = 0040755;
// Masks the file-type bits (0170000) and compares them with the directory type, ignoring the
// permission bits.
bool is_dir_mode(uint32_t m) { return (m & 0170000) == 0040000; }

// Names the fake converters know on each side.
bool sender_names(const char* cmd, std::string* name, uint32_t* id) {
  // Fake converter for the sending side. It answers "uid" and "gid" requests for a fixed set of
  // ids and returns false for any other id or command. The comma expressions store the name and
  // then yield true.
  if (!std::strcmp(cmd, "uid")) {
    if (*id == 1000) return *name = "alice", true;
    if (*id == 1001) return *name = "bob", true;
    if (*id == 0) return *name = "root", true;
    return false;
  }
  if (!std::strcmp(cmd, "gid")) {
    if (*id == 100) return *name = "staff", true;
    if (*id == 0) return *name = "wheel", true;
    return false;
  }
  return false;
}

// Fake converter for the receiving side. It maps names back to local ids: "alice" becomes 5000 and
// "staff" becomes 600. Because "bob" is unknown, the round trip expects uid 1001 to arrive
// unchanged.
bool receiver_names(const char* cmd, std::string* name, uint32_t* id) {
  if (!std::strcmp(cmd, "usr")) {
    if (*name == "alice") return *id = 5000, true;
    if (*name == "root") return *id = 0, true;
    return false;  // bob is unknown here
  }
  if (!std::strcmp(cmd, "grp")) {
    if (*name == "staff") return *id = 600, true;
    return false;
  }
  return false;
}

// Each test starts from reset process, list, record and id-map state. All record I/O is routed
// through the in-memory stream above.
class RecordTest : public ::testing::Test {
 protected:
  // Name conversion is switched off by clearing namecvt, so tests that do not install a converter
  // send bare numeric ids.
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    reset_record_state();
    reset_id_maps();
    id_maps.namecvt = nullptr;
    wire.clear();
    wire_pos = 0;
    wire_pos = 0;
    // Record reads and writes reach the in-memory vector only through these two hooks.
    record_stream.write_bytes = mem_write;
    record_stream.read_bytes = mem_read;
  }
  // Lists are freed before the record and list state are reset. Restoring the default
  // record_stream ops keeps later code from writing into this vector.
  void TearDown() override {
    free_all_lists();
    reset_record_state();
    reset_id_maps();
    id_maps.namecvt = nullptr;
    reset_flist_state();
    record_stream = record_stream_ops();
    test_support::reset_process_state();
  }

  // Besides building the wire parameters, this sets the negotiated protocol in the global proto as
  // a side effect. safe_list_end is on only from protocol 31. file_sum_len is 16, the same width
  // the round trip fills with memset.
  flist_wire_params params(int protocol, bool varint = false, bool inc = false) {
    flist_wire_params w;
    proto.negotiated_protocol = protocol;
    w.varint_flags = varint;
    w.incremental = inc;
    w.safe_list_end = protocol >= 31;
    w.file_sum_len = 16;
    return w;
  }

  // The role is set before settle_entry_layout runs, in the same order as as_receiver.
  void as_sender(const flist_wire_params& w) {
    role.am_sender = 1;
    settle_entry_layout(w);
  }

  // Switches to the receiving side: fresh chain, fresh layout.
  file_list* as_receiver(const flist_wire_params& w, const char* parent_dir = nullptr) {
    // Freeing the lists and resetting record state drops everything left over from writing, so
    // reading starts with an empty chain and no record history.
    free_all_lists();
    flist_run.list_chain_head = flist_run.current_list = nullptr;
    reset_record_state();
    role.am_sender = 0;
    settle_entry_layout(w);
    // With a parent directory, a private dir_list gets one directory entry at index 0, and the new
    // list's dir_ndx points at it. This is how incremental sub-lists are tied to the directory
    // their names must lie in.
    if (parent_dir) {
      flist_run.dir_list = new_flist(LIST_PRIVATE_POOL, "test");
      file_entry* d = alloc_entry(flist_run.dir_list, DIR, EF_CONTENT_DIR, std::strlen(parent_dir), -1, "t");
      std::strcpy(d->base_name, parent_dir);
      append_entry(flist_run.dir_list, d);
    }
    // The list that incoming records are appended to. Without a parent directory its dir_ndx is
    // left as new_flist set it.
    file_list* list = new_flist(0, "test");
    if (parent_dir) list->dir_ndx = 0;
    return list;
  }

  // Splits the path at its last slash. The base name goes into base_name and any link target is
  // stored right after the base name's terminator. For "dir/a", base is "a" and dir_part is a
  // 3-byte pool copy of "dir".
  file_entry* sender_entry(file_list* list, const char* name, uint32_t mode, int64_t size, int64_t mtime,
                           const char* target = nullptr, uint32_t flags = 0) {
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    // EF_SIZE64 has to be chosen before alloc_entry sizes the entry. For example, 5LL << 30 is
    // 5368709120, which is above 0xFFFFFFFF and so gets the flag.
    if ((uint64_t)size > 0xFFFFFFFFull) flags |= EF_SIZE64;
    // A link-target length of -1 means the entry carries no target.
    file_entry* e = alloc_entry(list, mode, flags, std::strlen(base), target ? (long)std::strlen(target) : -1, "t");
    std::strcpy(e->base_name, base);
    if (target) std::strcpy(e->base_name + std::strlen(base) + 1, target);
    if (slash) e->dir_part = copy_into_list_pool(list, name, (size_t)(slash - name), "t");
    e->mtime = mtime;
    set_entry_size(e, size);
    append_entry(list, e);
    return e;
  }

  // Reads records until the end marker; returns the end's error word.
  int read_all(file_list* list) {
    // read_entry_flags returns 0 at the end marker and stores the end's error word in err. Every
    // nonzero flag word is handed to recv_file_entry, and the entry it builds is appended.
    for (;;) {
      int err = 0;
      int flags = read_entry_flags(0, &err);
      if (!flags) return err;
      append_entry(list, recv_file_entry(0, list, flags));
    }
  }

  // The end marker depends on the flag form: two zero varints with varint flags, otherwise one
  // zero byte. EndMarkers checks both.
  void write_end() {
    if (flist_run.wire.varint_flags) {
      rec_write_varint(0, 0);
      rec_write_varint(0, 0);
    } else {
      rec_write_byte(0, 0);
    }
  }

  // Formats wire[from, to) as uppercase two-digit hex separated by spaces, for example "01 62". b
  // holds two digits, a space and the terminator. The trailing space is dropped.
  std::string hex(size_t from = 0, size_t to = std::string::npos) {
    std::string s;
    char b[4];
    for (size_t i = from; i < wire.size() && i < to; i++) {
      std::snprintf(b, sizeof b, "%02X ", wire[i]);
      s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
  }
};

// ---- byte layouts ------------------------------------------------------------------------

TEST_F(RecordTest, ZeroFlagsAreMadeNonZero) {
  // One case per protocol, flag form and file type, with the hex of the record's first bytes as
  // expected.
  struct flag_case {
    int protocol;
    bool varint;
    uint32_t mode;
    const char* first_bytes;
  };
  const std::vector<flag_case> cases = {
      {31, false, REG, "01"},     // TX_TOP_DIR on a file
      {31, false, DIR, "04 00"},  // TX_EXTENDED as a u16
      {27, false, DIR, "40"},     // TX_LONG_NAME
      {27, false, REG, "01"},
      {31, true, REG, "04"},  // varint form
      {31, true, DIR, "04"},
  };
  // Each case clears the stream and record state, so the previous case's record cannot change the
  // flags chosen for this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    wire.clear();
    wire_pos = 0;
    reset_record_state();
    // With numeric ids preserved, uid and gid fields go into the record and can be checked after
    // reading.
    settings.preserve_uid = settings.preserve_gid = 1;
    settings.numeric_ids = 1;
    as_sender(params(c.protocol, c.varint));
    file_list* list = new_flist(0, "t");
    // Directories get EF_CONTENT_DIR, as they do in the round trip.
    file_entry* e = sender_entry(list, "x", c.mode, 3, 1000, nullptr, is_dir_mode(c.mode) ? (uint32_t)EF_CONTENT_DIR : 0u);
    set_entry_uid(e, 7);
    set_entry_gid(e, 8);
    ASSERT_TRUE(write_entry_record(0, e, "x", 0));
    std::string expect = c.first_bytes;
    // (size + 1) / 3 turns the expected hex text into a byte count: "04 00" is 5 characters, so 2
    // bytes, and "01" is 1 byte.
    EXPECT_EQ(hex(0, (expect.size() + 1) / 3), expect);
    if (c.protocol == 27 && is_dir_mode(c.mode)) {  // name length as an int
      // For the protocol-27 directory, the four bytes after the one-byte flags hold the name
      // length 1, least significant byte first.
      EXPECT_EQ(hex(1, 5), "01 00 00 00");
    }
    // And it reads back.
    wire_pos = 0;
    // as_receiver frees the sending side's lists and resets record state. The end marker is
    // appended after the record that is already in the vector, and wire_pos was rewound so reading
    // starts at its first byte.
    file_list* back = as_receiver(params(c.protocol, c.varint));
    write_end();
    EXPECT_EQ(read_all(back), 0);
    ASSERT_EQ(back->count, 1);
    EXPECT_EQ(back->entries[0]->mode, c.mode);
    EXPECT_EQ(entry_uid(back->entries[0]), 7u);
    // Lists are freed before the next case builds its own.
    free_all_lists();
  }
}

// With varint flags the end is two zero bytes; without, it is one.
TEST_F(RecordTest, EndMarkers) {
  as_sender(params(31, true));
  write_end();
  EXPECT_EQ(hex(), "00 00");
  wire.clear();
  wire_pos = 0;
  as_sender(params(31, false));
  write_end();
  EXPECT_EQ(hex(), "00");
}

// Two records in the same directory, written in order with indexes 0 and 1. The check covers only
// the second record, which starts where the first ended.
TEST_F(RecordTest, SecondRecordOfADirectory) {
  as_sender(params(31));
  file_list* list = new_flist(0, "t");
  file_entry* a = sender_entry(list, "dir/a", REG, 10, 1700000000);
  file_entry* b = sender_entry(list, "dir/b", REG, 10, 1700000000);
  ASSERT_TRUE(write_entry_record(0, a, "dir/a", 0));
  size_t first_len = wire.size();
  ASSERT_TRUE(write_entry_record(0, b, "dir/b", 1));
  EXPECT_EQ(hex(first_len), "BA 04 01 62 00 0A 00");
  // The sender's total grows by each written record's size: 10 + 10 = 20.
  EXPECT_EQ(totals.total_size, 20);
}

TEST_F(RecordTest, SharedPrefixIsCappedAt255) {
  as_sender(params(30));
  file_list* list = new_flist(0, "t");
  // Both names are 302 characters long and share the 301-character prefix of 300 'd's plus '/'.
  // That prefix is too long for one byte, so 255 is sent and the suffix becomes 302 - 255 = 47
  // bytes.
  std::string dir(300, 'd');
  std::string n1 = dir + "/a", n2 = dir + "/b";
  file_entry* a = sender_entry(list, n1.c_str(), REG, 1, 5);
  file_entry* b = sender_entry(list, n2.c_str(), REG, 1, 5);
  ASSERT_TRUE(write_entry_record(0, a, n1.c_str(), 0));
  size_t first_len = wire.size();
  ASSERT_TRUE(write_entry_record(0, b, n2.c_str(), 1));
  // Flags carry TX_SAME_NAME; prefix 255; the suffix (47 bytes) has a byte length.
  EXPECT_EQ(hex(first_len + 1, first_len + 3), "FF 2F");
  // Reading back shows that the receiver rebuilds the full 302-character second name from the
  // capped prefix and the 47-byte suffix.
  write_end();
  file_list* back = as_receiver(params(30));
  read_all(back);
  ASSERT_EQ(back->count, 2);
  EXPECT_EQ(std::string(entry_path(back->entries[1], nullptr)), n2);
}

// A symlink whose target is the empty string is refused before anything is written. The failure is
// recorded as the general bit in io_error_word.
TEST_F(RecordTest, EmptySymlinkTargetIsNotSent) {
  settings.preserve_links = 1;
  as_sender(params(31));
  file_list* list = new_flist(0, "t");
  file_entry* l = sender_entry(list, "l", 0120777, 0, 1, "");
  EXPECT_FALSE(write_entry_record(0, l, "l", 0));
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(io_error_word & ERRBIT_GENERAL, ERRBIT_GENERAL);
}

// ---- round trips ---------------------------------------------------------------------------

struct sent_entry {
  // One entry the round trip sends and expects back. A nonzero hlink_ino both groups entries into
  // hard-link sets and picks their checksum pattern.
  std::string name;
  uint32_t mode;
  int64_t size;
  int64_t mtime;
  int64_t atime;
  uint32_t uid, gid;
  const char* target;
  uint32_t flags;
  int hlink_ino;  // 0: not a candidate
};

// One combination of protocol, flag form, incremental lists and always-checksum.
struct variant {
  int protocol;
  bool varint;
  bool inc;
  bool checksum;
};

// Below protocol 30 only the plain, non-incremental form is generated. From 30 all four varint and
// incremental combinations are. Protocols 20 to 29 give 10 × 2 = 20 variants, and 30 to 33 give 4
// × 8 = 32, so 52 in all.
std::vector<variant> all_variants() {
  std::vector<variant> v;
  for (int p = 20; p <= 33; p++) {
    for (int checksum = 0; checksum < 2; checksum++) {
      if (p < 30) {
        v.push_back({p, false, false, checksum != 0});
        continue;
      }
      for (int varint = 0; varint < 2; varint++)
        for (int inc = 0; inc < 2; inc++) v.push_back({p, varint != 0, inc != 0, checksum != 0});
    }
  }
  return v;
}

// Device numbers of the round trip's devices. The same major twice, minors
// of one byte and of more, and a hard-linked pair (d1, d3) whose second
// record is abbreviated between devices of another major.
static uint32_t device_major(const std::string& name) {
  // Names not listed here get major and minor 0, so entries that are not devices are expected back
  // with a zero device number.
  if (name == "top/chr" || name == "top/blk" || name == "top/d2") return 8;
  if (name == "top/d1" || name == "top/d3" || name == "top/d4") return 9;
  return 0;
}
static uint32_t device_minor(const std::string& name) {
  if (name == "top/chr") return 1;
  if (name == "top/blk") return 300;
  if (name == "top/d1" || name == "top/d3") return 2;
  if (name == "top/d2") return 0x12345;
  if (name == "top/d4") return 3;
  return 0;
}

TEST_F(RecordTest, RoundTripEveryProtocolVariant) {
  for (const variant& var : all_variants()) {
    SCOPED_TRACE("protocol " + std::to_string(var.protocol) + (var.varint ? " varint" : "") +
                 (var.inc ? " inc" : "") + (var.checksum ? " checksum" : ""));
    // TearDown and SetUp run by hand, so every variant starts from the same state the fixture
    // gives a single test.
    TearDown();
    SetUp();
    settings.preserve_uid = settings.preserve_gid = 1;
    settings.preserve_links = settings.preserve_devices = settings.preserve_specials = 1;
    settings.preserve_hard_links = 1;
    settings.preserve_atimes = 1;
    settings.always_checksum = var.checksum;
    const int p = var.protocol;

    std::vector<sent_entry> ents;
    // The top-level directory is sent only for non-incremental lists. In incremental mode the
    // receiver is instead given "top" as the list's parent directory.
    if (!var.inc) ents.push_back({"top", DIR, 4096, 1600000000, 0, 0, 0, nullptr, EF_TOP_LEVEL | EF_CONTENT_DIR, 0});
    ents.push_back({"top/file.txt", REG, 10, 1700000000, 1700000005, 1000, 100, nullptr, 0, 0});
    ents.push_back({"top/big.iso", REG, 5LL << 30, 1700000000, 1700000005, 1000, 100, nullptr, 0, 0});
    ents.push_back({"top/sub", DIR, 4096, 1700000100, 0, 1001, 100, nullptr, EF_CONTENT_DIR, 0});
    ents.push_back({"top/implied", DIR, 4096, 1700000100, 0, 0, 0, nullptr, EF_IMPLIED_PARENT, 0});
    ents.push_back({"top/link", 0120777, 14, 1700000200, 1, 1001, 0, "../elsewhere/t", 0, 0});
    ents.push_back({"top/chr", 0020600, 0, 1700000300, 2, 0, 0, nullptr, 0, 0});
    ents.push_back({"top/fifo", 0010644, 0, 1700000300, 2, 0, 0, nullptr, 0, 0});
    ents.push_back({"top/blk", 0060600, 0, 1700000300, 2, 0, 0, nullptr, 0, 0});
    // d1 and d3 share hard-link number 21. d2 and d4 sit between them with majors 8 and 9.
    ents.push_back({"top/d1", 0020600, 0, 1700000300, 2, 0, 0, nullptr, 0, 21});
    ents.push_back({"top/d2", 0020600, 0, 1700000300, 2, 0, 0, nullptr, 0, 0});
    ents.push_back({"top/d3", 0020600, 0, 1700000300, 2, 0, 0, nullptr, 0, 21});
    ents.push_back({"top/d4", 0020600, 0, 1700000300, 2, 0, 0, nullptr, 0, 0});
    ents.push_back({"top/h1", REG, 77, 1700000400, 3, 1000, 100, nullptr, 0, 9});
    ents.push_back({"top/h2", REG, 77, 1700000400, 3, 1000, 100, nullptr, 0, 9});
    ents.push_back({"top/h3", REG, 77, 1700000400, 3, 1000, 100, nullptr, 0, 9});
    ents.push_back({"top/single", REG, 5, 1700000400, 3, 1000, 100, nullptr, 0, 11});
    // A 300-character base name, too long for a one-byte name length.
    ents.push_back({"top/" + std::string(300, 'n'), 0100600, 1, 1700000500, 4, 1000, 100, nullptr, 0, 0});

    // Sender.
    flist_wire_params w = params(p, var.varint, var.inc);
    // The sending converter is installed before the layout is settled and before any record is
    // written.
    id_maps.namecvt = sender_names;
    as_sender(w);
    file_list* slist = new_flist(0, "t");
    for (const auto& s : ents) {
      file_entry* e = sender_entry(slist, s.name.c_str(), s.mode, s.size, s.mtime, s.target, s.flags);
      set_entry_atime(e, s.atime);
      set_entry_uid(e, s.uid);
      set_entry_gid(e, s.gid);
      set_entry_rdev(e, device_major(s.name), device_minor(s.name));
      // Hard links share their content, and so their checksum.
      int pattern = s.hlink_ino ? s.hlink_ino : slist->count;
      // Only entries for which entry_sum returns a buffer get the 16 pattern bytes.
      if (char* sum = entry_sum(e)) std::memset(sum, 'a' + pattern % 26, 16);
    }
    // The candidate is set or cleared before each write, so a hard-link number noted for one entry
    // is not applied to the next.
    for (int i = 0; i < slist->count; i++) {
      if (ents[i].hlink_ino)
        note_hard_link_candidate(3, (uint64_t)ents[i].hlink_ino);
      else
        clear_hard_link_candidate();
      ASSERT_TRUE(write_entry_record(0, slist->entries[i], ents[i].name.c_str(), slist->base_index + i));
    }
    write_end();
    // Owner-name lists follow the file list only in non-incremental mode.
    // OwnerNamesTravelInlineOncePerId shows names going inline when lists are incremental.
    if (!var.inc) send_owner_lists(0);

    // Receiver.
    reset_id_maps();
    id_maps.namecvt = receiver_names;
    settings.am_root = 1;
    file_list* list = as_receiver(w, var.inc ? "top" : nullptr);
    EXPECT_EQ(read_all(list), 0);
    if (!var.inc) recv_owner_lists(0, list);
    // The receiver must consume exactly the bytes the sender produced, owner lists included.
    EXPECT_EQ(wire_pos, wire.size());
    ASSERT_EQ(list->count, (int)ents.size());

    int h1_group = -1;
    for (size_t i = 0; i < ents.size(); i++) {
      const sent_entry& s = ents[i];
      file_entry* e = list->entries[i];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(std::string(entry_path(e, nullptr)), s.name);
      EXPECT_EQ(e->mode, s.mode);
      // Character devices (0020000) and fifos (0010000) are expected with size 0. The other
      // devices were sent with size 0 anyway.
      bool special = (s.mode & 0170000) == 0020000 || (s.mode & 0170000) == 0010000;
      EXPECT_EQ(entry_size(e), special ? 0 : s.size);
      EXPECT_EQ(e->mtime, s.mtime);
      // Access times are compared only for entries that are not directories.
      if (!entry_is_dir(e)) {
        EXPECT_EQ(entry_atime(e), s.atime);
      }
      // Sent uid 1000 is "alice", which maps to 5000. 1001 is "bob", unknown here, so it stays
      // 1001. 0 is "root", which maps to 0. gid 100 is "staff", which maps to 600.
      uint32_t want_uid = s.uid == 1000 ? 5000 : s.uid;
      uint32_t want_gid = s.gid == 100 ? 600 : s.gid;
      EXPECT_EQ(entry_uid(e), want_uid);
      EXPECT_EQ(entry_gid(e), want_gid);
      EXPECT_EQ(entry_rdev_major(e), device_major(s.name));
      EXPECT_EQ(entry_rdev_minor(e), device_minor(s.name));
      if (s.target) {
        EXPECT_STREQ(entry_link_target(e), s.target);
      }
      if (char* sum = entry_sum(e)) {
        EXPECT_TRUE(var.checksum);
        EXPECT_EQ(sum[0], (char)('a' + (s.hlink_ino ? s.hlink_ino : (int)(i + 1)) % 26));
      }
      uint32_t want_flags = 0;
      // A top-level directory keeps both flags. Below protocol 30 an implied parent comes back as
      // an ordinary content directory. Entries that are not directories are expected with none of
      // the three flags.
      if (entry_is_dir(e)) {
        if (s.flags & EF_TOP_LEVEL)
          want_flags = EF_TOP_LEVEL | EF_CONTENT_DIR;
        else if (s.flags & EF_IMPLIED_PARENT)
          want_flags = p >= 30 ? EF_IMPLIED_PARENT : EF_CONTENT_DIR;
        else
          want_flags = EF_CONTENT_DIR;
      }
      EXPECT_EQ(e->flags & (EF_TOP_LEVEL | EF_CONTENT_DIR | EF_IMPLIED_PARENT), want_flags);
      EXPECT_EQ((e->flags & EF_SIZE64) != 0, s.size > 0xFFFFFFFFLL);
      // Hard links: members share a group; before 28 every file is a member.
      bool member = entry_is_reg(e) && (s.hlink_ino || p < 28);
      EXPECT_EQ((e->flags & EF_HLINK_MEMBER) != 0, member);
      if (member) {
        int g = *entry_hlink_group(e);
        if (s.name == "top/h1") h1_group = g;
        if (s.name == "top/h2" || s.name == "top/h3") {
          EXPECT_EQ(g, h1_group);
        }
        if (s.name == "top/single") {
          EXPECT_NE(g, h1_group);
        }
        // From protocol 30 the group of h1, the first member, is its own list index. In
        // non-incremental mode that is base_index + 13.
        if (p >= 30 && s.name == "top/h1") {
          EXPECT_EQ(g, list->base_index + (int)i);
        }
      }
    }
  }
}

TEST_F(RecordTest, AbbreviatedRecordsCarryOnlyTheName) {
  settings.preserve_hard_links = 1;
  settings.preserve_uid = 1;
  as_sender(params(31));
  file_list* list = new_flist(0, "t");
  file_entry* a = sender_entry(list, "a", REG, 123456, 99);
  file_entry* b = sender_entry(list, "b", REG, 123456, 99);
  set_entry_uid(a, 42);
  set_entry_uid(b, 42);
  // One candidate noted before both writes gives a and b the same device and inode pair, (1, 2).
  // The second record is therefore written as a link to the first.
  note_hard_link_candidate(1, 2);
  ASSERT_TRUE(write_entry_record(0, a, "a", 0));
  size_t first_len = wire.size();
  ASSERT_TRUE(write_entry_record(0, b, "b", 1));
  // u16 flags (TX_HLINKED and the same-X bits), suffix length, "b", index 0.
  EXPECT_EQ(hex(first_len + 2), "01 62 00");
}

TEST_F(RecordTest, HardLinkToAnEarlierListCarriesAllFields) {
  settings.preserve_hard_links = 1;
  // Incremental varint lists. The target a lives in the first list and the link b in a later one.
  as_sender(params(31, true, true));
  file_list* first = new_flist(0, "t");
  file_entry* a = sender_entry(first, "a", REG, 500, 99);
  note_hard_link_candidate(1, 2);
  ASSERT_TRUE(write_entry_record(0, a, "a", first->base_index));
  write_end();
  file_list* second = new_flist(0, "t");
  // dir_ndx 0 matches the "d" that as_receiver puts at index 0 of the receiver's directory list.
  second->dir_ndx = 0;
  file_entry* b = sender_entry(second, "d/b", REG, 500, 99);
  ASSERT_TRUE(write_entry_record(0, b, "d/b", second->base_index));
  write_end();

  // The first list is read as a root list (dir_ndx -1), while "d" stays available for the second.
  file_list* rfirst = as_receiver(params(31, true, true), "d");
  rfirst->dir_ndx = -1;
  read_all(rfirst);
  file_list* rsecond = new_flist(0, "t");
  rsecond->dir_ndx = 0;
  read_all(rsecond);
  ASSERT_EQ(rsecond->count, 1);
  file_entry* e = rsecond->entries[0];
  EXPECT_EQ(entry_size(e), 500);
  EXPECT_EQ(e->mtime, 99);
  // The attributes come from b's own record, and its group is a's index in the first list.
  EXPECT_EQ(*entry_hlink_group(e), rfirst->base_index);
}

// uid 1000 appears twice and 1001 once. The name of 1000 travels with a one-byte length (5,
// "alice") only on its first use, and "bob" with length 3.
TEST_F(RecordTest, OwnerNamesTravelInlineOncePerId) {
  settings.preserve_uid = 1;
  id_maps.namecvt = sender_names;
  as_sender(params(31, true, true));
  file_list* list = new_flist(0, "t");
  file_entry* a = sender_entry(list, "a", REG, 1, 1);
  file_entry* b = sender_entry(list, "b", REG, 1, 2);
  file_entry* c = sender_entry(list, "c", REG, 1, 3);
  set_entry_uid(a, 1000);
  set_entry_uid(b, 1001);
  set_entry_uid(c, 1000);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(write_entry_record(0, list->entries[i], list->entries[i]->base_name, 1 + i));
  std::string bytes(wire.begin(), wire.end());
  EXPECT_NE(bytes.find("\x05" "alice"), std::string::npos);
  // find equal to rfind shows that "alice" occurs exactly once in the stream.
  EXPECT_EQ(bytes.find("alice"), bytes.rfind("alice"));
  EXPECT_NE(bytes.find("\x03" "bob"), std::string::npos);
}

TEST_F(RecordTest, ErrorEndsOfAList) {
  as_sender(params(31));
  // Under protocol 31, where safe_list_end is on, this two-byte flag word followed by a varint is
  // read as a list end carrying error 5.
  rec_write_u16(0, 0x1004);
  rec_write_varint(0, 5);
  file_list* list = as_receiver(params(31));
  EXPECT_EQ(read_all(list), 5);
  // The received error word is also stored in the global io_error_word.
  EXPECT_EQ(io_error_word, 5);

  wire.clear();
  wire_pos = 0;
  wire_pos = 0;
  io_error_word = 0;
  // With ignore_errors set, an end carrying error 2 still ends the list but leaves io_error_word
  // at 0. err may be null here.
  settings.ignore_errors = 1;
  rec_write_varint(0, 0);
  rec_write_varint(0, 2);
  // Varint flags are switched on directly in flist_run.wire, so the zero just written is read as a
  // varint-form end.
  flist_run.wire.varint_flags = true;
  EXPECT_EQ(read_entry_flags(0, nullptr), 0);
  EXPECT_EQ(io_error_word, 0);
}

TEST_F(RecordTest, MissingArgumentPlaceholderNeedsDeleteMissingArgs) {
  // With missing_args at 2, a record with mode 0 is accepted as a placeholder. The
  // malformed-record cases show the same record ending the run when this is not set.
  settings.missing_args = 2;
  file_list* list = as_receiver(params(31));
  // A raw protocol-31 record: flags byte, one-byte name length, name, the size as a varlong, a
  // second varlong, then the mode as an int.
  rec_write_byte(0, 0x01);
  rec_write_byte(0, 1);
  rec_write_bytes(0, "m", 1);
  rec_write_varlong(0, 0, 3);
  rec_write_varlong(0, 0, 4);
  rec_write_int(0, 0);
  write_end();
  read_all(list);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->entries[0]->mode, 0);
}

TEST_F(RecordTest, SanitizedNamesAndMungedLinks) {
  settings.preserve_links = 1;
  settings.munge_symlinks = 1;
  settings.relative_paths = 1;
  // The absolute name "/abs/l" comes back without its leading slash. Because links are munged, the
  // target "/etc" is stored with the munge prefix in front of it.
  paths.sanitize_paths = true;
  file_list* list = as_receiver(params(31));
  rec_write_byte(0, 0x01);
  rec_write_byte(0, 6);
  rec_write_bytes(0, "/abs/l", 6);
  rec_write_varlong(0, 0, 3);
  rec_write_varlong(0, 1, 4);
  rec_write_int(0, 0120777);
  rec_write_varint(0, 4);
  rec_write_bytes(0, "/etc", 4);
  write_end();
  read_all(list);
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(entry_path(list->entries[0], nullptr), "abs/l");
  EXPECT_STREQ(entry_link_target(list->entries[0]), "/korvod-munged//etc");
}

// ---- malformed records (the receiver's checks) ------------------------------------------------

#ifndef _WIN32
struct bad_case {
  // message is matched as a regular expression by EXPECT_EXIT, which is why brackets and dots are
  // escaped; code is the expected exit status.
  const char* what;
  int protocol;
  std::vector<uint8_t> bytes;  // whole records, the last one is the bad one
  int code;
  const char* message;
};

// Builders for the cases.
std::vector<uint8_t> bytes_of(void (*fill)()) {
  // Captureless lambdas convert to the function-pointer parameter. Each builder writes through the
  // normal record hooks, and the filled vector is copied out as that case's bytes.
  wire.clear();
  wire_pos = 0;
  fill();
  return wire;
}

TEST_F(RecordTest, MalformedRecordsEndTheRun) {
  // Links are preserved so that link-length fields are read for symlink modes.
  settings.preserve_links = 1;
  const std::vector<bad_case> cases = {
      {"negative suffix length", 30, bytes_of([] {
         rec_write_byte(0, TX_LONG_NAME | TX_TOP_DIR);
         rec_write_varint(0, -1);
       }),
       22, "overflow: xflags=0x41 l1=0 l2=-1"},
      {"negative suffix length before 30", 29, bytes_of([] {
         rec_write_byte(0, TX_LONG_NAME | TX_TOP_DIR);
         rec_write_int(0, -5);
       }),
       22, "overflow: xflags=0x41 l1=0 l2=-5"},
      {"suffix reaching 1024 with the prefix", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 3);
         rec_write_bytes(0, "abc", 3);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0100644);
         // Shared prefix 2 plus suffix 1022 makes a name of 1024 bytes, which is rejected. The
         // message shows l1=2 and l2=1022.
         rec_write_byte(0, TX_SAME_NAME | TX_LONG_NAME | TX_TOP_DIR);
         rec_write_byte(0, 2);
         rec_write_varint(0, 1022);
       }),
       22, "overflow: xflags=0x61 l1=2 l2=1022 lastname=abc"},
      {"prefix longer than the previous name", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 3);
         rec_write_bytes(0, "abc", 3);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0100644);
         // A shared prefix of 10 exceeds the 3 bytes of the previous name "abc".
         rec_write_byte(0, TX_SAME_NAME | TX_TOP_DIR);
         rec_write_byte(0, 10);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "x", 1);
       }),
       22, "overflow: xflags=0x21 l1=10 l2=1"},
      {"parent climbing", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 8);
         rec_write_bytes(0, "../x/etc", 8);
       }),
       4, "ABORTING due to unsafe pathname from sender: ../x/etc"},
      {"climbing inside", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 10);
         rec_write_bytes(0, "a/b/../../", 10);
       }),
       4, "ABORTING due to unsafe pathname from sender"},
      {"absolute without --relative", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 4);
         rec_write_bytes(0, "/etc", 4);
       }),
       4, "ABORTING due to unsafe pathname from sender: /etc"},
      {"embedded NUL", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 3);
         // The message prints the name only up to its embedded NUL, so it shows just "a".
         rec_write_bytes(0, "a\0b", 3);
       }),
       4, "ABORTING due to unsafe pathname from sender: a"},
      {"empty name", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 0);
       }),
       4, "ABORTING due to unsafe pathname from sender"},
      {"mode without a type", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0644);
       }),
       2, "invalid file mode 0644 for f \\[client\\]"},
      {"mode of type 0170000", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0170644);
       }),
       2, "invalid file mode 0170644 for f"},
      {"mode with bits above 16", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 01100644);
       }),
       2, "invalid file mode 01100644 for f"},
      {"mode 0 without --delete-missing-args", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0);
       }),
       2, "invalid file mode 00? for f"},
      {"same mode on the first record", 31, bytes_of([] {
         // With no earlier record to take a mode from, this case ends with the same message as an
         // explicit mode 0.
         rec_write_byte(0, TX_SAME_MODE);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
       }),
       2, "invalid file mode 00? for f"},
      {"negative size", 29, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         // Protocol 29 sends the size as a plain int, so -2 arrives as a negative size.
         rec_write_int(0, -2);
       }),
       2, "invalid file size -2 for f"},
      {"nanoseconds out of range", 31, bytes_of([] {
         rec_write_byte(0, TX_EXTENDED | TX_TOP_DIR);
         rec_write_byte(0, TX_MTIME_NSEC >> 8);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "f", 1);
         rec_write_varlong(0, 1, 3);
         rec_write_varlong(0, 1, 4);
         // Nanoseconds must lie in [0, 999999999], so 1000000000 is one past the top.
         rec_write_varint(0, 1000000000);
       }),
       2, "wire value modtime_nsec out of range: 1000000000 not in \\[0,999999999\\]"},
      {"negative link length", 30, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "l", 1);
         rec_write_varlong(0, 0, 3);
         rec_write_varlong(0, 1, 4);
         rec_write_int(0, 0120777);
         rec_write_varint(0, -1);
       }),
       22, "overflow: linkname_len=-1"},
      {"link length of 1024", 29, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, "l", 1);
         rec_write_int(0, 0);
         rec_write_int(0, 1);
         rec_write_int(0, 0120777);
         // At protocol 29 every field is a plain int, and a link length of 1024 is refused.
         rec_write_int(0, 1024);
       }),
       22, "overflow: linkname_len=1024"},
      {"non-directory root", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         rec_write_byte(0, 1);
         rec_write_bytes(0, ".", 1);
         rec_write_varlong(0, 0, 3);
         rec_write_varlong(0, 1, 4);
         // The name "." sent with a regular-file mode is refused as a transfer root.
         rec_write_int(0, 0100644);
       }),
       2, "ERROR: rejecting non-directory transfer-root entry: \\."},
      {"varint lead byte 0xF8", 31, bytes_of([] {
         rec_write_byte(0, TX_LONG_NAME | TX_TOP_DIR);
         rec_write_byte(0, 0xF8);
       }),
       12, "Overflow in read_varint"},
      {"truncated record", 31, bytes_of([] {
         rec_write_byte(0, 0x01);
         // The name length says 9 but only 3 bytes follow, so reading runs off the end of the
         // stream.
         rec_write_byte(0, 9);
         rec_write_bytes(0, "abc", 3);
       }),
       12, "test stream exhausted"},
  };
  // Each case gets a fresh receiver over its own bytes. EXPECT_EXIT runs read_all in a child
  // process, so the expected exit does not end the test binary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire = c.bytes;
    wire_pos = 0;
    file_list* list = as_receiver(params(c.protocol));
    EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(c.code), c.message);
  }
}

TEST_F(RecordTest, EntrySizeIsCheckedAgainstMaxAlloc) {
  // A long name and a long link target: the entry's size comes from the
  // peer's lengths and must respect --max-alloc.
  settings.preserve_links = 1;
  // The name and the target are 900 bytes each, so together they already exceed the 1500-byte
  // limit before any other part of the entry is counted.
  settings.max_alloc = 1500;
  std::string name(900, 'n'), target(900, 't');
  rec_write_byte(0, TX_LONG_NAME | TX_TOP_DIR);
  rec_write_varint(0, 900);
  rec_write_bytes(0, name.data(), name.size());
  rec_write_varlong(0, 0, 3);
  rec_write_varlong(0, 1, 4);
  rec_write_int(0, 0120777);
  rec_write_varint(0, 900);
  rec_write_bytes(0, target.data(), target.size());
  file_list* list = as_receiver(params(31));
  EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(22), "exceeded --max-alloc=1500 setting");
}

TEST_F(RecordTest, InvalidListFlag) {
  // This is the same flag word that ErrorEndsOfAList accepts at protocol 31. Without safe_list_end
  // it is refused.
  rec_write_u16(0, 0x1004);
  file_list* list = as_receiver(params(30));  // no safe list end
  EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(2), "Invalid flist flag: 1004");
}

// A plain record "name" with the given flags bits added (protocol 31, no
// varint flags); the body follows.
void plain_record(const char* name, uint32_t mode, int extra_flags = 0, int hlink_ref = -1) {
  // Flags that do not fit in one byte are sent as a u16 with TX_EXTENDED. With a hard-link
  // reference only the index follows and the body is skipped. Otherwise the body is size 3, a
  // second varlong and the mode, as the accepted case confirms by reading size 3.
  int flags = TX_TOP_DIR | extra_flags;
  if (flags & 0xFF00) {
    rec_write_u16(0, (uint16_t)(flags | TX_EXTENDED));
  } else {
    rec_write_byte(0, (uint8_t)flags);
  }
  rec_write_byte(0, (uint8_t)std::strlen(name));
  rec_write_bytes(0, name, std::strlen(name));
  if (hlink_ref >= 0) {
    rec_write_varint(0, hlink_ref);
    return;
  }
  rec_write_varlong(0, 3, 3);
  rec_write_varlong(0, 1, 4);
  rec_write_int(0, (int32_t)mode);
}

TEST_F(RecordTest, HardLinkReferencesAreChecked) {
  settings.preserve_hard_links = 1;
  struct ref_case {
    const char* what;
    int ref;
    bool first_is_dir;
    bool first_is_first;
    const char* message;
  };
  // In every case the referencing record is the list's second, at index 1, and each message ends
  // with (1).
  const std::vector<ref_case> cases = {
      {"negative", -3, false, true, "hard-link reference out of range: -3 \\(1\\)"},
      {"this entry itself", 1, false, true, "hard-link reference out of range: 1 \\(1\\)"},
      {"beyond the list", 40, false, true, "hard-link reference out of range: 40 \\(1\\)"},
      {"a directory", 0, true, true, "hard-link reference out of range: 0 \\(1\\)"},
      {"a file never sent as a first member", 0, false, false, "hard-link reference out of range: 0 \\(1\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire.clear();
    wire_pos = 0;
    reset_record_state();
    plain_record("first", c.first_is_dir ? DIR : REG,
                 c.first_is_dir ? 0 : (c.first_is_first ? TX_HLINKED | TX_HLINK_FIRST : 0));
    // For negative references a positive placeholder is written first. The last 4 bytes are then
    // dropped and replaced by the negative varint.
    plain_record("second", REG, TX_HLINKED, c.ref < 0 ? 0x7FFFFFF : c.ref);
    if (c.ref < 0) {
      // Rewrite the reference as the negative varint.
      wire.resize(wire.size() - 4);
      rec_write_varint(0, c.ref);
    }
    file_list* list = as_receiver(params(31));
    EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(2), c.message);
  }
  // A proper first member is accepted and lends its attributes.
  wire.clear();
  wire_pos = 0;
  reset_record_state();
  plain_record("first", REG, TX_HLINKED | TX_HLINK_FIRST);
  plain_record("second", REG, TX_HLINKED, 0);
  write_end();
  file_list* list = as_receiver(params(31));
  read_all(list);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(entry_size(list->entries[1]), 3);
  EXPECT_EQ(*entry_hlink_group(list->entries[1]), 0);
  EXPECT_EQ(*entry_hlink_group(list->entries[0]), 0);
}

TEST_F(RecordTest, FilterChecksOnReceivedNames) {
  plain_record("wanted", REG);
  plain_record("secret", REG);
  std::vector<uint8_t> two = wire;
  // Excluding "secret" makes the receiver refuse that name with exit code 4. "wanted" passes
  // first.
  parse_rule_text(&filters.main_rules, "- secret", 0, 0);
  {
    file_list* list = as_receiver(params(31));
    EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(4), "ERROR: rejecting excluded file-list name: secret");
  }
  // Trusting the sender skips that check.
  settings.skip_sender_filter_check = 1;
  // The same two records are reread, now followed by an end marker appended after them.
  wire_pos = 0;
  write_end();
  {
    file_list* list = as_receiver(params(31));
    read_all(list);
    EXPECT_EQ(list->count, 2);
  }
  // Only the paths this side asked for may come back.
  settings.skip_sender_filter_check = 0;
  clear_rule_list(&filters.main_rules);
  // Only "wanted" is implied as a requested path. Restoring the two records without an end marker
  // is enough, because reading stops at "secret".
  add_implied_include("wanted", false);
  wire = two;
  wire_pos = 0;
  file_list* list = as_receiver(params(31));
  EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(4), "ERROR: rejecting unrequested file-list name: secret");
}

TEST_F(RecordTest, ImpliedParentsAreDowngraded) {
  settings.relative_paths = 1;
  // Under relative paths, including "a/b/c" implies its parent "a". The directory "a" is sent as a
  // content directory but is kept only as an implied parent.
  add_implied_include("a/b/c", false);
  rec_write_byte(0, 0x01);  // "a", a directory sent as having content
  rec_write_byte(0, 1);
  rec_write_bytes(0, "a", 1);
  rec_write_varlong(0, 0, 3);
  rec_write_varlong(0, 1, 4);
  rec_write_int(0, DIR);
  write_end();
  file_list* list = as_receiver(params(31));
  read_all(list);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->entries[0]->flags & (EF_IMPLIED_PARENT | EF_CONTENT_DIR | EF_TOP_LEVEL), EF_IMPLIED_PARENT);
}

TEST_F(RecordTest, IncrementalListsStayInTheirDirectory) {
  struct dir_case {
    const char* what;
    std::vector<const char*> names;
    bool sublist;
    const char* message;  // null: accepted
  };
  // Sub-lists are tied to "d". In the first list dir_ndx is -1, so names there must have no
  // directory part.
  const std::vector<dir_case> cases = {
      {"sub-list entries inside", {"d/a", "d/b"}, true, nullptr},
      {"first list at the root", {"a", "b"}, false, nullptr},
      {"first list entry in a directory", {"a", "x/b"}, false, "ABORTING due to invalid path from sender: x/b"},
      {"sub-list entry at the root", {"d/a", "b"}, true, "ABORTING due to invalid path from sender: /b"},
      {"sub-list entry elsewhere", {"d/a", "e/b"}, true, "ABORTING due to invalid path from sender: e/b"},
      {"first entry already elsewhere", {"e/a"}, true, "ABORTING due to invalid path from sender: e/a"},
      {"deeper than announced", {"d/a", "d/sub/b"}, true, "ABORTING due to invalid path from sender: d/sub/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire.clear();
    wire_pos = 0;
    reset_record_state();
    for (const char* n : c.names) plain_record(n, REG);
    write_end();
    // as_receiver gives dir_ndx 0 only when a parent is passed, so root lists set -1 by hand.
    file_list* list = as_receiver(params(31, false, true), c.sublist ? "d" : nullptr);
    if (!c.sublist) list->dir_ndx = -1;
    if (c.message) {
      EXPECT_EXIT(read_all(list), ::testing::ExitedWithCode(4), c.message);
    } else {
      read_all(list);
      EXPECT_EQ(list->count, (int)c.names.size());
    }
  }
}

TEST_F(RecordTest, SubListThatKeepsThePreviousDirectoryIsRejected) {
  // The previous list ended inside "e"; a list announced for "d" that sends
  // more "e" names has no change of directory part and must still fail.
  flist_wire_params w = params(31, false, true);
  file_list* first = as_receiver(w, "d");
  first->dir_ndx = -1;
  // "e" becomes index 1 of the receiver's directory list, and e_list is tied to it.
  file_entry* e_dir = alloc_entry(flist_run.dir_list, DIR, EF_CONTENT_DIR, 1, -1, "t");
  std::strcpy(e_dir->base_name, "e");
  append_entry(flist_run.dir_list, e_dir);
  file_list* e_list = new_flist(0, "t");
  e_list->dir_ndx = 1;
  plain_record("e/one", REG);
  write_end();
  read_all(e_list);
  ASSERT_EQ(e_list->count, 1);
  file_list* d_list = new_flist(0, "t");
  d_list->dir_ndx = 0;
  // A 2-byte prefix of "e/one" plus "two" gives "e/two". Mode and time are reused from that
  // record, so only the size follows. Because d_list is tied to "d", the name is refused.
  rec_write_byte(0, TX_SAME_NAME | TX_SAME_MODE | TX_SAME_TIME | TX_TOP_DIR);
  rec_write_byte(0, 2);
  rec_write_byte(0, 3);
  rec_write_bytes(0, "two", 3);
  rec_write_varlong(0, 1, 3);
  EXPECT_EXIT(read_all(d_list), ::testing::ExitedWithCode(4), "ABORTING due to invalid path from sender: e/two");
}
#endif

}  // namespace
