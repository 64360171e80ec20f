// POSIX back end of the platform seam: a thin pass-through to the system.
#include "platform/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sys {

// Nothing to prepare on POSIX; the arguments are left untouched.
void platform_start(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}

const char* error_text(int err) { return std::strerror(err); }

static int to_os_flags(unsigned flags) {
  int f = 0;
  // Any access mode other than write or read-write opens read-only.
  switch (flags & OPEN_ACCMODE) {
    case OPEN_WRITE: f = O_WRONLY; break;
    case OPEN_RDWR: f = O_RDWR; break;
    default: f = O_RDONLY; break;
  }
  if (flags & OPEN_CREATE) f |= O_CREAT;
  if (flags & OPEN_EXCL) f |= O_EXCL;
  if (flags & OPEN_TRUNC) f |= O_TRUNC;
  if (flags & OPEN_APPEND) f |= O_APPEND;
  if (flags & OPEN_NONBLOCK) f |= O_NONBLOCK;
  if (flags & OPEN_DIRECTORY) f |= O_DIRECTORY;
  // OPEN_NOATIME is not mapped here; open adds it separately so that it can retry without it.
  if (flags & OPEN_NOFOLLOW) f |= O_NOFOLLOW;
  return f;
}

static void fill_stat(const struct ::stat& s, file_stat* st) {
  st->dev = s.st_dev;
  st->ino = s.st_ino;
  st->mode = s.st_mode;
  st->nlink = s.st_nlink;
  st->uid = s.st_uid;
  st->gid = s.st_gid;
  st->rdev = s.st_rdev;
  st->size = s.st_size;
  st->blocks = s.st_blocks;
  st->atime = s.st_atim.tv_sec;
  st->atime_ns = s.st_atim.tv_nsec;
  st->mtime = s.st_mtim.tv_sec;
  st->mtime_ns = s.st_mtim.tv_nsec;
  st->ctime = s.st_ctim.tv_sec;
  st->ctime_ns = s.st_ctim.tv_nsec;
  // POSIX stat has no creation time, so crtime is always 0 here.
  st->crtime = 0;
}

