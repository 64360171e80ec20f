// The generator's deletion scans: per-directory deletion of extraneous
// entries, the whole-list pass, and the delayed deletions of --delete-delay.
#include "src/delta/delete_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/delta/delete.h"
#include "src/delta/dest_prefetch.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/alloc.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

delete_scan_state del_scan;

void reset_delete_scan_state() {
  std::free(del_scan.delay_buf);
  del_scan = delete_scan_state();
}

// ---- path checks ----------------------------------------------------------------------------

// Relative, and no empty, "." or ".." component.
static bool path_is_plain_relative(const char* path) {
  if (!*path || *path == '/') return false;
  if (std::strcmp(path, ".") == 0) return true;  // the destination itself
  for (const char* p = path;;) {
    const char* end = std::strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : std::strlen(p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!end) return true;
    p = end + 1;
  }
}

// Every parent level of path is a directory of the destination itself.
static bool parents_are_real_dirs(const char* path) {
  std::string level;
  for (const char* p = path; (p = std::strchr(p, '/')) != nullptr; p++) {
    level.assign(path, (size_t)(p - path));
    sys::file_stat st;
    if (sys::lstat(level.c_str(), &st) < 0) return false;
    if (sys::is_dir(st.mode)) continue;
    if (!sys::is_lnk(st.mode) || !settings.keep_dirlinks) return false;
    if (sys::stat(level.c_str(), &st) < 0 || !sys::is_dir(st.mode)) return false;
  }
  return true;
}

// A name that cannot climb out of the destination by its own letters.
static bool path_shape_is_safe(const char* path) {
  return path_is_plain_relative(path) && std::strlen(path) < MAXPATHLEN;
}

bool delete_path_is_safe(const char* path) {
  return path_shape_is_safe(path) && parents_are_real_dirs(path);
}

static void refuse_unsafe(const char* path) {
  msg_printf(LC_ERROR_XFER, "not deleting %s: its path leads outside the destination\n", path);
}

// ---- one directory ------------------------------------------------------------------------

// The names of one directory; one lent by the read-ahead goes back to it.
struct listing {
  std::string names;
  std::vector<size_t> starts;
  const file_entry* lent_by = nullptr;
  listing() = default;
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;
  ~listing() {
    if (lent_by) prefetch_return_listing(lent_by, &names, &starts);
  }
};

