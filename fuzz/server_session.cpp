// A receiving server's whole reading before the transfer, fed with what a
// real client sends: the version and choice negotiation, the rules, the
// file lists with their id lists, and the destination settled. The first
// byte picks the server's options from the table below (as real pushes
// passed them); the rest is the client's stream.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/fuzz_support.h"
#include "src/filter/exclude.h"
#include "src/options/options.h"
#include "src/roles/transfer.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

// The server's options of pushes made with -a; -aH --numeric-ids --delete
// --exclude=*.tmp; -rlt -z --no-inc-recursive; -a --checksum
// --compress-choice=zstd; -rR --files-from. The second form of each adds the
// capability letters a client of protocol 30 or later sends.
const char* const option_sets[][2] = {
    {"-logDtpr", "-logDtpre.ifxCIvu"},
    {"-lHogDtpr", "-lHogDtpre.ifxCIvu"},
    {"-ltrz", "-ltrze.fxCIvu"},
    {"-logDtprc", "-logDtprce.ifxCIvu"},
    {"-rR", "-rRe.ifxCIvu"},
};
const char* const extra_options[][2] = {
    {nullptr, nullptr},
    {"--delete", "--numeric-ids"},
    {nullptr, nullptr},
    {"--compress-choice=zstd", nullptr},
    {nullptr, nullptr},
};
constexpr size_t SETS = sizeof option_sets / sizeof option_sets[0];

// The destination lives in a scratch directory of this process, emptied
// for every input: settling it may create it.
const fuzz::scratch_dir scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t pick = in.take_byte();
  size_t set = (pick & 7) % SETS;
  bool modern = pick & 8;

  std::error_code ec;
  std::filesystem::remove_all(scratch / "dst", ec);

  fuzz::begin_input();
  std::string dst = scratch / "dst/";
  std::vector<const char*> argv = {"korvo", "--server", option_sets[set][modern]};
  for (const char* o : extra_options[set])
    if (o) argv.push_back(o);
  argv.push_back(".");
  argv.push_back(dst.c_str());

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    int argc = (int)argv.size();
    const char** args = argv.data();
    if (!parse_arguments(&argc, &args)) std::abort();  // the table is the program's own
    for (const auto& text : settings.filter_rule_args) add_rule_arg(RULE_ARG_FILTER, text.c_str());
    enter_server_stream(fd, out);
    receive_server_lists(fd, argc, args);
  });
  fuzz::free_file_lists();
  fuzz::end_input();
  return 0;
}
