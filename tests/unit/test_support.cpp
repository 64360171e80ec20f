// Shared fixtures for the unit tests.
#include "test_support.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/daemon/clientname_state.h"
#include "src/filter/exclude.h"
#include "src/roles/cleanup.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

namespace test_support {

// korvo speaks POSIX paths on both targets ("/cygdrive/c/..." on Windows);
// the C++ library wants the native form.
static std::string native(const std::string& p) {
#ifdef _WIN32
  // On Windows "/cygdrive/c/x" becomes "c:/x" and a bare "/cygdrive/c" becomes "c:/", while
  // "/cygdrive/" with no drive letter is left as it is.
  if (p.compare(0, 10, "/cygdrive/") == 0 && p.size() >= 11)
    return std::string(1, p[10]) + ":" + (p.size() > 11 ? p.substr(11) : "/");
#endif
  return p;
}

// Does the reverse of native: "C:/tmp/x" becomes "/cygdrive/c/tmp/x", with the drive letter
// lowered, so paths held by tests match the form the program speaks.
static std::string posix_form(const std::string& p) {
#ifdef _WIN32
  if (p.size() >= 2 && p[1] == ':')
    return std::string("/cygdrive/") + (char)std::tolower((unsigned char)p[0]) + p.substr(2);
#endif
  return p;
}

temp_dir::temp_dir() {
  static int counter = 0;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a clash simply retries, and
  // the counter makes every attempt's name differ.
  for (;;) {
    auto p = base / ("korvo-test-" + std::to_string(std::rand()) + "-" + std::to_string(++counter));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      // generic_string uses forward slashes, which is why operator/ can join with "/".
      path_ = posix_form(p.generic_string());
      break;
    }
  }
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing, and any failure to remove is ignored.
  std::filesystem::remove_all(native(path_), ec);
}

void write_file(const std::string& path, const std::string& data) {
  // Binary mode keeps Windows from rewriting newlines, so bytes written are the bytes read back.
  std::ofstream f(native(path), std::ios::binary);
  f << data;
}

std::string read_file(const std::string& path) {
  std::ifstream f(native(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(native(path), ec));
}

// The program's own exit sequence, as korvo_main installs it, for every test.
static const bool exit_routine_installed = (set_exit_routine(run_exit_sequence), true);

void reset_process_state() {
  reset_settings();
  reset_role_state();
  reset_output_levels();
  totals = transfer_totals();
  io_error_word = 0;
  logs.transfer_error = false;
  logs.output_needs_newline = false;
  paths = path_state();
  reset_filter_rules();
  reset_client_names();
}

}  // namespace test_support
