// The one instance of the run settings.
#include "src/util/settings_state.h"

run_settings settings;

void reset_settings() { settings = run_settings(); }