// A refused O_NOATIME (EPERM) is retried as a plain open. Other errors are returned as they are,
// and where O_NOATIME is not defined the flag is ignored.
int open(const char* path, unsigned flags, uint32_t mode) {
#ifdef O_NOATIME
  if (flags & OPEN_NOATIME) {
    int fd = ::open(path, to_os_flags(flags) | O_NOATIME, (mode_t)mode);
    // Only the owner (or a privileged user) may ask for it.
    if (fd >= 0 || errno != EPERM) return fd;
  }
#endif
  return ::open(path, to_os_flags(flags), (mode_t)mode);
}
ssize read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
int close(int fd) { return ::close(fd); }
int64_t lseek(int fd, int64_t offset, int whence) {
  // Unknown whence values mean from the start.
  int w = whence == SEEK_FROM_CURRENT ? SEEK_CUR : whence == SEEK_FROM_END ? SEEK_END : SEEK_SET;
  return ::lseek(fd, offset, w);
}
int fstat(int fd, file_stat* st) {
  struct ::stat s;
  if (::fstat(fd, &s) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
int stat(const char* path, file_stat* st) {
  struct ::stat s;
  if (::stat(path, &s) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
int lstat(const char* path, file_stat* st) {
  struct ::stat s;
  if (::lstat(path, &s) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
// access checks with the real, not the effective, user and group IDs.
int access_readable(const char* path) { return ::access(path, R_OK); }
int ftruncate(int fd, int64_t len) { return ::ftruncate(fd, len); }
int fsync(int fd) { return ::fsync(fd); }
// F_SETLK does not wait: a conflicting lock makes it fail at once. A len of 0 covers to the end of
// the file, however far it grows. fcntl locks belong to the process and are dropped when any of
// its descriptors for the file is closed.
int lock_region(int fd, int64_t offset, int64_t len) {
  struct ::flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = (off_t)offset;
  lk.l_len = (off_t)len;
  return ::fcntl(fd, F_SETLK, &lk);
}

int unlink(const char* path) { return ::unlink(path); }
int rmdir(const char* path) { return ::rmdir(path); }
int mkdir(const char* path, uint32_t mode) { return ::mkdir(path, mode); }
int rename(const char* from, const char* to) { return ::rename(from, to); }
int link(const char* existing, const char* new_name) { return ::link(existing, new_name); }
int symlink(const char* target, const char* link_path) { return ::symlink(target, link_path); }
ssize readlink(const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); }
int chmod(const char* path, uint32_t mode) { return ::chmod(path, mode); }
int file_open_to_others(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return -1;
  // Mask 006 is the read and write bits for others; group bits are not counted. Returns -1 when
  // fstat fails.
  return (st.st_mode & 006) ? 1 : 0;
}
int lchown(const char* path, uint32_t uid, uint32_t gid) { return ::lchown(path, uid, gid); }
int mknod(const char* path, uint32_t mode, uint64_t rdev) { return ::mknod(path, mode, rdev); }
static void fill_times(struct timespec ts[2], int64_t atime, uint32_t atime_ns, int64_t mtime,
                       uint32_t mtime_ns) {
  // utimensat and futimens take access time first, then modification time.
  ts[0].tv_sec = atime;
  ts[0].tv_nsec = atime_ns;
  ts[1].tv_sec = mtime;
  ts[1].tv_nsec = mtime_ns;
}
int set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
              uint32_t mtime_ns, bool follow) {
  struct timespec ts[2];
  fill_times(ts, atime, atime_ns, mtime, mtime_ns);
  // With follow false, the times of a symbolic link itself are set, not those of its target.
  return ::utimensat(AT_FDCWD, path, ts, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}
int fchmod(int fd, uint32_t mode) { return ::fchmod(fd, mode); }
int fchown(int fd, uint32_t uid, uint32_t gid) { return ::fchown(fd, uid, gid); }
int fset_times(int fd, int64_t atime, uint32_t atime_ns, int64_t mtime, uint32_t mtime_ns) {
  struct timespec ts[2];
  fill_times(ts, atime, atime_ns, mtime, mtime_ns);
  return ::futimens(fd, ts);
}
// mkstemp replaces the trailing X characters of templ in place. fchmod runs only when the wanted
// mode differs from 0600. If fchmod fails, the half-made file is closed and removed, and the
// fchmod errno is returned to the caller.
int mkstemp(char* templ, uint32_t mode) {
  int fd = ::mkstemp(templ);
  // mkstemp already made it 0600 (or less, under an odd umask, which the
  // final mode set after the data mends).
  if (fd >= 0 && (mode & 07777) != 0600 && ::fchmod(fd, mode & 07777) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(templ);
    errno = e;
    return -1;
  }
  return fd;
}

char* getcwd(char* buf, size_t size) { return ::getcwd(buf, size); }
int realpath(const char* path, std::string* out) {
  // With a null buffer realpath allocates with malloc, hence the free after copying.
  char* r = ::realpath(path, nullptr);
  if (!r) return -1;
  *out = r;
  std::free(r);
  return 0;
}
int chdir(const char* path) { return ::chdir(path); }

// Read with getdents64 straight from a descriptor opened as a directory: the
// C library's stream would fstat every directory it opens, and the walks here
// open one per directory of the tree.
struct dir_stream {
  // Opened read-only as a directory with close-on-exec; owned and closed by closedir.
  int fd;
  // Byte offset of the next record in buf; when it reaches len the buffer is refilled.
  int pos = 0;
  int len = 0;
  char* buf = nullptr;  // only once read: some are opened just to look up names
};
// One getdents64 call fills at most this many bytes of records.
constexpr size_t DIR_BUF_SIZE = 32768;
// Returns null with errno from open on failure; the buffer is not allocated yet.
dir_stream* opendir(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return new dir_stream{fd};
}
// Records are walked by their d_reclen; "." and ".." are skipped. The name points into buf and is
// only valid until the next refill or closedir. errno is cleared before each refill so that a null
// return with errno 0 means the end, not an error.
const char* readdir(dir_stream* d) {
  for (;;) {
    if (d->pos >= d->len) {
      if (!d->buf) d->buf = new char[DIR_BUF_SIZE];
      errno = 0;
      ssize_t n = ::getdents64(d->fd, d->buf, DIR_BUF_SIZE);
      if (n <= 0) return nullptr;  // errno is 0 at the end
      d->len = (int)n;
      d->pos = 0;
    }
    auto* e = reinterpret_cast<struct dirent64*>(d->buf + d->pos);
    d->pos += e->d_reclen;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    return n;
  }
}
// Returns close's result. The buffer may never have been allocated, and deleting null is harmless.
int closedir(dir_stream* d) {
  int r = ::close(d->fd);
  delete[] d->buf;
  delete d;
  return r;
}
// The name is resolved relative to the stream's descriptor, so the directory's path is not needed.
// lstat_in, stat_in and readlink_in ignore their path argument for this reason.
static int stat_at(dir_stream* d, const char* base, int flags, file_stat* st) {
  struct ::stat s;
  if (::fstatat(d->fd, base, &s, flags) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
int lstat_in(dir_stream* d, const char*, const char* base, file_stat* st) {
  return stat_at(d, base, AT_SYMLINK_NOFOLLOW, st);
}
int stat_in(dir_stream* d, const char*, const char* base, file_stat* st) {
  return stat_at(d, base, 0, st);
}
ssize readlink_in(dir_stream* d, const char*, const char* base, char* buf, size_t size) {
  return ::readlinkat(d->fd, base, buf, size);
}

int pipe(int fds[2]) { return ::pipe(fds); }
int socketpair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
// F_SETFL is skipped when the flag is already as asked.
int set_nonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  int nfl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (nfl == fl) return 0;
  return ::fcntl(fd, F_SETFL, nfl);
}
// At most 16 slices, matching the arrays in readv and writev; more, or a negative count, fail with
// EINVAL. A count of 0 is passed on.
static int to_iovec(const io_slice* slices, int count, struct iovec* out) {
  if (count < 0 || count > 16) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < count; i++) {
    out[i].iov_base = slices[i].base;
    out[i].iov_len = slices[i].len;
  }
  return count;
}
ssize readv(int fd, const io_slice* slices, int count) {
  struct iovec v[16];
  if (to_iovec(slices, count, v) < 0) return -1;
  return ::readv(fd, v, count);
}
ssize writev(int fd, const io_slice* slices, int count) {
  struct iovec v[16];
  if (to_iovec(slices, count, v) < 0) return -1;
  return ::writev(fd, v, count);
}
bool is_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}
int dup2(int from, int to) { return ::dup2(from, to); }
bool is_a_tty(int fd) { return ::isatty(fd) == 1; }

// Up to 64 descriptors. Only readable and writable can be asked for; error, hang-up and invalid
// are reported whether asked or not. The return is poll's count of ready entries.
int poll(poll_fd* fds, int count, int timeout_ms) {
  struct pollfd p[64];
  if (count < 0 || count > 64) {
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < count; i++) {
    p[i].fd = fds[i].fd;
    p[i].events = 0;
    if (fds[i].events & POLL_IN) p[i].events |= POLLIN;
    if (fds[i].events & POLL_OUT) p[i].events |= POLLOUT;
    p[i].revents = 0;
  }
  int r = ::poll(p, count, timeout_ms);
  if (r < 0) return -1;
  for (int i = 0; i < count; i++) {
    short rv = 0;
    if (p[i].revents & POLLIN) rv |= POLL_IN;
    if (p[i].revents & POLLOUT) rv |= POLL_OUT;
    if (p[i].revents & POLLERR) rv |= POLL_ERR;
    if (p[i].revents & POLLHUP) rv |= POLL_HUP;
    if (p[i].revents & POLLNVAL) rv |= POLL_NVAL;
    fds[i].revents = rv;
  }
  return r;
}

// Null groups are skipped. Any descriptor outside 0..FD_SETSIZE-1 fails with EBADF before select
// runs, because FD_SET on it would write outside the set.
int select(fd_group* readable, fd_group* writable, fd_group* failed, int timeout_ms) {
  fd_set sets[3];
  fd_group* groups[3] = {readable, writable, failed};
  int maxfd = -1;
  for (int g = 0; g < 3; g++) {
    FD_ZERO(&sets[g]);
    if (!groups[g]) continue;
    for (int i = 0; i < groups[g]->count; i++) {
      int fd = groups[g]->fds[i];
      if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
      }
      FD_SET(fd, &sets[g]);
      if (fd > maxfd) maxfd = fd;
    }
  }
  struct timeval tv, *tvp = nullptr;
  // A negative timeout waits forever; 2500 ms becomes 2 s and 500,000 µs.
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    tvp = &tv;
  }
  int r = ::select(maxfd + 1, &sets[0], &sets[1], &sets[2], tvp);
  if (r < 0) return -1;
  int total = 0;
  // Each group is compacted in place to its ready descriptors: readable {3,5,7} with only 5 ready
  // becomes {5} with count 1. The return is the sum over the groups.
  for (int g = 0; g < 3; g++) {
    if (!groups[g]) continue;
    int kept = 0;
    for (int i = 0; i < groups[g]->count; i++)
      if (FD_ISSET(groups[g]->fds[i], &sets[g])) groups[g]->fds[kept++] = groups[g]->fds[i];
    groups[g]->count = kept;
    total += kept;
  }
  return total;
}

int getpid() { return ::getpid(); }

uint32_t file_creation_mask() {
  // Reading the mask means setting it; put it straight back.
  mode_t m = ::umask(0);
  ::umask(m);
  return (uint32_t)m;
}
// The replay hooks do nothing here: there is no replay child, the seed is 0, and an input
// descriptor is returned unchanged.
int fork() { return ::fork(); }
int fork_receiver(int, int, const int*) { return ::fork(); }
bool in_replay_child() { return false; }
int32_t replay_seed() { return 0; }
void note_checksum_seed(int32_t) {}
void stop_recording() {}
void record_input(int) {}
int replayable_input(int fd) { return fd; }

// Opens the controlling terminal, so the password is read there even when standard input is
// redirected. The prompt goes to standard error. Echo is turned off only when terminal attributes
// can be read. Input ends at newline, carriage return or end of input; characters past 255 are
// read but dropped. true is returned even if nothing was read.
bool prompt_password(const char* prompt, std::string* out) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  (void)!::write(2, prompt, std::strlen(prompt));
  struct termios saved, quiet;
  bool have_tty = ::tcgetattr(fd, &saved) == 0;
  if (have_tty) {
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  out->clear();
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r')
    if (out->size() < 255) out->push_back(c);
  if (have_tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(2, "\n", 1);
  ::close(fd);
  return true;
}

// On this platform the lock offset is 0, names do not fold case, and path keys and machine file
// names are the paths unchanged.
int64_t marker_lock_offset() { return 0; }
bool names_fold_case() { return false; }
std::string name_key(const char* path, bool) { return path; }

std::string machine_file(const char* posix_path) { return posix_path; }

// Reads are retried on EINTR and stop at end of file or another error. The result is the number of
// bytes gathered, possibly less than len; -1 only when the device cannot be opened.
ssize random_bytes(void* buf, size_t len) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::read(fd, (char*)buf + got, len - got);
    if (r > 0) {
      got += (size_t)r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return (ssize)got;
}

// Unlike memset, explicit_bzero is not removed by the compiler when the buffer is no longer used.
void wipe_memory(void* buf, size_t len) { ::explicit_bzero(buf, len); }

// The child's standard input reads from in_pipe and its standard output writes to out_pipe; the
// parent keeps the other ends. The argv array points into args and is built before fork, so the
// child only needs to exec.
int spawn_with_pipes(const std::vector<std::string>& args, int* to_child, int* from_child) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) < 0) return -1;
  if (::pipe(out_pipe) < 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    errno = e;
    return -1;
  }
  std::vector<char*> av;
  for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  int pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    // A dup2 failure exits 126. The originals are closed once copied, so that the child holds no
    // extra pipe ends.
    if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0) _exit(126);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::unsetenv("KORVO_PASSWORD");
    ::execvp(av[0], av.data());
    int e = errno;
    std::fprintf(stderr, "Failed to exec %s: %s (%d)\n", av[0], std::strerror(e), e);
    // Exit codes follow the shell's: 127 when the program was not found, 126 otherwise.
    _exit(e == ENOENT ? 127 : 126);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Bulk data crosses these pipes: a larger pipe means far fewer wake-ups.
  ::fcntl(in_pipe[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  *to_child = in_pipe[1];
  *from_child = out_pipe[0];
  return pid;
}

// The arguments are ignored; fork returns 0 in the child and the child's pid in the parent.
int start_connection_child(int, const std::vector<std::string>&) {
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  return ::fork();
}
// No socket is handed over on this platform.
int take_connection_socket() { return -1; }

int system_command(const char* command) { return ::system(command); }

bool shell_quote_word(const std::string& word, std::string* out) {
  // Inside single quotes the shell interprets nothing; a quote itself is
  // closed, escaped and reopened.
  *out = "'";
  // Example: it's becomes 'it'\''s'. Always succeeds.
  for (char c : word) *out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  *out += "'";
  return true;
}

// The child restores the caller's signal mask before exec, and exits 1 if exec fails. The parent
// retries waitpid on EINTR. The result is the raw wait status, to be read with exited_normally and
// exit_status, or -1 when fork or waitpid fails.
int run_program(const std::vector<std::string>& args) {
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> av;
  for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // Blocked, as system() does, so that a reaping handler cannot take the
  // status this call returns.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  std::fflush(nullptr);
  int pid = ::fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(av[0], av.data());
    _exit(1);
  }
  int status = -1;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  // errno is saved so that restoring the signal mask cannot change what the caller sees.
  int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid < 0 ? -1 : status;
}

