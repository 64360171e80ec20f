// POSIX file and directory calls on Windows by wide-character path: path
// translation against the tracked current directory, stat with modes from
// attributes and access lists, links, times, renames and directory listing.
#include "platform/windows/win_support.h"
#include "platform/windows/stat_cache.h"
#include "platform/common/win_names.h"
#include "platform/common/win_stat.h"
#include "platform/sys.h"

#include <aclapi.h>
#include <winioctl.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace sys {

namespace win {

// ---- current directory and translation ------------------------------------------

struct cwd_state {
  // The tracked current directory in the form tidy_dir leaves it. windows_path resolves relative
  // names against this value, not against the process directory.
  std::wstring dir;
  // Stays false until current_dir first asks the system or set_current_dir stores a value; after
  // that the process directory is never read again.
  bool known = false;
};
// One instance for the whole process, read and written with no lock.
static cwd_state cwd;

static std::wstring tidy_dir(std::wstring d) {
  if (d.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    d = L"\\\\" + d.substr(8);
  else if (d.compare(0, 4, L"\\\\?\\") == 0)
    d = d.substr(4);
  while (d.size() > 1 && d.back() == L'\\' && !(d.size() == 3 && d[1] == L':')) d.pop_back();
  // A bare "C:" would name that drive's own current directory rather than its root, so the
  // backslash is put back.
  if (d.size() == 2 && d[1] == L':') d += L'\\';
  return d;
}

const std::wstring& current_dir() {
  if (!cwd.known) {
    wchar_t buf[32768];
    // GetCurrentDirectoryW returns the length without the terminator on success, or the size it
    // needs when the buffer is too small. So 0 and any n of 32768 or more both count as failure
    // and fall back to C:\.
    DWORD n = GetCurrentDirectoryW(32768, buf);
    cwd.dir = (n && n < 32768) ? tidy_dir(std::wstring(buf, n)) : L"C:\\";
    cwd.known = true;
  }
  return cwd.dir;
}

// Updates only the tracked directory; chdir is the caller that also moves the process directory.
void set_current_dir(const std::wstring& dir) {
  cwd.dir = tidy_dir(dir);
  cwd.known = true;
}

// Converts a POSIX path to Windows form, relative to current_dir, by way of UTF-16 for the names::
// helpers. A nonzero result from the converter becomes errno and -1, and *out is left untouched.
int windows_path(const char* path, std::wstring* out) {
  const std::wstring& d = current_dir();
  std::u16string u;
  int e = names::to_windows_path(path, std::u16string(d.begin(), d.end()), &u);
  if (e) {
    errno = e;
    return -1;
  }
  out->assign(u.begin(), u.end());
  return 0;
}

// The input must be NUL-terminated, since its length comes from wcslen.
std::string to_posix_path(const wchar_t* path) {
  std::u16string u(path, path + wcslen(path));
  std::string s;
  names::to_posix_path(u, &s);
  return s;
}

// Widening copy one element at a time. It keeps every value because wchar_t is 16 bits on Windows.
static std::u16string u16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

// ---- access lists ------------------------------------------------------------------

// Which identities the current user belongs to, remembered for 32 of them.
struct membership_cache {
  // Held shared for lookups and exclusive for appends, so concurrent stat calls can read the rows
  // together.
  SRWLOCK lock = SRWLOCK_INIT;
  // The SID bytes are copied because the PSID passed in points into a security descriptor that is
  // freed after use.
  struct row {
    std::vector<BYTE> sid;
    bool member;
  };
  // Rows are never removed or refreshed, so an answer stays cached for the life of the process.
  std::vector<row> rows;
};
static membership_cache members;

// Matches SIDs byte for byte under the shared lock. On a miss it asks CheckTokenMembership with a
// null token, meaning the calling thread's token, and stores the answer. A failed check counts as
// not a member. Two threads that miss together may both append the same SID; lookups return the
// first row.
static bool is_member(PSID sid) {
  DWORD len = GetLengthSid(sid);
  AcquireSRWLockShared(&members.lock);
  for (const auto& r : members.rows)
    if (r.sid.size() == len && std::memcmp(r.sid.data(), sid, len) == 0) {
      bool m = r.member;
      ReleaseSRWLockShared(&members.lock);
      return m;
    }
  ReleaseSRWLockShared(&members.lock);
  BOOL m = FALSE;
  if (!CheckTokenMembership(nullptr, sid, &m)) m = FALSE;
  AcquireSRWLockExclusive(&members.lock);
  // Once 32 rows exist, new SIDs are not stored: the answer is still correct, but it is asked of
  // the system on every call.
  if (members.rows.size() < 32)
    members.rows.push_back({std::vector<BYTE>((BYTE*)sid, (BYTE*)sid + len), m != FALSE});
  ReleaseSRWLockExclusive(&members.lock);
  return m != FALSE;
}

// Builds the well-known SID in a stack buffer on each call. If the type cannot be built without a
// domain, the result is no match.
static bool well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD len = sizeof buf;
  if (!CreateWellKnownSid(type, nullptr, buf, &len)) return false;
  return EqualSid(sid, buf) != FALSE;
}

// Collapses an access mask to the 4/2/1 bits, and GENERIC_ALL sets all three. Example:
// FILE_READ_DATA|FILE_EXECUTE gives 5. Because FILE_READ_DATA equals FILE_LIST_DIRECTORY and
// FILE_EXECUTE equals FILE_TRAVERSE, directory entries map the same way.
static uint32_t rights_to_rwx(ACCESS_MASK m) {
  uint32_t r = 0;
  if (m & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) r |= 4;
  if (m & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) r |= 2;
  if (m & (GENERIC_EXECUTE | GENERIC_ALL | FILE_EXECUTE)) r |= 1;
  return r;
}

// Identities that stand for users at large: an entry for one of them lets
// in people the owner never named.
static bool broad_identity(PSID sid) {
  static const WELL_KNOWN_SID_TYPE broad[] = {
      WinWorldSid,       WinAuthenticatedUserSid, WinBuiltinUsersSid,  WinBuiltinGuestsSid,
      WinAnonymousSid,   WinInteractiveSid,       WinNetworkSid,       WinBatchSid,
      WinServiceSid,     WinLocalSid,             WinRemoteLogonIdSid, WinThisOrganizationSid,
      WinDialupSid,
  };
  // Well-known types are compared directly; none of them depends on a domain.
  for (WELL_KNOWN_SID_TYPE t : broad)
    if (IsWellKnownSid(sid, t)) return true;
  // A domain's "Domain Users" and "Domain Guests" (and its guest account)
  // under any domain: NT authority, 21, ..., relative id 513, 514 or 501.
  static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID_IDENTIFIER_AUTHORITY auth = GetSidIdentifierAuthority(sid);
  // The last sub-authority is the relative id. Requiring n >= 2 keeps it from being the
  // SECURITY_NT_NON_UNIQUE sub-authority that is tested first.
  UCHAR n = *GetSidSubAuthorityCount(sid);
  if (auth && std::memcmp(auth, &nt, sizeof nt) == 0 && n >= 2 &&
      *GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE) {
    DWORD rid = *GetSidSubAuthority(sid, n - 1);
    return rid == DOMAIN_GROUP_RID_USERS || rid == DOMAIN_GROUP_RID_GUESTS ||
           rid == DOMAIN_USER_RID_GUEST;
  }
  return false;
}

// The handle's access list as classified entries (*have_list false: the
// object has none); false with errno set when it cannot be read. With
// broad, entries are also marked for broad identities.
static bool acl_of_handle(HANDLE h, bool broad, std::vector<winstat::acl_entry>* entries,
                          bool* have_list) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner is fetched along with the list so entries can be matched against it. owner and dacl
  // point into sd, which is freed at the end, so nothing may keep them after return.
  DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) {
    errno = map_system_error(r);
    return false;
  }
  entries->clear();
  *have_list = dacl != nullptr;
  // A null list leaves have_list false and no entries, and winstat decides what that means. A
  // present but empty list gives have_list true with no entries.
  if (dacl) {
    for (DWORD i = 0; i < dacl->AceCount; i++) {
      ACE_HEADER* ace;
      // An entry that cannot be read is skipped rather than failing the whole read.
      if (!GetAce(dacl, i, (void**)&ace)) continue;
      // Only plain allow and deny entries are classified; object, callback and audit entries are
      // dropped.
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE) continue;
      // Both ACE kinds share the layout of ACCESS_ALLOWED_ACE.
      auto* a = (ACCESS_ALLOWED_ACE*)ace;
      PSID sid = (PSID)&a->SidStart;
      winstat::acl_entry e;
      e.deny = ace->AceType == ACCESS_DENIED_ACE_TYPE;
      e.inherit_only = (ace->AceFlags & INHERIT_ONLY_ACE) != 0;
      e.rwx = rights_to_rwx(a->Mask);
      // The first test that matches wins. So an entry whose SID equals the owner is classed OWNER
      // even when it is also Everyone.
      if (well_known(sid, WinNullSid))
        e.who = winstat::ACL_WHO_NULL;
      else if (owner && EqualSid(sid, owner))
        e.who = winstat::ACL_WHO_OWNER;
      else if (well_known(sid, WinWorldSid))
        e.who = winstat::ACL_WHO_WORLD;
      else
        e.who = winstat::ACL_WHO_OTHER;
      // In broad mode only Everyone and the broad_identity set are marked, and membership is never
      // asked. Otherwise membership is asked only for named entries that apply to this object
      // itself; null, Everyone and inherit-only entries keep member at its default.
      if (broad) {
        e.broad = e.who == winstat::ACL_WHO_WORLD || (e.who == winstat::ACL_WHO_OTHER &&
                                                      broad_identity(sid));
      } else if (e.who != winstat::ACL_WHO_NULL && e.who != winstat::ACL_WHO_WORLD &&
                 !e.inherit_only) {
        e.member = is_member(sid);
      }
      entries->push_back(e);
    }
  }
  LocalFree(sd);
  return true;
}

