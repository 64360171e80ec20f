// The receiver's loop over a whole sender stream: new and updated files,
// redo after failed verification, what is kept of unverified data, and the
// basis choices a peer may and may not ask for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/fileio.h"
#include "src/delta/token_test_support.h"
#include "src/delta/xfer.h"
#include "src/filelist/flist.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"
#include "test_support.h"

namespace {

using namespace token_test;

// One file's record as the sender would put it on the wire. The defaults describe a data transfer
// against the destination as basis, with no extra name and no sums, so that the whole delta is
// literal.
struct sent_file {
  int ndx;
  int iflags = CHG_DATA;
  int basis = BASIS_DEST;
  std::string xname;
  // file_stream announces a sum head from this basis and lets send_file match blocks against it;
  // data.source must be the bytes the receiver ends up with.
  const basis_file* sums = nullptr;  // what the generator summed (null: none)
  delta_file data;
  // When set, file_stream flips the low bit of the first digest byte, so the receiver's whole-file
  // check fails while the delta itself stays intact.
  bool corrupt = false;
};

// What the receiver told the generator.
struct gen_report {
  // done_markers counts INDEX_DONE words seen in payload messages. The three lists take the index
  // from the first four bytes of each message with the matching code, in arrival order.
  int done_markers = 0;
  std::vector<int> resend, received_ok, not_sent;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty saved_cwd tells TearDown that there is no directory to return to.
    if (!sys::getcwd(saved_cwd, sizeof saved_cwd)) saved_cwd[0] = '\0';
    // Every path the tests use is relative, so the wire file, the destination files and the
    // partial dirs all land in the temporary directory.
    ASSERT_EQ(sys::chdir(dir.path().c_str()), 0);
    proto_test::reset_all();
    reset_flist_state();
    reset_writer_state();
    reset_xfer_state();
    release_token_coders();
    install_hooks();
    flist_wire_params w;
    proto.negotiated_protocol = 31;
    settle_entry_layout(w);
    proto.negotiated_protocol = 31;
    // The checksum choice has to be in place before choose_checksums runs; file_stream later
    // digests with the resulting checksums.xfer_entry and checksums.seed.
    settings.checksum_choice = const_cast<char*>("md5");
    proto.negotiated_protocol = 31;
    choose_checksums(true);
    settings.preserve_mtimes = 1;
    settings.preserve_perms = 1;
    // add_entry fills this list, and the indices it returns are the ones each wire record carries.
    list = new_flist(0, "test");
  }
  void TearDown() override {
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_flist_state();
    release_token_coders();
    reset_writer_state();
    reset_xfer_state();
    proto_test::reset_all();
    if (saved_cwd[0]) sys::chdir(saved_cwd);
  }

  // A regular file of the sender's list ("dir/base" or "base").
  int add_entry(const std::string& path, int64_t size, int64_t mtime) {
    // "d/near" has its slash at 1, giving base "near" and directory part "d". "new" has no slash,
    // so the whole path is the base and no directory part is set.
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The entry is a regular file with mode 0644. EF_SIZE64 is requested only for sizes above
    // 0xFFFFFFFF, so that set_entry_size can hold them.
    file_entry* e = alloc_entry(list, 0100644, size > 0xFFFFFFFFLL ? (uint32_t)EF_SIZE64 : 0u, base.size(), -1, "t");
    // The copy is size()+1 bytes, which includes the terminating NUL.
    std::memcpy(e->base_name, base.c_str(), base.size() + 1);
    if (slash != std::string::npos)
      e->dir_part = copy_into_list_pool(list, path.c_str(), slash, "t");
    set_entry_size(e, size);
    e->mtime = mtime;
    grow_flist(list, 1);
    append_entry(list, e);
    // This is the global index of the entry just appended. With base_index 0, the first entry gets
    // 0 and the second gets 1.
    return list->base_index + list->count - 1;
  }

