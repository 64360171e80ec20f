// The process-wide transfer state record.
#include "src/delta/xfer_state.h"

xfer_run_state xfer;

void reset_xfer_state() { xfer = xfer_run_state(); }
