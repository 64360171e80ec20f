// Quoting of server arguments for the remote shell.
#include "src/options/server_args.h"

#include <gtest/gtest.h>

#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

class ServerArgsTest : public ::testing::Test {
 protected:
  // Both flags are zeroed so each case starts with full shell quoting.
  void SetUp() override {
    test_support::reset_process_state();
    settings.protect_args = 0;
    settings.old_style_args = 0;
  }
  void TearDown() override { test_support::reset_process_state(); }
};

// Rows give name, value and expected text; a null name takes the file-name rules, while "" takes
// option rules without a prefix.
TEST_F(ServerArgsTest, QuotesValuesAndNames) {
  struct Case {
    const char* opt;
    const char* value;
    const char* out;
  } cases[] = {
      {"--temp-dir", "a b", "--temp-dir=a\\ b"},
      {"--suffix", "*.bak", "--suffix=\\*.bak"},
      {"--temp-dir", "plain", "--temp-dir=plain"},
      {"", "x;y", "x\\;y"},
      {nullptr, "a b", "a\\ b"},
      {nullptr, "-rf", "./-rf"},
      {nullptr, "*.c", "*.c"},          // wildcards in file names stay live
      {nullptr, "a\\*b", "a\\*b"},      // an escaped wildcard stays escaped
      {nullptr, "a\\b", "a\\\\b"},      // other backslashes double
      {nullptr, "$(rm)", "\\$\\(rm\\)"},
      {nullptr, "plain/name", "plain/name"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_server_arg(c.opt, c.value), c.out) << c.value;
}

// This side is not the sender, so the tilde rule applies; a slash in the name or
// skip_sender_arg_check turns it off.
TEST_F(ServerArgsTest, TildeOnReceivingClient) {
  role.am_sender = 0;
  EXPECT_EQ(quote_server_arg(nullptr, "~user"), "\\~user");
  EXPECT_EQ(quote_server_arg(nullptr, "~user/dir"), "~user/dir");
  settings.skip_sender_arg_check = 1;
  EXPECT_EQ(quote_server_arg(nullptr, "~user"), "~user");
}

// Steps through the modes: protection unquotes everything; old_style_args 1 unquotes file names
// and remote options but still quotes option values; 2 unquotes all.
TEST_F(ServerArgsTest, ProtectionAndOldArgsTurnQuotingOff) {
  settings.protect_args = 1;
  EXPECT_EQ(quote_server_arg("--temp-dir", "a b"), "--temp-dir=a b");
  EXPECT_EQ(quote_server_arg(nullptr, "a b"), "a b");
  settings.protect_args = 0;
  settings.old_style_args = 1;
  EXPECT_EQ(quote_server_arg(nullptr, "a b"), "a b");
  EXPECT_EQ(quote_server_arg("--temp-dir", "a b"), "--temp-dir=a\\ b");
  EXPECT_EQ(quote_server_arg("", "-x y", true), "-x y");
  settings.old_style_args = 2;
  EXPECT_EQ(quote_server_arg("--temp-dir", "a b"), "--temp-dir=a b");
}

}  // namespace
