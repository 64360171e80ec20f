// The plain records of permission-change rules (--chmod), kept with the run
// settings that hold them; building and applying them is the options' work.
#pragma once

#include <cstdint>

enum chmod_op : int { CHMOD_ADD = 1, CHMOD_REMOVE = 2, CHMOD_ASSIGN = 3, CHMOD_OCTAL = 4 };
enum chmod_flag : int { CHMOD_X_CONDITIONAL = 1, CHMOD_DIRS_ONLY = 2, CHMOD_FILES_ONLY = 4 };

struct chmod_rule {
  chmod_rule* next = nullptr;
  uint32_t keep_mask = 07777;  // ANDed with the current mode
  uint32_t set_bits = 0;       // ORed in
  uint32_t copy_source = 0;    // class whose bits are copied: 0100, 010, 01 or 0
  uint32_t targets = 0;        // class bits of the clause (0111 for all)
  uint32_t copy_mask = 07777;  // applied to copied bits
  int op = 0;
  int flags = 0;
};

struct chmod_rule_list {
  chmod_rule* head = nullptr;
  chmod_rule* tail = nullptr;
};
