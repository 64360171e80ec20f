// Tests of the option tables, handlers, settlement and refusals.
#include "src/options/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/options/output_levels.h"
#include "src/protocol/checksum_state.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Environment variables the parser consults. The environment test sets each of them, so
// clean_state unsets all four before and after every test; otherwise one test's value would change
// later parses.
const char* const ENV_NAMES[] = {"KORVO_MAX_ALLOC", "KORVO_OLD_ARGS", "KORVO_PROTECT_ARGS",
                                 "KORVO_PARTIAL_DIR"};

// Puts the process back to a default run before every parse. SetUp and TearDown call it, and so
// does each table-driven loop before each case, because parse_arguments writes its results into
// process-wide state such as settings, role, levels and option_state.
void clean_state() {
  // The --log-file case opens a log file, so it is detached before the rest of the process state
  // is reset.
  detach_log_file();
  test_support::reset_process_state();
  // A daemon module that refuses nothing and filters nothing; tests of
  // module settings replace these.
  option_hooks.module_refuse_options = [](int) -> const char* { return nullptr; };
  // With this hook returning false, the header states that names are never passed to
  // daemon_filter_excludes. The daemon filter test installs a hook that returns true.
  option_hooks.daemon_filter_active = [] { return false; };
  option_hooks.daemon_filter_excludes = [](const char*, bool) { return false; };
  // Accepts every daemon client's priority request and leaves the buffer untouched. The
  // compression-thread test replaces it with one that writes a message and returns false.
  option_hooks.check_daemon_priority = [](char*, size_t) { return true; };
  // Accepts every --nice text. The hooks test swaps in one that rejects "20", and the daemon
  // priority test sets this hook again after its own clean_state.
  option_hooks.parse_priority = [](const char*) { return true; };
  option_hooks.clear_priority = [] {};
  // Accepts every --dparam name, so the daemon-mode test can pass "x=y". The death test for
  // unknown parameters narrows it to the single name "motd file".
  option_hooks.daemon_param_known = [](const char*) { return true; };
  for (const char* e : ENV_NAMES) sys::unsetenv(e);
}

// The outcome of one parse. args holds only the words left after the options, and only when ok is
// true. error is copied from the option-error buffer in every case, so it can be compared on
// failure.
struct parse_result {
  bool ok;
  std::vector<std::string> args;
  std::string error;
};

// Keeps the argument texts alive: the parser may keep pointers into them.
std::vector<std::vector<std::string>> kept_words;

// Runs parse_arguments over a word list as if it were a command line. The words are first stored
// in kept_words so the C strings handed to the parser outlive this call.
parse_result parse(const std::vector<std::string>& words) {
  kept_words.push_back(words);
  const auto& w = kept_words.back();
  // Slot 0 takes the program name, as a real argv would, so the parser sees the options from index
  // 1 onward.
  std::vector<const char*> argv{"korvo"};
  for (const auto& s : w) argv.push_back(s.c_str());
  // The terminating null pointer ends the array as argv conventionally ends, and argc does not
  // count it.
  argv.push_back(nullptr);
  // The count is the words plus the program name. For example, {"a", "b"} gives argc 3.
  int argc = (int)w.size() + 1;
  const char** av = argv.data();
  parse_result r;
  // On success the parser rewrites argc and av to the leftover arguments. The tests expect that
  // view without the program name: {"src"} comes back as args {"src"}.
  r.ok = parse_arguments(&argc, &av);
  r.error = option_state.err_buf;
  if (r.ok)
    for (int i = 0; i < argc; i++) r.args.push_back(av[i]);
  return r;
}

// The fixture gives each test a temporary directory, tmp, for the rule files, list files and log
// files that some options must open.
class options_test : public ::testing::Test {
 protected:
  // Resetting on both sides keeps each test independent of the state the previous test left
  // behind.
  void SetUp() override { clean_state(); }
  void TearDown() override { clean_state(); }
  test_support::temp_dir tmp;
};

// ---- every entry of the table ------------------------------------------------------------

// A value each argument-taking option accepts.
std::string sample_value(const std::string& name, const std::string& rule_file) {
  // Values for the argument-taking options that would reject the fallback "7". Examples are a
  // valid --stderr mode word, a size with a suffix, a time for --stop-at, a remote option that
  // starts with a dash, and an absolute --confine-root.
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"info", "name"},         {"debug", "flist"},      {"stderr", "all"},
      {"max-size", "1K"},       {"min-size", "1"},       {"max-alloc", "2M"},
      {"block-size", "1K"},     {"bwlimit", "1M"},       {"stop-after", "5"},
      {"stop-at", "23:59"},     {"remote-option", "-v"}, {"confine-root", "/tmp"},
      {"outbuf", "L"},          {"checksum-choice", "md5"}, {"cc", "xxh3"},
      {"compress-choice", "zstd"}, {"zc", "lz4"},       {"chown", "u:g"},
      {"out-format", "%n"},     {"log-format", "%n"},    {"filter", "- x"},
      {"suffix", ".bak"},       {"partial-dir", ".p"},  {"backup-dir", "bk"},
  };
  // These options open their argument, so they get the existing list file written by the caller.
  // --log-file gets a fresh sibling path, which the parse creates.
  if (name == "exclude-from" || name == "include-from" || name == "files-from") return rule_file;
  if (name == "log-file") return rule_file + ".log";
  for (const auto& v : values)
    if (v.first == name) return v.second;
  // Any name not in the table, including the empty name of a short-only entry, gets "7".
  return "7";  // every int option takes it; every other string option too
}

// Walks every entry of the main table. Each entry is tried by both its long and its short form,
// either with no argument or with a sample value. Every form must parse, unless it belongs to a
// feature that this client build reports as unsupported.
TEST_F(options_test, every_table_entry_parses_or_fails_as_specified) {
  // A one-line list file for --files-from, --exclude-from and --include-from.
  std::string list = tmp / "list";
  test_support::write_file(list, "a\n");
  // Options that end the process or switch tables are exercised elsewhere.
  const std::vector<std::string> skipped = {"help",   "version", "daemon",    "config",
                                            "dparam", "detach",  "no-detach", "sender",
                                            // refused by this build: see below
                                            "write-batch", "only-write-batch", "nice",
                                            "confine-root"};
  // Features absent from this client. Each form of these options must fail with exactly this text,
  // trailing newline included.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"acls", "ACLs are not supported on this client\n"},
      {"xattrs", "extended attributes are not supported on this client\n"},
      {"iconv", "This korvo does not support --iconv\n"},
      {"crtimes", "This korvo does not support --crtimes (-N)\n"},
      {"fake-super", "--fake-super requires an korvo with extended attributes enabled\n"},
      {"preallocate", "preallocation is not supported on this Client\n"},
  };
  // Counts the forms tried. The final bound of more than 250 shows the loop really walked a
  // populated table and did not skip it.
  int checked = 0;
  for (int i = 0; i < main_option_count(); i++) {
    option_info o = main_option(i);
    // Short-only entries get an empty name. That name matches no skipped or failing entry, so such
    // entries are always expected to parse.
    std::string name = o.long_name ? o.long_name : std::string();
    bool skip = false;
    // Accumulates with |=, so a match anywhere in the list marks the entry as skipped.
    for (const auto& s : skipped) skip |= s == name;
    if (skip) continue;
    // Each entry by its long name and by its short name.
    std::vector<std::vector<std::string>> forms;
    // One value serves both forms of the entry. For max-size both forms use "1K".
    std::string value = o.takes_arg ? sample_value(name, list) : std::string();
    // The long form glues its value after "=", for example "--max-size=1K".
    if (o.long_name) forms.push_back({"--" + name + (o.takes_arg ? "=" + value : std::string())});
    if (o.short_name) {
      // The short form passes its value as a separate word, for example {"-B", "1K"}.
      std::vector<std::string> f = {std::string("-") + o.short_name};
      if (o.takes_arg) f.push_back(value);
      forms.push_back(f);
    }
    // Each form is taken by value because the loop body adds words to it.
    for (auto form : forms) {
      // Earlier forms leave settings behind, so the state is reset before each form.
      clean_state();
      // A leading -r makes the deletion options valid. The trailing "src" and "dest" make a
      // two-operand transfer rather than a listing.
      form.insert(form.begin(), "-r");
      form.push_back("src");
      form.push_back("dest");
      std::string expected_error;
      for (const auto& f : failing)
        if (f.first == name) expected_error = f.second;
      parse_result r = parse(form);
      // After the -r was inserted at the front, form[1] is the option word under test.
      SCOPED_TRACE(form[1]);
      // An empty expected text means the form is not in the failing list and must parse.
      if (expected_error.empty()) {
        EXPECT_TRUE(r.ok) << r.error;
      } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, expected_error);
      }
      checked++;
    }
  }
  EXPECT_GT(checked, 250);
}

