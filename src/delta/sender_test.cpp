// The sender loop over real source trees: requests in, records, sum headers,
// token streams and digests out; phases, redo, vanished and refused sources,
// --append, dry runs, the in-place decision, and --remove-source-files.
#include "src/delta/xfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/send_state.h"
#include "src/delta/token.h"
#include "src/delta/token_test_support.h"
#include "src/filelist/flist_build.h"
#include "src/filelist/flist_build_state.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/uidlist.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/role_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

// Collects the file-list records that send_file_list writes while build_list has
// record_stream.write_bytes pointed at list_write.
std::string list_bytes;
void list_write(int, const char* buf, size_t len) { list_bytes.append(buf, len); }

// One record the sender wrote to the receiver.
struct sent_record {
  // The file index as read_file_index returned it; the other fields keep their defaults when the
  // record does not carry them.
  int ndx;
  // Read as a 16-bit word from protocol 29 on; older records carry only the index, and CHG_DATA is
  // implied.
  int iflags = 0;
  // Replaced only when CHG_BASIS_FOLLOWS is set in iflags.
  int basis = BASIS_DEST;
  std::string xname;
  bool has_xname = false;
  // Filled only for records with CHG_DATA while transfers are on; otherwise left default.
  sum_struct head;
  std::string rebuilt;  // the file rebuilt from tokens and basis
  // Sized to checksums.xfer_length and read after the token stream's end.
  std::string digest;
};

// Everything the sender wrote, split by message code: data records in wire order, INDEX_DONE
// markers counted, and numeric messages kept apart from text.
struct sender_output {
  std::vector<sent_record> records;
  int done_markers = 0;
  std::vector<int> not_sent;
  std::vector<int> io_error_bits;
  std::string texts;  // every log message, in order
};

// A generator request.
struct request {
  // Either a file index or INDEX_DONE; a request that only carries received_ok never becomes a
  // record, though take_apart still compares its ndx with each record's index.
  int ndx;  // or INDEX_DONE
  int iflags = CHG_DATA;
  int basis = BASIS_DEST;
  std::string xname;
  // Cut into blength-sized blocks for the sums; the last block may be shorter.
  std::string basis_data;  // the receiver's basis (empty: no sums)
  int32_t blength = 700;
  int s2length = 16;
  bool header_only = false;  // --append: the header without block records
  // With header_only, a value of -1 leaves the header computed from basis_data's size.
  int64_t covered = -1;      // header-only: the covered length (default basis size)
  // When 0 or more, compose sends MSG_RECEIVED_OK for this index instead of a record.
  int received_ok = -1;      // not a request: the receiver reports this index as done
};

// Builds a real source tree, lists it as the sender, writes a generator's request stream to a
// file, runs send_files over it, and decodes the output as a receiver would.
class SenderTest : public ::testing::Test {
 protected:
  test_support::temp_dir tmp;
  std::string src;
  char saved_cwd[1024] = {};
  file_list* list = nullptr;
  // Fixed seed, so the random file contents and thus the match counts repeat from run to run.
  std::mt19937 rng{42};
  // Each SetUp makes src1, src2 and so on, so loops that call TearDown and SetUp get a tree that
  // no earlier case touched.
  int rounds = 0;
  // Set where MSG_RECEIVED_OK must travel among the requests; compose and run then use multiplexed
  // I/O on the request file.
  bool multiplexed_requests = false;

  void SetUp() override {
    // Listing and enter_source_dir change the working directory; TearDown returns here.
    ASSERT_TRUE(sys::getcwd(saved_cwd, sizeof saved_cwd));
    proto_test::reset_all();
    reset_flist_state();
    reset_flist_build_state();
    reset_record_state();
    reset_id_maps();
    reset_xfer_state();
    reset_send_state();
    release_token_coders();
    token_test::install_hooks();
    // Token I/O callbacks are cleared after install_hooks so the coders go through the normal
    // stream functions.
    tokens.io.write_bytes = nullptr;
    tokens.io.read_bytes = nullptr;
    tokens.io.map_bytes = nullptr;
    token_test::configure(COMPRESS_KIND_NONE);
    choose_checksums(false);
    // Cases that start over get a fresh tree.
    src = tmp / ("src" + std::to_string(++rounds));
    ASSERT_EQ(sys::mkdir(src.c_str(), 0755), 0);
  }
  void TearDown() override {
    // Back to the starting directory first, since the process was left inside the source tree.
    sys::chdir(saved_cwd);
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_flist_state();
    reset_flist_build_state();
    reset_record_state();
    // Drops the list_write hook and any other stream callbacks a case left behind.
    record_stream = record_stream_ops();
    reset_send_state();
    release_token_coders();
    reset_xfer_state();
    proto_test::reset_all();
  }

