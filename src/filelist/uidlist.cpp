// User and group mapping: id lists on the wire, mapping rules, local name
// lookups through the platform or a daemon's name converter.
#include "src/filelist/uidlist.h"

#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/filelist/flist.h"
#include "src/filelist/flist_record.h"
#include "src/filter/wildmatch.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Holds the received and noted id lists, the mapping rules, a one-id cache for uid and gid, and an
// optional name converter.
id_mapping_state id_maps;

static void free_records(id_record* r) {
  while (r) {
    id_record* next = r->next;
    std::free(r->name);
    std::free(r);
    r = next;
  }
}

void reset_id_maps() {
  free_records(id_maps.uid_list);
  free_records(id_maps.gid_list);
  free_records(id_maps.user_rules);
  free_records(id_maps.group_rules);
  // The name converter survives a reset, while the lists, rules and cache are cleared.
  name_converter cvt = id_maps.namecvt;
  id_maps = id_mapping_state();
  id_maps.namecvt = cvt;
}

static char* copy_text(const char* s, size_t len) {
  // Always null-terminated at len; the caller frees the buffer.
  char* p = new_array(char, len + 1);
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

static id_record* new_record(uint32_t id, const char* name, uint16_t flags) {
  auto* r = new_array0(id_record, 1);
  r->id = id;
  r->name = name ? copy_text(name, std::strlen(name)) : nullptr;
  r->flags = flags;
  return r;
}

// ---- name lookups ---------------------------------------------------------------

static char* name_by_id(const char* command, uint32_t id, bool users) {
  std::string name;
  if (id_maps.namecvt) {
    uint32_t v = id;
    // The converter gets a local copy of the id, so any id it writes back is discarded; only the
    // name is used.
    if (!id_maps.namecvt(command, &name, &v)) return nullptr;
  } else if (!(users ? sys::user_name_by_id(id, &name) : sys::group_name_by_id(id, &name))) {
    return nullptr;
  }
  return copy_text(name.c_str(), name.size());
}

char* user_name_by_id(uint32_t uid) { return name_by_id("uid", uid, true); }
char* group_name_by_id(uint32_t gid) { return name_by_id("gid", gid, false); }

// A decimal id that must fit 32 bits; the run ends otherwise.
static uint32_t parse_id_number(const char* text, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    // Callers pass digits only. The limit is checked after each digit, so "4294967296" is refused
    // at its last digit (429496729 * 10 + 6) before v could overflow.
    v = v * 10 + (uint64_t)(text[i] - '0');
    if (v > 0xFFFFFFFFull) {
      msg_printf(LC_ERROR, "Invalid ID number: %.*s\n", (int)len, text);
      exit_cleanup(EXIT_SYNTAX);
    }
  }
  return (uint32_t)v;
}

