// The one instance of the token layer's state.
#include "src/delta/token_state.h"

token_state tokens;

void reset_token_state() {
  token_stream_hooks io = tokens.io;
  tokens = token_state();
  tokens.io = io;
}