// Permission bits from the handle's access list; false when it cannot be read.
static bool perms_from_handle(HANDLE h, bool dir, bool read_only, uint32_t* perms) {
  // winstat turns the classified entries into 0777 bits, with dir and read_only passed through for
  // it to combine.
  std::vector<winstat::acl_entry> entries;
  bool have_list = false;
  if (!acl_of_handle(h, false, &entries, &have_list)) return false;
  *perms = winstat::perms_from_acl(have_list, entries, dir, read_only);
  return true;
}

// ---- stat ----------------------------------------------------------------------------

static uint64_t ft64(const FILETIME& f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

// Windows keeps no inode change time, so ctime copies mtime. The creation time goes to crtime, and
// its nanoseconds are dropped.
static void set_times_from(file_stat* st, const FILETIME& ctime, const FILETIME& atime,
                           const FILETIME& mtime) {
  winstat::filetime_to_unix(ft64(atime), &st->atime, &st->atime_ns);
  winstat::filetime_to_unix(ft64(mtime), &st->mtime, &st->mtime_ns);
  st->ctime = st->mtime;
  st->ctime_ns = st->mtime_ns;
  uint32_t ns;
  winstat::filetime_to_unix(ft64(ctime), &st->crtime, &ns);
}

constexpr DWORD TAG_LX_SYMLINK = 0xA000001D;

// Junctions (mount points) count as links too, so lstat reports them as IFLNK and readlink decodes
// them.
static bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == TAG_LX_SYMLINK;
}

