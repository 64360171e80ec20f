// For targets whose inputs end through the exit path: the program leaves
// what it allocated to the end of its process, and the next input's fresh
// process records drop those pointers. That memory is not a fault, so the
// leak check at exit is off for these targets (as in scripts/fuzz.sh runs);
// growth within one input is still caught by the allocation limits.
#pragma once

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