  std::string file_stream(const sent_file& f) {
    std::string bytes = proto_test::encoded([&](int fd) {
      write_ndx_and_attrs(fd, f.ndx, f.iflags, (uint8_t)f.basis, f.xname.c_str(),
                          (int)f.xname.size());
    });
    // A record without CHG_DATA only carries attributes: no sum head, delta or digest follows it.
    if (!(f.iflags & CHG_DATA)) return bytes;
    sum_struct head;
    basis_file none;
    const basis_file& b = f.sums ? *f.sums : none;
    // With no sums, the head keeps its default values and the delta is all literal. Otherwise the
    // remainder is the short last block; for example, 2850 bytes in 700-byte blocks gives 50.
    if (b.count) {
      head.count = b.count;
      head.blength = b.block_length;
      head.s2length = 2;
      head.remainder = (int32_t)(b.data.size() % (size_t)b.block_length);
    }
    bytes += proto_test::encoded([&](int fd) { write_sum_head(fd, &head); });
    // A fresh mem_stream makes stream.out hold only this file's delta tokens.
    stream = mem_stream();
    send_file(f.data, b);
    bytes += stream.out;
    uint8_t digest[MAX_DIGEST_LEN];
    // The digest covers the intended result (data.source), not the tokens. Its length comes back
    // from sum_init and decides how many bytes are appended.
    int len = sum_init(checksums.xfer_entry, checksums.seed);
    sum_feed(f.data.source.data(), f.data.source.size());
    sum_finish(digest);
    if (f.corrupt) digest[0] ^= 1;
    bytes.append((const char*)digest, (size_t)len);
    return bytes;
  }
  std::string done() {
    return proto_test::encoded([](int fd) { write_file_index(fd, INDEX_DONE); });
  }

  // Runs the receiver over phases: first-pass files, redo files, then the
  // end markers.
  gen_report run(const std::vector<sent_file>& first, const std::vector<sent_file>& redo = {}) {
    // The phases are separated on the wire like this: the first-pass records, INDEX_DONE, the redo
    // records, INDEX_DONE, and one more INDEX_DONE to end the run.
    std::string wire;
    for (const sent_file& f : first) wire += file_stream(f);
    wire += done();
    for (const sent_file& f : redo) wire += file_stream(f);
    wire += done();
    wire += done();
    // recv_files reads from a real descriptor, so the wire is staged as ".wire". listing skips
    // that name, and the file is unlinked afterwards.
    test_support::write_file(dir / ".wire", wire);
    int in = sys::open(".wire", sys::OPEN_READ);
    EXPECT_GE(in, 0);
    tokens.io.read_bytes = nullptr;
    proto_test::pipe_pair gen;
    // What the receiver tells the generator goes out multiplexed on the pipe, and parse decodes
    // it.
    io_start_multiplex_out(gen.w);
    recv_files(in, gen.w, nullptr);
    // Buffered messages are flushed before the write end closes, so read_all gets all of them and
    // then sees EOF.
    io_end_buffering_out(IOBUF_FREE_BUFS);
    gen.close_w();
    sys::close(in);
    sys::unlink(".wire");
    return parse(proto_test::read_all(gen.r));
  }

  gen_report parse(const std::string& out) {
    gen_report r;
    size_t pos = 0;
    auto le32 = [&](size_t at) {
      return (uint32_t)(uint8_t)out[at] | (uint32_t)(uint8_t)out[at + 1] << 8 |
             (uint32_t)(uint8_t)out[at + 2] << 16 | (uint32_t)(uint8_t)out[at + 3] << 24;
    };
    while (pos + 4 <= out.size()) {
      uint32_t h = le32(pos);
      // Each header is a little-endian word: the top byte is the message code plus MPLEX_BASE, and
      // the low 24 bits are the body length.
      int code = (int)(h >> 24) - MPLEX_BASE;
      size_t len = h & 0xFFFFFF;
      pos += 4;
      // Payload bodies are scanned in 4-byte steps for INDEX_DONE. A trailing piece shorter than
      // four bytes is ignored.
      for (size_t i = 0; code == MSG_PAYLOAD && i + 4 <= len; i += 4)
        if ((int32_t)le32(pos + i) == INDEX_DONE) r.done_markers++;
      if (code == MSG_RESEND) r.resend.push_back((int)le32(pos));
      if (code == MSG_RECEIVED_OK) r.received_ok.push_back((int)le32(pos));
      if (code == MSG_NOT_SENT) r.not_sent.push_back((int)le32(pos));
      // The body is skipped whatever its code. A header cut short at the end of the output ends
      // the loop.
      pos += len;
    }
    return r;
  }

