// Platform start-up on Windows: console code pages, untranslated standard
// streams, Winsock, and the UTF-8 argument vector with drive paths rewritten.
#include "platform/windows/win_support.h"
#include "platform/common/win_args.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

namespace sys {

static void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                     uintptr_t) {}

void platform_start(int* argc, char*** argv) {
  // Let C runtime calls fail with an error number instead of ending the process.
  _set_invalid_parameter_handler(ignore_invalid_parameter);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);

  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (!wargv) return;
  std::vector<std::string> args;
  for (int i = 0; i < wargc; i++) args.push_back(win::wide_to_utf8(wargv[i]));
  LocalFree(wargv);
  args = rewrite_arguments(args);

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

namespace win {

std::wstring utf8_to_wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
  return w;
}

std::string wide_to_utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, s.data(), n, nullptr, nullptr);
  s.resize((size_t)n - 1);
  return s;
}

std::wstring to_windows_path(const char* path) {
  std::string p = path;
  if (p.compare(0, 10, "/cygdrive/") == 0 && p.size() >= 11) {
    std::string rest = p.substr(11);
    p = std::string(1, (char)toupper((unsigned char)p[10])) + ":" + (rest.empty() ? "/" : rest);
  }
  for (char& c : p)
    if (c == '/') c = '\\';
  return utf8_to_wide(p);
}

std::string to_posix_path(const wchar_t* path) {
  std::string p = wide_to_utf8(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && isalpha((unsigned char)p[0]) && p[1] == ':')
    p = std::string("/cygdrive/") + (char)tolower((unsigned char)p[0]) +
        (p.size() == 2 ? "/" : p.substr(2));
  return p;
}

}  // namespace win
}  // namespace sys
