// A remote shell for the Windows end-to-end tests: drops its options and
// the host name and runs the rest of its command line here, on the same
// standard handles, as a real remote shell runs it on the far machine.
// With KORVO_CUT_DIR ("up", towards the command, or "down", from it) and
// KORVO_CUT_BYTES set, it relays the command's input and output instead and
// closes that direction at both ends after so many bytes, as a broken
// connection would; KORVO_CUT_COUNT names a file for the byte counts of
// both directions.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

// Skips one command-line word (with the usual quoting) and the blanks after it.
static const wchar_t* skip_word(const wchar_t* p) {
  bool quoted = false;
  for (; *p; p++) {
    if (*p == L'"') quoted = !quoted;
    else if (!quoted && (*p == L' ' || *p == L'\t')) break;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

// Wine now and then fails to start a process under load; a real remote
// shell would not fail that way, so try a few times before giving up.
static bool spawn(wchar_t* cmd, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
  DWORD err = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, si, pi))
      return true;
    err = GetLastError();
    Sleep(100 << attempt);
  }
  fwprintf(stderr, L"test rsh: cannot start %ls: error %lu\n", cmd, err);
  return false;
}

namespace {
struct relay {
  HANDLE from, to;
  long long limit;  // bytes to pass before the cut, -1 for no cut
  long long passed;
  char buf[65536];
};

DWORD WINAPI pump(void* arg) {
  relay* r = static_cast<relay*>(arg);
  long long left = r->limit;
  while (left != 0) {
    DWORD want = left < 0 || left > 65536 ? 65536 : (DWORD)left, got = 0;
    if (!ReadFile(r->from, r->buf, want, &got, nullptr) || got == 0) break;
    DWORD done = 0;
    bool ok = true;
    for (DWORD at = 0; at < got && ok; at += done)
      ok = WriteFile(r->to, r->buf + at, got - at, &done, nullptr);
    if (!ok) break;
    r->passed += got;
    if (left > 0) left -= got;
  }
  CloseHandle(r->to);
  CloseHandle(r->from);
  return 0;
}

relay up, down;

// Runs cmd with its input and output passed through the two relays.
int run_relayed(wchar_t* cmd, const wchar_t* cut, long long bytes, const wchar_t* count_file) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 0) || !CreatePipe(&out_r, &out_w, &sa, 0)) return 255;
  // Only the relay may hold the client's pipes, or a cut never reaches the
  // client as the end of its stream.
  HANDLE ends[] = {in_w, out_r, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE)};
  for (HANDLE h : ends) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!spawn(cmd, &si, &pi)) return 127;
  CloseHandle(in_r);
  CloseHandle(out_w);
  up = {GetStdHandle(STD_INPUT_HANDLE), in_w, wcscmp(cut, L"up") == 0 ? bytes : -1, 0, {}};
  down = {out_r, GetStdHandle(STD_OUTPUT_HANDLE), wcscmp(cut, L"down") == 0 ? bytes : -1, 0, {}};
  CreateThread(nullptr, 0, pump, &up, 0, nullptr);
  HANDLE down_thread = CreateThread(nullptr, 0, pump, &down, 0, nullptr);
  // Like a real remote shell, end with the command and its output: the
  // client may wait for this process before it closes its end.
  WaitForSingleObject(pi.hProcess, INFINITE);
  WaitForSingleObject(down_thread, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  if (count_file && *count_file) {
    FILE* f = _wfopen(count_file, L"w");
    if (f) {
      fprintf(f, "%lld %lld\n", up.passed, down.passed);
      fclose(f);
    }
  }
  return (int)code;
}
}  // namespace

int wmain() {
  const wchar_t* p = skip_word(GetCommandLineW());  // this program
  while (*p == L'-') {
    bool takes_value = (p[1] == L'l' || p[1] == L'p') && (p[2] == L' ' || p[2] == L'\t');
    p = skip_word(p);
    if (takes_value) p = skip_word(p);
  }
  p = skip_word(p);  // the host
  if (!*p) return 255;
  // The program comes as a POSIX path (korvo writes drive paths in their
  // /cygdrive/ form); give it to the system in its drive-letter form.
  static wchar_t cmd[32768];
  size_t n = 0;
  if (wcsncmp(p, L"/cygdrive/", 10) == 0 && p[10] && p[11] == L'/') {
    cmd[n++] = p[10];
    cmd[n++] = L':';
    p += 11;
  } else if (*p == L'/') {
    cmd[n++] = L'Z';  // Wine's view of the whole POSIX tree
    cmd[n++] = L':';
  }
  bool in_first_word = true;
  for (; *p && n < 32767; p++) {
    if (*p == L' ' || *p == L'\t') in_first_word = false;
    cmd[n++] = in_first_word && *p == L'/' ? L'\\' : *p;
  }
  cmd[n] = 0;
  const wchar_t* cut = _wgetenv(L"KORVO_CUT_DIR");
  const wchar_t* count_file = _wgetenv(L"KORVO_CUT_COUNT");
  if ((cut && *cut) || (count_file && *count_file)) {
    const wchar_t* bytes = _wgetenv(L"KORVO_CUT_BYTES");
    return run_relayed(cmd, cut ? cut : L"", bytes ? _wcstoi64(bytes, nullptr, 10) : -1, count_file);
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!spawn(cmd, &si, &pi)) return 127;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