  // Returns the contents so the caller can later compare them with what the receiver rebuilt.
  std::string put(const std::string& name, const std::string& data) {
    test_support::write_file(src + "/" + name, data);
    return data;
  }

  // Lists the source tree as the sender of protocol `protocol`.
  void build_list(int protocol) {
    // Set before choose_checksums, which picks the checksums for this protocol.
    proto.negotiated_protocol = protocol;
    choose_checksums(false);
    settings.recurse = 1;
    settings.xfer_dirs = 1;
    settings.preserve_mtimes = 1;
    settings.preserve_perms = 1;
    role.am_sender = 1;
    role.am_server = 1;  // messages travel in the stream, where the test reads them
    settings.stderr_mode = 0;
    flist_wire_params w;
    // The safe list end is used from protocol 31 on, matching what the list writer expects.
    w.safe_list_end = protocol >= 31;
    settle_entry_layout(w);
    record_stream.write_bytes = list_write;
    // The trailing slash lists the directory's contents, so entries are named like a.txt and
    // sub/a.txt, as index_of looks them up.
    std::string arg = src + "/";
    char* argv[] = {arg.data()};
    list = send_file_list(1, 1, argv);
    record_stream = record_stream_ops();
    // The sender stays where listing left it, as in a real run.
    ASSERT_NE(list, nullptr);
  }

  // Linear search over the one list; the result is a wire index, base_index plus the position.
  int index_of(const std::string& name) {
    for (int i = 0; i < list->count; i++) {
      char buf[1024];
      const char* n = entry_path(list->entries[i], buf);
      if (n && name == n) return list->base_index + i;
    }
    ADD_FAILURE() << "no entry " << name;
    return -1;
  }
  // Turns a wire index back into a position in the list.
  file_entry* entry(const std::string& name) { return list->entries[index_of(name) - list->base_index]; }

