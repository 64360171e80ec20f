// Shared fixture of the host-access and client-naming tests: a fresh
// process state, captured log lines and a name service held in a table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/clientname_state.h"
#include "src/util/log.h"
#include "test_support.h"

namespace daemon_test {

// Resolver code the fake name service fails with (any non-zero code).
constexpr int FAKE_LOOKUP_FAILURE = -2;

struct fake_names {
  std::map<std::string, std::vector<sys::sock_address>> forward;  // name -> addresses
  std::map<std::string, std::string> reverse;                     // address text -> name
  std::vector<std::string> forward_asked;                         // names looked up, in order
  int reverse_calls = 0;
};
inline fake_names fake;
inline std::string logged;

inline bool capture_message(int, const char* text, size_t len, bool) {
  logged.append(text, len);
  return true;
}

inline int fake_forward(const char* name, int, std::vector<sys::sock_address>* out) {
  fake.forward_asked.push_back(name);
  auto it = fake.forward.find(name);
  if (it == fake.forward.end()) return FAKE_LOOKUP_FAILURE;
  // Every address is given whatever family was asked for, as a resolver
  // that ignores the request would.
  *out = it->second;
  return 0;
}

inline int fake_reverse(const sys::sock_address& a, std::string* name) {
  fake.reverse_calls++;
  std::string text = sys::address_text(a);
  if (a.scope) text += "%" + std::to_string(a.scope);
  auto it = fake.reverse.find(text);
  if (it == fake.reverse.end()) return FAKE_LOOKUP_FAILURE;
  *name = it->second;
  return 0;
}

// A numeric address record from its text; fails the test when it is none.
inline sys::sock_address addr(const char* text) {
  sys::sock_address a;
  EXPECT_EQ(sys::parse_numeric_address(text, &a), 0) << text;
  return a;
}

class names_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (!started) {
      started = true;
      static char arg0[] = "korvo_tests";
      static char* store[] = {arg0, nullptr};
      int argc = 1;
      char** argv = store;
      sys::platform_start(&argc, &argv);  // sockets and the resolver on Windows
    }
    test_support::reset_process_state();
    logged.clear();
    fake = fake_names();
    logs.send_to_generator = capture_message;
  }
  void TearDown() override {
    logs.send_to_generator = nullptr;
    reset_client_names();
  }
  void use_fake_names() {
    client_names.forward_lookup = fake_forward;
    client_names.reverse_lookup = fake_reverse;
  }
};

}  // namespace daemon_test
