// The process-wide record of the client's address and host name.
#include "src/daemon/clientname_state.h"

client_name_state client_names;

int platform_forward_lookup(const char* name, int family, std::vector<sys::sock_address>* out) {
  return sys::resolve(name, nullptr, family, false, out);
}

void reset_client_names() { client_names = client_name_state(); }