// Both the shell's standard input and output are the same socket end. The pair is close-on-exec,
// but dup2 clears that flag on descriptors 0 and 1, so after exec the child keeps only those.
int spawn_shell_on_socket(const char* command, int* fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  int pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    if (::dup2(pair[1], 0) < 0 || ::dup2(pair[1], 1) < 0) _exit(126);
    ::execl("/bin/sh", "sh", "-c", command, (char*)nullptr);
    _exit(127);
  }
  ::close(pair[1]);
  *fd = pair[0];
  // The caller owns the returned descriptor and the pid to wait for.
  return pid;
}

bool own_executable_path(std::string* path) {
  char buf[4096];
  // readlink does not add a terminator, so the length it returns bounds the copy; one byte is kept
  // spare.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  path->assign(buf, (size_t)n);
  return true;
}

int waitpid(int pid, int* status, int options) {
  // Only WAIT_NOHANG is mapped; other option bits are dropped.
  return ::waitpid(pid, status, (options & WAIT_NOHANG) ? WNOHANG : 0);
}
bool exited_normally(int status) { return WIFEXITED(status); }
int exit_status(int status) { return WEXITSTATUS(status); }
int kill(int pid, int sig) { return ::kill(pid, sig); }
// stdio buffers are flushed by hand because _exit skips atexit handlers and static destructors.
void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// Unknown codes give -1, which both callers turn into EINVAL.
static int os_signal(int sig) {
  switch (sig) {
    case SIGNO_HUP: return SIGHUP;
    case SIGNO_INT: return SIGINT;
    case SIGNO_USR1: return SIGUSR1;
    case SIGNO_USR2: return SIGUSR2;
    case SIGNO_PIPE: return SIGPIPE;
    case SIGNO_TERM: return SIGTERM;
    case SIGNO_CHLD: return SIGCHLD;
    case SIGNO_XFSZ: return SIGXFSZ;
  }
  return -1;
}

