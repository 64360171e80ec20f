// Descriptor table, socket pairs, select, poll and the error mappings.
#include "platform/windows/win_test_support.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>

namespace {

using namespace win_test;

// ensure_platform runs before each test so the descriptor layer is set up.
class WinDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { ensure_platform(); }
};

// Two distinct descriptors carry bytes each way, and fstat reports a socket with mode 0600.
TEST_F(WinDescriptors, SocketPairCarriesBytesBothWaysAndIsASocket) {
  int p[2];
  ASSERT_EQ(sys::socketpair(p), 0);
  EXPECT_NE(p[0], p[1]);
  EXPECT_EQ(sys::write(p[0], "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(sys::read(p[1], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(sys::write(p[1], "pong", 4), 4);
  EXPECT_EQ(sys::read(p[0], buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  sys::file_stat st;
  ASSERT_EQ(sys::fstat(p[0], &st), 0);
  EXPECT_TRUE(sys::is_sock(st.mode));
  EXPECT_EQ(st.mode & 0777, 0600u);
  // Socket descriptors are never duplicated or positioned.
  EXPECT_EQ(sys::dup2(p[0], 40), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(sys::lseek(p[0], 0, sys::SEEK_FROM_START), -1);
  EXPECT_EQ(errno, ESPIPE);
  // A closed peer reads as end of file and refuses writes.
  sys::close(p[1]);
  // The peer's close shows first as end of file.
  EXPECT_EQ(sys::read(p[0], buf, sizeof buf), 0);
  int r = 0;
  // Up to 50 writes, stopping at the first failure, since earlier writes to a closed peer may
  // still be accepted.
  for (int i = 0; i < 50 && r >= 0; i++) r = (int)sys::write(p[0], buf, 4);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, EPIPE);
  sys::close(p[0]);
}

// An empty non-blocking socket gives EAGAIN; back in blocking mode the read returns the byte
// already written.
TEST_F(WinDescriptors, NonBlockingReadSaysAgain) {
  int p[2];
  ASSERT_EQ(sys::socketpair(p), 0);
  ASSERT_EQ(sys::set_nonblocking(p[0], true), 0);
  char c;
  EXPECT_EQ(sys::read(p[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(sys::set_nonblocking(p[0], false), 0);
  sys::write(p[1], "k", 1);
  EXPECT_EQ(sys::read(p[0], &c, 1), 1);
  sys::close(p[0]);
  sys::close(p[1]);
}

TEST_F(WinDescriptors, PollReportsSocketsPipesAndFiles) {
  int s[2], pp[2];
  ASSERT_EQ(sys::socketpair(s), 0);
  ASSERT_EQ(sys::pipe(pp), 0);
  sys::poll_fd f[3] = {{s[0], sys::POLL_IN, 0}, {pp[0], sys::POLL_IN, 0}, {-1, sys::POLL_IN, 0}};
  DWORD t0 = GetTickCount();
  // A zero timeout returns at once, well under 500 ms, with nothing ready.
  EXPECT_EQ(sys::poll(f, 3, 0), 0);
  EXPECT_LT(GetTickCount() - t0, 500u);
  // Only the first two entries; the 200 ms floor leaves room for the tick counter's coarse steps.
  EXPECT_EQ(sys::poll(f, 2, 250), 0);  // waits, then times out
  EXPECT_GE(GetTickCount() - t0, 200u);
  sys::write(s[1], "a", 1);
  sys::write(pp[1], "b", 1);
  // The socket and the pipe are ready; the negative entry is skipped and not counted.
  EXPECT_EQ(sys::poll(f, 3, 1000), 2);
  EXPECT_EQ(f[0].revents, sys::POLL_IN);
  EXPECT_EQ(f[1].revents, sys::POLL_IN);
  // Writable sockets, and a descriptor that is no descriptor.
  sys::poll_fd g[2] = {{s[0], sys::POLL_OUT, 0}, {777, sys::POLL_IN, 0}};
  // Number 777 is not open, so it reports POLL_NVAL and counts as ready.
  EXPECT_EQ(sys::poll(g, 2, 0), 2);
  EXPECT_EQ(g[0].revents, sys::POLL_OUT);
  EXPECT_EQ(g[1].revents, sys::POLL_NVAL);
  for (int fd : {s[0], s[1], pp[0], pp[1]}) sys::close(fd);
}

// Only descriptors that are ready stay in the group after select.
TEST_F(WinDescriptors, SelectKeepsOnlyReadyDescriptors) {
  int a[2], b[2];
  ASSERT_EQ(sys::socketpair(a), 0);
  ASSERT_EQ(sys::socketpair(b), 0);
  sys::fd_group rd;
  rd.add(a[0]);
  rd.add(b[0]);
  EXPECT_EQ(sys::select(&rd, nullptr, nullptr, 0), 0);
  EXPECT_EQ(rd.count, 0);
  sys::write(b[1], "x", 1);
  rd = sys::fd_group();
  rd.add(a[0]);
  rd.add(b[0]);
  EXPECT_EQ(sys::select(&rd, nullptr, nullptr, 1000), 1);
  ASSERT_EQ(rd.count, 1);
  EXPECT_EQ(rd.fds[0], b[0]);
  // A descriptor without a socket always counts as ready.
  int pp[2];
  ASSERT_EQ(sys::pipe(pp), 0);
  rd = sys::fd_group();
  rd.add(pp[0]);
  rd.add(a[0]);
  // The pipe is ready at once, so the 5000 ms timeout is never waited out and a[0], with no data,
  // is dropped.
  EXPECT_EQ(sys::select(&rd, nullptr, nullptr, 5000), 1);
  EXPECT_TRUE(rd.has(pp[0]));
  for (int fd : {a[0], a[1], b[0], b[1], pp[0], pp[1]}) sys::close(fd);
}

// Attaches sockets until a call fails and returns that error; more than 20000 stops with 0 so the
// EMFILE check fails instead of looping on.
TEST_F(WinDescriptors, RunningOutOfDescriptorsLeaksNothing) {
  auto fill = [](std::vector<int>* got) {
    for (;;) {
      SOCKET s = sys::win::new_socket();
      if (s == INVALID_SOCKET) return WSAGetLastError();
      int fd = sys::win::attach_socket(s);
      if (fd < 0) return errno;
      got->push_back(fd);
      if (got->size() > 20000) return 0;
    }
  };
  std::vector<int> first;
  EXPECT_EQ(fill(&first), EMFILE);
  EXPECT_GT(first.size(), 100u);
  for (int fd : first) sys::close(fd);
  // Every number came back: the lowest is handed out again, and a pair
  // can be made.
  int again = sys::win::attach_socket(sys::win::new_socket());
  // The runtime hands out the lowest free number, so seeing the first one again shows every number
  // was released.
  EXPECT_EQ(again, first.front());
  sys::close(again);
  int p[2];
  ASSERT_EQ(sys::socketpair(p), 0);
  sys::close(p[0]);
  sys::close(p[1]);
}

// Each row gives a Windows code, whether it goes through the socket mapper, and the expected
// errno; a failing row prints its code.
TEST(WinErrors, MappingTable) {
  struct Row {
    unsigned long win;
    bool socket;
    int posix;
  } rows[] = {
      {ERROR_INVALID_FUNCTION, false, ENOSYS}, {ERROR_NOT_SUPPORTED, false, ENOSYS},
      {ERROR_FILE_NOT_FOUND, false, ENOENT},   {ERROR_PATH_NOT_FOUND, false, ENOENT},
      {ERROR_INVALID_DRIVE, false, ENOENT},    {ERROR_BAD_NETPATH, false, ENOENT},
      {ERROR_BAD_NET_NAME, false, ENOENT},     {ERROR_INVALID_NAME, false, ENOENT},
      {ERROR_BAD_PATHNAME, false, ENOENT},     {1921, false, ENOENT},
      {ERROR_ACCESS_DENIED, false, EACCES},    {ERROR_CURRENT_DIRECTORY, false, EACCES},
      {ERROR_WRITE_PROTECT, false, EACCES},    {ERROR_SHARING_VIOLATION, false, EACCES},
      {ERROR_LOCK_VIOLATION, false, EACCES},   {1314, false, EACCES},
      {1920, false, EACCES},                   {ERROR_INVALID_HANDLE, false, EBADF},
      {ERROR_NOT_ENOUGH_MEMORY, false, ENOMEM}, {ERROR_OUTOFMEMORY, false, ENOMEM},
      {ERROR_NOT_SAME_DEVICE, false, EXDEV},   {ERROR_HANDLE_DISK_FULL, false, ENOSPC},
      {ERROR_DISK_FULL, false, ENOSPC},        {ERROR_FILE_EXISTS, false, EEXIST},
      {ERROR_ALREADY_EXISTS, false, EEXIST},   {ERROR_BROKEN_PIPE, false, EPIPE},
      {ERROR_NO_DATA, false, EPIPE},           {ERROR_DIR_NOT_EMPTY, false, ENOTEMPTY},
      {ERROR_FILENAME_EXCED_RANGE, false, ENAMETOOLONG}, {267, false, ENOTDIR},
      {1142, false, EMLINK},                   {ERROR_GEN_FAILURE, false, EINVAL},
      {WSAEINTR, true, EINTR},                 {WSAEACCES, true, EACCES},
      {WSAEFAULT, true, EFAULT},               {WSAEINVAL, true, EINVAL},
      {WSAEMFILE, true, EMFILE},               {WSAEWOULDBLOCK, true, EAGAIN},
      {WSAEINPROGRESS, true, EINPROGRESS},     {WSAEALREADY, true, EALREADY},
      {WSAENOTSOCK, true, ENOTSOCK},           {WSAEMSGSIZE, true, EMSGSIZE},
      {WSAEAFNOSUPPORT, true, EAFNOSUPPORT},   {WSAEADDRINUSE, true, EADDRINUSE},
      {WSAEADDRNOTAVAIL, true, EADDRNOTAVAIL}, {WSAENETUNREACH, true, ENETUNREACH},
      {WSAECONNABORTED, true, ECONNABORTED},   {WSAECONNRESET, true, ECONNRESET},
      {WSAENOBUFS, true, ENOBUFS},             {WSAEISCONN, true, EISCONN},
      {WSAENOTCONN, true, ENOTCONN},           {WSAESHUTDOWN, true, EPIPE},
      {WSAETIMEDOUT, true, ETIMEDOUT},         {WSAECONNREFUSED, true, ECONNREFUSED},
      {WSAEHOSTUNREACH, true, EHOSTUNREACH},   {WSAELOOP, true, EIO},
  };
  for (const auto& r : rows) {
    int got = r.socket ? sys::win::map_socket_error((int)r.win) : sys::win::map_system_error(r.win);
    EXPECT_EQ(got, r.posix) << r.win;
  }
}

// error_text must give these exact texts; ENOENT is only checked to be non-empty.
TEST(WinErrors, TextsTheRuntimeLacks) {
  struct Row {
    int err;
    const char* text;
  } rows[] = {{EAGAIN, "Resource temporarily unavailable"},
              {EPIPE, "Broken pipe"},
              {ECONNREFUSED, "Connection refused"},
              {ENOTSOCK, "Socket operation on non-socket"},
              {ETIMEDOUT, "Connection timed out"},
              {ELOOP, "Too many levels of symbolic links"}};
  for (const auto& r : rows) EXPECT_STREQ(sys::error_text(r.err), r.text);
  EXPECT_STRNE(sys::error_text(ENOENT), "");
}

}  // namespace
