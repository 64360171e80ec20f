// Process-wide state of the sending side: the matcher's hash table and
// counters, and what the sender loop keeps between files.
#pragma once

#include <cstdint>

struct send_run_state {
  // Hash table of weak sums, kept between files (slot -1 is empty).
  int32_t* hash_table = nullptr;
  uint32_t table_size = 0;   // slots used for the current file
  uint32_t table_alloc = 0;  // slots allocated

  // Whether the receiver rewrites the basis in place; set per file by the
  // sender before match_sums.
  bool updating_basis = false;

  // Current file.
  int64_t last_match = 0;
  int matches = 0;
  int hash_hits = 0;
  int false_alarms = 0;
  int64_t literal_data = 0;

  // Whole run, for the match report.
  int total_matches = 0;
  int total_hash_hits = 0;
  int total_false_alarms = 0;
  int64_t total_literal_data = 0;

  // The I/O-error word when send_files started.
  int io_error_at_start = 0;
};

extern send_run_state sending;

// The client's per-file progress line belongs to the layer above, which
// installs these at start-up.
struct progress_routines {
  // A file starts: its index across all lists less the list's sequence number.
  void (*set_position)(int position) = nullptr;
  // The file's data has reached offset of size (printed at most once a second).
  void (*report)(int64_t offset, int64_t size) = nullptr;
  // The file's data is complete.
  void (*finish)(int64_t size) = nullptr;
};
extern progress_routines progress_calls;

// Back to defaults; frees the hash table.
void reset_send_state();
