// The one instance of the transfer totals and the I/O-error word.
#include "src/util/totals_state.h"

transfer_totals totals;
int io_error_word = 0;
