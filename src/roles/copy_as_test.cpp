// --copy-as texts: users and groups by name or number.
#include "src/roles/copy_as.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CopyAs, ParsesUsersAndGroups) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no user accounts to look up";
#else
  struct Case {
    const char* text;
    bool ok;
    const char* fmt;  // the failure message, or null for a failed account lookup
    uint32_t uid, gid;
  } cases[] = {
      {"root", true, nullptr, 0, 0},
      {"0", true, nullptr, 0, 0},
      {"root:0", true, nullptr, 0, 0},
      {"0:root", true, nullptr, 0, 0},
      {"no-such-user-here", false, "Invalid copy-as user: %s\n", 0, 0},
      {"", false, "Invalid copy-as user: %s\n", 0, 0},
      {"root:no-such-group-here", false, "Invalid copy-as group: %s\n", 0, 0},
      {"4000000000", false, nullptr, 0, 0},  // a number with no account
  };
  for (const auto& c : cases) {
    copy_as_identity id{77, 77};
    const char* fmt = "unset";
    const char* arg = nullptr;
    bool ok = parse_copy_as(c.text, &id, &fmt, &arg);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(id.uid, c.uid) << c.text;
      EXPECT_EQ(id.gid, c.gid) << c.text;
    } else if (c.fmt) {
      EXPECT_STREQ(fmt, c.fmt) << c.text;
    } else {
      EXPECT_EQ(fmt, nullptr) << c.text;
    }
  }
#endif
}

}  // namespace