int set_signal_handler(int sig, signal_handler handler) {
  int os = os_signal(sig);
  if (os < 0) {
    errno = EINVAL;
    return -1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // A null handler means the signal is ignored.
  sa.sa_handler = handler ? handler : SIG_IGN;
  // Handlers only set flags; interrupted waits are retried by the caller.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(os, &sa, nullptr);
}

int set_signal_default(int sig) {
  int os = os_signal(sig);
  if (os < 0) {
    errno = EINVAL;
    return -1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  return ::sigaction(os, &sa, nullptr);
}

const char* getenv(const char* name) { return ::getenv(name); }
// A null pointer becomes an empty string.
std::string path_from_native(const char* native) { return native ? native : ""; }
// An existing value is overwritten.
int setenv(const char* name, const char* value) { return ::setenv(name, value, 1); }
int unsetenv(const char* name) { return ::unsetenv(name); }

uint32_t getuid() { return ::getuid(); }
uint32_t getgid() { return ::getgid(); }
uint32_t geteuid() { return ::geteuid(); }
int set_identity(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  // An empty group list still sets the primary group as the only supplementary group.
  if (list.empty()) list.push_back(gid);
  // Groups first: they can only be changed while still privileged.
  if (::setgroups(list.size(), list.data()) < 0 || ::setgid(gid) < 0 || ::setuid(uid) < 0)
    return -1;
  // A privilege that could be taken back was not given up.
  if (uid != 0 && ::setuid(0) == 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
uint32_t getegid() { return ::getegid(); }

// The I/O priority has no library call: it is a system call of its own,
// with the class in the top bits of the value and the level below.
static constexpr int IOPRIO_WHO_PROCESS = 1;
// Example: class 2, level 4 is (2 << 13) | 4 = 16388.
static constexpr int IOPRIO_CLASS_SHIFT = 13;

// Values outside -20..19 fail with EINVAL without a system call.
int set_cpu_priority(int nice) {
  if (nice < -20 || nice > 19) {
    errno = EINVAL;
    return -1;
  }
  return ::setpriority(PRIO_PROCESS, 0, nice);
}
int cpu_priority(int* nice) {
  // -1 is also a valid priority: only errno tells a failure.
  errno = 0;
  int v = ::getpriority(PRIO_PROCESS, 0);
  if (v == -1 && errno != 0) return -1;
  *nice = v;
  return 0;
}
int set_io_priority(int io_class, int level) {
  if (io_class < 0 || io_class > 3 || level < 0 || level > 7) {
    errno = EINVAL;
    return -1;
  }
#ifdef SYS_ioprio_set
  // The level is kept only for classes 1 and 2; for other classes it is sent as 0, so class 3
  // gives 24576.
  int value = (io_class << IOPRIO_CLASS_SHIFT) | (io_class == 1 || io_class == 2 ? level : 0);
  return (int)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, value);
#else
  errno = ENOSYS;
  return -1;
#endif
}
int io_priority(int* io_class, int* level) {
#ifdef SYS_ioprio_get
  // The value is split back with the same shift: class above bit 13, level in the 13 bits below.
  long v = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
  if (v < 0) return -1;
  *io_class = (int)(v >> IOPRIO_CLASS_SHIFT);
  *level = (int)(v & ((1 << IOPRIO_CLASS_SHIFT) - 1));
  return 0;
#else
  errno = ENOSYS;
  return -1;
#endif
}
bool user_id_by_name(const char* name, uint32_t* uid) {
  // getpwnam returns shared static storage, so the field is copied out before any other lookup.
  struct passwd* pw = ::getpwnam(name);
  if (!pw) return false;
  *uid = pw->pw_uid;
  return true;
}
bool group_id_by_name(const char* name, uint32_t* gid) {
  struct group* gr = ::getgrnam(name);
  if (!gr) return false;
  *gid = gr->gr_gid;
  return true;
}
bool user_primary_gid(uint32_t uid, uint32_t* gid) {
  // errno is cleared so the caller can tell a missing user (errno 0) from a lookup error.
  errno = 0;
  struct passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  *gid = pw->pw_gid;
  return true;
}
bool user_name_by_id(uint32_t uid, std::string* name) {
  struct passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  *name = pw->pw_name;
  return true;
}
bool group_name_by_id(uint32_t gid, std::string* name) {
  struct group* gr = ::getgrgid(gid);
  if (!gr) return false;
  *name = gr->gr_name;
  return true;
}

// The user's primary group is included in the list. Groups without a name entry are skipped, and a
// user that does not exist gives ENOENT.
int user_group_names(const char* user, std::vector<std::string>* names) {
  struct passwd* pw = ::getpwnam(user);
  if (!pw) {
    errno = ENOENT;
    return -1;
  }
  gid_t primary = pw->pw_gid;
  // The list's size is not known in advance: grow until it fits.
  std::vector<gid_t> gids(32);
  for (;;) {
    int count = (int)gids.size();
    if (::getgrouplist(user, primary, gids.data(), &count) >= 0) {
      gids.resize((size_t)count);
      break;
    }
    // getgrouplist reports the needed count when the array is too small; when it does not grow the
    // count, the array is doubled instead. Past 65,536 entries the call gives up with ENOMEM.
    if (count <= (int)gids.size()) count = (int)gids.size() * 2;
    if (count > 65536) {
      errno = ENOMEM;
      return -1;
    }
    gids.resize((size_t)count);
  }
  names->clear();
  for (gid_t g : gids) {
    struct group* gr = ::getgrgid(g);
    if (gr) names->push_back(gr->gr_name);
  }
  return 0;
}

void time_of_day(int64_t* sec, int32_t* usec) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  *sec = tv.tv_sec;
  *usec = (int32_t)tv.tv_usec;
}
int64_t time_now() { return (int64_t)::time(nullptr); }
int64_t monotonic_usec() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in microseconds, unaffected by changes to the wall clock.
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
void sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  // After a signal, nanosleep has stored the time still left in ts, so the loop sleeps only the
  // rest.
  while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}
bool local_time(int64_t t, local_tm* out) {
  time_t tt = (time_t)t;
  struct tm tm;
  if (!::localtime_r(&tt, &tm)) return false;
  // struct tm counts years from 1900 and months from 0; they are returned as calendar years and
  // months 1..12.
  out->year = tm.tm_year + 1900;
  out->mon = tm.tm_mon + 1;
  out->mday = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->min = tm.tm_min;
  out->sec = tm.tm_sec;
  return true;
}

}  // namespace sys
