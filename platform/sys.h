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
  // Reading leaves the file's access time alone where the system allows it
  // (a file of another owner is opened normally rather than refused).
  OPEN_NOATIME = 0x40000,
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
// Whether the running user may read path (following links): 0, or -1 with
// errno (EACCES when read permission is missing).
int access_readable(const char* path);
int ftruncate(int fd, int64_t len);
int fsync(int fd);
// Takes a write lock on len bytes at offset of an open file without waiting
// (a record lock that other processes see). Returns 0, or -1 with errno
// (EAGAIN/EACCES when another process holds it). The lock ends with the
// process (Windows: the handle, which is the process's own).
int lock_region(int fd, int64_t offset, int64_t len);
// Where a lock that only marks a file as in use belongs: byte 0 where locks
// are advisory (POSIX); far past any content where a lock also stops others
// reading the locked bytes (Windows).
int64_t marker_lock_offset();

int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, uint32_t mode);
int rename(const char* from, const char* to);
int link(const char* existing, const char* new_name);
int symlink(const char* target, const char* link_path);
ssize readlink(const char* path, char* buf, size_t size);  // no NUL added
// Windows: the owner-write bit sets the read-only attribute; on a file, a
// mode without group and other bits also gives it an owner-only access
// list, and a later mode with such bits lifts that list again.
int chmod(const char* path, uint32_t mode);
// Whether users at large may read or write the open file: 1 yes, 0 no, -1
// with errno. POSIX: the "other" permission bits (006). Windows: an allow
// entry of the file's access list granting read or write to a broad
// identity (Everyone, Users, Authenticated Users, Guests, Domain Users, ...);
// a file without a list is open to all.
int file_open_to_others(int fd);
int lchown(const char* path, uint32_t uid, uint32_t gid);
int mknod(const char* path, uint32_t mode, uint64_t rdev);
// Sets access and modification times; with follow false the link itself.
int set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
              uint32_t mtime_ns, bool follow);
// The same on an open file, without looking its name up again. Windows:
// fchmod acts on the file's own path (from its handle), fchown does nothing.
int fchmod(int fd, uint32_t mode);
int fchown(int fd, uint32_t uid, uint32_t gid);
int fset_times(int fd, int64_t atime, uint32_t atime_ns, int64_t mtime, uint32_t mtime_ns);
// Replaces the trailing XXXXXX of templ and creates the file exclusively.
int mkstemp(char* templ, uint32_t mode);

char* getcwd(char* buf, size_t size);
// The absolute form of an existing path with every link (and, on Windows,
// junction) resolved; -1 with errno when it cannot be resolved.
int realpath(const char* path, std::string* out);
int chdir(const char* path);

// Directory listing. Names "." and ".." are never returned.
struct dir_stream;
dir_stream* opendir(const char* path);
const char* readdir(dir_stream* d);  // null at the end (errno 0) or on error
int closedir(dir_stream* d);
// An entry of an open directory, named both by its path and by its base name
// within d: where the system can, it looks up only the base name relative to
// the open directory instead of walking the whole path again.
int lstat_in(dir_stream* d, const char* path, const char* base, file_stat* st);
int stat_in(dir_stream* d, const char* path, const char* base, file_stat* st);
ssize readlink_in(dir_stream* d, const char* path, const char* base, char* buf, size_t size);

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

// select over small descriptor sets (at most FD_GROUP_MAX each). On return
// each non-null group holds only its ready descriptors; the result is their
// total, 0 on time-out. timeout_ms < 0 waits forever.
constexpr int FD_GROUP_MAX = 64;
struct fd_group {
  int count = 0;
  int fds[FD_GROUP_MAX];
  bool add(int fd) {
    if (count >= FD_GROUP_MAX) return false;
    fds[count++] = fd;
    return true;
  }
  bool has(int fd) const {
    for (int i = 0; i < count; i++)
      if (fds[i] == fd) return true;
    return false;
  }
};
int select(fd_group* readable, fd_group* writable, fd_group* failed, int timeout_ms);

// ---- sockets --------------------------------------------------------------------

// Stream (TCP) sockets only. Addresses are plain records so that no system
// header is needed above the platform layer.
constexpr int FAMILY_ANY = 0;
constexpr int FAMILY_INET = 4;
constexpr int FAMILY_INET6 = 6;
struct sock_address {
  int family = FAMILY_ANY;
  uint16_t port = 0;
  uint8_t addr[16] = {};  // 4 bytes for FAMILY_INET
  uint32_t scope = 0;
};
// Resolves host (null: any/loopback) and port (service or number) into
// stream addresses of the family. Returns 0, or a resolver code whose text
// resolver_error_text gives.
int resolve(const char* host, const char* port, int family, bool passive,
            std::vector<sock_address>* out);
