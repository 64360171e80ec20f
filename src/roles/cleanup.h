// The exit sequence of every process (installed as the exit routine at
// start-up): it keeps the first reason, finishes or removes a partly written
// file, tells the peer, writes the summary and exits. Also the signal
// handlers and the waits for child processes.
#pragma once

#include "src/util/exit.h"

[[noreturn]] void run_exit_sequence(int code, const char* file, int line);

void write_exit_summary(int code, const char* file, int line);


// Signal handlers of the transfer logic.
void install_exit_signal_handlers();

// Child-exit bookkeeping. The child-exit handler reaps every finished child
// into the table, so a wait that the system answers with "no such child"
// finds the status here; every wait for a child goes through the two calls
// below.
struct child_status_slot {
  volatile int pid;
  volatile int status;
};
extern child_status_slot child_status_table[7];
// The raw wait status of pid that the handler collected, which it forgets;
// false when it has none.
bool take_reaped_status(int pid, int* status);
// Looks once, without blocking, whether the child has ended. Returns 1 with
// its exit code in *code (16 when it did not exit normally) and forgets it,
// 0 while it runs, -1 with errno set when the system cannot wait for it.
int poll_child_exit(int pid, int* code);
// Waits for a child (flushing output while it runs); returns its exit code
// (16 abnormal, 21 when the wait failed).
int await_child_exit(int pid);

// For tests: reset the exit state.
void reset_exit_state();
