// The whole operating-system surface korvo uses. Everything above platform/
// calls these and nothing else; platform/posix passes through to the system,
// platform/windows provides the same behaviour on Win32 and Winsock.
//
// Conventions: a call that fails returns -1 (or null) and sets errno to a
// POSIX error number; descriptors are small integers; modes, open flags and
// signal numbers use the values defined here on both targets.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

using ssize = std::ptrdiff_t;

// ---- start-up ---------------------------------------------------------------

// First call of main. Prepares descriptors, sockets, console and signals and,
// on Windows, rebuilds argc/argv from the process command line in UTF-8 with
// drive-letter paths rewritten. The returned vector stays valid for the life
// of the process.
void platform_start(int* argc, char*** argv);

// Text of a POSIX error number, with the network texts some C runtimes lack.
const char* error_text(int err);

// ---- file modes ---------------------------------------------------------------

constexpr uint32_t IFMT = 0170000;
constexpr uint32_t IFSOCK = 0140000;
constexpr uint32_t IFLNK = 0120000;
constexpr uint32_t IFREG = 0100000;
constexpr uint32_t IFBLK = 0060000;
constexpr uint32_t IFDIR = 0040000;
constexpr uint32_t IFCHR = 0020000;
constexpr uint32_t IFIFO = 0010000;
constexpr uint32_t ISUID = 04000;
constexpr uint32_t ISGID = 02000;
constexpr uint32_t ISVTX = 01000;

constexpr bool is_reg(uint32_t m) { return (m & IFMT) == IFREG; }
constexpr bool is_dir(uint32_t m) { return (m & IFMT) == IFDIR; }
constexpr bool is_lnk(uint32_t m) { return (m & IFMT) == IFLNK; }
constexpr bool is_chr(uint32_t m) { return (m & IFMT) == IFCHR; }
constexpr bool is_blk(uint32_t m) { return (m & IFMT) == IFBLK; }
constexpr bool is_fifo(uint32_t m) { return (m & IFMT) == IFIFO; }
constexpr bool is_sock(uint32_t m) { return (m & IFMT) == IFSOCK; }

struct file_stat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  int64_t blocks = 0;  // 512-byte units
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
  uint32_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
};

// ---- files and directories ----------------------------------------------------

enum open_flag : unsigned {
  OPEN_READ = 0,
  OPEN_WRITE = 1,
  OPEN_RDWR = 2,
  OPEN_ACCMODE = 3,
  OPEN_CREATE = 0x40,
  OPEN_EXCL = 0x80,
  OPEN_TRUNC = 0x200,
  OPEN_APPEND = 0x400,
  OPEN_NONBLOCK = 0x800,
  OPEN_DIRECTORY = 0x10000,
  OPEN_NOFOLLOW = 0x20000,
};

int open(const char* path, unsigned flags, uint32_t mode = 0);
ssize read(int fd, void* buf, size_t len);
ssize write(int fd, const void* buf, size_t len);
int close(int fd);
// Scatter and gather transfers: the slices in order, in one call where the
// system allows (may transfer fewer bytes than the slices hold).
struct io_slice {
  void* base;
  size_t len;
};
ssize readv(int fd, const io_slice* slices, int count);
ssize writev(int fd, const io_slice* slices, int count);
enum whence_kind : int { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };
int64_t lseek(int fd, int64_t offset, int whence);
int fstat(int fd, file_stat* st);
int stat(const char* path, file_stat* st);
int lstat(const char* path, file_stat* st);
int ftruncate(int fd, int64_t len);
int fsync(int fd);

int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, uint32_t mode);
int rename(const char* from, const char* to);
int link(const char* existing, const char* new_name);
int symlink(const char* target, const char* link_path);
ssize readlink(const char* path, char* buf, size_t size);  // no NUL added
int chmod(const char* path, uint32_t mode);
int lchown(const char* path, uint32_t uid, uint32_t gid);
int mknod(const char* path, uint32_t mode, uint64_t rdev);
// Sets access and modification times; with follow false the link itself.
int set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
              uint32_t mtime_ns, bool follow);
// Replaces the trailing XXXXXX of templ and creates the file exclusively.
int mkstemp(char* templ, uint32_t mode);

char* getcwd(char* buf, size_t size);
int chdir(const char* path);

// Directory listing. Names "." and ".." are never returned.
struct dir_stream;
dir_stream* opendir(const char* path);
const char* readdir(dir_stream* d);  // null at the end (errno 0) or on error
int closedir(dir_stream* d);

// ---- descriptors and waiting --------------------------------------------------

int pipe(int fds[2]);
// A connected pair of stream descriptors, both read-write.
int socketpair(int fds[2]);
int set_nonblocking(int fd, bool on);
// Whether reads and writes on fd return EAGAIN instead of waiting.
bool is_nonblocking(int fd);
int dup2(int from, int to);
bool is_a_tty(int fd);

constexpr short POLL_IN = 0x001;
constexpr short POLL_OUT = 0x004;
constexpr short POLL_ERR = 0x008;
constexpr short POLL_HUP = 0x010;
constexpr short POLL_NVAL = 0x020;
struct poll_fd {
  int fd;
  short events;
  short revents;
};
// Waits for readiness; timeout_ms < 0 waits forever. EINTR when a signal
// arrived during the wait.
int poll(poll_fd* fds, int count, int timeout_ms);

// ---- processes and signals ----------------------------------------------------

int getpid();
// Splits the process. Returns the child's id in the parent, 0 in the child.
int fork();
// Starts argv[0] (looked up along PATH) with its standard input and output
// connected to the returned descriptors. Returns the child's id or -1.
int spawn_with_pipes(const std::vector<std::string>& args, int* to_child, int* from_child);
// Full path of this program's own executable (to start a local server).
bool own_executable_path(std::string* path);
// WAIT_NOHANG returns 0 while the child still runs.
constexpr int WAIT_NOHANG = 1;
int waitpid(int pid, int* status, int options);
bool exited_normally(int status);
int exit_status(int status);
int kill(int pid, int sig);
// Ends the process at once without running exit handlers, after flushing the
// standard streams.
[[noreturn]] void exit_now(int code);

enum signal_number : int {
  SIGNO_HUP = 1,
  SIGNO_INT = 2,
  SIGNO_USR1 = 10,
  SIGNO_USR2 = 12,
  SIGNO_PIPE = 13,
  SIGNO_TERM = 15,
  SIGNO_CHLD = 17,
  SIGNO_XFSZ = 25,
};
using signal_handler = void (*)(int);
// handler null ignores the signal.
int set_signal_handler(int sig, signal_handler handler);

// ---- environment, identity, time --------------------------------------------------

const char* getenv(const char* name);
int setenv(const char* name, const char* value);
int unsetenv(const char* name);

uint32_t getuid();
uint32_t getgid();
bool user_id_by_name(const char* name, uint32_t* uid);
bool group_id_by_name(const char* name, uint32_t* gid);
bool user_name_by_id(uint32_t uid, std::string* name);
bool group_name_by_id(uint32_t gid, std::string* name);

// Seconds and microseconds since 1970-01-01.
void time_of_day(int64_t* sec, int32_t* usec);
int64_t time_now();
// Microseconds from an arbitrary fixed point; never goes backwards.
int64_t monotonic_usec();
void sleep_ms(int ms);
// Local broken-down time; false when the time cannot be converted.
struct local_tm {
  int year, mon, mday, hour, min, sec;
};
bool local_time(int64_t t, local_tm* out);

}  // namespace sys
