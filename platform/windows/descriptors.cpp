// The descriptor table: sockets with descriptor numbers of their own, socket
// pairs, reading and writing either kind, blocking mode, select and poll.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <io.h>

#include <climits>

namespace sys {

namespace win {

// One entry per descriptor number: the socket behind it, or INVALID_SOCKET when the number is a
// plain C runtime descriptor, plus the FDF_ flag bits that change how read, write and poll treat
// it.
struct fd_slot {
  SOCKET sock = INVALID_SOCKET;
  uint8_t flags = 0;
};

// Used by the main thread only; bridge threads own their sockets.
struct descriptor_state {
  // Indexed by the C runtime's descriptor number; numbers at or above FD_TABLE_SIZE have no slot
  // and are handled as runtime descriptors only.
  fd_slot slots[FD_TABLE_SIZE];
};
static descriptor_state fds;

// Every accessor goes through this bound check: an out-of-range number reads as no socket and no
// flags, and updates to it are ignored.
static bool in_table(int fd) { return fd >= 0 && fd < FD_TABLE_SIZE; }

// Only empties the entries; no socket or runtime descriptor is closed here.
void init_descriptors() {
  for (auto& s : fds.slots) s = fd_slot{};
}

// INVALID_SOCKET is the signal callers use to fall back to the C runtime (_read, _write,
// _get_osfhandle) for this number.
SOCKET socket_of(int fd) { return in_table(fd) ? fds.slots[fd].sock : INVALID_SOCKET; }
uint8_t fd_flags(int fd) { return in_table(fd) ? fds.slots[fd].flags : 0; }
// Changes only the given bits and leaves the others; the cast keeps ~flag within the eight-bit
// field.
void set_fd_flag(int fd, uint8_t flag, bool on) {
  if (!in_table(fd)) return;
  if (on)
    fds.slots[fd].flags |= flag;
  else
    fds.slots[fd].flags &= (uint8_t)~flag;
}

// Drops FDF_RECORD from every slot while keeping sockets and all other flags.
void clear_record_marks() {
  for (auto& s : fds.slots) s.flags &= (uint8_t)~FDF_RECORD;
}

// Keeps child processes from receiving a copy of the socket; the result of the call is not
// checked.
static void no_inherit(SOCKET s) { SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0); }

// IPv4 TCP socket. If the no-inherit creation flag is refused, a plain socket is made instead, and
// inheritance is cleared in both cases.
SOCKET new_socket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) no_inherit(s);
  return s;
}

// Takes ownership of s: on every failure s is closed here, so the caller must not close it again.
// On success the number is open in the runtime (on the null device) and its slot holds s with no
// flags.
int attach_socket(SOCKET s) {
  // The C runtime's descriptor number is reserved through the null device,
  // so socket numbers never collide with files.
  int fd = _wopen(L"NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
  // The runtime may also fail with ENFILE or leave errno at 0; both are reported as EMFILE, which
  // RunningOutOfDescriptorsLeaksNothing expects.
  if (fd < 0) {
    // The runtime's table is full (it may say ENFILE): out of descriptors.
    int e = errno;
    closesocket(s);
    errno = (e == ENFILE || e == 0) ? EMFILE : e;
    return -1;
  }
  // A number the slot table cannot hold is released again, so nothing is left open.
  if (fd >= FD_TABLE_SIZE) {
    _close(fd);
    closesocket(s);
    errno = EMFILE;
    return -1;
  }
  // Flags are reset so a reused number does not keep an earlier FDF_NONBLOCK; the socket is put in
  // blocking mode to match.
  no_inherit(s);
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  fds.slots[fd].sock = s;
  fds.slots[fd].flags = 0;
  return fd;
}

// Closes whatever socket the slot held and takes ownership of s. The flags stay, and the new
// socket gets the blocking mode FDF_NONBLOCK names; passing INVALID_SOCKET just empties the slot.
void replace_slot_socket(int fd, SOCKET s) {
  if (!in_table(fd)) return;
  if (fds.slots[fd].sock != INVALID_SOCKET) closesocket(fds.slots[fd].sock);
  fds.slots[fd].sock = s;
  u_long mode = (fds.slots[fd].flags & FDF_NONBLOCK) ? 1 : 0;
  if (s != INVALID_SOCKET) {
    no_inherit(s);
    ioctlsocket(s, FIONBIO, &mode);
  }
}

// The caller takes over the socket; the slot's flags and the runtime descriptor stay as they were.
SOCKET detach_slot_socket(int fd) {
  if (!in_table(fd)) return INVALID_SOCKET;
  SOCKET s = fds.slots[fd].sock;
  fds.slots[fd].sock = INVALID_SOCKET;
  return s;
}

// Disables Nagle's delay so small writes leave at once, and asks for 256 KiB (262144) send and
// receive buffers; option failures are ignored.
static void tune_pair_socket(SOCKET s) {
  int one = 1, size = 262144;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char*)&size, sizeof size);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&size, sizeof size);
  no_inherit(s);
}

