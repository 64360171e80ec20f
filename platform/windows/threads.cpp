// Threads of the Windows layer. A thread is handed to its creator only once
// it runs its own code: a process that ends right after starting one (a
// usage error ends within milliseconds of start-up) must never end while
// the system is still setting the thread up, because Wine then reports the
// broken set-up on the process's standard error after its last message.
#include "platform/windows/win_support.h"

namespace sys::win {

struct thread_start {
  LPTHREAD_START_ROUTINE fn;
  void* arg;
  HANDLE running;
};

static DWORD WINAPI thread_entry(void* p) {
  // Copied first: the record lives on the creator's stack, which moves on
  // as soon as the event is set.
  thread_start s = *(thread_start*)p;
  SetEvent(s.running);
  return s.fn(s.arg);
}

HANDLE start_thread(LPTHREAD_START_ROUTINE fn, void* arg, SIZE_T stack, DWORD flags) {
  thread_start s{fn, arg, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!s.running) return nullptr;
  HANDLE t = CreateThread(nullptr, stack, thread_entry, &s, flags, nullptr);
  if (t) {
    // The thread handle as well: a thread that never reaches its code
    // (ended from outside) must not hold its creator forever.
    HANDLE either[2] = {s.running, t};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
  }
  DWORD err = GetLastError();
  CloseHandle(s.running);
  SetLastError(err);
  return t;
}

}  // namespace sys::win
