// Tests of the batch files: opening, the stream flags and their settlement on
// replay, and the replay script.
#include "src/options/batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// A byte string that may hold NULs.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  // N - 1 drops only the literal's terminating NUL, so embedded NULs stay: bytes("a\0b") is three
  // bytes long, where a C-string constructor would stop at one.
  return std::string(text, N - 1);
}

// Every test starts and ends with the process-wide settings and the batch record reset, so
// descriptors, rules and flags never leak from one test into the next; tmp is a fresh scratch
// directory.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_batch_state();
    settings.xfer_dirs = 0;  // as option settlement leaves it without -r or -d
  }
  void TearDown() override {
    // Only descriptors above 2 are closed: reading "-" leaves batch.fd at 0, standard input, which
    // must stay open, and -1 means nothing was opened.
    if (batch.fd > 2) sys::close(batch.fd);
    if (batch.script_fd > 2) sys::close(batch.script_fd);
    reset_batch_state();
    test_support::reset_process_state();
  }

  // settings.batch_name keeps only a raw pointer, so the name is held in the fixture, where it
  // lives until the next call.
  void use_batch_name(const std::string& name) {
    batch_name_ = name;
    settings.batch_name = batch_name_.data();
  }

  // The replay script for a command line as typed and the arguments that
  // option parsing left.
  std::string script_for(const std::vector<std::string>& command,
                         const std::vector<std::string>& args) {
    // The pointer arrays stand in for argv and the arguments left after parsing; they point into
    // the caller's strings, which outlive the call.
    std::vector<const char*> argv, left;
    for (const auto& w : command) argv.push_back(w.c_str());
    for (const auto& w : args) left.push_back(w.c_str());
    keep_batch_command((int)argv.size(), argv.data(), (int)left.size(), left.data());
    use_batch_name(tmp / "b");
    std::string script = tmp / "b.sh";
    // The script is opened here with the mode prepare_batch_files uses, so write_replay_script can
    // be tested without creating the batch file.
    batch.script_fd = sys::open(script.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0700);
    EXPECT_GE(batch.script_fd, 0);
    write_replay_script();
    // write_replay_script closes the script itself and resets script_fd to -1, so TearDown has
    // nothing to close.
    EXPECT_EQ(batch.script_fd, -1);
    return test_support::read_file(script);
  }

  test_support::temp_dir tmp;
  std::string batch_name_;
};

// ---- the replay script -------------------------------------------------------------

TEST_F(BatchTest, ScriptReplaysTheTypedCommand) {
  // Each case is the command as typed, the arguments parsing left, and the whole expected script.
  // The program name and option words are single-quoted, and a ' inside a word becomes '\''.
  // --write-batch becomes --read-batch in the same form, joined with '=' or as a separate word.
  // Source arguments are dropped, and the destination becomes the default of ${1:-...}, so a
  // replay can name a different destination.
  struct {
    std::vector<std::string> command;
    std::vector<std::string> args;
    const char* script;
  } cases[] = {
      {{"korvo", "-av", "--write-batch=b", "src/", "dst/"}, {"src/", "dst/"},
       "'korvo' '-av' --read-batch='b' ${1:-'dst/'}\n"},
      {{"/opt/k v/korvo", "--only-write-batch=my b", "s", "d"}, {"s", "d"},
       "'/opt/k v/korvo' --read-batch='my b' ${1:-'d'}\n"},
      {{"korvo", "--write-batch", "b", "s", "d"}, {"s", "d"}, "'korvo' --read-batch 'b' ${1:-'d'}\n"},
      // Single quotes in values and arguments; only a plain option name
      // before '=' stays unquoted.
      {{"korvo", "--rsh=it's", "-e=x", "--a.b=c", "=v", "--write-batch=b", "s", "it's"},
       {"s", "it's"},
       "'korvo' --rsh='it'\\''s' -e='x' '--a.b=c' '=v' --read-batch='b' ${1:-'it'\\''s'}\n"},
      // The destination of a remote-shell or daemon transfer is its path.
      {{"korvo", "--write-batch=b", "s", "host:dir/x"}, {"s", "host:dir/x"},
       "'korvo' --read-batch='b' ${1:-'dir/x'}\n"},
      {{"korvo", "--write-batch=b", "s", "user@host::mod/p"}, {"s", "user@host::mod/p"},
       "'korvo' --read-batch='b' ${1:-'mod/p'}\n"},
      {{"korvo", "--write-batch=b", "s", "korvo://host:99/mod/p"}, {"s", "korvo://host:99/mod/p"},
       "'korvo' --read-batch='b' ${1:-'mod/p'}\n"},
      {{"korvo", "--write-batch=b", "s", "dir/with:colon"}, {"s", "dir/with:colon"},
       "'korvo' --read-batch='b' ${1:-'dir/with:colon'}\n"},
      // Filter and file-list options go, with their separate values.
      {{"korvo", "--filter", "- x", "--exclude=*.o", "--include-from", "list", "--files-from=f",
        "-f", "+ y", "-F", "--write-batch=b", "s", "d"},
       {"s", "d"},
       "'korvo' '-F' --read-batch='b' ${1:-'d'}\n"},
      // Arguments are matched from the end; an option value equal to an
      // argument before them stays.
      {{"korvo", "-e", "d", "--write-batch=b", "s", "d"}, {"s", "d"},
       "'korvo' '-e' 'd' --read-batch='b' ${1:-'d'}\n"},
      {{"korvo", "s", "--write-batch=b", "d"}, {"s", "d"}, "'korvo' --read-batch='b' ${1:-'d'}\n"},
  };
  // The trace prints the expected script, so a failure shows which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script_for(c.command, c.args), c.script);
  }
}

