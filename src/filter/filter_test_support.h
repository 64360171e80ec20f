// Helpers shared by the filter tests: a fixture that resets the process-wide
// records, a readable form of a rule list, and literal regexes for messages.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/common/win_args.h"
#include "src/filter/exclude.h"
#include "src/util/exit.h"
#include "test_support.h"

namespace filter_testing {

class filter_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_filter_rules();
  }
  void TearDown() override {
    reset_filter_rules();
    test_support::reset_process_state();
  }
};

// A scratch directory. Names given to korvo are in its POSIX form (on
// Windows "/cygdrive/c/..."); files are written through the native form.
class scratch {
 public:
  std::string path() const { return sys::rewrite_drive_path(dir_.path()); }
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    test_support::write_file(dir_ / rel, text);
  }

 private:
  test_support::temp_dir dir_;
};

// "prefix+pattern[/]" of every rule, joined by "|".
inline std::string render(const rule_list& list) {
  std::string out;
  for (const rule_rec* r = list.head; r; r = r->next) {
    if (!out.empty()) out += '|';
    const char* prefix = rule_prefix_text(r, r->pattern, false, nullptr);
    out += prefix ? prefix : "?";
    out += r->pattern;
    if (r->rflags & RULE_DIR_ONLY) out += '/';
  }
  return out;
}

// A regex matching the text literally.
inline std::string literal_rx(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".[]{}()*+?^$|\\", c)) out += '\\';
    out += c;
  }
  return out;
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
#define KORVO_EXITS_AVAILABLE 1
#else
#define KORVO_EXITS_AVAILABLE 0
#endif

// Runs stmt in a child process and expects it to end with code and a message
// matching rx. Death tests run on Linux; the Windows build checks the rest.
#if KORVO_EXITS_AVAILABLE
#define EXPECT_RUN_EXITS(stmt, code, rx) EXPECT_EXIT(stmt, ::testing::ExitedWithCode(code), rx)
#define SKIP_WITHOUT_EXIT_TESTS() \
  do {                            \
  } while (0)
#else
#define EXPECT_RUN_EXITS(stmt, code, rx) \
  do {                                   \
  } while (0)
#define SKIP_WITHOUT_EXIT_TESTS() GTEST_SKIP() << "exit tests run on Linux"
#endif

}  // namespace filter_testing