  // The generator's side of the stream.
  std::string compose(const std::vector<request>& reqs) {
    // The request stream goes into a file that run later hands to send_files as its input.
    std::string path = tmp / "requests";
    int fd = sys::open(path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    if (multiplexed_requests) io_start_multiplex_out(fd);
    else io_start_buffering_out(fd);
    for (const request& r : reqs) {
      // Flushing before and after keeps the message from being mixed into a partly buffered
      // record.
      if (r.received_ok >= 0) {
        flush_output(FLUSH_ALL);
        send_msg_int(MSG_RECEIVED_OK, r.received_ok);
        flush_output(FLUSH_ALL);
        continue;
      }
      if (r.ndx == INDEX_DONE) {
        write_file_index(fd, INDEX_DONE);
        continue;
      }
      write_ndx_and_attrs(fd, r.ndx, r.iflags, (uint8_t)r.basis, r.xname.c_str(),
                          (int)r.xname.size());
      // The sender reads sums only for data requests while transfers are on, so none are written
      // otherwise.
      if (!(r.iflags & CHG_DATA) || !settings.do_xfers) continue;
      const std::string& b = r.basis_data;
      // Block count rounds up: a 5000-byte basis with blength 700 gives 8 blocks and remainder
      // 100; an empty basis gives a header of all zeros.
      int32_t count = b.empty() ? 0 : (int32_t)((b.size() + r.blength - 1) / r.blength);
      sum_struct head;
      head.count = count;
      head.blength = count ? r.blength : 0;
      head.s2length = count ? r.s2length : 0;
      head.remainder = count ? (int32_t)(b.size() % r.blength) : 0;
      // A header-only request describes covered bytes instead: 3000 with blength 700 gives 5
      // blocks and remainder 200, which the sender reads as 3000 bytes held.
      if (r.header_only && r.covered >= 0) {
        head.count = (int32_t)((r.covered + r.blength - 1) / r.blength);
        head.blength = r.blength;
        head.s2length = r.s2length;
        head.remainder = (int32_t)(r.covered % r.blength);
      }
      write_sum_head(fd, &head);
      // --append needs no block records; the sender gets only the header.
      if (r.header_only) continue;
      // Each block is its rolling checksum as a 4-byte int, then the first s2length bytes of its
      // strong digest.
      for (int32_t i = 0; i < count; i++) {
        size_t off = (size_t)i * r.blength;
        size_t len = std::min(b.size() - off, (size_t)r.blength);
        write_int(fd, (int32_t)rolling_checksum(b.data() + off, len));
        uint8_t d[MAX_DIGEST_LEN];
        block_digest(b.data() + off, len, d);
        write_buf(fd, d, (size_t)r.s2length);
      }
    }
    if (multiplexed_requests) io_end_multiplex_out(IOBUF_FREE_BUFS);
    io_end_buffering_out(IOBUF_FREE_BUFS);
    logs.send_to_peer = nullptr;
    sys::close(fd);
    // Clears the wire state the writes left behind before send_files reads the same records.
    reset_wire_state();
    return path;
  }

  // Runs send_files over the requests and takes its output apart.
  sender_output run(const std::vector<request>& reqs) {
    std::string req_path = compose(reqs);
    std::string out_path = tmp / "sent";
    int in = sys::open(req_path.c_str(), sys::OPEN_READ);
    int out = sys::open(out_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    // The input side must match how compose framed the requests.
    if (multiplexed_requests) io_start_multiplex_in(in);
    else io_start_buffering_in(in);
    // Output is always multiplexed, so data, MSG_NOT_SENT, I/O-error bits and log text share one
    // stream that take_apart separates.
    io_start_multiplex_out(out);
    send_files(in, out);
    io_end_multiplex_out(IOBUF_FREE_BUFS);
    io_end_buffering_out(IOBUF_FREE_BUFS);
    if (multiplexed_requests) io_end_multiplex_in(IOBUF_FREE_BUFS);
    io_end_buffering_in(IOBUF_FREE_BUFS);
    logs.send_to_peer = nullptr;
    sys::close(in);
    sys::close(out);
    return take_apart(test_support::read_file(out_path), reqs);
  }

  sender_output take_apart(const std::string& wire_bytes, const std::vector<request>& reqs) {
    sender_output o;
    std::string data;
    size_t p = 0;
    // Each frame has a 4-byte little-endian header: the top byte less MPLEX_BASE is the code, the
    // low 24 bits the length; h = 0x07000005 means 5 payload bytes with code 7 - MPLEX_BASE.
    while (p + 4 <= wire_bytes.size()) {
      uint32_t h = (uint8_t)wire_bytes[p] | (uint8_t)wire_bytes[p + 1] << 8 |
                   (uint8_t)wire_bytes[p + 2] << 16 | (uint32_t)(uint8_t)wire_bytes[p + 3] << 24;
      int code = (int)(h >> 24) - MPLEX_BASE;
      size_t len = h & 0xFFFFFF;
      std::string payload = wire_bytes.substr(p + 4, len);
      p += 4 + len;
      // Only 4-byte payloads are read as a number; longer ones count as text.
      int32_t num = payload.size() == 4 ? (int32_t)((uint8_t)payload[0] | (uint8_t)payload[1] << 8 |
                                                   (uint8_t)payload[2] << 16 | (uint32_t)(uint8_t)payload[3] << 24)
                                        : 0;
      if (code == MSG_PAYLOAD) data += payload;
      else if (code == MSG_NOT_SENT) o.not_sent.push_back(num);
      else if (code == MSG_IO_ERROR_BITS) o.io_error_bits.push_back(num);
      else o.texts += payload;
    }
    // Frames must fill the output exactly, with no partial header or payload left over.
    EXPECT_EQ(p, wire_bytes.size());

    // The receiver's reading of the data.
    std::string data_path = tmp / "data";
    // The data frames are joined and read back through a file with the ordinary input functions,
    // as the receiver would read them.
    test_support::write_file(data_path, data);
    int fd = sys::open(data_path.c_str(), sys::OPEN_READ);
    io_start_buffering_in(fd);
    reset_wire_state();
    int markers = 0;
    for (const request& q : reqs) markers += q.ndx == INDEX_DONE;
    // The last phase ends the sender: later markers stay unread.
    markers = std::min(markers, proto.negotiated_protocol >= 29 ? 3 : 2);
    std::vector<bool> used(reqs.size());
    while (o.done_markers < markers) {
      int ndx = read_file_index(fd);
      if (ndx == INDEX_DONE) {
        o.done_markers++;
        continue;
      }
      sent_record r{ndx};
      if (proto.negotiated_protocol >= 29) {
        r.iflags = read_u16(fd);
        if (r.iflags & CHG_BASIS_FOLLOWS) r.basis = read_byte(fd);
        if (r.iflags & CHG_XNAME_FOLLOWS) {
          char buf[1025];
          int n = recv_vstring(fd, buf, sizeof buf);
          r.xname.assign(buf, (size_t)std::max(n, 0));
          r.has_xname = true;
        }
      } else {
        r.iflags = CHG_DATA;
      }
      // The request this record answers: the next unused one for the index.
      const request* req = nullptr;
      for (size_t i = 0; i < reqs.size() && !req; i++) {
        if (!used[i] && reqs[i].ndx == ndx) {
          used[i] = true;
          req = &reqs[i];
        }
      }
      if ((r.iflags & CHG_DATA) && settings.do_xfers) {
        read_sum_head(fd, &r.head);
        EXPECT_NE(req, nullptr);
        static const std::string none;
        const std::string& basis = req ? req->basis_data : none;
        // Under --append the sender sends only what follows the receiver's part, so the rebuilt
        // file starts with that many basis bytes.
        if (req && req->header_only) r.rebuilt = basis.substr(0, (size_t)r.head.flength);
        for (;;) {
          const char* d = nullptr;
          // A positive token is literal data of that length, zero ends the file, and a negative
          // token names a block: t = -3 is block 2, at offset 2 * 700 = 1400 with blength 700.
          int32_t t = read_token(fd, &d, r.head.count);
          if (t == 0) break;
          if (t > 0) {
            r.rebuilt.append(d, (size_t)t);
          } else {
            size_t off = (size_t)-(t + 1) * (size_t)r.head.blength;
            r.rebuilt += basis.substr(off, (size_t)r.head.blength);
          }
        }
        // The digest follows the tokens and has the transfer checksum's length.
        r.digest.resize((size_t)checksums.xfer_length);
        read_buf(fd, r.digest.data(), r.digest.size());
      }
      o.records.push_back(r);
    }
    io_end_buffering_in(IOBUF_FREE_BUFS);
    sys::close(fd);
    return o;
  }
};

// Same checksum and seed as the sender, so a record's digest can be compared with the data it
// should cover.
std::string digest_of(const std::string& data) {
  uint8_t out[MAX_DIGEST_LEN];
  sum_init(checksums.xfer_entry, checksums.seed);
  sum_feed(data.data(), data.size());
  return std::string((const char*)out, (size_t)sum_finish(out));
}

// A request whose index is INDEX_DONE, with every other field defaulted.
const request DONE{INDEX_DONE};

// ---- transfers -----------------------------------------------------------------------

TEST_F(SenderTest, SendsEachRequestedFileAndForwardsAttributeRecords) {
  std::string a = put("a.txt", token_test::random_bytes(rng, 5000));
  std::string b = put("b.bin", token_test::random_bytes(rng, 100000));
  put("c", "");
  put("d.txt", "attributes only");
  build_list(31);
  // The basis is b with 7 bytes at 40000 replaced, so it has the same 100000 bytes and differs
  // only in block 57 (39900 to 40599).
  std::string b_basis = b.substr(0, 40000) + "changed" + b.substr(40007);

  sender_output o = run({{index_of("a.txt"), CHG_DATA | CHG_NEW},
                         {index_of("b.bin"), CHG_DATA | CHG_BASIS_FOLLOWS | CHG_XNAME_FOLLOWS,
                          BASIS_FUZZY, "other/b.old", b_basis},
                         {index_of("c"), CHG_DATA},
                         {index_of("d.txt"), CHG_NEW | CHG_PERMS},
                         DONE, DONE, DONE});
  ASSERT_EQ(o.records.size(), 4u);
  EXPECT_EQ(o.done_markers, 3);
  EXPECT_TRUE(o.not_sent.empty());
  EXPECT_TRUE(o.io_error_bits.empty());
  EXPECT_EQ(o.texts, "");

  struct {
    std::string name;
    std::string data;
  } files[] = {{"a.txt", a}, {"b.bin", b}, {"c", ""}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(files[i].name);
    const sent_record& r = o.records[(size_t)i];
    EXPECT_EQ(r.ndx, index_of(files[i].name));
    EXPECT_TRUE(r.rebuilt == files[i].data);
    EXPECT_EQ(r.digest, digest_of(files[i].data));
    EXPECT_TRUE(entry(files[i].name)->flags & EF_SENT);
  }
  // The request's attributes travel on as read.
  EXPECT_EQ(o.records[1].basis, BASIS_FUZZY);
  EXPECT_EQ(o.records[1].xname, "other/b.old");
  // 100000 bytes in 700-byte blocks: 143 blocks, the last holding 600.
  EXPECT_EQ(o.records[1].head.count, (int32_t)((b_basis.size() + 699) / 700));
  EXPECT_EQ(o.records[1].head.s2length, 16);
  EXPECT_EQ(o.records[0].head.count, 0);
  EXPECT_EQ(o.records[3].iflags, CHG_NEW | CHG_PERMS);
  EXPECT_FALSE(entry("d.txt")->flags & EF_SENT);

  EXPECT_EQ(totals.files_transferred, 3);
  // 5000 + 100000 + 0; d.txt asked for no data and is not counted.
  EXPECT_EQ(totals.size_transferred, 105000u);
  // a.txt is counted on the data path, d.txt as an attribute-only record; c has no CHG_NEW.
  EXPECT_EQ(totals.created_counts.total, 2);  // a.txt and d.txt
  // a.txt has no basis, so all its 5000 bytes go as literal data; b.bin adds about a block around
  // its edit.
  EXPECT_LT(totals.literal_bytes, 5000u + 2 * 700 + 1);
  EXPECT_GT(totals.matched_bytes, 90000u);
  EXPECT_EQ(xfer.phase, 2);
}

TEST_F(SenderTest, PhasesBeforeProtocol29EndAtTheFirstRedoPass) {
  std::string a = put("a.txt", "hello");
  build_list(28);
  // Default requests ask for data with an empty basis, so the whole file goes as literal data.
  sender_output o = run({{index_of("a.txt")}, DONE, DONE});
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].rebuilt, a);
  EXPECT_EQ(o.done_markers, 2);
  // Before protocol 29 there is only one phase after the first, and the second DONE ends the
  // sender.
  EXPECT_EQ(xfer.phase, 1);
}

