// The one instance of the role state, and the role name used in messages.
#include "src/util/role_state.h"

role_state role;

const char* role_name() {
  if (role.startup_phase) return role.am_server ? "server" : "client";
  if (role.am_sender) return "sender";
  if (role.am_generator) return "generator";
  if (role.am_receiver) return "receiver";
  return "Receiver";
}

void reset_role_state() { role = role_state(); }
