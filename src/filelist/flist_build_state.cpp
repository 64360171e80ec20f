// The list builder's process-wide record.
#include "src/filelist/flist_build_state.h"

#include <new>

flist_build_state flist_build;

void reset_flist_build_state() {
  flist_build.~flist_build_state();
  new (&flist_build) flist_build_state();
}