// Reads a symlink file's target (POSIX form); false when the file is none.
static bool read_symlink_file(const std::wstring& wpath, std::string* target) {
  // Opens the file itself, not what it points to. All three share modes are granted so that other
  // open handles do not block the check.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = false;
  // Cheap tests come before any read: the system attribute, not a directory, and 10 to 4096 bytes.
  // These bounds match what write_symlink_file produces: the ten-character "!<symlink>" header
  // plus the target, capped at 4096 bytes in all.
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nFileSizeHigh == 0 &&
      info.nFileSizeLow >= 10 && info.nFileSizeLow <= 4096) {
    std::string bytes(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (ReadFile(h, bytes.data(), info.nFileSizeLow, &got, nullptr)) {
      bytes.resize(got);
      std::u16string t16;
      bool wide;
      // The parser yields either the POSIX target directly or, when wide is set, a UTF-16 target
      // still in Windows form that needs converting.
      if (winstat::parse_symlink_file(bytes, &t16, target, &wide)) {
        ok = true;
        if (wide) ok = names::link_target_from_windows(t16, target) == 0;
      }
    }
  }
  CloseHandle(h);
  return ok;
}

// Declared ahead because stat_handle calls it before its definition.
static int read_reparse_target(HANDLE h, std::string* target);

// Fallback for a file that cannot be opened: a directory search reads the entry from its parent,
// so a locked or denied file still gets a type, size and times. With no handle there is no volume
// or file index, so dev and ino stay 0 and nlink is 1.
static int stat_by_search(const std::wstring& wpath, file_stat* st) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(wpath.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return fail_from_last_error();
  FindClose(f);
  *st = file_stat{};
  bool dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  st->mode = winstat::mode_from_attributes(dir, fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY,
                                           u16(wpath));
  st->nlink = 1;
  st->uid = st->gid = 1000;
  // Directories report size 0.
  st->size = dir ? 0 : (int64_t)(((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow);
  // Blocks are counted in 512-byte units, rounded up; for example 1000 bytes gives 2.
  st->blocks = (st->size + 511) / 512;
  set_times_from(st, fd.ftCreationTime, fd.ftLastAccessTime, fd.ftLastWriteTime);
  return 0;
}

// have_control means the handle was opened with READ_CONTROL. Only then is the access list read,
// and if that read fails the attribute-based bits are kept without an error.
static int stat_handle(HANDLE h, const std::wstring& name, bool have_control, bool nofollow,
                       file_stat* st) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return fail_from_last_error();
  *st = file_stat{};
  bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  bool ro = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  st->mode = winstat::mode_from_attributes(dir, ro, u16(name));
  uint32_t perms;
  // Replaces only the permission bits and keeps the file type from mode_from_attributes.
  if (have_control && perms_from_handle(h, dir, ro, &perms)) st->mode = (st->mode & ~0777u) | perms;
  st->dev = info.dwVolumeSerialNumber;
  // The two index halves join into 64 bits with bit 63 cleared, so ino never exceeds 2^63-1.
  st->ino = (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) & ~(1ULL << 63);
  st->nlink = info.nNumberOfLinks;
  st->uid = st->gid = 1000;
  st->size = dir ? 0 : (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
  st->blocks = (st->size + 511) / 512;
  set_times_from(st, info.ftCreationTime, info.ftLastAccessTime, info.ftLastWriteTime);
  // stat, which follows links, stops here; only the no-follow path goes on to check whether the
  // object is itself a link.
  if (!nofollow) return 0;
  // A reparse point with a link tag is reported as IFLNK 0777, sized by the target's length as
  // POSIX lstat does. A target that cannot be read gives size 0.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        is_link_tag(tag.ReparseTag)) {
      std::string target;
      st->mode = IFLNK | 0777;
      st->size = read_reparse_target(h, &target) == 0 ? (int64_t)target.size() : 0;
      st->blocks = 0;
    }
  } else if (!dir && (info.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) && st->size >= 10 &&
             st->size <= 4096) {
    // Not a reparse point: a small system file may be a symlink file. The size bounds repeat
    // read_symlink_file's own, so most files skip the second open.
    std::string target;
    if (read_symlink_file(name, &target)) {
      st->mode = IFLNK | 0777;
      st->size = (int64_t)target.size();
    }
  }
  return 0;
}

// FILE_FLAG_BACKUP_SEMANTICS lets directories open, and with nofollow FILE_FLAG_OPEN_REPARSE_POINT
// opens the link itself. If READ_CONTROL is denied, the open is retried without it and the
// access-list bits are lost. If even that is denied, or the file is locked, stat_by_search is
// used.
int stat_wide(const std::wstring& wpath, bool nofollow, file_stat* st) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (nofollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool control = true;
  HANDLE h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, share, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    control = false;
    h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags,
                    nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) return stat_by_search(wpath, st);
    errno = map_system_error(e);
    return -1;
  }
  int r = stat_handle(h, wpath, control, nofollow, st);
  // errno is saved around CloseHandle so the close cannot change what stat_handle reported.
  int e = errno;
  CloseHandle(h);
  errno = e;
  return r;
}

// ---- reparse points -------------------------------------------------------------------

// The layout the reparse-data query returns (not in the user-mode headers).
struct reparse_buffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  // The union starts right after the 8-byte header. path and target are variable-length tails
  // declared with one element, and the offsets count bytes from the start of path.
  union {
    struct {
      WORD sub_offset, sub_length, print_offset, print_length;
      ULONG flags;
      WCHAR path[1];
    } symlink;
    struct {
      WORD sub_offset, sub_length, print_offset, print_length;
      WCHAR path[1];
    } mount;
    struct {
      DWORD version;
      char target[1];
    } lx;
  };
};

