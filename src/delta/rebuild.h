// Rebuilding one received file from the basis and the sender's tokens.
#pragma once

#include <cstdint>

struct file_entry;

// Reads the sum header, the token stream and the sender's digest of one file
// from f_in, writing the result to fd (-1 reads and discards). The basis is
// read through basis_fd when it is open (-1: none). With in_place_output the
// output is the basis itself (or stands in for it), so blocks already in
// position are skipped. Returns 1 when the digests match, 0 otherwise.
int rebuild_file(int f_in, const char* basis_name, int basis_fd, int64_t basis_size,
                 const char* name, int fd, file_entry* entry, bool in_place_output);
