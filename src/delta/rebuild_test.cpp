// Rebuilding files from a basis and a token stream: literal data and block
// references, digest checks, in-place updates, sparse output and the limits
// a peer's stream is held to.
#include "src/delta/rebuild.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/sys.h"
#include "src/delta/fileio.h"
#include "src/delta/token_test_support.h"
#include "src/delta/xfer.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

using namespace token_test;

// Each test gets a fresh temporary directory; every descriptor opened through keep is closed in
// TearDown, and token coders and writer state are reset on both sides.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proto_test::reset_all();
    reset_writer_state();
    release_token_coders();
    install_hooks();
    // md5 at protocol 31 gives a 16-byte file digest, the length the append test swaps at the end
    // of the stream.
    settings.checksum_choice = const_cast<char*>("md5");
    proto.negotiated_protocol = 31;
    choose_checksums(true);
  }
  void TearDown() override {
    for (int fd : fds) sys::close(fd);
    release_token_coders();
    reset_writer_state();
    proto_test::reset_all();
  }

  // The sender's side of one file: sum header, tokens and digest, as the
  // bytes the receiver reads. corrupt flips a digest byte.
  std::string stream_for(const delta_file& f, const basis_file& b, bool corrupt = false) {
    sum_struct head;
    // Without basis blocks the default header is sent, so the receiver opens no window.
    if (b.count) {
      head.count = b.count;
      head.blength = b.block_length;
      head.s2length = 2;
      // For 3623 bytes in 700-byte blocks this is 123.
      head.remainder = (int32_t)(b.data.size() % (size_t)b.block_length);
    }
    std::string bytes = proto_test::encoded([&](int fd) { write_sum_head(fd, &head); });
    stream = mem_stream();
    send_file(f, b);
    bytes += stream.out;
    uint8_t digest[MAX_DIGEST_LEN];
    // The digest covers only f.source, so the append test splices in another one.
    int len = sum_init(checksums.xfer_entry, checksums.seed);
    sum_feed(f.source.data(), f.source.size());
    sum_finish(digest);
    // Flipping one bit of byte 3 is enough to make the comparison fail.
    if (corrupt) digest[3] ^= 1;
    bytes.append((const char*)digest, (size_t)len);
    return bytes;
  }

  // A descriptor that reads the given bytes (a file, so size is no limit).
  int input_of(const std::string& bytes) {
    // Each input is named after the count of open descriptors, so a file still open from an
    // earlier call is not overwritten.
    std::string path = dir / ("in" + std::to_string(fds.size()));
    test_support::write_file(path, bytes);
    return keep(sys::open(path.c_str(), sys::OPEN_READ));
  }
  int keep(int fd) {
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  int basis_fd(const basis_file& b) {
    test_support::write_file(dir / "basis", b.data);
    return keep(sys::open((dir / "basis").c_str(), sys::OPEN_READ));
  }
  int output_fd() {
    // The output is recreated empty, so nothing of an earlier run's output survives into this one.
    test_support::write_file(dir / "out", "");
    return keep(sys::open((dir / "out").c_str(), sys::OPEN_RDWR));
  }

  // Runs the receiver's side; the input is read through the protocol
  // engine's plain reader.
  int rebuild(const std::string& wire, int bfd, int64_t bsize, int out, bool in_place = false) {
    tokens.io.read_bytes = nullptr;
    int in = input_of(wire);
    // A null entry turns progress reporting off.
    int r = rebuild_file(in, "basis", bfd, bsize, "out", out, nullptr, in_place);
    // Everything of the file was read: the stream is at its end.
    char extra;
    // A read returning 0 shows the digest was consumed and nothing lies beyond it.
    EXPECT_EQ(sys::read(in, &extra, 1), 0);
    return r;
  }

  test_support::temp_dir dir;
  std::vector<int> fds;
};

