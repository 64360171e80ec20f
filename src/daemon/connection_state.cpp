// The process-wide record of the current daemon connection.
#include "src/daemon/connection_state.h"

daemon_connection daemon_conn;

void reset_daemon_connection() { daemon_conn = daemon_connection(); }