void delete_in_dir(const char* path, const file_entry* dir_entry) {
  if (!path) {
    switch_rule_dir(nullptr, 0, 0);
    return;
  }
  if (debug_gte(DEBUG_DEL, 2)) msg_printf(LC_INFO, "delete_in_dir(%s)\n", path);
  if (io.keepalive_lull) send_keepalive_if_due(sys::time_now(), KA_MAY_FLUSH);

  // An incomplete list from the sender must not make us delete what it
  // merely failed to read.
  if ((io_error_word & ERRBIT_GENERAL) && !settings.ignore_errors) {
    if (!del_scan.io_error_warned)
      msg_printf(LC_INFO, "IO error encountered -- skipping file deletion\n");
    del_scan.io_error_warned = true;
    return;
  }

  size_t plen = std::strlen(path);
  if (dir_entry && entry_is_dir(dir_entry)) switch_rule_dir(path, plen, entry_depth(dir_entry));
  // A directory this run made held nothing, and since then only listed names
  // have come into it: there is nothing to delete.
  if (dir_entry && (dir_entry->flags & EF_MADE_EMPTY)) return;

  // A name that could climb out of the destination is never scanned.
  if (!path_shape_is_safe(path)) return;
  // The directory itself: a real directory (or a followed link with
  // --keep-dirlinks), and its device for the mount-point checks. Needed
  // before reading only with --one-file-system; otherwise only once there is
  // a candidate, like the check of the parents.
  sys::file_stat dir_st;
  auto settle_dir = [&] {
    int sr = sys::lstat(path, &dir_st);
    if (sr == 0 && sys::is_lnk(dir_st.mode) && settings.keep_dirlinks) sr = sys::stat(path, &dir_st);
    return sr == 0 && sys::is_dir(dir_st.mode);
  };
  bool settled = false;
  if (settings.one_file_system) {
    if (!settle_dir()) return;
    settled = true;
    auto& devs = del_scan.top_devices;
    bool known = std::find(devs.begin(), devs.end(), dir_st.dev) != devs.end();
    if (dir_entry && (dir_entry->flags & EF_TOP_LEVEL)) {
      if (!known) devs.push_back(dir_st.dev);
    } else if (!known) {
      return;
    }
  }

  // Names only: what the sender listed stays whatever it is, so only the
  // rest is looked at more closely (a no-change run stats nothing here).
  // They are kept end to end in one buffer, sorted by offset: as read ahead
  // while the generator waited, or read now.
  listing l;
  bool dot = std::strcmp(path, ".") == 0;
  size_t prefix = dot ? 0 : plen + 1;
  if (dir_entry && prefetch_lend_listing(dir_entry, &l.names, &l.starts)) {
    l.lent_by = dir_entry;
  } else {
    sys::dir_stream* d = open_dir(path);
    if (!d) {
      // Missing, or not a directory: nothing of the destination's to delete.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        msg_oserror(LC_ERROR_XFER, errno, "opendir %s failed", full_fname(path));
      return;
    }
    read_sorted_names(d, &l.names, &l.starts);
    sys::closedir(d);
  }
  const char* base = l.names.data();
  const std::vector<size_t>& starts = l.starts;
  for (size_t o : starts)
    if (prefix + std::strlen(base + o) >= MAXPATHLEN)
      msg_printf(LC_ERROR_XFER, "skipping overly long name: %s/%s\n", path, base + o);

  char full[MAXPATHLEN];
  if (!dot) {
    std::memcpy(full, path, plen);
    full[plen] = '/';
  }
  file_list* list = flist_run.current_list ? flist_run.current_list : flist_run.list_chain_head;
  // Below a parent that is missing or not a real directory (yet) there is
  // nothing of the destination's own to delete. Checked level by level, and
  // only once there is a candidate: a run with nothing to delete never needs it.
  bool checked = false;
  for (size_t i = starts.size(); i-- > 0;) {
    const char* n = base + starts[i];
    if (prefix + std::strlen(n) >= MAXPATHLEN) continue;  // reported above
    std::strcpy(full + prefix, n);
    const char* name = full;
    // Matched regardless of type: a type change is handled by make-way.
    if (list && find_entry_by_name(list, name, -1) >= 0) continue;
    if (!checked) {
      if (!parents_are_real_dirs(path) || (!settled && !settle_dir())) {
        if (debug_gte(DEBUG_DEL, 2))
          msg_printf(LC_INFO, "not scanning %s: no such directory here\n", path);
        return;
      }
      checked = settled = true;
    }
    sys::file_stat st;
    if (sys::lstat(name, &st) < 0) continue;
    // Protected and excluded names are never candidates.
    if (is_filtered_out(name, sys::is_dir(st.mode) ? IS_DIR_NAME : IS_FILE_NAME,
                        FILTER_ALL))
      continue;
    if (sys::is_dir(st.mode) && st.dev != dir_st.dev) {
      if (info_gte(INFO_MOUNT, 1)) msg_printf(LC_INFO, "cannot delete mount point: %s\n", name);
      continue;
    }
    int flags = DEL_RECURSE;
    if (!settings.am_root && st.uid == sys::getuid() && !(st.mode & 0200))
      flags |= DEL_NO_UID_WRITE;
    if (settings.delete_during == 2) {
      if (!remember_delete(name, st.mode, flags)) break;
    } else {
      delete_item(name, st.mode, flags);
    }
  }
}

void delete_during_dir(const char* path, const file_entry* dir_entry) {
  if (!settings.delete_during || settings.dry_run > 1 || settings.list_only) return;
  if (dir_entry->flags & EF_DIR_MISSING) return;
  if (dir_entry->flags & EF_CONTENT_DIR)
    delete_in_dir(path, dir_entry);
  else
    switch_rule_dir(path, std::strlen(path), entry_depth(dir_entry));
}

