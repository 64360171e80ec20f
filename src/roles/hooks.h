// The routines that lower layers call upward, installed from one place, and
// the one table that puts every process-wide record back to its defaults.
#pragma once

// Installs the exit sequence and every routine a lower layer needs from the
// layers above it. Called first thing at start-up, and by the unit-test
// fixture before each test. Routines that only one role provides (the I/O
// engine's callbacks, the receiver's exit steps) are installed by that role
// when it starts; a null slot there means "not this role".
void install_program_hooks();

// Resets every process-wide record, one reset per record, in layer order;
// the hook tables are among them, so install_program_hooks must follow.
void reset_process_records();
