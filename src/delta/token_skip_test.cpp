// Compression levels and the skip-compress suffix set: settlement per kind,
// the lists that feed the set, the "*" word, and the level a file is sent at.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "src/delta/token.h"
#include "src/delta/token_test_support.h"
#include "src/util/exit.h"
#include "src/util/role_state.h"
#include "test_support.h"

using namespace token_test;

namespace {

// Each test starts from a reset process, freed coders and in-memory hooks. TearDown frees the
// coders again, so one test's suffix tree and library objects never reach the next.
class TokenLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    release_token_coders();
    install_hooks();
  }
  void TearDown() override { release_token_coders(); }
};

// Cases with this level expect the kind's default.
constexpr int UNSET = INT32_MOST_NEGATIVE;

struct level_case {
  int kind;
  int given;
  int want_kind;  // compression left on, or switched off
  int want_level;
};

// The zlib kinds default to 6, treat -1 like no level, switch compression off at 0 and clamp into
// 1..9, so 12 gives 9 and -7 gives 1. lz4 ignores the level. zstd turns 0 into its default 3,
// keeps negative levels and clamps to the library's own range.
TEST_F(TokenLevelTest, SettledLevels) {
  const int zmin = ZSTD_minCLevel(), zmax = ZSTD_maxCLevel();
  const level_case cases[] = {
      {COMPRESS_KIND_ZLIB, UNSET, COMPRESS_KIND_ZLIB, 6},
      {COMPRESS_KIND_ZLIB, -1, COMPRESS_KIND_ZLIB, 6},
      {COMPRESS_KIND_ZLIB, 0, COMPRESS_KIND_NONE, 0},
      {COMPRESS_KIND_ZLIB, 1, COMPRESS_KIND_ZLIB, 1},
      {COMPRESS_KIND_ZLIB, 12, COMPRESS_KIND_ZLIB, 9},
      {COMPRESS_KIND_ZLIB, -7, COMPRESS_KIND_ZLIB, 1},
      {COMPRESS_KIND_ZLIBX, 3, COMPRESS_KIND_ZLIBX, 3},
      {COMPRESS_KIND_ZLIBX, 0, COMPRESS_KIND_NONE, 0},
      {COMPRESS_KIND_LZ4, UNSET, COMPRESS_KIND_LZ4, 0},
      {COMPRESS_KIND_LZ4, 7, COMPRESS_KIND_LZ4, 0},
      {COMPRESS_KIND_ZSTD, UNSET, COMPRESS_KIND_ZSTD, 3},
      {COMPRESS_KIND_ZSTD, 0, COMPRESS_KIND_ZSTD, 3},
      {COMPRESS_KIND_ZSTD, 19, COMPRESS_KIND_ZSTD, 19},
      {COMPRESS_KIND_ZSTD, -3, COMPRESS_KIND_ZSTD, -3},
      {COMPRESS_KIND_ZSTD, 1000, COMPRESS_KIND_ZSTD, zmax},
      {COMPRESS_KIND_ZSTD, -2000000000, COMPRESS_KIND_ZSTD, zmin},
  };
  for (const level_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " level " + std::to_string(c.given));
    // The state is reset between cases so levels settled by the previous case cannot show through;
    // the hooks stay.
    reset_token_state();
    settings.do_compression = c.kind;
    settings.compress_level = c.given;
    settle_compress_level();
    EXPECT_EQ(settings.do_compression, c.want_kind);
    if (c.want_kind == COMPRESS_KIND_NONE) continue;
    EXPECT_EQ(settings.compress_level, c.want_level);
    EXPECT_EQ(tokens.base_level, c.want_level);
    // The skip level is the library's minimum for zstd and 0 for the zlib kinds and lz4.
    EXPECT_EQ(tokens.skip_level, c.kind == COMPRESS_KIND_ZSTD ? zmin : 0);
  }
}

// A level given while compression is off is left untouched.
TEST_F(TokenLevelTest, NoCompressionKeepsTheLevel) {
  settings.do_compression = COMPRESS_KIND_NONE;
  settings.compress_level = 4;
  settle_compress_level();
  EXPECT_EQ(settings.do_compression, COMPRESS_KIND_NONE);
  EXPECT_EQ(settings.compress_level, 4);
}