const char* resolver_error_text(int code);
// Numeric text of an address ("127.0.0.1", "::1"); empty when impossible.
std::string address_text(const sock_address& a);
// Host name of an address, or false.
bool address_name(const sock_address& a, std::string* name);
// Parses numeric address text (IPv4, or IPv6 with an optional "%zone")
// without consulting any name service. Returns 0, or a resolver code.
int parse_numeric_address(const char* text, sock_address* out);
// Reverse lookup that must find a name (a numeric answer is a failure).
// Returns 0, or a resolver code whose text resolver_error_text gives.
int reverse_lookup(const sock_address& a, std::string* name);

int socket(int family);
// Connects; a non-blocking socket reports EINPROGRESS. The socket's input
// is recorded for a later fork_receiver. In a Windows replay child the first
// connect takes over the parent's connection instead and succeeds at once.
int connect(int fd, const sock_address& a);
int bind(int fd, const sock_address& a);
int listen(int fd, int backlog);
int accept(int fd, sock_address* peer);
constexpr int SHUT_READ = 0;
constexpr int SHUT_WRITE = 1;
constexpr int SHUT_BOTH = 2;
int shutdown(int fd, int how);
enum socket_option : int {
  SOCKOPT_KEEPALIVE = 1,
  SOCKOPT_REUSEADDR,
  SOCKOPT_BROADCAST,
  SOCKOPT_TCP_NODELAY,
  SOCKOPT_SNDBUF,
  SOCKOPT_RCVBUF,
  SOCKOPT_SNDLOWAT,
  SOCKOPT_RCVLOWAT,
  SOCKOPT_SNDTIMEO,
  SOCKOPT_RCVTIMEO,
  SOCKOPT_V6ONLY,
};
int set_socket_option(int fd, int option, int value);
int get_socket_option(int fd, int option, int* value);
// The pending error of a socket (after a non-blocking connect), 0 if none.
int socket_error(int fd, int* err);
int local_address(int fd, sock_address* a);
int peer_address(int fd, sock_address* a);
bool is_socket(int fd);

// ---- processes and signals ----------------------------------------------------

int getpid();
// The file-creation mask new files and directories get (022 where the
// system has none).
uint32_t file_creation_mask();
// Splits the process. Returns the child's id in the parent, 0 in the child.
// Windows has no general fork: there it always fails with ENOSYS.
int fork();
// Splits the receiving side into generator (the caller, gets the child's id)
// and receiver (gets 0). f_in/f_out carry the protocol stream, error_pipe is
// a pair made by socketpair(). POSIX: a plain fork. Windows: the fork by
// replay: a new instance of the program re-runs main on the protocol input
// recorded since start-up, with its output discarded, and returns 0 here
// once it reaches this call; from then on it reads f_in live and writes to
// error_pipe[1]. Each process splits at most once.
int fork_receiver(int f_in, int f_out, const int error_pipe[2]);
// True in a replay child until its fork_receiver returns. Decisions with
// side effects that the parent already carried out before the split
// (creating the destination directory, truncating or writing a batch file,
// writing a log or pid file) must be skipped while this is true; the child
// is already in the state the parent left. Always false on POSIX.
bool in_replay_child();
// The checksum seed a replay child inherited (0 otherwise): the child must
// use the seed its parent negotiated.
int32_t replay_seed();
// Tells the layer the checksum seed in use, so a later split hands it on.
void note_checksum_seed(int32_t seed);
// Ends the recording of protocol input (a sender never splits).
void stop_recording();
// Marks a descriptor whose input the recording must keep (spawn_with_pipes
// and a server's standard input are marked by the layer itself).
void record_input(int fd);
// Outside input that the receiving side reads on both sides of
// fork_receiver (a batch being replayed): returns the descriptor to read
// instead of fd, or -1 with errno. POSIX: fd itself. Windows: a file on disk
// is returned as it is (a replay child opens and reads it again itself); a
// pipe is bridged into a recorded stream, and in a replay child the parent's
// feed stands in for it.
int replayable_input(int fd);
// Reads a password from the terminal without echo (at most 255 characters).
// A replay child never prompts: it returns the password its parent read, or
// false. false when no terminal can be read.
bool prompt_password(const char* prompt, std::string* out);
// Fills buf with len bytes from the system's cryptographic random source
// (POSIX: /dev/urandom; Windows: the system-preferred generator). Returns
// the number of bytes delivered (fewer only when the source ran dry), or -1
// when there is no source.
ssize random_bytes(void* buf, size_t len);
// Whether the file system compares names without regard to case (Windows).
bool names_fold_case();
// The form in which the file system tells names apart. POSIX: path as it is.
// Windows: with on_disk, each component that exists (looked up from the
// current directory) under its stored long name, so an 8.3 short alias
// names what it opens; then upper case, as the file system compares.
std::string name_key(const char* path, bool on_disk);
// Where a machine-wide file of the daemon lives when no setting names it.
// POSIX: posix_path itself. Windows: the last component of posix_path in the
// "korvo" folder of the machine's program-data folder, because a path from
// the root of the current drive names a folder that any user may create.
std::string machine_file(const char* posix_path);
// Overwrites len bytes with zeros in a way the compiler may not drop as a
// dead store (secrets about to be released).
void wipe_memory(void* buf, size_t len);
// Starts argv[0] (looked up along PATH, never in the current directory,
// when it names no location) with its standard input and output connected
// to the returned descriptors; "KORVO_PASSWORD" is not passed on. Returns
// the child's id or -1. On Windows a .bat/.cmd program gets arguments quoted
// for the command interpreter, or is refused (EINVAL, with a message) when
// an argument cannot be passed safely.
int spawn_with_pipes(const std::vector<std::string>& args, int* to_child, int* from_child);
// Starts the child that serves one accepted connection of a listener.
// POSIX: a plain fork; returns 0 in the child, which goes on to serve
// socket_fd itself. Windows: starts args (empty: this program with this
// process's own arguments) with "--daemon-connection=H" inserted after the
// program name, where H is the decimal value of the socket handle the
// child inherits; never returns 0. The caller still owns socket_fd and
// closes it in the parent. Returns the child's id, or -1.
int start_connection_child(int socket_fd, const std::vector<std::string>& args);
// The connection socket this process was started to serve by
// start_connection_child ("--daemon-connection=H" as the first argument,
// which platform_start takes out of argv), or -1. Always -1 on POSIX.
int take_connection_socket();
// Runs a command line through the system's shell and returns its wait
// status (see exit_status), or -1 when it could not be run.
int system_command(const char* command);
// Runs args[0] (looked up along PATH when it names no location) with this
// process's standard input, output and error, and waits for it. Returns its
// wait status (see exit_status), or -1 when it could not be started or
// waited for. A child-exit handler never takes this child's status.
int run_program(const std::vector<std::string>& args);
// The word quoted for the shell that system_command and spawn_shell_on_socket
// run, so that the command receives it as one literal argument. False when
// that shell would still interpret some character of it whatever the quoting
// (the Windows command interpreter expands %NAME% inside double quotes too).
bool shell_quote_word(const std::string& word, std::string* out);
// Starts a command line through the shell with its standard input and
// output joined to one read-write descriptor (*fd, owned by the caller).
// Returns the child's id or -1.
int spawn_shell_on_socket(const char* command, int* fd);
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
// Puts a signal back to its default action (on Windows: user signals end
// the process with 128 + 30 or 128 + 31).
int set_signal_default(int sig);