TEST_F(SenderTest, RedoRequestSendsTheFileAgainWithSuspendedAppend) {
  std::string a = put("a.txt", token_test::random_bytes(rng, 3000));
  build_list(31);
  settings.append_mode = 1;
  // The first request appends to 1000 bytes; the redo rewrites the file and
  // carries full strong sums.
  request first{index_of("a.txt"), CHG_DATA | CHG_NEW, BASIS_DEST, "", a.substr(0, 1000)};
  // With no covered value the header describes the 1000-byte basis: 2 blocks with remainder 300.
  first.header_only = true;
  // The redo's basis of 2100 bytes makes 3 full blocks of 700.
  request again{index_of("a.txt"), CHG_DATA | CHG_NEW, BASIS_DEST, "", a.substr(0, 2100)};
  sender_output o = run({first, DONE, again, DONE, DONE});
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_TRUE(o.records[0].rebuilt == a);
  EXPECT_TRUE(o.records[1].rebuilt == a);
  EXPECT_EQ(o.records[1].head.count, 3);
  EXPECT_EQ(o.records[0].head.flength, 1000);
  EXPECT_EQ(totals.files_transferred, 2);
  EXPECT_EQ(totals.created_counts.total, 1) << "a redo is not a second creation";
  // enter_redo_settings(false) after the loop restores the append mode and sum length the redo
  // replaced.
  EXPECT_EQ(settings.append_mode, 1) << "restored at the end";
  EXPECT_EQ(xfer.min_sum_length, SUM_LENGTH_FIRST);
}

