// The option parser over an argument vector from the input: a client's
// command line, or a server's (the option string a client builds, with
// --dparam, --info, --debug, --chmod, --nice and --filter texts), with a
// daemon module's "refuse options" words.
//
// Parsing reads files for --exclude-from, --include-from, --files-from and
// merge rules of --filter; it never writes one. So that no input reaches
// outside the target's scratch directory, every "/" in an argument becomes
// "_" (names stay relative to the scratch directory, the working directory
// during the parse) and standard input is /dev/null ("-" names it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/options/options.h"
#include "src/util/role_state.h"

namespace {

std::string refuse_words;
const char* module_refusals(int) { return refuse_words.c_str(); }

const fuzz::scratch_dir& world() {
  static fuzz::scratch_dir d;
  static bool ready = [] {
    d.write("rules", "- *.o\n+ keep\n");
    d.write("names", "a\nb\n");
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0) std::abort();
    close(null_in);
    return true;
  }();
  (void)ready;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  const fuzz::scratch_dir& d = world();

  // Arguments are NUL- or newline-separated; a daemon connection takes its
  // refusal words from the first one.
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < in.size; i++) {
    char c = (char)in.data[i];
    if (c == '\0' || c == '\n') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c == '/' ? '_' : c;
    }
  }
  words.push_back(cur);
  if (words.size() > 256) words.resize(256);

  fuzz::fd_sweep sweep;
  fuzz::begin_input();
  std::vector<const char*> argv{"korvo"};
  size_t first = 0;
  if (mode & 1) {
    role.am_daemon = 1;
    option_state.daemon_module = 0;
    option_hooks.module_refuse_options = module_refusals;
    refuse_words = words[0];
    first = 1;
    argv.push_back("--server");
  }
  for (size_t i = first; i < words.size(); i++) argv.push_back(words[i].c_str());
  argv.push_back(nullptr);
  int argc = (int)argv.size() - 1;
  const char** av = argv.data();
  {
    fuzz::inside_dir here(d);
    // A refusal is only reported (print_parse_failure also pauses).
    fuzz::guarded([&] { parse_arguments(&argc, &av); });
  }
  fuzz::end_input();
  return 0;
}
