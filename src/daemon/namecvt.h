// The module's name converter: a hook child kept for the whole connection
// that turns user and group names into ids and back, one line each way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The running converter of this connection; -1 when none was started. The
// serving process owns both descriptors until it ends.
struct namecvt_state {
  int pid = -1;
  int to_fd = -1;    // requests to the converter
  int from_fd = -1;  // its replies
};
extern namecvt_state namecvt_conn;
void reset_namecvt();

// Longest request, and longest reply kept, newline included.
constexpr size_t NAMECVT_LINE_MAX = 1024;

// One lookup through namecvt_conn. command "uid" or "gid": *id is given
// and *name receives the reply line; "usr" or "grp": *name is given and
// *id receives the reply, which must be decimal digits that fit 32 bits.
// False, with nothing changed, for a name holding a control character
// (reported, the converter is not asked), a converter that ended, or a
// malformed reply. A request of NAMECVT_LINE_MAX bytes or more ends the run
// with exit code 4, a request that cannot be written with exit code 10.
// Blocks until the reply line arrives.
bool namecvt_call(const char* command, std::string* name, uint32_t* id);