// ---- sources that cannot be sent ------------------------------------------------------------

TEST_F(SenderTest, SourcesThatCannotBeSentAreReportedAndSkipped) {
  // Each case spoils a.txt after listing, so the list still names a regular file that open_source
  // then finds missing or of another type.
  struct {
    const char* what;
    void (*spoil)(const std::string& path);
    const char* text;
    int bits;
  } cases[] = {
      {"vanished", [](const std::string& p) { sys::unlink(p.c_str()); }, "file has vanished: ",
       ERRBIT_VANISHED},
      {"now a directory",
       [](const std::string& p) {
         sys::unlink(p.c_str());
         sys::mkdir(p.c_str(), 0755);
       },
       "send_files failed to open ", ERRBIT_GENERAL},
#ifndef _WIN32
      {"now a fifo",
       [](const std::string& p) {
         sys::unlink(p.c_str());
         sys::mknod(p.c_str(), sys::IFIFO | 0644, 0);
       },
       "send_files failed to open ", ERRBIT_GENERAL},
      {"now a symlink",
       [](const std::string& p) {
         sys::unlink(p.c_str());
         sys::symlink("b.txt", p.c_str());
       },
       "send_files failed to open ", ERRBIT_GENERAL},
#endif
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    put("a.txt", "will go away");
    std::string b = put("b.txt", "stays");
    build_list(31);
    c.spoil(src + "/a.txt");
    // b.txt's 2-byte basis makes one short block, so its request carries block records after
    // a.txt's.
    sender_output o = run({{index_of("a.txt"), CHG_DATA, BASIS_DEST, "", "a basis of some length"},
                           {index_of("b.txt"), CHG_DATA, BASIS_DEST, "", "st"},
                           DONE, DONE, DONE});
    // The request's sums were read: the next file is still understood.
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records[0].ndx, index_of("b.txt"));
    EXPECT_EQ(o.records[0].rebuilt, b);
    EXPECT_EQ(o.not_sent, std::vector<int>{index_of("a.txt")});
    EXPECT_NE(o.texts.find(c.text), std::string::npos) << o.texts;
    EXPECT_EQ(io_error_word, c.bits);
    // One MSG_IO_ERROR_BITS at the end, since the error word differs from its value at the start
    // and the protocol is 30 or later.
    EXPECT_EQ(o.io_error_bits, std::vector<int>{c.bits});
    EXPECT_FALSE(entry("a.txt")->flags & EF_SENT);
  }
}