// Uses a fixed 16384-byte buffer, and an ioctl failure becomes errno through the system table.
// Returns 0 with the POSIX-form target, or -1.
static int read_reparse_target(HANDLE h, std::string* target) {
  std::vector<char> buf(16384);
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), (DWORD)buf.size(), &got,
                       nullptr))
    return fail_from_last_error();
  auto* r = (reparse_buffer*)buf.data();
  // Turns a byte offset and byte length, relative to the path array, into a wide string; for
  // example 12 bytes give 6 characters. A range past the got bytes returns an empty string.
  auto slice = [&](const WCHAR* base, WORD off, WORD len) {
    size_t start = (size_t)((const char*)base - buf.data()) + off;
    if (start + len > got) return std::wstring();
    return std::wstring((const wchar_t*)(buf.data() + start), len / sizeof(WCHAR));
  };
  if (r->tag == IO_REPARSE_TAG_SYMLINK) {
    std::wstring t = slice(r->symlink.path, r->symlink.sub_offset, r->symlink.sub_length);
    // Falls back to the print name when the substitute name is empty or out of range.
    if (t.empty()) t = slice(r->symlink.path, r->symlink.print_offset, r->symlink.print_length);
    // Bit 1 of flags is SYMLINK_FLAG_RELATIVE in the Windows reparse format. Relative targets go
    // through the link-target rule; absolute ones go through to_posix_path.
    if (r->symlink.flags & 1) return names::link_target_from_windows(u16(t), target) ? -1 : 0;
    *target = to_posix_path(t.c_str());
    return 0;
  }
  if (r->tag == IO_REPARSE_TAG_MOUNT_POINT) {
    *target = to_posix_path(slice(r->mount.path, r->mount.sub_offset, r->mount.sub_length).c_str());
    return 0;
  }
  // data_length counts the 4-byte version plus the target, and the result is clipped to what the
  // ioctl returned; for example data_length 12 gives an 8-byte target. The target is not
  // NUL-terminated, so it is copied by length.
  if (r->tag == TAG_LX_SYMLINK) {
    size_t head = offsetof(reparse_buffer, lx.target);
    size_t len = r->data_length >= 4 ? r->data_length - 4 : 0;
    if (head + len > got) len = got > head ? got - head : 0;
    target->assign(r->lx.target, len);
    return 0;
  }
  // Any other tag is not a link and gets EINVAL, which is what readlink reports for a non-link.
  errno = EINVAL;
  return -1;
}

// Optionally hands back the raw attributes, which are INVALID_FILE_ATTRIBUTES when the query
// fails, so a caller can both test them and keep them.
static bool has_attr(const std::wstring& w, DWORD attr, DWORD* all = nullptr) {
  DWORD a = GetFileAttributesW(w.c_str());
  if (all) *all = a;
  return a != INVALID_FILE_ATTRIBUTES && (a & attr);
}

}  // namespace win

using namespace win;

// ---- descriptors on files -----------------------------------------------------------------

int open(const char* path, unsigned flags, uint32_t mode) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  // The same request is built twice: as Windows rights for CreateFileW and as CRT flags for
  // _open_osfhandle.
  DWORD access = 0;
  int crt = _O_BINARY | _O_NOINHERIT;
  switch (flags & OPEN_ACCMODE) {
    case OPEN_WRITE: access = GENERIC_WRITE; crt |= _O_WRONLY; break;
    case OPEN_RDWR: access = GENERIC_READ | GENERIC_WRITE; crt |= _O_RDWR; break;
    default: access = GENERIC_READ; crt |= _O_RDONLY; break;
  }
  // With append, the handle gets FILE_APPEND_DATA instead of GENERIC_WRITE, so writes land at the
  // end at the system level. Read access survives for read-write opens.
  if (flags & OPEN_APPEND) {
    access = (access & GENERIC_READ) | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
    crt |= _O_APPEND;
  }
  // Example of the choice below: create with truncate on a missing file gives CREATE_ALWAYS, which
  // makes the file; truncate without create gives TRUNCATE_EXISTING, which fails on a missing
  // file.
  DWORD disp;
  bool creating = flags & OPEN_CREATE;
  if (creating && (flags & OPEN_EXCL))
    disp = CREATE_NEW;
  else if (creating && (flags & OPEN_TRUNC))
    disp = CREATE_ALWAYS;
  else if (creating)
    disp = OPEN_ALWAYS;
  else if (flags & OPEN_TRUNC)
    disp = TRUNCATE_EXISTING;
  else
    disp = OPEN_EXISTING;
  // Truncate or append on a read-only-mode open still counts as writing. The stat cache is dropped
  // before the change so that later lstat calls do not return stale sizes or times.
  bool writing = (flags & OPEN_ACCMODE) != OPEN_READ || (flags & (OPEN_TRUNC | OPEN_APPEND));
  if (writing || creating) stat_cache_discard();
  DWORD attrs_now;
  // Directories are checked up front so that writing to one reports EISDIR. attrs_now is kept for
  // the read-only retry below.
  bool is_dir = has_attr(w, FILE_ATTRIBUTE_DIRECTORY, &attrs_now);
  if (is_dir && writing) {
    errno = EISDIR;
    return -1;
  }
  if (is_dir && creating && (flags & OPEN_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // A file created without the owner write bit gets the read-only attribute.
  DWORD attr = (creating && !(mode & 0200)) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  DWORD fl = attr | (is_dir ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = INVALID_HANDLE_VALUE;
  // If the handle with the extra right cannot be had, the plain open below runs instead, so this
  // flag never makes open fail.
  if (flags & OPEN_NOATIME) {
    // Setting the access time to all ones stops updates through this handle;
    // that needs the right to write attributes, which a reader may lack.
    h = CreateFileW(w.c_str(), access | FILE_WRITE_ATTRIBUTES, share, nullptr, disp, fl, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FILETIME keep = {0xFFFFFFFF, 0xFFFFFFFF};
      SetFileTime(h, nullptr, &keep, nullptr);
    }
  }
  if (h == INVALID_HANDLE_VALUE) h = CreateFileW(w.c_str(), access, share, nullptr, disp, fl, nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // Read-only, hidden or system attributes make replace and truncate fail with access denied. The
  // attributes are cleared and the open retried; if the retry also fails, the old attributes are
  // restored.
  if (h == INVALID_HANDLE_VALUE && e == ERROR_ACCESS_DENIED &&
      (disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING) && attrs_now != INVALID_FILE_ATTRIBUTES &&
      (attrs_now & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
    // Truncating or replacing a read-only file: its attributes go first.
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    h = CreateFileW(w.c_str(), access, share, nullptr, disp, fl, nullptr);
    e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE) SetFileAttributesW(w.c_str(), attrs_now);
  }
  // An already-exists error gives EEXIST for an exclusive create and EACCES otherwise.
  if (h == INVALID_HANDLE_VALUE) {
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
      errno = (flags & OPEN_EXCL) ? EEXIST : EACCES;
    else
      errno = map_system_error(e);
    return -1;
  }
  bool disk = GetFileType(h) == FILE_TYPE_DISK;
  // On success the descriptor owns h, and closing the fd closes it. The binary and no-inherit bits
  // are masked out here, and binary mode is set just after. On failure the handle is still this
  // code's to close.
  int fd = _open_osfhandle((intptr_t)h, crt & ~(_O_BINARY | _O_NOINHERIT));
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  _setmode(fd, _O_BINARY);
  // Pipes and devices are recorded through note_side_open.
  if (!disk) note_side_open(fd);
  return fd;
}

// Sockets get a made-up IFSOCK 0600 record. Disk files are read through their handle. Other types
// become IFCHR or IFIFO with 0600.
int fstat(int fd, file_stat* st) {
  if (socket_of(fd) != INVALID_SOCKET) {
    *st = file_stat{};
    st->mode = IFSOCK | 0600;
    st->nlink = 1;
    st->uid = st->gid = 1000;
    return 0;
  }
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK) {
    wchar_t name[32768];
    DWORD n = GetFinalPathNameByHandleW(h, name, 32768, 0);
    std::wstring nm = (n && n < 32768) ? std::wstring(name, n) : std::wstring();
    return stat_handle(h, nm, true, false, st);
  }
  *st = file_stat{};
  st->mode = (type == FILE_TYPE_CHAR ? IFCHR : IFIFO) | 0600;
  st->nlink = 1;
  st->uid = st->gid = 1000;
  return 0;
}

// Follows links and bypasses the stat cache.
int stat(const char* path, file_stat* st) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  return stat_wide(w, false, st);
}

// Any cache result other than STAT_CACHE_MISS, including an error, is returned as it stands.
int lstat(const char* path, file_stat* st) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  int r = stat_cache_lookup(w, st);
  if (r != STAT_CACHE_MISS) return r;
  return stat_wide(w, true, st);
}

