// Parsers for size arguments with unit suffixes and for the --stop-at date
// and time text. Both report into the option-error buffer.
#pragma once

#include <cstdint>

// Byte count of a text such as "1.5M", "10KiB", "1MB", "1M+1". The unit
// letter defaults to default_unit when the text has none. max < 0 means no
// maximum. Returns -1 with the message "--NAME=TEXT is REASON..." in the
// option-error buffer on failure.
int64_t size_from_text(const char* text, char default_unit, const char* option_name,
                       int64_t min, int64_t max, bool zero_means_unlimited);

// Seconds since the epoch for a --stop-at text ([[[Y-]M-]D][T][[H:]M]), the
// next matching point in local time for the fields left out. False when the
// text is invalid. `now` is the reference time.
bool stop_time_from_text(const char* text, int64_t now, int64_t* result);
