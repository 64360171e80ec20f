// Batch files: opening the batch file and its replay script, the stream
// flags at the head of the batch file and their check on replay, and the
// script that replays a recorded update.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stream flag bits: one per option that shapes the recorded stream.
enum batch_flag_bit : int {
  BATCH_RECURSE = 0,
  BATCH_OWNER = 1,
  BATCH_GROUP = 2,
  BATCH_LINKS = 3,
  BATCH_DEVICES = 4,
  BATCH_HARD_LINKS = 5,
  BATCH_CHECKSUM = 6,
  BATCH_DIRS = 7,
  BATCH_COMPRESS = 8,
  BATCH_ICONV = 9,
  BATCH_ACLS = 10,
  BATCH_XATTRS = 11,
  BATCH_INPLACE = 12,
  BATCH_APPEND = 13,
  BATCH_APPEND_VERIFY = 14,
  BATCH_FLAG_COUNT = 15,
};

struct batch_record {            // process-wide, one per process
  int fd = -1;                   // the batch file: created for writing, or opened (or standard input) for reading
  int script_fd = -1;            // FILE.sh while writing, until write_replay_script closes it
  uint32_t flags = 0;            // the stream flags as loaded by load_batch_flags
  std::vector<std::string> command;  // the command line as typed; element 0 is the program name
  std::vector<std::string> args;     // the non-option arguments left after option parsing (sources, destination)
  std::string path;                  // the batch file's full name once it is made (set by the caller)
};
extern batch_record batch;

// Back to the empty record. Descriptors are forgotten, not closed: their
// owner (the test, or the exit of the process) closes them.
void reset_batch_state();

// Keeps copies of the command line as typed (argc entries of argv) and of
// the nargs arguments that option parsing left, for the replay script. Null
// entries are kept as empty words. Running out of memory ends the run (22).
void keep_batch_command(int argc, const char* const* argv, int nargs, const char* const* args);

// Opens the batch files named by settings.batch_name on a client.
// Writing (settings.write_batch non-zero): creates FILE.sh (mode 0700) into
// batch.script_fd, then FILE (mode 0600) into batch.fd, both truncated; a
// failure ends the run with code 3 (script) or 11 (batch file).
// Reading (settings.read_batch): "-" is standard input (descriptor 0, not
// checked); otherwise FILE is opened read-only and must be a regular file or
// a FIFO, else the run ends with code 11. batch.fd is owned by the caller
// from here on.
void prepare_batch_files();

// Writes the stream flags of the current settings to fd as a 32-bit
// little-endian integer (a write failure ends the run).
void store_batch_flags(int fd);
// Reads the 32-bit flags from fd into batch.flags (a short file ends the
// run). Blocks until four bytes arrive when fd is a pipe.
void load_batch_flags(int fd);

// On replay, once proto.negotiated_protocol is known: compares the flags that
// the protocol records (bits 0-6 below 29, 0-8 at 29, all from 30) with the
// settings and adopts the recorded values, saying so at MISC info level 1.
// A difference in --iconv ends the run with code 1.
void adopt_batch_settings();

// Writes the replay script from batch.command, batch.args and the rules in
// filters.main_rules to batch.script_fd and closes it (script_fd becomes
// -1). A rule pattern that cannot be carried in the script ends the run with
// code 1; a write or close failure with code 11.
void write_replay_script();
