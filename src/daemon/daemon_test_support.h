// Shared pieces of the daemon tests: messages captured instead of printed,
// and the configuration state put back around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/daemon/loadparm.h"
#include "src/util/log.h"
#include "test_support.h"

namespace daemon_test {

struct captured_message {
  int code;
  std::string text;
};

inline std::vector<captured_message>& captured() {
  static std::vector<captured_message> messages;
  return messages;
}

inline bool capture(int code, const char* text, size_t len, bool) {
  captured().push_back({code, std::string(text, len)});
  return true;
}

// Every captured text joined, for substring checks.
inline std::string all_messages() {
  std::string s;
  for (const auto& m : captured()) s += m.text;
  return s;
}

class fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_daemon_config();
    captured().clear();
    logs.send_to_generator = capture;
  }
  void TearDown() override {
    logs.send_to_generator = nullptr;
    reset_daemon_config();
    test_support::reset_process_state();
  }
  // Writes a file in the scratch directory and returns its path.
  std::string conf(const std::string& name, const std::string& text) {
    std::string p = dir / name;
    test_support::write_file(p, text);
    return p;
  }
  test_support::temp_dir dir;
};

}  // namespace daemon_test
