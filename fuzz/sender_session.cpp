// A sending server fed with what a real client's generator sends: the
// negotiation, the rules, then the requests for files with their block
// sums, redo requests and the end of the run, answered from a small source
// tree this target builds. The first byte picks the server's options from
// the table below (as real pulls passed them); the rest is the stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/fuzz_support.h"
#include "src/filter/exclude.h"
#include "src/delta/token.h"
#include "src/options/options.h"
#include "src/roles/transfer.h"
#include "src/util/settings_state.h"

namespace {

// The server's options of pulls made with -a; -aH --numeric-ids --delete
// --exclude=*.tmp; -rlt -z --no-inc-recursive; -a --checksum
// --compress-choice=lz4 (all with --no-whole-file, which stays with the
// client). The second form adds the capability letters of protocol 30 on.
const char* const option_sets[][2] = {
    {"-logDtpr", "-logDtpre.ifxCIvu"},
    {"-lHogDtpr", "-lHogDtpre.ifxCIvu"},
    {"-ltrz", "-ltrze.fxCIvu"},
    {"-logDtprc", "-logDtprce.ifxCIvu"},
};
const char* const extra_options[] = {nullptr, "--numeric-ids", nullptr, "--compress-choice=lz4"};
constexpr size_t SETS = sizeof option_sets / sizeof option_sets[0];

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The tree fuzz/support/capture_sessions.sh pulled from, byte for byte and
// time for time, so that the recorded requests name the same entries.
std::string build_source() {
  static const fuzz::scratch_dir scratch;
  std::string src = scratch / "src";
  for (const char* dir : {"", "/dir", "/dir/sub", "/empty"}) mkdir((src + dir).c_str(), 0755);
  write_file(src + "/a.txt", "alpha\n");
  std::string data;
  for (int i = 0; i < 3000; i++) data += (char)((i * 7 + i / 251) & 255);
  write_file(src + "/dir/data.bin", data);
  write_file(src + "/dir/sub/b.txt", "beta\n");
  write_file(src + "/skip.tmp", "ignored\n");
  if (link((src + "/a.txt").c_str(), (src + "/hard.txt").c_str()) != 0) std::abort();
  if (symlink("a.txt", (src + "/link").c_str()) != 0) std::abort();
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const char* p : {"/a.txt", "/dir/data.bin", "/dir/sub/b.txt", "/skip.tmp", "/hard.txt",
                        "/link", "/dir/sub", "/dir", "/empty", ""})
    utimensat(AT_FDCWD, (src + p).c_str(), times, AT_SYMLINK_NOFOLLOW);
  return src + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string source = build_source();
  fuzz::input_cursor in{data, size};
  uint8_t pick = in.take_byte();
  size_t set = (pick & 7) % SETS;
  bool modern = pick & 8;

  fuzz::begin_input();
  std::vector<const char*> argv = {"korvo", "--server", "--sender", option_sets[set][modern]};
  if (extra_options[set]) argv.push_back(extra_options[set]);
  argv.push_back(".");
  argv.push_back(source.c_str());

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    int argc = (int)argv.size();
    const char** args = argv.data();
    if (!parse_arguments(&argc, &args)) std::abort();  // the table is the program's own
    for (const auto& text : settings.filter_rule_args) add_rule_arg(RULE_ARG_FILTER, text.c_str());
    launch_server_role(fd, out, argc, args);
  });
  fuzz::free_file_lists();
  release_token_coders();
  fuzz::end_input();
  return 0;
}