TEST_F(RebuildTest, LiteralsAndBlocksInAnyOrder) {
  std::mt19937 rng(5);
  // Six blocks, the last only 123 bytes, so the short block is tried both at the start and in the
  // middle of a stream.
  basis_file b = make_basis(random_bytes(rng, 5 * 700 + 123), 700);
  struct row {
    const char* what;
    std::vector<int> blocks;  // -1: a literal run
  };
  const row rows[] = {
      {"literal only", {-1}},
      {"blocks in order", {0, 1, 2, 3, 4, 5}},
      {"reordered with literals", {3, -1, 0, 5, -1, 5, 1}},
      {"short last block first", {5, 2, -1}},
  };
  for (int kind : {COMPRESS_KIND_NONE, COMPRESS_KIND_ZLIB}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + " kind " + std::to_string(kind));
      // Coders are rebuilt for every row so that no compression state carries from one stream into
      // the next.
      release_token_coders();
      install_hooks();
      configure(kind);
      delta_file f;
      for (int i : r.blocks) {
        if (i < 0) add_literal(f, text_bytes(rng, 1000 + rng() % 5000));
        else add_block(f, b, i);
      }
      totals = transfer_totals();
      std::string wire = stream_for(f, b);
      int out = output_fd();
      EXPECT_EQ(rebuild(wire, basis_fd(b), (int64_t)b.data.size(), out), 1);
      EXPECT_TRUE(test_support::read_file(dir / "out") == f.source);
      // Every output byte is counted once, as either literal or matched.
      EXPECT_EQ(totals.literal_bytes + totals.matched_bytes, f.source.size());
    }
  }
}

TEST_F(RebuildTest, DigestMismatchIsReported) {
  std::mt19937 rng(6);
  basis_file b = make_basis(random_bytes(rng, 3 * 700), 700);
  delta_file f;
  add_block(f, b, 1);
  add_literal(f, "changed");
  add_block(f, b, 0);
  int out = output_fd();
  EXPECT_EQ(rebuild(stream_for(f, b, true), basis_fd(b), (int64_t)b.data.size(), out), 0);
  // The data itself was still written; the caller decides what to keep.
  EXPECT_TRUE(test_support::read_file(dir / "out") == f.source);
  // A basis that changed after its sums were made spoils the result too.
  std::string changed = b.data;
  // Byte 750 lies in block 1, which f uses, so the block read from the changed basis differs from
  // the sender's and the digest check fails.
  changed[750] ^= 0x55;
  test_support::write_file(dir / "basis", changed);
  int bfd = keep(sys::open((dir / "basis").c_str(), sys::OPEN_READ));
  EXPECT_EQ(rebuild(stream_for(f, b), bfd, (int64_t)changed.size(), output_fd()), 0);
}

TEST_F(RebuildTest, BlockWithoutBasisFailsTheFileOnly) {
  std::mt19937 rng(7);
  basis_file b = make_basis(random_bytes(rng, 2 * 700), 700);
  delta_file f;
  add_literal(f, "abc");
  add_block(f, b, 1);
  add_literal(f, "def");
  int out = output_fd();
  // No basis descriptor means no window: the block reference is lost and the result is 0, yet the
  // stream is still read to its end, as rebuild checks.
  EXPECT_EQ(rebuild(stream_for(f, b), -1, 0, out), 0);
  // Discarding (no output) reads the whole file as well.
  EXPECT_EQ(rebuild(stream_for(f, b), basis_fd(b), (int64_t)b.data.size(), -1), 1);
}

TEST_F(RebuildTest, InPlaceUnchangedBasisRewritesNothing) {
  std::mt19937 rng(8);
  // Six 4096-byte blocks; the basis and the output are the same file, opened once for reading and
  // once for writing.
  basis_file b = make_basis(random_bytes(rng, 6 * 4096), 4096);
  // The new file is the first four blocks: all in position.
  delta_file f;
  for (int i = 0; i < 4; i++) add_block(f, b, i);
  std::string path = dir / "basis";
  test_support::write_file(path, b.data);
  int bfd = keep(sys::open(path.c_str(), sys::OPEN_READ));
  int out = keep(sys::open(path.c_str(), sys::OPEN_WRITE));
  totals = transfer_totals();
  EXPECT_EQ(rebuild(stream_for(f, b), bfd, (int64_t)b.data.size(), out, true), 1);
  // All four blocks sit at their own offsets, so none is written, and the final truncation cuts
  // the file to 16384 bytes.
  EXPECT_EQ(totals.blocks_touched, 0u);
  EXPECT_TRUE(test_support::read_file(path) == f.source);  // truncated to 4 blocks

  // A block out of position is written; the ones in position still are not.
  delta_file g;
  add_block(g, b, 0);
  add_block(g, b, 3);  // lands at block 1's place
  // Block 2 is read from 8192 and written at 8192, so it is in position again: only block 3 counts
  // as touched.
  add_block(g, b, 2);
  test_support::write_file(path, b.data);
  bfd = keep(sys::open(path.c_str(), sys::OPEN_READ));
  out = keep(sys::open(path.c_str(), sys::OPEN_WRITE));
  totals = transfer_totals();
  EXPECT_EQ(rebuild(stream_for(g, b), bfd, (int64_t)b.data.size(), out, true), 1);
  EXPECT_EQ(totals.blocks_touched, 1u);
  EXPECT_TRUE(test_support::read_file(path) == g.source);
}