// Returns 1 if readable, 0 on timeout and -1 on error; a negative ms waits without limit. Example:
// ms 1500 gives tv {1, 500000}.
int wait_readable(SOCKET s, int ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  int n = ::select(0, &r, nullptr, nullptr, ms < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

// Builds a connected pair through a temporary loopback listener. Returns 0 or an errno value; on
// failure both outputs stay INVALID_SOCKET. The listener is closed on every path.
int make_socket_pair(SOCKET out[2]) {
  out[0] = out[1] = INVALID_SOCKET;
  SOCKET listener = new_socket();
  if (listener == INVALID_SOCKET) return map_socket_error(WSAGetLastError());
  SOCKET client = INVALID_SOCKET, accepted = INVALID_SOCKET;
  int err = 0;
  int one = 1;
  sockaddr_in addr{}, mine{}, peer{};
  int len = sizeof addr;
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nobody else may bind the port while the pair is made.
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
  // addr's port is still zero from value-initialisation, so the system picks one; getsockname
  // writes it back into addr for connect.
  if (::bind(listener, (sockaddr*)&addr, sizeof addr) || ::listen(listener, 1) ||
      getsockname(listener, (sockaddr*)&addr, &len)) {
    err = map_socket_error(WSAGetLastError());
    goto done;
  }
  client = new_socket();
  if (client == INVALID_SOCKET || ::connect(client, (sockaddr*)&addr, sizeof addr)) {
    err = map_socket_error(WSAGetLastError());
    goto done;
  }
  // The client's own address is what identifies its connection among those the listener accepts.
  len = sizeof mine;
  if (getsockname(client, (sockaddr*)&mine, &len)) {
    err = map_socket_error(WSAGetLastError());
    goto done;
  }
  // Only our own connection is accepted; a stranger's is dropped. Bounded:
  // a few strangers at most, each wait at most 5 seconds.
  for (int tries = 0; tries < 16; tries++) {
    // A select error is reported as ETIMEDOUT too, since wait_readable returns -1 for it.
    if (wait_readable(listener, 5000) != 1) {
      err = ETIMEDOUT;
      goto done;
    }
    len = sizeof peer;
    accepted = ::accept(listener, (sockaddr*)&peer, &len);
    if (accepted == INVALID_SOCKET) {
      err = map_socket_error(WSAGetLastError());
      goto done;
    }
    // Both fields are in network byte order on each side, so they compare directly.
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) break;
    closesocket(accepted);
    accepted = INVALID_SOCKET;
  }
  // All 16 accepted connections were strangers'.
  if (accepted == INVALID_SOCKET) {
    err = ECONNREFUSED;
    goto done;
  }
  tune_pair_socket(client);
  tune_pair_socket(accepted);
  out[0] = client;
  out[1] = accepted;
  // Reset so the cleanup below does not close the sockets just handed out.
  client = accepted = INVALID_SOCKET;
done:
  closesocket(listener);
  if (client != INVALID_SOCKET) closesocket(client);
  if (accepted != INVALID_SOCKET) closesocket(accepted);
  return err;
}

// Blocking socket waits run in slices so that signals are delivered.
static int wait_socket(SOCKET s, bool for_write) {
  // Waits in 100 ms select slices with no overall limit, delivering pending signals before each
  // one. The error set is watched too, so a failed connection ends the wait and the following recv
  // or send reports it.
  for (;;) {
    deliver_pending_signals();
    fd_set set, err;
    FD_ZERO(&set);
    FD_SET(s, &set);
    FD_ZERO(&err);
    FD_SET(s, &err);
    timeval tv{0, 100000};
    int n = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &err, &tv);
    if (n == SOCKET_ERROR) return fail_from_socket_error();
    if (n > 0) return 0;
  }
}

}  // namespace win

