// Helpers for the Windows platform tests: platform start-up inside the test
// program and running the probe program next to it.
#pragma once

#include "platform/sys.h"
#include "platform/windows/win_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace win_test {

inline void ensure_platform() {
  static bool started = false;
  if (started) return;
  started = true;
  static char arg0[] = "korvo_tests";
  static char* argv_store[] = {arg0, nullptr};
  int argc = 1;
  char** argv = argv_store;
  sys::platform_start(&argc, &argv);
}

inline std::string probe_path() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  p = p.substr(0, p.find_last_of(L'\\') + 1) + L"korvo_probe.exe";
  return sys::win::wide_to_utf8(p.c_str());
}

struct run_result {
  int pid = -1;
  int err = 0;
  int exit = -1;
  std::string out;
};

inline std::string read_everything(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    sys::ssize r = sys::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

// Starts a program, writes input, closes its input and collects its output
// and exit code.
inline run_result run(const std::vector<std::string>& args, const std::string& input = "") {
  run_result r;
  int to = -1, from = -1;
  r.pid = sys::spawn_with_pipes(args, &to, &from);
  if (r.pid < 0) {
    r.err = errno;
    return r;
  }
  if (!input.empty()) sys::write(to, input.data(), input.size());
  sys::close(to);
  r.out = read_everything(from);
  sys::close(from);
  int st = 0;
  if (sys::waitpid(r.pid, &st, 0) == r.pid) r.exit = sys::exit_status(st);
  return r;
}

inline std::vector<std::string> probe(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{probe_path()};
  v.insert(v.end(), rest);
  return v;
}

}  // namespace win_test
