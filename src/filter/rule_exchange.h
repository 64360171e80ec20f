// The exchange of filter rules between the two ends: the client sends its
// rules before the file list and the server reads them. Written against a
// small byte channel so the stream layer only has to move bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the exchange writes and reads. The stream layer provides one over the
// protocol stream (write_buf / read_buf); read must deliver exactly len bytes
// or end the run as the stream does at end of file.
struct rule_channel {
  void* ctx;
  void (*write)(void* ctx, const void* buf, size_t len);
  void (*read)(void* ctx, void* buf, size_t len);
};

// A channel over memory: writes append to out; reads consume in. Reading past
// the end ends the run like an end of stream (code 12).
struct memory_channel {
  std::string out;
  std::string in;
  size_t in_pos = 0;
};
rule_channel memory_rule_channel(memory_channel* m);

// Whether the receiving side wants the rules (to protect names from deletion
// or to prune directories).
bool receiver_wants_rules();

// Client side: adds the --cvs-exclude rules, marks every rule of main_rules as
// applying here, there or on both sides, and writes the ones the peer applies
// as 4-byte little-endian lengths and texts ended by a 0 length. ch null
// prepares and marks without writing. A local copy sends too: its server is a
// separate process that needs the rules. A rule the peer's protocol cannot
// express ends the run with code 2.
void send_filter_rules(const rule_channel* ch);

// Server side: reads the rules the client sent into main_rules (when this
// side sends files or its receiver wants rules), then adds the --cvs-exclude
// rules. A negative length, or one above 5119, ends the run (code 22).
void recv_rules(const rule_channel* ch);