using namespace win;

// Order: signals, discard flag, replay_side_read, then the socket or the C runtime. len is capped
// because recv and _read take an int-sized count.
ssize read(int fd, void* buf, size_t len) {
  deliver_pending_signals();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (len > (size_t)INT_MAX) len = INT_MAX;
  uint8_t flags = fd_flags(fd);
  // A discarding descriptor reads as end of file.
  if (flags & FDF_DISCARD) return 0;
  long long n;
  // When replay_side_read answers, its count is returned as is and record_read is skipped.
  if (replay_side_read(fd, (char*)buf, len, &n)) return (ssize)n;
  SOCKET s = socket_of(fd);
  if (s != INVALID_SOCKET) {
    // Non-blocking sockets go straight to recv, where a lack of data turns into EAGAIN via
    // map_socket_error.
    if (!(flags & FDF_NONBLOCK) && wait_socket(s, false) < 0) return -1;
    int r = recv(s, (char*)buf, (int)len, 0);
    if (r == SOCKET_ERROR) {
      int e = WSAGetLastError();
      // An aborted or shut-down connection reads as end of file, like a closed pipe.
      if (e == WSAECONNABORTED || e == WSAESHUTDOWN) {
        r = 0;
      } else {
        // Losing the replay feed, by error here or by end of file below, is reported through
        // replay_lost_parent before returning.
        if (s == replay_feed_socket()) replay_lost_parent();
        errno = map_socket_error(e);
        return -1;
      }
    }
    if (r == 0 && s == replay_feed_socket()) replay_lost_parent();
    n = r;
  } else {
    n = _read(fd, buf, (unsigned)len);
    if (n < 0) return -1;
  }
  // Only bytes actually received are passed to record_read.
  if (n > 0) record_read(fd, (const char*)buf, (size_t)n);
  return (ssize)n;
}

// Blocking sockets loop until all len bytes are sent; non-blocking ones make one send and may
// return a short count.
ssize write(int fd, const void* buf, size_t len) {
  deliver_pending_signals();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (len > (size_t)INT_MAX) len = INT_MAX;
  uint8_t flags = fd_flags(fd);
  // A discarding descriptor swallows the data and reports it all written.
  if (flags & FDF_DISCARD) return (ssize)len;
  SOCKET s = socket_of(fd);
  if (s == INVALID_SOCKET) return _write(fd, buf, (unsigned)len);
  size_t done = 0;
  const char* p = (const char*)buf;
  while (done < len) {
    // Once some bytes have gone, their count is returned instead of an error, so the caller never
    // loses track of sent data.
    if (!(flags & FDF_NONBLOCK) && wait_socket(s, true) < 0) return done ? (ssize)done : -1;
    int r = send(s, p + done, (int)(len - done), 0);
    if (r == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (done) return (ssize)done;
      // A dead connection becomes EPIPE, which SocketPairCarriesBytesBothWaysAndIsASocket checks
      // after closing the peer.
      errno = (e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAESHUTDOWN)
                  ? EPIPE
                  : map_socket_error(e);
      return -1;
    }
    done += (size_t)r;
    if (flags & FDF_NONBLOCK) break;
  }
  return (ssize)done;
}

