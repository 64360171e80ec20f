// Fork by replay: recording protocol input, starting the replay child and
// feeding it, the child's start-up and split, and the password prompt.
#include "platform/windows/win_support.h"
#include "platform/common/win_replay.h"
#include "platform/sys.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace sys {

namespace win {

using replay::preamble;

// Parent side: what was read before the split.
struct recording_state {
  // Everything read from descriptors marked FDF_RECORD, in read order: len bytes are used out of
  // cap allocated.
  char* buf = nullptr;
  size_t len = 0, cap = 0;
  // Once set, record_read keeps nothing more. It is set at the split by stop_all_recording, and in
  // a replay child at start-up.
  bool stopped = false;
  // Ids handed out by note_side_open start at 1. A client's non-socket stdin gets id 0 from
  // setup_side_stdin.
  std::map<int, uint32_t> side_of_fd;  // descriptor -> side stream id
  // At most PRE_MAX_SIDE_INPUT bytes per side stream, sent to the child inside the preamble.
  std::map<uint32_t, std::string> side_bytes;
  uint32_t next_side_id = 1;
};

// Child side: where the replay stands.
struct replay_child_state {
  // Set by replay_startup and cleared by child_split; most queries in this file return neutral
  // values while it is false.
  bool replaying = false;
  replay::start_record start;
  SOCKET feed = INVALID_SOCKET;
  // Set only for non-server roles, and cleared by the first take_pending_feed or
  // replay_connection, so the feed is handed out once.
  bool feed_pending = false;
  // Duplicates of the real stdout and stderr, kept while fds 1 and 2 point at NUL; child_split
  // puts them back.
  HANDLE saved_out = nullptr, saved_err = nullptr;
  preamble pre;
  // Read position per side stream id within pre.inputs.
  std::map<uint32_t, size_t> side_pos;
  SOCKET connection = INVALID_SOCKET;  // the feed standing in for the parent's connection
};

struct fork_state {
  std::wstring command_line, start_dir;
  bool have_password = false;
  std::string password;
  int32_t seed = 0;
  // Set on both sides after a split; fork_receiver refuses a second one.
  bool split_done = false;
  char role = 'c';       // what the replay child will be: replay::start_record::role
  // Reset to -1 by forget_fd when this descriptor is closed.
  int connection = -1;  // a connection child's connection descriptor
};

static recording_state rec;
static replay_child_state child;
static fork_state forks;

// Poll interval in accept_hello between checks for child exit and for progress.
constexpr int HELLO_STEP_MS = 200;
constexpr DWORD START_LIMIT_MS = 60000;    // until the child says hello 'F'
// Counted from the last sign of progress, not from the start of the wait.
constexpr DWORD PROGRESS_LIMIT_MS = 60000;  // replay without progress
constexpr DWORD PREAMBLE_LIMIT_MS = 60000;

// The replay child is started with this command line and directory, so this must run before the
// process changes its directory. A directory longer than the buffer leaves start_dir empty, and
// parent_split then passes no directory.
void save_startup_context() {
  forks.command_line = GetCommandLineW();
  wchar_t dir[32768];
  DWORD n = GetCurrentDirectoryW(32768, dir);
  if (n && n < 32768) forks.start_dir.assign(dir, n);
}

bool replaying() { return child.replaying; }
SOCKET replay_feed_socket() { return child.replaying ? child.feed : INVALID_SOCKET; }
unsigned replay_parent_port() { return child.replaying ? child.start.port : 0; }
bool replay_feed_pending() { return child.replaying && child.feed_pending; }

// Unlike the other queries, this does not test replaying; a second call returns INVALID_SOCKET.
SOCKET take_pending_feed() {
  if (!child.feed_pending) return INVALID_SOCKET;
  child.feed_pending = false;
  return child.feed;
}

// During replay fd 2 points at NUL, so the message goes to the saved stderr handle when there is
// one.
void replay_lost_parent() {
  static const char msg[] = "korvo: replay child lost its parent\n";
  if (child.saved_err) {
    DWORD w;
    WriteFile(child.saved_err, msg, sizeof msg - 1, &w, nullptr);
  } else {
    _write(2, msg, sizeof msg - 1);
  }
  exit_now(14);
}

// The first allocation is 1 MiB, and capacity then doubles until the data fits. For example, len
// 1,000,000 with cap 1,048,576 plus 100,000 bytes grows to 2,097,152. On allocation failure the
// process exits instead of going on with a partial recording.
static void append_recording(const char* data, size_t len) {
  if (rec.len + len > rec.cap) {
    size_t cap = rec.cap ? rec.cap : (1u << 20);
    while (cap < rec.len + len) cap *= 2;
    char* nb = (char*)std::realloc(rec.buf, cap);
    if (!nb) {
      static const char msg[] = "korvo: out of memory recording protocol input\n";
      _write(2, msg, sizeof msg - 1);
      exit_now(1);
    }
    rec.buf = nb;
    rec.cap = cap;
  }
  std::memcpy(rec.buf + rec.len, data, len);
  rec.len += len;
}

// Marked descriptors go whole into the main recording, registered side streams go capped into
// side_bytes, and anything else is ignored.
void record_read(int fd, const char* data, size_t len) {
  if (rec.stopped || child.replaying) return;
  if (fd_flags(fd) & FDF_RECORD) {
    append_recording(data, len);
    return;
  }
  auto it = rec.side_of_fd.find(fd);
  if (it != rec.side_of_fd.end()) {
    // Beyond the limit only a prefix is kept: small inputs (a password, a
    // rule list) travel whole; a long name list only feeds output the
    // replay child discards anyway.
    std::string& s = rec.side_bytes[it->second];
    // This cannot underflow: each append adds at most room, so s never passes the limit. A full
    // stream gets room 0 and keeps nothing more.
    size_t room = replay::PRE_MAX_SIDE_INPUT - s.size();
    s.append(data, len < room ? len : room);
  }
}

// Returning false tells the caller to do a real read. The child numbers side streams from 1 in
// open order, like the parent, so ids match only while opens happen in the same order.
bool replay_side_read(int fd, char* buf, size_t len, long long* n) {
  if (!child.replaying) return false;
  auto it = rec.side_of_fd.find(fd);
  if (it == rec.side_of_fd.end()) return false;
  // The parent's input before the split, then end of file.
  const std::string* bytes = nullptr;
  for (const auto& in : child.pre.inputs)
    if (in.id == it->second) bytes = &in.bytes;
  size_t& pos = child.side_pos[it->second];
  // Example: 10 stored bytes, pos 7, len 8 gives take 3 and pos 10. The next call gives 0, which
  // reads as end of file. An id with no stored input also gives 0.
  size_t avail = bytes && pos < bytes->size() ? bytes->size() - pos : 0;
  size_t take = avail < len ? avail : len;
  if (take) std::memcpy(buf, bytes->data() + pos, take);
  pos += take;
  *n = (long long)take;
  return true;
}

// A server's stdin carries the protocol and becomes the feed in replay_startup; only a client's
// non-socket stdin is a side stream.
void setup_side_stdin(bool server) {
  forks.role = server ? 's' : 'c';
  if (!server && socket_of(0) == INVALID_SOCKET) rec.side_of_fd[0] = 0;
}

void note_side_open(int fd) {
  // In the child recording is stopped but registration still happens, so replay_side_read can find
  // the descriptor.
  if (rec.stopped && !child.replaying) return;
  rec.side_of_fd[fd] = rec.next_side_id++;
}

// Called on close, so a reused descriptor number is not mistaken for a side stream or the
// connection.
void forget_fd(int fd) {
  rec.side_of_fd.erase(fd);
  if (fd == forks.connection) forks.connection = -1;
}

// Role 'd' makes the child take the feed through replay_connection; every read of fd is recorded.
void record_connection(int fd) {
  forks.role = 'd';
  forks.connection = fd;
  set_fd_flag(fd, FDF_RECORD, true);
}

// Remembers the feed as the connection so stand_in_address can answer address queries on it with
// the parent's addresses.
int replay_connection() {
  if (!child.replaying || child.start.role != 'd' || !child.feed_pending) return -1;
  child.feed_pending = false;
  child.connection = child.feed;
  return attach_socket(child.feed);
}

bool stand_in_address(SOCKET s, bool peer, sockaddr_storage* ss, int* len) {
  if (s == INVALID_SOCKET || s != child.connection) return false;
  const std::string& a = peer ? child.pre.peer_address : child.pre.local_address;
  // The stored bytes are a raw sockaddr from the parent. An empty one means the parent could not
  // get it, and the caller then does the real query.
  if (a.empty() || a.size() > sizeof *ss) return false;
  std::memset(ss, 0, sizeof *ss);
  std::memcpy(ss, a.data(), a.size());
  *len = (int)a.size();
  return true;
}

// The raw address of the connection, for the replay child's stand-in.
static std::string connection_address(bool peer) {
  // Empty when there is no connection, when the query fails, or when the address is longer than
  // PRE_MAX_ADDRESS.
  SOCKET s = forks.connection >= 0 ? socket_of(forks.connection) : INVALID_SOCKET;
  if (s == INVALID_SOCKET) return std::string();
  sockaddr_storage ss;
  int len = sizeof ss;
  int r = peer ? ::getpeername(s, (sockaddr*)&ss, &len) : ::getsockname(s, (sockaddr*)&ss, &len);
  if (r == SOCKET_ERROR || len <= 0 || (size_t)len > replay::PRE_MAX_ADDRESS) return std::string();
  return std::string((const char*)&ss, (size_t)len);
}

// Frees the recording; from here on record_read does nothing in this process.
static void stop_all_recording() {
  rec.stopped = true;
  std::free(rec.buf);
  rec.buf = nullptr;
  rec.len = rec.cap = 0;
  rec.side_of_fd.clear();
  rec.side_bytes.clear();
  clear_record_marks();
}

// ---- socket helpers -----------------------------------------------------------

static bool send_all(SOCKET s, const char* p, size_t n, volatile LONG* progress) {
  // Sends in chunks of at most 64 KiB, sleeping 1 ms and retrying when a non-blocking socket is
  // full. Each successful send bumps progress, which accept_hello watches.
  while (n) {
    int chunk = n > 65536 ? 65536 : (int)n;
    int r = send(s, p, chunk, 0);
    if (r == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) {
        Sleep(1);
        continue;
      }
      return false;
    }
    p += r;
    n -= (size_t)r;
    if (progress) InterlockedIncrement(progress);
  }
  return true;
}