  // The names come back sorted and without ".wire", so tests can compare the directory's exact
  // contents.
  std::vector<std::string> listing(const std::string& d) {
    std::vector<std::string> names;
    sys::dir_stream* ds = sys::opendir(d.c_str());
    while (const char* n = sys::readdir(ds))
      if (std::string(n) != ".wire") names.push_back(n);
    sys::closedir(ds);
    std::sort(names.begin(), names.end());
    return names;
  }
  int64_t mtime_of(const std::string& path) {
    sys::file_stat st;
    EXPECT_EQ(sys::stat(path.c_str(), &st), 0);
    return st.mtime;
  }

  test_support::temp_dir dir;
  char saved_cwd[MAXPATHLEN];
  file_list* list = nullptr;
  // The fixed seed makes the random contents the same on every run.
  std::mt19937 rng{17};
};

TEST_F(ReceiverTest, NewAndUpdatedFiles) {
  // The old file is four 700-byte blocks plus a 50-byte tail, which is block 4.
  basis_file old = make_basis(random_bytes(rng, 4 * 700 + 50), 700);
  test_support::write_file(dir / "upd", old.data);
  // The hard link keeps the old inode reachable. If upd.keep still holds the old bytes afterwards,
  // upd was replaced by a new file and not overwritten in place.
  ASSERT_EQ(sys::link("upd", "upd.keep"), 0);

  sent_file fresh;
  add_literal(fresh.data, text_bytes(rng, 5000));
  fresh.ndx = add_entry("new", (int64_t)fresh.data.source.size(), 1111111);
  fresh.iflags |= CHG_NEW;
  sent_file upd;
  // The update is rebuilt from old blocks 2, 0 and the short tail block 4, with a literal in
  // between, so block matching and reordering are both exercised.
  add_block(upd.data, old, 2);
  add_literal(upd.data, "in between");
  add_block(upd.data, old, 0);
  add_block(upd.data, old, 4);
  upd.sums = &old;
  upd.ndx = add_entry("upd", (int64_t)upd.data.source.size(), 2222222);

  gen_report r = run({fresh, upd});
  EXPECT_EQ(r.done_markers, 2);
  EXPECT_TRUE(r.resend.empty());
  EXPECT_TRUE(test_support::read_file("new") == fresh.data.source);
  EXPECT_TRUE(test_support::read_file("upd") == upd.data.source);
  EXPECT_TRUE(test_support::read_file("upd.keep") == old.data);  // replaced, not rewritten
  EXPECT_EQ(mtime_of("new"), 1111111);
  EXPECT_EQ(mtime_of("upd"), 2222222);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"new", "upd", "upd.keep"}));
  // Both files count as transferred, but only the one flagged CHG_NEW counts as created.
  EXPECT_EQ(totals.files_transferred, 2);
  EXPECT_EQ(totals.created_counts.total, 1);
}