// Windows has no read permission bit: a name whose attributes can be
// fetched counts as readable.
int access_readable(const char* path) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    errno = map_system_error(GetLastError());
    return -1;
  }
  return 0;
}

// The cache is dropped first. _chsize_s sets errno itself when it fails.
int ftruncate(int fd, int64_t len) {
  stat_cache_discard();
  return _chsize_s(fd, len) == 0 ? 0 : -1;
}
int fsync(int fd) { return _commit(fd); }
// The descriptor table has no record locks; callers are told the region is
// theirs, which the daemon's connection limit documents as "no limit".
int lock_region(int fd, int64_t offset, int64_t len) {
  // Negative values are refused before they are split. FAIL_IMMEDIATELY means a region that is
  // already held returns at once instead of waiting.
  if (fd < 0 || offset < 0 || len < 0) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at = {};
  // Offsets and lengths are split into 32-bit halves; for example 2^32+5 gives Offset 5 and
  // OffsetHigh 1.
  at.Offset = (DWORD)offset;
  at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
  // Held until the handle closes, which at the latest is the process's end.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, (DWORD)len,
                 (DWORD)((uint64_t)len >> 32), &at))
    return 0;
  // A held region reports EAGAIN, as a non-blocking fcntl lock does.
  DWORD e = GetLastError();
  errno = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EAGAIN : map_system_error(e);
  return -1;
}

int64_t marker_lock_offset() { return (int64_t)1 << 62; }

// ---- changing the tree ------------------------------------------------------------------

int unlink(const char* path) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  stat_cache_discard();
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_from_last_error();
  // Directories are refused with EISDIR unless they are reparse points, such as directory links or
  // junctions. RemoveDirectoryW removes those without touching their target.
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      errno = EISDIR;
      return -1;
    }
    return RemoveDirectoryW(w.c_str()) ? 0 : fail_from_last_error();
  }
  if (DeleteFileW(w.c_str())) return 0;
  DWORD e = GetLastError();
  // For a read-only file, the bit is cleared and the delete retried; if it still fails, the old
  // attributes are restored.
  if (e == ERROR_ACCESS_DENIED && (a & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(w.c_str(), a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(w.c_str())) return 0;
    e = GetLastError();
    SetFileAttributesW(w.c_str(), a);
  }
  errno = map_system_error(e);
  return -1;
}

int rmdir(const char* path) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  stat_cache_discard();
  if (RemoveDirectoryW(w.c_str())) return 0;
  DWORD e = GetLastError();
  // The attributes are read only after the failure, and e already holds the error that needs
  // mapping.
  DWORD a = GetFileAttributesW(w.c_str());
  if (e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(w.c_str(), a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    if (RemoveDirectoryW(w.c_str())) return 0;
    e = GetLastError();
    SetFileAttributesW(w.c_str(), a);
  }
  // ERROR_DIRECTORY means the name is not a directory.
  if (e == ERROR_DIRECTORY) {
    errno = ENOTDIR;
    return -1;
  }
  errno = map_system_error(e);
  return -1;
}

// The mode is ignored, so the new directory gets whatever the parent passes down.
int mkdir(const char* path, uint32_t) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  stat_cache_discard();
  return CreateDirectoryW(w.c_str(), nullptr) ? 0 : fail_from_last_error();
}