// The slot is cleared before the runtime number is released, so a number handed out again never
// finds the old socket or flags; _close's result is returned.
int close(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  forget_fd(fd);
  if (in_table(fd)) {
    fds.slots[fd].flags = 0;
    if (fds.slots[fd].sock != INVALID_SOCKET) {
      closesocket(fds.slots[fd].sock);
      fds.slots[fd].sock = INVALID_SOCKET;
    }
  }
  return _close(fd);
}

// 64 KiB pipe buffer, binary mode, not inherited.
int pipe(int p[2]) { return _pipe(p, 65536, _O_BINARY | _O_NOINHERIT); }

// On failure nothing is left open: a failed attach_socket has already closed its own socket, and
// errno is saved around the cleanup calls.
int socketpair(int out[2]) {
  SOCKET s[2];
  int err = make_socket_pair(s);
  if (err) {
    errno = err;
    return -1;
  }
  int a = attach_socket(s[0]);
  if (a < 0) {
    int e = errno;
    closesocket(s[1]);
    errno = e;
    return -1;
  }
  int b = attach_socket(s[1]);
  if (b < 0) {
    int e = errno;
    close(a);
    errno = e;
    return -1;
  }
  out[0] = a;
  out[1] = b;
  return 0;
}

// For a valid runtime descriptor the request succeeds without effect; only an unknown number gives
// EBADF. The flag changes only after ioctlsocket succeeds.
int set_nonblocking(int fd, bool on) {
  SOCKET s = socket_of(fd);
  if (s == INVALID_SOCKET) {
    // Files and pipes have no blocking mode here; the request is ignored.
    if ((HANDLE)_get_osfhandle(fd) == INVALID_HANDLE_VALUE) {
      errno = EBADF;
      return -1;
    }
    return 0;
  }
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(s, FIONBIO, &mode)) return fail_from_socket_error();
  set_fd_flag(fd, FDF_NONBLOCK, on);
  return 0;
}

bool is_nonblocking(int fd) {
  // Only sockets have a blocking mode here; files and pipes always wait.
  return socket_of(fd) != INVALID_SOCKET && (fd_flags(fd) & FDF_NONBLOCK);
}

// One slice per call for reads: a second read could wait although the first
// gave data.
ssize readv(int fd, const io_slice* slices, int count) {
  // Only the first non-empty slice is read; with none, or count 0, the result is 0.
  for (int i = 0; i < count; i++)
    if (slices[i].len) return read(fd, slices[i].base, slices[i].len);
  return 0;
}

// Stops at the first short write. Example: slices of 4 and 6 bytes where the second write takes 2
// give 6. An error after earlier bytes returns their total.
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

int dup2(int from, int to) {
  // Socket descriptors are never duplicated.
  if (socket_of(from) != INVALID_SOCKET || socket_of(to) != INVALID_SOCKET) {
    errno = ENOTSUP;
    return -1;
  }
  // Returns to on success.
  return _dup2(from, to) == 0 ? to : -1;
}

bool is_a_tty(int fd) { return socket_of(fd) == INVALID_SOCKET && _isatty(fd) != 0; }

// Platform whence constants map to the runtime's; any other value is treated as SEEK_FROM_START.
int64_t lseek(int fd, int64_t offset, int whence) {
  if (socket_of(fd) != INVALID_SOCKET) {
    errno = ESPIPE;
    return -1;
  }
  int w = whence == SEEK_FROM_CURRENT ? SEEK_CUR : whence == SEEK_FROM_END ? SEEK_END : SEEK_SET;
  return _lseeki64(fd, offset, w);
}

// ---- select ----------------------------------------------------------------