TEST_F(ReceiverTest, FailedVerificationIsRedoneOnceThenAnError) {
  test_support::write_file("f", "the old data");
  sent_file bad;
  add_literal(bad.data, "the new data");
  bad.ndx = add_entry("f", 12, 5000);
  bad.corrupt = true;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Verbose output with INFO_NAME turned on makes the receiver print both verification messages,
  // which are captured here.
  settings.verbose = 1;
  levels.info[INFO_NAME] = 1;
  // The same corrupt record is sent in both phases: the first failure only warns and asks for a
  // resend, and the redo failure is reported as an error.
  gen_report r = run({bad}, {bad});
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Only one resend is expected: a failure in the redo phase does not ask again.
  EXPECT_EQ(r.resend, std::vector<int>{bad.ndx});
  EXPECT_NE(out.find("WARNING: f failed verification -- update discarded (will try again)."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR: f failed verification -- update discarded."), std::string::npos)
      << out;
  // Neither attempt touched the destination or left a temporary file.
  EXPECT_EQ(test_support::read_file("f"), "the old data");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(ReceiverTest, UnverifiedDataKeptUnderTheFinalNameGetsTimeZero) {
  // With keep_partial and no partial dir, the failed data replaces f under its own name. It still
  // asks for a resend, and the file is dated 0 so that it never looks current.
  settings.keep_partial = 1;
  test_support::write_file("f", "the old data");
  sent_file bad;
  add_literal(bad.data, "the new data");
  bad.ndx = add_entry("f", 12, 5000);
  bad.corrupt = true;
  testing::internal::CaptureStderr();
  gen_report r = run({bad});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.resend, std::vector<int>{bad.ndx});
  EXPECT_EQ(test_support::read_file("f"), "the new data");
  EXPECT_EQ(mtime_of("f"), 0);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(ReceiverTest, InPlaceUnverifiedDataGetsTimeZero) {
  settings.inplace = 1;
  // 1400 bytes make two 700-byte blocks. The new file is block 0 plus "changed", 707 bytes,
  // written straight into f because inplace is set.
  basis_file old = make_basis(std::string(1400, 'o'), 700);
  test_support::write_file("f", old.data);
  sent_file bad;
  add_block(bad.data, old, 0);
  add_literal(bad.data, "changed");
  bad.sums = &old;
  bad.ndx = add_entry("f", 707, 5000);
  bad.corrupt = true;
  testing::internal::CaptureStderr();
  run({bad});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::read_file("f") == bad.data.source);
  EXPECT_EQ(mtime_of("f"), 0);
}

TEST_F(ReceiverTest, PartialDirKeepsUnverifiedDataAside) {
  settings.keep_partial = 1;
  // With a partial dir, the unverified data goes to .~part~/f and the destination keeps its old
  // contents.
  settings.partial_dir = const_cast<char*>(".~part~");
  test_support::write_file("f", "the old data");
  sent_file bad;
  add_literal(bad.data, "the new data");
  bad.ndx = add_entry("f", 12, 5000);
  bad.corrupt = true;
  testing::internal::CaptureStderr();
  run({bad});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test_support::read_file("f"), "the old data");
  EXPECT_EQ(test_support::read_file(".~part~/f"), "the new data");
}

TEST_F(ReceiverTest, DelayedUpdatesMoveAtTheEnd) {
  settings.keep_partial = 1;
  // With delay_updates, finished files wait in the partial dir and are moved into place at the
  // end. The final listing shows the partial dir removed as well.
  settings.delay_updates = 1;
  settings.partial_dir = const_cast<char*>(".~tmp~");
  sent_file a;
  add_literal(a.data, "first file");
  a.ndx = add_entry("a", 10, 100);
  sent_file b;
  add_literal(b.data, "second file");
  b.ndx = add_entry("b", 11, 200);
  gen_report r = run({a, b});
  EXPECT_EQ(r.done_markers, 2);
  EXPECT_EQ(test_support::read_file("a"), "first file");
  EXPECT_EQ(test_support::read_file("b"), "second file");
  EXPECT_EQ(mtime_of("b"), 200);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "b"}));  // partial dir gone
}

TEST_F(ReceiverTest, FuzzyBasisIsOneRegularFileNotALink) {
  settings.fuzzy_basis = 1;
  // Fuzzy names are looked up beside the destination in "d". Both near.1 and the target of d/link
  // hold the same data, so only the link check separates the two outcomes.
  basis_file near = make_basis(random_bytes(rng, 3 * 700), 700);
  sys::mkdir("d", 0755);
  test_support::write_file("d/near.1", near.data);
  test_support::write_file("outside", near.data);
  if (sys::symlink("../outside", "d/link") < 0) GTEST_SKIP() << "symbolic links are not available here";

  auto fuzzy_file = [&](const char* xname) {
    sent_file f;
    add_block(f.data, near, 1);
    add_literal(f.data, "x");
    f.sums = &near;
    f.iflags |= CHG_BASIS_FOLLOWS | CHG_XNAME_FOLLOWS;
    f.basis = BASIS_FUZZY;
    f.xname = xname;
    return f;
  };
  sent_file good = fuzzy_file("near.1");
  // Each result is 701 bytes: one 700-byte block plus "x".
  good.ndx = add_entry("d/near", 701, 300);
  sent_file through_link = fuzzy_file("link");
  through_link.ndx = add_entry("d/other", 701, 300);
  testing::internal::CaptureStderr();
  gen_report r = run({good, through_link});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::read_file("d/near") == good.data.source);
  // The link was not followed: no basis, so the file could not be rebuilt.
  EXPECT_EQ(r.resend, std::vector<int>{through_link.ndx});
  EXPECT_FALSE(test_support::exists("d/other"));
}

