// Putting a symlink, hard link, device or special file in place of whatever
// is at the destination: created under a temporary name and renamed over the
// old entry when possible, so the old entry stays until the new one exists.
#include "src/delta/generator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/delta/delete.h"
#include "src/util/fileops.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// Creates the entry itself at path; false after a reported failure.
static bool create_at(const file_entry* entry, const char* path, const char* symlink_target,
                      const char* link_target, uint64_t device_number) {
  if (symlink_target) {
    if (do_symlink(symlink_target, path) == 0) return true;
    msg_oserror(LC_ERROR_XFER, errno, "symlink %s -> \"%s\" failed", full_fname(path),
                symlink_target);
    return false;
  }
  if (link_target) {
    if (do_link(link_target, path) == 0) return true;
    int e = errno;
    std::string from = full_fname(link_target);
    msg_oserror(LC_ERROR_XFER, e, "link %s => %s failed", full_fname(path), from.c_str());
    return false;
  }
  if (do_mknod(path, entry->mode, device_number) == 0) return true;
  if (sys::is_sock(entry->mode) && (errno == ENOSYS || errno == EOPNOTSUPP)) {
    msg_printf(LC_WARNING, "skipping socket (creation unsupported here): %s\n",
               full_fname(path));
    return false;
  }
  msg_oserror(LC_ERROR_XFER, errno, "mknod %s failed", full_fname(path));
  return false;
}

// A free name beside `name` for building the new entry: the directory part,
// ".", the base name without a leading dot (cut so the whole fits, never
// inside a UTF-8 sequence and without a final "."), and "." with a number.
static bool unique_name_beside(char* out, const char* name) {
  const char* slash = std::strrchr(name, '/');
  size_t dir_len = slash ? (size_t)(slash - name + 1) : 0;
  const char* base = slash ? slash + 1 : name;
  if (*base == '.') base++;
  size_t prefix_len = dir_len + 1;
  if (prefix_len > 1017) {
    msg_printf(LC_ERROR_XFER, "temporary filename too long: %s\n", name);
    return false;
  }
  size_t room = 1017 - prefix_len;
  if (room > 247) room = 247;
  size_t keep = std::strlen(base);
  if (room && keep > room - 1) {
    keep = room - 1;
    if ((unsigned char)base[keep] & 0x80)
      while (keep && ((unsigned char)base[keep - 1] & 0x80)) keep--;
  }
  if (!room) keep = 0;
  if (keep && base[keep - 1] == '.') keep--;
  int pid = sys::getpid();
  int num = pid >= 999900 ? 0 : pid;
  for (int tries = 0; tries < 100; tries++, num++) {
    int n = std::snprintf(out, MAXPATHLEN, "%.*s.%.*s.%d", (int)dir_len, name, (int)keep, base,
                          num);
    if (n < 0 || n >= (int)MAXPATHLEN) return false;
    sys::file_stat st;
    if (sys::lstat(out, &st) < 0 && errno == ENOENT) return true;
  }
  return false;
}

int install_entry(const file_entry* entry, const char* name, const char* symlink_target,
                  const char* link_target, uint64_t device_number,
                  const sys::file_stat* existing_stat, int make_way_flags) {
  char tmp[MAXPATHLEN];
  bool use_tmp = false;
  if (make_way_flags && existing_stat) {
    bool is_dir = sys::is_dir(existing_stat->mode);
    if (!is_dir && !settings.tmpdir) use_tmp = unique_name_beside(tmp, name);
    // With --backup, the old entry is saved here once backups exist; until
    // then a temporary name still keeps it until the new one is in place.
    if (!use_tmp) {
      int flags = make_way_flags;
      if (settings.delete_mode || settings.force_delete) flags |= DEL_RECURSE;
      if (delete_item(name, existing_stat->mode, flags) != DR_SUCCESS) return 0;
    }
  }
  const char* path = use_tmp ? tmp : name;
  if (!create_at(entry, path, symlink_target, link_target, device_number)) return 0;
  if (use_tmp && do_rename(tmp, name) < 0) {
    int e = errno;
    std::string from = full_fname(tmp);
    msg_oserror(LC_ERROR_XFER, e, "rename %s -> \"%s\" failed", from.c_str(), name);
    do_unlink(tmp);
    return 0;
  }
  return 1;
}