int rename(const char* from, const char* to) {
  std::wstring f, t;
  if (windows_path(from, &f) < 0 || windows_path(to, &t) < 0) return -1;
  stat_cache_discard();
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  // The retries below wait 10, 20, 40, 80, 160, 320 and then 640 ms, about 1.27 s in all, before
  // giving up.
  DWORD e = GetLastError();
  // Another process may hold either file open for a moment without sharing
  // deletion (our own other process finishing with a file of the same link
  // group, a virus scanner, an indexer): wait for it a little, as a POSIX
  // rename never fails for that.
  for (DWORD wait = 10; (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) && wait <= 640;
       wait *= 2) {
    // If the target is a directory or has a protective attribute, waiting cannot help, so the loop
    // stops and the code after it deals with the case.
    DWORD ta = GetFileAttributesW(t.c_str());
    if (ta != INVALID_FILE_ATTRIBUTES &&
        (ta & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
               FILE_ATTRIBUTE_SYSTEM)))
      break;  // handled below, not a passing conflict
    Sleep(wait);
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    e = GetLastError();
  }
  DWORD a = GetFileAttributesW(t.c_str());
  // For an existing target there are two remaining cases. An empty directory is removed and the
  // move redone without replace; if that move fails, the directory is created again.
  if ((e == ERROR_ACCESS_DENIED || e == ERROR_ALREADY_EXISTS) && a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      // An empty target directory gives way, as POSIX rename allows.
      if (RemoveDirectoryW(t.c_str())) {
        if (MoveFileExW(f.c_str(), t.c_str(), 0)) return 0;
        e = GetLastError();
        CreateDirectoryW(t.c_str(), nullptr);
      } else {
        e = GetLastError();
      }
    } else if (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
      // Protective attributes are cleared, the move retried, and the attributes restored if it
      // still fails.
      SetFileAttributesW(t.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
      e = GetLastError();
      SetFileAttributesW(t.c_str(), a);
    }
  }
  errno = map_system_error(e);
  return -1;
}

int link(const char* existing, const char* new_name) {
  std::wstring e, n;
  if (windows_path(existing, &e) < 0 || windows_path(new_name, &n) < 0) return -1;
  stat_cache_discard();
  // CreateHardLinkW takes the new name first and the existing file second.
  if (!CreateHardLinkW(n.c_str(), e.c_str(), nullptr)) return fail_from_last_error();
  return 0;
}

// Targets that begin with this prefix are stored as symlink files rather than Windows symbolic
// links.
static const char MUNGE_PREFIX[] = "/korvod-munged/";

// A symlink file: the target kept verbatim and never followed by Windows.
static int write_symlink_file(const std::wstring& link, const char* target) {
  // The content is the "!<symlink>" header, the target and a NUL. The 4096-byte cap matches what
  // read_symlink_file accepts.
  std::string bytes = "!<symlink>";
  bytes += target;
  bytes.push_back('\0');
  if (bytes.size() > 4096) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // CREATE_NEW makes an existing name fail with EEXIST, as symlink requires. The system attribute
  // is what the readers look for.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_SYSTEM,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    errno = (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) ? EEXIST : map_system_error(e);
    return -1;
  }
  DWORD w = 0;
  BOOL ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &w, nullptr);
  CloseHandle(h);
  // A failed or short write deletes the file, so no partial link is left behind.
  if (!ok || w != bytes.size()) {
    DeleteFileW(link.c_str());
    return fail_from_last_error();
  }
  return 0;
}