TEST_F(SenderTest, OldProtocolsAreNotToldAboutFilesNotSent) {
  put("a.txt", "gone soon");
  // MSG_NOT_SENT and MSG_IO_ERROR_BITS are sent only from protocol 30 on; the error bit is still
  // recorded locally.
  build_list(29);
  sys::unlink((src + "/a.txt").c_str());
  sender_output o = run({{index_of("a.txt")}, DONE, DONE, DONE});
  EXPECT_TRUE(o.records.empty());
  EXPECT_TRUE(o.not_sent.empty());
  EXPECT_TRUE(o.io_error_bits.empty());
  EXPECT_EQ(io_error_word, ERRBIT_VANISHED);
}

TEST_F(SenderTest, AppendSkipsDiminishedSourcesAndSendsOnlyTheTail) {
  std::string full = token_test::random_bytes(rng, 5000);
  struct {
    const char* what;
    size_t source_size;   // the source when sent (listed at 5000)
    int64_t covered;      // what the receiver holds
    bool sent;
  } cases[] = {
      {"growing source", 5000, 3000, true},
      {"source shrank below its listed size", 4000, 3000, false},
      {"receiver holds more than the source", 5000, 6000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    put("a.txt", full);
    build_list(31);
    settings.append_mode = 1;
    if (c.source_size < full.size()) put("a.txt", full.substr(0, c.source_size));
    // A basis of 10000 bytes lets covered go past the 5000-byte source; only the header is sent.
    request r{index_of("a.txt"), CHG_DATA, BASIS_DEST, "", full + full};
    r.header_only = true;
    r.covered = c.covered;
    sender_output o = run({r, DONE, DONE, DONE});
    if (c.sent) {
      ASSERT_EQ(o.records.size(), 1u);
      EXPECT_TRUE(o.records[0].rebuilt == full);
      // A covered value of 3000 is 5 blocks with remainder 200, read back as 3000 bytes.
      EXPECT_EQ(o.records[0].head.flength, c.covered);
      // Only the 2000-byte tail after the receiver's part is sent, all of it as literal data.
      EXPECT_EQ(totals.literal_bytes, full.size() - (size_t)c.covered);
      EXPECT_EQ(o.records[0].digest, digest_of(full.substr((size_t)c.covered)));
    } else {
      EXPECT_TRUE(o.records.empty());
      EXPECT_EQ(o.not_sent, std::vector<int>{index_of("a.txt")});
      EXPECT_NE(o.texts.find("skipped diminished file: "), std::string::npos) << o.texts;
    }
  }
}

TEST_F(SenderTest, DryRunForwardsRequestsWithoutSums) {
  put("a.txt", "data");
  build_list(31);
  // With do_xfers off, compose writes no sums and the sender reads none; it echoes the record with
  // no data.
  settings.do_xfers = 0;
  settings.dry_run = 1;
  sender_output o = run({{index_of("a.txt"), CHG_DATA | CHG_NEW}, DONE, DONE, DONE});
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].iflags, CHG_DATA | CHG_NEW);
  EXPECT_EQ(o.done_markers, 3);
  // A dry run still counts the file as transferred.
  EXPECT_EQ(totals.files_transferred, 1);
}

