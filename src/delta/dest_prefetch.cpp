// Destination directories read ahead while the generator waits for a list.
#include "src/delta/dest_prefetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "src/delta/generator.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/fileops.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

dest_prefetch_state dest_prefetch;

static void close_stream(prefetched_dir& d) {
  if (d.stream) sys::closedir(d.stream);
  d.stream = nullptr;
}

static void drop_dir(size_t i) {
  auto& dirs = dest_prefetch.dirs;
  close_stream(dirs[i]);
  dest_prefetch.attrs_held -= dirs[i].attrs.size();
  dirs.erase(dirs.begin() + (std::ptrdiff_t)i);
}

static void drop_all() {
  while (!dest_prefetch.dirs.empty()) drop_dir(dest_prefetch.dirs.size() - 1);
}

// Where the pending directories nearest in the walk begin.
static size_t nearest_pending() {
  size_t n = dest_prefetch.pending.size();
  return n > PREFETCH_DIRS_AHEAD ? n - PREFETCH_DIRS_AHEAD : 0;
}

bool read_sorted_names(sys::dir_stream* d, std::string* names, std::vector<size_t>* starts) {
  errno = 0;
  while (const char* n = sys::readdir(d)) {
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    starts->push_back(names->size());
    names->append(n, std::strlen(n) + 1);
  }
  bool whole = errno == 0;
  const char* base = names->data();
  std::sort(starts->begin(), starts->end(),
            [base](size_t x, size_t y) { return std::strcmp(base + x, base + y) < 0; });
  return whole;
}

