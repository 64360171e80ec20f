// The one instance of the run-wide file-list state.
#include "src/filelist/flist_state.h"

flist_run_state flist_run;

// The hooks are the program's wiring, installed once: a new run keeps them.
void reset_flist_state() {
  flist_hooks hooks = flist_run.hooks;
  flist_run = flist_run_state();
  flist_run.hooks = hooks;
}