// Reads exactly n bytes within limit_ms.
static bool recv_exact(SOCKET s, char* p, size_t n, DWORD limit_ms) {
  // The limit covers the whole read, not each chunk, and unsigned subtraction survives tick
  // wraparound. It fails on timeout, wait error, peer close or receive error.
  DWORD start = GetTickCount();
  while (n) {
    DWORD spent = GetTickCount() - start;
    if (spent >= limit_ms) return false;
    int w = wait_readable(s, (int)(limit_ms - spent));
    if (w <= 0) return false;
    int r = recv(s, p, (int)n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// Disables Nagle and uses 256 KiB buffers. Clearing inheritance keeps processes started later from
// holding the feed open.
static void tune_feed(SOCKET s) {
  int one = 1, size = 262144;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char*)&size, sizeof size);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&size, sizeof size);
  SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
}

// The first bytes sent are a hello carrying the start token and kind, which accept_hello in the
// parent checks.
static SOCKET connect_to_parent(unsigned port, char kind) {
  SOCKET s = new_socket();
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((u_short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string hello = replay::make_hello(child.start.token, kind);
  if (::connect(s, (sockaddr*)&a, sizeof a) || !send_all(s, hello.data(), hello.size(), nullptr)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  tune_feed(s);
  return s;
}

// ---- child start-up -------------------------------------------------------------

[[noreturn]] static void cannot_reach_parent() {
  static const char msg[] = "korvo: replay child could not reach its parent\n";
  _write(2, msg, sizeof msg - 1);
  exit_now(14);
}

// The decoder says how many bytes it wants next, and exactly that many are read. feed returns 1
// when the preamble is complete and a negative value on bad data. One 60 s limit covers all
// chunks.
static bool read_preamble(SOCKET s, preamble* out) {
  replay::preamble_decoder d;
  DWORD start = GetTickCount();
  std::string chunk;
  for (;;) {
    size_t want = d.wanted();
    if (want == 0) return true;
    chunk.resize(want);
    DWORD spent = GetTickCount() - start;
    if (spent >= PREAMBLE_LIMIT_MS || !recv_exact(s, chunk.data(), want, PREAMBLE_LIMIT_MS - spent))
      return false;
    size_t used;
    int r = d.feed(chunk.data(), want, &used, out);
    if (r < 0) return false;
    if (r == 1) return true;
  }
}

// A non-inheritable duplicate, so the original stream survives _dup2 replacing fd. It is nullptr
// when fd has no handle.
static HANDLE dup_std(int fd) {
  HANDLE h = (HANDLE)_get_osfhandle(fd), d = nullptr;
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return d;
}

void remember_password(const std::string& password) {
  // Kept for the replay child, which must not ask again.
  forks.have_password = true;
  forks.password = password;
}

// Without the variable this is an ordinary process. The variable is removed from both the Win32
// and the C runtime environment, so processes started later are not taken for replay children.
void replay_startup() {
  const wchar_t* name = L"KORVO_W32_REPLAY";
  wchar_t value[513];
  DWORD n = GetEnvironmentVariableW(name, value, 513);
  if (n == 0) return;
  SetEnvironmentVariableW(name, nullptr);
  _wputenv_s(name, L"");
  // When the buffer is too small, GetEnvironmentVariableW returns the size it needs, so any n
  // above 512 means the value was not stored.
  if (n > 512) cannot_reach_parent();
  std::string text = wide_to_utf8(value);
  if (!replay::parse_start(text, &child.start)) cannot_reach_parent();
  // Replay mode and stopped recording are set before anything is read, so nothing the child reads
  // is recorded again.
  child.replaying = true;
  rec.stopped = true;
  child.feed = connect_to_parent(child.start.port, replay::HELLO_FEED);
  if (child.feed == INVALID_SOCKET) cannot_reach_parent();
  if (!read_preamble(child.feed, &child.pre)) cannot_reach_parent();
  // While replaying the child prints nothing.
  std::fflush(stdout);
  std::fflush(stderr);
  child.saved_out = dup_std(1);
  child.saved_err = dup_std(2);
  int nul = _wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (nul >= 0) {
    _dup2(nul, 1);
    _dup2(nul, 2);
    _close(nul);
  }
  // A server reads the protocol from fd 0, now the blocking feed, and its replies written to fd 1
  // are discarded.
  if (child.start.role == 's') {
    set_fd_flag(0, FDF_NONBLOCK, false);
    replace_slot_socket(0, child.feed);
    set_fd_flag(1, FDF_DISCARD, true);
  } else {
    // A client's first transport, or a connection child's connection
    // (replay_connection), takes the feed.
    child.feed_pending = true;
  }
}

// ---- the split --------------------------------------------------------------------

static bool random_token(std::string* out) {
  // 16 bytes from the system RNG become 32 lowercase hex characters; RNG failure returns false.
  unsigned char bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return false;
  static const char hex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(hex[b >> 4]);
    out->push_back(hex[b & 15]);
  }
  return true;
}

static uint64_t cpu_time(HANDLE process) {
  FILETIME c, e, k, u;
  // Kernel plus user time in 100 ns units. Failure gives 0, which reads as no change.
  if (!GetProcessTimes(process, &c, &e, &k, &u)) return 0;
  return (((uint64_t)k.dwHighDateTime << 32) | k.dwLowDateTime) +
         (((uint64_t)u.dwHighDateTime << 32) | u.dwLowDateTime);
}

// Waits for the child's hello of this kind. Wrong tokens are dropped. The
// wait ends when the child ends, or when it makes no progress for too long.
static SOCKET accept_hello(SOCKET listener, const std::string& token, char kind, HANDLE process,
                           volatile LONG* progress, DWORD limit_ms, int* err) {
  DWORD last = GetTickCount();
  LONG seen = progress ? *progress : 0;
  uint64_t cpu_seen = cpu_time(process);
  for (;;) {
    // Waking every 200 ms lets child exit and stalls be noticed even when no one connects.
    int w = wait_readable(listener, HELLO_STEP_MS);
    if (w < 0) {
      *err = map_socket_error(WSAGetLastError());
      return INVALID_SOCKET;
    }
    if (w == 0) {
      if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        *err = ECHILD;
        return INVALID_SOCKET;
      }
      // Progress is data taken by the child or time it spent computing: a
      // long replay is waited for, a child stuck without either is not.
      uint64_t cpu = cpu_time(process);
      if ((progress && *progress != seen) || cpu != cpu_seen) {
        seen = progress ? *progress : 0;
        cpu_seen = cpu;
        last = GetTickCount();
      }
      if (GetTickCount() - last > limit_ms) {
        *err = ETIMEDOUT;
        return INVALID_SOCKET;
      }
      continue;
    }
    // A connection that fails to send a matching hello within 5 s is closed, and the wait goes on.
    SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    char hello[replay::HELLO_LEN];
    if (recv_exact(s, hello, sizeof hello, 5000) &&
        replay::hello_matches(hello, sizeof hello, token, kind)) {
      tune_feed(s);
      return s;
    }
    closesocket(s);
  }
}

// Shared by the feeding and draining threads; the last release_feed closes the feed and deletes
// the job.
struct feed_job {
  SOCKET feed;
  SOCKET real;
  bool owns_real;
  std::string head;  // preamble and recording
  volatile LONG progress = 0;
  // If the drain thread cannot start, feed_main drops its count, so its own release frees the job.
  volatile LONG refs = 2;  // feeding and draining threads
};

static void release_feed(feed_job* job) {
  if (InterlockedDecrement(&job->refs) == 0) {
    closesocket(job->feed);
    delete job;
  }
}

// Reading everything the child sends keeps its writes from filling the socket buffer and blocking
// it.
static DWORD WINAPI drain_main(void* arg) {
  auto* job = (feed_job*)arg;
  char* buf = new char[16384];
  // What the child writes on its feed during replay is thrown away.
  while (recv(job->feed, buf, 16384, 0) > 0) {
  }
  delete[] buf;
  release_feed(job);
  return 0;
}

// Sends the preamble and recording, then copies live input from real until it ends. The final
// SD_SEND shutdown gives the child end of file.
static DWORD WINAPI feed_main(void* arg) {
  auto* job = (feed_job*)arg;
  HANDLE drain = start_thread(drain_main, job, 65536);
  if (drain)
    CloseHandle(drain);
  else
    InterlockedDecrement(&job->refs);
  bool ok = send_all(job->feed, job->head.data(), job->head.size(), &job->progress);
  // Swapping frees the head's memory, which holds the whole recording.
  std::string().swap(job->head);
  if (ok && job->real != INVALID_SOCKET) {
    char* buf = new char[65536];
    for (;;) {
      int w = wait_readable(job->real, 1000);
      if (w < 0) break;
      if (w == 0) continue;
      int r = recv(job->real, buf, 65536, 0);
      // A non-blocking real socket can report readable and then have nothing; that case retries.
      if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (r <= 0) break;
      if (!send_all(job->feed, buf, (size_t)r, &job->progress)) break;
    }
    delete[] buf;
  }
  ::shutdown(job->feed, SD_SEND);
  if (job->owns_real) closesocket(job->real);
  release_feed(job);
  return 0;
}

// The child's standard handles must be inheritable; a null or invalid handle gives nullptr.
static HANDLE inheritable(HANDLE h) {
  HANDLE d = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return d;
}

// Starts the same program with the same command line as a replay child, sends it everything
// recorded, and waits for it to reach this same split. On success it returns the child's process
// id; on failure it returns -1 with errno set.
static int parent_split(int f_in, int f_out, const int error_pipe[2]) {
  if (!child_slot_free()) {
    errno = EAGAIN;
    return -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  SOCKET listener = new_socket();
  if (listener == INVALID_SOCKET) return fail_from_socket_error();
  int one = 1;
  // No other program may take over the port between bind and accept.
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system pick a port, which getsockname then reads back.
  int alen = sizeof a;
  if (::bind(listener, (sockaddr*)&a, sizeof a) || ::listen(listener, 4) ||
      getsockname(listener, (sockaddr*)&a, &alen)) {
    int e = fail_from_socket_error();
    closesocket(listener);
    return e;
  }
  replay::start_record start;
  start.port = ntohs(a.sin_port);
  start.seed = forks.seed;
  start.role = forks.role;
  if (!random_token(&start.token)) {
    closesocket(listener);
    errno = EIO;
    return -1;
  }

  // The child's stdin is always NUL. Only the 'c' role gets the real stdout, and stderr is passed
  // on when it exists.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE out = start.role == 'c' ? inheritable((HANDLE)_get_osfhandle(1)) : nullptr;
  HANDLE err = inheritable((HANDLE)_get_osfhandle(2));
  wchar_t exe[32768];
  DWORD en = GetModuleFileNameW(nullptr, exe, 32768);
  static const wchar_t* const drop[] = {L"KORVO_W32_REPLAY", nullptr};
  // Any inherited replay variable is dropped, and the fresh start record is added.
  std::wstring env = environment_block(
      drop, L"KORVO_W32_REPLAY=" + utf8_to_wide(replay::format_start(start)));
  PROCESS_INFORMATION pi{};
  bool started = en && en < 32768 &&
                 start_process(exe, forks.command_line, nul, out ? out : nul, err ? err : nul, env,
                               forks.start_dir.empty() ? nullptr : forks.start_dir.c_str(), &pi);
  // Read right after the start attempt, before the CloseHandle calls can change it.
  DWORD start_err = GetLastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (out) CloseHandle(out);
  if (err) CloseHandle(err);
  if (!started) {
    closesocket(listener);
    errno = map_system_error(start_err);
    return -1;
  }
  CloseHandle(pi.hThread);

  int e = 0;
  SOCKET feed = accept_hello(listener, start.token, replay::HELLO_FEED, pi.hProcess, nullptr,
                             START_LIMIT_MS, &e);
  if (feed == INVALID_SOCKET) {
    closesocket(listener);
    // Only a stalled child is killed; either way the child is handed to store_child.
    if (e == ETIMEDOUT) TerminateProcess(pi.hProcess, 14);
    store_child(pi.dwProcessId, pi.hProcess);
    errno = e == ETIMEDOUT ? ETIMEDOUT : ECHILD;
    return -1;
  }

  auto* job = new feed_job;
  job->feed = feed;
  preamble pre;
  pre.have_password = forks.have_password;
  pre.password = forks.password;
  if (forks.role == 'd') {
    pre.local_address = connection_address(false);
    pre.peer_address = connection_address(true);
  }
  for (auto& [id, bytes] : rec.side_bytes) pre.inputs.push_back(replay::side_input{id, bytes});
  job->head = replay::encode_preamble(pre);
  // With no recording, rec.len is 0 and nothing is appended.
  job->head.append(rec.buf ? rec.buf : "", rec.len);
  // Recording stops before live input is forwarded, so nothing read after this point is stored.
  stop_all_recording();
  job->real = socket_of(f_in);
  job->owns_real = false;
  // When f_in and f_out differ, the real socket moves to the thread, which closes it. When they
  // are the same, the thread reads the socket left in the slot and does not close it.
  if (job->real != INVALID_SOCKET && f_in != f_out) {
    // The caller will close f_in; the real connection now belongs to the
    // feeding thread.
    detach_slot_socket(f_in);
    replace_slot_socket(f_in, new_socket());
    job->owns_real = true;
  }
  HANDLE feeder = start_thread(feed_main, job);
  if (!feeder) {
    closesocket(listener);
    TerminateProcess(pi.hProcess, 14);
    store_child(pi.dwProcessId, pi.hProcess);
    closesocket(feed);
    errno = EAGAIN;
    return -1;
  }
  CloseHandle(feeder);

  // The second hello comes once the child's replay reaches its own split. Feed progress keeps a
  // long replay from being judged stalled.
  SOCKET errc = accept_hello(listener, start.token, replay::HELLO_ERROR, pi.hProcess, &job->progress,
                             PROGRESS_LIMIT_MS, &e);
  closesocket(listener);
  store_child(pi.dwProcessId, pi.hProcess);
  if (errc == INVALID_SOCKET) {
    if (e == ETIMEDOUT) TerminateProcess(pi.hProcess, 14);
    errno = e == ETIMEDOUT ? ETIMEDOUT : ECHILD;
    return -1;
  }
  // The parent's end of the error pipe is now the socket the child connected at its split.
  replace_slot_socket(error_pipe[0], errc);
  forks.split_done = true;
  return (int)pi.dwProcessId;
}

// Runs in the replay child when its replay reaches the split. It connects the error channel, gives
// back the real stdout and stderr, leaves replay mode and returns 0, like a fork child.
static int child_split(const int error_pipe[2]) {
  SOCKET s = connect_to_parent(child.start.port, replay::HELLO_ERROR);
  if (s == INVALID_SOCKET) replay_lost_parent();
  replace_slot_socket(error_pipe[1], s);
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd : {1, 2}) {
    HANDLE h = fd == 1 ? child.saved_out : child.saved_err;
    if (!h) continue;
    // The new descriptor owns h. After _dup2 copies it onto fd, _close drops the temporary one.
    int tmp = _open_osfhandle((intptr_t)h, _O_BINARY);
    if (tmp >= 0) {
      _dup2(tmp, fd);
      _close(tmp);
    }
  }
  child.saved_out = child.saved_err = nullptr;
  child.replaying = false;
  forks.split_done = true;
  return 0;
}

}  // namespace win

