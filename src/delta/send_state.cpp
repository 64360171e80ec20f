// The process-wide state record of the sending side.
#include "src/delta/send_state.h"

#include <cstdlib>

send_run_state sending;
progress_routines progress_calls;

void reset_send_state() {
  std::free(sending.hash_table);
  sending = send_run_state();
}
