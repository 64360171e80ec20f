// Host access: address syntax, list entries, masks and module decisions.
#include "src/daemon/access.h"

#include <gtest/gtest.h>

#include "src/daemon/clientname_test_support.h"

namespace {

using daemon_test::addr;
using daemon_test::fake;
using daemon_test::logged;

// Tests that resolve names call use_fake_names first and then fill fake.forward; logged collects
// the messages the code under test writes.
class HostAccess : public daemon_test::names_fixture {};

TEST_F(HostAccess, AddressSyntax) {
  struct row {
    const char* text;
    bool allow_zone;
    bool valid;
  };
  const row rows[] = {
      {"10.1.2.3", false, true},
      {"0.0.0.0", false, true},
      {"255.255.255.255", false, true},
      {"001.02.3.004", false, true},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.", false, false},
      {".1.2.3", false, false},
      {"1..2.3", false, false},
      {"1.2.3.0004", false, false},
      {"1.2.3.4 ", false, false},
      {"1.2.3.x", false, false},
      {"", false, false},
      {"1.2.3.4%eth0", true, false},  // a zone belongs to IPv6 only
      {"::", false, true},
      {"::1", false, true},
      {"1::", false, true},
      {"1:2:3:4:5:6:7:8", false, true},
      {"2001:DB8::abcd", false, true},
      {"1:2:3:4:5:6:7", false, false},      // too few groups without "::"
      {"1:2:3:4:5:6:7:8:9", false, false},  // more than eight
      {"1::2::3", false, false},
      {":::", false, false},
      {":1::", false, false},
      {"1:2:3:4:5:6:7:", false, false},
      {"12345::", false, false},
      {"g::1", false, false},
      {"::ffff:1.2.3.4", false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true},   // six groups, no "::"
      {"1:2:3:4:5:1.2.3.4", false, false},    // five groups, no "::"
      {"1:2:3:4:5:6:7::1.2.3.4", false, false},  // one slot left
      {"::1.2.3.4", false, true},
      {"1.2.3.4::", false, false},
      {"::1.2.3.256", false, false},
      {"fe80::1%eth0", true, true},
      {"fe80::1%eth0", false, false},
      {"1:2:3:4:5:6:7:8%2", true, true},
      {"fe80::1%", true, false},
      {"fe80::1%et-h0", true, false},
      {"1:2:3:4:5:6:7%eth0", true, false},
  };
  // The message names the text and the zone flag, so each failing row can be found in the table.
  for (const auto& r : rows)
    EXPECT_EQ(is_valid_ip_text(r.text, r.allow_zone), r.valid)
        << '"' << r.text << "\" zone " << r.allow_zone;
}

// The allow/deny decision from address entries, masks and name patterns.
TEST_F(HostAccess, ModuleDecisions) {
  struct row {
    const char* allow;
    const char* deny;
    const char* address;
    const char* host;
    bool allowed;
  };
  const row rows[] = {
      {"10.0.0.0/8", nullptr, "10.1.2.3", "UNKNOWN", true},
      {"10.0.0.0/8", "", "192.168.1.1", "UNKNOWN", false},
      {"10.0.0.0/8", "*", "10.1.2.3", "UNKNOWN", true},
      {"10.0.0.0/8", "*", "192.168.1.1", "UNKNOWN", false},
      {"10.0.0.0/8", "*", "192.168.1.1", "UNDETERMINED", false},
      {"10.0.0.0/8", "*", "2001:db8::1", "some.host", false},
      {"", "192.168.0.0/255.255.0.0", "192.168.5.5", "UNKNOWN", false},
      {"", "192.168.0.0/255.255.0.0", "10.0.0.1", "UNKNOWN", true},
      {nullptr, nullptr, "10.0.0.1", "UNKNOWN", true},
      // A list is lower-cased and split at spaces, commas and tabs.
      {"A.EXAMPLE  ,10.0.0.1\t192.168.0.0/16", nullptr, "192.168.3.3", "", true},
      {"A.EXAMPLE,10.0.0.1", nullptr, "10.0.0.2", "a.example", true},
      {"*.Example.COM", nullptr, "10.0.0.2", "Box.EXAMPLE.com", true},
      {"*.example.com", nullptr, "10.0.0.2", "UNKNOWN", false},
      {"*", nullptr, "10.0.0.2", "", false},  // no name: patterns cannot match
      {"10.0.0.1", nullptr, "", "UNKNOWN", false},  // no address: entries skipped
      // Masks: none means the whole address; /0 any address of the family.
      {"10.0.0.1", nullptr, "10.0.0.2", "", false},
      {"0.0.0.0/0", nullptr, "203.0.113.7", "", true},
      {"0.0.0.0/0", nullptr, "::1", "", false},
      {"10.1.2.3/32", nullptr, "10.1.2.3", "", true},
      {"10.1.2.0/25", nullptr, "10.1.2.127", "", true},
      {"10.1.2.0/25", nullptr, "10.1.2.128", "", false},
      {"10.1.2.0/255.255.255.128", nullptr, "10.1.2.128", "", false},
      {"10.0.0.0/255.0.255.0", nullptr, "10.9.0.9", "", true},  // non-contiguous form
      // IPv6 entries, "::" forms and masks.
      {"::1", nullptr, "::1", "", true},
      {"::1", nullptr, "127.0.0.1", "", false},
      {"2001:db8::/32", nullptr, "2001:db8:ffff::5", "", true},
      {"2001:db8::/32", nullptr, "2001:db9::5", "", false},
      {"2001:DB8::/ffff:ffff::", nullptr, "2001:db8:1::", "", true},
      {"fe80::/10", nullptr, "febf::1", "", true},
      {"fe80::/10", nullptr, "fec0::1", "", false},
      {"::/0", nullptr, "2001:db8::1", "", true},
      {"::/0", nullptr, "10.0.0.1", "", false},
      {"2001:db8::1/128", nullptr, "2001:db8::1", "", true},
      {"2001:db8::1/127", nullptr, "2001:db8::", "", true},
      {"2001:db8::1/128", nullptr, "2001:db8::", "", false},
      {"::ffff:10.0.0.0/104", nullptr, "::ffff:10.200.0.1", "", true},
  };
  // host is a copy because module_allows_host may rewrite it; with forward lookup off no row may
  // change it, which the second check confirms.
  for (const auto& r : rows) {
    std::string host = r.host;
    EXPECT_EQ(module_allows_host(r.allow, r.deny, false, r.address, &host), r.allowed)
        << "allow \"" << (r.allow ? r.allow : "(unset)") << "\" deny \""
        << (r.deny ? r.deny : "(unset)") << "\" client " << r.address << " " << r.host;
    EXPECT_EQ(host, r.host);
  }
  // No row may log: family mismatches, empty names or addresses and non-matching entries all
  // return false without a message.
  EXPECT_EQ(logged, "");
}

TEST_F(HostAccess, MalformedMasksAreLoggedAndNeverMatch) {
  const char* entries[] = {
      "10.0.0.0/",         "10.0.0.0/8x",      "10.0.0.0/-1",       "10.0.0.0/+8",
      "10.0.0.0/33",       "10.0.0.0/99999999999999999999",         "10.0.0.0/255.255",
      "10.0.0.0/ffff::",   "2001:db8::/129",   "2001:db8::/255.0.0.0",
  };
  for (const char* e : entries) {
    logged.clear();
    std::string host;
    // A colon before the '/' marks an IPv6 entry; for IPv4 entries find(':') is npos or after the
    // '/', so the comparison is false. The client must share the entry's family, or the mask would
    // never be parsed.
    bool ipv6 = std::string(e).find(':') < std::string(e).find('/');
    // Even the widest mask must not rescue a malformed one.
    EXPECT_FALSE(host_list_match(e, ipv6 ? "2001:db8::1" : "10.0.0.1", &host, false, false)) << e;
    // Exactly one line: the entry address parses and the families agree, so the mask is the only
    // failure.
    EXPECT_EQ(logged, std::string("malformed mask in ") + e + "\n");
  }
  // In a deny list a malformed entry refuses nothing.
  std::string host;
  logged.clear();
  // With no allow list the deny list alone decides, and a malformed entry there is no match, so
  // the client is allowed.
  EXPECT_TRUE(module_allows_host(nullptr, "10.0.0.0/33", false, "10.0.0.1", &host));
  EXPECT_EQ(logged, "malformed mask in 10.0.0.0/33\n");
}

TEST_F(HostAccess, UnparsableEntryAddressIsLogged) {
  std::string host;
  // Digits and dots make this an address entry that fails to parse; rfind at position 0 checks
  // only the prefix, leaving the resolver's error text unchecked.
  EXPECT_FALSE(host_list_match("10.0.0.256/8", "10.0.0.1", &host, false, false));
  EXPECT_EQ(logged.rfind("error matching address 10.0.0.256: ", 0), 0u) << logged;
  logged.clear();
  // A colon makes this an address entry rather than a plain name, so it is parsed and never
  // resolved.
  EXPECT_FALSE(host_list_match("2001:db8::zz", "2001:db8::1", &host, false, false));
  EXPECT_EQ(logged.rfind("error matching address 2001:db8::zz: ", 0), 0u) << logged;
}

// Plain names are resolved (when the switch is on) and compared with the
// client's address; names that do not resolve follow the list's role.
TEST_F(HostAccess, ForwardLookupOfPlainNames) {
  use_fake_names();
  // A scoped result shows that a link-local match also needs the client's zone to agree.
  sys::sock_address scoped = addr("fe80::1");
  scoped.scope = 2;
  // Two results: matching either one, here the second, is enough.
  fake.forward["trusted.lan"] = {addr("10.9.9.8"), addr("10.9.9.9")};
  fake.forward["v6.lan"] = {addr("2001:db8::9")};
  fake.forward["link.lan"] = {scoped};
  // "gone.lan" does not resolve.

  struct row {
    const char* allow;
    const char* deny;
    bool forward_lookup;
    const char* address;
    const char* host_before;
    bool allowed;
    const char* host_after;
  };
  const row rows[] = {
      {"trusted.lan", nullptr, true, "10.9.9.9", "UNDETERMINED", true, "trusted.lan"},
      {"Trusted.LAN", nullptr, true, "10.9.9.9", "UNKNOWN", true, "UNKNOWN"},
      {"trusted.lan", nullptr, false, "10.9.9.9", "UNDETERMINED", false, "UNDETERMINED"},
      {"trusted.lan", nullptr, true, "10.9.9.7", "UNDETERMINED", false, "UNDETERMINED"},
      {"v6.lan", nullptr, true, "2001:db8::9", "UNKNOWN", true, "UNKNOWN"},
      {"v6.lan", nullptr, true, "10.9.9.9", "UNKNOWN", false, "UNKNOWN"},
      {"link.lan", nullptr, true, "fe80::1%2", "UNKNOWN", true, "UNKNOWN"},
      {"link.lan", nullptr, true, "fe80::1%3", "UNKNOWN", false, "UNKNOWN"},
      // An unresolvable name matches in a deny list and not in an allow list.
      {nullptr, "gone.lan", true, "10.9.9.9", "UNKNOWN", false, "UNKNOWN"},
      {nullptr, "10.0.0.1 gone.lan", true, "192.0.2.1", "UNKNOWN", false, "UNKNOWN"},
      {"gone.lan", nullptr, true, "10.9.9.9", "UNKNOWN", false, "UNKNOWN"},
      {"10.9.9.9", "gone.lan", true, "10.9.9.9", "UNKNOWN", true, "UNKNOWN"},
      {nullptr, "gone.lan", false, "10.9.9.9", "UNKNOWN", true, "UNKNOWN"},
      // Without a name, nothing is resolved.
      {nullptr, "gone.lan", true, "10.9.9.9", "", true, ""},
  };
  for (const auto& r : rows) {
    std::string host = r.host_before;
    EXPECT_EQ(module_allows_host(r.allow, r.deny, r.forward_lookup, r.address, &host), r.allowed)
        << "allow " << (r.allow ? r.allow : "(unset)") << " deny " << (r.deny ? r.deny : "(unset)")
        << " client " << r.address << " lookup " << r.forward_lookup;
    // host must change only in the first row, where forward lookup matched and the name was
    // "UNDETERMINED".
    EXPECT_EQ(host, r.host_after) << r.address;
  }
}

TEST_F(HostAccess, OnlyPlainNamesAreResolved) {
  use_fake_names();
  std::string host = "UNKNOWN";
  // Each entry is numeric, a pattern, masked or holds a colon, so none counts as a plain name;
  // "UNKNOWN" keeps the name checks active.
  EXPECT_FALSE(host_list_match("10.0.0.2 *.lan box?.lan [ab].lan net/8 fe80::1 a:b 1.2.3.4",
                               "10.0.0.1", &host, false, true));
  // The streamed front() runs only when the expectation fails, that is when the list is not empty.
  EXPECT_TRUE(fake.forward_asked.empty()) << fake.forward_asked.front();
  // Neither name has fake results, so each lookup fails; in an allow list that is no match and the
  // walk goes on, so both are asked, the second lowered with the list.
  EXPECT_FALSE(host_list_match("box.lan,Other-Box", "10.0.0.1", &host, false, true));
  EXPECT_EQ(fake.forward_asked, (std::vector<std::string>{"box.lan", "other-box"}));
}

}  // namespace