TEST_F(ReceiverTest, BasisDirLinksAreNotFollowedOut) {
  basis_file inside = make_basis(random_bytes(rng, 2 * 700), 700);
  sys::mkdir("cmp", 0755);
  sys::mkdir("real", 0755);
  test_support::write_file("real/f", inside.data);
  if (sys::symlink("../real", "cmp/sub") < 0) GTEST_SKIP() << "symbolic links are not available here";
  // Basis index 0 names the first basis dir, so sub/f's basis would be cmp/sub/f, which is only
  // reachable through the link to ../real.
  settings.basis_dir_count = 1;
  settings.basis_dir[0] = const_cast<char*>("cmp");
  sent_file f;
  add_block(f.data, inside, 0);
  f.sums = &inside;
  f.iflags |= CHG_BASIS_FOLLOWS;
  f.basis = 0;
  f.ndx = add_entry("sub/f", 700, 1);
  // The destination directory exists, so the only thing missing is the basis.
  sys::mkdir("sub", 0755);
  testing::internal::CaptureStderr();
  gen_report r = run({f});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.resend, std::vector<int>{f.ndx});
  EXPECT_FALSE(test_support::exists("sub/f"));
}

// Each row is a basis request the receiver must refuse. It must exit with EXIT_PROTOCOL and an
// error text that contains the row's message.
TEST_F(ReceiverTest, RefusedBasisRequests) {
  struct row {
    const char* what;
    int basis;
    const char* xname;
    bool fuzzy;
    int basis_dirs;
    const char* message;
  };
  const row rows[] = {
      {"fuzzy without --fuzzy", BASIS_FUZZY, "g", false, 0, "refusing malicious fuzzy operation"},
      {"fuzzy name with a slash", BASIS_FUZZY, "../g", true, 0, "refusing malicious fuzzy"},
      {"fuzzy name of dots", BASIS_FUZZY, "..", true, 0, "refusing malicious fuzzy"},
      {"fuzzy in a basis dir without --fuzzy", BASIS_FUZZY + 1, "g", false, 1,
       "refusing malicious fuzzy"},
      {"fuzzy basis dir past the count", BASIS_FUZZY + 2, "g", true, 1,
       "invalid basis_dir index: 1."},
      {"fuzzy in a basis dir at fuzzy level 1", BASIS_FUZZY + 1, "g", true, 1,
       "refusing malicious fuzzy"},
      {"highest type", 0xFF, "g", true, 20, "invalid basis_dir index: 123."},
      {"basis dir past the count", 3, "", false, 2, "invalid basis_dir index: 3."},
      {"unknown type", 0x7F, "", false, 0, "invalid basis_dir index: 127."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row runs in a child process. std::exit(99) is reached only if recv_files returns, and
    // that fails the exit-code check.
    EXPECT_EXIT(
        {
          settings.fuzzy_basis = r.fuzzy;
          settings.basis_dir_count = r.basis_dirs;
          for (int i = 0; i < r.basis_dirs; i++) settings.basis_dir[i] = const_cast<char*>("cmp");
          sent_file f;
          add_literal(f.data, "data");
          f.iflags |= CHG_BASIS_FOLLOWS | (*r.xname ? (int)CHG_XNAME_FOLLOWS : 0);
          f.basis = r.basis;
          f.xname = r.xname;
          f.ndx = add_entry("f", 4, 1);
          run({f});
          std::exit(99);
        },
        ::testing::ExitedWithCode(EXIT_PROTOCOL), r.message);
  }
}

// A fuzzy name in a basis dir is honoured at fuzzy level 2; whatever it names
// serves only when it is a regular file (a FIFO must not stall the open).
TEST_F(ReceiverTest, FuzzyBasisInBasisDir) {
  // Fuzzy level 2 allows a fuzzy name inside a basis dir. BASIS_FUZZY + 1 selects basis dir 0,
  // "cmp", so the name is looked up in cmp/d.
  basis_file near = make_basis(random_bytes(rng, 2 * 700), 700);
  sys::mkdir("cmp", 0755);
  sys::mkdir("cmp/d", 0755);
  sys::mkdir("d", 0755);
  test_support::write_file("cmp/d/near", near.data);
  settings.basis_dir_count = 1;
  settings.basis_dir[0] = const_cast<char*>("cmp");
  settings.fuzzy_basis = 2;
  // The FIFO case runs only where mknod succeeds; otherwise that file is left out, and the
  // expected resend list shrinks with it.
  bool have_fifo = sys::mknod("cmp/d/fifo", sys::IFIFO | 0644, 0) == 0;
  auto fuzzy_file = [&](const char* xname, const char* path) {
    sent_file f;
    add_block(f.data, near, 0);
    add_literal(f.data, "tail");
    f.sums = &near;
    f.iflags |= CHG_BASIS_FOLLOWS | CHG_XNAME_FOLLOWS;
    f.basis = BASIS_FUZZY + 1;
    f.xname = xname;
    // Each result is 704 bytes: one 700-byte block plus "tail".
    f.ndx = add_entry(path, 704, 300);
    return f;
  };
  std::vector<sent_file> files = {fuzzy_file("near", "d/a")};
  if (have_fifo) files.push_back(fuzzy_file("fifo", "d/b"));
  sys::mkdir("cmp/d/sub", 0755);
  files.push_back(fuzzy_file("sub", "d/c"));  // a directory
  testing::internal::CaptureStderr();
  gen_report r = run(files);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::read_file("d/a") == files[0].data.source);
  std::vector<int> want_resend;
  // Every file after the first, whose fuzzy name is a FIFO or a directory, is expected back as a
  // resend, in the order sent.
  for (size_t i = 1; i < files.size(); i++) want_resend.push_back(files[i].ndx);
  EXPECT_EQ(r.resend, want_resend);
}

