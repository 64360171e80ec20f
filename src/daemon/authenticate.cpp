// Challenge-and-response authentication: both sides of the exchange, the
// "auth users" rules and the secrets and password files.
#include "src/daemon/authenticate.h"

#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/connection_state.h"
#include "src/daemon/loadparm.h"
#include "src/filter/wildmatch.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"

// Only this much of a secrets-file line counts.
constexpr size_t SECRET_LINE_MAX = 1024;
// The client reads at most this much of a password file.
constexpr size_t PASSWORD_MAX = 512;
constexpr size_t RANDOM_INPUT_LEN = 32;
constexpr size_t CHALLENGE_INPUT_LEN = 32;

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void to_base64_text(const uint8_t* bytes, size_t len, char* out, bool pad) {
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)bytes[i] << 16;
    size_t have = len - i < 3 ? len - i : 3;
    if (have > 1) v |= (uint32_t)bytes[i + 1] << 8;
    if (have > 2) v |= bytes[i + 2];
    // have bytes carry 8 * have bits: have + 1 characters.
    for (size_t k = 0; k <= have; k++) out[o++] = base64_alphabet[(v >> (18 - 6 * k)) & 0x3F];
    if (pad)
      for (size_t k = have + 1; k < 4; k++) out[o++] = '=';
  }
  out[o] = '\0';
}

// Starts the stream digest of the given type with seed 0.
static int start_digest(int digest) {
  // The stream keeps a pointer to its entry until the next start.
  static choice_item entry;
  entry = {digest, "", nullptr};
  return sum_init(&entry, 0);
}

// Finishes the stream digest and writes its unpadded base64 text.
static void finish_digest_text(char* out) {
  uint8_t sum[MAX_DIGEST_LEN];
  int len = sum_finish(sum);
  to_base64_text(sum, (size_t)len, out, false);
  sys::wipe_memory(sum, sizeof sum);
}

void make_auth_response(int digest, const char* password, const char* challenge, char* out) {
  if (digest == DIGEST_NONE) {
    out[0] = '\0';
    return;
  }
  start_digest(digest);
  sum_feed(password, std::strlen(password));
  sum_feed(challenge, std::strlen(challenge));
  finish_digest_text(out);
}

static void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void make_auth_challenge(int digest, const char* addr, int64_t sec, int32_t usec, int pid,
                         char* out) {
  uint8_t input[CHALLENGE_INPUT_LEN] = {};
  size_t alen = std::strlen(addr);
  if (alen > 16) alen = 16;
  std::memcpy(input, addr, alen);  // the NUL after it is already there
  store_le32(input + 16, (uint32_t)sec);
  store_le32(input + 20, (uint32_t)usec);
  store_le32(input + 24, (uint32_t)pid);

  start_digest(digest);
  uint8_t random[RANDOM_INPUT_LEN];
  if (sys::random_bytes(random, sizeof random) == (sys::ssize)sizeof random) {
    sum_feed(random, sizeof random);
  } else {
    msg_printf(LC_LOG,
               "gen_challenge: /dev/urandom unavailable, falling back to time-based challenge\n");
  }
  sum_feed(input, sizeof input);
  finish_digest_text(out);
  sys::wipe_memory(random, sizeof random);
}

// Compares two NUL-terminated texts in time that depends only on the length
// of expected, so that the answer leaks nothing about how much of it matched.
static bool same_secret_text(const char* expected, const char* received) {
  size_t elen = std::strlen(expected);
  size_t rlen = std::strlen(received);
  unsigned diff = elen != rlen;
  for (size_t i = 0; i < elen; i++) {
    unsigned char r = i < rlen ? (unsigned char)received[i] : 0;
    diff |= (unsigned char)expected[i] ^ r;
  }
  return diff == 0;
}

// ---- "auth users" rules --------------------------------------------------------------

