// korvo: the program's one entry point.
#include "src/roles/entry.h"

int main(int argc, char** argv) { korvo_main(argc, argv); }

#ifdef KORVO_SANITIZE
// The sanitizer build reports errors, not memory a process still holds at
// exit (a server started through ssh gets no environment to say so).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
// A report of undefined behaviour ends the process with a code of its own,
// so that it stands out from the program's codes.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:exitcode=86"; }
#endif