TEST_F(SenderTest, InPlaceDecision) {
  struct {
    int protocol;
    int inplace;
    int make_backups;
    int basis;
    bool partial_capability;
    bool want;
  } cases[] = {
      {31, 1, 0, BASIS_DEST, false, true},
      {31, 1, 1, BASIS_DEST, false, true},
      {31, 1, 0, BASIS_BACKUP, false, false},
      {31, 0, 0, BASIS_DEST, false, false},
      {31, 0, 0, BASIS_PARTIAL_DIR, true, true},
      {31, 0, 0, BASIS_PARTIAL_DIR, false, false},
      {28, 1, 0, BASIS_DEST, false, true},
      {28, 1, 1, BASIS_DEST, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " inplace " + std::to_string(c.inplace) + " backups " +
                 std::to_string(c.make_backups) + " basis " + std::to_string(c.basis));
    TearDown();
    SetUp();
    std::string a = put("a.txt", token_test::random_bytes(rng, 2000));
    build_list(c.protocol);
    settings.inplace = c.inplace;
    settings.make_backups = c.make_backups;
    proto.inplace_with_partial = c.partial_capability;
    // A basis other than BASIS_DEST needs CHG_BASIS_FOLLOWS so the basis byte is written and read.
    int flags = (int)CHG_DATA | (c.basis != BASIS_DEST ? (int)CHG_BASIS_FOLLOWS : 0);
    sender_output o = run({{index_of("a.txt"), flags, c.basis, "", a}, DONE, DONE, DONE});
    ASSERT_EQ(o.records.size(), 1u);
    // send_files leaves the last file's decision in sending.updating_basis, and the run has one
    // file.
    EXPECT_EQ(sending.updating_basis, c.want);
    EXPECT_TRUE(o.records[0].rebuilt == a);
  }
}

// ---- refusals ------------------------------------------------------------------------------

