// --copy-as: the identity a transfer's reading or writing process runs as.
#pragma once

#include <cstdint>

struct copy_as_identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Reads "USER" or "USER:GROUP" (names or numbers). The user must exist; the
// group defaults to the user's primary group. On failure *error_fmt is the
// message (one %s, for *error_arg), or null when the account lookup itself
// failed (errno tells why).
bool parse_copy_as(const char* text, copy_as_identity* out, const char** error_fmt,
                   const char** error_arg);

// The identity --copy-as names (which must be given); an unknown user or
// group ends the run with exit code 1.
copy_as_identity resolve_copy_as();

// Does nothing without --copy-as. Otherwise the process runs as the named
// user and group from now on; an unknown user or group, or a change the
// system refuses, ends the run with exit code 1. Called by every role before
// it reads or writes a file of the transfer.
void apply_copy_as();
