// What every fuzz target shares: a fresh process state for each input, an
// exit path that returns to the target instead of ending the process, and
// the input presented as a descriptor the program reads like a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Memory any one input may make the program hold; the run's --max-alloc is
// set to it, and the fuzzer's own malloc limit (scripts/fuzz.sh) sits just
// above it, so an allocation that bypasses the check is a finding.
constexpr int64_t MAX_ALLOC = 64 << 20;

// Puts every process-wide record back to its defaults, installs the
// program's hooks and then the fuzz exit routine. Call first for each input.
void begin_input();

// Closes what the input opened (descriptors from input_fd, null_fd) and
// returns to the directory the process started in.
void end_input();

// The exit path's way back to the target: thrown by the exit routine.
struct exit_thrown {
  int code;
};

// Runs fn and returns the exit code the program chose (0 when fn returned).
// Any exit through the exit path is a refusal of bad input, not a finding;
// crashes, sanitizer reports, hangs and excess memory are.
template <class Fn>
int guarded(Fn&& fn) {
  try {
    fn();
  } catch (const exit_thrown& e) {
    return e.code;
  }
  return 0;
}

// Frees every file list an input left: the chain and the directory list
// (which may itself be in the chain). Lists are an input's largest memory.
void free_file_lists();

// A descriptor that reads exactly these bytes and then end of file.
int input_fd(const uint8_t* data, size_t size);
inline int input_fd(const std::string& s) { return input_fd((const uint8_t*)s.data(), s.size()); }

// A descriptor that takes any output.
int null_fd();

// Splits an input into a small header the target interprets (options,
// protocol variant) and the stream after it.
struct input_cursor {
  const uint8_t* data;
  size_t size;
  uint8_t take_byte() {
    if (!size) return 0;
    size--;
    return *data++;
  }
};

}  // namespace fuzz