// ---- environment, identity, time --------------------------------------------------

const char* getenv(const char* name);
// A path in the system's own notation (an environment value such as HOME)
// in the form the other calls take. POSIX: unchanged. Windows: "C:\x" ->
// "/cygdrive/c/x". Paths from the peer or the command line never need it.
std::string path_from_native(const char* native);
int setenv(const char* name, const char* value);
int unsetenv(const char* name);

uint32_t getuid();
uint32_t getgid();
// The identity the process acts with: new files get it, permission checks
// and changes of owner are decided by it. POSIX: the effective ids.
// Windows: the fixed identity 1000/1000, never the superuser.
uint32_t geteuid();
// Runs the process from now on as uid and gid with the supplementary groups
// given (the super-user's privilege, given up for good). -1 with errno:
// EPERM when this process may not change identity, ENOSYS where the system
// has no such change (Windows).
int set_identity(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups);
// Scheduling priority of this process. set_cpu_priority takes a nice value
// (-20 most urgent to 19 least); POSIX sets it as is, Windows picks the
// nearest priority class (<= -10 high, < 0 above normal, 0 normal, 1..9
// below normal, >= 10 idle). set_io_priority takes an I/O class (0 none,
// 1 realtime, 2 best-effort, 3 idle) and a level 0..7 for classes 1 and 2;
// Windows has background I/O for the idle class and normal I/O otherwise.
// Both return 0, or -1 with errno (EPERM/EACCES when a raise needs
// privilege, EINVAL for a value out of range).
int set_cpu_priority(int nice);
int set_io_priority(int io_class, int level);
// What the system keeps now, in the same terms: Windows gives the nice value
// that stands for the current class (high -10, above normal -5, normal 0,
// below normal 5, idle 19, realtime -20); its I/O mode cannot be read back
// (ENOSYS). 0, or -1 with errno.
int cpu_priority(int* nice);
int io_priority(int* io_class, int* level);
uint32_t getegid();
bool user_id_by_name(const char* name, uint32_t* uid);
bool group_id_by_name(const char* name, uint32_t* gid);
bool user_name_by_id(uint32_t uid, std::string* name);
// The primary group of the account uid; false (errno set when the lookup
// failed, 0 for no such account) when there is none. Windows keeps no
// accounts and always answers false.
bool user_primary_gid(uint32_t uid, uint32_t* gid);
bool group_name_by_id(uint32_t gid, std::string* name);
// Names of every group the named user belongs to, the primary group
// included, from the system's group database. Returns 0, or -1 with errno:
// ENOENT for an unknown user, ENOSYS where the system keeps no group
// membership (Windows).
int user_group_names(const char* user, std::vector<std::string>* names);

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