// The rules in filters.main_rules reach the replay through a here-document; quoting '#E#' stops
// the shell from expanding anything in its body.
TEST_F(BatchTest, ScriptFeedsTheRulesInEffect) {
  const std::string command = "'korvo' --filter='._-' '-a' --read-batch='b' ${1:-'d'} <<'#E#'\n";
  const std::string rules = "- *.o\n+ keep/\n-r prot\n-/ top\n#E#\n";
  struct {
    int protocol;
    int from0;
    std::string script;
  } cases[] = {
      {33, 0, command + rules},
      {29, 0, command + rules},
      {28, 0,
       "'korvo' --exclude-from='-' '-a' --read-batch='b' ${1:-'d'} <<'#E#'\n" + rules},
      {33, 1, command + bytes("- *.o\0+ keep/\0-r prot\0-/ top\0;\n#E#\n")},
  };
  for (const auto& c : cases) {
    // The trace key joins protocol and mode: 331 is protocol 33 with --from0 and 280 is protocol
    // 28 without it.
    SCOPED_TRACE(c.protocol * 10 + c.from0);
    // Rules accumulate in filters.main_rules, so each case clears them before parsing its own.
    test_support::reset_process_state();
    reset_batch_state();
    proto.negotiated_protocol = c.protocol;
    settings.eol_nulls = c.from0;
    // The rule typed as "P prot" comes back in the script as "-r prot".
    for (const char* rule : {"- *.o", "+ keep/", "P prot", "-/ top"})
      parse_rule_text(&filters.main_rules, rule, 0, 0);
    // The typed --exclude=x is dropped from the command. Before protocol 29 the rules are fed
    // through --exclude-from='-' instead of --filter='._-'. With --from0 each rule ends in a NUL,
    // and ";" and a newline come before the end marker.
    EXPECT_EQ(script_for({"korvo", "-a", "--exclude=x", "--write-batch=b", "s", "d"}, {"s", "d"}),
              c.script);
  }
}

