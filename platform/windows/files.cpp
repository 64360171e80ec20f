// POSIX file and directory calls on Windows, by wide-character path.
#include "platform/windows/win_support.h"
#include "platform/sys.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <direct.h>

#include <cstring>

namespace sys {

using win::to_windows_path;

static int crt_flags(unsigned flags) {
  int f = _O_BINARY | _O_NOINHERIT;
  switch (flags & OPEN_ACCMODE) {
    case OPEN_WRITE: f |= _O_WRONLY; break;
    case OPEN_RDWR: f |= _O_RDWR; break;
    default: f |= _O_RDONLY; break;
  }
  if (flags & OPEN_CREATE) f |= _O_CREAT;
  if (flags & OPEN_EXCL) f |= _O_EXCL;
  if (flags & OPEN_TRUNC) f |= _O_TRUNC;
  if (flags & OPEN_APPEND) f |= _O_APPEND;
  return f;
}

int open(const char* path, unsigned flags, uint32_t mode) {
  int pm = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return _wopen(to_windows_path(path).c_str(), crt_flags(flags), pm);
}
ssize read(int fd, void* buf, size_t len) {
  if (len > 2147483647u) len = 2147483647u;
  return _read(fd, buf, (unsigned)len);
}
ssize write(int fd, const void* buf, size_t len) {
  if (len > 2147483647u) len = 2147483647u;
  return _write(fd, buf, (unsigned)len);
}
int close(int fd) { return _close(fd); }
int64_t lseek(int fd, int64_t offset, int whence) {
  int w = whence == SEEK_FROM_CURRENT ? SEEK_CUR : whence == SEEK_FROM_END ? SEEK_END : SEEK_SET;
  return _lseeki64(fd, offset, w);
}

static void fill_stat(const struct _stat64& s, file_stat* st) {
  *st = file_stat{};
  st->dev = s.st_dev;
  st->ino = s.st_ino;
  uint32_t type = (s.st_mode & _S_IFDIR) ? IFDIR : (s.st_mode & _S_IFCHR) ? IFCHR : IFREG;
  uint32_t perm = (s.st_mode & _S_IWRITE) ? 0644 : 0444;
  if (type == IFDIR) perm |= 0111;
  st->mode = type | perm;
  st->nlink = s.st_nlink;
  st->uid = 1000;
  st->gid = 1000;
  st->size = s.st_size;
  st->blocks = (s.st_size + 511) / 512;
  st->atime = s.st_atime;
  st->mtime = s.st_mtime;
  st->ctime = s.st_ctime;
}

int fstat(int fd, file_stat* st) {
  struct _stat64 s;
  if (_fstat64(fd, &s) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
int stat(const char* path, file_stat* st) {
  struct _stat64 s;
  if (_wstat64(to_windows_path(path).c_str(), &s) < 0) return -1;
  fill_stat(s, st);
  return 0;
}
int lstat(const char* path, file_stat* st) { return stat(path, st); }
int ftruncate(int fd, int64_t len) { return _chsize_s(fd, len) == 0 ? 0 : -1; }
int fsync(int fd) { return _commit(fd); }

int unlink(const char* path) { return _wunlink(to_windows_path(path).c_str()); }
int rmdir(const char* path) { return _wrmdir(to_windows_path(path).c_str()); }
int mkdir(const char* path, uint32_t) { return _wmkdir(to_windows_path(path).c_str()); }
int rename(const char* from, const char* to) {
  if (!MoveFileExW(to_windows_path(from).c_str(), to_windows_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING))
    return win::fail_from_last_error();
  return 0;
}
int link(const char* existing, const char* new_name) {
  if (!CreateHardLinkW(to_windows_path(new_name).c_str(), to_windows_path(existing).c_str(),
                       nullptr))
    return win::fail_from_last_error();
  return 0;
}
int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
ssize readlink(const char*, char*, size_t) {
  errno = EINVAL;
  return -1;
}
int chmod(const char* path, uint32_t mode) {
  return _wchmod(to_windows_path(path).c_str(), (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}
int lchown(const char*, uint32_t, uint32_t) { return 0; }
int mknod(const char*, uint32_t, uint64_t) {
  errno = ENOSYS;
  return -1;
}
int set_times(const char* path, int64_t atime, uint32_t, int64_t mtime, uint32_t, bool) {
  struct __utimbuf64 t;
  t.actime = atime;
  t.modtime = mtime;
  return _wutime64(to_windows_path(path).c_str(), &t);
}
int mkstemp(char* templ, uint32_t mode) {
  size_t n = std::strlen(templ);
  if (n < 6 || std::strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned long long v = GetTickCount64() ^ ((unsigned long long)GetCurrentProcessId() << 20) ^
                           ((unsigned long long)attempt * 7919u);
    for (int i = 0; i < 6; i++) {
      templ[n - 6 + i] = letters[v % 62];
      v /= 62;
    }
    int fd = open(templ, OPEN_RDWR | OPEN_CREATE | OPEN_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

char* getcwd(char* buf, size_t size) {
  wchar_t w[32768];
  DWORD n = GetCurrentDirectoryW(32768, w);
  if (n == 0 || n >= 32768) {
    win::fail_from_last_error();
    return nullptr;
  }
  std::string p = win::to_posix_path(w);
  if (p.size() + 1 > size) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}
int chdir(const char* path) {
  if (!SetCurrentDirectoryW(to_windows_path(path).c_str())) return win::fail_from_last_error();
  return 0;
}

struct dir_stream {
  HANDLE h;
  WIN32_FIND_DATAW data;
  bool have;
  std::string name;
};
dir_stream* opendir(const char* path) {
  std::wstring w = to_windows_path(path);
  if (!w.empty() && w.back() != L'\\') w += L'\\';
  w += L'*';
  auto* d = new dir_stream;
  d->h = FindFirstFileW(w.c_str(), &d->data);
  if (d->h == INVALID_HANDLE_VALUE) {
    win::fail_from_last_error();
    delete d;
    return nullptr;
  }
  d->have = true;
  return d;
}
const char* readdir(dir_stream* d) {
  while (d->have) {
    d->name = win::wide_to_utf8(d->data.cFileName);
    d->have = FindNextFileW(d->h, &d->data) != 0;
    if (d->name == "." || d->name == ".." || d->name.empty()) continue;
    return d->name.c_str();
  }
  errno = 0;
  return nullptr;
}
int closedir(dir_stream* d) {
  FindClose(d->h);
  delete d;
  return 0;
}

bool is_a_tty(int fd) { return _isatty(fd) != 0; }

}  // namespace sys
