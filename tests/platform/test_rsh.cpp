// A remote shell for the Windows end-to-end tests: drops its options and
// the host name and runs the rest of its command line here, on the same
// standard handles, as a real remote shell runs it on the far machine.
#include <windows.h>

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
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 127;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