#if GTEST_HAS_DEATH_TEST
// A newline in a rule would end the here-document early or split the rule, so the run ends with
// EXIT_SYNTAX. The exit(99) makes a call that wrongly returns fail as the wrong exit code.
TEST_F(BatchTest, RuleThatWouldBreakTheScriptIsRefused) {
  struct {
    const char* rule;
    int from0;
  } cases[] = {
      {"- a\nb", 0},
      {"- a\nb", 1},
      // Without --from0 the rules are read back line by line, and CR ends a line.
      {"- a\rb", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EXIT(
        {
          settings.eol_nulls = c.from0;
          parse_rule_text(&filters.main_rules, c.rule, 0, 0);
          script_for({"korvo", "--write-batch=b", "s", "d"}, {"s", "d"});
          std::exit(99);
        },
        ::testing::ExitedWithCode(EXIT_SYNTAX),
        "cannot write a filter rule containing a newline to the batch replay script");
  }
}
#endif

// With NUL-separated rules a carriage return does not end a rule, so it is written into the script
// unchanged.
TEST_F(BatchTest, CarriageReturnTravelsWithNulSeparatedRules) {
  settings.eol_nulls = 1;
  parse_rule_text(&filters.main_rules, "- a\rb", 0, 0);
  std::string got = script_for({"korvo", "--write-batch=b", "s", "d"}, {"s", "d"});
  EXPECT_NE(got.find(bytes("- a\rb\0;\n#E#\n")), std::string::npos) << got;
}

// ---- the stream flags ----------------------------------------------------------------

TEST_F(BatchTest, FlagsTravelThroughTheBatchFile) {
  // In the second case the expected word is the sum of its bits. Recurse gives 0x1 (2 counts as
  // set), owner 0x2, dirs 0x80 and iconv 0x200. append_mode 2 gives 0x4000, bit 14 only, not bit
  // 13. Together that is 0x4283.
  struct {
    void (*setup)();
    uint32_t flags;
  } cases[] = {
      {[] {}, 0},
      {[] {
         settings.recurse = 2;
         settings.preserve_uid = 1;
         settings.xfer_dirs = 1;
         settings.iconv_opt = (char*)"utf8";
         settings.append_mode = 2;
       },
       0x4283},
      {[] {
         settings.preserve_gid = 1;
         settings.preserve_links = 1;
         settings.preserve_devices = 1;
         settings.preserve_hard_links = 1;
         settings.always_checksum = 1;
         settings.do_compression = 1;
         settings.preserve_acls = 1;
         settings.preserve_xattrs = 1;
         settings.inplace = 1;
         settings.append_mode = 1;
       },
       0x3d7c},
  };
  std::string name = tmp / "flags";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    test_support::reset_process_state();
    reset_batch_state();
    // reset_process_state leaves xfer_dirs set differently, so the empty case needs it back at 0
    // to store no dirs bit.
    settings.xfer_dirs = 0;
    c.setup();
    int fd = sys::open(name.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    store_batch_flags(fd);
    sys::close(fd);
    std::string bytes = test_support::read_file(name);
    ASSERT_EQ(bytes.size(), 4u);
    // Byte 0 is the lowest. Byte 3 is widened to uint32_t before the 24-bit shift, because a
    // promoted int with its top bit set would overflow.
    uint32_t le = (uint8_t)bytes[0] | (uint8_t)bytes[1] << 8 | (uint8_t)bytes[2] << 16 |
                  (uint32_t)(uint8_t)bytes[3] << 24;
    EXPECT_EQ(le, c.flags);

    // A marker value shows that load_batch_flags overwrote batch.flags rather than leaving it as
    // it was.
    batch.flags = 0xdead;
    fd = sys::open(name.c_str(), sys::OPEN_READ);
    ASSERT_GE(fd, 0);
    load_batch_flags(fd);
    sys::close(fd);
    EXPECT_EQ(batch.flags, c.flags);
  }
}

// Each case picks one setting through a pointer to member and gives its value before and after
// adoption, and the text printed. A setting already equal to the recorded bit prints nothing. Bits
// outside the protocol's range are ignored. Before protocol 29, xfer_dirs follows the recursion
// bit under the --recurse message, and a value of 2 is left alone.
TEST_F(BatchTest, ReplayAdoptsTheRecordedFlags) {
  struct {
    int protocol;
    uint32_t recorded;
    int run_settings::*field;
    int before;
    int after;
    const char* message;  // empty: nothing is said
  } cases[] = {
      {33, 1u << 0, &run_settings::recurse, 0, 1, "Setting the --recurse (-r) option to match the batchfile.\n"},
      // An explicit -r is stored as 2, which is not the recorded 1.
      {33, 1u << 0, &run_settings::recurse, 2, 1, "Setting the --recurse (-r) option to match the batchfile.\n"},
      {33, 1u << 0, &run_settings::recurse, 1, 1, ""},
      {33, 0, &run_settings::preserve_hard_links, 1, 0, "Clearing the --hard-links (-H) option to match the batchfile.\n"},
      {33, 1u << 6, &run_settings::always_checksum, 0, 1, "Setting the --checksum (-c) option to match the batchfile.\n"},
      {33, 1u << 7, &run_settings::xfer_dirs, 0, 1, "Setting the --dirs (-d) option to match the batchfile.\n"},
      // Bits 7 and 8 count from protocol 29, the rest from 30.
      {28, 1u << 8, &run_settings::do_compression, 0, 0, ""},
      {29, 1u << 8, &run_settings::do_compression, 0, 1, "Setting the --compress (-z) option to match the batchfile.\n"},
      {29, 1u << 12, &run_settings::inplace, 0, 0, ""},
      {30, 1u << 12, &run_settings::inplace, 0, 1, "Setting the --inplace option to match the batchfile.\n"},
      {30, 1u << 11, &run_settings::preserve_xattrs, 0, 1, "Setting the --xattrs (-X) option to match the batchfile.\n"},
      {30, 1u << 13, &run_settings::append_mode, 0, 1, "Setting the --append option to match the batchfile.\n"},
      {30, 1u << 14, &run_settings::append_mode, 0, 2, "Setting the --append-verify option to match the batchfile.\n"},
      {30, 1u << 14, &run_settings::append_mode, 1, 2,
       "Clearing the --append option to match the batchfile.\n"
       "Setting the --append-verify option to match the batchfile.\n"},
      {30, 0, &run_settings::append_mode, 1, 0, "Clearing the --append option to match the batchfile.\n"},
      {29, 0, &run_settings::append_mode, 1, 1, ""},
      // Before 29 the directory switch follows recursion.
      {28, 1u << 0, &run_settings::xfer_dirs, 0, 1, "Setting the --recurse (-r) option to match the batchfile.\n"},
      {28, 0, &run_settings::xfer_dirs, 1, 0, ""},
      {28, 0, &run_settings::xfer_dirs, 2, 2, ""},
      {28, 1u << 7, &run_settings::xfer_dirs, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.recorded) + " " + c.message);
    test_support::reset_process_state();
    settings.xfer_dirs = 0;
    // Adoption messages are printed only at MISC info level 1 or above.
    levels.info[INFO_MISC] = 1;
    proto.negotiated_protocol = c.protocol;
    settings.*c.field = c.before;
    batch.flags = c.recorded;
    // The messages go to standard output, so it is captured to compare the exact text.
    testing::internal::CaptureStdout();
    adopt_batch_settings();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(settings.*c.field, c.after);
  }
}

