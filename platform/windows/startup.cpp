// Platform start-up on Windows: console code pages, untranslated standard
// streams, descriptors, Winsock, signal events, the replay child's start,
// the UTF-8 argument vector with drive paths rewritten, and a server's
// bridged standard streams.
#include "platform/windows/win_support.h"
#include "platform/common/win_args.h"
#include "platform/common/win_names.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace sys {

static void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                     uintptr_t) {}

// The socket a connection child was started to serve, or -1.
static int connection_socket = -1;

int take_connection_socket() {
  int fd = connection_socket;
  connection_socket = -1;
  return fd;
}

void platform_start(int* argc, char*** argv) {
  static bool started = false;
  if (started) return;
  started = true;
  // Let C runtime calls fail with an error number instead of ending the process.
  _set_invalid_parameter_handler(ignore_invalid_parameter);
  win::init_descriptors();
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  win::save_startup_context();
  if (!win::start_signals()) {
    std::fputs("korvo: the signal events of this process exist already; refusing to run\n", stderr);
    std::fflush(stderr);
    _exit(14);
  }
  win::replay_startup();

  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  bool server = false;
  if (wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < wargc; i++) args.push_back(win::wide_to_utf8(wargv[i]));
    LocalFree(wargv);
    connection_socket = win::adopt_connection_argument(&args);
    args = rewrite_arguments(args);
    for (size_t i = 1; i < args.size(); i++)
      if (args[i] == "--server") server = true;

    // Kept for the life of the process: the vector is the process's argv.
    static std::vector<std::string> storage;
    static std::vector<char*> vec;
    storage = std::move(args);
    vec.clear();
    for (auto& s : storage) vec.push_back(s.data());
    vec.push_back(nullptr);
    *argc = (int)storage.size();
    *argv = vec.data();
  }
  if (server && !win::replaying()) win::bridge_standard_streams();
  win::setup_side_stdin(server);
  if (connection_socket >= 0 && !win::replaying()) win::record_connection(connection_socket);
}

namespace win {

std::wstring utf8_to_wide(const std::string& s) {
  std::u16string w;
  if (!names::utf8_to_utf16(s, &w)) return std::wstring();
  return std::wstring(w.begin(), w.end());
}

std::string wide_to_utf8(const wchar_t* w) {
  if (!w) return std::string();
  std::u16string u(w, w + wcslen(w));
  std::string s;
  if (!names::utf16_to_utf8(u, &s)) return std::string();
  return s;
}

}  // namespace win
}  // namespace sys