struct socket_set {
  fd_set set;
  int fds[FD_GROUP_MAX];  // descriptor of each socket in set order
};

// Sleeps in slices of at most 100 ms and returns early once a signal is delivered; a negative
// timeout waits only for that. Example: 250 ms sleeps 100, 100, then 50.
static void sleep_with_signals(int timeout_ms) {
  DWORD start = GetTickCount();
  for (;;) {
    if (deliver_pending_signals()) return;
    int left = timeout_ms < 0 ? 100 : timeout_ms - (int)(GetTickCount() - start);
    if (left <= 0) return;
    Sleep(left > 100 ? 100 : (DWORD)left);
  }
}

// Each group is rewritten in place with only its ready descriptors, without duplicates; the result
// is the sum of the three counts, so a descriptor ready in two groups counts twice.
int select(fd_group* readable, fd_group* writable, fd_group* failed, int timeout_ms) {
  fd_group* groups[3] = {readable, writable, failed};
  fd_set sets[3];
  fd_group always[3];  // descriptors without a socket count as ready
  int socket_count = 0, given = 0;
  for (int g = 0; g < 3; g++) {
    FD_ZERO(&sets[g]);
    if (!groups[g]) continue;
    for (int i = 0; i < groups[g]->count; i++) {
      int fd = groups[g]->fds[i];
      given++;
      SOCKET s = socket_of(fd);
      if (s == INVALID_SOCKET) {
        // Non-socket descriptors count as ready for reading and writing but are never put in the
        // failed group.
        if (g != 2 && !always[g].has(fd)) always[g].add(fd);
        continue;
      }
      if (!FD_ISSET(s, &sets[g])) {
        FD_SET(s, &sets[g]);
        socket_count++;
      }
    }
  }
  // When non-socket descriptors are already ready, the socket wait below becomes a single
  // zero-timeout check.
  int ready_now = always[0].count + always[1].count;
  // With no sockets there is nothing to wait on: an empty call only sleeps and returns 0,
  // otherwise the ready non-socket descriptors are returned at once.
  if (socket_count == 0) {
    if (given == 0) {
      sleep_with_signals(timeout_ms);
      return 0;
    }
    for (int g = 0; g < 3; g++)
      if (groups[g]) *groups[g] = always[g];
    return ready_now;
  }
  DWORD start = GetTickCount();
  fd_set work[3];
  int n;
  // Each pass copies the sets because select overwrites them, and waits at most 100 ms so signals
  // get delivered; a delivered signal with nothing ready gives EINTR.
  for (;;) {
    for (int g = 0; g < 3; g++) work[g] = sets[g];
    int left = 0;
    if (!ready_now && timeout_ms != 0) {
      if (deliver_pending_signals()) {
        errno = EINTR;
        return -1;
      }
      left = timeout_ms < 0 ? 100 : timeout_ms - (int)(GetTickCount() - start);
      if (left < 0) left = 0;
      if (left > 100) left = 100;
    }
    timeval tv{0, left * 1000};
    n = ::select(0, work[0].fd_count ? &work[0] : nullptr, work[1].fd_count ? &work[1] : nullptr,
                 work[2].fd_count ? &work[2] : nullptr, &tv);
    if (n == SOCKET_ERROR) return fail_from_socket_error();
    if (n > 0 || ready_now || timeout_ms == 0) break;
    if (timeout_ms > 0 && (int)(GetTickCount() - start) >= timeout_ms) break;
  }
  // Non-socket descriptors come first in each rebuilt group, then sockets that select marked, in
  // the caller's order.
  int total = 0;
  for (int g = 0; g < 3; g++) {
    if (!groups[g]) continue;
    fd_group out = always[g];
    for (int i = 0; i < groups[g]->count; i++) {
      int fd = groups[g]->fds[i];
      SOCKET s = socket_of(fd);
      if (s != INVALID_SOCKET && FD_ISSET(s, &work[g]) && !out.has(fd)) out.add(fd);
    }
    *groups[g] = out;
    total += out.count;
  }
  return total;
}

