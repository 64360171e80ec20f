// Temporary files that an interrupted earlier run left beside their targets:
// once a file is completed, the copies only a killed receiver can have made
// for that same name in that directory are removed.
#pragma once

// fname was just completed from a temporary file made beside it. Removes
// the regular files in its directory named as this program names its
// temporaries for fname (".NAME.XXXXXX", six letters or digits) that were
// last changed before this run began; nothing else.
void remove_stale_temps(const char* fname);

// Forgets the directory looked at last.
void reset_stale_temps();