using namespace win;

int fork_receiver(int f_in, int f_out, const int error_pipe[2]) {
  // One split per process, parent or child.
  if (forks.split_done) {
    errno = EAGAIN;
    return -1;
  }
  if (child.replaying) return child_split(error_pipe);
  return parent_split(f_in, f_out, error_pipe);
}

bool in_replay_child() { return child.replaying; }
int32_t replay_seed() { return child.start.seed; }
void note_checksum_seed(int32_t seed) { forks.seed = seed; }
void stop_recording() { stop_all_recording(); }
void record_input(int fd) { set_fd_flag(fd, FDF_RECORD, true); }

// Disk files are returned as they are. Sockets are marked for recording. Other handles, such as
// pipes or consoles, are bridged by a thread into a socket pair whose recorded end is returned. In
// a replay child the feed takes the place of that socket.
int replayable_input(int fd) {
  if (socket_of(fd) == INVALID_SOCKET) {
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
      errno = EBADF;
      return -1;
    }
    if (GetFileType(h) == FILE_TYPE_DISK) return fd;
  }
  if (child.replaying) {
    // The same descriptor number as the parent's bridge, fed by the parent.
    SOCKET feed = take_pending_feed();
    if (feed == INVALID_SOCKET) {
      errno = EPIPE;
      return -1;
    }
    return attach_socket(feed);
  }
  if (socket_of(fd) != INVALID_SOCKET) {
    record_input(fd);
    return fd;
  }
  // The bridging thread gets its own duplicate of the handle.
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (!DuplicateHandle(self, (HANDLE)_get_osfhandle(fd), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    errno = map_system_error(GetLastError());
    return -1;
  }
  SOCKET pair[2];
  int err = make_socket_pair(pair);
  if (err) {
    CloseHandle(dup);
    errno = err;
    return -1;
  }
  HANDLE t = start_handle_to_socket(dup, pair[1]);
  if (!t) {
    closesocket(pair[0]);
    closesocket(pair[1]);
    CloseHandle(dup);
    errno = EAGAIN;
    return -1;
  }
  CloseHandle(t);
  int bridged = attach_socket(pair[0]);
  if (bridged < 0) return -1;
  record_input(bridged);
  return bridged;
}