TEST_F(RebuildTest, SparseZerosLeaveNoDataBehind) {
  settings.sparse_files = 1;
  const int64_t size = 10 * 1024 * 1024;
  delta_file f;
  // 10485760 zero bytes as one literal with no basis: the file must reach its full size with no
  // block written, and outside Windows no disk blocks may be allocated.
  add_literal(f, std::string((size_t)size, '\0'));
  basis_file none;
  int out = output_fd();
  totals = transfer_totals();
  EXPECT_EQ(rebuild(stream_for(f, none), -1, 0, out), 1);
  sys::file_stat st;
  ASSERT_EQ(sys::fstat(out, &st), 0);
  EXPECT_EQ(st.size, size);
  EXPECT_EQ(totals.blocks_touched, 0u);
#ifndef _WIN32
  EXPECT_EQ(st.blocks, 0);
#endif
}

TEST_F(RebuildTest, AppendContinuesAfterTheCoveredPart) {
  std::mt19937 rng(9);
  // 1500 bytes of old data in 700-byte blocks; the header's covered length is all of it, so the
  // tail goes after byte 1500.
  std::string old = random_bytes(rng, 2 * 700 + 100);
  basis_file b = make_basis(old, 700);
  delta_file f;
  add_literal(f, "appended tail");
  std::string whole = old + "appended tail";
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    settings.append_mode = mode;
    std::string path = dir / "dest";
    test_support::write_file(path, old);
    int bfd = keep(sys::open(path.c_str(), sys::OPEN_READ));
    // The destination is basis and output at once, so the tail is written in place after the old
    // bytes.
    int out = keep(sys::open(path.c_str(), sys::OPEN_WRITE));
    // The sender's digest covers the whole file under --append-verify and
    // only the new part under --append.
    delta_file digest_of;
    add_literal(digest_of, mode == 2 ? whole : std::string("appended tail"));
    std::string wire = stream_for(f, b);
    std::string want_digest = stream_for(digest_of, b);
    // 16 is the md5 digest length: the stream's digest is swapped for one over the whole file or
    // the tail alone.
    wire.replace(wire.size() - 16, 16, want_digest.substr(want_digest.size() - 16));
    EXPECT_EQ(rebuild(wire, bfd, (int64_t)old.size(), out, true), 1);
    EXPECT_TRUE(test_support::read_file(path) == whole);
  }
}

TEST_F(RebuildTest, AppendPastTheDestinationEndIsRefused) {
  std::string old(1000, 'a');
  basis_file b = make_basis(old, 700);
  delta_file f;
  add_literal(f, "tail");
  std::string path = dir / "dest";
  // The destination holds 500 bytes while the header claims 1000 are covered, so the run must end
  // with a protocol exit.
  test_support::write_file(path, old.substr(0, 500));
  settings.append_mode = 1;
  int bfd = keep(sys::open(path.c_str(), sys::OPEN_READ));
  int out = keep(sys::open(path.c_str(), sys::OPEN_WRITE));
  std::string wire = stream_for(f, b);
  EXPECT_EXIT(rebuild(wire, bfd, 500, out, true), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "Invalid append length 1000 > 500");
}

TEST_F(RebuildTest, PeerStreamLimits) {
  struct row {
    const char* what;
    std::string wire;
    int code;
    const char* message;
  };
  // A header for two 700-byte blocks; its first field is the count, which the negative-count row
  // replaces.
  std::string head = proto_test::le32(2) + proto_test::le32(700) + proto_test::le32(2) +
                     proto_test::le32(0);
  // Token -3 names block 2, one past a count of 2; a count of -1 is refused while the header is
  // read; a literal claiming 100 bytes with only three behind it ends on a stream error.
  const row rows[] = {
      {"block index past the count", head + proto_test::le32((uint32_t)-3), EXIT_PROTOCOL,
       "Invalid block index 2"},
      {"negative count", proto_test::le32((uint32_t)-1) + head.substr(4), EXIT_PROTOCOL,
       "Invalid checksum count"},
      {"cut short", head + proto_test::le32(100) + "abc", EXIT_STREAM_IO, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // If a row's stream were accepted, exiting with 99 makes the expectation fail instead of
    // passing quietly.
    EXPECT_EXIT(
        {
          std::mt19937 rng(1);
          basis_file b = make_basis(random_bytes(rng, 1400), 700);
          rebuild(r.wire, basis_fd(b), 1400, output_fd());
          std::exit(99);
        },
        ::testing::ExitedWithCode(r.code), r.message);
  }
}

}  // namespace
