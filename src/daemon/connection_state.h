// Process-wide record of one daemon connection: what the dialogue has
// settled about this client so far, read by the steps that follow.
#pragma once

#include <string>

struct daemon_connection {
  // Every write-type file operation of the connection is refused while set.
  // Starts as the module's "read only"; an "auth users" rule may change it.
  bool read_only = false;
  // The digest names after the version in the peer's greeting (empty when
  // it sent none); the authentication digest is chosen from them.
  std::string peer_digests;
};

extern daemon_connection daemon_conn;

// Back to a fresh connection (tests, and a daemon between connections).
void reset_daemon_connection();
