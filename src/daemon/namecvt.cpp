// The module's name converter: a hook child kept for the whole connection
// that turns user and group names into ids and back, one line each way.
#include "src/daemon/namecvt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sys.h"
#include "src/util/exit.h"
#include "src/util/log.h"

namecvt_state namecvt_conn;

void reset_namecvt() { namecvt_conn = namecvt_state(); }

// A name goes on one line of the request: no control characters.
static bool valid_token(const std::string& name) {
  for (unsigned char c : name)
    if (c < 32 || c == 127) return false;
  return true;
}

static void write_request(const std::string& req) {
  size_t done = 0;
  while (done < req.size()) {
    sys::ssize n = sys::write(namecvt_conn.to_fd, req.data() + done, req.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      msg_printf(LC_ERROR, "Connection to name-converter failed.\n");
      exit_cleanup(EXIT_SOCKET_IO);
    }
    done += (size_t)n;
  }
}

// One reply line without its "\n" (and a "\r" before it); bytes past the
// limit are read and dropped so the next reply starts clean. False at end
// of input before the newline.
static bool read_reply(std::string* line) {
  line->clear();
  for (;;) {
    char c;
    sys::ssize n = sys::read(namecvt_conn.from_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      sys::poll_fd p{namecvt_conn.from_fd, sys::POLL_IN, 0};
      sys::poll(&p, 1, -1);
      continue;
    }
    if (n != 1) return false;
    if (c == '\n') break;
    if (line->size() < NAMECVT_LINE_MAX - 1) *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

static bool parse_id(const std::string& text, uint32_t* id) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (uint64_t)(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *id = (uint32_t)v;
  return true;
}

bool namecvt_call(const char* command, std::string* name, uint32_t* id) {
  bool name_given = !std::strcmp(command, "usr") || !std::strcmp(command, "grp");
  std::string req = command;
  req += ' ';
  if (name_given) {
    if (!valid_token(*name)) {
      msg_printf(LC_ERROR, "invalid name-converter token: %s\n", name->c_str());
      return false;
    }
    req += *name;
  } else {
    req += std::to_string(*id);
  }
  req += '\n';
  if (req.size() >= NAMECVT_LINE_MAX) {
    msg_printf(LC_ERROR, "namecvt_call() request was too large.\n");
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  if (namecvt_conn.to_fd < 0 || namecvt_conn.from_fd < 0) return false;
  write_request(req);
  std::string reply;
  if (!read_reply(&reply)) return false;
  if (name_given) return parse_id(reply, id);
  *name = reply;
  return true;
}
