// Helpers shared by the protocol unit tests: pipes as in-process byte
// channels, byte-string builders and a forked peer process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/sys.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/log.h"
#include "test_support.h"

namespace proto_test {

inline void reset_all() { test_support::reset_process_state(); }

// A pipe; both ends closed with the object.
struct pipe_pair {
  int r = -1, w = -1;
  pipe_pair() {
    int fds[2];
    if (sys::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~pipe_pair() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) sys::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) sys::close(w);
    w = -1;
  }
};

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += (char)(unsigned char)b;
  return s;
}

inline std::string le32(uint32_t v) {
  return bytes({(int)(v & 0xFF), (int)((v >> 8) & 0xFF), (int)((v >> 16) & 0xFF), (int)(v >> 24)});
}

// A frame header for code and payload length.
inline std::string frame_header(int code, uint32_t len) {
  return le32(((uint32_t)(MPLEX_BASE + code) << 24) + len);
}

inline std::string frame(int code, const std::string& payload) {
  return frame_header(code, (uint32_t)payload.size()) + payload;
}

inline void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    sys::ssize n = sys::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
}

// Everything up to end of input.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    sys::ssize n = sys::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

inline std::string read_exact(int fd, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    sys::ssize n = sys::read(fd, &out[got], len - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  out.resize(got);
  return out;
}

inline std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", c);
    out += b;
  }
  return out;
}

// The bytes an encoder writes to a plain descriptor.
inline std::string encoded(const std::function<void(int)>& write_fn) {
  pipe_pair p;
  write_fn(p.w);
  p.close_w();
  return read_all(p.r);
}

// Runs read_fn on a plain descriptor that delivers data and then end of file.
template <typename F>
auto decoded(const std::string& data, F read_fn) {
  pipe_pair p;
  write_all(p.w, data);
  p.close_w();
  return read_fn(p.r);
}

// The same through the engine's buffered input (few system calls).
template <typename F>
auto decoded_buffered(const std::string& data, F read_fn) {
  pipe_pair p;
  write_all(p.w, data);
  p.close_w();
  io_start_buffering_in(p.r);
  auto result = read_fn(p.r);
  io_end_buffering_in(IOBUF_FREE_BUFS);
  return result;
}

#ifdef _WIN32
#define SKIP_WITHOUT_FORK() \
  GTEST_SKIP() << "fork and socket pairs come with the Windows process layer"
#else
#define SKIP_WITHOUT_FORK() (void)0
#endif

// Starts fn in a child process; the child ends with exit code 0 when fn
// returns (fn may end it earlier through exit_cleanup). Returns the pid.
inline int start_child(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  int pid = sys::fork();
  if (pid == 0) {
    sys::set_signal_handler(sys::SIGNO_PIPE, nullptr);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    sys::exit_now(0);
  }
  return pid;
}

// Exit status of the child, or -1 when it did not exit normally.
inline int wait_child(int pid) {
  int status = 0;
  if (sys::waitpid(pid, &status, 0) != pid) return -1;
  return sys::exited_normally(status) ? sys::exit_status(status) : -1;
}

}  // namespace proto_test

namespace proto_test {

// Like wait_child, but gives up after the deadline: the child is killed and
// -2 returned, so that a hung engine fails the test instead of hanging it.
inline int wait_child_for(int pid, int seconds) {
  for (int i = 0; i < seconds * 50; i++) {
    int status = 0;
    int r = sys::waitpid(pid, &status, sys::WAIT_NOHANG);
    if (r == pid) return sys::exited_normally(status) ? sys::exit_status(status) : -1;
    if (r < 0) return -1;
    sys::sleep_ms(20);
  }
  sys::kill(pid, 9);
  int status;
  sys::waitpid(pid, &status, 0);
  return -2;
}

// A deterministic byte stream that both ends can reproduce.
struct byte_stream {
  uint64_t state;
  explicit byte_stream(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = (char)(next() >> 32);
  }
  size_t below(size_t n) { return (size_t)(next() % n); }
};

}  // namespace proto_test

namespace proto_test {

// Runs fn in a child process with its standard error captured; returns the
// child's exit status.
inline int run_capturing_stderr(const std::function<void()>& fn, std::string* err) {
  pipe_pair p;
  int pid = start_child([&] {
    p.close_r();
    sys::dup2(p.w, 2);
    fn();
  });
  p.close_w();
  *err = read_all(p.r);
  return wait_child_for(pid, 30);
}

}  // namespace proto_test