// ---- effects of single options ----------------------------------------------------------------

struct int_effect {
  // Words placed between the leading -r (when added) and the two operands.
  std::vector<std::string> args;
  // A pointer to the int member of run_settings that the case reads after parsing.
  int run_settings::*field;
  int expected;
};

// Each case parses its words and reads one int field of the global settings. Repeated, negated and
// combined options are covered, along with fields that other options imply.
TEST_F(options_test, options_store_their_values) {
  // Worked values from the table. -r stores recurse 2 and -a stores 1. --max-delete=-7 clamps to
  // 0. --bwlimit=1M stores 1024, so the field counts units of 1024 bytes. --block-size=200K equals
  // 200 × 1024 = 204800, which --protocol=29 permits. --zc=zstd gives do_compression 4, --zl=3
  // gives -1, and --zt=-4 gives 0 threads. An empty word list shows the defaults, such as
  // whole_file -1 and max_delete INT32_MOST_NEGATIVE.
  const int_effect cases[] = {
      {{"-vvv"}, &run_settings::verbose, 3},
      {{"-v", "--verbose", "-v"}, &run_settings::verbose, 3},
      {{"-vv", "--no-v"}, &run_settings::verbose, 0},
      {{"-vv", "--no-verbose"}, &run_settings::verbose, 0},
      {{"--stderr=a"}, &run_settings::stderr_mode, 1},
      {{"--stderr=c"}, &run_settings::stderr_mode, 0},
      {{"--stderr=err"}, &run_settings::stderr_mode, 2},
      {{"--stderr=c"}, &run_settings::stderr_mode_given, 1},
      {{"--msgs2stderr"}, &run_settings::stderr_mode, 1},
      {{"--no-msgs2stderr"}, &run_settings::stderr_mode, 0},
      {{"--no-msgs2stderr"}, &run_settings::stderr_mode_given, 1},
      {{"-qq"}, &run_settings::quiet, 2},
      {{"--no-motd"}, &run_settings::motd, 0},
      {{"-hh"}, &run_settings::human_readable, 3},
      {{"-h", "--no-h"}, &run_settings::human_readable, 0},
      {{"--no-human-readable"}, &run_settings::human_readable, 0},
      {{"-n"}, &run_settings::do_xfers, 0},
      {{"-a"}, &run_settings::recurse, 1},
      {{"-a"}, &run_settings::preserve_links, 1},
      {{"-a"}, &run_settings::preserve_perms, 1},
      {{"-a"}, &run_settings::preserve_mtimes, 1},
      {{"-a"}, &run_settings::preserve_gid, 1},
      {{"-a"}, &run_settings::preserve_uid, 1},
      {{"-a"}, &run_settings::preserve_devices, 1},
      {{"-a"}, &run_settings::preserve_specials, 1},
      {{"-a"}, &run_settings::preserve_hard_links, 0},
      {{"-a"}, &run_settings::preserve_atimes, 0},
      {{"-r", "-a"}, &run_settings::recurse, 2},
      {{"-a", "--no-r", "-d"}, &run_settings::recurse, 0},
      {{"-r"}, &run_settings::xfer_dirs, 1},
      {{"--no-i-r"}, &run_settings::allow_inc_recurse, 0},
      {{"--no-inc-recursive", "--i-r"}, &run_settings::allow_inc_recurse, 1},
      {{"-d"}, &run_settings::xfer_dirs, 2},
      {{"-d"}, &run_settings::xfer_dirs_explicit, 1},
      {{"-d", "-r"}, &run_settings::xfer_dirs_explicit, 1},
      {{}, &run_settings::xfer_dirs_explicit, 0},
      {{"--old-d"}, &run_settings::xfer_dirs, 1},
      {{"--old-dirs"}, &run_settings::recurse, 1},
      {{"-p", "--no-p"}, &run_settings::preserve_perms, 0},
      {{"-E"}, &run_settings::preserve_executability, 1},
      {{"--no-A"}, &run_settings::preserve_acls, 0},
      {{"--no-X"}, &run_settings::preserve_xattrs, 0},
      {{"-t"}, &run_settings::preserve_mtimes, 1},
      {{"-U"}, &run_settings::preserve_atimes, 1},
      {{"-U"}, &run_settings::open_noatime, 0},
      {{"-UU"}, &run_settings::open_noatime, 1},
      {{"-U", "--no-U"}, &run_settings::preserve_atimes, 0},
      {{"--open-noatime"}, &run_settings::open_noatime, 1},
      {{"--no-N"}, &run_settings::preserve_crtimes, 0},
      {{"--no-crtimes"}, &run_settings::preserve_crtimes, 0},
      {{"-O"}, &run_settings::omit_dir_times, 1},
      {{"-J"}, &run_settings::omit_link_times, 1},
      {{"-@", "-1"}, &run_settings::modify_window, -1},
      {{"--modify-window=2"}, &run_settings::modify_window_set, 1},
      {{"--super"}, &run_settings::am_root, 2},
      {{"--fake-super", "--no-super"}, &run_settings::am_root, 0},
      {{"-o"}, &run_settings::preserve_uid, 1},
      {{"-g", "--no-g"}, &run_settings::preserve_gid, 0},
      {{"-D"}, &run_settings::preserve_devices, 1},
      {{"-D"}, &run_settings::preserve_specials, 1},
      {{"-D", "--no-D"}, &run_settings::preserve_specials, 0},
      {{"--copy-devices"}, &run_settings::copy_devices, 1},
      {{"--write-devices"}, &run_settings::inplace, 1},
      {{"--drop-D"}, &run_settings::drop_devices, 1},
      {{"-l", "--no-l"}, &run_settings::preserve_links, 0},
      {{"-L"}, &run_settings::copy_links, 1},
      {{"--copy-unsafe-links"}, &run_settings::copy_unsafe_links, 1},
      {{"--safe-links"}, &run_settings::safe_symlinks, 1},
      {{"--insecure-links"}, &run_settings::insecure_links, 1},
      {{"-k"}, &run_settings::copy_dirlinks, 1},
      {{"-K"}, &run_settings::keep_dirlinks, 1},
      {{"-HH"}, &run_settings::preserve_hard_links, 2},
      {{"-H", "--no-H"}, &run_settings::preserve_hard_links, 0},
      {{"-R"}, &run_settings::relative_paths, 1},
      {{"-R"}, &run_settings::implied_dirs, 1},
      {{"-R", "--no-i-d"}, &run_settings::implied_dirs, 0},
      {{}, &run_settings::relative_paths, 0},
      {{}, &run_settings::implied_dirs, 0},
      {{"-I"}, &run_settings::ignore_times, 1},
      {{"--size-only"}, &run_settings::size_only, 1},
      {{"-xx"}, &run_settings::one_file_system, 2},
      {{"-x", "--no-x"}, &run_settings::one_file_system, 0},
      {{"-u"}, &run_settings::update_only, 1},
      {{"--existing"}, &run_settings::ignore_non_existing, 1},
      {{"--ignore-non-existing"}, &run_settings::ignore_non_existing, 1},
      {{"--ignore-existing"}, &run_settings::ignore_existing, 1},
      {{"-S"}, &run_settings::sparse_files, 1},
      {{"--append"}, &run_settings::append_mode, 1},
      {{"--append", "--append"}, &run_settings::append_mode, 1},
      {{"--append"}, &run_settings::inplace, 1},
      {{"--append-verify"}, &run_settings::append_mode, 2},
      {{"--append", "--no-append"}, &run_settings::append_mode, 0},
      {{"--del"}, &run_settings::delete_during, 1},
      {{"--delete-delay"}, &run_settings::delete_during, 2},
      {{"--delete-after"}, &run_settings::delete_mode, 1},
      {{"--delete-excluded"}, &run_settings::delete_mode, 1},
      {{"--delete-missing-args"}, &run_settings::missing_args, 2},
      {{"--ignore-missing-args"}, &run_settings::missing_args, 1},
      {{"--ignore-missing-args", "--delete-missing-args"}, &run_settings::missing_args, 2},
      {{"--remove-source-files"}, &run_settings::remove_source_files, 1},
      {{"--remove-sent-files"}, &run_settings::remove_source_files, 2},
      {{"--remove-sent-files"}, &run_settings::need_messages_from_generator, 1},
      {{"--force"}, &run_settings::force_delete, 1},
      {{"--ignore-errors"}, &run_settings::ignore_errors, 1},
      {{"--max-delete=5"}, &run_settings::max_delete, 5},
      {{"--max-delete=-7"}, &run_settings::max_delete, 0},
      {{"--max-delete=0"}, &run_settings::max_delete, 0},
      {{}, &run_settings::max_delete, INT32_MOST_NEGATIVE},
      {{"-C"}, &run_settings::cvs_exclude, 1},
      {{"-W"}, &run_settings::whole_file, 1},
      {{"-W", "--no-W"}, &run_settings::whole_file, 0},
      {{}, &run_settings::whole_file, -1},
      {{"-c"}, &run_settings::always_checksum, 1},
      {{"--cc=none"}, &run_settings::whole_file, 1},
      {{"-B", "2048"}, &run_settings::block_size, 2048},
      {{"--protocol=29", "--block-size=200K"}, &run_settings::block_size, 204800},
      {{"-y"}, &run_settings::fuzzy_basis, 1},
      {{"--copy-dest=a", "--copy-dest=b", "-yy"}, &run_settings::fuzzy_basis, 3},
      {{"-z"}, &run_settings::do_compression, 1},
      {{"-zz"}, &run_settings::do_compression, 2},
      {{"--zc=zstd"}, &run_settings::do_compression, 4},
      {{"-z", "--zc=none"}, &run_settings::do_compression, 0},
      {{"--old-compress"}, &run_settings::do_compression, 1},
      {{"--new-compress"}, &run_settings::do_compression, 2},
      {{"-zz", "--no-z"}, &run_settings::do_compression, 0},
      {{"--zl=3"}, &run_settings::do_compression, -1},
      {{"--zl=3"}, &run_settings::compress_level, 3},
      {{"-z", "--zt=-4"}, &run_settings::compress_threads, 0},
      {{"-z", "--compress-threads=16"}, &run_settings::compress_threads, 16},
      {{"-P"}, &run_settings::keep_partial, 1},
      {{"-P"}, &run_settings::do_progress, 1},
      {{"--partial-dir=pd"}, &run_settings::keep_partial, 1},
      {{"--inplace", "--partial"}, &run_settings::keep_partial, 0},
      {{"--delay-updates"}, &run_settings::keep_partial, 1},
      {{"--delay-symlinks"}, &run_settings::delay_symlinks, 1},
      {{"-m"}, &run_settings::prune_empty_dirs, 1},
      {{"-ii"}, &run_settings::itemize_changes, 2},
      {{"-i", "--no-i"}, &run_settings::itemize_changes, 0},
      {{"--bwlimit=100"}, &run_settings::bwlimit, 100},
      {{"--bwlimit=1M"}, &run_settings::bwlimit, 1024},
      {{"--bwlimit=1000b"}, &run_settings::bwlimit, 1},
      {{"--bwlimit=0"}, &run_settings::bwlimit, 0},
      {{"--bwlimit=100", "--no-bwlimit"}, &run_settings::bwlimit, 0},
      {{"-b"}, &run_settings::make_backups, 1},
      {{"--backup-dir=bk"}, &run_settings::make_backups, 1},
      {{"-b"}, &run_settings::omit_dir_times, -1},
      {{"--list-only"}, &run_settings::list_only, 2},
      {{"-0"}, &run_settings::eol_nulls, 1},
      {{"--old-args"}, &run_settings::old_style_args, 1},
      {{"--old-args", "--old-args"}, &run_settings::old_style_args, 2},
      {{"--old-args"}, &run_settings::protect_args, 0},
      {{"--old-args"}, &run_settings::skip_sender_arg_check, 1},
      {{"--no-old-args"}, &run_settings::old_style_args, 0},
      {{"-s"}, &run_settings::protect_args, 1},
      {{"--protect-args"}, &run_settings::protect_args, 1},
      {{"-s", "--no-s"}, &run_settings::protect_args, 0},
      {{"--secluded-args", "--no-protect-args"}, &run_settings::protect_args, 0},
      {{}, &run_settings::protect_args, 0},
      {{"--trust-sender"}, &run_settings::skip_sender_filter_check, 1},
      {{}, &run_settings::skip_sender_filter_check, 0},
      {{"--numeric-ids"}, &run_settings::numeric_ids, 1},
      {{"--usermap=a:b"}, &run_settings::preserve_uid, 1},
      {{"--groupmap=a:b"}, &run_settings::preserve_gid, 1},
      {{"--chown=:staff"}, &run_settings::preserve_uid, 0},
      {{"--chown=:staff"}, &run_settings::preserve_gid, 1},
      {{"--chown=root"}, &run_settings::preserve_uid, 1},
      {{"--timeout=30"}, &run_settings::io_timeout, 30},
      {{"--timeout=30", "--no-timeout"}, &run_settings::io_timeout, 0},
      {{"--contimeout=9"}, &run_settings::connect_timeout, 9},
      {{"--fsync"}, &run_settings::do_fsync, 1},
      {{"-4"}, &run_settings::default_af_hint, AF_HINT_INET},
      {{"--ipv6"}, &run_settings::default_af_hint, AF_HINT_INET6},
      {{"-8"}, &run_settings::eight_bit_output, 1},
      {{"-8", "--no-8"}, &run_settings::eight_bit_output, 0},
      {{"--mkpath"}, &run_settings::mkpath, 1},
      {{"--qsort"}, &run_settings::use_qsort, 1},
      {{"--port=8730"}, &run_settings::korvo_port, 8730},
      {{"--blocking-io"}, &run_settings::blocking_io, 1},
      {{"--no-blocking-io"}, &run_settings::blocking_io, 0},
      {{}, &run_settings::blocking_io, -1},
      {{"--protocol=30"}, &run_settings::protocol_version, 30},
      {{"--checksum-seed=42"}, &run_settings::checksum_seed, 42},
      {{"--stats"}, &run_settings::do_stats, 1},
      {{"--no-iconv"}, &run_settings::verbose, 0},
      // Short options in one cluster, and an argument glued to its option.
      {{"-avzP"}, &run_settings::do_compression, 1},
      {{"-rlptn"}, &run_settings::dry_run, 1},
      {{"-B4096"}, &run_settings::block_size, 4096},
      {{"-e", "ssh -p 22", "-r"}, &run_settings::recurse, 2},
  };
  // Each case starts from a clean state, so its expectation depends only on its own words.
  for (const auto& c : cases) {
    clean_state();
    // -r makes the deletion options valid; the recursion cases go without it.
    std::vector<std::string> args;
    // The -r is left out only for the recurse, xfer_dirs and relative_paths cases. Those cases
    // spell out exactly which of -r, -d and -R they give.
    if (c.field != &run_settings::recurse && c.field != &run_settings::xfer_dirs &&
        c.field != &run_settings::relative_paths)
      args.push_back("-r");
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("src");
    args.push_back("dest");
    parse_result r = parse(args);
    // Joins the full word list with spaces, so a failing case names its whole command line in the
    // trace.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    // An ASSERT returns from the test body, so the first case that fails to parse also stops every
    // later case.
    ASSERT_TRUE(r.ok) << r.error;
    // Reads the chosen member of the global settings through the member pointer.
    EXPECT_EQ(settings.*(c.field), c.expected);
  }
}