void full_delete_scan() {
  if (settings.dry_run > 1 || settings.list_only) return;
  file_list* list = flist_run.list_chain_head;
  if (!list) return;
  char name[MAXPATHLEN];
  for (int i = 0; i < list->count; i++) {
    const file_entry* e = list->order[i];
    if (!entry_is_active(e) || !entry_is_dir(e)) continue;
    if (!entry_path(e, name)) continue;
    if (!(e->flags & EF_CONTENT_DIR)) {
      switch_rule_dir(name, std::strlen(name), entry_depth(e));
      continue;
    }
    if (e->flags & EF_DIR_MISSING) continue;
    if (debug_gte(DEBUG_DEL, 1) && (e->flags & EF_TOP_LEVEL))
      msg_printf(LC_INFO, "deleting in %s\n", name);
    delete_in_dir(name, e);
  }
  delete_in_dir(nullptr, nullptr);
  if (info_gte(INFO_FLIST, 2) && !role.am_server) msg_printf(LC_INFO, "                    \r");
}

// ---- --delete-delay -----------------------------------------------------------------------

bool remember_delete(const char* path, uint32_t mode, int flags) {
  char head[16];
  int hn = std::snprintf(head, sizeof head, "%s%x ", (flags & DEL_NO_UID_WRITE) ? "!" : "",
                         (unsigned)mode);
  size_t len = std::strlen(path);
  if (len >= MAXPATHLEN) return false;
  size_t need = (size_t)hn + len + 1;
  if (del_scan.delay_len + need > del_scan.delay_size) {
    size_t size = del_scan.delay_size + DELAY_CHUNK;
    while (size < del_scan.delay_len + need) size += DELAY_CHUNK;
    del_scan.delay_buf = realloc_array(del_scan.delay_buf, char, size);
    del_scan.delay_size = size;
  }
  char* out = del_scan.delay_buf + del_scan.delay_len;
  std::memcpy(out, head, (size_t)hn);
  std::memcpy(out + hn, path, len + 1);
  del_scan.delay_len += need;
  return true;
}

// Parses one record at p (end marks the data's end): mode, flags and the
// path. Returns the next record, or null (after a message) on bad data.
static const char* parse_delay_record(const char* p, const char* end, uint32_t* mode, int* flags,
                                      const char** path) {
  *flags = DEL_RECURSE;
  if (p < end && *p == '!') {
    *flags |= DEL_NO_UID_WRITE;
    p++;
  }
  uint32_t m = 0;
  int digits = 0;
  while (p < end && digits <= 8) {
    char c = *p;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) break;
    m = m * 16 + (uint32_t)v;
    digits++;
    p++;
  }
  if (digits == 0 || digits > 8 || p >= end || *p != ' ' || !(m & sys::IFMT)) {
    msg_printf(LC_ERROR, "ERROR: invalid data in delete-delay file.\n");
    return nullptr;
  }
  p++;
  const char* nul = (const char*)std::memchr(p, '\0', (size_t)(end - p));
  if (!nul) {
    msg_printf(LC_ERROR, "ERROR: unexpected EOF in delete-delay file.\n");
    return nullptr;
  }
  if ((size_t)(nul - p) >= MAXPATHLEN) {
    msg_printf(LC_ERROR, "ERROR: filename too long in delete-delay file.\n");
    return nullptr;
  }
  if (!path_is_plain_relative(p) || std::strcmp(p, ".") == 0) {
    msg_printf(LC_ERROR, "ERROR: invalid data in delete-delay file.\n");
    return nullptr;
  }
  *mode = m;
  *path = p;
  return nul + 1;
}

void run_delayed_deletes() {
  const char* p = del_scan.delay_buf;
  const char* end = p + del_scan.delay_len;
  while (p && p < end) {
    uint32_t mode;
    int flags;
    const char* path;
    const char* next = parse_delay_record(p, end, &mode, &flags, &path);
    if (!next) break;
    // The tree may have changed since the record was made.
    if (!parents_are_real_dirs(path))
      refuse_unsafe(path);
    else
      delete_item(path, mode, flags);
    p = next;
  }
  std::free(del_scan.delay_buf);
  del_scan.delay_buf = nullptr;
  del_scan.delay_len = del_scan.delay_size = 0;
}
