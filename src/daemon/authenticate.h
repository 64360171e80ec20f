// Challenge-and-response authentication of daemon modules: the daemon's
// check of a client against "auth users" and the "secrets file", the
// client's answer from its password, and the texts both sides compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/protocol/checksum_state.h"

// Characters base64 text needs for len bytes, padding and NUL included.
constexpr size_t base64_size(size_t len) { return (len + 2) / 3 * 4 + 1; }
// Room for a challenge or a response of any authentication digest.
constexpr size_t AUTH_TEXT_SIZE = base64_size(MAX_DIGEST_LEN);
// Longest answer line the daemon reads, newline included.
constexpr size_t AUTH_LINE_MAX = 5120;

// Writes the base64 text of len bytes (standard alphabet) and a NUL to out,
// which holds base64_size(len) characters. With pad the text is filled up
// with '=' to a multiple of 4; without it, it ends after the last data
// character.
void to_base64_text(const uint8_t* bytes, size_t len, char* out, bool pad);

// The response to challenge for password under the digest type (a digest
// code as pick_daemon_auth_digest returns it): the unpadded base64 text of
// digest(password bytes, challenge text). out holds AUTH_TEXT_SIZE; it is
// left empty for a digest without length.
void make_auth_response(int digest, const char* password, const char* challenge, char* out);

// A fresh challenge (out holds AUTH_TEXT_SIZE): the digest of 32 random
// bytes followed by the client address (at most 16 characters), the time
// (seconds and microseconds) and the process id. When the random source
// fails, logs a warning and uses the rest alone.
void make_auth_challenge(int digest, const char* addr, int64_t sec, int32_t usec, int pid,
                         char* out);

// Daemon side. When the module has no "auth users" returns "" at once;
// otherwise chooses the digest from daemon_conn.peer_digests (ending the
// process with exit code 4 when nothing matches), sends leader, a challenge
// and "\n" on f_out, reads the answer line from f_in and decides. Returns
// the authenticated user name, or nullopt after logging the reason (the
// caller answers the client). A deciding "ro" or "rw" rule sets or clears
// daemon_conn.read_only. host and addr name the client in the log.
std::optional<std::string> check_module_auth(int f_in, int f_out, int module, const char* host,
                                             const char* addr, const char* leader);

// Client side: sends "user response\n" on f_out for the challenge text.
// The digest comes from daemon_conn.peer_digests; the password from
// --password-file ("-" reads standard input), else "KORVO_PASSWORD", else a
// prompt without echo. A password that cannot be obtained, or a password
// file that others may read or write, ends the process with the syntax exit
// code before anything is sent. An empty or null user is sent as "nobody".
void answer_auth_challenge(int f_out, const char* user, const char* challenge);
