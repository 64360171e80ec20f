// The wildcard matcher: a pattern and a text from the input (split at the
// first NUL), matched whole, by trailing elements, as pieces read as one,
// without regard to case, and literally.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "src/filter/wildmatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  std::string all((const char*)in.data, in.size);
  size_t nul = all.find('\0');
  std::string pattern = all.substr(0, nul);
  std::string text = nul == std::string::npos ? std::string() : all.substr(nul + 1);
  // Further NULs cut the text into the pieces of a name read as one.
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    size_t next = text.find('\0', at);
    pieces.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  std::vector<const char*> parts;
  for (const std::string& p : pieces) parts.push_back(p.c_str());
  parts.push_back(nullptr);
  std::string joined;
  for (const std::string& p : pieces) joined += p;

  fuzz::begin_input();
  int where = (int)(mode & 7) - 2;  // -2 .. 5
  bool whole = glob_match(pattern.c_str(), joined.c_str());
  // The pieces must be read as the joined text.
  if (glob_match_parts(pattern.c_str(), parts.data(), 0) != whole) __builtin_trap();
  glob_match_parts(pattern.c_str(), parts.data(), where);
  glob_match_nocase(pattern.c_str(), joined.c_str());
  glob_match_code(pattern.c_str(), parts.data(), mode & 8);
  literal_match_parts(pattern.c_str(), parts.data(), where);
  fuzz::end_input();
  return 0;
}
