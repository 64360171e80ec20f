// Windows and Winsock error numbers mapped to POSIX ones, and error texts.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <cstring>

namespace sys {

namespace win {

// One pairing of a Windows or Winsock code with the errno value reported for it. The lookups below
// test win for equality and stop at the first match, so the order of rows only matters if a code
// appears twice.
struct error_map_row {
  unsigned long win;
  int posix;
};

// Every system error the layer can see, through one table.
static const error_map_row system_errors[] = {
    {ERROR_INVALID_FUNCTION, ENOSYS},
    {ERROR_NOT_SUPPORTED, ENOSYS},
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {1921, ENOENT},  // cannot resolve file name
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_CURRENT_DIRECTORY, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {1314, EACCES},  // privilege not held
    {1920, EACCES},  // cannot access file
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {267, ENOTDIR},   // directory name is invalid
    {1142, EMLINK},   // too many links
};

// Kept apart from system_errors because these codes come from WSAGetLastError and fall back to a
// different default. WSAEWOULDBLOCK becomes EAGAIN and WSAESHUTDOWN becomes EPIPE, the values
// POSIX callers test for.
static const error_map_row socket_errors[] = {
    {WSAEINTR, EINTR},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
};

// Linear scan of system_errors. A code missing from the table reports EINVAL, so the caller always
// gets a nonzero errno value.
int map_system_error(unsigned long err) {
  for (const auto& r : system_errors)
    if (r.win == err) return r.posix;
  return EINVAL;
}

// The int from Winsock is cast to unsigned long to compare with win. Unknown socket codes become
// EIO rather than EINVAL.
int map_socket_error(int err) {
  for (const auto& r : socket_errors)
    if (r.win == (unsigned long)err) return r.posix;
  return EIO;
}

// Reads the thread's last error, so it must run straight after the failing call, before any other
// Windows call can overwrite it. It always returns -1, so callers can write return
// fail_from_last_error().
int fail_from_last_error() {
  errno = map_system_error(GetLastError());
  return -1;
}

// Same pattern as fail_from_last_error, for Winsock failures; it must follow the failing socket
// call directly.
int fail_from_socket_error() {
  errno = map_socket_error(WSAGetLastError());
  return -1;
}

}  // namespace win

struct error_text_row {
  int err;
  const char* text;
};

// Numbers the C runtime has no text for.
static const error_text_row extra_texts[] = {
    {EAGAIN, "Resource temporarily unavailable"},
    {EPIPE, "Broken pipe"},
    {ENOSYS, "Function not implemented"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {ENOTSUP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
};

// extra_texts is checked first, so these numbers always get the listed wording. Any other number
// falls through to the C runtime's std::strerror.
const char* error_text(int err) {
  for (const auto& r : extra_texts)
    if (r.err == err) return r.text;
  return std::strerror(err);
}

}  // namespace sys