// Size suffixes count in powers of 1024. 1.5M is 1.5 × 1048576 = 1572864, and 1M+1 is 1048577. The
// _arg texts hold these resolved byte counts, not the typed words.
TEST_F(options_test, texts_sizes_and_lists_are_stored) {
  ASSERT_TRUE(parse({"--max-size=1.5M", "--min-size=1M+1", "--bwlimit=1M", "-r", "a", "b"}).ok);
  EXPECT_EQ(settings.max_size, 1572864);
  EXPECT_STREQ(settings.max_size_arg, "1572864");
  EXPECT_EQ(settings.min_size, 1048577);
  EXPECT_STREQ(settings.min_size_arg, "1048577");
  EXPECT_STREQ(settings.bwlimit_arg, "1048576");
  // For a 1M limit the write maximum is 1024 × 128 = 131072 bytes.
  EXPECT_EQ(settings.bwlimit_writemax, 1024 * 128);

  clean_state();
  // 600 bytes rounds up to 1 unit of 1024. The write maximum is then 512, which is the smallest
  // --bwlimit the failure table allows.
  ASSERT_TRUE(parse({"--bwlimit=600b", "a", "b"}).ok);
  EXPECT_EQ(settings.bwlimit, 1);
  EXPECT_EQ(settings.bwlimit_writemax, 512);

  clean_state();
  // -M takes its argument glued to the letter. Both spellings add to one list, in command-line
  // order.
  ASSERT_TRUE(parse({"-M--fsync", "--remote-option=-v", "a", "b"}).ok);
  EXPECT_EQ(settings.remote_options, (std::vector<std::string>{"--fsync", "-v"}));

  clean_state();
  // A --chown user and group become the catch-all maps "*:alice" and "*:staff", so --chown is
  // stored as --usermap and --groupmap.
  ASSERT_TRUE(parse({"--chown=alice:staff", "a", "b"}).ok);
  EXPECT_STREQ(settings.usermap, "*:alice");
  EXPECT_STREQ(settings.groupmap, "*:staff");

  clean_state();
  // --chmod is collected rather than replaced, in the glued and the separate spellings alike.
  ASSERT_TRUE(parse({"--chmod=u+x", "--chmod", "Dg-w", "a", "b"}).ok);
  EXPECT_EQ(settings.chmod_args, (std::vector<std::string>{"u+x", "Dg-w"}));

  clean_state();
  option_hooks.parse_priority = [](const char*) { return true; };
  // --no-nice drops the earlier "10", so only the text given after it remains.
  ASSERT_TRUE(parse({"--nice=10", "--no-nice", "--nice=remote:idle", "a", "b"}).ok);
  EXPECT_EQ(settings.nice_args, (std::vector<std::string>{"remote:idle"}));

  clean_state();
  // Each --link-dest adds one basis directory in order, and index 1 holds the second. With a kind
  // in force, alt_dest_opt(0) names the option of that kind.
  ASSERT_TRUE(parse({"--link-dest=a", "--link-dest=b", "x", "y"}).ok);
  EXPECT_EQ(settings.basis_dir_count, 2);
  EXPECT_EQ(settings.basis_dir_kind, BASIS_DIR_LINK);
  EXPECT_STREQ(settings.basis_dir[1], "b");
  EXPECT_STREQ(alt_dest_opt(0), "--link-dest");

  clean_state();
  // --log-format writes the same setting as --out-format, so the later "%i" wins.
  ASSERT_TRUE(parse({"--out-format=%n", "--log-format=%i", "a", "b"}).ok);
  EXPECT_STREQ(settings.out_format, "%i");
}