#ifndef _WIN32
// EXPECT_EXIT runs the block in a child. Reaching std::exit(99) would mean settle_compress_level
// returned, and that wrong exit code fails the test. Kind 5 matches no coder.
TEST_F(TokenLevelTest, UnknownKindIsRefused) {
  EXPECT_EXIT(
      {
        settings.do_compression = 5;
        settle_compress_level();
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
      "Unknown do_compression value in src/delta/token.cpp at line [0-9]+");
}
#endif

// ---- the suffix set ---------------------------------------------------------------

struct skip_case {
  const char* skip_compress;  // --skip-compress, or null
  bool daemon;
  const char* module_list;  // "dont compress" of the module; null: the default
  const char* name;
  // What skip_compress_match must return for name.
  bool skipped;
};

// Each case builds a fresh set from its own --skip-compress, role and module list. For example,
// "GZ/mp[34]/tar.bz" is lowered, so "a.gz" matches, and the bracket gives mp3 and mp4 but not mp5.
TEST_F(TokenLevelTest, SuffixSet) {
  const skip_case cases[] = {
      // The default list.
      {nullptr, false, nullptr, "photo.jpg", true},
      {nullptr, false, nullptr, "dir.d/Photo.JPG", true},
      {nullptr, false, nullptr, "backup.tar.gz", true},
      {nullptr, false, nullptr, "notes.txt", false},
      {nullptr, false, nullptr, "gz", false},
      {nullptr, false, nullptr, "archive.gz.part", false},
      {nullptr, false, nullptr, "trailing.", false},
      {nullptr, false, nullptr, "film.m2ts", true},
      {nullptr, false, nullptr, "film.m2t", false},
      // --skip-compress replaces the list outside a daemon.
      {"GZ/mp[34]/tar.bz", false, nullptr, "a.gz", true},
      {"GZ/mp[34]/tar.bz", false, nullptr, "song.mp3", true},
      {"GZ/mp[34]/tar.bz", false, nullptr, "song.mp4", true},
      {"GZ/mp[34]/tar.bz", false, nullptr, "song.mp5", false},
      {"GZ/mp[34]/tar.bz", false, nullptr, "x.tar.bz", true},
      {"GZ/mp[34]/tar.bz", false, nullptr, "photo.jpg", false},
      {"//gz//", false, nullptr, "a.gz", true},
      // A daemon adds the module's list to it.
      {"gz", true, "*.zip", "a.gz", true},
      {"gz", true, "*.zip", "a.zip", true},
      {nullptr, true, "*.zip", "a.gz", false},
      // Only "*." followed by a plain suffix counts in the module list.
      {nullptr, true, "zip *.tar.gz *.g? *.* *.ISO *.[ab]z", "a.zip", false},
      {nullptr, true, "zip *.tar.gz *.g? *.* *.ISO *.[ab]z", "a.tar.gz", false},
      {nullptr, true, "zip *.tar.gz *.g? *.* *.ISO *.[ab]z", "a.iso", true},
      {nullptr, true, "zip *.tar.gz *.g? *.* *.ISO *.[ab]z", "a.bz", true},
      {nullptr, true, "zip *.tar.gz *.g? *.* *.ISO *.[ab]z", "a.cz", false},
      // Words are cut to 32 characters.
      {"abcdefghijklmnopqrstuvwxyz0123456789", false, nullptr, "f.abcdefghijklmnopqrstuvwxyz012345", true},
      {"abcdefghijklmnopqrstuvwxyz0123456789", false, nullptr, "f.abcdefghijklmnopqrstuvwxyz0123456789",
       false},
  };
  // Static so that the captureless lambda below, which must convert to the hook's function
  // pointer, can read the current case's list.
  static const char* module_list;
  for (const skip_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + (c.skip_compress ? c.skip_compress : "-") + " / " +
                 (c.module_list ? c.module_list : "default"));
    // Releasing the coders clears skip_ready and the tree, so init_skip_compress builds the set
    // afresh for each case.
    release_token_coders();
    install_hooks();
    settings.skip_compress = const_cast<char*>(c.skip_compress);
    role.am_daemon = c.daemon;
    module_list = c.module_list;
    // When a case gives no list, the hook from install_hooks stays in place.
    if (c.module_list) tokens.io.dont_compress = [] { return module_list; };
    init_skip_compress();
    EXPECT_EQ(skip_compress_match(c.name), c.skipped);
  }
  // The setting points at a case literal, so it is cleared before the test ends.
  settings.skip_compress = nullptr;
}

