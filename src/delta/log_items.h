// Logging of transfer items: which items are worth a line, and the lines for
// the terminal (--out-format) and the log file (--log-file-format).
#pragma once

#include <cstdint>

struct file_entry;

// Logs one item with the log code (LC_INFO, LC_CLIENT or LC_LOG) for the
// entry, its item flags and its extra (fuzzy) name.
void log_transfer_item(int code, const file_entry* entry, uint32_t iflags, const char* xname);
// Logs the item if it is worth logging on this side.
void decide_item_logging(const file_entry* entry, uint32_t iflags, bool itemizing,
                         const char* xname);
// Marks the start of an item for the byte escapes of the log formats.
void note_item_start_totals();
