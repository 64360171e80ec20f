// Descriptor calls on Windows: pipes, blocking mode, duplication and waiting.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <io.h>

namespace sys {

int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT); }

// Socket pairs and the descriptor table arrive with the socket bridge.
int socketpair(int fds[2]) {
  (void)fds;
  errno = ENOSYS;
  return -1;
}

int set_nonblocking(int, bool) { return 0; }
// One slice per call: a second read could wait although the first gave data.
ssize readv(int fd, const io_slice* slices, int count) {
  for (int i = 0; i < count; i++)
    if (slices[i].len) return read(fd, slices[i].base, slices[i].len);
  return 0;
}
ssize writev(int fd, const io_slice* slices, int count) {
  ssize total = 0;
  for (int i = 0; i < count; i++) {
    if (!slices[i].len) continue;
    ssize n = write(fd, slices[i].base, slices[i].len);
    if (n < 0) return total ? total : -1;
    total += n;
    if ((size_t)n < slices[i].len) break;
  }
  return total;
}

// Descriptors here always wait; callers must poll first.
bool is_nonblocking(int) { return false; }
int dup2(int from, int to) { return _dup2(from, to); }

// Readiness of one descriptor. A pipe's read end is ready only when data or
// the writer's close is waiting; files, consoles and write ends always are.
static short ready_events(const poll_fd& p) {
  HANDLE h = (HANDLE)_get_osfhandle(p.fd);
  if (h == INVALID_HANDLE_VALUE) return POLL_NVAL;
  short ev = p.events & (POLL_IN | POLL_OUT);
  if ((ev & POLL_IN) && GetFileType(h) == FILE_TYPE_PIPE) {
    DWORD avail = 0;
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      if (!avail) ev &= ~POLL_IN;
    } else if (GetLastError() == ERROR_BROKEN_PIPE) {
      ev |= POLL_HUP;
    }
  }
  return ev;
}

int poll(poll_fd* fds, int count, int timeout_ms) {
  // Sockets and pipe bridges arrive with the descriptor layer; until then
  // pipes are examined in short slices.
  DWORD start = GetTickCount();
  for (;;) {
    int ready = 0;
    for (int i = 0; i < count; i++) {
      fds[i].revents = fds[i].fd < 0 ? 0 : ready_events(fds[i]);
      if (fds[i].revents) ready++;
    }
    if (ready || timeout_ms == 0) return ready;
    DWORD waited = GetTickCount() - start;
    if (timeout_ms > 0 && waited >= (DWORD)timeout_ms) return 0;
    DWORD slice = 5;
    if (timeout_ms > 0 && (DWORD)timeout_ms - waited < slice) slice = (DWORD)timeout_ms - waited;
    Sleep(slice);
  }
}

}  // namespace sys
