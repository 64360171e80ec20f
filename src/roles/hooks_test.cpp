// Start-up wiring: the routines lower layers need are installed by the one
// function korvo_main calls, and the record table leaves nothing behind.
#include "src/roles/hooks.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/filelist/flist_record.h"
#include "src/options/options.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/exit.h"
#include "src/util/settings_state.h"

namespace {

// Dirties one field in each of three tables, then checks that one reset clears them all, including
// the hook slots in io_hooks and nego_hooks.
TEST(ProgramHooks, ResetClearsEveryTableAndInstallRestoresTheNeededRoutines) {
  io_hooks.stop_requested = [] {};
  proto.negotiated_protocol = 27;
  settings.recurse = 1;
  reset_process_records();
  EXPECT_EQ(io_hooks.stop_requested, nullptr);
  EXPECT_EQ(nego_hooks.add_partial_dir_rule, nullptr);
  EXPECT_EQ(proto.negotiated_protocol, PROTOCOL_NEWEST);
  EXPECT_EQ(settings.recurse, 0);

  // The reset cleared the hook tables, so install_program_hooks has to refill every slot that
  // lower layers call; each one is checked separately.
  install_program_hooks();
  EXPECT_NE(option_hooks.parse_chmod, nullptr);
  EXPECT_NE(nego_hooks.add_partial_dir_rule, nullptr);
  EXPECT_NE(nego_hooks.settle_compress_level, nullptr);
  EXPECT_NE(nego_hooks.replay_seed, nullptr);
  EXPECT_NE(record_stream.write_bytes, nullptr);
  EXPECT_NE(record_stream.read_bytes, nullptr);
  EXPECT_NE(option_hooks.parse_priority, nullptr);
  EXPECT_NE(option_hooks.clear_priority, nullptr);
  EXPECT_NE(nego_hooks.check_batch_options, nullptr);
  EXPECT_NE(nego_hooks.write_batch_script, nullptr);
}

// Each case maps the --nice options, in order, to the option string sent to the server. A later
// --no-nice clears an earlier value to "". A remote value is sent as the server's local one
// ("--nice=remote:5" becomes "--nice=local:5"), and a later local value does not displace it.
TEST(ProgramHooks, NiceOptionsKeepTheServerOptionInStep) {
  struct {
    std::vector<const char*> args;
    const char* option;
  } cases[] = {
      {{"--nice=10"}, "--nice=local:10"},
      {{"--nice=10", "--no-nice"}, ""},
      {{"--nice=10", "--no-nice", "--nice=remote:idle"}, "--nice=local:idle"},
      {{"--nice=remote:5", "--nice=local:1"}, "--nice=local:5"},
  };
  for (const auto& c : cases) {
    // Each case starts from defaults with the hooks installed, because parse_arguments writes into
    // settings and may call option_hooks.
    reset_process_records();
    install_program_hooks();
    std::vector<const char*> argv{"korvo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("a");
    argv.push_back("b");
    argv.push_back(nullptr);
    // The vector holds the program name, the options, two path arguments and a null terminator;
    // argc leaves out the terminator.
    int argc = (int)argv.size() - 1;
    const char** av = argv.data();
    ASSERT_TRUE(parse_arguments(&argc, &av)) << option_state.err_buf;
    EXPECT_EQ(settings.remote_nice_option, c.option);
  }
  // Leaves the records reset and the hooks installed, so that later tests do not inherit the last
  // case's settings.
  reset_process_records();
  install_program_hooks();
}

}  // namespace