// Words given as zz, aa, mm, ab and a come out in character order at each level, and aa, ab and a
// share a single top-level 'a' node.
TEST_F(TokenLevelTest, SiblingsStayInOrder) {
  settings.skip_compress = const_cast<char*>("zz/aa/mm/ab/a");
  init_skip_compress();
  settings.skip_compress = nullptr;
  std::string top;
  for (const suffix_node* n = tokens.skip_suffixes; n; n = n->sibling) top += n->ch;
  EXPECT_EQ(top, "amz");
  const suffix_node* a = tokens.skip_suffixes;
  EXPECT_TRUE(a->word_end);  // "a" itself
  std::string under_a;
  for (const suffix_node* n = a->child; n; n = n->sibling) under_a += n->ch;
  EXPECT_EQ(under_a, "ab");
}

// ---- levels in use ----------------------------------------------------------------

// Bytes on the wire for one text file at the current settings.
size_t wire_size_of_text(const char* name) {
  std::mt19937 rng(8);
  basis_file b = make_basis(std::string(100, 'b'), 100);
  delta_file f;
  add_literal(f, text_bytes(rng, 50000));
  stream.out.clear();
  choose_file_compress_level(name);
  send_file(f, b);
  size_t size = stream.out.size();
  turn_around();
  EXPECT_TRUE(receive_file(b) == f.source);
  stream = mem_stream();
  return size;
}

// A module list holding "*" drops the zlib kinds' level to the skip level even for a .txt file,
// which turns the deflate output into stored data larger than the input.
TEST_F(TokenLevelTest, StarWordSendsEveryFileAtTheMinimumLevel) {
  static const char* const star = "*.gz *";
  for (int kind : {COMPRESS_KIND_ZLIB, COMPRESS_KIND_ZLIBX, COMPRESS_KIND_ZSTD}) {
    SCOPED_TRACE(kind);
    release_token_coders();
    install_hooks();
    configure(kind);
    size_t normal = wire_size_of_text("a.txt");
    release_token_coders();
    install_hooks();
    tokens.io.dont_compress = [] { return star; };
    role.am_daemon = 1;  // only a daemon module has its own list
    configure(kind);
    init_skip_compress();
    // The "*" word also removes the "*.gz" added before it, leaving no tree at all.
    EXPECT_EQ(tokens.skip_suffixes, nullptr);
    size_t starred = wire_size_of_text("a.txt");
    if (kind == COMPRESS_KIND_ZSTD) {
      EXPECT_EQ(starred, normal);  // zstd keeps --compress-level
    } else {
      EXPECT_LT(normal, 25000u);
      EXPECT_GT(starred, 50000u);  // stored blocks inside the deflate stream
    }
  }
}

// With no --skip-compress and outside a daemon, the default list applies: ".gz" goes at the skip
// level, and the next .txt file is back at the normal level with the same size as the first.
TEST_F(TokenLevelTest, SkippedSuffixesGoAtTheMinimumLevelFileByFile) {
  configure(COMPRESS_KIND_ZLIB);
  init_skip_compress();
  size_t txt = wire_size_of_text("notes.txt");
  size_t gz = wire_size_of_text("already.gz");
  size_t txt_again = wire_size_of_text("notes.txt");
  EXPECT_LT(txt, 25000u);
  EXPECT_GT(gz, 50000u);
  EXPECT_EQ(txt_again, txt);
}

}  // namespace