TEST_F(options_test, filter_options_build_rule_texts_in_order) {
  // The rule file mixes comment lines starting with "#" and ";", a blank line, a CRLF ending, a
  // lone CR ending, a lone "!" and a final line with no newline.
  std::string rules = tmp / "rules";
  test_support::write_file(rules, "# comment\n; comment\n\n*.o\r\n+ keep\r- drop\n!\nlast");
  std::string nul_rules = tmp / "zero_separated";
  // The length 10 keeps the embedded NUL bytes, which a C-string constructor would cut off at the
  // first NUL.
  test_support::write_file(nul_rules, std::string("a b\0\0c\nd\0", 10));
  // -0 comes after the first two rule files, so only the last rule file is read with NUL
  // separators.
  ASSERT_TRUE(parse({"-F", "--exclude=*.tmp", "--include", "+ x", "-F", "-F", "--filter=merge .m",
                     "-f", ":n- .p", "--exclude-from=" + rules, "--include-from", rules,
                     "--include=!x", "-0", "--exclude-from=" + nul_rules, "-C", "--old-dirs", "a",
                     "b"})
                  .ok)
      << option_state.err_buf;
  const std::vector<std::string> expected = {
      ": /.korvo-filter", "- *.tmp", "+ x", "- .korvo-filter", "merge .m", ":n- .p",
      "- *.o", "+ keep", "- drop", "!", "- last",
      "+ *.o", "+ keep", "- drop", "!", "+ last",
      "+ !x",
      "- a b", "- c\nd",
      "- /*/*"};
  // -C sets cvs_exclude but adds no text to filter_rule_args.
  EXPECT_EQ(settings.filter_rule_args, expected);
  EXPECT_EQ(settings.cvs_exclude, 1);
}

// With backups and --delete, files carrying the backup suffix get a protect rule ("P *.old"), so a
// deleting pass keeps them.
TEST_F(options_test, backups_with_deletion_protect_backup_files) {
  ASSERT_TRUE(parse({"-b", "--suffix=.old", "-r", "--delete", "a", "b"}).ok);
  EXPECT_EQ(settings.filter_rule_args, (std::vector<std::string>{"P *.old"}));
  clean_state();
  // --delete-excluded drops that protect rule.
  ASSERT_TRUE(parse({"-b", "-r", "--delete", "--delete-excluded", "a", "b"}).ok);
  EXPECT_TRUE(settings.filter_rule_args.empty());
  clean_state();
  // A --backup-dir also needs no protect rule. "././bk" is cleaned to "bk/", which is 3 bytes, and
  // the remainder is the buffer size minus those 3 bytes. With a backup directory the suffix
  // defaults to empty.
  ASSERT_TRUE(parse({"--backup-dir=././bk", "-r", "--delete", "a", "b"}).ok);
  EXPECT_TRUE(settings.filter_rule_args.empty());
  EXPECT_STREQ(settings.backup_dir, "bk/");
  EXPECT_EQ(settings.backup_dir_len, 3);
  EXPECT_EQ(settings.backup_dir_remainder, BACKUP_DIR_BUF_SIZE - 3);
  EXPECT_STREQ(settings.backup_suffix, "");
  clean_state();
  // A backup directory of "." is the destination itself, so it is dropped: backup_dir becomes null
  // and its length -1. The "~" suffix keeps this from failing as an empty suffix would.
  ASSERT_TRUE(parse({"--backup-dir=.", "--suffix=~", "a", "b"}).ok);
  EXPECT_EQ(settings.backup_dir, nullptr);
  EXPECT_EQ(settings.backup_dir_len, -1);
}

TEST_F(options_test, rule_file_lines_too_long_are_dropped) {
  std::string rules = tmp / "long";
  // The 6000-byte line is longer than a rule line may be, so it is dropped. The shorter line after
  // it is still read.
  test_support::write_file(rules, std::string(6000, 'x') + "\nshort\n");
  ASSERT_TRUE(parse({"-q", "--exclude-from=" + rules, "a", "b"}).ok);
  EXPECT_EQ(settings.filter_rule_args, (std::vector<std::string>{"- short"}));
}

// ---- conflicts and bad values ---------------------------------------------------------------

struct failure_case {
  std::vector<std::string> args;
  const char* message;
};

