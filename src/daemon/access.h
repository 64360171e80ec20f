// Host access: the syntax of numeric addresses, the matching of host-list
// entries against a client, and the allow/deny decision for a module.
#pragma once

#include <string>

// Whether text is a well-formed numeric IPv4 ("a.b.c.d") or IPv6 address.
// With allow_zone an IPv6 address that has eight groups or uses "::" may end
// in '%' and one or more letters or digits.
bool is_valid_ip_text(const char* text, bool allow_zone);

// Whether some entry of list matches the client. The list holds entries
// separated by spaces, commas or tabs and is compared in lower case; an
// entry is a host-name wildcard pattern, a plain host name (resolved when
// forward_lookup is on) or a numeric address with an optional "/bits" or
// "/address" mask. addr is the client's numeric address ("" skips address
// entries); *host is its name ("" skips name entries). When a plain name
// matches by forward lookup and *host is "UNDETERMINED", *host becomes the
// entry. deny is the list's role: a plain name that cannot be resolved
// counts as a match in a deny list and as none in an allow list.
// Problems with entries are logged (LC_LOG) and never end the process.
bool host_list_match(const char* list, const char* addr, std::string* host, bool deny,
                     bool forward_lookup);

// The module decision. The daemon passes the module's "hosts allow" and
// "hosts deny" values (null or "" when unset) and its "forward lookup"
// switch, with the client's address and name (see host_list_match for the
// in-out name). A match in the allow list allows; with an allow list and no
// deny list anything else is refused; a match in the deny list refuses;
// everything else is allowed.
bool module_allows_host(const char* hosts_allow, const char* hosts_deny, bool forward_lookup,
                        const char* addr, std::string* host);
