// Signal events: squatting, access list, and delivery on the main thread.
#include "platform/windows/win_test_support.h"

#include <aclapi.h>

#include <atomic>

namespace {

using namespace win_test;

// Uses a name built from a pid other than this process's, so its own signal events are never
// touched. After the squatter's handle closes, the name is free and creation succeeds, which shows
// the refusal comes from the existing object and not from the name.
TEST(WinSignals, SquattedEventNameIsRefused) {
  std::wstring name = sys::win::signal_event_name(GetCurrentProcessId() + 100000, "usr1");
  HANDLE squatter = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr);
  EXPECT_EQ(sys::win::create_signal_event(name.c_str()), nullptr);
  CloseHandle(squatter);
  HANDLE mine = sys::win::create_signal_event(name.c_str());
  ASSERT_NE(mine, nullptr);
  CloseHandle(mine);
}

// Expects exactly one allow entry, for the current user's SID. If the token query failed,
// create_signal_event would fall back to the owner-rights entry, whose SID differs from the
// user's, and this test would fail.
TEST(WinSignals, EventsGrantAccessToTheOwnerOnly) {
  std::wstring name = sys::win::signal_event_name(GetCurrentProcessId() + 200000, "usr2");
  HANDLE ev = sys::win::create_signal_event(name.c_str());
  ASSERT_NE(ev, nullptr);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(ev, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            (DWORD)ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buf[256];
  DWORD len;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &len));
  CloseHandle(token);
  PSID me = ((TOKEN_USER*)buf)->User.Sid;
  EXPECT_EQ(dacl->AceCount, 1);
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE* ace;
    ASSERT_TRUE(GetAce(dacl, i, (void**)&ace));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid((PSID)&ace->SidStart, me));
  }
  LocalFree(sd);
  CloseHandle(ev);
}

// Atomics, because the test checks which thread the handler ran on, and that thread may differ
// from the reader.
std::atomic<DWORD> handler_thread{0};
std::atomic<int> handler_calls{0};
void note_thread(int) {
  handler_thread = GetCurrentThreadId();
  handler_calls++;
}

// ensure_platform must have run start_signals, so the named events for this pid exist and this
// same user can open them.
TEST(WinSignals, HandlersRunOnTheMainThreadAtItsNextWait) {
  ensure_platform();
  ASSERT_EQ(sys::set_signal_handler(sys::SIGNO_USR2, note_thread), 0);
  std::wstring name = sys::win::signal_event_name(GetCurrentProcessId(), "usr2");
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(ev, nullptr);
  handler_calls = 0;
  ASSERT_TRUE(SetEvent(ev));
  CloseHandle(ev);
  // The signal thread has seen it, but nothing ran while the main thread
  // was busy elsewhere.
  Sleep(300);
  EXPECT_EQ(handler_calls.load(), 0);
  // The next wait delivers it on this thread and reports the interruption.
  EXPECT_EQ(sys::poll(nullptr, 0, 2000), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(handler_thread.load(), GetCurrentThreadId());
  // Sending to oneself calls the handler at once.
  EXPECT_EQ(sys::kill(sys::getpid(), sys::SIGNO_USR2), 0);
  EXPECT_EQ(handler_calls.load(), 2);
  // A null handler stores H_IGNORE, so the later kill returns 0 and the count stays at 2.
  sys::set_signal_handler(sys::SIGNO_USR2, nullptr);
  EXPECT_EQ(sys::kill(0, sys::SIGNO_USR2), 0);  // ignored now
  EXPECT_EQ(handler_calls.load(), 2);
  // 64 is above SIGNAL_MAX (63), so it is rejected with EINVAL.
  EXPECT_EQ(sys::set_signal_handler(64, note_thread), -1);
  EXPECT_EQ(errno, EINVAL);
  // Restores H_DEFAULT so that later tests do not inherit an ignored USR2.
  sys::set_signal_default(sys::SIGNO_USR2);
}

}  // namespace