static bool all_digits(const char* s) {
  // An empty string is not a number, so "" goes on to a name lookup.
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

static bool id_by_name(const char* command, const char* name, uint32_t* id, bool numbers_ok,
                       bool users) {
  // With numbers_ok an all-digit name is the id itself, so "1000" gives 1000 without a lookup.
  if (numbers_ok && all_digits(name)) {
    *id = parse_id_number(name, std::strlen(name));
    return true;
  }
  if (id_maps.namecvt) {
    std::string n = name;
    return id_maps.namecvt(command, &n, id);
  }
  return users ? sys::user_id_by_name(name, id) : sys::group_id_by_name(name, id);
}

bool user_id_by_name(const char* name, uint32_t* uid, bool numbers_ok) {
  return id_by_name("usr", name, uid, numbers_ok, true);
}
bool group_id_by_name(const char* name, uint32_t* gid, bool numbers_ok) {
  return id_by_name("grp", name, gid, numbers_ok, false);
}

// ---- mapping -------------------------------------------------------------------------------

static bool superuser() { return settings.am_root != 0; }

uint32_t add_mapped_id(bool for_users, uint32_t id, const char* name, bool* no_set) {
  id_record* rules = for_users ? id_maps.user_rules : id_maps.group_rules;
  const char* text = name ? name : "";
  bool matched = false;
  uint32_t mapped = id;
  for (id_record* r = rules; r; r = r->next) {
    bool hit;
    // The first matching rule in list order wins: patterns by glob, exact names by comparison,
    // ranges inclusively at both ends, and otherwise a single id.
    if (r->flags & IDREC_WILD)
      hit = glob_match(r->name, text);
    else if (r->flags & IDREC_EXACT)
      hit = std::strcmp(r->name, text) == 0;
    else if (r->flags & IDREC_RANGE)
      hit = id >= r->id && id <= r->upper;
    else
      hit = id == r->id;
    if (hit) {
      mapped = r->mapped;
      matched = true;
      break;
    }
  }
  // With no rule matched, a non-zero id that came with a name takes the local id of that name when
  // one exists; id 0 and unnamed ids keep their number.
  if (!matched && id != 0 && *text) {
    uint32_t local;
    if (for_users ? user_id_by_name(text, &local, false) : group_id_by_name(text, &local, false))
      mapped = local;
  }
  // The new record goes at the front, so find_id sees the newest mapping of an id first.
  id_record* rec = new_record(id, name, 0);
  rec->mapped = mapped;
  // Without superuser rights, a group mapped to anything but role.my_gid is marked IDREC_NO_SET;
  // map_gid and read_group_name turn this mark into EF_SKIP_GROUP on entries.
  if (!for_users && !superuser() && mapped != role.my_gid) rec->flags |= IDREC_NO_SET;
  if (no_set) *no_set = (rec->flags & IDREC_NO_SET) != 0;
  id_record** list = for_users ? &id_maps.uid_list : &id_maps.gid_list;
  rec->next = *list;
  *list = rec;
  // A new record may change what the cached id maps to, so the cache is dropped.
  if (for_users)
    id_maps.uid_cached = false;
  else
    id_maps.gid_cached = false;
  if (debug_gte(DEBUG_OWN, 2))
    msg_printf(LC_INFO, "%sid %u(%s) maps to %u\n", for_users ? "u" : "g", id, text, mapped);
  return mapped;
}

static id_record* find_id(id_record* r, uint32_t id) {
  for (; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

uint32_t map_uid(uint32_t uid) {
  // One-id cache: a run of entries with the same uid skips the list walk.
  if (id_maps.uid_cached && id_maps.cached_uid == uid) return id_maps.cached_uid_mapped;
  id_record* r = find_id(id_maps.uid_list, uid);
  // An unknown uid is mapped without a name, so the local name lookup is skipped and name rules
  // are tested against "". The cache is filled after this call, because add_mapped_id clears it.
  uint32_t mapped = r ? r->mapped : add_mapped_id(true, uid, nullptr, nullptr);
  id_maps.uid_cached = true;
  id_maps.cached_uid = uid;
  id_maps.cached_uid_mapped = mapped;
  return mapped;
}

uint32_t map_gid(uint32_t gid, uint16_t* entry_flags) {
  // The cache also keeps the no-set mark, so a cache hit can still flag the entry.
  if (!(id_maps.gid_cached && id_maps.cached_gid == gid)) {
    id_record* r = find_id(id_maps.gid_list, gid);
    bool no_set = false;
    uint32_t mapped;
    if (r) {
      mapped = r->mapped;
      no_set = (r->flags & IDREC_NO_SET) != 0;
    } else {
      mapped = add_mapped_id(false, gid, nullptr, &no_set);
    }
    id_maps.gid_cached = true;
    id_maps.cached_gid = gid;
    id_maps.cached_gid_mapped = mapped;
    id_maps.cached_gid_no_set = no_set;
  }
  // The entry is flagged on every call, whether or not the cache hit.
  if (entry_flags && id_maps.cached_gid_no_set) *entry_flags |= EF_SKIP_GROUP;
  return id_maps.cached_gid_mapped;
}

// ---- sender ---------------------------------------------------------------------------------

static const char* note_id(bool users, uint32_t id) {
  id_record* list = users ? id_maps.uid_list : id_maps.gid_list;
  // An id already listed yields null; only its first note returns the name.
  if (find_id(list, id)) return nullptr;
  char* name = nullptr;
  // When numeric_ids is set, no name is looked up; the record keeps a null name, and send_one_list
  // skips it.
  if (settings.numeric_ids == 0) name = users ? user_name_by_id(id) : group_name_by_id(id);
  auto* r = new_array0(id_record, 1);
  r->id = id;
  r->mapped = id;
  r->name = name;
  id_record** head = users ? &id_maps.uid_list : &id_maps.gid_list;
  id_record** tail = users ? &id_maps.uid_tail : &id_maps.gid_tail;
  // Appending at the tail keeps the order in which ids were first noted for sending.
  if (*tail)
    (*tail)->next = r;
  else
    *head = r;
  *tail = r;
  return r->name;
}

const char* note_uid(uint32_t uid) { return note_id(true, uid); }
const char* note_gid(uint32_t gid) { return note_id(false, gid); }

static void send_name(int f, const char* name) {
  size_t len = name ? std::strlen(name) : 0;
  // Longer names are cut to 255 bytes to fit the one length byte.
  if (len > 255) len = 255;
  rec_write_byte(f, (uint8_t)len);
  if (len) rec_write_bytes(f, name, len);
}

static void send_id(int f, uint32_t id) {
  if (proto.negotiated_protocol >= 30)
    rec_write_varint(f, (int32_t)id);
  else
    rec_write_int(f, (int32_t)id);
}

static void send_one_list(int f, bool users) {
  for (id_record* r = users ? id_maps.uid_list : id_maps.gid_list; r; r = r->next) {
    // Id 0 and nameless records are skipped, because 0 is the list terminator.
    if (!r->id || !r->name) continue;
    send_id(f, r->id);
    send_name(f, r->name);
  }
  // The terminating 0; with id0_names a name for id 0 follows it.
  send_id(f, 0);
  if (flist_run.wire.id0_names) {
    char* name = settings.numeric_ids == 0 ? (users ? user_name_by_id(0) : group_name_by_id(0)) : nullptr;
    send_name(f, name);
    std::free(name);
  }
}

void send_owner_lists(int f) {
  if (settings.preserve_uid || settings.preserve_acls) send_one_list(f, true);
  if (settings.preserve_gid || settings.preserve_acls) send_one_list(f, false);
}

// ---- receiver -------------------------------------------------------------------------------

// One name of at most 255 bytes; null when names are ignored because a
// daemon module forces numeric ids.
static const char* recv_name(int f, char* buf) {
  // The length is at most 255, so buf must hold 256 bytes.
  uint8_t len = rec_read_byte(f);
  rec_read_bytes(f, buf, len);
  buf[len] = '\0';
  // With negative numeric_ids the name is still read, so the stream stays in step, but it is
  // dropped.
  return settings.numeric_ids < 0 ? nullptr : buf;
}

static void recv_one_list(int f, bool users) {
  char name[256];
  for (;;) {
    uint32_t id = proto.negotiated_protocol >= 30 ? (uint32_t)rec_read_varint(f) : (uint32_t)rec_read_int(f);
    if (!id) break;
    add_mapped_id(users, id, recv_name(f, name), nullptr);
  }
  // The id 0 name comes after the terminator, in the order send_one_list writes it.
  if (flist_run.wire.id0_names) add_mapped_id(users, 0, recv_name(f, name), nullptr);
}

void recv_owner_lists(int f, file_list* list) {
  // Even when no lists were sent, the entries below are still mapped through rules and the local
  // database.
  bool on_wire = owner_lists_on_wire(settings.numeric_ids);
  if ((settings.preserve_uid || settings.preserve_acls) && on_wire) recv_one_list(f, true);
  if ((settings.preserve_gid || settings.preserve_acls) && on_wire) recv_one_list(f, false);
  if (!list) return;
  bool numeric = settings.numeric_ids != 0;
  // Uids are remapped only for a superuser preserving them, and not under numeric ids without
  // --usermap.
  if (superuser() && settings.preserve_uid && !(numeric && !settings.usermap)) {
    for (int i = 0; i < list->count; i++) {
      file_entry* e = list->entries[i];
      if (entry_is_active(e)) set_entry_uid(e, map_uid(entry_uid(e)));
    }
  }
  // Gids are mapped for non-superusers too, which sets no-set flags; they are skipped only for a
  // superuser with numeric ids and no --groupmap.
  if (settings.preserve_gid && !(superuser() && numeric && !settings.groupmap)) {
    for (int i = 0; i < list->count; i++) {
      file_entry* e = list->entries[i];
      if (entry_is_active(e)) set_entry_gid(e, map_gid(entry_gid(e), &e->flags));
    }
  }
}

uint32_t read_user_name(int f, uint32_t uid) {
  char name[256];
  return add_mapped_id(true, uid, recv_name(f, name), nullptr);
}

uint32_t read_group_name(int f, uint32_t gid, uint16_t* entry_flags) {
  char name[256];
  bool no_set = false;
  uint32_t mapped = add_mapped_id(false, gid, recv_name(f, name), &no_set);
  if (no_set && entry_flags) *entry_flags |= EF_SKIP_GROUP;
  return mapped;
}

// ---- mapping rules ----------------------------------------------------------------------------

static id_record* parse_one_rule(const char* item, size_t len, bool for_users) {
  const char* kind = for_users ? "user" : "group";
  // Only the first colon splits the item, so the target after it may itself contain colons; the
  // part before it may be empty.
  const char* colon = (const char*)std::memchr(item, ':', len);
  if (!colon) {
    msg_printf(LC_ERROR, "No colon found in --%smap: %.*s\n", kind, (int)len, item);
    exit_cleanup(EXIT_SYNTAX);
  }
  size_t from_len = (size_t)(colon - item);
  size_t to_len = len - from_len - 1;
  if (!to_len) {
    msg_printf(LC_ERROR, "No name found after colon --%smap: %.*s\n", kind, (int)len, item);
    exit_cleanup(EXIT_SYNTAX);
  }
  id_record* rec;
  // A source starting with a digit must be digits with at most one dash, and not a trailing dash.
  // "100-199:staff" becomes the range 100 to 199, while "1-2-3" and "5x" are refused.
  if (from_len && item[0] >= '0' && item[0] <= '9') {
    const char* dash = nullptr;
    bool valid = true;
    for (size_t i = 0; i < from_len; i++) {
      char c = item[i];
      if (c == '-') {
        if (dash) valid = false;
        dash = item + i;
      } else if (c < '0' || c > '9') {
        valid = false;
      }
    }
    if (dash && dash == item + from_len - 1) valid = false;
    if (!valid) {
      msg_printf(LC_ERROR, "Invalid number in --%smap: %.*s\n", kind, (int)from_len, item);
      exit_cleanup(EXIT_SYNTAX);
    }
    size_t first_len = dash ? (size_t)(dash - item) : from_len;
    rec = new_record(parse_id_number(item, first_len), nullptr, IDREC_NUMERIC);
    if (dash) {
      rec->upper = parse_id_number(dash + 1, from_len - first_len - 1);
      // Replacing the flags makes the range test apply instead of single-id equality.
      rec->flags = IDREC_RANGE;
    }
  } else {
    char* from = copy_text(item, from_len);
    // Any of *, [ or ? makes a glob pattern, otherwise an exact name. An empty source, as in
    // ":nobody", is an exact "" and so matches ids received without a name.
    rec = new_record(0, from, std::strpbrk(from, "*[?") ? IDREC_WILD : IDREC_EXACT);
    std::free(from);
  }
  char* to = copy_text(colon + 1, to_len);
  uint32_t id;
  // The target may be a number, or a name resolved on this side; an unknown target drops this rule
  // with a message, and the run goes on.
  bool found = for_users ? user_id_by_name(to, &id, true) : group_id_by_name(to, &id, true);
  if (!found) {
    msg_printf(LC_INFO, "Unknown --%smap name on receiver: %s\n", kind, to);
    std::free(to);
    free_records(rec);
    return nullptr;
  }
  std::free(to);
  rec->mapped = id;
  return rec;
}

void parse_id_map(const char* text, bool for_users) {
  if (!text) return;
  id_record** rules = for_users ? &id_maps.user_rules : &id_maps.group_rules;
  const char* end = text + std::strlen(text);
  // Last item first; each goes in front, so the rules keep the written order.
  for (;;) {
    const char* start = end;
    while (start > text && start[-1] != ',') start--;
    id_record* rec = parse_one_rule(start, (size_t)(end - start), for_users);
    if (rec) {
      rec->next = *rules;
      *rules = rec;
    }
    if (start == text) break;
    end = start - 1;
  }
  // Without id0_names on the wire, id 0 is mapped here in advance, as "root" unless ids are
  // numeric, then with no name.
  if (!flist_run.wire.id0_names)
    add_mapped_id(for_users, 0, settings.numeric_ids ? nullptr : "root", nullptr);
}
