// What the three transfer roles share within one process: the basis types,
// the block-sum set, the strong-sum floor, the phase, the settings that a
// redo pass suspends, and the file being written.
#pragma once

#include <cstdint>

enum basis_type : int {
  BASIS_DEST = 0x80,
  BASIS_PARTIAL_DIR = 0x81,
  BASIS_BACKUP = 0x82,
  BASIS_FUZZY = 0x83,
};

// Strong-sum floor of a first request and of a redo request.
constexpr int SUM_LENGTH_FIRST = 2;
constexpr int SUM_LENGTH_REDO = 16;

// Largest block length a sum header may carry.
constexpr int32_t MAX_BLOCK_SIZE_OLD = 1 << 29;  // protocols before 30
constexpr int32_t MAX_BLOCK_SIZE = 131072;

// Block flags.
constexpr uint16_t ALIGNED_HIT = 0x0001;

struct sum_block {
  int64_t offset;
  int32_t len;
  uint32_t sum1;
  int32_t chain;  // next block in the same hash slot, -1 ends
  uint16_t flags;
};

// The sums of one basis file. A header of zeros (count 0, block length 0)
// means there is no basis.
struct sum_struct {
  int64_t flength = 0;   // bytes the sums cover
  int32_t count = 0;
  int32_t blength = 0;
  int32_t remainder = 0;
  int32_t s2length = 0;
  sum_block* blocks = nullptr;  // count records
  uint8_t* sum2 = nullptr;      // count * checksums.xfer_length bytes
};

struct xfer_run_state {
  int min_sum_length = SUM_LENGTH_FIRST;
  int phase = 0;
  // The redo pass suspends --backup and --append (see backups_in_force).
  bool redo_pass = false;
  // Set once whole-file mode is settled for this process.
  bool whole_file_settled = false;
};

extern xfer_run_state xfer;

void reset_xfer_state();
