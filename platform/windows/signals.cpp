// User signals between korvo processes through named events, console
// interrupts, and delivery of handlers on the main thread.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sys {

namespace win {

enum handler_kind : uint8_t { H_DEFAULT = 0, H_IGNORE = 1, H_CALL = 2 };

constexpr int SIGNAL_MAX = 63;
// Exit codes of the default action use the numbers user signals have on
// this platform's side of the protocol (30 and 31).
constexpr int WIN_USR1 = 30;
constexpr int WIN_USR2 = 31;

struct signal_state {
  std::atomic<uint8_t> kind[SIGNAL_MAX + 1];
  std::atomic<signal_handler> fn[SIGNAL_MAX + 1];
  std::atomic<uint64_t> pending{0};
  std::atomic<bool> arrived{false};
  // usr1, usr2, and the unnamed request to stop the thread at exit.
  HANDLE events[3] = {nullptr, nullptr, nullptr};
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  DWORD main_thread_id = 0;
};
static signal_state sigs;

static int exit_code_for(int sig) {
  if (sig == SIGNO_USR1) return 128 + WIN_USR1;
  if (sig == SIGNO_USR2) return 128 + WIN_USR2;
  return 128 + sig;
}

std::wstring signal_event_name(unsigned long pid, const char* which) {
  wchar_t name[64];
  _snwprintf(name, 64, L"Local\\korvo-w32-%lu-%hs", pid, which);
  name[63] = 0;
  return name;
}

HANDLE create_signal_event(const wchar_t* name) {
  // Only this user may open the events: nobody else can signal us.
  HANDLE token = nullptr;
  std::wstring sddl = L"D:P";
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    char buf[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(((TOKEN_USER*)buf)->User.Sid, &sid)) {
        sddl += L"(A;;GA;;;";
        sddl += sid;
        sddl += L")";
        LocalFree(sid);
      }
    }
    CloseHandle(token);
  }
  if (sddl == L"D:P") sddl += L"(A;;GA;;;OW)";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                           nullptr))
    sa.lpSecurityDescriptor = sd;
  HANDLE h = CreateEventW(&sa, FALSE, FALSE, name);
  DWORD err = GetLastError();
  if (sd) LocalFree(sd);
  if (h && err == ERROR_ALREADY_EXISTS) {
    // Someone created the name before us and could set or watch it.
    CloseHandle(h);
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  return h;
}

static void post_signal(int sig) {
  sigs.pending.fetch_or(1ULL << sig);
  sigs.arrived.store(true);
}

// Decides what an arriving signal does; called on the signal and console
// threads. Handlers are not run here: the main thread runs them at its next
// wait, so a handler that exits never runs cleanup alongside the main thread.
static void signal_arrives(int sig) {
  uint8_t k = sigs.kind[sig].load();
  if (k == H_IGNORE) {
    sigs.arrived.store(true);
    return;
  }
  if (k == H_DEFAULT) exit_now(exit_code_for(sig));
  post_signal(sig);
}

static DWORD WINAPI signal_thread_main(void*) {
  for (;;) {
    DWORD r = WaitForMultipleObjects(3, sigs.events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0)
      signal_arrives(SIGNO_USR1);
    else if (r == WAIT_OBJECT_0 + 1)
      signal_arrives(SIGNO_USR2);
    else
      return 0;
  }
}

static BOOL WINAPI console_event(DWORD type) {
  int sig = (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ? SIGNO_INT : SIGNO_TERM;
  uint8_t k = sigs.kind[sig].load();
  if (k == H_DEFAULT) return FALSE;
  if (k == H_CALL) post_signal(sig);
  return TRUE;
}

bool start_signals() {
  for (int i = 0; i <= SIGNAL_MAX; i++) {
    sigs.kind[i].store(H_DEFAULT);
    sigs.fn[i].store(nullptr);
  }
  sigs.main_thread_id = GetCurrentThreadId();
  SetConsoleCtrlHandler(console_event, TRUE);
  DWORD pid = GetCurrentProcessId();
  sigs.events[0] = create_signal_event(signal_event_name(pid, "usr1").c_str());
  sigs.events[1] = create_signal_event(signal_event_name(pid, "usr2").c_str());
  sigs.events[2] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!sigs.events[0] || !sigs.events[1] || !sigs.events[2]) return false;
  sigs.thread = start_thread(signal_thread_main, nullptr, 65536);
  if (!sigs.thread) return false;
  sigs.thread_id = GetThreadId(sigs.thread);
  std::atexit(stop_signal_thread);
  return true;
}

void stop_signal_thread() {
  if (!sigs.thread || GetCurrentThreadId() == sigs.thread_id) return;
  // Every caller waits: a second thread exiting at the same time must not
  // end the process while the first is still stopping it.
  SetEvent(sigs.events[2]);
  WaitForSingleObject(sigs.thread, INFINITE);
}

bool deliver_pending_signals() {
  if (!sigs.arrived.load(std::memory_order_relaxed)) return false;
  if (GetCurrentThreadId() != sigs.main_thread_id && sigs.main_thread_id) return false;
  sigs.arrived.store(false);
  uint64_t bits = sigs.pending.exchange(0);
  for (int sig = 1; sig <= SIGNAL_MAX; sig++) {
    if (!(bits & (1ULL << sig))) continue;
    uint8_t k = sigs.kind[sig].load();
    signal_handler h = sigs.fn[sig].load();
    if (k == H_CALL && h)
      h(sig);
    else if (k == H_DEFAULT)
      exit_now(exit_code_for(sig));
  }
  return true;
}

}  // namespace win

using namespace win;

int set_signal_handler(int sig, signal_handler handler) {
  if (sig < 1 || sig > SIGNAL_MAX) {
    errno = EINVAL;
    return -1;
  }
  sigs.fn[sig].store(handler);
  sigs.kind[sig].store(handler ? H_CALL : H_IGNORE);
  return 0;
}

int set_signal_default(int sig) {
  if (sig < 1 || sig > SIGNAL_MAX) {
    errno = EINVAL;
    return -1;
  }
  sigs.kind[sig].store(H_DEFAULT);
  sigs.fn[sig].store(nullptr);
  return 0;
}

namespace win {

// Signals to this process itself run at once on the calling thread.
int raise_own_signal(int sig) {
  if (sig == 0) return 0;
  if (sig < 1 || sig > SIGNAL_MAX) {
    errno = EINVAL;
    return -1;
  }
  uint8_t k = sigs.kind[sig].load();
  if (k == H_IGNORE) return 0;
  signal_handler h = sigs.fn[sig].load();
  if (k == H_CALL && h) {
    h(sig);
    return 0;
  }
  exit_now(exit_code_for(sig));
}

// Signals a child: user signals through its events, anything else ends it.
int signal_child(DWORD pid, HANDLE process, int sig) {
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return 0;
  if (sig == SIGNO_USR1 || sig == SIGNO_USR2) {
    std::wstring name = signal_event_name(pid, sig == SIGNO_USR1 ? "usr1" : "usr2");
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (ev) {
      BOOL ok = SetEvent(ev);
      CloseHandle(ev);
      if (ok) return 0;
    }
  }
  if (!TerminateProcess(process, (UINT)exit_code_for(sig))) return fail_from_last_error();
  return 0;
}

}  // namespace win

}  // namespace sys
