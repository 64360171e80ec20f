// Host parsing of command-line arguments: which argument names a remote
// host, and the path part behind it.
#pragma once

#include <string>

// Splits "[user@]host:path", "host::module/path" or
// "korvo://[user@]host[:port]/path". Returns false when arg names no host.
// port may be null (then the URL form is not recognised); on success it is 0
// for a remote shell and -1 for a daemon at the default port (or the URL's
// port). host keeps the user and '@'; IPv6 brackets are removed.
bool split_remote_spec(const char* arg, std::string* host, int* port, std::string* path);
