// The process-wide record of negotiated protocol parameters.
#include "src/protocol/compat_state.h"

protocol_state proto;

void reset_protocol_state() { proto = protocol_state(); }
