/*
 * Exercises the --nice parser and the code that reads its result, all through the global
 * priority_settings, which the fixture resets before and after each test. Table-driven tests feed
 * texts to parse_priority_settings and compare each half as a "cpu/class/level" string. They reset
 * the settings between cases so fields from one case cannot carry into the next. Later tests check
 * the remote option text and the daemon check against the parsed state. The apply test runs in a
 * child process that exits with a distinct code for each failed step and prints "applied" only on
 * success.
 */
#include "src/options/priority.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sys.h"
#include "tests/unit/test_support.h"

namespace {

class Priority : public ::testing::Test {
 protected:
  void SetUp() override { test_support::reset_process_state(); }
  void TearDown() override { test_support::reset_process_state(); }
};

// Short alias keeps the tables compact; -100 lies outside both the nice range -20..19 and the
// classes 0..3.
constexpr int U = PRIORITY_UNSET;

// Local and remote halves as "cpu/class/level" for compact expectations.
std::string half(const priority_half& h) {
  // For example {10, U, 0} becomes "10/-100/0"; a failed comparison then prints all three fields
  // at once.
  return std::to_string(h.cpu_nice) + "/" + std::to_string(h.io_class) + "/" +
         std::to_string(h.io_level);
}

TEST_F(Priority, AcceptedTextsSetTheChosenHalves) {
  struct {
    const char* text;
    priority_half local, remote;
  } cases[] = {
      {"10", {10, U, 0}, {10, U, 0}},
      {"remote:idle", {U, U, 0}, {U, 3, 0}},
      {"local", {19, 3, 0}, {U, U, 0}},
      {"REMOTE", {U, U, 0}, {19, 3, 0}},
      {"all", {19, 3, 0}, {19, 3, 0}},
      {"ALL:Be_3", {U, 2, 3}, {U, 2, 3}},
      {"5,remote:-5", {5, U, 0}, {-5, U, 0}},
      {"-20/rt_7", {-20, 1, 7}, {-20, 1, 7}},
      {"+19/NONE", {19, 0, 0}, {19, 0, 0}},
      {"local:+0", {0, U, 0}, {U, U, 0}},
      // A later item replaces only the fields it names.
      {"3/be_2,idle", {3, 3, 0}, {3, 3, 0}},
      {"be_2,local:7,remote:rt_1", {7, 2, 2}, {U, 1, 1}},
  };
  for (const auto& c : cases) {
    // Needed for each case because an item overwrites only the fields it names, so fields set by
    // an earlier case would otherwise remain.
    reset_priority_settings();
    ASSERT_TRUE(parse_priority_settings(c.text)) << c.text;
    EXPECT_EQ(half(priority_settings.local), half(c.local)) << c.text;
    EXPECT_EQ(half(priority_settings.remote), half(c.remote)) << c.text;
  }
}

TEST_F(Priority, RejectedTextsLeaveTheSettingsAlone) {
  // Each text fails a different check: nice out of range, a bad I/O name, empty items, a lone or
  // doubled sign, trailing characters, a non-word before a colon, an overlong number and a leading
  // space.
  const char* bad[] = {"20",  "-21",  "rt_8",   "be3",     "x:5",     "5/",      "5,",
                       ",5",  "",     "5,,6",   "+",       "-",       "+-1",     "5x",
                       "5/idl", "5/idlex", "local:", "all:x", "local:all", "99999999999999999999",
                       "idle/5", " 5", "none:5", "rt_"};
  // A known state unlike the defaults, so a rejected text that changed anything would show in the
  // comparisons below.
  ASSERT_TRUE(parse_priority_settings("4/be_1"));
  for (const char* t : bad) {
    EXPECT_FALSE(parse_priority_settings(t)) << '"' << t << '"';
    EXPECT_EQ(half(priority_settings.local), "4/2/1") << t;
    EXPECT_EQ(half(priority_settings.remote), "4/2/1") << t;
  }
  EXPECT_FALSE(parse_priority_settings(nullptr));
}

TEST_F(Priority, RemoteHalfBecomesTheServersLocalOption) {
  struct {
    const char* text;
    const char* option;
  } cases[] = {
      {"10", "--nice=local:10"},
      {"remote:idle", "--nice=local:idle"},
      {"remote:-3/be_5", "--nice=local:-3/be_5"},
      {"remote:rt_0", "--nice=local:rt_0"},
      {"remote:none", "--nice=local:none"},
      {"local", ""},
      {"5,remote:-5", "--nice=local:-5"},
  };
  for (const auto& c : cases) {
    reset_priority_settings();
    ASSERT_TRUE(parse_priority_settings(c.text)) << c.text;
    EXPECT_EQ(niceness_remote_option(), c.option) << c.text;
  }
  // Set by hand because the parser never yields class 9; with the CPU part unset only io_text's
  // fallback is printed.
  priority_settings.remote.io_class = 9;
  priority_settings.remote.cpu_nice = U;
  EXPECT_EQ(niceness_remote_option(), "--nice=local:unknown");
}

TEST_F(Priority, DaemonClientsMayOnlyLowerTheirPriority) {
  struct {
    const char* text;
    const char* error;  // empty when accepted
  } cases[] = {
      {"remote:-20/rt_0", ""},  // asks nothing of the daemon's side
      {"local", ""},
      {"19", ""},
      {"idle", ""},
      {"19/idle", ""},
      {"18", "daemon clients may only request CPU nice 19\n"},
      {"be_7", "daemon clients may only request idle I/O priority\n"},
      {"19/none", "daemon clients may only request idle I/O priority\n"},
      // The CPU part is checked first.
      {"0/rt_1", "daemon clients may only request CPU nice 19\n"},
  };
  for (const auto& c : cases) {
    reset_priority_settings();
    ASSERT_TRUE(parse_priority_settings(c.text)) << c.text;
    char buf[200] = "untouched";
    bool ok = check_daemon_priority(buf, sizeof buf);
    // An empty expected message means the check must pass; the buffer is compared only on refusal.
    EXPECT_EQ(ok, !*c.error) << c.text;
    if (!ok) {
      EXPECT_STREQ(buf, c.error) << c.text;
    }
  }
}

// The child's part: exits 0 and says so when the settings took effect.
[[noreturn]] void apply_and_read_back() {
  // Each exit code marks one step: 10 parse, 11 local half not cleared, 12 nice not read back as
  // 19, 13 I/O class readable but not idle.
  if (!parse_priority_settings("19/idle")) std::exit(10);
  apply_priority_settings();
  if (priority_settings.local.cpu_nice != U || priority_settings.local.io_class != U)
    std::exit(11);
  int nice = 0;
  if (sys::cpu_priority(&nice) != 0 || nice != 19) std::exit(12);
  int cls = 0, level = 0;
  // The I/O class is checked only when the platform can report it.
  if (sys::io_priority(&cls, &level) == 0 && cls != 3) std::exit(13);
  std::fprintf(stderr, "applied\n");
  std::exit(0);
}

// Runs in a child so that the test runner keeps its own priority.
TEST_F(Priority, ApplyChangesThisProcessAndClearsTheLocalHalf) {
  // Passes only if the child exits with 0 and its stderr matches "applied".
  EXPECT_EXIT(apply_and_read_back(), ::testing::ExitedWithCode(0), "applied");
}

}  // namespace
