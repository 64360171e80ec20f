// Replay start-up variable, hellos and feed preamble.
#include "platform/common/win_replay.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sys::replay {

std::string format_start(const start_record& r) {
  // The fields are port, token, seed and role, comma-separated; the seed is signed and may start
  // with '-'.
  return std::to_string(r.port) + "," + r.token + "," + std::to_string(r.seed) + "," +
         std::string(1, r.role);
}

bool valid_token(const std::string& token) {
  // Only exactly TOKEN_LEN lower-case hexadecimal digits pass; upper-case digits are refused.
  if (token.size() != TOKEN_LEN) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

static bool parse_decimal(const std::string& s, long long lo, long long hi, long long* out) {
  // At most 12 characters keeps v below 10^12, far from overflowing long long, and still admits
  // every int32 with its sign.
  if (s.empty() || s.size() > 12) return false;
  size_t i = (s[0] == '-') ? 1 : 0;
  // A lone '-' has no digits and is refused.
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  // For example, "99999999999" parses to a value above INT32_MAX and is refused here.
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_start(const std::string& text, start_record* out) {
  std::vector<std::string> f;
  size_t i = 0;
  // Splits at every comma: k commas give k + 1 fields, and empty text gives one empty field, which
  // the count check then refuses.
  while (true) {
    size_t j = text.find(',', i);
    f.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // The record needs four fields, or a fifth that is empty or "-"; anything else there makes it
  // invalid.
  if (f.size() != 4 && !(f.size() == 5 && (f[4].empty() || f[4] == "-"))) return false;
  long long port, seed;
  // A leading '-' is refused outright for the port, whatever its value.
  if (!parse_decimal(f[0], 1, 65535, &port) || f[0][0] == '-') return false;
  if (!valid_token(f[1])) return false;
  if (!parse_decimal(f[2], INT32_MIN, INT32_MAX, &seed)) return false;
  // The role must be a single letter, so "cs" is refused.
  if (f[3] != "c" && f[3] != "s" && f[3] != "d") return false;
  out->port = (unsigned)port;
  out->token = f[1];
  out->seed = (int32_t)seed;
  out->role = f[3][0];
  return true;
}

std::string make_hello(const std::string& token, char kind) {
  // TOKEN_LEN hex digits, the kind byte and '\n' make HELLO_LEN bytes.
  return token + std::string(1, kind) + "\n";
}

bool hello_matches(const char* bytes, size_t len, const std::string& token, char kind) {
  // The length checks come before any indexing into bytes or token.
  if (len != HELLO_LEN || token.size() != TOKEN_LEN) return false;
  // Compare every byte so the time taken says nothing about the token.
  unsigned diff = 0;
  for (size_t i = 0; i < TOKEN_LEN; i++) diff |= (unsigned char)(bytes[i] ^ token[i]);
  diff |= (unsigned char)(bytes[TOKEN_LEN] ^ kind);
  diff |= (unsigned char)(bytes[TOKEN_LEN + 1] ^ '\n');
  return diff == 0;
}

static void put_u32(std::string* s, uint32_t v) {
  // Little-endian: 0x01020304 is written as bytes 04 03 02 01, and get_u32 reads it back the same
  // way.
  for (int i = 0; i < 4; i++) s->push_back((char)((v >> (8 * i)) & 0xFF));
}

static uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)(unsigned char)p[i] << (8 * i);
  return v;
}

std::string encode_preamble(const preamble& p) {
  std::string s = "KRP1";
  if (p.have_password) {
    s.push_back(PRE_PASSWORD);
    // The password record always carries id 0.
    put_u32(&s, 0);
    put_u32(&s, (uint32_t)p.password.size());
    s += p.password;
  }
  for (const auto& in : p.inputs) {
    s.push_back(PRE_SIDE_INPUT);
    put_u32(&s, in.id);
    put_u32(&s, (uint32_t)in.bytes.size());
    s += in.bytes;
  }
  const std::string* addresses[] = {&p.local_address, &p.peer_address};
  for (uint32_t id = 0; id < 2; id++) {
    // Empty addresses are left out, matching the decoder's refusal of a zero-length address
    // record; local is id 0, peer id 1.
    if (addresses[id]->empty()) continue;
    s.push_back(PRE_ADDRESS);
    put_u32(&s, id);
    put_u32(&s, (uint32_t)addresses[id]->size());
    s += *addresses[id];
  }
  s.push_back(PRE_END);
  return s;
}

// Parses buf: 1 complete (*end = preamble length), 0 incomplete (*need =
// bytes missing for the next step), -1 malformed.
static int scan(const std::string& buf, size_t* need, size_t* end, preamble* out) {
  // A short buffer stays valid while it is a prefix of "KRP1": "KR" needs 2 more bytes, while "KX"
  // is malformed at once.
  if (buf.size() < 4) {
    *need = 4 - buf.size();
    return buf.compare(0, buf.size(), std::string("KRP1", buf.size())) == 0 ? 0 : -1;
  }
  if (buf.compare(0, 4, "KRP1") != 0) return -1;
  preamble p;
  size_t pos = 4;
  uint32_t records = 0;
  while (true) {
    // Each scan restarts from the start of buf, so buf is the decoder's only state. At a record
    // boundary the next byte is always a kind byte, so one more byte is asked for.
    if (pos >= buf.size()) {
      *need = 1;
      return 0;
    }
    char kind = buf[pos];
    if (kind == PRE_END) {
      *end = pos + 1;
      *out = std::move(p);
      return 1;
    }
    if (kind != PRE_PASSWORD && kind != PRE_SIDE_INPUT && kind != PRE_ADDRESS) return -1;
    // Counted before the header arrives, so the 65th record is refused.
    if (++records > PRE_MAX_RECORDS) return -1;
    // The 9-byte header is kind, id and length; need covers only the part of it still missing.
    if (buf.size() - pos < 9) {
      *need = pos + 9 - buf.size();
      return 0;
    }
    uint32_t id = get_u32(buf.data() + pos + 1);
    uint32_t n = get_u32(buf.data() + pos + 5);
    // Limits and a second password are checked from the header alone, so an oversized length is
    // refused without waiting for its bytes.
    if (kind == PRE_PASSWORD && (n > PRE_MAX_PASSWORD || p.have_password)) return -1;
    if (kind == PRE_SIDE_INPUT && n > PRE_MAX_SIDE_INPUT) return -1;
    if (kind == PRE_ADDRESS && (id > 1 || n == 0 || n > PRE_MAX_ADDRESS)) return -1;
    // Written as a subtraction so pos + 9 + n cannot wrap for a large n. need is then the missing
    // payload; a 6-byte password with 2 bytes present needs 4.
    if (buf.size() - pos - 9 < n) {
      *need = pos + 9 + n - buf.size();
      return 0;
    }
    std::string bytes = buf.substr(pos + 9, n);
    if (kind == PRE_PASSWORD) {
      p.have_password = true;
      p.password = bytes;
    } else if (kind == PRE_ADDRESS) {
      std::string& slot = id == 0 ? p.local_address : p.peer_address;
      // Each address slot and each side-input id may appear once; a repeat is malformed.
      if (!slot.empty()) return -1;
      slot = bytes;
    } else {
      for (const auto& in : p.inputs)
        if (in.id == id) return -1;
      p.inputs.push_back(side_input{id, bytes});
    }
    pos += 9 + n;
  }
}

int preamble_decoder::feed(const char* data, size_t len, size_t* used, preamble* out) {
  size_t before = buf.size();
  buf.append(data, len);
  size_t need = 0, end = 0;
  int r = scan(buf, &need, &end, out);
  if (r == 1) {
    *used = end - before;
    buf.clear();
    done = true;
  } else {
    *used = len;
  }
  return r;
}

size_t preamble_decoder::wanted() const {
  // After completion the buffer is cleared, so done alone says there is nothing left to read.
  if (done) return 0;
  size_t need = 0, end = 0;
  preamble scratch;
  int r = scan(buf, &need, &end, &scratch);
  // A malformed buffer also gives 0, the same as done; feed reports -1 for it.
  return r == 0 ? need : 0;
}

}  // namespace sys::replay
