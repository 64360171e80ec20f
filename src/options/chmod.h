// Permission-change rules (--chmod): a chmod-like text turned into a list of
// rules, and the rules applied to a mode.
#pragma once

#include <cstdint>

#include "src/util/chmod_rule_types.h"

// Appends the rules of text to list and returns the first of them, or
// nullptr (adding nothing) when the text is invalid. umask is the process's
// file-creation mask, which limits clauses that name no class.
chmod_rule* build_chmod_rules(const char* text, chmod_rule_list* list, uint32_t umask);
// The mode with its permission bits changed; the file-type bits are kept.
uint32_t apply_chmod_rules(uint32_t mode, const chmod_rule_list* list);
void drop_chmod_rules(chmod_rule_list* list);