// A changed name that can be matched against the directories held by its
// letters: relative, without "." or ".." or empty components. Sets the
// name's own part (trailing slashes gone) and its directory.
static bool plain_change(const std::string& name, std::string_view* self, std::string_view* dir) {
  std::string_view n = name;
  while (n.size() > 1 && n.back() == '/') n.remove_suffix(1);
  if (n.empty() || n[0] == '/') return false;
  for (size_t at = 0;;) {
    size_t end = n.find('/', at);
    std::string_view part = n.substr(at, end == std::string_view::npos ? n.npos : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  size_t slash = n.rfind('/');
  *self = n;
  *dir = slash == std::string_view::npos ? std::string_view() : n.substr(0, slash);
  return true;
}

// The attributes held for one name of d are void, and the listing no longer
// whole. A lent listing takes the name along to apply on its return.
static void void_name(prefetched_dir& d, std::string_view base) {
  d.whole = false;
  if (d.lent) {
    d.voided.emplace_back(base);
    return;
  }
  const char* names = d.names.data();
  auto first = d.sorted.begin(), last = first + (std::ptrdiff_t)d.attrs.size();
  auto it = std::lower_bound(first, last, base, [names](size_t o, std::string_view n) {
    return std::string_view(names + o) < n;
  });
  if (it != last && std::string_view(names + *it) == base) d.attrs[(size_t)(it - first)].mode = 0;
}

// A change this process makes to a name voids what is held for that name
// and for everything below it; the other names of its directory keep
// theirs (a file whose attributes another name shares is never held: see
// prefetch_step). With --keep-dirlinks one directory may be reached by two
// names, so then any change voids it all, as does a name not plain enough
// to be matched by its letters.
static void forget_if_changed() {
  if (dest_prefetch.changes_seen == paths.tree_changes) return;
  bool all = paths.changed_names_overflow || settings.keep_dirlinks ||
             paths.changed_names.size() != paths.tree_changes - dest_prefetch.changes_seen;
  for (size_t k = 0; !all && k < paths.changed_names.size(); k++) {
    std::string_view self, dir;
    if (!plain_change(paths.changed_names[k], &self, &dir)) {
      all = true;
      break;
    }
    std::string_view base = dir.empty() ? self : self.substr(dir.size() + 1);
    for (size_t i = dest_prefetch.dirs.size(); i-- > 0;) {
      std::string_view held = dest_prefetch.dirs[i].path;
      bool below = held.size() > self.size() && held.substr(0, self.size()) == self &&
                   held[self.size()] == '/';
      if (held == self || below)
        drop_dir(i);
      else if (held == dir)
        void_name(dest_prefetch.dirs[i], base);
    }
  }
  if (all) drop_all();
  paths.changed_names.clear();
  paths.changed_names_overflow = false;
  dest_prefetch.changes_seen = paths.tree_changes;
}

void reset_dest_prefetch() {
  for (auto& d : dest_prefetch.dirs) close_stream(d);
  dest_prefetch = dest_prefetch_state();
  io_hooks.idle_work = nullptr;
  paths.keep_changed_names = false;
  paths.changed_names.clear();
  paths.changed_names_overflow = false;
}

void prefetch_start() {
  reset_dest_prefetch();
  // Only where the names visited are the lists' own (not one name given for
  // a lone entry) and nothing but this process changes one before the
  // generator visits it: the receiver writes only the names it was asked
  // for, where backups or delayed updates would move files onto names not
  // visited yet. And only where the comparison needs no more than the
  // attributes held: times of access and creation are not kept, and
  // --checksum reads the file.
  dest_prefetch.enabled = proto.incremental && !gen.solo_name && !settings.list_only &&
                          !settings.always_checksum && !settings.make_backups &&
                          !settings.backup_dir && !settings.delay_updates &&
                          !settings.preserve_atimes && !settings.preserve_crtimes;
  dest_prefetch.keep_whole_listing =
      settings.delete_during && !settings.list_only && settings.dry_run <= 1;
  dest_prefetch.changes_seen = paths.tree_changes;
  paths.keep_changed_names = dest_prefetch.enabled;
  io_hooks.idle_work = dest_prefetch.enabled ? prefetch_step : nullptr;
}

void prefetch_stop() { reset_dest_prefetch(); }

static prefetched_dir* find_dir(const file_entry* dir) {
  for (auto& d : dest_prefetch.dirs)
    if (d.dir == dir) return &d;
  return nullptr;
}

// A directory this run made, or could not, holds nothing to look up; it
// leaves the pending ones early.
static bool holds_nothing(const file_entry* dir) {
  return (dir->flags & (EF_MADE_EMPTY | EF_MADE_EARLY | EF_DIR_MISSING)) != 0;
}

void prefetch_list_begun(const file_list* list) {
  if (!dest_prefetch.enabled) return;
  auto& pending = dest_prefetch.pending;
  const file_entry* owner = list_owner(list);
  // What was read ahead for the lists before this one is of no more use.
  for (size_t i = dest_prefetch.dirs.size(); i-- > 0;) {
    prefetched_dir& d = dest_prefetch.dirs[i];
    if (d.dir == owner)
      d.begun = true;
    else if (d.begun)
      drop_dir(i);
  }
  // The owner is the next pending directory when the walk goes as foreseen;
  // it is looked for only near there, so that a walk in another order costs
  // no search through every directory still to come.
  size_t near = nearest_pending();
  bool foreseen = false;
  for (size_t k = pending.size(); owner && k-- > near;) {
    if (pending[k] != owner) continue;
    pending.erase(pending.begin() + (std::ptrdiff_t)k);
    foreseen = true;
    break;
  }
  // Otherwise the lists do not come in the order foreseen: nothing held or
  // pending is worth keeping, and the walk is followed afresh from here.
  if (owner && !foreseen && !holds_nothing(owner)) {
    pending.clear();
    for (size_t i = dest_prefetch.dirs.size(); i-- > 0;)
      if (dest_prefetch.dirs[i].dir != owner) drop_dir(i);
  }
  for (int i = list->count; i-- > 0;) {
    const file_entry* e = list->order[i];
    if (entry_is_active(e) && entry_is_dir(e) && e != owner && (e->flags & EF_CONTENT_DIR))
      pending.push_back(e);
  }
}

// Reads and sorts the names of d.path; false when there are none to look
// up (missing, unreadable, empty: the visit will say so).
static bool list_names(prefetched_dir& d, size_t room) {
  d.stream = open_dir(d.path.c_str());
  if (!d.stream) return false;
  d.whole = read_sorted_names(d.stream, &d.names, &d.sorted);
  const char* base = d.names.data();
  // Entries are visited in this order: a cut keeps the first ones. The names
  // beyond are kept only for a deletion scan to come.
  size_t n = std::min(d.sorted.size(), room);
  if (!d.whole || !dest_prefetch.keep_whole_listing) {
    d.whole = false;
    d.sorted.resize(n);
    std::string kept;
    for (size_t& o : d.sorted) {
      size_t at = kept.size();
      kept.append(base + o);
      kept.push_back('\0');
      o = at;
    }
    d.names.swap(kept);
  }
  d.names.shrink_to_fit();
  d.sorted.shrink_to_fit();
  d.attrs.resize(n);
  dest_prefetch.attrs_held += n;
  if (n == 0) close_stream(d);
  return n > 0;
}

// The next pending directory with lookups left, made ready; null when none.
static prefetched_dir* next_target() {
  auto& pending = dest_prefetch.pending;
  while (!pending.empty() && holds_nothing(pending.back())) pending.pop_back();
  size_t first = nearest_pending();
  for (size_t k = pending.size(); k-- > first;) {
    const file_entry* dir = pending[k];
    if (holds_nothing(dir)) continue;
    if (prefetched_dir* d = find_dir(dir)) {
      if (d->stream && !d->lent) return d;
      continue;  // done, or its names are with the deletion scan
    }
    if (dest_prefetch.attrs_held >= dest_prefetch.attr_budget) return nullptr;
    char path[MAXPATHLEN];
    if (!entry_path(dir, path)) continue;
    dest_prefetch.dirs.emplace_back();
    prefetched_dir& d = dest_prefetch.dirs.back();
    d.dir = dir;
    d.path = path;
    if (list_names(d, dest_prefetch.attr_budget - dest_prefetch.attrs_held)) return &d;
  }
  return nullptr;
}

bool prefetch_step() {
  if (!dest_prefetch.enabled) return false;
  forget_if_changed();
  prefetched_dir* d = next_target();
  if (!d) return false;
  std::string full = d->path + "/";
  size_t plen = full.size();
  size_t end = std::min(d->attrs.size(), d->done + PREFETCH_STEP_NAMES);
  for (; d->done < end; d->done++) {
    const char* base = d->names.data() + d->sorted[d->done];
    full.resize(plen);
    full += base;
    sys::file_stat st;
    prefetched_attrs& a = d->attrs[d->done];
    if (sys::lstat_in(d->stream, full.c_str(), base, &st) < 0 || !st.mode) continue;
    // A change through another name of the same file would not be seen here.
    if (!sys::is_dir(st.mode) && st.nlink > 1) continue;
    a.mode = st.mode, a.uid = st.uid, a.gid = st.gid, a.nlink = st.nlink;
    a.size = st.size, a.dev = st.dev, a.ino = st.ino;
    a.atime = st.atime, a.atime_ns = st.atime_ns, a.mtime = st.mtime, a.mtime_ns = st.mtime_ns;
  }
  if (d->done == d->attrs.size()) close_stream(*d);
  return true;
}

bool prefetch_take(const file_entry* file, sys::file_stat* st) {
  if (!dest_prefetch.enabled || dest_prefetch.dirs.empty() || !file->dir_part) return false;
  forget_if_changed();
  const file_entry* owner = list_owner(flist_run.current_list);
  prefetched_dir* d = owner ? find_dir(owner) : nullptr;
  if (!d || d->lent || d->path != file->dir_part) return false;
  const char* base = d->names.data();
  auto first = d->sorted.begin(), last = first + (std::ptrdiff_t)d->done;
  auto it = std::lower_bound(first, last, file->base_name, [base](size_t o, const char* n) {
    return std::strcmp(base + o, n) < 0;
  });
  if (it == last || std::strcmp(base + *it, file->base_name)) return false;
  prefetched_attrs& a = d->attrs[(size_t)(it - first)];
  if (!a.mode) return false;
  *st = sys::file_stat();
  st->mode = a.mode, st->uid = a.uid, st->gid = a.gid, st->nlink = a.nlink;
  st->size = a.size, st->dev = a.dev, st->ino = a.ino;
  st->atime = a.atime, st->atime_ns = a.atime_ns, st->mtime = a.mtime, st->mtime_ns = a.mtime_ns;
  a.mode = 0;
  return true;
}

void prefetch_remember_dir(const file_entry* dir, const sys::file_stat& st) {
  auto& r = dest_prefetch.remembered;
  if (!dest_prefetch.enabled) return;
  if (dest_prefetch.remembered_changes != paths.tree_changes) {
    r.clear();
    dest_prefetch.remembered_changes = paths.tree_changes;
  }
  if (r.size() < PREFETCH_DIRS_REMEMBERED) r[dir] = st;
}

bool prefetch_take_dir(const file_entry* dir, sys::file_stat* st) {
  auto& r = dest_prefetch.remembered;
  if (r.empty()) return false;
  if (dest_prefetch.remembered_changes != paths.tree_changes) {
    r.clear();
    return false;
  }
  auto it = r.find(dir);
  if (it == r.end()) return false;
  *st = it->second;
  r.erase(it);
  return true;
}

bool prefetch_lend_listing(const file_entry* dir, std::string* names, std::vector<size_t>* sorted) {
  if (!dest_prefetch.enabled) return false;
  forget_if_changed();
  prefetched_dir* d = find_dir(dir);
  if (!d || !d->whole || d->lent) return false;
  names->swap(d->names);
  sorted->swap(d->sorted);
  d->lent = true;
  return true;
}

void prefetch_return_listing(const file_entry* dir, std::string* names,
                             std::vector<size_t>* sorted) {
  prefetched_dir* d = dest_prefetch.enabled ? find_dir(dir) : nullptr;
  if (!d || !d->lent) return;
  names->swap(d->names);
  sorted->swap(d->sorted);
  d->lent = false;
  for (const std::string& n : d->voided) void_name(*d, n);
  d->voided.clear();
}
