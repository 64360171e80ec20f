// --copy-as: the identity a transfer's reading or writing process runs as.
#include "src/roles/copy_as.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/sys.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// A name, or a number made only of digits that fits 32 bits.
static bool numeric_id(const std::string& text, uint32_t* id) {
  // Length is checked before conversion, so the value cannot overflow `strtoull`. "4294967295" is
  // accepted and "4294967296" is rejected by the range check, while an 11-digit text is tried as a
  // name.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *id = (uint32_t)v;
  return true;
}

// Splits at the first colon; without a colon the group is the user's primary group. `*error_arg`
// starts as the whole text, so a user failure reports everything the caller gave.
bool parse_copy_as(const char* text, copy_as_identity* out, const char** error_fmt,
                   const char** error_arg) {
  std::string all = text ? text : "";
  size_t colon = all.find(':');
  std::string user = all.substr(0, colon);
  std::string group = colon == std::string::npos ? "" : all.substr(colon + 1);
  *error_arg = text;
  uint32_t uid;
  if (!numeric_id(user, &uid) && !sys::user_id_by_name(user.c_str(), &uid)) {
    *error_fmt = "Invalid copy-as user: %s\n";
    return false;
  }
  uint32_t primary;
  // A user given as a number must still have an account. "4000000000" passes `numeric_id` but
  // fails here with no message format.
  if (!sys::user_primary_gid(uid, &primary)) {
    *error_fmt = nullptr;  // the account lookup failed: a system error
    return false;
  }
  uint32_t gid = primary;
  if (colon != std::string::npos && !numeric_id(group, &gid) &&
      !sys::group_id_by_name(group.c_str(), &gid)) {
    *error_fmt = "Invalid copy-as group: %s\n";
    *error_arg = text + colon + 1;  // the group part of the caller's text
    return false;
  }
  out->uid = uid;
  out->gid = gid;
  return true;
}

copy_as_identity resolve_copy_as() {
  copy_as_identity id;
  const char* fmt = nullptr;
  const char* arg = nullptr;
  // Cleared so that a lookup failing without setting errno is reported as ENOENT rather than a
  // stale error.
  errno = 0;
  if (!parse_copy_as(settings.copy_as, &id, &fmt, &arg)) {
    if (fmt)
      msg_printf(LC_ERROR, fmt, arg);
    else
      msg_oserror(LC_ERROR, errno ? errno : ENOENT, "getpwuid failed");
    exit_cleanup(EXIT_SYNTAX);
  }
  return id;
}

void apply_copy_as() {
  if (!settings.copy_as) return;
  if (debug_gte(DEBUG_CMD, 2)) msg_printf(LC_INFO, "[%s] copy_as=%s\n", role_name(), settings.copy_as);
  copy_as_identity id = resolve_copy_as();
  // Already running as that user and group: nothing changes, so a process naming its own identity
  // needs no privilege.
  if (id.uid == sys::geteuid() && id.gid == sys::getegid()) return;
  // The supplementary groups are reduced to the chosen group alone.
  if (sys::set_identity(id.uid, id.gid, {id.gid}) < 0) {
    msg_oserror(LC_ERROR, errno, "copy-as: cannot run as %u:%u", (unsigned)id.uid, (unsigned)id.gid);
    exit_cleanup(EXIT_SYNTAX);
  }
  role.my_uid = id.uid;
  role.my_gid = id.gid;
  // The role's identity fields follow the new user so later ownership decisions see it; only user
  // id 0 keeps superuser handling.
  role.acts_as_root = id.uid == 0;
  // Owners and devices are the super-user's; an explicit --super stays.
  if (settings.am_root == 1 && id.uid != 0) settings.am_root = 0;
}