// A replay child returns the parent's password, up to 511 characters. Otherwise it reads the
// console without echo: Ctrl-C restores the mode, wipes the buffer and exits, and backspace
// removes one character. The result is capped at 512 bytes and remembered for a later replay
// child.
bool prompt_password(const char* prompt, std::string* out) {
  out->clear();
  if (child.replaying) {
    // A replay child never prompts: it uses what its parent was told.
    if (!child.pre.have_password) return false;
    *out = child.pre.password.substr(0, 511);
    return true;
  }
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  DWORD mode = 0;
  bool console = GetConsoleMode(in, &mode);
  if (console)
    SetConsoleMode(in, mode & ~(DWORD)(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
  wchar_t typed[256];
  size_t count = 0;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
    if (c == 3) {
      if (console) SetConsoleMode(in, mode);
      SecureZeroMemory(typed, sizeof typed);
      std::fputs("\n", stderr);
      exit_now(1);
    }
    if (c == L'\r' || c == L'\n') break;
    if (c == 8) {
      if (count) count--;
      continue;
    }
    // Characters past 255 are dropped, leaving typed[255] for the terminator.
    if (count < 255) typed[count++] = c;
  }
  if (console) SetConsoleMode(in, mode);
  CloseHandle(in);
  std::fputs("\n", stderr);
  typed[count] = 0;
  std::string s = wide_to_utf8(typed);
  SecureZeroMemory(typed, sizeof typed);
  if (s.size() > 512) s.resize(512);
  *out = s;
  remember_password(s);
  return true;
}

}  // namespace sys
