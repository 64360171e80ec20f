// Processes, signals, environment, identity and time on Windows.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <io.h>
#include <process.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace sys {

int getpid() { return (int)GetCurrentProcessId(); }

int fork() {
  errno = ENOSYS;
  return -1;
}

// Child processes started here, by process id.
static std::map<int, HANDLE> child_handles;

// Quotes one argument for the Windows command-line parser.
static std::wstring quote_arg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      backslashes++;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

int spawn_with_pipes(const std::vector<std::string>& args, int* to_child, int* from_child) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 65536)) return win::fail_from_last_error();
  if (!CreatePipe(&out_r, &out_w, &sa, 65536)) {
    CloseHandle(in_r);
    CloseHandle(in_w);
    return win::fail_from_last_error();
  }
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) cmd += L' ';
    cmd += quote_arg(win::utf8_to_wide(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi);
  DWORD err = GetLastError();
  CloseHandle(in_r);
  CloseHandle(out_w);
  if (!ok) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    errno = win::map_system_error(err);
    return -1;
  }
  CloseHandle(pi.hThread);
  child_handles[(int)pi.dwProcessId] = pi.hProcess;
  *to_child = _open_osfhandle((intptr_t)in_w, 0);
  *from_child = _open_osfhandle((intptr_t)out_r, 0);
  return (int)pi.dwProcessId;
}

bool own_executable_path(std::string* path) {
  wchar_t buf[520];
  DWORD n = GetModuleFileNameW(nullptr, buf, 520);
  if (n == 0 || n >= 520) return false;
  *path = win::to_posix_path(buf);
  return true;
}

int waitpid(int pid, int* status, int options) {
  auto it = child_handles.find(pid);
  if (it == child_handles.end()) {
    errno = ECHILD;
    return -1;
  }
  DWORD r = WaitForSingleObject(it->second, (options & WAIT_NOHANG) ? 0 : INFINITE);
  if (r == WAIT_TIMEOUT) return 0;
  if (r != WAIT_OBJECT_0) return win::fail_from_last_error();
  DWORD code = 0;
  GetExitCodeProcess(it->second, &code);
  CloseHandle(it->second);
  child_handles.erase(it);
  if (status) *status = (int)(code & 0xff) << 8;
  return pid;
}
bool exited_normally(int) { return true; }
int exit_status(int status) { return (status >> 8) & 0xff; }

int kill(int pid, int sig) {
  auto it = child_handles.find(pid);
  if (it == child_handles.end()) {
    errno = ESRCH;
    return -1;
  }
  if (sig == 0) return 0;
  if (!TerminateProcess(it->second, 128 + sig)) return win::fail_from_last_error();
  return 0;
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

static signal_handler interrupt_handler;
static BOOL WINAPI console_ctrl(DWORD type) {
  signal_handler h = interrupt_handler;
  if (!h) return FALSE;
  h(type == CTRL_C_EVENT ? SIGNO_INT : SIGNO_TERM);
  return TRUE;
}

int set_signal_handler(int sig, signal_handler handler) {
  if (sig == SIGNO_INT || sig == SIGNO_TERM || sig == SIGNO_HUP) {
    interrupt_handler = handler;
    SetConsoleCtrlHandler(console_ctrl, TRUE);
  }
  return 0;
}

const char* getenv(const char* name) { return ::getenv(name); }
int setenv(const char* name, const char* value) { return _putenv_s(name, value) == 0 ? 0 : -1; }
int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// The process reports one fixed identity on this platform.
uint32_t getuid() { return 1000; }
uint32_t getgid() { return 1000; }
bool user_id_by_name(const char*, uint32_t*) { return false; }
bool group_id_by_name(const char*, uint32_t*) { return false; }
bool user_name_by_id(uint32_t, std::string*) { return false; }
bool group_name_by_id(uint32_t, std::string*) { return false; }

void time_of_day(int64_t* sec, int32_t* usec) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  t -= 116444736000000000ULL;
  *sec = (int64_t)(t / 10000000ULL);
  *usec = (int32_t)((t % 10000000ULL) / 10);
}
int64_t time_now() {
  int64_t s;
  int32_t us;
  time_of_day(&s, &us);
  return s;
}
int64_t monotonic_usec() {
  static LARGE_INTEGER freq;
  if (!freq.QuadPart) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (int64_t)(now.QuadPart / freq.QuadPart * 1000000 +
                   now.QuadPart % freq.QuadPart * 1000000 / freq.QuadPart);
}
void sleep_ms(int ms) { Sleep(ms < 0 ? 0 : (DWORD)ms); }
bool local_time(int64_t t, local_tm* out) {
  __time64_t tt = t;
  struct tm tm;
  if (_localtime64_s(&tm, &tt) != 0) return false;
  out->year = tm.tm_year + 1900;
  out->mon = tm.tm_mon + 1;
  out->mday = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->min = tm.tm_min;
  out->sec = tm.tm_sec;
  return true;
}

}  // namespace sys
