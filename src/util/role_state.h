// Process-wide role state: which role this process plays and where it is in
// its life. One set per process; roles share nothing across processes.
#pragma once

#include <cstdint>

struct role_state {
  int am_server = 0;  // 1 server; 2 once a server ends with code 0
  int am_sender = 0;
  int am_generator = 0;
  int am_receiver = 0;
  int am_daemon = 0;
  int local_server = 0;
  int daemon_connection = 0;  // 0 none, -1 direct socket, 1 through a remote shell
  int startup_phase = 1;
  int shutting_down = 0;
  volatile int stop_requested = 0;
  int child_pid = -1;
  int64_t start_time = 0;
  uint32_t my_uid = 0;  // the identity the process acts with
  uint32_t my_gid = 0;
  bool acts_as_root = false;  // user id 0: the superuser state unless overridden
};

extern role_state role;

// Short role name for messages: "client", "server", "sender", "generator",
// "receiver" or "Receiver".
const char* role_name();

void reset_role_state();
