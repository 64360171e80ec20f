// Current info and debug output levels: one level and one setter priority per
// category. Every message below the error level asks these.
#pragma once

enum info_category : int {
  INFO_BACKUP, INFO_COPY, INFO_DEL, INFO_FLIST, INFO_MISC, INFO_MOUNT, INFO_NAME,
  INFO_NONREG, INFO_PROGRESS, INFO_REMOVE, INFO_SKIP, INFO_STATS, INFO_SYMSAFE,
  COUNT_INFO
};

enum debug_category : int {
  DEBUG_ACL, DEBUG_BACKUP, DEBUG_BIND, DEBUG_CHDIR, DEBUG_CONNECT, DEBUG_CMD, DEBUG_DEL,
  DEBUG_DELTASUM, DEBUG_DUP, DEBUG_EXIT, DEBUG_FILTER, DEBUG_FLIST, DEBUG_FUZZY, DEBUG_GENR,
  DEBUG_HASH, DEBUG_HLINK, DEBUG_ICONV, DEBUG_IO, DEBUG_NSTR, DEBUG_OWN, DEBUG_PROTO,
  DEBUG_RECV, DEBUG_SEND, DEBUG_TIME,
  COUNT_DEBUG
};

struct output_levels {
  signed char info[COUNT_INFO] = {};
  signed char debug[COUNT_DEBUG] = {};
  unsigned char info_priority[COUNT_INFO] = {};
  unsigned char debug_priority[COUNT_DEBUG] = {};
};

extern output_levels levels;

inline bool info_gte(info_category c, int n) { return levels.info[c] >= n; }
inline bool debug_gte(debug_category c, int n) { return levels.debug[c] >= n; }

void reset_output_levels();
