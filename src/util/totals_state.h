// Transfer totals of this process: byte and file counters that the summary,
// the statistics and the log formats read.
#pragma once

#include <cstdint>

// Entries by kind; regular files are total minus the other four.
struct item_counts {
  int total = 0;
  int dirs = 0;
  int symlinks = 0;
  int devices = 0;
  int specials = 0;
};

struct transfer_totals {
  int64_t total_size = 0;     // sum of the sizes of all listed entries
  uint64_t size_transferred = 0;
  int64_t total_written = 0;  // bytes written to the protocol stream
  int64_t total_read = 0;     // bytes read from the protocol stream
  uint64_t literal_bytes = 0;
  uint64_t matched_bytes = 0;
  uint64_t blocks_touched = 0;  // 4 KiB logical blocks, saturating
  int64_t list_build_ms = 0;
  int64_t list_transfer_ms = 0;
  uint64_t list_bytes = 0;
  item_counts file_counts;
  item_counts created_counts;
  item_counts deleted_counts;
  int files_transferred = 0;
  // Set by the totals exchange: the figures the summary shows.
  int64_t start_time = 0;  // -1 when the clock could not be read
  int64_t end_time = 0;
  int64_t summary_read = 0;
  int64_t summary_written = 0;
};

extern transfer_totals totals;

// The run's I/O-error word: which kinds of per-file trouble occurred.
enum io_error_bit : int { ERRBIT_GENERAL = 1, ERRBIT_VANISHED = 2, ERRBIT_DELETE_LIMIT = 4 };
extern int io_error_word;
