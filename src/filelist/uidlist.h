// User and group mapping: the sender's id lists with names, the receiver's
// mapping of sender ids to local ids (--usermap/--groupmap rules, which
// --chown also produces, then local names, else the number), --numeric-ids.
#pragma once

#include <cstdint>
#include <string>

struct file_list;

enum id_record_flag : uint16_t {
  IDREC_NUMERIC = 0,
  IDREC_WILD = 1,     // rule: name pattern with wildcards
  IDREC_EXACT = 2,    // rule: exact name
  IDREC_RANGE = 8,    // rule: numeric range id..upper
  IDREC_NO_SET = 0x400,  // group record: the local group cannot be set
};

struct id_record {
  id_record* next;
  char* name;       // null when none
  uint32_t id;      // sender's id, or a rule's (lower) number
  uint32_t upper;   // range rules
  uint32_t mapped;  // local id
  uint16_t flags;
};

// Name converter of a daemon module: command "uid"/"gid" wants a name for
// *id, "usr"/"grp" an id for *name. Returns false when the call fails.
using name_converter = bool (*)(const char* command, std::string* name, uint32_t* id);

struct id_mapping_state {
  id_record* uid_list = nullptr;
  id_record* gid_list = nullptr;
  id_record* user_rules = nullptr;
  id_record* group_rules = nullptr;
  id_record* uid_tail = nullptr;  // sender lists keep first-seen order
  id_record* gid_tail = nullptr;
  // One-entry caches of the last mapping asked for.
  bool uid_cached = false;
  uint32_t cached_uid = 0, cached_uid_mapped = 0;
  bool gid_cached = false;
  uint32_t cached_gid = 0, cached_gid_mapped = 0;
  bool cached_gid_no_set = false;
  name_converter namecvt = nullptr;
};

extern id_mapping_state id_maps;

// Frees every list and rule and empties the caches.
void reset_id_maps();

char* user_name_by_id(uint32_t uid);   // malloc'd copy, or null
char* group_name_by_id(uint32_t gid);
bool user_id_by_name(const char* name, uint32_t* uid, bool numbers_ok);
bool group_id_by_name(const char* name, uint32_t* gid, bool numbers_ok);

// Sender: records an id in use; returns its name when newly added.
const char* note_uid(uint32_t uid);
const char* note_gid(uint32_t gid);
void send_owner_lists(int f);

// Receiver.
void recv_owner_lists(int f, file_list* list);
uint32_t read_user_name(int f, uint32_t uid);
uint32_t read_group_name(int f, uint32_t gid, uint16_t* entry_flags);
uint32_t map_uid(uint32_t uid);
uint32_t map_gid(uint32_t gid, uint16_t* entry_flags);
uint32_t add_mapped_id(bool for_users, uint32_t id, const char* name, bool* no_set);
void parse_id_map(const char* text, bool for_users);

// Whether names travel at all: with --numeric-ids forced by a daemon module
// (-1) the lists still cross, empty of names.
inline bool owner_lists_on_wire(int numeric_ids) { return numeric_ids <= 0; }