int symlink(const char* target, const char* link_path) {
  // An empty or null target is refused with ENOENT, as POSIX does.
  if (!target || !*target) {
    errno = ENOENT;
    return -1;
  }
  std::wstring lw;
  if (windows_path(link_path, &lw) < 0) return -1;
  stat_cache_discard();
  if (std::strncmp(target, MUNGE_PREFIX, sizeof MUNGE_PREFIX - 1) == 0)
    return write_symlink_file(lw, target);
  const std::wstring& d = current_dir();
  std::u16string stored;
  // The target is converted to the form Windows stores, relative to the tracked directory.
  int e = names::link_target_to_windows(target, u16(d), &stored);
  if (e) {
    errno = e;
    return -1;
  }
  std::wstring tw(stored.begin(), stored.end());
  std::wstring resolved = tw;
  // A relative target resolves against the link's own directory, not the current one, when
  // deciding whether a directory link is needed. Example: link C:\a\l with target ..\b checks
  // C:\a\..\b.
  if (target[0] != '/') {
    size_t slash = lw.find_last_of(L'\\');
    resolved = (slash == std::wstring::npos ? std::wstring() : lw.substr(0, slash + 1)) + tw;
  }
  DWORD flags = 0x2;  // allow creation without the symbolic-link privilege
  // A Windows link must be marked as a directory link when it is made. A target that is missing
  // makes a file link.
  if (has_attr(resolved, FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (CreateSymbolicLinkW(lw.c_str(), tw.c_str(), flags)) {
    // Some implementations report success without making anything.
    if (GetFileAttributesW(lw.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    errno = EPERM;
    return -1;
  }
  // Missing privilege or no support becomes EPERM, as POSIX reports when a filesystem cannot make
  // links.
  DWORD err = GetLastError();
  errno = (err == ERROR_PRIVILEGE_NOT_HELD || err == ERROR_INVALID_FUNCTION ||
           err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED)
              ? EPERM
              : map_system_error(err);
  return -1;
}

ssize readlink(const char* path, char* buf, size_t size) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  // Opens the link itself, asking only for attributes.
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  std::string target;
  BY_HANDLE_FILE_INFORMATION info;
  int r = -1;
  // A reparse point is decoded from its data. Otherwise the symlink-file check opens the file
  // again by path, and anything else gives EINVAL.
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    r = read_reparse_target(h, &target);
  } else if (read_symlink_file(w, &target)) {
    r = 0;
  } else {
    errno = EINVAL;
  }
  // errno is saved around CloseHandle so the close cannot change the reported error.
  int e = errno;
  CloseHandle(h);
  if (r < 0) {
    errno = e;
    return -1;
  }
  // Copies at most size bytes with no NUL, as POSIX readlink does. Example: a 10-byte target with
  // size 4 returns 4 bytes.
  size_t n = target.size() < size ? target.size() : size;
  std::memcpy(buf, target.data(), n);
  return (ssize)n;
}

// Returns 1 when the access list lets broad identities in, 0 when it does not, and -1 with errno
// on failure; winstat::acl_open_to_others decides.
int file_open_to_others(int fd) {
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE || socket_of(fd) != INVALID_SOCKET) {
    errno = EBADF;
    return -1;
  }
  // Pipes and devices carry no list worth asking; like a socket they are
  // this process's own.
  if (GetFileType(h) != FILE_TYPE_DISK) return 0;
  std::vector<winstat::acl_entry> entries;
  bool have_list = false;
  if (!acl_of_handle(h, true, &entries, &have_list)) return -1;
  return winstat::acl_open_to_others(have_list, entries) ? 1 : 0;
}

// The access rights that stand for the owner's permission bits (0700).
static DWORD owner_rights(uint32_t mode) {
  // Whatever the bits, the owner may still look at, re-permit and remove it.
  DWORD r = READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES |
            FILE_WRITE_ATTRIBUTES | FILE_READ_EA;
  // Example: mode 0600 adds FILE_GENERIC_READ and FILE_GENERIC_WRITE to the fixed rights.
  if (mode & 0400) r |= FILE_GENERIC_READ;
  if (mode & 0200) r |= FILE_GENERIC_WRITE;
  if (mode & 0100) r |= FILE_GENERIC_EXECUTE;
  return r;
}

// The rights of the single owner entry when the list is one this layer made
// owner-only (protected, one allow entry, for the owner); else 0.
static DWORD owner_only_rights(PACL dacl, PSID owner, SECURITY_DESCRIPTOR_CONTROL control) {
  // Recognizes only the shape that set_owner_only writes. Any other list returns 0, which callers
  // read as not made by this layer.
  if (!dacl || !owner || !(control & SE_DACL_PROTECTED) || dacl->AceCount != 1) return 0;
  ACE_HEADER* ace;
  if (!GetAce(dacl, 0, (void**)&ace) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) return 0;
  auto* a = (ACCESS_ALLOWED_ACE*)ace;
  return EqualSid((PSID)&a->SidStart, owner) ? a->Mask : 0;
}

// A mode without group and other bits means nobody but the owner: the file
// gets a protected list (no inherited entries) with one entry, the owner's.
// Other modes undo such a list (and only such a list: one a user set up
// by other means stays), letting the parent's entries apply again. The list
// is written whole with SetFileSecurityW, which (unlike SetSecurityInfo)
// Wine also maps onto the file.
static int set_owner_only(const std::wstring& w, uint32_t mode) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD r = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) {
    errno = map_system_error(r);
    return -1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The control flags show whether the list is protected, which owner_only_rights requires.
  GetSecurityDescriptorControl(sd, &control, &revision);
  int result = 0;
  DWORD current = owner_only_rights(dacl, owner, control);
  // The list is rewritten only when the rights differ, so repeating chmod 600 leaves it alone.
  // Example: 0700 over a list made for 0600 rewrites it with execute added.
  if ((mode & 077) == 0 && owner && current != owner_rights(mode)) {
    // Room for the ACL header and one allow entry holding the owner's SID.
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(owner);
    std::vector<BYTE> buf(size);
    PACL acl = (PACL)buf.data();
    SECURITY_DESCRIPTOR nsd;
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, owner_rights(mode), owner) ||
        !InitializeSecurityDescriptor(&nsd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&nsd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&nsd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !SetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, &nsd))
      result = fail_from_last_error();
  } else if ((mode & 077) != 0 && current) {
    // An empty list written with UNPROTECTED_DACL_SECURITY_INFORMATION leaves no explicit entries,
    // so the inherited ones flow back from the parent.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
      result = fail_from_last_error();
    } else {
      r = SetNamedSecurityInfoW((LPWSTR)w.c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &empty, nullptr);
      if (r != ERROR_SUCCESS) {
        errno = map_system_error(r);
        result = -1;
      }
    }
  }
  LocalFree(sd);
  return result;
}

static int chmod_wide(const std::wstring& w, uint32_t mode) {
  stat_cache_discard();
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_from_last_error();
  // Directories are left unchanged and report success.
  if (a & FILE_ATTRIBUTE_DIRECTORY) return 0;
  // The access list is set first, then the read-only attribute follows the owner write bit.
  if (set_owner_only(w, mode) < 0) return -1;
  DWORD na = (mode & 0200) ? (a & ~(DWORD)FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  // Zero is not accepted as an attribute value. Example: a file whose only attribute is read-only,
  // given mode 0644, ends up with NORMAL.
  if (na == 0) na = FILE_ATTRIBUTE_NORMAL;
  if (na != a && !SetFileAttributesW(w.c_str(), na)) return fail_from_last_error();
  return 0;
}

int chmod(const char* path, uint32_t mode) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  return chmod_wide(w, mode);
}

int fchmod(int fd, uint32_t mode) {
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
    errno = EBADF;
    return -1;
  }
  // If the buffer is too small, the call returns the size it needs and is made again with room for
  // it. The path then goes to chmod_wide by name.
  std::wstring w(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, w.data(), (DWORD)w.size(), 0);
  if (n >= w.size()) {
    w.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, w.data(), (DWORD)w.size(), 0);
  }
  if (n == 0 || n >= w.size()) return fail_from_last_error();
  w.resize(n);
  return chmod_wide(w, mode);
}

// Ownership changes are accepted and ignored, always reporting success.
int lchown(const char*, uint32_t, uint32_t) { return 0; }
int fchown(int, uint32_t, uint32_t) { return 0; }

// Device nodes cannot be made; this always fails with ENOSYS.
int mknod(const char*, uint32_t, uint64_t) {
  errno = ENOSYS;
  return -1;
}

// A null creation time leaves it unchanged.
static BOOL set_handle_times(HANDLE h, int64_t atime, uint32_t atime_ns, int64_t mtime,
                             uint32_t mtime_ns) {
  uint64_t a = winstat::unix_to_filetime(atime, atime_ns);
  uint64_t m = winstat::unix_to_filetime(mtime, mtime_ns);
  FILETIME fa{(DWORD)a, (DWORD)(a >> 32)}, fm{(DWORD)m, (DWORD)(m >> 32)};
  return SetFileTime(h, nullptr, &fa, &fm);
}