enum rule_access : uint8_t { ACCESS_DEFAULT = 0, ACCESS_RO = 1, ACCESS_RW = 2, ACCESS_DENY = 3 };

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tokens of an "auth users" value. A value whose first non-blank
// character is a comma is split at commas only, so names may hold spaces.
static std::vector<std::string> auth_user_tokens(const char* list) {
  std::vector<std::string> tokens;
  const char* p = list;
  while (is_blank(*p)) p++;
  bool commas_only = *p == ',';
  auto is_sep = [&](char c) { return c == ',' || (!commas_only && is_blank(c)); };
  while (*p) {
    while (*p && is_sep(*p)) p++;
    const char* start = p;
    while (*p && !is_sep(*p)) p++;
    const char* end = p;
    while (start < end && is_blank(*start)) start++;
    while (end > start && is_blank(end[-1])) end--;
    if (end > start) tokens.emplace_back(start, end);
  }
  return tokens;
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// Only the first one or two characters of a marker count.
static rule_access marker_access(const char* m) {
  if (lower(m[0]) == 'd') return ACCESS_DENY;
  if (lower(m[0]) == 'r' && lower(m[1]) == 'o') return ACCESS_RO;
  if (lower(m[0]) == 'r' && lower(m[1]) == 'w') return ACCESS_RW;
  return ACCESS_DEFAULT;
}

// The user's groups, looked up the first time a group rule needs them.
struct group_lookup {
  bool done = false;
  bool supported = true;
  std::vector<std::string> names;
};

static bool group_rule_matches(const char* pattern, const char* user, group_lookup* groups) {
  if (!groups->done) {
    groups->done = true;
    if (sys::user_group_names(user, &groups->names) < 0) {
      groups->supported = errno != ENOSYS;
      groups->names.clear();  // an unknown user is in no group
    }
  }
  if (!groups->supported) {
    msg_printf(LC_LOG,
               "your computer doesn't support getgrouplist(), so no @group authorization is "
               "possible.\n");
    return false;
  }
  for (const std::string& g : groups->names)
    if (glob_match(pattern, g.c_str())) return true;
  return false;
}

// Walks the rules in order; the first whose pattern matches decides. Returns
// false when none matched.
static bool find_user_rule(const char* list, const char* user, rule_access* access) {
  group_lookup groups;
  for (std::string& tok : auth_user_tokens(list)) {
    size_t colon = tok.find(':');
    rule_access a = ACCESS_DEFAULT;
    if (colon != std::string::npos) {
      a = marker_access(tok.c_str() + colon + 1);
      tok.resize(colon);
    }
    bool match = tok[0] == '@' ? group_rule_matches(tok.c_str() + 1, user, &groups)
                               : glob_match(tok.c_str(), user);
    if (match) {
      *access = a;
      return true;
    }
  }
  return false;
}

// ---- the secrets file ------------------------------------------------------------------

// Looks for user's line in the open secrets file and copies its password
// into secret (SECRET_LINE_MAX bytes). Everything read is wiped on return.
static bool find_secret(int fd, const char* user, char* secret) {
  char chunk[4096];
  char line[SECRET_LINE_MAX];
  size_t n = 0;
  size_t ulen = std::strlen(user);
  bool found = false;
  auto take_line = [&] {
    if (n && line[n - 1] == '\r') n--;
    line[n] = '\0';
    // Group secrets and empty lines are not user entries.
    if (n && line[0] != '@') {
      const char* colon = (const char*)std::memchr(line, ':', n);
      if (colon && (size_t)(colon - line) == ulen && std::memcmp(line, user, ulen) == 0) {
        std::memcpy(secret, colon + 1, n - ulen);  // the rest of the line and its NUL
        found = true;
      }
    }
    n = 0;
  };
  while (!found) {
    sys::ssize r = sys::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (sys::ssize i = 0; i < r && !found; i++) {
      char c = chunk[i];
      if (c == '\n') {
        take_line();
      } else if (n < SECRET_LINE_MAX - 1) {
        line[n++] = c;
      }  // the rest of a long line is ignored
    }
  }
  if (!found && n) take_line();
  sys::wipe_memory(chunk, sizeof chunk);
  sys::wipe_memory(line, sizeof line);
  return found;
}

// ---- daemon side ----------------------------------------------------------------------------

// Position of a digest name in the authentication list (strongest first),
// or -1 when this build does not know it.
static int auth_digest_rank(const char* name) {
  for (int i = 0; i < auth_checksum_list.count; i++) {
    const char* item = auth_checksum_list.items[i].name;
    size_t k = 0;
    while (item[k] && lower(item[k]) == lower(name[k])) k++;
    if (!item[k] && !name[k]) return i;
  }
  return -1;
}

// The list's name for a digest code (the old MD4 form counts as md4).
static const char* auth_digest_name(int digest) {
  if (digest >= DIGEST_MD4_P20 && digest <= DIGEST_MD4) return "md4";
  return digest == DIGEST_MD5 ? "md5" : "none";
}

// The reason a client with a valid answer line is refused, or null.
static const char* refusal_reason(int module, int digest, const char* user, const char* challenge,
                                  const char* response) {
  rule_access access = ACCESS_DEFAULT;
  if (!find_user_rule(lp_auth_users(module), user, &access)) return "no matching rule";
  if (access == ACCESS_DENY) return "denied by rule";

  const char* fname = lp_secrets_file(module);
  int fd = *fname ? sys::open(fname, sys::OPEN_READ) : -1;
  if (fd < 0) return "no secrets file";
  sys::file_stat st;
  int open_to_others = sys::fstat(fd, &st) < 0 ? -1 : sys::file_open_to_others(fd);
  if (open_to_others < 0) {
    msg_oserror(LC_LOG, errno, "fstat(%s)", fname);
    sys::close(fd);
    return "ignoring secrets file";
  }
  // Not only the mode bits: on Windows an access list entry for Users or
  // Authenticated Users exposes the file as much as one for Everyone.
  if (lp_strict_modes(module) && open_to_others) {
    msg_printf(LC_LOG,
               "secrets file must not be other-accessible (see strict modes option)\n");
    sys::close(fd);
    return "ignoring secrets file";
  }
  // An empty name could not be told from "no authentication" by the caller.
  if (user[0] == '#' || !user[0]) {
    sys::close(fd);
    return "invalid username";
  }
  char secret[SECRET_LINE_MAX];
  bool found = find_secret(fd, user, secret);
  sys::close(fd);
  if (!found) return "secret not found";

  char expected[AUTH_TEXT_SIZE];
  make_auth_response(digest, secret, challenge, expected);
  bool same = same_secret_text(expected, response);
  sys::wipe_memory(secret, sizeof secret);
  sys::wipe_memory(expected, sizeof expected);
  if (!same) return "password mismatch";

  if (access == ACCESS_RO) daemon_conn.read_only = true;
  if (access == ACCESS_RW) daemon_conn.read_only = false;
  return nullptr;
}

std::optional<std::string> check_module_auth(int f_in, int f_out, int module, const char* host,
                                             const char* addr, const char* leader) {
  if (!*lp_auth_users(module)) return std::string();
  const char* mod_name = lp_name(module);

  int digest = pick_daemon_auth_digest(f_out, false, daemon_conn.peer_digests.c_str());
  const char* required = lp_auth_digest(module);
  if (*required) {
    int want = auth_digest_rank(required);
    if (want < 0) {
      msg_printf(LC_LOG,
                 "auth failed on module %s from %s (%s): the configured 'auth digest = %s' is "
                 "not a supported digest on this build\n",
                 mod_name, host, addr, required);
      return std::nullopt;
    }
    const char* got = auth_digest_name(digest);
    if (auth_digest_rank(got) > want) {
      msg_printf(LC_LOG,
                 "auth failed on module %s from %s (%s): negotiated auth digest %s is weaker "
                 "than the required 'auth digest = %s'\n",
                 mod_name, host, addr, got, required);
      return std::nullopt;
    }
  }

  char challenge[AUTH_TEXT_SIZE];
  int64_t sec;
  int32_t usec;
  sys::time_of_day(&sec, &usec);
  make_auth_challenge(digest, addr, sec, usec, sys::getpid(), challenge);
  io_printf(f_out, "%s%s\n", leader, challenge);

  char line[AUTH_LINE_MAX];
  char* space = nullptr;
  if (read_daemon_line(f_in, line, sizeof line, false)) space = std::strchr(line, ' ');
  if (!space) {
    msg_printf(LC_LOG, "auth failed on module %s from %s (%s): invalid challenge response\n",
               mod_name, host, addr);
    sys::wipe_memory(line, sizeof line);
    sys::wipe_memory(challenge, sizeof challenge);
    return std::nullopt;
  }
  *space = '\0';
  const char* user = line;
  const char* response = space + 1;

  const char* reason = refusal_reason(module, digest, user, challenge, response);
  std::optional<std::string> result;
  if (reason)
    msg_printf(LC_LOG, "auth failed on module %s from %s (%s) for %s: %s\n", mod_name, host,
               addr, user, reason);
  else
    result = std::string(user);
  sys::wipe_memory(line, sizeof line);
  sys::wipe_memory(challenge, sizeof challenge);
  return result;
}

// ---- client side ------------------------------------------------------------------------------

[[noreturn]] static void no_password_from(const char* source) {
  msg_printf(LC_ERROR, "ERROR: failed to read a password from %s\n", source);
  exit_cleanup(EXIT_SYNTAX);
}

// Reads the first line of the password file (at most PASSWORD_MAX - 1
// bytes) into pass, which holds PASSWORD_MAX.
static void read_password_file(const char* fname, char* pass) {
  if (std::strcmp(fname, "-") == 0) {
    if (!read_filename_line(0, pass, PASSWORD_MAX, 0)) no_password_from(fname);
    return;
  }
  int fd = sys::open(fname, sys::OPEN_READ);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "could not open password file %s", fname);
    exit_cleanup(EXIT_SYNTAX);
  }
  sys::file_stat st;
  int open_to_others = sys::fstat(fd, &st) < 0 ? -1 : sys::file_open_to_others(fd);
  if (open_to_others < 0) {
    msg_oserror(LC_ERROR, errno, "fstat(%s)", fname);
    exit_cleanup(EXIT_SYNTAX);
  }
  if (open_to_others) {
    msg_printf(LC_ERROR, "ERROR: password file must not be other-accessible\n");
    exit_cleanup(EXIT_SYNTAX);
  }
  size_t got = 0;
  while (got < PASSWORD_MAX - 1) {
    sys::ssize r = sys::read(fd, pass + got, PASSWORD_MAX - 1 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  sys::close(fd);
  pass[got] = '\0';
  pass[std::strcspn(pass, "\r\n")] = '\0';
  if (!pass[0]) no_password_from(fname);
}

void answer_auth_challenge(int f_out, const char* user, const char* challenge) {
  if (!user || !*user) user = "nobody";
  int digest = pick_daemon_auth_digest(f_out, true, daemon_conn.peer_digests.c_str());

  char pass[PASSWORD_MAX];
  const char* password = pass;
  if (settings.password_file) {
    read_password_file(settings.password_file, pass);
  } else if (const char* env = sys::getenv("KORVO_PASSWORD")) {
    password = env;
  } else {
    std::string typed;
    if (!sys::prompt_password("Password: ", &typed)) no_password_from("the terminal");
    size_t len = typed.size() < sizeof pass ? typed.size() : sizeof pass - 1;
    std::memcpy(pass, typed.data(), len);
    pass[len] = '\0';
    sys::wipe_memory(typed.data(), typed.size());
  }

  char response[AUTH_TEXT_SIZE];
  make_auth_response(digest, password, challenge, response);
  sys::wipe_memory(pass, sizeof pass);
  io_printf(f_out, "%s %s\n", user, response);
  sys::wipe_memory(response, sizeof response);
}