TEST_F(SenderTest, ProtocolViolationsEndTheRun) {
  // Both cases end in exit_cleanup, so each run goes through run_capturing_stderr, which returns
  // the exit status and collects standard error.
  SKIP_WITHOUT_FORK();
  struct {
    const char* what;
    bool phase2_request;
    const char* text;
  } cases[] = {
      {"request in phase 2", true, "got transfer request in phase 2 ["},
      {"cleared entry", false, "refusing transfer of cleared file index"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    put("a.txt", "x");
    build_list(31);
    role.am_server = 0;  // messages to standard error
    int ndx = index_of("a.txt");
    std::vector<request> reqs;
    // Two markers take the sender into phase 2, where a data request is refused.
    if (c.phase2_request) reqs = {DONE, DONE, {ndx, CHG_DATA, BASIS_DEST, "", ""}};
    else reqs = {{ndx, CHG_DATA, BASIS_DEST, "", ""}};
    // Emptying the entry's base name is how the test clears the entry, so entry_is_active rejects
    // it.
    if (!c.phase2_request) entry("a.txt")->base_name[0] = '\0';
    std::string err;
    int status = proto_test::run_capturing_stderr([&] { run(reqs); }, &err);
    EXPECT_EQ(status, EXIT_PROTOCOL) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

// ---- --remove-source-files ---------------------------------------------------------------------

class RemoveSourceTest : public SenderTest {
 protected:
  // Runs fn with messages going into a multiplexed stream; returns their text.
  std::string messages(const std::function<void()>& fn) {
    // Messages need multiplexed output to reach the file; take_apart with no requests reads no
    // markers and returns only the text.
    std::string out_path = tmp / "msgs";
    int out = sys::open(out_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    io_start_multiplex_out(out);
    fn();
    io_end_multiplex_out(IOBUF_FREE_BUFS);
    io_end_buffering_out(IOBUF_FREE_BUFS);
    logs.send_to_peer = nullptr;
    sys::close(out);
    return take_apart(test_support::read_file(out_path), {}).texts;
  }
};

TEST_F(RemoveSourceTest, RemovesOnlyUnchangedSources) {
  struct {
    const char* what;
    void (*change)(const std::string& path);
    bool removed;
    const char* text;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true, ""},
      {"rewritten", [](const std::string& p) { test_support::write_file(p, "other size"); }, false,
       "ERROR: Skipping sender remove for changed file: "},
      {"touched",
       [](const std::string& p) { sys::set_times(p.c_str(), 1000, 0, 1700000001, 0, true); },
       false, "ERROR: Skipping sender remove for changed file: "},
      {"already gone", [](const std::string& p) { sys::unlink(p.c_str()); }, false,
       "sender file already removed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string path = src + "/a.txt";
    put("a.txt", "contents");
    // A fixed mtime before listing, so the touched case differs from the listed time by one
    // second.
    sys::set_times(path.c_str(), 1000, 0, 1700000000, 0, true);
    build_list(31);
    settings.remove_source_files = 1;
    levels.info[INFO_REMOVE] = 1;
    c.change(path);
    int ndx = index_of("a.txt");
    std::string text = messages([&] { successful_send(ndx); });
    // The source must remain unless it was removed or was already gone before the call.
    EXPECT_EQ(test_support::exists(path), !c.removed && std::string(c.what) != "already gone");
    if (c.removed) EXPECT_NE(text.find("sender removed a.txt"), std::string::npos) << text;
    else EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

TEST_F(RemoveSourceTest, KeepsTheFileTheReceiverWroteInALocalCopy) {
  std::string path = src + "/a.txt";
  put("a.txt", "contents");
  build_list(31);
  settings.remove_source_files = 1;
  sys::file_stat st;
  ASSERT_EQ(sys::stat(path.c_str(), &st), 0);
  // The payload layout that sender_received_ok reads: index at 0, then device and inode as low and
  // high little-endian 32-bit words at 4, 8, 12 and 16.
  char payload[MSG_RECEIVED_OK_LOCAL_LEN];
  auto le = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; i++) payload[at + i] = (char)(v >> (8 * i));
  };
  int ndx = index_of("a.txt");
  le(0, (uint32_t)ndx);
  le(4, (uint32_t)st.dev);
  le(8, (uint32_t)(st.dev >> 32));
  le(12, (uint32_t)st.ino);
  le(16, (uint32_t)(st.ino >> 32));
  std::string text = messages([&] { sender_received_ok(ndx, payload, sizeof payload); });
  EXPECT_TRUE(test_support::exists(path));
  EXPECT_NE(text.find("ERROR: Skipping sender remove of destination file: "), std::string::npos) << text;

  // Another file's identity: removed.
  le(12, (uint32_t)st.ino + 1);
  text = messages([&] { sender_received_ok(ndx, payload, sizeof payload); });
  EXPECT_FALSE(test_support::exists(path)) << text;
}

TEST_F(RemoveSourceTest, SenderRemovesWhatTheReceiverReportsDuringTheRun) {
  std::string a = put("a.txt", "first");
  put("b.txt", "second");
  build_list(31);
  settings.remove_source_files = 1;
  multiplexed_requests = true;
  request ok;
  // take_apart compares every request's ndx with each record's index, so this one gets a value no
  // record carries.
  ok.ndx = -5;  // not a request
  ok.received_ok = index_of("a.txt");
  // The receiver's report arrives after both data requests, and only a.txt is removed.
  sender_output o = run({{index_of("a.txt")}, {index_of("b.txt")}, ok, DONE, DONE, DONE});
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.records[0].rebuilt, a);
  EXPECT_FALSE(test_support::exists(src + "/a.txt"));
  EXPECT_TRUE(test_support::exists(src + "/b.txt"));
}

#ifndef _WIN32
TEST_F(RemoveSourceTest, RefusesAParentDirectoryThatBecameASymlink) {
  ASSERT_EQ(sys::mkdir((src + "/sub").c_str(), 0755), 0);
  put("sub/a.txt", "contents");
  build_list(31);
  settings.remove_source_files = 1;
  // The directory moves away and a symlink to a copy takes its place.
  std::string elsewhere = tmp / "elsewhere";
  // After the rename the listed path sub/a.txt still resolves, but through a symlink that
  // parent_is_safe finds with lstat and rejects.
  ASSERT_EQ(sys::rename((src + "/sub").c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(sys::symlink(elsewhere.c_str(), (src + "/sub").c_str()), 0);
  int ndx = index_of("sub/a.txt");
  std::string text = messages([&] { successful_send(ndx); });
  // The file reached through the symlink is left in place.
  EXPECT_TRUE(test_support::exists(elsewhere + "/a.txt"));
  EXPECT_NE(text.find("sender failed to secure-open-parent sub/a.txt"), std::string::npos) << text;
}
#endif

}  // namespace