int set_times(const char* path, int64_t atime, uint32_t atime_ns, int64_t mtime,
              uint32_t mtime_ns, bool follow) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  stat_cache_discard();
  // SetFileTime needs only FILE_WRITE_ATTRIBUTES. With follow false, the link itself is opened.
  HANDLE h = CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  BOOL ok = set_handle_times(h, atime, atime_ns, mtime, mtime_ns);
  // The error is read before CloseHandle can overwrite it.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    errno = map_system_error(e);
    return -1;
  }
  return 0;
}

int fset_times(int fd, int64_t atime, uint32_t atime_ns, int64_t mtime, uint32_t mtime_ns) {
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  stat_cache_discard();
  if (!set_handle_times(h, atime, atime_ns, mtime, mtime_ns)) return fail_from_last_error();
  return 0;
}

int mkstemp(char* templ, uint32_t mode) {
  size_t n = std::strlen(templ);
  // The template must end in six X characters, which are replaced in place.
  if (n < 6 || std::strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 1000; attempt++) {
    unsigned char r[6];
    if (BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      errno = EIO;
      return -1;
    }
    // Each random byte chooses one of the 62 characters in letters.
    for (int i = 0; i < 6; i++) templ[n - 6 + i] = letters[r[i] % 62];
    // The owner bits are forced on so the new file never gets the read-only attribute. An existing
    // name retries, up to 1000 times; any other error returns at once.
    int fd = open(templ, OPEN_RDWR | OPEN_CREATE | OPEN_EXCL, mode | 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// ---- current directory ------------------------------------------------------------------

char* getcwd(char* buf, size_t size) {
  // Trailing slashes are stripped, but a lone "/" is kept.
  std::string p = to_posix_path(current_dir().c_str());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A null buf gets ERANGE; nothing is allocated. size must leave room for the NUL, so "/a" needs
  // 3.
  if (!buf || p.size() + 1 > size) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}

int realpath(const char* path, std::string* out) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  // Access 0 is enough to ask for the name, and because links are followed the result is the final
  // target's path.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  std::wstring final_path(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final_path.data(), (DWORD)final_path.size(), 0);
  if (n >= final_path.size()) {
    final_path.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, final_path.data(), (DWORD)final_path.size(), 0);
  }
  DWORD err = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= final_path.size()) {
    errno = map_system_error(err);
    return -1;
  }
  final_path.resize(n);
  *out = to_posix_path(final_path.c_str());
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return 0;
}

int chdir(const char* path) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return -1;
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_from_last_error();
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return -1;
  }
  // The long-path prefix is removed so that the tracked directory is in plain form, as tidy_dir
  // would leave it.
  std::wstring plain = w;
  if (plain.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    plain = L"\\\\" + plain.substr(8);
  else if (plain.compare(0, 4, L"\\\\?\\") == 0)
    plain = plain.substr(4);
  // The first call asks for the size, including the terminator; the second returns the length
  // without it.
  DWORD n = GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
  if (!n) return fail_from_last_error();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(plain.c_str(), n, full.data(), nullptr);
  full.resize(n);
  std::wstring tidy = full;
  // A trailing backslash is dropped except on a drive root such as C:\, which has size 3.
  if (tidy.size() > 3 && tidy.back() == L'\\') tidy.pop_back();
  // The process directory is only needed by started programs; very long
  // paths may be beyond it, the tracked one is what the layer uses.
  if (!SetCurrentDirectoryW(tidy.c_str()) && tidy.size() < MAX_PATH) return fail_from_last_error();
  set_current_dir(tidy);
  return 0;
}

// ---- directory listing ----------------------------------------------------------------------

struct dir_stream {
  // Every name is read when the stream opens, so later changes to the directory are not seen.
  std::vector<std::wstring> names;
  // Index of the next name for readdir.
  size_t next = 0;
  // Holds the last name returned; the pointer stays valid until the next readdir or closedir.
  std::string current;
};

dir_stream* opendir(const char* path) {
  std::wstring w;
  if (windows_path(path, &w) < 0) return nullptr;
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    fail_from_last_error();
    return nullptr;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return nullptr;
  }
  auto* d = new dir_stream;
  // A cached listing is used when there is one. Otherwise the directory is listed and the names
  // registered with the cache for later opens.
  if (!stat_cache_listing(w, &d->names)) {
    if (list_directory(w, &d->names) < 0) {
      int e = errno;
      delete d;
      errno = e;
      return nullptr;
    }
    stat_cache_register(w, d->names);
  }
  return d;
}

const char* readdir(dir_stream* d) {
  while (d->next < d->names.size()) {
    const std::wstring& n = d->names[d->next++];
    // The . and .. entries are skipped.
    if (n == L"." || n == L"..") continue;
    std::u16string back = names::map_name_from_windows(u16(n));
    std::string s;
    // Names that fail to convert, or that run past 1040 bytes, are skipped without notice.
    if (!names::utf16_to_utf8(back, &s) || s.size() > 1040) continue;
    d->current = std::move(s);
    return d->current.c_str();
  }
  // errno 0 marks the end of the listing, so callers can tell it from an error.
  errno = 0;
  return nullptr;
}

int closedir(dir_stream* d) {
  delete d;
  return 0;
}
// By path: the listing already filled the attribute cache these read from.
int lstat_in(dir_stream*, const char* path, const char*, file_stat* st) { return lstat(path, st); }
// The stream and name arguments are unused; the lookup is by path.
int stat_in(dir_stream*, const char* path, const char*, file_stat* st) { return stat(path, st); }
ssize readlink_in(dir_stream*, const char* path, const char*, char* buf, size_t size) {
  return readlink(path, buf, size);
}

namespace win {

int list_directory(const std::wstring& dir, std::vector<std::wstring>* out) {
  std::wstring pattern = dir;
  // Builds the pattern dir\*, adding a backslash only when one is missing.
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  // Basic info leaves out short names, and large fetch asks for bigger batches.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  out->clear();
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A directory with no match is success, with an empty list.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return 0;
    errno = map_system_error(e);
    return -1;
  }
  do {
    out->push_back(fd.cFileName);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return 0;
}

}  // namespace win

}  // namespace sys
