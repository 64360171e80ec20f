// Process-wide record of the daemon's view of its client: the address and
// host name, each determined once per process, and the name service that
// host checks and naming go through.
#pragma once

#include <string>
#include <vector>

#include "platform/sys.h"

// Longest client address or host name kept, in characters.
constexpr size_t CLIENT_TEXT_MAX = 99;

// Forward lookup of a name in one family (sys::FAMILY_ANY for every family).
// Returns 0, or a code for sys::resolver_error_text.
using forward_lookup_fn = int (*)(const char* name, int family,
                                  std::vector<sys::sock_address>* out);
// Reverse lookup that must find a name; 0 or a resolver code.
using reverse_lookup_fn = int (*)(const sys::sock_address& a, std::string* name);

// The platform's resolver, the default forward lookup.
int platform_forward_lookup(const char* name, int family, std::vector<sys::sock_address>* out);

struct client_name_state {
  std::string addr;  // numeric text; empty until determined
  std::string host;  // confirmed name or "UNKNOWN"; empty until determined
  // Every lookup goes through these, so that tests can stand in for DNS.
  forward_lookup_fn forward_lookup = platform_forward_lookup;
  reverse_lookup_fn reverse_lookup = sys::reverse_lookup;
};

extern client_name_state client_names;

// Forgets the address and name and puts the platform resolver back.
void reset_client_names();