TEST_F(ReceiverTest, AttributeRecordsAndPhaseRules) {
  sent_file attrs;
  // This record has no CHG_DATA, only attributes. It counts toward created files but not toward
  // transferred ones.
  attrs.iflags = CHG_NEW;
  attrs.ndx = add_entry("a", 1, 1);
  gen_report r = run({attrs});
  EXPECT_EQ(r.done_markers, 2);
  EXPECT_EQ(totals.created_counts.total, 1);
  EXPECT_EQ(totals.files_transferred, 0);
  // A transfer after the redo phase ended is a protocol violation.
  EXPECT_EXIT(
      {
        sent_file f;
        add_literal(f.data, "x");
        f.ndx = 0;
        std::string wire = done() + done() + file_stream(f);
        test_support::write_file(".wire", wire);
        int in = sys::open(".wire", sys::OPEN_READ);
        tokens.io.read_bytes = nullptr;
        proto_test::pipe_pair gen;
        io_start_multiplex_out(gen.w);
        recv_files(in, gen.w, nullptr);
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_PROTOCOL), "got transfer request in phase 2");
}

// A stream that ends in the middle of a file: with --partial what arrived
// is kept under the final name, dated 0 so that no later run takes it for
// complete; without it the destination is left alone.
TEST_F(ReceiverTest, InterruptedFileIsKeptOnlyWithPartial) {
#ifdef _WIN32
  GTEST_SKIP() << "the dying run must share this fixture's directory (fork)";
#endif
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // The wire state is reset on each pass, so the second run starts clean after the first one's
    // failure.
    reset_wire_state();
    test_support::write_file("f", "the old data");
    sent_file f;
    add_literal(f.data, random_bytes(rng, 70000));
    // The first pass, with keep true, appends entry 0 for "f". The second pass reuses index 0 and
    // does not add a duplicate entry.
    f.ndx = keep ? add_entry("f", 70000, 5000) : 0;
    std::string wire = file_stream(f);
    // Cutting the 70000-byte file's stream at 50000 bytes makes the input end in the middle of the
    // file, and the receiver exits with EXIT_STREAM_IO.
    wire.resize(50000);
    test_support::write_file(".wire", wire);
    EXPECT_EXIT(
        {
          settings.keep_partial = keep;
          int in = sys::open(".wire", sys::OPEN_READ);
          tokens.io.read_bytes = nullptr;
          proto_test::pipe_pair gen;
          io_start_multiplex_out(gen.w);
          recv_files(in, gen.w, nullptr);
          std::exit(99);
        },
        ::testing::ExitedWithCode(EXIT_STREAM_IO), "");
    std::string got = test_support::read_file("f");
    if (keep) {
      // At least 32768 bytes reached the disk, and they match the start of the intended contents.
      EXPECT_GE(got.size(), 32768u);
      EXPECT_TRUE(got == f.data.source.substr(0, got.size()));
      EXPECT_EQ(mtime_of("f"), 0);
    } else {
      EXPECT_EQ(got, "the old data");
    }
    // Whether the data is kept or not, no temporary file is left behind.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST_F(ReceiverTest, PartialFileServesAsBasisAndIsRemoved) {
  settings.keep_partial = 1;
  settings.partial_dir = const_cast<char*>(".~part~");
  // The partial file is two 700-byte blocks. The new contents are those blocks swapped, 1400 bytes
  // in all.
  basis_file part = make_basis(random_bytes(rng, 2 * 700), 700);
  sys::mkdir(".~part~", 0700);
  test_support::write_file(".~part~/f", part.data);
  test_support::write_file("outside", part.data);
  // g in the partial dir is a link pointing outside it. Its record is sent only where the link
  // could be made.
  bool have_link = sys::symlink("../outside", ".~part~/g") == 0;  // not on every platform
  auto from_partial = [&]() {
    sent_file f;
    add_block(f.data, part, 1);
    add_block(f.data, part, 0);
    f.sums = &part;
    f.iflags |= CHG_BASIS_FOLLOWS;
    f.basis = BASIS_PARTIAL_DIR;
    return f;
  };
  sent_file f = from_partial();
  f.ndx = add_entry("f", 1400, 10);
  sent_file g = from_partial();
  g.ndx = add_entry("g", 1400, 10);
  testing::internal::CaptureStderr();
  gen_report r = have_link ? run({f, g}) : run({f});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::read_file("f") == f.data.source);
  EXPECT_FALSE(test_support::exists(".~part~/f"));
  if (have_link) {
    // The partial name that is a link was not followed out of the directory.
    EXPECT_EQ(r.resend, std::vector<int>{g.ndx});
    EXPECT_FALSE(test_support::exists("g"));
  } else {
    EXPECT_FALSE(test_support::exists(".~part~"));  // emptied and removed
  }
}