// Each case must fail with exactly this text. Some cases show aliases: --time-limit is reported as
// --stop-after, --write-devices as --inplace and --remove-sent-files under its own name. Limits
// include --bwlimit (minimum 512), --max-alloc (minimum 1.00Mi) and a batch name of at most 256
// characters. A leading "+" is invalid in --max-size, although --min-size accepts "1M+1".
TEST_F(options_test, conflicts_and_bad_values_fail_with_their_messages) {
  const failure_case cases[] = {
      {{"--stderr="}, "--stderr mode \"\" is not one of errors, all, or client\n"},
      {{"--stderr=x"}, "--stderr mode \"x\" is not one of errors, all, or client\n"},
      {{"--bwlimit=100b"}, "--bwlimit=100b is too small (min: 512 or 0 for unlimited)\n"},
      {{"--block-size=200K"}, "--block-size=200K is too large (max: 128Ki)\n"},
      {{"--max-alloc=1000"}, "--max-alloc=1000 is too small (min: 1.00Mi or 0 for unlimited)\n"},
      {{"--max-size=+1"}, "--max-size=+1 is invalid\n"},
      {{"--max-size=1X"}, "--max-size=1X is invalid\n"},
      {{"--min-size=9000000P"}, "--min-size=9000000P is too large\n"},
      {{"-A"}, "ACLs are not supported on this client\n"},
      {{"-X"}, "extended attributes are not supported on this client\n"},
      {{"--fake-super"}, "--fake-super requires an korvo with extended attributes enabled\n"},
      {{"-N"}, "This korvo does not support --crtimes (-N)\n"},
      {{"--preallocate"}, "preallocation is not supported on this Client\n"},
      {{"--iconv=utf8"}, "This korvo does not support --iconv\n"},
      {{"--old-args", "-s"}, "--secluded-args conflicts with --old-args.\n"},
      {{"--compare-dest=a", "--link-dest=b"},
       "ERROR: the --link-dest option conflicts with the --compare-dest option\n"},
      {{"--usermap=a", "--usermap=b"}, "You can only specify --usermap once.\n"},
      {{"--chown=u", "--usermap=b"}, "--usermap conflicts with prior --chown.\n"},
      {{"--groupmap=a", "--groupmap=b"}, "You can only specify --groupmap once.\n"},
      {{"--chown=:staff", "--groupmap=x"}, "--groupmap conflicts with prior --chown.\n"},
      {{"--chown=a", "--chown=b"}, "You can only specify a user-affecting --chown once.\n"},
      {{"--usermap=x", "--chown=b"}, "--chown conflicts with prior --usermap.\n"},
      {{"--chown=:g", "--chown=:h"}, "You can only specify a group-affecting --chown once.\n"},
      {{"--groupmap=x", "--chown=:h"}, "--chown conflicts with prior --groupmap.\n"},
      {{"--stop-after=0"}, "invalid --stop-after value: 0\n"},
      {{"--time-limit=x"}, "invalid --stop-after value: x\n"},
      {{"--stop-after=99999999999"}, "invalid --stop-after value: 99999999999\n"},
      {{"--stop-at=2001-01-01T00:00"}, "--stop-at time is not in the future: 2001-01-01T00:00\n"},
      {{"--stop-at=T5"}, "invalid --stop-at format: T5\n"},
      {{"--stop-at=1-2-3-4"}, "invalid --stop-at format: 1-2-3-4\n"},
      {{"-M", "x"}, "Remote option must start with a dash: x\n"},
      {{"--outbuf=X"}, "Invalid --outbuf setting -- specify N, L, or B.\n"},
      {{"--write-batch=a", "--read-batch=b"}, "--write-batch and --read-batch can not be used together\n"},
      {{"--read-batch=b", "--files-from=x"}, "--read-batch cannot be used with --files-from\n"},
      {{"--read-batch=b", "--remove-source-files"},
       "--read-batch cannot be used with --remove-source-files\n"},
      {{"--read-batch=b", "--remove-sent-files"}, "--read-batch cannot be used with --remove-sent-files\n"},
      {{"--delay-symlinks", "--remove-source-files"},
       "--delay-symlinks cannot be used with --remove-source-files\n"},
      {{"--delay-symlinks", "-H"}, "--delay-symlinks cannot be used with --hard-links\n"},
      {{"--delay-symlinks", "--copy-dest=x"}, "--delay-symlinks cannot be used with --copy-dest\n"},
      {{"--write-batch=" + std::string(257, 'b')}, "the batch-file name must be 256 characters or less.\n"},
      {{"--temp-dir=" + std::string(1014, 't')}, "the --temp-dir path is WAY too long.\n"},
      {{"--delete"}, "--delete does not work without --recursive (-r) or --dirs (-d).\n"},
      {{"-r", "--delete-before", "--delete-after"}, "You may not combine multiple --delete-WHEN options.\n"},
      {{"-r", "--del", "--delete-before"}, "You may not combine multiple --delete-WHEN options.\n"},
      {{"--confine-root=rel"}, "--confine-root must be an absolute path\n"},
      {{"--confine-root=/x", "--insecure-links"}, "--insecure-links cannot be combined with --confine-root\n"},
      {{"--suffix=a/b"}, "--suffix cannot contain slashes: a/b\n"},
      {{"--backup-dir=./."}, "--suffix cannot be empty when --backup-dir is the same as the dest dir\n"},
      {{"-b", "--suffix="}, "--suffix cannot be empty without a --backup-dir\n"},
      {{"--backup-dir=" + std::string(897, 'd')}, "the --backup-dir path is WAY too long.\n"},
      {{"--append", "-W"}, "--append cannot be used with --whole-file\n"},
      {{"--append", "--partial-dir=p"}, "--append cannot be used with --partial-dir\n"},
      {{"--inplace", "--delay-updates"}, "--inplace cannot be used with --delay-updates\n"},
      {{"--write-devices", "--partial-dir=p"}, "--inplace cannot be used with --partial-dir\n"},
      {{"--files-from=x:-"}, "Invalid --files-from remote filename\n"},
      {{"--bogus"}, "--bogus: unknown option\n"},
      // The library's own reasons.
      {{"--port=abc"}, "--port=abc: invalid numeric value\n"},
      {{"--dry-run=yes"}, "--dry-run=yes: option does not take an argument\n"},
  };
  // Each case runs from a reset state with the two operands added, so operand counts never cause a
  // failure.
  for (const auto& c : cases) {
    clean_state();
    std::vector<std::string> args = c.args;
    args.push_back("src");
    args.push_back("dest");
    SCOPED_TRACE(c.args[0]);
    parse_result r = parse(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
}

// Options may follow the operands. A value-taking option in last place has nothing to take, so the
// parse fails.
TEST_F(options_test, a_missing_option_argument_fails) {
  parse_result r = parse({"a", "b", "--rsh"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "--rsh: missing argument\n");
}

TEST_F(options_test, a_twenty_first_basis_dir_fails) {
  std::vector<std::string> args;
  // Twenty-one basis directories, one more than the stated limit of 20.
  for (int i = 0; i < 21; i++) args.push_back("--link-dest=d" + std::to_string(i));
  args.push_back("a");
  args.push_back("b");
  parse_result r = parse(args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ERROR: at most 20 --link-dest args may be specified\n");
}

// In server mode the same reasons are worded for the remote side. The library's reason gains the
// prefix "on remote machine: ", a build refusal names "this server", and --files-from may not name
// a host.
TEST_F(options_test, server_errors_name_the_remote_machine_and_the_server) {
  parse_result r = parse({"--server", "--bogus", "."});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "on remote machine: --bogus: unknown option\n");
  clean_state();
  r = parse({"--server", "-A", "."});
  EXPECT_EQ(r.error, "ACLs are not supported on this server\n");
  clean_state();
  r = parse({"--server", "--iconv=x", "."});
  EXPECT_EQ(r.error, "The server does not support --iconv\n");
  clean_state();
  r = parse({"--server", "--files-from=host:list", "."});
  EXPECT_EQ(r.error, "The --files-from sent to the server cannot specify a host.\n");
}

// ---- automatic values -------------------------------------------------------------------------

TEST_F(options_test, list_only_and_directory_transfer_are_settled) {
  // A single operand is a listing: list_only and xfer_dirs both become 1. Two operands set
  // neither, and a --read-batch with one operand is not a listing. An explicit --list-only stores
  // 2.
  parse_result r = parse({"src"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(settings.list_only, 1);
  EXPECT_EQ(settings.xfer_dirs, 1);
  EXPECT_EQ(r.args, (std::vector<std::string>{"src"}));
  clean_state();
  r = parse({"src", "dest"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(settings.list_only, 0);
  EXPECT_EQ(settings.xfer_dirs, 0);
  clean_state();
  ASSERT_TRUE(parse({"--read-batch=x", "dest"}).ok);
  EXPECT_EQ(settings.list_only, 0);
  clean_state();
  ASSERT_TRUE(parse({"--list-only", "a", "b"}).ok);
  EXPECT_EQ(settings.list_only, 2);
}

TEST_F(options_test, files_from_settles_relative_paths_and_opens_the_list) {
  std::string list = tmp / "list";
  test_support::write_file(list, "x\n");
  // With --files-from, a recursion implied by -a drops to 0. Directory transfer and relative paths
  // are then turned on.
  ASSERT_TRUE(parse({"-a", "--files-from=" + list, "src", "dest"}).ok);
  EXPECT_EQ(settings.recurse, 0);  // implied by -a, dropped by --files-from
  EXPECT_EQ(settings.xfer_dirs, 1);
  EXPECT_EQ(settings.relative_paths, 1);
  // The list file is opened during the parse, so the test closes the descriptor itself.
  EXPECT_GE(settings.files_from_fd, 0);
  sys::close(settings.files_from_fd);

  clean_state();
  // An explicit -r stores 2 and survives --files-from.
  ASSERT_TRUE(parse({"-r", "--files-from=" + list, "src", "dest"}).ok);
  EXPECT_EQ(settings.recurse, 2);
  sys::close(settings.files_from_fd);

  clean_state();
  // "-" means standard input, descriptor 0, which the test does not close.
  ASSERT_TRUE(parse({"--files-from=-", "src", "dest"}).ok);
  EXPECT_EQ(settings.files_from_fd, 0);

  clean_state();
  // "host:path" is split at the colon into a host and a path, and the sender argument check is
  // then skipped.
  ASSERT_TRUE(parse({"--files-from=user@host:lists/a", "src", "dest"}).ok);
  EXPECT_STREQ(settings.files_from_host, "user@host");
  EXPECT_EQ(settings.files_from_host_set, 1);
  EXPECT_STREQ(settings.files_from_path, "lists/a");
  EXPECT_EQ(settings.skip_sender_arg_check, 1);

  clean_state();
  // The URL form takes the host from inside the brackets and the port after them. The module path
  // keeps its leading module name.
  ASSERT_TRUE(parse({"--files-from=KORVO://[::1]:8730/mod/list", "src", "dest"}).ok);
  EXPECT_STREQ(settings.files_from_host, "::1");
  EXPECT_STREQ(settings.files_from_path, "mod/list");
  EXPECT_EQ(settings.files_from_port, 8730);

  clean_state();
  // The "host::path" form carries no port, which is recorded as -1.
  ASSERT_TRUE(parse({"--files-from=host::mod/list", "src", "dest"}).ok);
  EXPECT_EQ(settings.files_from_port, -1);

  clean_state();
  parse_result r = parse({"--files-from=" + tmp / "missing", "src", "dest"});
  EXPECT_FALSE(r.ok);
  // The open error ends with the system's reason, so rfind at position 0 checks only the fixed
  // prefix.
  EXPECT_EQ(r.error.rfind("failed to open files-from file " + tmp / "missing" + ": ", 0), 0u) << r.error;
}

TEST_F(options_test, environment_settles_argument_handling_and_limits) {
  // KORVO_OLD_ARGS alone turns on old-style arguments, which leaves protect_args off.
  sys::setenv("KORVO_OLD_ARGS", "1");
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.old_style_args, 1);
  EXPECT_EQ(settings.protect_args, 0);

  clean_state();
  sys::setenv("KORVO_OLD_ARGS", "1");
  // An explicit -s in the words overrides the environment's choice.
  ASSERT_TRUE(parse({"-s", "a", "b"}).ok);  // -s wins over the environment
  EXPECT_EQ(settings.old_style_args, 0);
  EXPECT_EQ(settings.protect_args, 1);

  clean_state();
  sys::setenv("KORVO_PROTECT_ARGS", "1");
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.protect_args, 1);

  clean_state();
  sys::setenv("KORVO_PROTECT_ARGS", "0");
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.protect_args, 0);

  clean_state();
  // With KORVO_PROTECT_ARGS set to "1" a client protects its arguments, while "0" leaves them
  // unprotected. A --server parse ignores the variable.
  sys::setenv("KORVO_PROTECT_ARGS", "1");
  ASSERT_TRUE(parse({"--server", "."}).ok);
  EXPECT_EQ(settings.protect_args, 0);  // a server does not consult it

  clean_state();
  // KORVO_MAX_ALLOC supplies a default of 2 × 1048576 bytes.
  sys::setenv("KORVO_MAX_ALLOC", "2M");
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.max_alloc, 2 * 1048576);

  clean_state();
  sys::setenv("KORVO_MAX_ALLOC", "2M");
  // An explicit --max-alloc=0 overrides the environment and means unlimited, stored as INT64_MAX.
  ASSERT_TRUE(parse({"--max-alloc=0", "a", "b"}).ok);
  EXPECT_EQ(settings.max_alloc, INT64_MAX);

  clean_state();
  sys::setenv("KORVO_MAX_ALLOC", "1k");
  // A value taken from the environment is checked and reported as if it had been given as
  // --max-alloc.
  parse_result r = parse({"a", "b"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "--max-alloc=1k is too small (min: 1.00Mi or 0 for unlimited)\n");

  clean_state();
  // KORVO_PARTIAL_DIR applies only when --partial is given. Without it, partial_dir stays null.
  sys::setenv("KORVO_PARTIAL_DIR", ".part");
  ASSERT_TRUE(parse({"--partial", "a", "b"}).ok);
  EXPECT_STREQ(settings.partial_dir, ".part");
  clean_state();
  sys::setenv("KORVO_PARTIAL_DIR", ".part");
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.partial_dir, nullptr);
}

TEST_F(options_test, partial_dir_is_cleaned_and_dropped_when_empty) {
  // The directory is cleaned: "a/.." cancels out and "./" and the trailing slash go, which leaves
  // "b".
  ASSERT_TRUE(parse({"--partial-dir=a/../b/./", "a", "b"}).ok);
  EXPECT_STREQ(settings.partial_dir, "b");
  clean_state();
  // A directory that cleans to nothing is dropped, but partial keeping stays on.
  ASSERT_TRUE(parse({"--partial-dir=.", "a", "b"}).ok);
  EXPECT_EQ(settings.partial_dir, nullptr);
  EXPECT_EQ(settings.keep_partial, 1);
  clean_state();
  // --delay-updates without a directory gets a default one.
  ASSERT_TRUE(parse({"--delay-updates", "a", "b"}).ok);
  EXPECT_STREQ(settings.partial_dir, ".~tmp~");
}

TEST_F(options_test, output_levels_follow_verbosity_and_options) {
  // Defaults with no verbosity: nonregular-file messages are on and name messages are off.
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(levels.info[INFO_NONREG], 1);
  EXPECT_EQ(levels.info[INFO_NAME], 0);

  clean_state();
  // An explicit flist0 survives the later -vv, while -vv raises the name level to 2. Explicit
  // words therefore win regardless of order.
  ASSERT_TRUE(parse({"--info=flist0", "-vv", "a", "b"}).ok);
  EXPECT_EQ(levels.info[INFO_FLIST], 0);
  EXPECT_EQ(levels.info[INFO_NAME], 2);

  clean_state();
  // --stats gives level 2, and -vv raises it to 3.
  ASSERT_TRUE(parse({"--stats", "a", "b"}).ok);
  EXPECT_EQ(levels.info[INFO_STATS], 2);
  clean_state();
  ASSERT_TRUE(parse({"--stats", "-vv", "a", "b"}).ok);
  EXPECT_EQ(levels.info[INFO_STATS], 3);

  clean_state();
  // --progress also raises the flist and name levels. It supplies the output format "%n%L" and
  // logs before each transfer.
  ASSERT_TRUE(parse({"--progress", "a", "b"}).ok);
  EXPECT_EQ(levels.info[INFO_PROGRESS], 1);
  EXPECT_EQ(levels.info[INFO_FLIST], 2);
  EXPECT_EQ(levels.info[INFO_NAME], 1);
  EXPECT_STREQ(settings.out_format, "%n%L");
  EXPECT_EQ(settings.log_before_transfer, 1);

  clean_state();
  // An explicit progress0 outweighs the progress that -P implies. all2 sets each debug word, hlink
  // among them, to level 2.
  ASSERT_TRUE(parse({"--debug=all2", "--info=progress0", "-P", "a", "b"}).ok);
  EXPECT_EQ(levels.debug[DEBUG_HLINK], 2);
  EXPECT_EQ(levels.info[INFO_PROGRESS], 0);  // an explicit word beats the implied one
}

TEST_F(options_test, output_formats_record_itemizing) {
  // Each -i raises the itemize count, which the format's has_i level follows. The implied format
  // is "%i %n%L".
  ASSERT_TRUE(parse({"-ii", "a", "b"}).ok);
  EXPECT_STREQ(settings.out_format, "%i %n%L");
  EXPECT_EQ(logs.stdout_format_has_i, 2);
  EXPECT_TRUE(logs.stdout_format_has_o);
  EXPECT_EQ(settings.log_before_transfer, 1);

  clean_state();
  // A "%o" format marks operations as shown. Without "%i", logging before the transfer stays off.
  ASSERT_TRUE(parse({"--out-format=%o %b", "a", "b"}).ok);
  EXPECT_EQ(logs.stdout_format_has_i, 0);
  EXPECT_TRUE(logs.stdout_format_has_o);
  EXPECT_EQ(settings.log_before_transfer, 0);
  EXPECT_EQ(settings.out_format_shows_ops, 1);

  clean_state();
  ASSERT_TRUE(parse({"--out-format=%n", "a", "b"}).ok);
  EXPECT_EQ(settings.out_format_shows_ops, 0);

  clean_state();
  // On a server, "%i%I" still counts as itemizing at level 2, yet logging before the transfer
  // stays off.
  ASSERT_TRUE(parse({"--server", "--log-format=%i%I", "."}).ok);
  EXPECT_EQ(logs.stdout_format_has_i, 2);
  EXPECT_EQ(settings.log_before_transfer, 0);

  clean_state();
  std::string log = tmp / "log";
  // A log file gets the default format "%i %n%L" and is created by the parse.
  ASSERT_TRUE(parse({"--log-file=" + log, "a", "b"}).ok);
  EXPECT_STREQ(settings.log_file_format, "%i %n%L");
  EXPECT_EQ(logs.logfile_format_has_i, 1);
  EXPECT_TRUE(test_support::exists(log));
  clean_state();
  // A --log-file-format without --log-file leaves no log format.
  ASSERT_TRUE(parse({"--log-file-format=%n", "a", "b"}).ok);
  EXPECT_EQ(settings.log_file_format, nullptr);
}

TEST_F(options_test, trust_flags_are_settled) {
  // A server skips both sender checks, and a batch read skips the filter check. A plain client
  // keeps the argument check.
  ASSERT_TRUE(parse({"--server", "."}).ok);
  EXPECT_EQ(settings.skip_sender_arg_check, 1);
  EXPECT_EQ(settings.skip_sender_filter_check, 1);
  clean_state();
  ASSERT_TRUE(parse({"--read-batch=x", "d"}).ok);
  EXPECT_EQ(settings.skip_sender_filter_check, 1);
  clean_state();
  ASSERT_TRUE(parse({"a", "b"}).ok);
  EXPECT_EQ(settings.skip_sender_arg_check, 0);
}

TEST_F(options_test, server_and_sender_roles) {
  // The server form parses both operands without treating them as a listing. startup_phase 0 means
  // the arguments were complete.
  parse_result r = parse({"--server", "--sender", "-vv", "-r", ".", "src/"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(role.am_server, 1);
  EXPECT_EQ(role.am_sender, 1);
  EXPECT_EQ(settings.verbose, 2);
  EXPECT_EQ(settings.list_only, 0);
  EXPECT_EQ(r.args, (std::vector<std::string>{".", "src/"}));
  EXPECT_EQ(role.startup_phase, 0);

  // Options before --server are read once, not twice.
  clean_state();
  // The parse restarts at --server, yet the -v before it still counts only once.
  ASSERT_TRUE(parse({"-v", "--usermap=a:b", "--server", "."}).ok);
  EXPECT_EQ(settings.verbose, 1);

  // --append counts on a server.
  clean_state();
  // On a server each --append counts, so two give 2, while on a client a repeat stays at 1.
  ASSERT_TRUE(parse({"--server", "--append", "--append", "."}).ok);
  EXPECT_EQ(settings.append_mode, 2);

  // Batch options sent to a server are dropped.
  clean_state();
  // Batch options arriving at a server leave no batch state.
  ASSERT_TRUE(parse({"--server", "-q", "--write-batch=x", "."}).ok);
  EXPECT_EQ(settings.write_batch, 0);
  EXPECT_EQ(settings.batch_name, nullptr);

  // Unknown output words are ignored by a server.
  clean_state();
  // A server skips unknown --info words and still applies the known ones.
  ASSERT_TRUE(parse({"--server", "--info=bogus,name2", "."}).ok);
  EXPECT_EQ(levels.info[INFO_NAME], 2);
}

TEST_F(options_test, protected_arguments_on_a_server) {
  // -s on a server means the real arguments arrive later, which startup_phase 1 records.
  parse_result r = parse({"--server", "-s", "."});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(settings.protect_args, 1);
  EXPECT_EQ(role.startup_phase, 1);  // the real arguments come later

  // Without a reset, the second parse simulates the follow-up stage: protect_args is 2, and the
  // delivered words are parsed normally.
  settings.protect_args = 2;
  r = parse({"--server", "-s", "-r", "src"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(settings.protect_args, 2);
  EXPECT_EQ(settings.recurse, 2);
  EXPECT_EQ(r.args, (std::vector<std::string>{"src"}));
}

TEST_F(options_test, daemon_mode_parses_its_own_table) {
  // The daemon table has its own meanings for the same letters. -M collects into dparams alongside
  // --dparam, and --bwlimit sets daemon_bwlimit.
  parse_result r = parse({"--daemon", "--no-detach", "--port=8730", "--config=/etc/k.conf",
                          "-M", "motd file=/m", "--dparam=x=y", "-vv", "--bwlimit=100", "-6"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(role.am_daemon, 1);
  // After switching tables, daemon_requested reads 0 and am_daemon records daemon mode. No
  // operands remain.
  EXPECT_EQ(settings.daemon_requested, 0);
  EXPECT_EQ(settings.daemon_stay_attached, 1);
  EXPECT_EQ(settings.korvo_port, 8730);
  EXPECT_STREQ(settings.config_file, "/etc/k.conf");
  EXPECT_EQ(settings.dparams, (std::vector<std::string>{"motd file=/m", "x=y"}));
  EXPECT_EQ(settings.verbose, 2);
  EXPECT_EQ(settings.daemon_bwlimit, 100);
  EXPECT_EQ(settings.default_af_hint, AF_HINT_INET6);
  EXPECT_EQ(settings.protect_args, 0);
  EXPECT_TRUE(r.args.empty());

  // Options before --daemon are read once, in the daemon table.
  clean_state();
  // The -v before --daemon is counted once, within the daemon table. --detach clears
  // stay_attached.
  r = parse({"-v", "--daemon", "--detach"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(settings.verbose, 1);
  EXPECT_EQ(settings.daemon_stay_attached, 0);

  clean_state();
  // The --temp-dir length check also holds in daemon mode.
  r = parse({"--daemon", "--temp-dir=" + std::string(1014, 't')});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the --temp-dir path is WAY too long.\n");

  // A daemon connection cannot switch to daemon mode again.
  clean_state();
  // Marks a daemon connection, in which a client's --daemon is refused.
  role.am_daemon = 1;
  r = parse({"--server", "--daemon", "."});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Attempt to hack korvo thwarted!\n");
}

TEST_F(options_test, self_aliases_keep_daemon_and_server_meaning) {
  // The aliases registered for "daemon" and "server" expand to themselves.
  parse_result r = parse({"--daemon", "--port=1"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(role.am_daemon, 1);
}

TEST_F(options_test, argc_zero_fails) {
  // argc 0 with only the null terminator fails with its own message.
  int argc = 0;
  const char* none[] = {nullptr};
  const char** av = none;
  EXPECT_FALSE(parse_arguments(&argc, &av));
  EXPECT_STREQ(option_state.err_buf, "argc is zero!\n");
}

TEST_F(options_test, print_parse_failure_fills_an_empty_buffer) {
  // With the buffer emptied, print_parse_failure fills in a generic reason before reporting.
  option_state.err_buf[0] = '\0';
  print_parse_failure();
  EXPECT_STREQ(option_state.err_buf,
               "Error parsing options: option may be supported on client but not on server?\n");
}

// ---- refusals --------------------------------------------------------------------------------

const char* refused_words = nullptr;
// Returns the shared refused_words for any module index, so each case sets one global.
const char* module_refusals(int) { return refused_words; }

struct refusal_case {
  const char* words;
  std::vector<std::string> args;
  // A null message marks a case that must parse.
  const char* message;  // null: accepted
};

// A daemon connection parses the client's --server words against the module's refuse list. A plain
// --delete is refused only when both delete-before and delete-during are refused, and is then
// named --delete-before. "a" refuses each part of -a and reports the first part. -P is refused
// through partial or progress, and --zl and --append through compress and inplace. Some options
// stay refused even with an empty list: "!" re-allows --copy-devices but not --log-file.
TEST_F(options_test, daemon_module_refusals) {
  const refusal_case cases[] = {
      {"delete", {"-r", "--delete-after"}, "The server is configured to refuse --delete\n"},
      {"delete", {"-r", "--delete-missing-args"}, "The server is configured to refuse --delete\n"},
      {"delete-during", {"-r", "--del"}, "The server is configured to refuse --del\n"},
      {"delete-before delete-during", {"-r", "--delete"},
       "The server is configured to refuse --delete-before\n"},
      {"delete-before", {"-r", "--delete"}, nullptr},
      {"*", {"-v"}, "The server is configured to refuse --verbose (-v)\n"},
      {"*", {"-n", "-e", "x", "-s", "-0", "--sender", "--checksum-seed=1", "--log-format=%i"},
       nullptr},
      {"a", {"-a"}, "The server is configured to refuse --recursive (-r)\n"},
      {"a", {"-D"}, "The server is configured to refuse -D\n"},
      {"t", {"-a"}, "The server is configured to refuse --times (-t)\n"},
      {"compress", {"-z"}, "The server is configured to refuse --compress (-z)\n"},
      {"z", {"--zl=3"}, "The server is configured to refuse --compress (-z)\n"},
      {"partial", {"-P"}, "The server is configured to refuse --partial\n"},
      {"progress", {"-P"}, "The server is configured to refuse --progress\n"},
      {"inplace", {"--append"}, "The server is configured to refuse --inplace\n"},
      {"log-format", {"--out-format=%n"}, "The server is configured to refuse --out-format\n"},
      {"zl", {"--compress-level=3"}, "The server is configured to refuse --compress-level\n"},
      {"", {"--copy-devices"}, "The server is configured to refuse --copy-devices\n"},
      {"!copy-devices", {"--copy-devices"}, nullptr},
      {"!log-file", {"--log-file=/x"}, "The server is configured to refuse --log-file\n"},
      {"", {"--insecure-links"}, "The server is configured to refuse --insecure-links\n"},
      {"del*", {"--delete-delay"}, "The server is configured to refuse --delete-delay\n"},
      {"no-*", {"--no-motd"}, "The server is configured to refuse --no-motd\n"},
      {"", {"-N"}, "The server is configured to refuse --crtimes (-N)\n"},
  };
  // The hook is installed here, and again inside the loop, because clean_state replaces it.
  option_hooks.module_refuse_options = module_refusals;
  for (const auto& c : cases) {
    clean_state();
    option_hooks.module_refuse_options = module_refusals;
    refused_words = c.words;
    // Module 0 and am_daemon together put the parse inside a daemon connection.
    option_state.daemon_module = 0;
    role.am_daemon = 1;
    std::vector<std::string> args = {"--server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(".");
    // Names both the refuse words and the first option in the trace.
    SCOPED_TRACE(std::string(c.words) + " / " + c.args[0]);
    parse_result r = parse(args);
    if (c.message) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.message);
    } else {
      EXPECT_TRUE(r.ok) << r.error;
    }
  }
}

TEST_F(options_test, daemon_connection_caps_compression_threads_and_checks_priority) {
  option_state.daemon_module = 0;
  role.am_daemon = 1;
  // A daemon connection lowers a requested 20 compression threads to 8.
  ASSERT_TRUE(parse({"--server", "-z", "--zt=20", "."}).ok);
  EXPECT_EQ(settings.compress_threads, 8);

  clean_state();
  option_state.daemon_module = 0;
  role.am_daemon = 1;
  // A failing priority check leaves its text in the buffer, and the parse reports that text.
  option_hooks.check_daemon_priority = [](char* buf, size_t size) {
    std::snprintf(buf, size, "daemon clients may only request CPU nice 19\n");
    return false;
  };
  option_hooks.parse_priority = [](const char*) { return true; };
  parse_result r = parse({"--server", "--nice=5", "."});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "daemon clients may only request CPU nice 19\n");
}

TEST_F(options_test, batch_modes_settle_with_the_usage_checks) {
  EXPECT_EQ(parse({"--write-batch=b", "--read-batch=c", "a", "b"}).error,
            "--write-batch and --read-batch can not be used together\n");
  // A dry run records nothing.
  clean_state();
  // A dry run turns --write-batch off.
  EXPECT_TRUE(parse({"-n", "--write-batch=b", "a", "b"}).ok);
  EXPECT_EQ(settings.write_batch, 0);
}

TEST_F(options_test, confine_root_is_refused_until_paths_are_confined) {
  // The build ends the process with exit code 4 and this message whenever --confine-root is given.
  EXPECT_EXIT(parse({"-r", "--confine-root=/srv", "a", "b"}), ::testing::ExitedWithCode(4),
              "--confine-root is not supported by this build yet");
}

TEST_F(options_test, hooks_reject_chmod_and_nice_texts) {
  // Both hooks reject a single text each. The error repeats the rejected text in parentheses.
  option_hooks.parse_chmod = [](const char* t) { return std::strcmp(t, "bad") != 0; };
  option_hooks.parse_priority = [](const char* t) { return std::strcmp(t, "20") != 0; };
  parse_result r = parse({"--chmod=bad", "a", "b"});
  EXPECT_EQ(r.error, "Invalid argument passed to --chmod (bad)\n");
  r = parse({"--nice=20", "a", "b"});
  EXPECT_EQ(r.error, "Invalid argument passed to --nice (20)\n");
}

TEST_F(options_test, daemon_filter_rejects_named_files) {
  option_state.daemon_module = 0;
  option_hooks.daemon_filter_active = [] { return true; };
  // Rejects any name containing "secret", so the rule file's own path decides the outcome.
  option_hooks.daemon_filter_excludes = [](const char* name, bool) {
    return std::strstr(name, "secret") != nullptr;
  };
  std::string rules = tmp / "secret";
  test_support::write_file(rules, "x\n");
  parse_result r = parse({"--exclude-from=" + rules, "a", "b"});
  EXPECT_EQ(r.error, "Your options have been rejected by the server.\n");
  // An empty --exclude-from name is rejected with the same message.
  r = parse({"--exclude-from=", "a", "b"});
  EXPECT_EQ(r.error, "Your options have been rejected by the server.\n");
  clean_state();
  option_state.daemon_module = 0;
  option_hooks.daemon_filter_active = [] { return true; };
  // The second hook refuses only directories, and --temp-dir is checked as a directory.
  option_hooks.daemon_filter_excludes = [](const char* name, bool is_dir) {
    return is_dir && std::strstr(name, "secret") != nullptr;
  };
  r = parse({"--temp-dir=/x/secret", "a", "b"});
  EXPECT_EQ(r.error, "Your options have been rejected by the server.\n");
}

// ---- direct exits ----------------------------------------------------------------------------

#if GTEST_HAS_DEATH_TEST
// Help and version texts of a dying child are not wanted in the test log.
void silence_stdout() {
  // Flushing first sends pending output to the real stdout before it is redirected away.
  std::fflush(stdout);
#ifdef _WIN32
  (void)std::freopen("NUL", "w", stdout);
#else
  (void)std::freopen("/dev/null", "w", stdout);
#endif
}

// Expected exit status, and a regular expression that EXPECT_EXIT matches against the child's
// stderr. Parentheses are escaped for that reason.
struct exit_case {
  std::vector<std::string> args;
  int code;
  const char* stderr_pattern;
};

// Each case runs in a child process that must exit with the given code. Help and version exit 0,
// usage and word errors exit 1, unknown algorithm names exit 4 and an unreadable rule file exits
// 11.
TEST_F(options_test, options_that_end_the_process) {
  std::string list = tmp / "list";
  test_support::write_file(list, "x\n");
  const exit_case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--info=help"}, 0, ""},
      {{"--daemon", "--help"}, 0, ""},
      {{"--daemon", "-h"}, 0, ""},
      {{"--info=bogus", "a", "b"}, 1, "Unknown --info item: \"bogus\""},
      {{"--debug=flist,nope3", "a", "b"}, 1, "Unknown --debug item: \"nope\""},
      {{"--info=2", "a", "b"}, 1, "Unknown --info item: \"2\""},
      {{"--sender", "a", "b"}, 1, "Usage: korvo"},
      {{"--files-from=" + list, "a"}, 1, "Usage: korvo"},
      {{"--files-from=" + list, "a", "b", "c"}, 1, "Usage: korvo"},
      {{"--zc=bogus", "a", "b"}, 4, "unknown compress name: bogus"},
      {{"--cc=md5,bogus", "a", "b"}, 4, "unknown checksum name: bogus"},
      {{"--exclude-from=/no/such/file", "a", "b"}, 11, "failed to open exclude file /no/such/file"},
      {{"--include-from=/no/such/file", "a", "b"}, 11, "failed to open include file /no/such/file"},
      {{"--daemon", "--bogus"}, 1, "--bogus: unknown option \\(in daemon mode\\)"},
      {{"--daemon", "--dparam=novalue"}, 1, "--dparam value is missing an '=': novalue"},
      {{"--config=x", "a"}, 1, "Daemon option\\(s\\) used without --daemon"},
      {{"--no-detach", "a"}, 1, "for assistance with daemon mode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(args[0]);
    // The body runs in the child, so the reset happens there too. If parse returns, exit(99) makes
    // that count as a wrong code.
    EXPECT_EXIT(
        {
          clean_state();
          silence_stdout();
          parse(args);
          std::exit(99);
        },
        ::testing::ExitedWithCode(c.code), c.stderr_pattern);
  }
}

// Only "motd file" is known. The parameter "bogus = y" is reported by its name without the spaces,
// and the daemon parse exits with code 1.
TEST_F(options_test, unknown_dparam_names_end_the_daemon_parse) {
  EXPECT_EXIT(
      {
        clean_state();
        option_hooks.daemon_param_known = [](const char* n) { return std::strcmp(n, "motd file") == 0; };
        parse({"--daemon", "-M", "motd file=x", "-M", "bogus = y"});
        std::exit(99);
      },
      ::testing::ExitedWithCode(1), "Unknown parameter \"bogus\"");
}

TEST_F(options_test, munged_link_directory_check_is_fatal_only_when_it_exists) {
  sys::file_stat st;
  // The option counts as fatal only when this directory exists. The test is skipped where the
  // directory is present.
  if (sys::stat("/korvod-munged", &st) == 0) GTEST_SKIP() << "/korvod-munged exists here";
  EXPECT_TRUE(parse({"--munge-links", "a", "b"}).ok);
}

TEST_F(options_test, unknown_alt_dest_kind_is_an_internal_error) {
  // Kinds outside 0-3 end the process with exit code 4.
  EXPECT_EXIT(alt_dest_opt(7), ::testing::ExitedWithCode(4), "Unknown alt_dest_opt type");
}
#endif

}  // namespace