// Below level 1 the recorded bit is still adopted; only the message is held back. Bit 5 lies in
// the range that every protocol checks.
TEST_F(BatchTest, SettlementIsQuietBelowMiscLevelOne) {
  batch.flags = 1u << 5;
  testing::internal::CaptureStdout();
  adopt_batch_settings();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(settings.preserve_hard_links, 1);
}

#if GTEST_HAS_DEATH_TEST
TEST_F(BatchTest, IconvDifferenceEndsTheReplay) {
  struct {
    const char* iconv;
    uint32_t recorded;
    const char* message;
  } cases[] = {
      {nullptr, 1u << 9, "Please specify the --iconv option to use this batch file\\."},
      {"utf8", 0, "Do not specify the --iconv option to use this batch file\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          proto.negotiated_protocol = 30;
          settings.iconv_opt = (char*)c.iconv;
          batch.flags = c.recorded;
          adopt_batch_settings();
          std::exit(99);
        },
        ::testing::ExitedWithCode(EXIT_SYNTAX), c.message);
  }
}
#endif

// At protocol 29 only bits 0-8 are compared, so a recorded bit 9 neither ends the run nor sets
// iconv_opt.
TEST_F(BatchTest, IconvBitIsNotCheckedBeforeProtocol30) {
  proto.negotiated_protocol = 29;
  batch.flags = 1u << 9;
  adopt_batch_settings();
  EXPECT_EQ(settings.iconv_opt, nullptr);
}

// ---- opening ----------------------------------------------------------------------

// Whether this file system keeps the permission bits we ask for.
bool modes_stick(const std::string& dir) {
  // The probe is created as 0640 and changed to 0604, a different value, so a file system that
  // ignores modes cannot pass by chance.
  std::string probe = dir + "/mode-probe";
  int fd = sys::open(probe.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0640);
  if (fd < 0) return false;
  sys::close(fd);
  sys::file_stat st;
  bool kept = sys::chmod(probe.c_str(), 0604) == 0 && sys::stat(probe.c_str(), &st) == 0 &&
              (st.mode & 0777) == 0604;
  sys::unlink(probe.c_str());
  return kept;
}