// With the in-place-partial capability the partial file is updated where it
// lies and then renamed over the destination.
TEST_F(ReceiverTest, PartialFileUpdatedInPlace) {
  // With this capability set, the partial file is the one written, and it is then renamed over the
  // older destination.
  proto.inplace_with_partial = 1;
  settings.keep_partial = 1;
  settings.partial_dir = const_cast<char*>(".~part~");
  // The blocks are 4096 bytes. Blocks 0 and 2 are reused in place, and only the middle block gets
  // new literal bytes.
  basis_file part = make_basis(random_bytes(rng, 3 * 4096), 4096);
  sys::mkdir(".~part~", 0700);
  test_support::write_file(".~part~/f", part.data);
  test_support::write_file("f", "older destination");
  sent_file f;
  add_block(f.data, part, 0);
  add_literal(f.data, std::string(4096, 'n'));
  add_block(f.data, part, 2);
  f.sums = &part;
  f.iflags |= CHG_BASIS_FOLLOWS;
  f.basis = BASIS_PARTIAL_DIR;
  f.ndx = add_entry("f", 3 * 4096, 10);
  // The totals are reset so blocks_touched counts only this run.
  totals = transfer_totals();
  gen_report r = run({f});
  EXPECT_TRUE(r.resend.empty());
  EXPECT_TRUE(test_support::read_file("f") == f.data.source);
  EXPECT_EQ(totals.blocks_touched, 1u);  // only the changed middle block
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace
