// The one instance of the run-wide file-list state.
#include "src/filelist/flist_state.h"

flist_run_state flist_run;

void reset_flist_state() { flist_run = flist_run_state(); }