TEST_F(BatchTest, WritingCreatesScriptAndBatchFile) {
  std::string name = tmp / "b";
  use_batch_name(name);
  settings.write_batch = 1;
  prepare_batch_files();
  ASSERT_GE(batch.fd, 0);
  ASSERT_GE(batch.script_fd, 0);
  // The contents checks below run even where modes are not kept; only the permission checks are
  // skipped.
  EXPECT_NE(batch.fd, batch.script_fd);
  ASSERT_EQ(sys::write(batch.fd, "x", 1), 1);
  ASSERT_EQ(sys::write(batch.script_fd, "y", 1), 1);
  EXPECT_EQ(test_support::read_file(name), "x");
  EXPECT_EQ(test_support::read_file(name + ".sh"), "y");

  if (!modes_stick(tmp.path())) GTEST_SKIP() << "this file system keeps no permission bits (Wine)";
  sys::file_stat st;
  ASSERT_EQ(sys::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0777, 0600u);
  ASSERT_EQ(sys::stat((name + ".sh").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0777, 0700u);
}

TEST_F(BatchTest, WritingTruncatesEarlierFiles) {
  std::string name = tmp / "b";
  test_support::write_file(name, "old batch contents");
  test_support::write_file(name + ".sh", "old script contents");
  use_batch_name(name);
  // Any non-zero write_batch means writing, including -1.
  settings.write_batch = -1;
  prepare_batch_files();
  ASSERT_GE(batch.fd, 0);
  ASSERT_GE(batch.script_fd, 0);
  EXPECT_EQ(test_support::read_file(name), "");
  EXPECT_EQ(test_support::read_file(name + ".sh"), "");
}

TEST_F(BatchTest, ReadingOpensTheFileOrStandardInput) {
  std::string name = tmp / "b";
  // The first four bytes are the flags in little-endian order (3); the four bytes after them stand
  // for the rest of the stream.
  test_support::write_file(name, std::string("\x03\x00\x00\x00rest", 8));
  use_batch_name(name);
  settings.read_batch = 1;
  prepare_batch_files();
  ASSERT_GT(batch.fd, 2);
  EXPECT_EQ(batch.script_fd, -1);
  load_batch_flags(batch.fd);
  EXPECT_EQ(batch.flags, 3u);
  char rest[8];
  // load_batch_flags read exactly four bytes, so the remaining four are still there to read.
  EXPECT_EQ(sys::read(batch.fd, rest, sizeof rest), 4);

  sys::close(batch.fd);
  // settings.read_batch is still 1; only the record is cleared before "-" is tried.
  reset_batch_state();
  use_batch_name("-");
  prepare_batch_files();
  EXPECT_EQ(batch.fd, 0);
}

#if GTEST_HAS_DEATH_TEST
// The script is opened first, so a missing directory fails on FILE.sh with EXIT_FILE_SELECT. A
// directory named as the batch file lets dir.sh be created next to it but fails on the batch file
// with EXIT_FILE_IO. On reading, a directory opens but fails the regular-file-or-FIFO test.
TEST_F(BatchTest, OpeningFailuresEndTheRun) {
  std::string dir = tmp / "dir";
  ASSERT_EQ(sys::mkdir(dir.c_str(), 0755), 0);
  struct {
    int writing;
    std::string name;
    int code;
    const char* message;
  } cases[] = {
      {1, tmp / "missing/b", EXIT_FILE_SELECT, "Batch file .*missing/b\\.sh open error"},
      // The script can be made but the batch file cannot.
      {1, dir, EXIT_FILE_IO, "Batch file .*dir open error"},
      {0, tmp / "missing", EXIT_FILE_IO, "Batch file .*missing open error"},
      {0, dir, EXIT_FILE_IO, "Batch file .*dir is neither a regular file nor a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          use_batch_name(c.name);
          (c.writing ? settings.write_batch : settings.read_batch) = 1;
          prepare_batch_files();
          std::exit(99);
        },
        ::testing::ExitedWithCode(c.code), c.message);
  }
}

TEST_F(BatchTest, ScriptInReadOnlyDirectoryEndsTheRun) {
  std::string dir = tmp / "ro";
  ASSERT_EQ(sys::mkdir(dir.c_str(), 0555), 0);
  std::string probe = dir + "/probe";
  // Where a file can still be created in a 0555 directory, permissions are not enforced and the
  // test cannot fail as intended.
  int fd = sys::open(probe.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE, 0600);
  if (fd >= 0) {
    sys::close(fd);
    sys::unlink(probe.c_str());
    // The mode is put back so the directory's contents can be removed later.
    sys::chmod(dir.c_str(), 0755);
    GTEST_SKIP() << "directory permissions do not bind here (superuser, or Wine)";
  }
  EXPECT_EXIT(
      {
        use_batch_name(dir + "/b");
        settings.write_batch = -1;
        prepare_batch_files();
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_FILE_SELECT), "Batch file .*ro/b\\.sh open error");
  sys::chmod(dir.c_str(), 0755);
}
#endif

}  // namespace
