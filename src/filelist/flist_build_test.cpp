// List building from real trees: argument forms, error bits, the round trip
// through the stream over every protocol, local directory listings, and the
// receiver's refusal of bad sub-list requests.
#include "src/filelist/flist_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/uidlist.h"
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

std::vector<uint8_t> stream;
size_t stream_pos = 0;

void mem_write(int, const char* buf, size_t len) { stream.insert(stream.end(), buf, buf + len); }
// Reading past what the sender wrote logs an error and ends the run through exit_cleanup with
// EXIT_STREAM_IO instead of returning short data. stream_pos never passes stream.size(), so the
// subtraction cannot wrap.
void mem_read(int, char* buf, size_t len) {
  if (len > stream.size() - stream_pos) {
    msg_printf(LC_ERROR, "test stream exhausted\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  std::memcpy(buf, stream.data() + stream_pos, len);
  stream_pos += len;
}

// dir_list may or may not also sit on the list chain. It is freed on its own only when the walk
// over the chain did not meet it, so it is never freed twice. The while loop frees the chain head
// until the chain is empty.
void free_all_lists() {
  file_list* dl = flist_run.dir_list;
  bool dl_chained = false;
  for (file_list* l = flist_run.list_chain_head; l; l = l->next)
    if (l == dl) dl_chained = true;
  while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
  if (dl && !dl_chained) free_flist(dl);
  flist_run.dir_list = nullptr;
}

// What both ends must agree on for one entry.
struct seen_entry {
  std::string name;
  uint32_t mode;
  int64_t size;
  int64_t mtime;
  std::string target;
  bool operator==(const seen_entry& o) const {
    return name == o.name && mode == o.mode && size == o.size && mtime == o.mtime && target == o.target;
  }
};

std::ostream& operator<<(std::ostream& os, const seen_entry& e) {
  return os << e.name << " mode=" << std::oct << e.mode << std::dec << " size=" << e.size << " mtime=" << e.mtime
            << " -> " << e.target;
}

// Inactive entries are skipped, so deactivated duplicates never count. Each name is rebuilt
// through entry_path into a 1024-byte buffer, giving the full relative path such as
// "src/sub/b.bin".
std::vector<seen_entry> active_entries(const file_list* list) {
  std::vector<seen_entry> out;
  for (int i = 0; i < list->count; i++) {
    const file_entry* e = list->entries[i];
    if (!entry_is_active(e)) continue;
    char buf[1024];
    seen_entry s{entry_path(e, buf), e->mode, entry_is_dir(e) ? 0 : entry_size(e), e->mtime,
                 entry_is_link(e) ? entry_link_target(e) : ""};
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> names_of(const file_list* list) {
  std::vector<std::string> out;
  for (const seen_entry& e : active_entries(list)) out.push_back(e.name);
  return out;
}

// Each test gets a fresh tree. src holds a.txt (10 bytes) and emptydir. src/sub holds b.bin (3000
// bytes), and src/sub/deep holds the empty file c. src/link points to a.txt where symbolic links
// can be made. That makes four directories: src, sub, deep and emptydir.
class BuildTest : public ::testing::Test {
 protected:
  test_support::temp_dir tmp;
  std::string src;
  bool have_links = false;
  // Sending changes the working directory. It is restored after every send and in TearDown, so
  // relative paths in later steps resolve from the same place.
  char saved_cwd[1024] = {};

  void SetUp() override {
    ASSERT_TRUE(sys::getcwd(saved_cwd, sizeof saved_cwd));
    fresh_state();
    src = tmp / "src";
    ASSERT_EQ(sys::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(sys::mkdir((src + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(sys::mkdir((src + "/sub/deep").c_str(), 0755), 0);
    ASSERT_EQ(sys::mkdir((src + "/emptydir").c_str(), 0755), 0);
    test_support::write_file(src + "/a.txt", "0123456789");
    test_support::write_file(src + "/sub/b.bin", std::string(3000, 'x'));
    test_support::write_file(src + "/sub/deep/c", "");
    // When the link cannot be made, the tests either skip link cases or remove "link" from the
    // names they compare.
    have_links = sys::symlink("a.txt", (src + "/link").c_str()) == 0;
    // Times the round trip must carry exactly.
    sys::set_times((src + "/a.txt").c_str(), 1600000000, 0, 1600000123, 0, true);
    sys::set_times((src + "/sub/b.bin").c_str(), 1600000000, 0, 1500000000, 0, true);
  }
  // record_stream goes back to its default operations, so no later test writes into this file's
  // in-memory vector.
  void TearDown() override {
    sys::chdir(saved_cwd);
    free_all_lists();
    reset_record_state();
    reset_id_maps();
    reset_flist_state();
    reset_flist_build_state();
    record_stream = record_stream_ops();
    test_support::reset_process_state();
  }

  // This runs in SetUp and again at the top of each loop case, so every variant starts from empty
  // lists, empty stream bytes and the original directory. It then routes record I/O into the
  // vector.
  void fresh_state() {
    free_all_lists();
    test_support::reset_process_state();
    reset_flist_state();
    reset_flist_build_state();
    reset_record_state();
    reset_id_maps();
    stream.clear();
    stream_pos = 0;
    record_stream.write_bytes = mem_write;
    record_stream.read_bytes = mem_read;
    sys::chdir(saved_cwd);
  }

  // This sets proto.negotiated_protocol globally as a side effect, so it must be called before
  // settle_entry_layout uses it. The safe list end is on only from protocol 31. The checksum
  // length is fixed at 16.
  static flist_wire_params params(int protocol, bool varint) {
    flist_wire_params w;
    proto.negotiated_protocol = protocol;
    w.varint_flags = varint;
    w.safe_list_end = protocol >= 31;
    w.file_sum_len = 16;
    return w;
  }

  void sender_options() {
    settings.recurse = 1;
    settings.xfer_dirs = 1;
    settings.preserve_links = 1;
    settings.preserve_perms = 1;
    settings.preserve_mtimes = 1;
  }

  // argv points into the strings of args, which is taken by value and so outlives the call. The
  // descriptor 1 is ignored by mem_write. settle_entry_layout must run before any entry is built.
  file_list* send(const flist_wire_params& w, std::vector<std::string> args) {
    role.am_sender = 1;
    settle_entry_layout(w);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    file_list* list = send_file_list(1, (int)argv.size(), argv.data());
    sys::chdir(saved_cwd);
    return list;
  }

  // The receiving side of the same run: fresh chain and layout, same options.
  file_list* receive(const flist_wire_params& w) {
    free_all_lists();
    reset_flist_state();
    reset_flist_build_state();
    reset_record_state();
    reset_id_maps();
    role.am_sender = 0;
    io_error_word = 0;
    settle_entry_layout(w);
    stream_pos = 0;
    return recv_file_list(0, -1);
  }
};

// The variants are protocols 28 and 29 without varint flags, and 30 through 33 both with and
// without them: 2 + 4 × 2 = 10 runs.
TEST_F(BuildTest, TreeRoundTripsOverEveryProtocol) {
  struct variant {
    int protocol;
    bool varint;
  };
  std::vector<variant> variants;
  for (int p = 28; p <= 33; p++) {
    variants.push_back({p, false});
    if (p >= 30) variants.push_back({p, true});
  }
  for (const variant& v : variants) {
    SCOPED_TRACE("protocol " + std::to_string(v.protocol) + (v.varint ? " varint" : ""));
    fresh_state();
    sender_options();
    flist_wire_params w = params(v.protocol, v.varint);
    file_list* sent = send(w, {src});
    std::vector<seen_entry> want = active_entries(sent);
    // From 29 files sort before the subdirectories of their directory;
    // before that names sort plainly.
    std::vector<std::string> expect_names = {"src", "src/a.txt", "src/emptydir", "src/sub", "src/sub/b.bin",
                                             "src/sub/deep", "src/sub/deep/c"};
    // From protocol 29, files sort before subdirectories, so "src/link" goes in at index 2, after
    // "src/a.txt" and before "src/emptydir". Under 28, names sort plainly, so it goes at index 3,
    // after "src/emptydir" and before "src/sub".
    if (have_links) expect_names.insert(expect_names.begin() + (v.protocol >= 29 ? 2 : 3), "src/link");
    EXPECT_EQ(names_of(sent), expect_names);
    EXPECT_EQ(io_error_word, 0);
    EXPECT_TRUE(flist_run.flist_eof);
    // The total is 7 entries, or 8 with the link. The four directories are src, emptydir, sub and
    // deep.
    EXPECT_EQ(totals.file_counts.total, (int)expect_names.size());
    EXPECT_EQ(totals.file_counts.dirs, 4);

    file_list* got = receive(w);
    // If the receiver stopped short or read too far, stream_pos would differ from the stream size.
    // The mem_read check would end the run on a read past the end.
    EXPECT_EQ(stream_pos, stream.size()) << "receiver must consume exactly what was sent";
    EXPECT_EQ(active_entries(got), want);
    EXPECT_TRUE(flist_run.flist_eof);

    // Spot checks against the disk, so that both ends cannot agree on garbage.
    for (const seen_entry& e : active_entries(got)) {
      if (e.name == "src/a.txt") {
        EXPECT_EQ(e.size, 10);
        EXPECT_EQ(e.mtime, 1600000123);
        EXPECT_TRUE(sys::is_reg(e.mode));
      }
      if (e.name == "src/sub/b.bin") {
        EXPECT_EQ(e.size, 3000);
        EXPECT_EQ(e.mtime, 1500000000);
      }
      if (e.name == "src/link") {
        EXPECT_TRUE(sys::is_lnk(e.mode));
        EXPECT_EQ(e.target, "a.txt");
      }
      if (e.name == "src") {
        EXPECT_TRUE(sys::is_dir(e.mode));
      }
    }
  }
}

// In each case's args, "@" is replaced by the temp directory. The expected names are relative to
// where the argument splits. "link" is removed on both sides because its presence depends on the
// platform.
TEST_F(BuildTest, ArgumentForms) {
  struct form_case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the temp dir
    int recurse;
    int relative;
    std::vector<std::string> names;
  };
  const std::vector<form_case> cases = {
      {"trailing slash sends the contents", {"@/src/"}, 1, 0,
       {".", "a.txt", "emptydir", "sub", "sub/b.bin", "sub/deep", "sub/deep/c"}},
      {"dot inside the directory", {"@/src/sub/."}, 1, 0, {".", "b.bin", "deep", "deep/c"}},
      {"dot-dot names the parent's contents", {"@/src/sub/.."}, 0, 0,
       {".", "a.txt", "emptydir", "sub"}},
      {"without recursion a directory is one entry", {"@/src/sub"}, 0, 0, {"sub"}},
      {"plain file", {"@/src/sub/b.bin"}, 1, 0, {"b.bin"}},
      {"two arguments from different directories", {"@/src/a.txt", "@/src/sub/deep"}, 1, 0,
       {"a.txt", "deep", "deep/c"}},
      {"relative with a root marker sends implied parents", {"@/./src/sub/b.bin"}, 0, 1,
       {"src", "src/sub", "src/sub/b.bin"}},
      {"relative from inside the tree", {"@/src/./sub/deep"}, 1, 1, {"sub", "sub/deep", "sub/deep/c"}},
  };
  // Without recursion, "src/sub/.." still lists one level of src, because a dot directory sends
  // its contents. "src/sub" alone is a single entry. With --relative, "/./" marks where the sent
  // path begins, so "src" and "src/sub" are sent as implied parents of b.bin.
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    sender_options();
    settings.recurse = c.recurse;
    settings.relative_paths = c.relative;
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a[0] == '@') a = tmp.path() + a.substr(1);
      args.push_back(a);
    }
    file_list* list = send(params(31, true), args);
    std::vector<std::string> names = names_of(list);
    names.erase(std::remove(names.begin(), names.end(), "link"), names.end());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(io_error_word, 0);
    // And the receiver reads the same names back.
    file_list* got = receive(params(31, true));
    std::vector<std::string> back = names_of(got);
    back.erase(std::remove(back.begin(), back.end(), "link"), back.end());
    EXPECT_EQ(back, c.names);
  }
}

// Both arguments pass through src and src/sub, yet each implied parent must appear once. Only the
// directory argument src/sub/deep is counted as a top-level directory; b.bin is a file, so the
// directory test excludes it.
TEST_F(BuildTest, ImpliedParentsAreFlaggedAndTopDirsMarked) {
  sender_options();
  settings.relative_paths = 1;
  file_list* list = send(params(31, true), {tmp.path() + "/./src/sub/b.bin", tmp.path() + "/./src/sub/deep"});
  int implied = 0, top = 0;
  for (int i = 0; i < list->count; i++) {
    const file_entry* e = list->entries[i];
    std::string n = entry_path(e, nullptr);
    if (e->flags & EF_IMPLIED_PARENT) {
      implied++;
      EXPECT_TRUE(n == "src" || n == "src/sub") << n;
    }
    if (entry_is_dir(e) && (e->flags & EF_TOP_LEVEL)) {
      top++;
      EXPECT_EQ(n, "src/sub/deep");
    }
  }
  EXPECT_EQ(implied, 2) << "each parent is sent once";
  EXPECT_EQ(top, 1);
}

// Across all three missing_args settings, the absent argument sets no error bit. Only setting 2
// keeps it, as an entry whose mode is 0. a.txt is sent once in every case.
TEST_F(BuildTest, MissingArguments) {
  struct missing_case {
    const char* what;
    int missing_args;
    bool entry_sent;
  };
  const std::vector<missing_case> cases = {
      {"reported and skipped", 0, false},
      {"ignored silently", 1, false},
      {"kept as a deletion placeholder", 2, true},
  };
  for (const missing_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    sender_options();
    settings.missing_args = c.missing_args;
    file_list* list = send(params(31, true), {src + "/nope", src + "/a.txt"});
    std::vector<std::string> names = names_of(list);
    EXPECT_EQ(std::count(names.begin(), names.end(), "nope"), c.entry_sent ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a.txt"), 1);
    EXPECT_EQ(io_error_word, 0) << "ENOENT on an argument sets no bit";
    if (c.entry_sent) {
      int i = find_entry_by_name(list, "nope", 0);
      ASSERT_GE(i, 0);
      EXPECT_EQ(list->entries[i]->mode, 0);
    }
  }
}

// Names come from files_from_fd rather than from argv, and are taken relative to src. With
// --relative, sub/b.bin brings the implied parent "sub". In the line case, the comment and the
// blank line add nothing, and the trailing CR is dropped from "sub/b.bin".
TEST_F(BuildTest, FilesFromLocalList) {
  struct ff_case {
    const char* what;
    std::string data;
    bool nul;
  };
  // The NUL case gives an explicit length of 16, "a.txt\0" (6) plus "sub/b.bin\0" (10), because a
  // plain literal would stop at the first NUL.
  const std::vector<ff_case> cases = {
      {"lines with comments and blanks", "a.txt\n# note\n\nsub/b.bin\r\n", false},
      {"NUL separated", std::string("a.txt\0sub/b.bin\0", 16), true},
  };
  for (const ff_case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    sender_options();
    settings.recurse = 0;
    settings.relative_paths = 1;
    std::string list_file = tmp / "names";
    test_support::write_file(list_file, c.data);
    settings.files_from = list_file.data();
    settings.eol_nulls = c.nul;
    settings.files_from_fd = sys::open(list_file.c_str(), sys::OPEN_READ);
    ASSERT_GE(settings.files_from_fd, 0);
    file_list* list = send(params(31, true), {src});
    sys::close(settings.files_from_fd);
    settings.files_from = nullptr;
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));
  }
}

// Under --copy-links, a link without a referent is left out and sets ERRBIT_GENERAL, while
// src/link, whose referent exists, is still sent. At protocol 30 without varint flags, the word
// does not go in the list end, so the receiver reads 0 here.
TEST_F(BuildTest, ProblemsSetTheErrorWordAndTravelWithTheList) {
  if (!have_links) GTEST_SKIP() << "symbolic links cannot be made here";
  ASSERT_EQ(sys::symlink("no-such-target", (src + "/sub/dangling").c_str()), 0);
  struct word_case {
    int protocol;
    bool varint;
    int expect_received;  // 0 where the word needs a message frame instead
  };
  const std::vector<word_case> cases = {
      {28, false, ERRBIT_GENERAL}, {29, false, ERRBIT_GENERAL}, {30, false, 0},
      {31, false, ERRBIT_GENERAL}, {31, true, ERRBIT_GENERAL},  {33, true, ERRBIT_GENERAL},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    fresh_state();
    sender_options();
    settings.copy_links = 1;
    file_list* list = send(params(c.protocol, c.varint), {src});
    EXPECT_EQ(io_error_word, ERRBIT_GENERAL) << "a link without referent is an error under --copy-links";
    std::vector<std::string> names = names_of(list);
    EXPECT_EQ(std::count(names.begin(), names.end(), "src/sub/dangling"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "src/link"), 1);
    file_list* got = receive(params(c.protocol, c.varint));
    EXPECT_EQ(io_error_word, c.expect_received);
    EXPECT_EQ(names_of(got), names);

    // --ignore-errors keeps the word at home.
    fresh_state();
    sender_options();
    settings.copy_links = 1;
    settings.ignore_errors = 1;
    send(params(c.protocol, c.varint), {src});
    receive(params(c.protocol, c.varint));
    EXPECT_EQ(io_error_word, 0);
  }
}

// make_file is called directly, with no stat given, after a chdir to the temp directory so that
// "src/..." resolves. A 1100-byte name cannot fit the 1024-byte path limit. Each case expects a
// null entry exactly when a bit is set.
TEST_F(BuildTest, MakeFileReportsEachProblemWithItsBit) {
  struct make_case {
    const char* what;
    std::string name;
    int copy_links;
    int expect_bit;
    bool needs_links;
  };
  const std::vector<make_case> cases = {
      {"vanished file", "src/gone", 0, ERRBIT_VANISHED, false},
      {"name too long", std::string(1100, 'n'), 0, ERRBIT_GENERAL, false},
      {"dangling link is sent as a link", "src/dl", 0, 0, true},
      {"dangling link under --copy-links", "src/dl", 1, ERRBIT_GENERAL, true},
  };
  for (const make_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_links && !have_links) continue;
    fresh_state();
    sender_options();
    if (c.needs_links) sys::symlink("missing", (src + "/dl").c_str());
    role.am_sender = 1;
    settle_entry_layout(params(31, true));
    sys::chdir(tmp.path().c_str());
    settings.copy_links = c.copy_links;
    file_list* list = new_flist(0, "test");
    file_entry* e = make_file(c.name.c_str(), list, nullptr, 0, FILTER_ALL);
    EXPECT_EQ(io_error_word, c.expect_bit);
    EXPECT_EQ(e != nullptr, c.expect_bit == 0);
    // The dangling link is removed after each case, so the next needs_links case can create it
    // again.
    sys::unlink((src + "/dl").c_str());
  }
}

// As the generator, one directory is listed one level deep even with recursion on, and
// settings.recurse is put back afterwards. A regular file under GETDIR_MAYBE_FILE and a missing
// path both give an empty list with no error bit.
TEST_F(BuildTest, GetDirlistListsOneLevel) {
  role.am_generator = 1;
  settle_entry_layout(params(31, true));
  settings.recurse = 1;
  std::string path = src;
  file_list* list = get_dirlist(path.data(), -1, 0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names = names_of(list);
  for (std::string& n : names) n = n.substr(n.rfind('/') + 1);
  names.erase(std::remove(names.begin(), names.end(), "link"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "emptydir", "sub"}));
  EXPECT_EQ(settings.recurse, 1) << "recursion is restored";
  free_flist(list);

  std::string file = src + "/a.txt";
  file_list* none = get_dirlist(file.data(), -1, GETDIR_MAYBE_FILE);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(io_error_word, 0) << "a file where a directory may be is not an error";
  free_flist(none);

  std::string gone = src + "/nothing-here";
  file_list* vanished = get_dirlist(gone.data(), -1, 0);
  EXPECT_EQ(vanished->count, 0);
  EXPECT_EQ(io_error_word, 0) << "only the sender reports a vanished directory";
  free_flist(vanished);
}

// Each case gives the expected directory part, name and kind. A trailing slash or a bare root
// gives the name "." and ARG_DOT_DIR. Under --relative, "/./" splits the argument, and the part
// after it keeps its inner slashes. A trailing slash after a named part gives ARG_TRAILING_SLASH,
// while "a.." is an ordinary name.
TEST_F(BuildTest, SplittingArguments) {
  struct split_case {
    const char* arg;
    int relative;
    const char* dir;  // null: none
    const char* name;
    int kind;
  };
  const std::vector<split_case> cases = {
      {"src/", 0, "src", ".", ARG_DOT_DIR},
      {"src", 0, nullptr, "src", ARG_PLAIN},
      {"x/..", 0, "x/..", ".", ARG_DOT_DIR},
      {"a..", 0, nullptr, "a..", ARG_PLAIN},
      {"/", 0, "/", ".", ARG_DOT_DIR},
      {"", 0, nullptr, ".", ARG_DOT_DIR},
      {"./", 0, nullptr, ".", ARG_DOT_DIR},
      {"/abs/file", 0, "/abs", "file", ARG_PLAIN},
      {"a/./b/c", 1, "a", "b/c", ARG_PLAIN},
      {"a/./b/", 1, "a", "b", ARG_TRAILING_SLASH},
      {"/./b", 1, "/", "b", ARG_PLAIN},
      {"a/./", 1, "a", ".", ARG_DOT_DIR},
      {"b/c", 1, nullptr, "b/c", ARG_PLAIN},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.arg);
    fresh_state();
    settings.relative_paths = c.relative;
    char buf[1024];
    std::strcpy(buf, c.arg);
    char* dir = nullptr;
    char* name = nullptr;
    int kind = split_source_arg(buf, &dir, &name);
    EXPECT_EQ(kind, c.kind);
    EXPECT_STREQ(name, c.name);
    if (c.dir)
      EXPECT_STREQ(dir, c.dir);
    else
      EXPECT_EQ(dir, nullptr);
  }
}

#if GTEST_HAS_DEATH_TEST
// Under --relative, a ".." component ends the run with exit code 1 and names the whole argument.
TEST_F(BuildTest, RelativeArgumentWithDotDotEndsTheRun) {
  settings.relative_paths = 1;
  char buf[1024];
  std::strcpy(buf, "a/../b");
  char* dir;
  char* name;
  EXPECT_EXIT(split_source_arg(buf, &dir, &name), ::testing::ExitedWithCode(1),
              "found \"..\" dir in relative path: a/../b");
}

// Each case rebuilds a dir_list of two directories, d0 and d1, next to a live first list, then
// requests a sub-list that must end the run with exit code 2 and the given message.
TEST_F(BuildTest, BadSubListRequestsAreRefused) {
  flist_wire_params w = params(31, true);
  w.incremental = true;
  settle_entry_layout(w);
  struct refusal_case {
    const char* what;
    int dir_index;
    bool clear_first;
    bool mark_received;
    const char* message;
  };
  const std::vector<refusal_case> cases = {
      {"index past the end", 5, false, false, "refusing invalid dir_ndx 5 >= 2"},
      {"cleared directory", 1, true, false, "refusing flist for cleared dir_ndx 1"},
      {"second list for one directory", 0, false, true, "refusing malicious duplicate flist for dir 0"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    free_all_lists();
    reset_flist_state();
    flist_run.wire = w;
    settle_entry_layout(w);
    new_flist(0, "test");  // a live first list
    flist_run.dir_list = new_flist(LIST_PRIVATE_POOL, "test");
    grow_flist(flist_run.dir_list, 2);
    for (const char* n : {"d0", "d1"}) {
      file_entry* d = alloc_entry(flist_run.dir_list, 0040755, EF_CONTENT_DIR, 2, -1, "t");
      std::strcpy(d->base_name, n);
      append_entry(flist_run.dir_list, d);
    }
    if (c.clear_first) deactivate_entry(flist_run.dir_list->entries[1]);
    if (c.mark_received) flist_run.dir_list->entries[0]->flags |= EF_SUBLIST_RECEIVED;
    EXPECT_EXIT(recv_file_list(0, c.dir_index), ::testing::ExitedWithCode(2), c.message);
  }
  // With every list freed, even index 0 is refused.
  free_all_lists();
  reset_flist_state();
  settle_entry_layout(w);
  EXPECT_EXIT(recv_file_list(0, 0), ::testing::ExitedWithCode(2),
              "refusing sub-flist after final flist was freed");
}
#endif

}  // namespace
