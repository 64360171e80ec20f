// File times, permission bits and prefetch settings of the Windows layer.
#include "platform/common/win_stat.h"

#include <gtest/gtest.h>

namespace {

using namespace sys::winstat;

TEST(WinStat, FileTimesKeepHundredNanoseconds) {
  int64_t s;
  uint32_t ns;
  // The leftover 1,234,567 ticks become 123,456,700 ns, showing the 100 ns resolution.
  filetime_to_unix(FILETIME_UNIX_OFFSET + 10000000ULL * 1700000000ULL + 1234567, &s, &ns);
  EXPECT_EQ(s, 1700000000);
  EXPECT_EQ(ns, 123456700u);
  // One tick before the epoch is clamped to zero seconds and zero nanoseconds.
  filetime_to_unix(FILETIME_UNIX_OFFSET - 1, &s, &ns);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(ns, 0u);
  // 123,456,789 ns truncates to 1,234,567 ticks; the final 89 ns are lost.
  EXPECT_EQ(unix_to_filetime(1700000000, 123456789),
            FILETIME_UNIX_OFFSET + 17000000000000000ULL + 1234567);
  // The round trip of 999,999,999 ns comes back as 999,999,900, the last 100 ns step.
  filetime_to_unix(unix_to_filetime(86400, 999999999), &s, &ns);
  EXPECT_EQ(s, 86400);
  EXPECT_EQ(ns, 999999900u);
  // Negative seconds give exactly the epoch offset.
  EXPECT_EQ(unix_to_filetime(-5, 0), FILETIME_UNIX_OFFSET);
}

// The cases cover a read-only directory still getting 0755, suffix matching with folded case, and
// a ".exe" in a directory part that does not count.
TEST(WinStat, ModesFromAttributes) {
  struct Case {
    bool dir, ro;
    std::u16string name;
    uint32_t mode;
  } cases[] = {
      {true, true, u"d", 0040755},
      {false, false, u"f.txt", 0100644},
      {false, true, u"f.txt", 0100444},
      {false, false, u"C:\\x\\RUN.EXE", 0100755},
      {false, true, u"s.sh", 0100555},
      {false, false, u"dir.exe\\plain", 0100644},
      {false, false, u"x.cmd", 0100755},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode_from_attributes(c.dir, c.ro, c.name), c.mode) << (int)c.name.size();
}

TEST(WinStat, PermissionsFromAccessLists) {
  // Builds an allow entry; the deny builder copies it and sets only the deny flag.
  auto allow = [](int who, uint32_t rwx, bool member = false) {
    acl_entry e;
    e.who = who;
    e.rwx = rwx;
    e.member = member;
    return e;
  };
  auto deny = [&](int who, uint32_t rwx, bool member = false) {
    acl_entry e = allow(who, rwx, member);
    e.deny = true;
    return e;
  };
  // A full-rights world entry that must be skipped because it only applies to children.
  acl_entry inherit = allow(ACL_WHO_WORLD, 7);
  inherit.inherit_only = true;
  struct Case {
    const char* what;
    bool have;
    std::vector<acl_entry> entries;
    bool dir, ro;
    uint32_t perms;
  } cases[] = {
      {"no list", false, {}, false, false, 0777},
      {"no list read-only", false, {}, false, true, 0555},
      {"empty list", true, {}, false, false, 0},
      {"owner, group, world", true,
       {allow(ACL_WHO_OWNER, 6), allow(ACL_WHO_OTHER, 4), allow(ACL_WHO_WORLD, 4)}, false, false,
       0644},
      {"deny before allow wins", true, {deny(ACL_WHO_OWNER, 2), allow(ACL_WHO_OWNER, 7)}, false,
       false, 0500},
      {"allow before deny wins", true, {allow(ACL_WHO_OWNER, 7), deny(ACL_WHO_OWNER, 2)}, false,
       false, 0700},
      {"no owner entry uses membership", true,
       {allow(ACL_WHO_OTHER, 5, true), allow(ACL_WHO_OTHER, 2, false)}, false, false, 0570},
      {"world feeds me", true, {allow(ACL_WHO_WORLD, 4)}, false, false, 0404},
      {"null and inherit-only ignored", true, {allow(ACL_WHO_NULL, 7), inherit}, false, false, 0},
      {"read-only file loses write", true, {allow(ACL_WHO_OWNER, 7), allow(ACL_WHO_WORLD, 7)},
       false, true, 0505},
      {"read-only directory keeps write", true, {allow(ACL_WHO_OWNER, 7)}, true, true, 0700},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perms_from_acl(c.have, c.entries, c.dir, c.ro), c.perms) << c.what;
}

// Who besides the owner may read or write: only broad identities count.
TEST(WinStat, AccessListsOpenToOthers) {
  // Builds an entry with the broad flag, which is all acl_open_to_others looks at besides deny,
  // who and inherit_only.
  auto entry = [](int who, bool broad, uint32_t rwx, bool deny = false) {
    acl_entry e;
    e.who = who;
    e.broad = broad;
    e.rwx = rwx;
    e.deny = deny;
    return e;
  };
  // The owner and a named account are not broad, so they never make the object open.
  acl_entry owner = entry(ACL_WHO_OWNER, false, 7);
  acl_entry system = entry(ACL_WHO_OTHER, false, 7);  // a named account or admins
  acl_entry everyone_r = entry(ACL_WHO_WORLD, true, 4);
  acl_entry users_r = entry(ACL_WHO_OTHER, true, 5);  // Users, Authenticated Users, ...
  // Broad, but execute-only; the read/write mask reduces it to nothing.
  acl_entry users_x = entry(ACL_WHO_OTHER, true, 1);
  acl_entry inherit_only = users_r;
  inherit_only.inherit_only = true;
  struct Case {
    const char* what;
    bool have;
    std::vector<acl_entry> entries;
    bool open;
  } cases[] = {
      {"no list lets everybody in", false, {}, true},
      {"empty list", true, {}, false},
      {"owner and named accounts only", true, {owner, system}, false},
      {"Everyone may read", true, {owner, everyone_r}, true},
      {"Users may read", true, {owner, system, users_r}, true},
      {"Users may write", true, {owner, entry(ACL_WHO_OTHER, true, 2)}, true},
      {"execute alone is no access", true, {owner, users_x}, false},
      {"inherit-only entries do not apply", true, {owner, inherit_only}, false},
      {"Everyone denied first", true, {entry(ACL_WHO_WORLD, true, 6, true), owner, users_r}, false},
      {"Everyone denied after the allow", true, {users_r, entry(ACL_WHO_WORLD, true, 6, true)},
       true},
      {"a narrower group's deny leaves Everyone in", true,
       {entry(ACL_WHO_OTHER, true, 4, true), everyone_r}, true},
      {"a named account's deny changes nothing", true,
       {entry(ACL_WHO_OTHER, false, 4, true), everyone_r}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(acl_open_to_others(c.have, c.entries), c.open) << c.what;
}

TEST(WinStat, PrefetchSettings) {
  struct Case {
    const char* v;
    int procs, want;
  } threads[] = {{nullptr, 4, 4}, {"", 16, 8}, {"0", 4, 0}, {"3", 4, 3},
                 {"100", 4, 64}, {"-2", 4, 0}, {"x", 2, 2}};
  for (const auto& c : threads)
    EXPECT_EQ(stat_thread_count(c.v, c.procs), c.want) << (c.v ? c.v : "unset");
  EXPECT_EQ(stat_readahead_depth(nullptr), 1000);
  EXPECT_EQ(stat_readahead_depth("2"), 2);
  EXPECT_EQ(stat_readahead_depth("-1"), 0);
}

TEST(WinStat, SymlinkFiles) {
  std::u16string t16;
  std::string t8;
  bool wide;
  // Round trip through the UTF-16 layout, with a space and a relative path kept as is.
  std::string made = make_symlink_file(u"../a b");
  ASSERT_TRUE(parse_symlink_file(made, &t16, &t8, &wide));
  EXPECT_TRUE(wide);
  EXPECT_EQ(t16, u"../a b");
  // The length form is needed to keep the embedded NUL; bytes after it are ignored.
  ASSERT_TRUE(parse_symlink_file(std::string("!<symlink>target\0junk", 21), &t16, &t8, &wide));
  EXPECT_FALSE(wide);
  EXPECT_EQ(t8, "target");
  // Nine bytes are shorter than the magic; a wrong last magic byte fails; over 4096 bytes fails
  // even with good magic.
  EXPECT_FALSE(parse_symlink_file("!<symlink", &t16, &t8, &wide));
  EXPECT_FALSE(parse_symlink_file("!<symlinx>abc", &t16, &t8, &wide));
  EXPECT_FALSE(parse_symlink_file("!<symlink>" + std::string(5000, 'a'), &t16, &t8, &wide));
}

}  // namespace
