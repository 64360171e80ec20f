// The one header of the Windows layer that includes the Win32 and Winsock
// headers, plus what the layer's files share: conversions, error mapping,
// the descriptor table, signal delivery and the replay hooks.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sys::win {

// ---- conversions and paths (startup.cpp, files.cpp) ----
std::wstring utf8_to_wide(const std::string& s);
// An unconvertible string becomes empty.
std::string wide_to_utf8(const wchar_t* w);
// A POSIX path as a Windows path against the tracked current directory;
// -1 with errno on failure.
int windows_path(const char* path, std::wstring* out);
std::string to_posix_path(const wchar_t* path);
// The tracked current directory (Windows form, no trailing '\' except a
// drive root); set at the first use or by chdir.
const std::wstring& current_dir();
void set_current_dir(const std::wstring& dir);

// ---- errors (errors.cpp) ----
int map_system_error(unsigned long err);
int map_socket_error(int err);
// errno from GetLastError() / WSAGetLastError(); both return -1.
int fail_from_last_error();
int fail_from_socket_error();

// ---- descriptor table (descriptors.cpp) ----
constexpr int FD_TABLE_SIZE = 8192;
enum fd_flag : uint8_t {
  FDF_NONBLOCK = 1,
  FDF_RECORD = 2,   // successful reads go to the replay recording
  FDF_DISCARD = 4,  // writes vanish, reads see end of file
};
void init_descriptors();
SOCKET socket_of(int fd);
uint8_t fd_flags(int fd);
void set_fd_flag(int fd, uint8_t flag, bool on);
// A new descriptor for a socket (placeholder from the null device). The
// socket is made non-inheritable; on failure it is closed (-1, EMFILE...).
int attach_socket(SOCKET s);
// Puts a socket into an existing slot, closing the socket it held, and sets
// the socket's blocking mode to the slot's.
void replace_slot_socket(int fd, SOCKET s);
// Takes the socket out of a slot without closing it.
SOCKET detach_slot_socket(int fd);
// A connected loopback pair with no descriptors; 0 or an errno value.
int make_socket_pair(SOCKET out[2]);
SOCKET new_socket();  // TCP, non-inheritable, blocking
// Waits up to ms for the socket to become readable (1), times out (0), -1.
int wait_readable(SOCKET s, int ms);
// Clears every record-input mark (after the split nothing is recorded).
void clear_record_marks();

// ---- threads (threads.cpp) ----
// CreateThread that returns only once the new thread runs its own code, so
// that no exit finds a thread of the layer half set up; null on failure
// with the system error kept.
HANDLE start_thread(LPTHREAD_START_ROUTINE fn, void* arg, SIZE_T stack = 0, DWORD flags = 0);

// ---- bridging (bridge.cpp) ----
// Copies a handle's data to a socket; at the end shuts the socket down for
// sending and closes both.
HANDLE start_handle_to_socket(HANDLE h, SOCKET s);
// Copies a socket's data fully to a handle; at the end closes both.
HANDLE start_socket_to_handle(SOCKET s, HANDLE h);
// Server standard input and output through socket pairs.
void bridge_standard_streams();
// Lets everything written to descriptor 1 reach the real standard output:
// returns once the output thread has written it all or its reader is gone.
// Any thread may call it, and every caller waits.
void drain_output_bridge();

// ---- signals (signals.cpp) ----
// Creates the two named events and the signal thread; false when an event
// name is already taken.
bool start_signals();
// Ends the signal thread and waits until it is gone, so that the process
// ends with no thread of the layer waiting on the system; a no-op on the
// signal thread itself. Runs at every exit.
void stop_signal_thread();
// Runs the handlers of signals that arrived (on the calling, main thread);
// true when any signal arrived since the last call.
bool deliver_pending_signals();
// Creates one signal event with an owner-only access list; null when the
// name exists already or creation fails.
HANDLE create_signal_event(const wchar_t* name);
std::wstring signal_event_name(unsigned long pid, const char* which);
int raise_own_signal(int sig);
int signal_child(DWORD pid, HANDLE process, int sig);

// ---- replay (replay.cpp) ----
void save_startup_context();
// Handles the start-up variable; exits with 14 when the parent is gone.
void replay_startup();
bool replaying();
void record_read(int fd, const char* data, size_t len);
// A read that the replay child serves from input recorded by its parent;
// returns true and sets *n when it handled the read.
bool replay_side_read(int fd, char* buf, size_t len, long long* n);
// Called when a feed connection read ends during replay.
[[noreturn]] void replay_lost_parent();
SOCKET replay_feed_socket();
// Tells the replay layer about a descriptor opened on a non-disk file.
void note_side_open(int fd);
void forget_fd(int fd);
// In a client replay child: the feed connection for the first transport,
// or INVALID_SOCKET.
SOCKET take_pending_feed();
bool replay_feed_pending();
// A password read at the prompt, handed to a later replay child over the
// feed connection (never through the environment).
void remember_password(const std::string& password);
// The parent's replay port while replaying (0 otherwise); for tests.
unsigned replay_parent_port();
// Standard input of a client is a side stream whose reads are recorded.
void setup_side_stdin(bool server);
// A listener's connection child: its connection (descriptor fd) is the
// protocol input, recorded for a later split. Call after setup_side_stdin.
void record_connection(int fd);
// In a connection child's replay child: a descriptor for the feed, which
// stands in for the parent's connection; -1 when this is no such child.
int replay_connection();
// The parent's connection addresses for the feed standing in for it: true
// (and *ss, *len filled) when s is that feed and the parent sent them.
bool stand_in_address(SOCKET s, bool peer, sockaddr_storage* ss, int* len);

// ---- processes (process.cpp) ----
// Process id that a replay child's transport start reports.
constexpr int REPLAY_TRANSPORT_PID = 0x3FFFFFF0;
int store_child(DWORD pid, HANDLE process);  // 0 or -1 with EAGAIN
// The child inherits exactly in, out, err and the one extra handle (which
// must already be inheritable), nothing else.
bool start_process(const std::wstring& app, std::wstring cmd, HANDLE in, HANDLE out, HANDLE err,
                   const std::wstring& env, const wchar_t* cwd, PROCESS_INFORMATION* pi,
                   HANDLE extra = nullptr);
// The socket handle this process was started to serve (start_connection_child),
// taken out of the arguments by platform_start; descriptor or -1.
int adopt_connection_argument(std::vector<std::string>* args);
bool child_slot_free();
// True when this is Wine (some Windows features are missing there).
bool running_on_wine();
// The environment block of this process, with entries removed by name and
// one added ("NAME=value"), ready for CreateProcessW.
std::wstring environment_block(const wchar_t* const* drop, const std::wstring& add);

}  // namespace sys::win
