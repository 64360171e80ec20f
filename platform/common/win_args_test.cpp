// Drive-letter rewriting of the argument vector.
#include "platform/common/win_args.h"

#include <gtest/gtest.h>

namespace {

TEST(WinArgs, RewritesSingleArguments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Data\\x", "/cygdrive/c/Data/x"},
      {"C:", "/cygdrive/c/"},
      {"d:/tmp/a", "/cygdrive/d/tmp/a"},
      {"host:path", "host:path"},
      {"host:dir\\sub", "host:dir\\sub"},  // contains ':' -> untouched
      {"dir\\sub\\f", "dir/sub/f"},
      {"C:rel", "C:rel"},  // drive-relative form is not a drive path
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::rewrite_drive_path(c.in), c.out) << c.in;
}

TEST(WinArgs, RewritesVectorButNotCommandValues) {
  // "-e", "--rsh" and "-ave" protect the next value. "--temp-dir=" is rewritten and "--rsh=" is
  // kept. "-Mx" protects nothing, so "C:\\Data\\x" is rewritten. "h:C:\\z" holds a ':' but is not
  // a drive form.
  std::vector<std::string> in = {"C:\\prog.exe", "-e",          "C:\\ssh.exe -p 1",
                                 "--rsh",        "D:\\x",       "-ave",
                                 "E:\\y",        "--temp-dir=D:\\tmp", "--rsh=C:\\s",
                                 "-Mx",          "C:\\Data\\x", "h:C:\\z"};
  std::vector<std::string> want = {"C:\\prog.exe", "-e",         "C:\\ssh.exe -p 1",
                                   "--rsh",        "D:\\x",      "-ave",
                                   "E:\\y",        "--temp-dir=/cygdrive/d/tmp",
                                   "--rsh=C:\\s",  "-Mx",        "/cygdrive/c/Data/x",
                                   "h:C:\\z"};
  EXPECT_EQ(sys::rewrite_arguments(in), want);
}

}  // namespace
