// Starting programs with pipes, child slots, waiting, kill, the immediate
// exit, environment, identity and time on Windows.
#include "platform/windows/win_support.h"
#include "platform/common/win_cmdline.h"
#include "platform/sys.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <map>

namespace sys {

namespace win {

constexpr int CHILD_SLOTS = 64;

struct child_slot {
  DWORD pid = 0;
  HANDLE process = nullptr;
};
struct process_state {
  child_slot children[CHILD_SLOTS];
  LONG exiting = 0;
};
static process_state procs;

bool child_slot_free() {
  for (auto& c : procs.children)
    if (!c.process) return true;
  return false;
}

int store_child(DWORD pid, HANDLE process) {
  for (auto& c : procs.children)
    if (!c.process) {
      c.pid = pid;
      c.process = process;
      return 0;
    }
  errno = EAGAIN;
  return -1;
}

static child_slot* find_child(int pid) {
  for (auto& c : procs.children)
    if (c.process && (int)c.pid == pid) return &c;
  return nullptr;
}

bool running_on_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

static bool name_is(const wchar_t* entry, const wchar_t* name) {
  size_t n = wcslen(name);
  return _wcsnicmp(entry, name, n) == 0 && entry[n] == L'=';
}

std::wstring environment_block(const wchar_t* const* drop, const std::wstring& add) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    bool skip = false;
    for (const wchar_t* const* d = drop; d && *d; d++)
      if (name_is(p, *d)) skip = true;
    if (!skip) {
      block += p;
      block.push_back(L'\0');
    }
  }
  if (env) FreeEnvironmentStringsW(env);
  if (!add.empty()) {
    block += add;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

static bool is_file(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

static std::string env_utf8(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return std::string();
  return wide_to_utf8(buf);
}

// The full path of the program to start: a name with a location is used as
// given; a bare name is looked up along PATH only, never in the current
// directory.
static bool find_program(const std::string& name, std::wstring* out) {
  if (name.empty()) return false;
  if (name[0] == '/') {
    if (windows_path(name.c_str(), out) < 0) return false;
    if (is_file(*out)) return true;
    for (const auto& c : cmdline::candidate_names("", env_utf8(L"PATHEXT"))) {
      std::wstring w = *out + utf8_to_wide(c);
      if (is_file(w)) {
        *out = w;
        return true;
      }
    }
    return false;
  }
  if (cmdline::names_a_location(name)) {
    std::string n = name;
    for (char& c : n)
      if (c == '/') c = '\\';
    for (const auto& c : cmdline::candidate_names(n, env_utf8(L"PATHEXT"))) {
      std::wstring w = utf8_to_wide(c);
      if (is_file(w)) {
        *out = w;
        return true;
      }
    }
    return false;
  }
  for (const auto& dir : cmdline::search_dirs(env_utf8(L"PATH"))) {
    for (const auto& c : cmdline::candidate_names(name, env_utf8(L"PATHEXT"))) {
      std::string full = dir;
      if (full.back() != '\\' && full.back() != '/') full += '\\';
      full += c;
      std::wstring w = utf8_to_wide(full);
      if (is_file(w)) {
        *out = w;
        return true;
      }
    }
  }
  return false;
}

static void report_start_failure(const std::wstring& cmd, DWORD err) {
  std::string c = wide_to_utf8(cmd.c_str());
  std::fprintf(stderr, "korvo: failed to run \"%s\": Windows error %lu\n", c.empty() ? "?" : c.c_str(),
               (unsigned long)err);
  std::fflush(stderr);
}

// Starts a process whose standard handles are exactly the three given
// (an explicit inheritance list), with an environment block.
bool start_process(const std::wstring& app, std::wstring cmd, HANDLE in, HANDLE out, HANDLE err,
                   const std::wstring& env, const wchar_t* cwd, PROCESS_INFORMATION* pi,
                   HANDLE extra) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  HANDLE list[4];
  DWORD nlist = 0;
  for (HANDLE h : {in, out, err, extra})
    if (h && h != INVALID_HANDLE_VALUE) {
      bool dup = false;
      for (DWORD i = 0; i < nlist; i++) dup |= list[i] == h;
      if (!dup) list[nlist++] = h;
    }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = (LPPROC_THREAD_ATTRIBUTE_LIST)attr_buf.data();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  // A child runs at this process's priority class, as a POSIX child keeps
  // its parent's nice value (Windows passes on only the lower classes).
  DWORD cls = GetPriorityClass(GetCurrentProcess());
  if (cls) flags |= cls;
  if (size && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                nlist * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  BOOL ok = FALSE;
  DWORD e = 0;
  // An internal error of the system's process start is transient (seen under
  // load): a few tries before the start counts as failed.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (attempt) Sleep(50u << attempt);
    ok = CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        flags, (void*)env.c_str(), cwd, &si.StartupInfo, pi);
    e = GetLastError();
    if (ok || e != ERROR_INTERNAL_ERROR) break;
  }
  if (si.lpAttributeList) DeleteProcThreadAttributeList(attrs);
  // Set again on the handle: not every system honours the start flag.
  if (ok && cls) SetPriorityClass(pi->hProcess, cls);
  SetLastError(e);
  return ok != 0;
}

static HANDLE inheritable_dup(HANDLE h) {
  HANDLE d = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return d;
}

// The command interpreter: %ComSpec%, else cmd.exe in the system folder.
static std::string command_interpreter() {
  std::string comspec = env_utf8(L"ComSpec");
  if (comspec.empty()) {
    wchar_t sysdir[MAX_PATH];
    UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
    comspec = wide_to_utf8(sysdir) + (n ? "\\cmd.exe" : "cmd.exe");
  }
  return comspec;
}

// Starts application with cmd, its standard input and output on new pipes
// (our ends in *in_w and *out_r) and our standard error. The daemon password
// is for this process only. 0, or -1 with errno after reporting.
static int start_with_pipes(const std::wstring& application, const std::wstring& cmd,
                            PROCESS_INFORMATION* pi, HANDLE* in_w, HANDLE* out_r) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, out_w;
  if (!CreatePipe(&in_r, in_w, &sa, 65536)) return fail_from_last_error();
  if (!CreatePipe(out_r, &out_w, &sa, 65536)) {
    int e = fail_from_last_error();
    CloseHandle(in_r);
    CloseHandle(*in_w);
    return e;
  }
  SetHandleInformation(*in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(*out_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = inheritable_dup(GetStdHandle(STD_ERROR_HANDLE));
  static const wchar_t* const drop[] = {L"KORVO_PASSWORD", nullptr};
  bool ok = start_process(application, cmd, in_r, out_w, err, environment_block(drop, L""),
                          nullptr, pi);
  DWORD e = GetLastError();
  CloseHandle(in_r);
  CloseHandle(out_w);
  if (err) CloseHandle(err);
  if (!ok) {
    CloseHandle(*in_w);
    CloseHandle(*out_r);
    report_start_failure(cmd, e);
    errno = map_system_error(e);
    return -1;
  }
  CloseHandle(pi->hThread);
  return 0;
}

static int replay_transport(int* to_child, int* from_child) {
  SOCKET feed = take_pending_feed();
  // Same order of descriptors as a real start, so numbers match the parent.
  int out = _wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (out < 0) return -1;
  int in = _wopen(L"NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (in < 0 || in >= FD_TABLE_SIZE) {
    if (in >= 0) _close(in);
    _close(out);
    errno = EMFILE;
    return -1;
  }
  set_fd_flag(in, FDF_NONBLOCK, false);
  replace_slot_socket(in, feed);
  set_fd_flag(out, FDF_DISCARD, true);
  *to_child = out;
  *from_child = in;
  return REPLAY_TRANSPORT_PID;
}

}  // namespace win

using namespace win;

int getpid() { return (int)GetCurrentProcessId(); }

uint32_t file_creation_mask() { return 022; }

int fork() {
  errno = ENOSYS;
  return -1;
}

int spawn_with_pipes(const std::vector<std::string>& args, int* to_child, int* from_child) {
  if (args.empty() || args[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  // A replay child starts nothing: its parent's transport is fed to it.
  if (replay_feed_pending()) return replay_transport(to_child, from_child);
  if (!child_slot_free()) {
    errno = EAGAIN;
    return -1;
  }
  std::wstring app;
  if (!find_program(args[0], &app)) {
    report_start_failure(utf8_to_wide(cmdline::join_args(args)), ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::string cmd_utf8;
  std::wstring application = app;
  std::string app_utf8 = wide_to_utf8(app.c_str());
  if (cmdline::is_batch_program(app_utf8)) {
    std::string comspec = command_interpreter();
    std::string bad;
    if (!cmdline::batch_command_line(comspec, app_utf8, rest, &cmd_utf8, &bad)) {
      std::fprintf(stderr,
                   "korvo: cannot start the batch file %s: the argument \"%s\" holds a character "
                   "the command interpreter would expand\n",
                   app_utf8.c_str(), bad.c_str());
      std::fflush(stderr);
      errno = EINVAL;
      return -1;
    }
    application = utf8_to_wide(comspec);
  } else {
    std::vector<std::string> all = args;
    all[0] = app_utf8;
    cmd_utf8 = cmdline::join_args(all);
  }
  std::wstring cmd = utf8_to_wide(cmd_utf8);
  if (cmd.empty()) {
    errno = ENOMEM;
    return -1;
  }

  PROCESS_INFORMATION pi{};
  HANDLE in_w, out_r;
  if (start_with_pipes(application, cmd, &pi, &in_w, &out_r) < 0) return -1;

  SOCKET to[2], from[2];
  int perr = make_socket_pair(to);
  if (!perr && (perr = make_socket_pair(from)) != 0) {
    closesocket(to[0]);
    closesocket(to[1]);
  }
  if (perr) {
    TerminateProcess(pi.hProcess, 255);
    CloseHandle(pi.hProcess);
    CloseHandle(in_w);
    CloseHandle(out_r);
    errno = perr;
    return -1;
  }
  HANDLE t1 = start_socket_to_handle(to[1], in_w);
  HANDLE t2 = start_handle_to_socket(out_r, from[1]);
  if (t1) CloseHandle(t1);
  if (t2) CloseHandle(t2);
  int fd_out = attach_socket(to[0]);
  int fd_in = fd_out < 0 ? -1 : attach_socket(from[0]);
  if (!t1 || !t2 || fd_out < 0 || fd_in < 0) {
    int saved = errno ? errno : EMFILE;
    if (fd_out >= 0) close(fd_out);
    if (fd_in >= 0) close(fd_in);
    TerminateProcess(pi.hProcess, 255);
    CloseHandle(pi.hProcess);
    errno = saved;
    return -1;
  }
  set_fd_flag(fd_in, FDF_RECORD, true);
  store_child(pi.dwProcessId, pi.hProcess);
  *to_child = fd_out;
  *from_child = fd_in;
  return (int)pi.dwProcessId;
}

int start_connection_child(int socket_fd, const std::vector<std::string>& args) {
  SOCKET s = socket_of(socket_fd);
  if (s == INVALID_SOCKET) {
    errno = ENOTSOCK;
    return -1;
  }
  std::vector<std::string> argv = args;
  std::wstring app;
  if (argv.empty()) {
    // This program again, with the arguments it was started with.
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return fail_from_last_error();
    for (int i = 0; i < n; i++) argv.push_back(wide_to_utf8(w[i]));
    LocalFree(w);
    wchar_t buf[520];
    DWORD len = GetModuleFileNameW(nullptr, buf, 520);
    if (len == 0 || len >= 520 || argv.empty()) {
      errno = ENAMETOOLONG;
      return -1;
    }
    app.assign(buf, len);
  } else if (!find_program(argv[0], &app)) {
    errno = ENOENT;
    return -1;
  }
  argv[0] = wide_to_utf8(app.c_str());
  argv.insert(argv.begin() + 1,
              "--daemon-connection=" + std::to_string((unsigned long long)(uintptr_t)s));
  std::wstring cmd = utf8_to_wide(cmdline::join_args(argv));
  if (cmd.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Inheritable only while the child starts, and listed explicitly, so no
  // other child of this process can pick the connection up.
  if (!SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return fail_from_last_error();
  HANDLE in = inheritable_dup(GetStdHandle(STD_INPUT_HANDLE));
  HANDLE out = inheritable_dup(GetStdHandle(STD_OUTPUT_HANDLE));
  HANDLE err = inheritable_dup(GetStdHandle(STD_ERROR_HANDLE));
  static const wchar_t* const drop[] = {nullptr};
  PROCESS_INFORMATION pi{};
  bool ok = start_process(app, cmd, in, out, err, environment_block(drop, L""), nullptr, &pi,
                          (HANDLE)s);
  DWORD e = GetLastError();
  SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
  for (HANDLE h : {in, out, err})
    if (h) CloseHandle(h);
  if (!ok) {
    errno = map_system_error(e);
    return -1;
  }
  CloseHandle(pi.hThread);
  // Without a free slot the child still serves; only its status is lost.
  if (store_child(pi.dwProcessId, pi.hProcess) < 0) CloseHandle(pi.hProcess);
  return (int)pi.dwProcessId;
}

// A second handle of the same socket for another thread of this process;
// the connection lasts until the last handle is closed.
static SOCKET duplicate_socket(SOCKET s) {
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
  return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                    WSA_FLAG_NO_HANDLE_INHERIT);
}

namespace win {

int adopt_connection_argument(std::vector<std::string>* args) {
  static const char prefix[] = "--daemon-connection=";
  if (args->size() < 2 || (*args)[1].rfind(prefix, 0) != 0) return -1;
  std::string value = (*args)[1].substr(sizeof prefix - 1);
  args->erase(args->begin() + 1);
  // A replay child of a connection child was started with its parent's
  // command line; the parent's connection reaches it as the feed.
  if (replaying()) {
    int fd = replay_connection();
    if (fd >= 0) return fd;
  }
  unsigned long long v = 0;
  bool digits = !value.empty() && value.size() <= 20;
  for (char c : value) {
    if (c < '0' || c > '9') digits = false;
    if (digits) v = v * 10 + (unsigned)(c - '0');
  }
  SOCKET s = (SOCKET)(uintptr_t)v;
  sockaddr_storage ss;
  int len = sizeof ss;
  // Only a bound socket this process really inherited is taken. (The socket
  // type cannot be asked: Wine refuses SO_TYPE on an inherited socket.)
  if (!digits || ::getsockname(s, (sockaddr*)&ss, &len) == SOCKET_ERROR) {
    std::fprintf(stderr, "korvo: %s%s names no inherited connection\n", prefix, value.c_str());
    std::fflush(stderr);
    _exit(14);
  }
  // A socket of this process's own making: some Winsock layers (Wine's)
  // receive on an inherited handle but refuse to send on it.
  SOCKET own = duplicate_socket(s);
  if (own != INVALID_SOCKET) {
    closesocket(s);
    s = own;
  }
  return attach_socket(s);
}

}  // namespace win

int system_command(const char* command) {
  std::wstring w = utf8_to_wide(command ? command : "");
  if (w.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::fflush(nullptr);
  int r = _wsystem(w.c_str());
  if (r == -1) return -1;
  return (r & 0xff) << 8;
}

bool shell_quote_word(const std::string& word, std::string* out) {
  return cmdline::interpreter_quote(word, out);
}

int run_program(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  // The runtime joins the elements with spaces as they are: each one is
  // quoted here so that it reaches the program as one argument.
  std::vector<std::wstring> quoted;
  for (const auto& a : args) quoted.push_back(utf8_to_wide(cmdline::join_args({a})));
  std::vector<const wchar_t*> av;
  for (const auto& q : quoted) av.push_back(q.c_str());
  av.push_back(nullptr);
  std::wstring prog = utf8_to_wide(args[0]);
  std::fflush(nullptr);
  intptr_t r = _wspawnvp(_P_WAIT, prog.c_str(), av.data());
  if (r == -1) return -1;
  return (int)((r & 0xff) << 8);
}

int spawn_shell_on_socket(const char* command, int* fd) {
  std::string comspec = command_interpreter();
  // With /s the interpreter takes everything between the outer quotes as
  // the command, exactly as written.
  std::wstring cmd = utf8_to_wide("\"" + comspec + "\" /d /s /c \"" + command + "\"");
  if (cmd.empty()) {
    errno = EINVAL;
    return -1;
  }
  PROCESS_INFORMATION pi{};
  HANDLE in_w, out_r;
  if (start_with_pipes(utf8_to_wide(comspec), cmd, &pi, &in_w, &out_r) < 0) return -1;
  SOCKET pair[2];
  int perr = make_socket_pair(pair);
  SOCKET second = perr ? INVALID_SOCKET : duplicate_socket(pair[1]);
  if (!perr && second == INVALID_SOCKET) {
    perr = map_socket_error(WSAGetLastError());
    closesocket(pair[0]);
    closesocket(pair[1]);
  }
  if (perr) {
    TerminateProcess(pi.hProcess, 255);
    CloseHandle(pi.hProcess);
    CloseHandle(in_w);
    CloseHandle(out_r);
    errno = perr;
    return -1;
  }
  // One thread feeds the program's input from the far end, the other its
  // output back; the program's end of output shuts the far end for sending.
  HANDLE t1 = start_socket_to_handle(pair[1], in_w);
  HANDLE t2 = start_handle_to_socket(out_r, second);
  if (t1) CloseHandle(t1);
  if (t2) CloseHandle(t2);
  int mine = attach_socket(pair[0]);
  if (!t1 || !t2 || mine < 0) {
    int saved = errno ? errno : EMFILE;
    if (mine >= 0) close(mine);
    TerminateProcess(pi.hProcess, 255);
    CloseHandle(pi.hProcess);
    errno = saved;
    return -1;
  }
  if (store_child(pi.dwProcessId, pi.hProcess) < 0) CloseHandle(pi.hProcess);
  *fd = mine;
  return (int)pi.dwProcessId;
}

bool own_executable_path(std::string* path) {
  wchar_t buf[520];
  DWORD n = GetModuleFileNameW(nullptr, buf, 520);
  if (n == 0 || n >= 520) return false;
  *path = to_posix_path(buf);
  return !path->empty();
}

static int finish_child(child_slot* c, int* status) {
  DWORD code = 0;
  GetExitCodeProcess(c->process, &code);
  CloseHandle(c->process);
  int pid = (int)c->pid;
  *c = child_slot{};
  if (status) *status = (int)(code & 0xff) << 8;
  return pid;
}

int waitpid(int pid, int* status, int options) {
  bool nohang = options & WAIT_NOHANG;
  if (pid == REPLAY_TRANSPORT_PID && replaying()) {
    // A replay child started no transport; nothing ever ends.
    if (nohang) return 0;
  }
  for (;;) {
    deliver_pending_signals();
    if (pid > 0) {
      child_slot* c = find_child(pid);
      if (!c) {
        errno = ECHILD;
        return -1;
      }
      DWORD r = WaitForSingleObject(c->process, nohang ? 0 : 100);
      if (r == WAIT_OBJECT_0) return finish_child(c, status);
      if (r == WAIT_FAILED) return fail_from_last_error();
    } else {
      HANDLE hs[CHILD_SLOTS];
      child_slot* which[CHILD_SLOTS];
      DWORD n = 0;
      for (auto& c : procs.children)
        if (c.process) {
          which[n] = &c;
          hs[n++] = c.process;
        }
      if (!n) {
        errno = ECHILD;
        return -1;
      }
      DWORD r = WaitForMultipleObjects(n, hs, FALSE, nohang ? 0 : 100);
      if (r < WAIT_OBJECT_0 + n) return finish_child(which[r - WAIT_OBJECT_0], status);
      if (r == WAIT_FAILED) return fail_from_last_error();
    }
    if (nohang) return 0;
  }
}

bool exited_normally(int) { return true; }
int exit_status(int status) { return (status >> 8) & 0xff; }

int kill(int pid, int sig) {
  if (pid == 0 || pid == (int)GetCurrentProcessId()) return raise_own_signal(sig);
  child_slot* c = find_child(pid);
  if (!c) {
    errno = ESRCH;
    return -1;
  }
  if (sig == 0) return 0;
  return signal_child(c->pid, c->process, sig);
}

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  drain_output_bridge();
  win::stop_signal_thread();
  _exit(code);
}

// Environment values are read in UTF-16 and kept as UTF-8 for the caller.
static std::map<std::string, std::string> env_cache;

const char* getenv(const char* name) {
  std::wstring w = utf8_to_wide(name);
  wchar_t small[1024];
  DWORD n = GetEnvironmentVariableW(w.c_str(), small, 1024);
  std::wstring value;
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
  } else if (n >= 1024) {
    std::wstring big(n, L'\0');
    DWORD m = GetEnvironmentVariableW(w.c_str(), big.data(), n);
    if (m == 0 || m >= n) return nullptr;
    big.resize(m);
    value = big;
  } else {
    value.assign(small, n);
  }
  std::string v = wide_to_utf8(value.c_str());
  auto it = env_cache.find(name);
  if (it == env_cache.end())
    it = env_cache.emplace(name, v).first;
  else if (it->second != v)
    it->second = v;
  return it->second.c_str();
}

int setenv(const char* name, const char* value) {
  std::wstring n = utf8_to_wide(name), v = utf8_to_wide(value);
  if (n.empty() || n.find(L'=') != std::wstring::npos) {
    errno = EINVAL;
    return -1;
  }
  if (!SetEnvironmentVariableW(n.c_str(), v.c_str())) return fail_from_last_error();
  // The C runtime keeps its own copy for code that reads it directly.
  _wputenv_s(n.c_str(), v.c_str());
  return 0;
}

int unsetenv(const char* name) {
  std::wstring n = utf8_to_wide(name);
  SetEnvironmentVariableW(n.c_str(), nullptr);
  _wputenv_s(n.c_str(), L"");
  env_cache.erase(name);
  return 0;
}

std::string path_from_native(const char* native) {
  if (!native) return std::string();
  std::wstring w = utf8_to_wide(native);
  return to_posix_path(w.c_str());
}

// The process reports one fixed identity on this platform.
uint32_t getuid() { return 1000; }
uint32_t getgid() { return 1000; }
uint32_t geteuid() { return 1000; }
int set_identity(uint32_t, uint32_t, const std::vector<uint32_t>&) {
  errno = ENOSYS;
  return -1;
}
uint32_t getegid() { return 1000; }

// The system has no nice values, only a few priority classes: a nice value
// takes the nearest class, and a class reads back as the nice value that
// stands for it.
static DWORD class_for_nice(int nice) {
  if (nice <= -10) return HIGH_PRIORITY_CLASS;
  if (nice < 0) return ABOVE_NORMAL_PRIORITY_CLASS;
  if (nice == 0) return NORMAL_PRIORITY_CLASS;
  if (nice < 10) return BELOW_NORMAL_PRIORITY_CLASS;
  return IDLE_PRIORITY_CLASS;
}

int set_cpu_priority(int nice) {
  if (nice < -20 || nice > 19) {
    errno = EINVAL;
    return -1;
  }
  if (!SetPriorityClass(GetCurrentProcess(), class_for_nice(nice))) return win::fail_from_last_error();
  return 0;
}
int cpu_priority(int* nice) {
  switch (GetPriorityClass(GetCurrentProcess())) {
    case 0: return win::fail_from_last_error();
    case REALTIME_PRIORITY_CLASS: *nice = -20; break;
    case HIGH_PRIORITY_CLASS: *nice = -10; break;
    case ABOVE_NORMAL_PRIORITY_CLASS: *nice = -5; break;
    case BELOW_NORMAL_PRIORITY_CLASS: *nice = 5; break;
    case IDLE_PRIORITY_CLASS: *nice = 19; break;
    default: *nice = 0; break;
  }
  return 0;
}

// Background mode is the system's low-priority I/O (it also lowers the
// memory and CPU scheduling of the process); every other class is normal I/O,
// since no unprivileged call raises I/O above normal.
int set_io_priority(int io_class, int level) {
  if (io_class < 0 || io_class > 3 || level < 0 || level > 7) {
    errno = EINVAL;
    return -1;
  }
  bool background = io_class == 3;
  if (!SetPriorityClass(GetCurrentProcess(),
                        background ? PROCESS_MODE_BACKGROUND_BEGIN : PROCESS_MODE_BACKGROUND_END)) {
    // Asking for the mode the process is already in is no failure (the
    // system's codes 402 and 403, which the cross headers lack).
    constexpr DWORD MODE_ALREADY_BACKGROUND = 402, MODE_NOT_BACKGROUND = 403;
    DWORD err = GetLastError();
    if (err != MODE_ALREADY_BACKGROUND && err != MODE_NOT_BACKGROUND)
      return win::fail_from_last_error();
  }
  return 0;
}
// The mode cannot be read back through the documented calls.
int io_priority(int*, int*) {
  errno = ENOSYS;
  return -1;
}
bool user_id_by_name(const char*, uint32_t*) { return false; }
bool group_id_by_name(const char*, uint32_t*) { return false; }
bool user_name_by_id(uint32_t, std::string*) { return false; }
bool user_primary_gid(uint32_t, uint32_t*) {
  errno = ENOENT;
  return false;
}
bool group_name_by_id(uint32_t, std::string*) { return false; }
// Group membership of this platform's users is not modelled: the fixed
// identity has no group list to consult.
int user_group_names(const char*, std::vector<std::string>*) {
  errno = ENOSYS;
  return -1;
}

// The system's generator delivers all or nothing.
ssize random_bytes(void* buf, size_t len) {
  if (len > 0xFFFFFFFFu) len = 0xFFFFFFFFu;
  if (BCryptGenRandom(nullptr, (PUCHAR)buf, (ULONG)len, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    errno = EIO;
    return -1;
  }
  return (ssize)len;
}

void wipe_memory(void* buf, size_t len) { SecureZeroMemory(buf, len); }

void time_of_day(int64_t* sec, int32_t* usec) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  t -= 116444736000000000ULL;
  *sec = (int64_t)(t / 10000000ULL);
  *usec = (int32_t)((t % 10000000ULL) / 10);
}
int64_t monotonic_usec() {
  static LARGE_INTEGER freq;
  if (!freq.QuadPart) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (int64_t)(now.QuadPart / freq.QuadPart * 1000000 +
                   now.QuadPart % freq.QuadPart * 1000000 / freq.QuadPart);
}

int64_t time_now() {
  int64_t s;
  int32_t us;
  time_of_day(&s, &us);
  return s;
}
void sleep_ms(int ms) {
  if (ms <= 0) {
    deliver_pending_signals();
    return;
  }
  DWORD start = GetTickCount();
  for (;;) {
    deliver_pending_signals();
    int left = ms - (int)(GetTickCount() - start);
    if (left <= 0) return;
    Sleep(left > 100 ? 100 : (DWORD)left);
  }
}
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
