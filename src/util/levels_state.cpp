// The one instance of the output levels.
#include "src/util/levels_state.h"

output_levels levels;

void reset_output_levels() { levels = output_levels(); }
