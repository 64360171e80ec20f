// End-of-run statistics and the per-file progress line of the client.
#pragma once

#include <cstdint>

#include "src/util/totals_state.h"

void print_summary();
void print_item_counts(const char* label, const item_counts& counts);

// Called when the sender or receiver starts a file: its index across all
// lists less the list's sequence number (the unused index between lists).
void set_progress_position(int position);
// Called repeatedly while a file's data moves; prints at most once a second.
void report_progress(int64_t offset, int64_t size);
// Called when a file's data is complete (size 0 after the done marker at
// progress level 2).
void finish_progress(int64_t size);
// Formats and prints one progress line; now in microseconds since the epoch.
void print_progress_line(int64_t offset, int64_t size, int64_t now_us, bool is_last);

struct progress_sample {
  int64_t time_us = 0;
  int64_t offset = 0;
};

struct progress_state {
  progress_sample samples[5];
  int newest = 0;
  int oldest = 0;
  progress_sample start;  // time 0: not started
  int position = 0;
  int last_line_length = 0;
  bool lists_complete = false;  // no more file lists will come
};
extern progress_state progress;
