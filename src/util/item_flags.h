// Item flags: what changed about an entry and whether data follows. The low
// sixteen bits travel on the wire; the rest are local to one process.
#pragma once

#include <cstdint>

enum item_flag : uint32_t {
  CHG_ATIME = 0x0001,
  CHG_SUM = 0x0002,
  CHG_SIZE = 0x0004,
  CHG_TIME_FAILED = 0x0004,  // symlinks only
  CHG_MTIME = 0x0008,
  CHG_PERMS = 0x0010,
  CHG_OWNER = 0x0020,
  CHG_GROUP = 0x0040,
  CHG_ACL = 0x0080,
  CHG_XATTR = 0x0100,
  CHG_CRTIME = 0x0400,
  CHG_BASIS_FOLLOWS = 0x0800,
  CHG_XNAME_FOLLOWS = 0x1000,
  CHG_NEW = 0x2000,
  CHG_LOCAL = 0x4000,
  CHG_DATA = 0x8000,
  CHG_NO_DATA = 0x10000,
  CHG_GONE = 0x20000,
  CHG_MATCHED = 0x40000,
};

// Flags that make an item worth reporting.
constexpr uint32_t CHG_SIGNIFICANT = 0xA7FF;
