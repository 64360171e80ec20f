// Fixture of the hard-link tests: lists of named members with group numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/filelist/flist.h"
#include "src/filelist/flist_state.h"
#include "src/filelist/hlink.h"
#include "src/protocol/compat_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace hlink_test {

// Octal mode of a regular file with 0644 permissions, shared by every test entry.
constexpr uint32_t REG = 0100644;

class HlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    reset_hlink_state();
    // Set after the process reset, which would otherwise clear it.
    settings.preserve_hard_links = 1;
  }
  void TearDown() override {
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_hlink_state();
    reset_flist_state();
    test_support::reset_process_state();
  }

  // Settles the entry layout for protocol 31 and the chosen mode; tests call it before make_list,
  // so entries are allocated with that layout.
  void settle(bool incremental) {
    flist_wire_params w;
    proto.negotiated_protocol = 31;
    proto.incremental = incremental;
    w.incremental = incremental;
    settle_entry_layout(w);
  }

  // A list of (name, group number) pairs; group -1 makes a plain file.
  file_list* make_list(const std::vector<std::pair<std::string, int>>& names) {
    file_list* list = new_flist(0, "test");
    grow_flist(list, (int64_t)names.size());
    for (const auto& [name, group] : names) {
      uint32_t flags = group >= 0 ? (uint32_t)EF_HLINK_MEMBER : 0u;
      file_entry* e = alloc_entry(list, REG, flags, name.size(), -1, "test");
      std::memcpy(e->base_name, name.c_str(), name.size() + 1);
      if (group >= 0) *entry_hlink_group(e) = group;
      append_entry(list, e);
      // Keeps each name's list and position, so entry and ndx still work after later lists are
      // added; a repeated name replaces the earlier one.
      by_name_[name] = {list, list->count - 1};
    }
    return list;
  }

  file_entry* entry(const std::string& name) {
    auto [list, pos] = by_name_.at(name);
    return list->order[pos];
  }
  int ndx(const std::string& name) {
    auto [list, pos] = by_name_.at(name);
    return list->base_index + pos;
  }
  int link_of(const std::string& name) {
    file_entry* e = entry(name);
    int32_t* p = entry_hlink_prev(e);
    // Reads the chain link from the slot hlink_prev_slot would pick.
    return p ? *p : *entry_hlink_group(e);
  }
  uint32_t flags(const std::string& name) { return entry(name)->flags; }

  std::map<std::string, std::pair<file_list*, int>> by_name_;
};

// Masks the flags the tests compare, so other entry bits do not affect the expectations.
constexpr uint32_t STATE_BITS = EF_HLINK_MEMBER | EF_LINK_LEADER | EF_LINK_TAIL |
                                EF_LINK_SETTLED | EF_LINK_PENDING | EF_SENT | EF_LINK_DROPPED;

}  // namespace hlink_test
