// Host access: address syntax, host-list matching and the module decision.
#include "src/daemon/access.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/clientname_state.h"
#include "src/filter/wildmatch.h"
#include "src/util/ascii.h"
#include "src/util/log.h"

// Each helper tests plain ASCII ranges only, so bytes outside them, including any with the high
// bit set, count as neither digit nor letter.
static bool is_dec(char c) { return c >= '0' && c <= '9'; }
static bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static bool is_alnum(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four decimal numbers of one to three digits, each below 256, joined by
// '.', filling [s, end) exactly.
static bool valid_ipv4(const char* s, const char* end) {
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (s == end || *s != '.') return false;
      s++;
    }
    int digits = 0, value = 0;
    // The digits <= 3 limit still lets a fourth digit be read, so the check below sees digits == 4
    // and rejects it: "1.2.3.0004" fails here, while leading zeros within three digits, as in
    // "001", pass.
    while (s < end && is_dec(*s) && digits <= 3) {
      value = value * 10 + (*s++ - '0');
      digits++;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  // Text left after the fourth number, such as a trailing space or a fifth part, makes the address
  // invalid.
  return s == end;
}

// Checks the part before the first '%' and then the zone after it. groups counts 16-bit slots,
// double_colon records the one allowed "::", and an address without "::" needs exactly eight
// slots.
static bool valid_ipv6(const char* s, bool allow_zone) {
  const char* zone = std::strchr(s, '%');
  const char* stop = zone ? zone : s + std::strlen(s);
  int groups = 0;
  bool double_colon = false;
  const char* p = s;
  // A leading colon is accepted only as the start of "::", so ":1::" is rejected here.
  if (p < stop && *p == ':') {
    if (p + 1 >= stop || p[1] != ':') return false;
    double_colon = true;
    p += 2;
  }
  while (p < stop) {
    const char* q = p;
    while (q < stop && *q != ':') q++;
    if (std::memchr(p, '.', (size_t)(q - p))) {
      // An IPv4 tail takes two group slots and must end the address.
      bool room = double_colon ? 8 - groups > 1 : groups == 6;
      if (q != stop || !room || !valid_ipv4(p, q)) return false;
      groups += 2;
      break;
    }
    size_t len = (size_t)(q - p);
    // Empty segments come from ":::" or a colon right after "::", and "12345::" has five hex
    // digits in one group.
    if (len < 1 || len > 4) return false;
    for (const char* c = p; c < q; c++)
      if (!is_hex(*c)) return false;
    if (++groups > 8) return false;
    p = q;
    if (p == stop) break;
    p++;  // the ':'
    // A colon straight after a group's colon is the "::"; a second one, as in "1::2::3", is
    // rejected.
    if (p < stop && *p == ':') {
      if (double_colon) return false;
      double_colon = true;
      p++;
    } else if (p == stop) {
      return false;  // a single trailing ':'
    }
  }
  // With "::" any count up to eight passes, the gap standing for the rest.
  if (groups > 8 || (!double_colon && groups != 8)) return false;
  // The zone is checked only after the address part passes, and must be non-empty letters and
  // digits, so "%et-h0" and a bare '%' both fail.
  if (zone) {
    if (!allow_zone || !zone[1]) return false;
    for (const char* c = zone + 1; *c; c++)
      if (!is_alnum(*c)) return false;
  }
  return true;
}

bool is_valid_ip_text(const char* text, bool allow_zone) {
  if (!text) return false;
  if (std::strchr(text, ':')) return valid_ipv6(text, allow_zone);
  return valid_ipv4(text, text + std::strlen(text));
}

// A name to resolve: something besides digits and dots, and nothing that
// makes it an address, a masked address or a pattern.
static bool is_plain_name(const std::string& tok) {
  return tok.find_first_not_of(".0123456789") != std::string::npos &&
         tok.find_first_of(":/*?[") == std::string::npos;
}

// The part before '/' must be only digits and dots or hold a colon; "net/8" is neither this nor a
// plain name, so it can match only as a name pattern.
static bool is_address_entry(const std::string& tok) {
  std::string a = tok.substr(0, tok.find('/'));
  return a.find_first_not_of(".0123456789") == std::string::npos ||
         a.find(':') != std::string::npos;
}

static int address_bytes(int family) {
  return family == sys::FAMILY_INET ? 4 : family == sys::FAMILY_INET6 ? 16 : 0;
}

// 1 when a result of resolving name is the client's address, 0 when none
// is, -1 when the name cannot be resolved.
static int forward_lookup_match(const char* name, const char* addr) {
  // The name is resolved before the client's address is parsed, so an unresolvable name gives -1
  // even when addr is empty or unparsable.
  std::vector<sys::sock_address> found;
  if (client_names.forward_lookup(name, sys::FAMILY_ANY, &found) != 0) return -1;
  sys::sock_address client;
  if (!*addr || sys::parse_numeric_address(addr, &client) != 0) return 0;
  int bytes = address_bytes(client.family);
  for (const auto& a : found) {
    if (a.family != client.family || std::memcmp(a.addr, client.addr, (size_t)bytes) != 0)
      continue;
    // A resolved IPv6 result with a nonzero scope must carry the client's scope too; a zero scope
    // matches any.
    if (a.family == sys::FAMILY_INET6 && a.scope != 0 && a.scope != client.scope) continue;
    return 1;
  }
  return 0;
}

// A mask of "bits" leading one bits or an address of the entry's family.
static bool parse_mask(const char* text, int family, uint8_t* mask) {
  int bytes = address_bytes(family);
  // A mask written as an address is copied byte for byte and must be of the entry's family, so
  // "ffff::" cannot mask an IPv4 entry.
  if (is_valid_ip_text(text, false)) {
    sys::sock_address m;
    if (sys::parse_numeric_address(text, &m) != 0 || m.family != family) return false;
    std::memcpy(mask, m.addr, (size_t)bytes);
    return true;
  }
  if (!*text) return false;
  int bits = 0;
  for (const char* c = text; *c; c++) {
    if (!is_dec(*c)) return false;  // also rejects a sign
    bits = bits * 10 + (*c - '0');
    // Checked after every digit, so an overlong number stops long before int overflows: for IPv4,
    // "999" already exceeds 32.
    if (bits > bytes * 8) return false;
  }
  // Each byte takes up to eight remaining bits, and 0xff00 shifted right by take leaves take ones
  // in the low byte. For /25 on IPv4 the bytes are ff ff ff, then 0x7f80 stored as 0x80.
  for (int i = 0; i < bytes; i++) {
    int take = bits >= 8 ? 8 : bits;
    mask[i] = (uint8_t)(0xff00 >> take);
    bits -= take;
  }
  return true;
}

// Family mismatches return false silently; only unparsable addresses, an unknown family and
// malformed masks are logged.
static bool address_match(const std::string& tok, const char* addr) {
  size_t slash = tok.find('/');
  std::string entry_text = tok.substr(0, slash);
  sys::sock_address entry, client;
  int r = sys::parse_numeric_address(entry_text.c_str(), &entry);
  if (r != 0) {
    msg_printf(LC_LOG, "error matching address %s: %s\n", entry_text.c_str(),
               sys::resolver_error_text(r));
    return false;
  }
  r = sys::parse_numeric_address(addr, &client);
  if (r != 0) {
    msg_printf(LC_LOG, "error matching address %s: %s\n", addr, sys::resolver_error_text(r));
    return false;
  }
  if (entry.family != client.family) return false;
  int bytes = address_bytes(entry.family);
  if (!bytes) {
    msg_printf(LC_LOG, "unknown family %u\n", (unsigned)entry.family);
    return false;
  }
  uint8_t mask[16];
  std::memset(mask, 0xff, sizeof mask);
  // The mask is parsed only after the families agree, so a malformed mask is logged only for a
  // client of the entry's family.
  if (slash != std::string::npos && !parse_mask(tok.c_str() + slash + 1, entry.family, mask)) {
    msg_printf(LC_LOG, "malformed mask in %s\n", tok.c_str());
    return false;
  }
  for (int i = 0; i < bytes; i++)
    if ((entry.addr[i] ^ client.addr[i]) & mask[i]) return false;
  return true;
}

static bool entry_matches(const std::string& tok, const char* addr, std::string* host, bool deny,
                          bool forward_lookup) {
  // Name patterns and forward lookups need a known host name; address entries below need a
  // nonempty addr.
  if (!host->empty()) {
    if (glob_match_nocase(tok.c_str(), host->c_str())) return true;
    if (forward_lookup && is_plain_name(tok)) {
      int found = forward_lookup_match(tok.c_str(), addr);
      // A deny list must not be escaped by a name that stopped resolving.
      if (found < 0) return deny;
      if (found > 0) {
        // Only the "UNDETERMINED" marker is replaced, with the entry as lowered by the caller and
        // cut to CLIENT_TEXT_MAX characters; any other name is kept.
        if (*host == "UNDETERMINED") *host = tok.substr(0, CLIENT_TEXT_MAX);
        return true;
      }
    }
  }
  if (*addr && is_address_entry(tok)) return address_match(tok, addr);
  return false;
}

bool host_list_match(const char* list, const char* addr, std::string* host, bool deny,
                     bool forward_lookup) {
  if (!list) return false;
  // Null addr and null host become empty values, which skip address entries and name entries
  // respectively.
  if (!addr) addr = "";
  std::string no_name;
  if (!host) host = &no_name;
  std::string lowered(list);
  // Lowering the list makes names sent to forward lookup lower case too.
  for (char& c : lowered) c = ascii_lower(c);
  static const char separators[] = " ,\t";
  size_t pos = 0;
  // Entries are tried left to right and the first match ends the walk, so later entries are
  // neither resolved nor logged.
  while ((pos = lowered.find_first_not_of(separators, pos)) != std::string::npos) {
    size_t end = lowered.find_first_of(separators, pos);
    if (end == std::string::npos) end = lowered.size();
    if (entry_matches(lowered.substr(pos, end - pos), addr, host, deny, forward_lookup))
      return true;
    pos = end;
  }
  return false;
}

bool module_allows_host(const char* hosts_allow, const char* hosts_deny, bool forward_lookup,
                        const char* addr, std::string* host) {
  bool have_allow = hosts_allow && *hosts_allow;
  bool have_deny = hosts_deny && *hosts_deny;
  if (have_allow) {
    if (host_list_match(hosts_allow, addr, host, false, forward_lookup)) return true;
    // When both lists exist and the allow list misses, the deny list alone decides, so a client
    // matching neither is allowed.
    if (!have_deny) return false;
  }
  // An empty deny list counts as unset, so an allow list with deny "" refuses every client it does
  // not match.
  if (have_deny && host_list_match(hosts_deny, addr, host, true, forward_lookup)) return false;
  return true;
}
