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
int dup2(int from, int to) { return _dup2(from, to); }

int poll(poll_fd* fds, int count, int timeout_ms) {
  // Files, consoles and pipes are reported ready; only sockets can wait.
  int ready = 0;
  for (int i = 0; i < count; i++) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    if ((HANDLE)_get_osfhandle(fds[i].fd) == INVALID_HANDLE_VALUE) {
      fds[i].revents = POLL_NVAL;
    } else {
      fds[i].revents = fds[i].events & (POLL_IN | POLL_OUT);
    }
    if (fds[i].revents) ready++;
  }
  if (!ready && timeout_ms > 0) Sleep((DWORD)timeout_ms);
  return ready;
}

}  // namespace sys
