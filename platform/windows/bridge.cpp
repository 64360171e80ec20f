// Copying threads between Windows handles (pipes, standard streams) and the
// loopback socket pairs the rest of the layer waits on.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <io.h>

#include <cstdio>

namespace sys::win {

constexpr DWORD BRIDGE_PIECE = 65536;

// Owned by the thread from its start.
struct bridge_record {
  SOCKET sock;
  HANDLE handle;
};

static DWORD WINAPI handle_to_socket_main(void* arg) {
  bridge_record r = *(bridge_record*)arg;
  delete (bridge_record*)arg;
  char* buf = new char[BRIDGE_PIECE];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(r.handle, buf, BRIDGE_PIECE, &got, nullptr) || got == 0) break;
    DWORD sent = 0;
    while (sent < got) {
      int n = send(r.sock, buf + sent, (int)(got - sent), 0);
      if (n == SOCKET_ERROR) goto done;
      sent += (DWORD)n;
    }
  }
done:
  delete[] buf;
  ::shutdown(r.sock, SD_SEND);
  closesocket(r.sock);
  CloseHandle(r.handle);
  return 0;
}

static DWORD WINAPI socket_to_handle_main(void* arg) {
  bridge_record r = *(bridge_record*)arg;
  delete (bridge_record*)arg;
  char* buf = new char[BRIDGE_PIECE];
  for (;;) {
    int n = recv(r.sock, buf, (int)BRIDGE_PIECE, 0);
    if (n == SOCKET_ERROR || n == 0) break;
    DWORD written = 0;
    while (written < (DWORD)n) {
      DWORD w = 0;
      if (!WriteFile(r.handle, buf + written, (DWORD)n - written, &w, nullptr) || w == 0) goto done;
      written += w;
    }
  }
done:
  delete[] buf;
  closesocket(r.sock);
  CloseHandle(r.handle);
  return 0;
}

static HANDLE start_bridge(LPTHREAD_START_ROUTINE fn, SOCKET s, HANDLE h) {
  auto* r = new bridge_record{s, h};
  HANDLE t = start_thread(fn, r);
  if (!t) delete r;
  return t;
}

HANDLE start_handle_to_socket(HANDLE h, SOCKET s) { return start_bridge(handle_to_socket_main, s, h); }
HANDLE start_socket_to_handle(SOCKET s, HANDLE h) { return start_bridge(socket_to_handle_main, s, h); }

// The standard-output bridge of a server, drained before the process ends.
struct stdio_bridge_state {
  HANDLE output_thread = nullptr;
  SOCKET near_end = INVALID_SOCKET;
  LONG shut = 0;
};
static stdio_bridge_state stdio_bridge;

void drain_output_bridge() {
  if (!stdio_bridge.output_thread) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // End of data for the output thread, once; if descriptor 1 was closed
  // already, its socket is gone and the thread has seen the end anyway.
  if (!InterlockedExchange(&stdio_bridge.shut, 1) && socket_of(1) == stdio_bridge.near_end)
    ::shutdown(stdio_bridge.near_end, SD_SEND);
  // No time limit: the thread ends when every byte is written or when its
  // reader has gone (the write fails). Giving up earlier would only cut
  // the last messages off, silently. Every exiting thread waits here, so
  // none ends the process under the other's drain.
  WaitForSingleObject(stdio_bridge.output_thread, INFINITE);
}

static void drain_at_exit() { drain_output_bridge(); }

void bridge_standard_streams() {
  HANDLE self = GetCurrentProcess();
  HANDLE in = nullptr, out = nullptr;
  SOCKET a[2] = {INVALID_SOCKET, INVALID_SOCKET}, b[2] = {INVALID_SOCKET, INVALID_SOCKET};
  HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE), std_out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!std_in || std_in == INVALID_HANDLE_VALUE || !std_out || std_out == INVALID_HANDLE_VALUE)
    return;
  if (!DuplicateHandle(self, std_in, self, &in, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
  if (!DuplicateHandle(self, std_out, self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    CloseHandle(in);
    return;
  }
  if (make_socket_pair(a) != 0 || make_socket_pair(b) != 0) {
    for (SOCKET s : {a[0], a[1], b[0], b[1]})
      if (s != INVALID_SOCKET) closesocket(s);
    CloseHandle(in);
    CloseHandle(out);
    return;
  }
  HANDLE tin = start_handle_to_socket(in, a[1]);
  if (!tin) {
    closesocket(a[0]);
    closesocket(a[1]);
    closesocket(b[0]);
    closesocket(b[1]);
    CloseHandle(in);
    CloseHandle(out);
    return;
  }
  CloseHandle(tin);
  HANDLE tout = start_socket_to_handle(b[1], out);
  if (!tout) {
    // Input is already bridged; output keeps the standard handle.
    closesocket(b[0]);
    closesocket(b[1]);
    CloseHandle(out);
    replace_slot_socket(0, a[0]);
    set_fd_flag(0, FDF_RECORD, true);
    return;
  }
  replace_slot_socket(0, a[0]);
  set_fd_flag(0, FDF_RECORD, true);
  replace_slot_socket(1, b[0]);
  stdio_bridge.near_end = b[0];
  stdio_bridge.output_thread = tout;
  std::atexit(drain_at_exit);
}

}  // namespace sys::win
