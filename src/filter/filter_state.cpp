// The process-wide filter record.
#include "src/filter/filter_state.h"

filter_state filters;
