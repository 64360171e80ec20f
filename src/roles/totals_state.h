// Transfer totals of this process: byte and file counters that the summary,
// the statistics and the log formats read.
#pragma once

#include <cstdint>

struct transfer_totals {
  int64_t total_read = 0;     // bytes read from the stream
  int64_t total_written = 0;  // bytes written to the stream
  int64_t total_size = 0;     // sum of the sizes of the listed files
  int64_t literal_data = 0;
  int64_t matched_data = 0;
  int64_t flist_buildtime = 0;  // milliseconds
  int64_t flist_xfertime = 0;
  int64_t flist_size = 0;
  int64_t total_transferred_size = 0;
  int num_files = 0;
  int num_dirs = 0;
  int num_symlinks = 0;
  int num_devices = 0;
  int num_specials = 0;
  int created_files = 0;
  int created_dirs = 0;
  int created_symlinks = 0;
  int created_devices = 0;
  int created_specials = 0;
  int deleted_files = 0;
  int deleted_dirs = 0;
  int deleted_symlinks = 0;
  int deleted_devices = 0;
  int deleted_specials = 0;
  int xferred_files = 0;
  int64_t blocks_touched = 0;
};

extern transfer_totals totals;

// The run's I/O-error word: which kinds of per-file trouble occurred.
enum io_error_bit : int { ERRBIT_GENERAL = 1, ERRBIT_VANISHED = 2, ERRBIT_DELETE_LIMIT = 4 };
extern int io_error_word;
