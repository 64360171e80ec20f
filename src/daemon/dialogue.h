// The text dialogue that opens a daemon connection, in its pure parts: the
// greeting line and the protocol choice, the dialogue line reader, the
// early-input announcement, and the argument list in both directions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Line limits, terminator included: the daemon reads a module request of at
// most 1024 bytes, the client reads daemon lines of at most 5120.
constexpr size_t DAEMON_REQUEST_LINE_MAX = 1024;
constexpr size_t CLIENT_LINE_MAX = 5120;
// Raw bytes a client may send ahead of its module request.
constexpr int EARLY_INPUT_MAX = 5120;
// Elements the daemon accepts in a client's argument list, and the length
// of one element (a longer element is a protocol violation).
constexpr size_t DAEMON_ARGS_MAX = 15998;
constexpr size_t DAEMON_ARG_LEN_MAX = 8192;
// Elements a client may send (options, ".", paths).
constexpr size_t CLIENT_ARGS_MAX = 998;

constexpr const char GREETING_PREFIX[] = "@KORVOD: ";
constexpr const char EARLY_INPUT_PREFIX[] = "#early_input=";

// What a peer's greeting says.
struct greeting_info {
  int version = 0;
  int subprotocol = 0;
  bool has_subprotocol = false;
  bool has_digests = false;
  std::string digests;  // text after the first space following the version
};

enum greeting_result : int {
  GREETING_OK = 0,
  GREETING_MALFORMED = 1,        // no "@KORVOD: " and decimal version
  GREETING_NO_SUBPROTOCOL = 2,   // version 30 or later without ".N"
  GREETING_NO_DIGESTS = 3,       // version 32 or later without a digest list
};

// Parses a greeting line (without its newline). The version and
// subprotocol are bounded: more than 9 digits is malformed.
int parse_greeting(const char* line, greeting_info* out);

// The protocol spoken with a peer that greeted with peer_version.peer_sub:
// a lower peer version wins (one less when it is a pre-release, sub != 0);
// an equal pre-release peer gives ours - 1; otherwise ours.
int choose_protocol(int ours, int peer_version, int peer_sub);

// Parses the decimal length of an early-input announcement (the text after
// "#early_input="). True only for 1..EARLY_INPUT_MAX, digits only.
bool parse_early_input_length(const char* text, int* len);

// Reads one dialogue line from fd into buf (size bytes, NUL-terminated),
// dropping "\r" and the "\n"; the bytes of a line beyond size - 1 are read
// and dropped. Returns false at end of input before a newline. Blocks
// through safe_read, so the handshake deadline applies.
bool read_dialogue_line(int fd, char* buf, size_t size);

// The client's remote paths as sent to a daemon: the module name alone gets
// a '/', a path starting with '-' gets "./" in front, and, unless old-style
// arguments are on, each " " that starts " MODULE/" becomes "[ ]" so that the
// daemon's splitting at such places does not cut the name.
std::string daemon_path_arg(const std::string& module, const std::string& path,
                            bool old_style_args);

// Encodes an argument list: each element followed by NUL (protocol 30 and
// later) or "\n", then an empty element.
std::string encode_arg_list(const std::vector<std::string>& args, int protocol);

// Encodes the protected argument list of --secluded-args from a list that
// holds an empty marker element: "korvo" in the marker's place and every
// element after it, each NUL-terminated (an empty element as "."), then one
// more NUL. Nothing before the marker is included.
std::string encode_secluded_list(const std::vector<std::string>& args);

// Removes backslash escapes (a backslash makes the next byte literal; a
// trailing lone backslash is dropped).
std::string unescape_arg(const std::string& arg);

// Incremental reader of the argument list on the daemon side.
enum arg_list_status : int {
  ARGS_MORE = 0,      // feed more bytes
  ARGS_DONE = 1,      // the empty element arrived
  ARGS_TOO_MANY = 2,  // more than DAEMON_ARGS_MAX elements
  ARGS_TOO_LONG = 3,  // an element longer than DAEMON_ARG_LEN_MAX
};
struct arg_list_reader {
  bool nul_terminated = true;
  std::vector<std::string> args;
  std::string current;
  // Takes one byte; returns the status after it ("\r" is dropped in the
  // newline form).
  int feed(char c);
};
