// File lists as a receiver reads them: every record layout (protocol 20 to
// 33, byte or varint flags, one list or incremental sub-lists), with the
// options that add fields chosen by header bytes, the receiver's checks of
// names against its own rules and requested paths, the owner id lists and
// their mapping, and the grouping of hard links afterwards.
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "src/filelist/flist.h"
#include "src/filelist/flist_build.h"
#include "src/filelist/flist_record.h"
#include "src/filelist/hlink.h"
#include "src/filter/exclude.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

const int protocols[] = {20, 25, 26, 27, 28, 29, 30, 31, 32, 33, 30, 31, 32, 31, 30, 29};
const int sum_lengths[] = {16, 8, 2, 20};
const char* const usermaps[] = {nullptr, "0:1000,*:65534", "0-99:4242,root:0", "*:0"};
const char* const groupmaps[] = {nullptr, "0:100", "*:65534"};

// The rules a receiving client could have: its own excludes, which the
// sender applies, and the paths it asked for.
void add_rules(int which) {
  if (which & 1) {
    add_rule_arg(RULE_ARG_EXCLUDE, "*.o");
    add_rule_arg(RULE_ARG_EXCLUDE, "/secret/");
    add_rule_arg(RULE_ARG_FILTER, "- **/tmp/*");
  }
  if (which & 2) {
    add_implied_include("src/lib", false);
    add_implied_include("a/b/c", false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t variant = in.take_byte();
  uint8_t fields = in.take_byte();
  uint8_t more = in.take_byte();
  uint8_t extra = in.take_byte();

  fuzz::begin_input();
  reset_hlink_state();
  int protocol = protocols[variant & 15];
  proto.negotiated_protocol = protocol;
  role.am_server = (variant >> 6) & 1;
  settings.recurse = 1;
  settings.preserve_hard_links = fields & 1;
  settings.preserve_uid = (fields >> 1) & 1;
  settings.preserve_gid = (fields >> 2) & 1;
  settings.preserve_devices = settings.preserve_specials = (fields >> 3) & 1;
  settings.preserve_links = (fields >> 4) & 1;
  settings.always_checksum = (fields >> 5) & 1;
  settings.preserve_atimes = (fields >> 6) & 1;
  settings.preserve_crtimes = (fields >> 7) & 1 && protocol >= 30;
  settings.numeric_ids = more & 1;
  settings.relative_paths = (more >> 1) & 1;
  settings.munge_symlinks = (more >> 2) & 1;
  settings.ignore_errors = (more >> 3) & 1;
  settings.usermap = const_cast<char*>(usermaps[(more >> 4) & 3]);
  settings.groupmap = const_cast<char*>(groupmaps[(more >> 6) % 3]);
  settings.am_root = (variant >> 7) & 1;

  flist_wire_params w;
  w.varint_flags = protocol >= 30 && (variant >> 4) & 1;
  w.incremental = protocol >= 30 && (variant >> 5) & 1;
  w.safe_list_end = protocol >= 31 || (extra >> 4) & 1;
  w.id0_names = protocol >= 30 && (extra >> 5) & 1;
  w.file_sum_len = sum_lengths[(extra >> 2) & 3];
  proto.incremental = w.incremental;
  proto.varint_entry_flags = w.varint_flags;

  int fd = fuzz::input_fd(in.data, in.size);
  int out = fuzz::null_fd();
  fuzz::guarded([&] {
    add_rules(extra & 3);
    settle_entry_layout(w);
    io_start_buffering_out(out);
    io_start_buffering_in(fd);
    file_list* list = recv_file_list(fd, -1);
    if (settings.preserve_hard_links) group_hard_links(list);
    // Sub-lists follow until the sender ends the series; a bound keeps a
    // run of empty lists from taking all night.
    for (int i = 0; w.incremental && i < 256; i++) {
      file_list* sub = recv_list_announcement(fd);
      if (!sub) break;
      if (settings.preserve_hard_links) group_hard_links(sub);
    }
  });
  fuzz::free_file_lists();
  reset_hlink_state();
  // Before begin_input replaces the list records wholesale.
  reset_record_state();
  fuzz::end_input();
  return 0;
}
