// Message output and logging: every human-readable line of every process is
// routed here by its log code, escaped, and written to the terminal, the log
// file or the protocol stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "src/util/item_flags.h"

enum log_code : int {
  LC_NONE = 0,
  LC_ERROR_XFER = 1,
  LC_INFO = 2,
  LC_ERROR = 3,
  LC_WARNING = 4,
  LC_ERROR_SOCKET = 5,
  LC_LOG = 6,
  LC_CLIENT = 7,
  LC_ERROR_UTF8 = 8,
};

// Where messages go once a protocol stream can carry them. The I/O engine
// installs its sender when the stream is multiplexed; returns false when the
// message could not be sent.
using message_sender = bool (*)(int code, const char* text, size_t len, bool is_utf8);

struct log_state {
  message_sender send_to_peer = nullptr;   // server: to the client
  message_sender send_to_generator = nullptr;  // receiving server's receiver
  // The peer predates the error and warning codes: they travel as the
  // older transfer-error and info codes.
  bool peer_lacks_new_codes = false;
  bool output_needs_newline = false;
  bool transfer_error = false;
  // Log file.
  std::string log_file_name;
  std::FILE* log_stream = nullptr;
  bool log_started = false;
  bool log_was_closed = false;
  bool in_log_write = false;
  // Formats, with whether each has "%i" / "%o".
  int stdout_format_has_i = 0;
  bool stdout_format_has_o = false;
  int logfile_format_has_i = 0;
  bool logfile_format_has_o = false;
  // Totals at the start of the current item, for "%b" and "%c".
  int64_t item_start_read = 0;
  int64_t item_start_written = 0;
  // A daemon connection's client, for the %h, %a and %u escapes of items
  // that carry none of their own (the module is in paths).
  std::string client_host;
  std::string client_addr;
  std::string auth_user;
};

extern log_state logs;

void rwrite(int code, const char* text, size_t len, bool is_utf8 = false);
void msg_printf(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void msg_oserror(int code, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void msg_flush(int code);

// Escaped form of untrusted bytes: printable ASCII, tabs and well-formed UTF-8
// (code points of 160 and up) pass; everything else becomes "\#ooo". With
// control_only, only control bytes are escaped (the log-file rule).
std::string escape_text(std::string_view text, bool eight_bit, bool control_only = false);

// Number formatting for human-readable output. Four rotating buffers let a
// message use up to four results at once.
const char* format_count(int64_t num, int level, const char* suffix = nullptr);
const char* format_real(double num, int level, int decimals);
// "%4d/%02d/%02d %02d:%02d:%02d" in local time, or "(time out of range)".
std::string time_text(int64_t t);

// The log file.
void log_start(bool restart);
void attach_log_file();
void detach_log_file();
void reattach_log_file();

// What a log format knows about one item. Fields a caller does not have are
// left at their "absent" values and their escapes stay as written.
struct log_item {
  const char* name = nullptr;        // path as listed
  const char* dir_prefix = nullptr;  // sender's source directory, or null
  uint32_t mode = 0;
  int64_t size = -1;
  int64_t mtime = 0;
  bool have_mtime = false;
  int64_t uid = -1;                  // -1: not preserved
  int64_t gid = -1;                  // -1: not preserved ("DEFAULT")
  const char* link_target = nullptr; // symlink target
  const char* hard_link_target = nullptr;
  const char* checksum_hex = nullptr;  // null: spaces of checksum_hex_len
  int checksum_hex_len = 0;
  uint32_t item_flags = 0;  // CHG_ bits; CHG_GONE for a deletion
  bool missing = false;     // the entry's data is missing
  int64_t bytes_read = 0;     // for %b / %c, since the item started
  int64_t bytes_written = 0;
  bool data_transferred = false;
  // Daemon context.
  const char* module_name = nullptr;
  const char* module_path = nullptr;
  const char* host_name = nullptr;
  const char* host_addr = nullptr;
  const char* auth_user = nullptr;
};

// Expands a log format for one item. The operation is "send", "recv" or
// "del.". Returns false (after reporting) when the format is too long.
bool expand_log_format(std::string* out, const char* format, const char* op,
                       const log_item& item);
// Expands and hands the line to rwrite.
void format_log_line(int code, const char* format, const char* op, const log_item& item);
// Whether the format contains the escape (width, '-' and apostrophes allowed).
bool format_has_escape(const char* format, char letter);
// The eleven-character itemized-change string.
std::string itemize_string(const char* op, const log_item& item);
// Ten-character "drwxr-xr-x" text of a mode.
void permission_text(char* buf, uint32_t mode);