// ---- poll ------------------------------------------------------------------

int poll(poll_fd* pfds, int count, int timeout_ms) {
  // Negative entries are skipped and keep their revents; other entries start from 0.
  if (count < 0 || count > FD_GROUP_MAX) {
    errno = EINVAL;
    return -1;
  }
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  int sockets = 0, ready = 0;
  for (int i = 0; i < count; i++) {
    poll_fd& p = pfds[i];
    if (p.fd < 0) continue;
    p.revents = 0;
    uint8_t flags = fd_flags(p.fd);
    // A discarding descriptor is always writable and never readable.
    if (flags & FDF_DISCARD) {
      p.revents = p.events & POLL_OUT;
    } else if (SOCKET s = socket_of(p.fd); s != INVALID_SOCKET) {
      if (p.events & POLL_IN) FD_SET(s, &rd);
      if (p.events & POLL_OUT) FD_SET(s, &wr);
      // Every socket is in the exception set, so an error condition gives POLL_ERR even when no
      // event was asked for.
      FD_SET(s, &ex);
      sockets++;
    } else {
      HANDLE h = (HANDLE)_get_osfhandle(p.fd);
      if (h == INVALID_HANDLE_VALUE) {
        p.revents = POLL_NVAL;
      } else if (GetFileType(h) == FILE_TYPE_PIPE) {
        if (p.events & POLL_IN) {
          DWORD avail = 0;
          if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
            p.revents |= POLL_HUP;
          else if (avail)
            p.revents |= POLL_IN;
        }
        p.revents |= p.events & POLL_OUT;
      } else {
        // Files and other handles are reported ready for whatever was asked.
        p.revents = p.events & (POLL_IN | POLL_OUT);
      }
    }
    if (p.revents) ready++;
  }
  DWORD start = GetTickCount();
  fd_set r2, w2, e2;
  // With entries already ready or a zero timeout, the slice stays 0 and sockets are only checked
  // once; otherwise waits go in slices of at most 100 ms.
  for (;;) {
    int slice = 0;
    if (!ready && timeout_ms != 0) {
      if (deliver_pending_signals()) {
        errno = EINTR;
        return -1;
      }
      int left = timeout_ms < 0 ? 100 : timeout_ms - (int)(GetTickCount() - start);
      slice = left < 0 ? 0 : (left > 100 ? 100 : left);
    }
    if (sockets) {
      r2 = rd;
      w2 = wr;
      e2 = ex;
      timeval tv{0, slice * 1000};
      int n = ::select(0, r2.fd_count ? &r2 : nullptr, w2.fd_count ? &w2 : nullptr, &e2, &tv);
      if (n == SOCKET_ERROR) return fail_from_socket_error();
      if (n > 0) break;
    } else if (slice) {
      Sleep((DWORD)slice);
    }
    if (ready || timeout_ms == 0) break;
    if (timeout_ms > 0 && (int)(GetTickCount() - start) >= timeout_ms) break;
    if (!sockets && !ready && timeout_ms < 0) continue;
  }
  // Recounts so that socket results are added to the non-socket ones from the first pass.
  if (sockets) {
    ready = 0;
    for (int i = 0; i < count; i++) {
      poll_fd& p = pfds[i];
      if (p.fd < 0) continue;
      SOCKET s = socket_of(p.fd);
      if (s != INVALID_SOCKET && !(fd_flags(p.fd) & FDF_DISCARD)) {
        if (FD_ISSET(s, &r2)) p.revents |= p.events & POLL_IN;
        if (FD_ISSET(s, &w2)) p.revents |= POLL_OUT & p.events;
        if (FD_ISSET(s, &e2)) p.revents |= POLL_ERR;
      }
      if (p.revents) ready++;
    }
  }
  return ready;
}

}  // namespace sys
