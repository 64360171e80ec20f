// User and group mapping: rules, id lists on the wire, --numeric-ids and
// the --chown shorthand.
#include "src/filelist/uidlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/filelist/flist.h"
#include "src/filelist/flist_record.h"
#include "src/protocol/compat_state.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "test_support.h"

namespace {

// Bytes written through the record layer are appended here, and wire_pos counts how many the
// reader has used, so a test can check that a receiver consumed exactly what a sender wrote.
std::vector<uint8_t> wire;
size_t wire_pos = 0;
void mem_write(int, const char* buf, size_t len) { wire.insert(wire.end(), buf, buf + len); }
void mem_read(int, char* buf, size_t len) {
  // Reading beyond the written bytes logs an error and leaves through exit_cleanup with
  // EXIT_STREAM_IO, so a receiver that reads too much ends the test instead of copying past the
  // vector.
  if (len > wire.size() - wire_pos) {
    msg_printf(LC_ERROR, "test stream exhausted\n");
    exit_cleanup(EXIT_STREAM_IO);
  }
  std::memcpy(buf, wire.data() + wire_pos, len);
  wire_pos += len;
}

// A small user and group database standing in for the platform's.
std::map<std::string, uint32_t> users, groups;

// Answers name-converter calls from the two maps. "usr" and "uid" use users, and "grp" and "gid"
// use groups. A name lookup fails on an unknown name. An id lookup returns the first name in map
// order that has that id, for example the alphabetically smaller of two names sharing 1000, and
// fails when no name has it.
bool fake_db(const char* cmd, std::string* name, uint32_t* id) {
  bool by_name = !std::strcmp(cmd, "usr") || !std::strcmp(cmd, "grp");
  auto& db = (!std::strcmp(cmd, "usr") || !std::strcmp(cmd, "uid")) ? users : groups;
  if (by_name) {
    auto it = db.find(*name);
    if (it == db.end()) return false;
    *id = it->second;
    return true;
  }
  for (const auto& [n, v] : db)
    if (v == *id) return *name = n, true;
  return false;
}

class UidTest : public ::testing::Test {
 protected:
  // Each test starts from reset process, file-list, record and mapping state, with the fake
  // database as converter and the record stream routed through the in-memory wire. The entry
  // layout is settled for protocol 31.
  void SetUp() override {
    test_support::reset_process_state();
    reset_flist_state();
    reset_record_state();
    reset_id_maps();
    users = {{"root", 0}, {"nobody", 65534}, {"alice", 1000}, {"carol", 1002}};
    groups = {{"root", 0}, {"staff", 50}, {"users", 100}};
    id_maps.namecvt = fake_db;
    wire.clear();
    wire_pos = 0;
    record_stream.write_bytes = mem_write;
    record_stream.read_bytes = mem_read;
    flist_wire_params w;
    proto.negotiated_protocol = 31;
    settle_entry_layout(w);
  }
  // Frees every file list still on the chain, then undoes SetUp, so no mapping, stream or process
  // state carries into the next test.
  void TearDown() override {
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_id_maps();
    id_maps.namecvt = nullptr;
    reset_record_state();
    reset_flist_state();
    record_stream = record_stream_ops();
    test_support::reset_process_state();
  }
};

// The range rule comes first, so ids 0 to 99 go to nobody (65534) whatever their name, for example
// 0 "root" and 42 without a name. Ids outside the range fall to "*" and become alice (1000).
TEST_F(UidTest, RangeRuleBeforeWildcard) {
  parse_id_map("0-99:nobody,*:1000", true);
  struct map_case {
    uint32_t id;
    const char* name;
    uint32_t want;
  };
  for (map_case c : std::vector<map_case>{{0, "root", 65534},
                                          {99, "svc", 65534},
                                          {100, "dave", 1000},
                                          {5000, nullptr, 1000},  // "*" matches the empty name too
                                          {42, nullptr, 65534}}) {
    EXPECT_EQ(add_mapped_id(true, c.id, c.name, nullptr), c.want) << c.id;
  }
}

TEST_F(UidTest, RuleKinds) {
  // One rule of each kind: "al*" is a wildcard, "bob" an exact name, "7" a single number and
  // "[xy]z?" a character class. So "alfred" becomes carol (1002) and "yzq" becomes root (0), while
  // "bobby" and "azq" match nothing and keep their ids.
  parse_id_map("al*:carol,bob:nobody,7:1002,[xy]z?:root", true);
  EXPECT_EQ(add_mapped_id(true, 3000, "alfred", nullptr), 1002u);
  EXPECT_EQ(add_mapped_id(true, 3001, "bob", nullptr), 65534u);
  EXPECT_EQ(add_mapped_id(true, 3002, "bobby", nullptr), 3002u);  // exact only
  EXPECT_EQ(add_mapped_id(true, 7, "whoever", nullptr), 1002u);
  EXPECT_EQ(add_mapped_id(true, 8, "whoever", nullptr), 8u);
  EXPECT_EQ(add_mapped_id(true, 3003, "yzq", nullptr), 0u);
  EXPECT_EQ(add_mapped_id(true, 3004, "azq", nullptr), 3004u);
  // A rule beats the local name.
  EXPECT_EQ(add_mapped_id(true, 4000, "alice", nullptr), 1002u);
}

TEST_F(UidTest, LocalNamesThenNumbers) {
  // With no rules, a sender name known locally gives the local id (alice: 4000 becomes 1000). An
  // unknown name keeps the sender's number, and id 0 stays 0 even though "carol" exists here.
  EXPECT_EQ(add_mapped_id(true, 4000, "alice", nullptr), 1000u);
  EXPECT_EQ(add_mapped_id(true, 4001, "stranger", nullptr), 4001u);
  EXPECT_EQ(add_mapped_id(true, 0, "carol", nullptr), 0u);  // id 0 keeps its number
  EXPECT_EQ(add_mapped_id(false, 9, "staff", nullptr), 50u);
}

TEST_F(UidTest, UnknownTargetDropsOnlyThatRule) {
  // "ghost" names no local user, so the test expects that rule to be dropped while "b:carol" stays
  // as the only record in user_rules.
  parse_id_map("a:ghost,b:carol", true);
  EXPECT_EQ(add_mapped_id(true, 10, "a", nullptr), 10u);
  EXPECT_EQ(add_mapped_id(true, 11, "b", nullptr), 1002u);
  EXPECT_EQ(id_maps.user_rules->next, nullptr);
}

TEST_F(UidTest, IdZeroIsMappedByTheNameRoot) {
  users["root"] = 0;
  parse_id_map("root:carol", true);
  // Added at once through the rules: the sender's 0 becomes carol.
  EXPECT_EQ(map_uid(0), 1002u);

  reset_id_maps();
  settings.numeric_ids = 1;
  parse_id_map("root:carol", true);
  EXPECT_EQ(map_uid(0), 0u);  // no name under --numeric-ids

  reset_id_maps();
  settings.numeric_ids = 0;
  // With id0_names set, the test expects parse_id_map to leave uid_list empty instead of entering
  // id 0 under the name root.
  flist_run.wire.id0_names = true;
  parse_id_map("root:carol", true);
  EXPECT_EQ(id_maps.uid_list, nullptr);  // the peer will name id 0 itself
}

#ifndef _WIN32
// Death tests: each malformed map text, and the over-large number given to user_id_by_name, must
// exit with code 1 and print the quoted message. The text is shown when a case fails.
TEST_F(UidTest, MapSyntaxErrors) {
  struct bad {
    const char* text;
    bool users;
    const char* message;
  };
  const std::vector<bad> cases = {
      {"alice", true, "No colon found in --usermap: alice"},
      {"a:b,staff", false, "No colon found in --groupmap: staff"},
      {"alice:", true, "No name found after colon --usermap: alice:"},
      {"1x:carol", true, "Invalid number in --usermap: 1x"},
      {"1-2-3:carol", true, "Invalid number in --usermap: 1-2-3"},
      {"5-:carol", true, "Invalid number in --usermap: 5-"},
      {"4294967296:carol", true, "Invalid ID number: 4294967296"},
      {"1-4294967296:carol", true, "Invalid ID number: 4294967296"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(parse_id_map(c.text, c.users), ::testing::ExitedWithCode(1), c.message) << c.text;
  }
  EXPECT_EXIT(
      {
        uint32_t id;
        user_id_by_name("99999999999", &id, true);
      },
      ::testing::ExitedWithCode(1), "Invalid ID number: 99999999999");
}
#endif

TEST_F(UidTest, NumbersAsTargets) {
  // Numbers on the right of a rule are used as targets directly, up to the largest 32-bit value.
  // Id 21 lies outside 10-20, so it keeps its own number.
  parse_id_map("4294967295:7,10-20:4294967295", true);
  EXPECT_EQ(add_mapped_id(true, 4294967295u, nullptr, nullptr), 7u);
  EXPECT_EQ(add_mapped_id(true, 15, nullptr, nullptr), 4294967295u);
  EXPECT_EQ(add_mapped_id(true, 21, nullptr, nullptr), 21u);
}

TEST_F(UidTest, GroupsThatCannotBeSet) {
  // As a non-root process whose own group is 100, mapping gid 100 leaves EF_SKIP_GROUP clear while
  // gid 50 sets it. With am_root set, after the caches are reset, gid 50 is settable too.
  role.my_gid = 100;
  settings.am_root = 0;
  uint16_t flags = 0;
  EXPECT_EQ(map_gid(100, &flags), 100u);
  EXPECT_EQ(flags & EF_SKIP_GROUP, 0);
  EXPECT_EQ(map_gid(50, &flags), 50u);
  EXPECT_EQ(flags & EF_SKIP_GROUP, EF_SKIP_GROUP);
  // The superuser can set any group.
  reset_id_maps();
  settings.am_root = 1;
  flags = 0;
  map_gid(50, &flags);
  EXPECT_EQ(flags & EF_SKIP_GROUP, 0);
}

// ---- id lists on the wire -----------------------------------------------------------------

struct list_variant {
  // Protocol version to negotiate for one round trip.
  int protocol;
  // Whether id 0 travels with a name in this variant.
  bool id0_names;
};

TEST_F(UidTest, OwnerListsRoundTrip) {
  // Runs the whole round trip once per variant. It calls TearDown and SetUp by hand so that each
  // pass starts from fresh lists, caches and wire.
  for (list_variant v : std::vector<list_variant>{{29, false}, {30, false}, {31, true}}) {
    SCOPED_TRACE(v.protocol);
    TearDown();
    SetUp();
    proto.negotiated_protocol = v.protocol;
    flist_run.wire.id0_names = v.id0_names;
    settings.preserve_uid = settings.preserve_gid = 1;
    // Sender: ids in use, one with a 300-byte name.
    std::string long_name(300, 'L');
    users[long_name] = 1500;
    users["bob"] = 1001;
    // Uid 1000 is noted twice; the sender lists keep one record per id, in first-seen order.
    for (uint32_t uid : {1000u, 1001u, 1500u, 0u, 1000u, 7777u}) note_uid(uid);
    for (uint32_t gid : {50u, 100u}) note_gid(gid);
    send_owner_lists(0);
    std::string bytes(wire.begin(), wire.end());
    // The 300-byte name goes out as a length byte of 0xFF and 255 bytes, so the test expects 255
    // 'L's after 0xFF and never a run of 256.
    EXPECT_NE(bytes.find(std::string(1, '\xFF') + std::string(255, 'L')), std::string::npos);
    EXPECT_EQ(bytes.find(std::string(256, 'L')), std::string::npos);

    // Receiver: a different local database.
    reset_id_maps();
    id_maps.namecvt = fake_db;
    // The receiver's database differs: alice is 2000 and the 255-byte truncated name is 2500. The
    // receiver has no bob, and groups has only staff at 60.
    users = {{"alice", 2000}, {std::string(255, 'L'), 2500}, {"root", 0}, {"nobody", 9}};
    groups = {{"staff", 60}};
    settings.am_root = 1;
    role.am_sender = 0;
    settle_entry_layout(flist_run.wire);
    file_list* list = new_flist(0, "t");
    struct owned {
      uint32_t uid, gid;
    };
    // The last entry owns uid 0 and gid 0; the test expects both to stay 0 in every variant,
    // whether or not id 0 carries a name.
    for (owned o : {owned{1000, 50}, owned{1001, 100}, owned{1500, 50}, owned{7777, 100}, owned{0, 0}}) {
      file_entry* e = alloc_entry(list, 0100644, 0, 1, -1, "t");
      e->base_name[0] = 'f';
      set_entry_uid(e, o.uid);
      set_entry_gid(e, o.gid);
      append_entry(list, e);
    }
    recv_owner_lists(0, list);
    // The receiver must read exactly the bytes the sender wrote, no more and no fewer.
    EXPECT_EQ(wire_pos, wire.size());
    std::vector<uint32_t> uids, gids;
    for (int i = 0; i < list->count; i++) {
      uids.push_back(entry_uid(list->entries[i]));
      gids.push_back(entry_gid(list->entries[i]));
    }
    // bob is unknown here and 7777 never had a name: both keep their numbers.
    EXPECT_EQ(uids, (std::vector<uint32_t>{2000, 1001, 2500, 7777, 0}));
    EXPECT_EQ(gids, (std::vector<uint32_t>{60, 100, 60, 100, 0}));
    free_flist(list);
  }
}

TEST_F(UidTest, IdListsAreSkippedOrNamelessUnderNumericIds) {
  // With numeric_ids at 1 the sender records the id without looking up a name.
  settings.preserve_uid = 1;
  settings.numeric_ids = 1;
  note_uid(1000);
  EXPECT_EQ(id_maps.uid_list->name, nullptr);
  // A daemon module forcing numeric ids still reads the lists but ignores names.
  reset_id_maps();
  id_maps.namecvt = fake_db;
  // A hand-built protocol-29 user list: id 1000, a name length byte of 5, the name "alice", then a
  // zero int ending the list. Only uids are preserved, so this is all the receiver reads.
  rec_write_int(0, 1000);
  rec_write_byte(0, 5);
  rec_write_bytes(0, "alice", 5);
  rec_write_int(0, 0);
  proto.negotiated_protocol = 29;
  // -1 is the daemon-forced form. owner_lists_on_wire is true for it, so the list is read, but the
  // record keeps no name.
  settings.numeric_ids = -1;
  settings.am_root = 1;
  recv_owner_lists(0, nullptr);
  EXPECT_EQ(wire_pos, wire.size());
  EXPECT_EQ(map_uid(1000), 1000u);
  EXPECT_EQ(id_maps.uid_list->name, nullptr);
}

TEST_F(UidTest, InlineNamesMapAtOnce) {
  // A name read inline for an entry is mapped at once, and map_uid afterwards returns the same
  // result for the sender's 4444. The group name "staff" maps to 50, which differs from my_gid 7,
  // so the entry is flagged EF_SKIP_GROUP.
  rec_write_byte(0, 5);
  rec_write_bytes(0, "carol", 5);
  EXPECT_EQ(read_user_name(0, 4444), 1002u);
  EXPECT_EQ(map_uid(4444), 1002u);
  role.my_gid = 7;
  rec_write_byte(0, 5);
  rec_write_bytes(0, "staff", 5);
  uint16_t flags = 0;
  EXPECT_EQ(read_group_name(0, 3, &flags), 50u);
  EXPECT_EQ(flags & EF_SKIP_GROUP, EF_SKIP_GROUP);
}

TEST_F(UidTest, ChownStyleMappings) {
  // --chown carol:staff arrives as these two mappings.
  parse_id_map("*:carol", true);
  parse_id_map("*:staff", false);
  EXPECT_EQ(add_mapped_id(true, 1, "anyone", nullptr), 1002u);
  EXPECT_EQ(add_mapped_id(true, 2, nullptr, nullptr), 1002u);
  EXPECT_EQ(add_mapped_id(false, 1, "anygroup", nullptr), 50u);
}

}  // namespace
