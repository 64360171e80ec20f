// Temporary files of the receiver and putting a finished file in place:
// naming, exclusive creation, backup, attributes and the atomic rename (with
// a safe copy when the rename would cross devices).
#include "src/delta/xfer.h"

#include <cstdio>
#include <cstring>

#include "platform/sys.h"
#include "src/delta/backup.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// Room for the prefix, base name and suffix of a temporary name, and the
// largest base part kept.
constexpr int TEMP_NAME_ROOM = 1017;
constexpr int TEMP_BASE_ROOM = 247;
constexpr int TEMP_UNIQUE_TRIES = 100;

// temp_name with the temp directory optional: a copy that must end up in the
// destination's own directory is made beside it.
static bool make_temp_name(char* out, const char* name, bool unique, bool use_tmpdir) {
  const char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  int len;
  if (use_tmpdir && settings.tmpdir) {
    len = std::snprintf(out, MAXPATHLEN, "%s/", settings.tmpdir);
  } else {
    len = slash ? (int)(slash + 1 - name) : 0;
    if (len + 1 >= (int)MAXPATHLEN) len = (int)MAXPATHLEN;  // too long: caught below
    else {
      std::memcpy(out, name, (size_t)len);
      out[len++] = '.';
    }
    if (*base == '.') base++;
  }
  if (len < 0) len = (int)MAXPATHLEN;
  int room = TEMP_NAME_ROOM - len;
  if (room < 0) {
    msg_printf(LC_ERROR_XFER, "temporary filename too long: %s\n", name);
    return false;
  }
  if (room > TEMP_BASE_ROOM) room = TEMP_BASE_ROOM;
  if (room == 0) {
    len--;  // the suffix goes over the last byte of the prefix
  } else {
    int keep = (int)std::strlen(base);
    if (keep > room - 1) {
      keep = room - 1;
      // Never end inside a multi-byte sequence.
      if ((unsigned char)base[keep] & 0x80)
        while (keep > 0 && ((unsigned char)base[keep - 1] & 0x80)) keep--;
    }
    if (keep > 0 && base[keep - 1] == '.') keep--;
    std::memcpy(out + len, base, (size_t)keep);
    len += keep;
  }
  if (!unique) {
    std::memcpy(out + len, ".XXXXXX", 8);
    return true;
  }
  static int counter = -1;
  if (counter < 0) {
    counter = sys::getpid();
    if (counter >= 999900) counter = 0;
  }
  for (int i = 0; i < TEMP_UNIQUE_TRIES; i++) {
    std::snprintf(out + len, MAXPATHLEN - (size_t)len, ".%d", counter++);
    sys::file_stat st;
    if (sys::lstat(out, &st) < 0 && errno == ENOENT) return true;
  }
  return false;
}

bool temp_name(char* out, const char* name, bool unique) {
  return make_temp_name(out, name, unique, true);
}

int open_temp(char* out, const char* name, const file_entry* entry) {
  if (!temp_name(out, name, false)) return -1;
  uint32_t mode = (entry->mode & 0700) | 0200;
  if (settings.am_root < 0) mode |= 0400;
  int fd = do_mkstemp(out, mode);
  if (fd < 0) msg_oserror(LC_ERROR_XFER, errno, "mkstemp %s failed", full_fname(out));
  return fd;
}

static int attr_flags_for(bool may_set_times) {
  return may_set_times ? ATTR_EXACT_TIMES : ATTR_SKIP_MTIME | ATTR_SKIP_ATIME | ATTR_SKIP_CRTIME;
}

// Renames, moving a busy executable aside; -1 with errno on failure.
static int rename_into_place(const char* from, const char* to) {
  for (int attempt = 0; attempt < 4; attempt++) {
    if (do_rename(from, to) == 0) return 0;
    if (errno != ETXTBSY || unlink_retrying(to) < 0) return -1;
  }
  return -1;
}

// The rename crossed devices: copy the data to a new file in the target's own
// directory (the partial name when there is one), give it its attributes and
// rename it over the target. The old target stays whole until that rename.
static bool finish_across_devices(const char* name, const char* tmp, const char* basis_name,
                                  const char* partial_name, file_entry* entry,
                                  bool may_set_times) {
  char copy[MAXPATHLEN];
  if (partial_name) {
    if (!prepare_partial_dir(partial_name, true)) {
      msg_oserror(LC_ERROR_XFER, errno, "copy %s -> \"%s\"", full_fname(tmp), name);
      do_unlink(tmp);
      return false;
    }
    std::snprintf(copy, sizeof copy, "%s", partial_name);
    // copy_file makes its own temporary beside the partial name.
    if (copy_file(tmp, copy, -1, entry->mode) < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "copy %s -> \"%s\"", full_fname(tmp), name);
      do_unlink(tmp);
      return false;
    }
  } else {
    if (!make_temp_name(copy, name, false, false)) {
      do_unlink(tmp);
      return false;
    }
    int fd = do_mkstemp(copy, (entry->mode & 0700) | 0200);
    if (fd < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "copy %s -> \"%s\"", full_fname(tmp), name);
      do_unlink(tmp);
      return false;
    }
    int r = copy_file(tmp, copy, fd, entry->mode);
    if (sys::close(fd) < 0 && r == 0) {
      msg_oserror(LC_ERROR_XFER, errno, "close failed on %s", full_fname(copy));
      r = -1;
    }
    if (r < 0) {
      msg_oserror(LC_ERROR_XFER, errno, "copy %s -> \"%s\"", full_fname(tmp), name);
      do_unlink(copy);
      do_unlink(tmp);
      return false;
    }
  }
  do_unlink(tmp);
  apply_attrs(copy, entry, nullptr, basis_name, attr_flags_for(may_set_times));
  if (rename_into_place(copy, name) < 0) {
    msg_oserror(LC_ERROR_XFER, errno, "rename %s -> \"%s\"", full_fname(copy), name);
    if (!partial_name) do_unlink(copy);
    return false;
  }
  if (partial_name) prepare_partial_dir(partial_name, false);
  return true;
}

bool finish_file(const char* name, const char* tmp, const char* basis_name,
                 const char* partial_name, file_entry* entry, bool may_set_times,
                 bool replaces_destination, bool attrs_set) {
  if (partial_name && *partial_name == '/') partial_name = nullptr;
  if (settings.inplace) {
    if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "finishing %s\n", name);
    apply_attrs(name, entry, nullptr, basis_name, attr_flags_for(may_set_times));
    return true;
  }

  char backup_name[MAXPATHLEN];
  if (backups_in_force() > 0 && replaces_destination) {
    int r = make_backup(name, false);
    if (r == 0) exit_cleanup(EXIT_FILE_IO);
    if ((r == 1 || r == 2) && basis_name && std::strcmp(basis_name, name) == 0 &&
        backup_path_for(name, backup_name))
      basis_name = backup_name;
  }

  if (!attrs_set) apply_attrs(tmp, entry, nullptr, basis_name, attr_flags_for(may_set_times));
  if (debug_gte(DEBUG_RECV, 1)) msg_printf(LC_INFO, "renaming %s to %s\n", tmp, name);
  if (rename_into_place(tmp, name) == 0) return true;
  if (errno == EXDEV)
    return finish_across_devices(name, tmp, basis_name, partial_name, entry, may_set_times);
  msg_oserror(LC_ERROR_XFER, errno, "rename %s -> \"%s\"", full_fname(tmp), name);
  if (!partial_name || rename_into_place(tmp, partial_name) < 0) do_unlink(tmp);
  return false;
}
