// Alternate basis directories and fuzzy basis files: the generator's search
// for similar data on the receiving side, and what it does with a match
// (nothing, a local copy, or a hard link).
#include "src/delta/basis.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/delta/generator.h"
#include "src/delta/hard_links.h"
#include "src/delta/xfer.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/fileops.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/settings_state.h"

// Shared fuzzy-list state: build_fuzzy_lists fills it for one directory, pick_fuzzy_basis and
// fuzzy_mark_used read it and set used flags in it, and release_fuzzy_lists empties it.
fuzzy_state fuzzy;

// Match levels of a candidate in a basis_dir.
enum match_level : int { MATCH_NONE = 0, MATCH_TYPE = 1, MATCH_CONTENT = 2, MATCH_FULL = 3 };

// dir/name into out (MAXPATHLEN bytes); false when it does not fit.
static bool alt_path(char* out, const char* dir, const char* name) {
  // join_path returns the length it needed, so a value of MAXPATHLEN or more means the joined path
  // was cut short.
  return join_path(out, MAXPATHLEN, dir, name) < MAXPATHLEN;
}

// The caller has already checked that the kind matches, so the lowest level returned is
// MATCH_TYPE. A current entry then ranks MATCH_FULL when its attributes also match, else
// MATCH_CONTENT.
static int candidate_level(int kind, const char* path, file_entry* entry,
                           const sys::file_stat* st) {
  if (entry_is_current(kind, path, entry, st) != 1) return MATCH_TYPE;
  return attributes_match(entry, st) ? MATCH_FULL : MATCH_CONTENT;
}

// The basis directory holding the best match of kind for fname: the first
// full match, else the first best one. Its path is left in path_out and its
// status in st, and its level in *level. -1 when none matches (st is then
// undefined).
static int best_basis_candidate(int kind, file_entry* entry, const char* fname, char* path_out,
                                sys::file_stat* st, int* level) {
  // j is declared outside the loop so that, after the loop, it shows where the search stopped. A
  // break on a full match leaves j equal to best; running to the end leaves j at basis_dir_count.
  int best = -1, j = 0;
  *level = MATCH_NONE;
  for (; j < settings.basis_dir_count; j++) {
    if (!alt_path(path_out, settings.basis_dir[j], fname)) continue;
    // A missing candidate, or one of another kind, does not count at all, not even as MATCH_TYPE.
    if (sys::lstat(path_out, st) < 0 || entry_kind_of(st->mode) != kind) continue;
    int l = candidate_level(kind, path_out, entry, st);
    // The comparison is strict, so among dirs with equal levels the first one wins. For example,
    // content matches in b1 and b2 give best 0.
    if (l > *level) {
      best = j;
      *level = l;
    }
    // path_out and st already describe this dir, so stopping here avoids the second lstat below.
    if (l == MATCH_FULL) break;
  }
  if (best < 0) return -1;
  // The loop went on past the best one: look at it again.
  if (j != best && (!alt_path(path_out, settings.basis_dir[best], fname) ||
                    sys::lstat(path_out, st) < 0 || entry_kind_of(st->mode) != kind))
    return -1;
  // For example, b1 has a content match and b2 only a type match: the loop ends with j at 2 and
  // best at 0, so b1's path and status are rebuilt before returning.
  return best;
}

// Copies an alternate file into the destination through a temporary file
// (or in place). Failures are told at info COPY only: the caller falls back
// to a transfer.
static bool copy_alt_file(const char* src, const char* fname, file_entry* entry) {
  char tmp[MAXPATHLEN];
  int ofd;
  // In place, the destination is truncated and written directly. tmp gets the destination name so
  // that messages and the code below use one name in both modes.
  if (settings.inplace) {
    ofd = do_open_for_write(fname, sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC |
                                       sys::OPEN_NOFOLLOW, 0600);
    std::snprintf(tmp, sizeof tmp, "%s", fname);
  } else {
    ofd = open_temp(tmp, fname, entry);
  }
  if (ofd < 0) return false;
  // From here on, every return passes through forget_partial_file, which ends this recording.
  if (!settings.inplace) record_partial_file(tmp, nullptr, entry, -1, ofd);
  int ifd = open_for_read(src, sys::OPEN_READ | sys::OPEN_NOFOLLOW);
  // A failed open becomes err, so the read loop is skipped and the common failure path below runs.
  int err = ifd < 0 ? errno : 0;
  char buf[65536];
  while (ifd >= 0 && !err) {
    sys::ssize n = sys::read(ifd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried; any other error ends the loop through err.
      if (errno != EINTR) err = errno;
      continue;
    }
    // The inner loop keeps writing until the whole chunk is out, because write may take only part
    // of it.
    for (sys::ssize done = 0; done < n && !err;) {
      sys::ssize w = sys::write(ofd, buf + done, (size_t)(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
  }
  if (ifd >= 0) sys::close(ifd);
  // The fsync is done only when it is configured and nothing has failed yet. A failing close is
  // reported only when it is the first error.
  if (!err && settings.do_fsync && sys::fsync(ofd) < 0) err = errno;
  if (sys::close(ofd) < 0 && !err) err = errno;
  if (err) {
    if (info_gte(INFO_COPY, 1))
      msg_oserror(LC_INFO, err, "copy_file %s => %s", full_fname(src), tmp);
    // Only a temporary file is removed. In place, the half-written destination is kept.
    if (!settings.inplace) do_unlink(tmp);
    forget_partial_file();
    return false;
  }
  std::string partial;
  const char* partial_name = nullptr;
  if (settings.partial_dir && name_in_partial_dir(fname, &partial)) partial_name = partial.c_str();
  // finish_file puts the temporary file in place under fname. In place there is nothing to rename,
  // so the result is true and only the attributes are applied, with exact times.
  bool ok = settings.inplace || finish_file(fname, tmp, src, partial_name, entry, true, true);
  if (settings.inplace) apply_attrs(fname, entry, nullptr, src, ATTR_EXACT_TIMES);
  forget_partial_file();
  return ok;
}

// The result is BASIS_FOUND_NONE (use the destination, or transfer without a basis),
// BASIS_FOUND_SETTLED (nothing is left to transfer), or the index of the basis dir whose file at
// path_out serves as the delta basis. On entry, st holds the destination's status; it is restored
// on every NONE return.
int try_dests_file(file_entry* entry, const char* fname, int ndx, char* path_out,
                   sys::file_stat* st, bool dest_exists, bool itemizing, int log_code,
                   int f_out) {
  (void)log_code;
  sys::file_stat real_st = *st;
  int best_level = MATCH_NONE;
  int best = best_basis_candidate(KIND_REG, entry, fname, path_out, st, &best_level);
  if (best < 0) {
    *st = real_st;
    return BASIS_FOUND_NONE;
  }

  int kind = settings.basis_dir_kind;
  bool attr_report = !itemizing;
  bool link_failed = false;
  // Full matches are settled here for compare-dest and link-dest. With copy-dest, a full match is
  // copied below like a content match.
  if (best_level == MATCH_FULL && kind != BASIS_DIR_COPY) {
    if (dest_exists) {
      // The destination is already a hard link to the chosen basis file, so it is left as it is.
      if (kind == BASIS_DIR_LINK && real_st.dev == st->dev && real_st.ino == st->ino) {
        *st = real_st;
        return BASIS_FOUND_NONE;
      }
      // A differing destination is removed, even for compare-dest, where no link replaces it. If
      // the removal fails for any reason other than the file being gone, the search gives up and
      // the destination is kept.
      if (do_unlink(fname) < 0 && errno != ENOENT) {
        *st = real_st;
        return BASIS_FOUND_NONE;
      }
    }
    if (kind == BASIS_DIR_COMPARE) {
      if (itemizing) report_item(entry, ndx, 0, st, 0, BASIS_DEST, nullptr, f_out);
    } else if (do_link(path_out, fname) < 0) {
      // A failed link is not final: it falls through to the copy below.
      link_failed = true;
    } else {
      if (settings.preserve_atimes) apply_attrs(fname, entry, st, nullptr, 0);
      finish_link_group(entry, fname, ndx, st, itemizing, log_code, best);
      // The item is itemized after linking only at name level 2 or above, or when the output
      // format repeats %i.
      if (itemizing && (info_gte(INFO_NAME, 2) || logs.stdout_format_has_i > 1))
        report_item(entry, ndx, 0, st, CHG_LOCAL | CHG_XNAME_FOLLOWS, BASIS_DEST, "", f_out);
    }
    if (!link_failed) {
      if (attr_report && info_gte(INFO_NAME, 2)) msg_printf(LC_CLIENT, "%s is uptodate\n", fname);
      return BASIS_FOUND_SETTLED;
    }
  }
  // With an existing destination, anything short of a settled full match leaves the destination as
  // the basis. This covers every copy-dest case and all weaker matches.
  if (dest_exists && !link_failed) {
    *st = real_st;
    return BASIS_FOUND_NONE;
  }
  // A content match or better, or a link that failed, is copied. With dry_run the copy is skipped,
  // but the item is still reported and settled.
  if (best_level >= MATCH_CONTENT || link_failed) {
    // A failed copy is not an error here: copy_alt_file has already reported it at info COPY, and
    // the file is transferred instead.
    if (!settings.dry_run && !copy_alt_file(path_out, fname, entry)) {
      *st = real_st;
      return BASIS_FOUND_NONE;
    }
    if (itemizing) report_item(entry, ndx, -1, st, CHG_LOCAL, BASIS_DEST, nullptr, f_out);
    if (attr_report) {
      if (best_level == MATCH_CONTENT && info_gte(INFO_NAME, 1))
        msg_printf(LC_INFO, "%s%s\n", fname, "");
      else if (best_level == MATCH_FULL && info_gte(INFO_NAME, 2))
        msg_printf(LC_CLIENT, "%s%s\n", fname, " is uptodate");
    }
    finish_link_group(entry, fname, ndx, nullptr, itemizing, log_code, best);
    return BASIS_FOUND_SETTLED;
  }
  // Only a type match reaches this point. Its basis dir index is returned, with path_out and st
  // left describing the candidate.
  return best;
}

int try_dests_non(file_entry* entry, const char* fname, int ndx, char* path_out,
                  sys::file_stat* st, bool itemizing, int log_code, int f_out) {
  (void)log_code;
  // Regular files belong to try_dests_file; an unsupported kind cannot be matched. Either one ends
  // the process with EXIT_UNSUPPORTED.
  int kind = entry_kind_of(entry->mode);
  if (kind == KIND_REG || kind == KIND_UNSUPPORTED) {
    msg_printf(LC_ERROR, "internal: try_dests_non() called with invalid mode (%o)\n",
               (unsigned)entry->mode);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  sys::file_stat real_st = *st;
  int best_level = MATCH_NONE;
  int best = best_basis_candidate(kind, entry, fname, path_out, st, &best_level);
  if (best < 0) {
    *st = real_st;
    return BASIS_FOUND_NONE;
  }
  // Only a full match settles a non-regular entry. A lesser match returns the dir index, as for
  // regular files.
  if (best_level == MATCH_FULL) {
    if (itemizing && logs.stdout_format_has_i &&
        (info_gte(INFO_NAME, 2) || logs.stdout_format_has_i > 1)) {
      // With compare-dest, a matched non-directory is reported without CHG_LOCAL, since nothing is
      // made locally. Directories and other basis kinds include it.
      uint32_t flags = settings.basis_dir_kind == BASIS_DIR_COMPARE && kind != KIND_DIR
                           ? (uint32_t)CHG_MATCHED
                           : (uint32_t)(CHG_LOCAL | CHG_MATCHED);
      report_item(entry, ndx, 0, st, flags, BASIS_DEST, nullptr, f_out);
    }
    if (!itemizing && info_gte(INFO_NAME, 2))
      msg_printf(LC_CLIENT, "%s%s is uptodate\n", fname, kind == KIND_DIR ? "/" : "");
    return BASIS_FOUND_SETTLED;
  }
  return best;
}

// ---- fuzzy lists -------------------------------------------------------------------------

void release_fuzzy_lists() {
  // Slots that were never filled hold null with count 0, so the inner loop does nothing for them
  // and free gets null.
  for (int i = 0; i <= MAX_BASIS_DIRS; i++) {
    for (int k = 0; k < fuzzy.counts[i]; k++) std::free(fuzzy.lists[i][k].name);
    std::free(fuzzy.lists[i]);
  }
  // Resetting also clears built and dir, so the next build_fuzzy_lists call always reads the disk
  // again.
  fuzzy = fuzzy_state();
}

// The same ordering serves both qsort in read_fuzzy_list and bsearch in fuzzy_mark_used.
static int compare_candidates(const void* a, const void* b) {
  return std::strcmp(((const fuzzy_candidate*)a)->name, ((const fuzzy_candidate*)b)->name);
}

// The regular files of one directory on disk, in name order.
static void read_fuzzy_list(const char* path, int list_no) {
  // An unreadable or missing directory leaves its list null with count 0.
  sys::dir_stream* ds = open_dir(path);
  if (!ds) return;
  item_list items;
  char full[MAXPATHLEN];
  while (const char* n = sys::readdir(ds)) {
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    if (!alt_path(full, path, n)) continue;
    sys::file_stat st;
    // lstat is used, so symlinks, even to regular files, never become candidates.
    if (sys::lstat(full, &st) < 0 || !sys::is_reg(st.mode)) continue;
    auto* c = (fuzzy_candidate*)expand_item_list(&items, sizeof(fuzzy_candidate),
                                                 "read_fuzzy_list", 0);
    size_t len = std::strlen(n);
    c->name = new_array(char, len + 1);
    std::memcpy(c->name, n, len + 1);
    c->size = st.size;
    c->mtime = st.mtime;
    c->used = false;
  }
  sys::closedir(ds);
  // An empty result frees the buffer and leaves the slot null, which is the guard fuzzy_mark_used
  // checks.
  if (!items.count) {
    std::free(items.items);
    return;
  }
  std::qsort(items.items, items.count, sizeof(fuzzy_candidate), compare_candidates);
  fuzzy.lists[list_no] = (fuzzy_candidate*)items.items;
  fuzzy.counts[list_no] = (int)items.count;
}

void build_fuzzy_lists(const char* dir) {
  if (!dir) dir = "";
  // The lists are cached per directory name, so consecutive entries of one directory reuse them.
  if (fuzzy.built && std::strcmp(fuzzy.dir, dir) == 0) return;
  release_fuzzy_lists();
  size_t n = std::strlen(dir);
  // A name too long for fuzzy.dir leaves everything released and built false. list_count is then
  // 0, so pick_fuzzy_basis finds nothing, and each call tries again.
  if (n >= sizeof fuzzy.dir) return;
  std::memcpy(fuzzy.dir, dir, n + 1);
  fuzzy.built = true;
  // The fuzzy level sets the number of lists, capped at the destination plus every basis dir. For
  // example, fuzzy_basis 3 with two basis dirs gives lists 0, 1 and 2 (destination, b1/dir,
  // b2/dir), while fuzzy_basis 1 gives only the destination.
  int list_total = settings.fuzzy_basis;
  if (list_total > settings.basis_dir_count + 1) list_total = settings.basis_dir_count + 1;
  fuzzy.list_count = list_total;
  char path[MAXPATHLEN];
  for (int i = 0; i < list_total; i++) {
    const char* root = i == 0 ? nullptr : settings.basis_dir[i - 1];
    if (!root) {
      std::snprintf(path, sizeof path, "%s", *dir ? dir : ".");
    } else if (*dir) {
      // A basis path that does not fit skips only that list, which keeps count 0.
      if (!alt_path(path, root, dir)) continue;
    } else {
      std::snprintf(path, sizeof path, "%s", root);
    }
    read_fuzzy_list(path, i);
  }
}

void fuzzy_mark_used(const char* dir, const char* base_name) {
  // Built now if need be: a later entry of this directory must not pick the
  // old copy of a file that is being replaced.
  build_fuzzy_lists(dir);
  // An empty directory has no list to search (and bsearch wants one).
  if (!fuzzy.lists[0] || fuzzy.counts[0] <= 0) return;
  // Only the name matters to compare_candidates; the other fields of the key are filler.
  fuzzy_candidate key{const_cast<char*>(base_name), 0, 0, false};
  auto* c = (fuzzy_candidate*)std::bsearch(&key, fuzzy.lists[0], (size_t)fuzzy.counts[0],
                                           sizeof(fuzzy_candidate), compare_candidates);
  // A name that is not on disk leaves the lists unchanged.
  if (c) c->used = true;
}

const fuzzy_candidate* pick_fuzzy_basis(const file_entry* entry, const char* dir,
                                        int* list_no) {
  build_fuzzy_lists(dir);
  const char* want = entry->base_name;
  size_t want_len = std::strlen(want);
  int64_t want_size = entry_size(entry);
  // The first pass takes the first candidate with the same size and mtime, in list order, so the
  // destination directory is searched before any basis dir. Used and empty files are never
  // candidates.
  for (int i = 0; i < fuzzy.list_count; i++) {
    for (int k = 0; k < fuzzy.counts[i]; k++) {
      const fuzzy_candidate* c = &fuzzy.lists[i][k];
      if (c->used || !*c->name || !c->size) continue;
      if (c->size == want_size && same_mtime(c->mtime, entry->mtime)) {
        if (debug_gte(DEBUG_FUZZY, 2))
          msg_printf(LC_INFO, "fuzzy size/modtime match for %s\n", c->name);
        *list_no = i;
        return c;
      }
    }
  }
  size_t want_suf_len;
  const char* want_suf = name_suffix(want, want_len, &want_suf_len);
  // The name search accepts at most 25 edits. lowest also shrinks to the best distance found so
  // far and is passed on as the limit for later names.
  uint64_t lowest = 25 * (uint64_t)NAME_DIST_UNIT;
  const fuzzy_candidate* choice = nullptr;
  for (int i = 0; i < fuzzy.list_count; i++) {
    for (int k = 0; k < fuzzy.counts[i]; k++) {
      const fuzzy_candidate* c = &fuzzy.lists[i][k];
      if (c->used || !*c->name || !c->size) continue;
      size_t len = std::strlen(c->name);
      uint64_t d = name_distance(c->name, len, want, want_len, (uint32_t)lowest);
      if (d != NAME_DIST_TOO_FAR) {
        size_t suf_len;
        const char* suf = name_suffix(c->name, len, &suf_len);
        // The suffix distance counts ten times. For example, for abcd.c, abcd.h scores 65541 + 10
        // × 65541 = 720951 and abxy.c scores 2 × 65536 + 21 + 21 = 131114, so abxy.c wins.
        d += 10 * (uint64_t)name_distance(suf, suf_len, want_suf, want_suf_len, NAME_DIST_TOO_FAR);
      }
      if (debug_gte(DEBUG_FUZZY, 2))
        msg_printf(LC_INFO, "fuzzy distance for %s = %d.%05d\n", c->name, (int)(d >> 16),
                   (int)(d & 0xFFFF));
      // With <= a later candidate at an equal distance replaces the earlier one. NAME_DIST_TOO_FAR
      // is larger than any accepted limit, so such names are never chosen.
      if (d <= lowest) {
        lowest = d;
        choice = c;
        *list_no = i;
      }
    }
  }
  return choice;
}

bool fuzzy_basis_for(const file_entry* entry, const char* fname, const char* dir,
                     char* path_out, sys::file_stat* st, uint8_t* basis_type,
                     const char** xname) {
  int list_no = 0;
  const fuzzy_candidate* c = pick_fuzzy_basis(entry, dir, &list_no);
  if (!c) return false;
  char rel[MAXPATHLEN];
  // The candidate's path relative to the transfer root is built first, then prefixed with the
  // basis dir for lists above 0.
  if (dir && *dir) {
    if (!alt_path(rel, dir, c->name)) return false;
  } else {
    std::snprintf(rel, sizeof rel, "%s", c->name);
  }
  if (list_no == 0) {
    std::snprintf(path_out, MAXPATHLEN, "%s", rel);
  } else if (!alt_path(path_out, settings.basis_dir[list_no - 1], rel)) {
    return false;
  }
  // The file is checked again on disk. A candidate that fails this check is not marked used and
  // causes no fuzzy basis for this entry.
  if (sys::lstat(path_out, st) < 0 || !sys::is_reg(st->mode)) return false;
  ((fuzzy_candidate*)c)->used = true;
  *basis_type = (uint8_t)(BASIS_FUZZY + list_no);
  *xname = c->name;
  if (debug_gte(DEBUG_FUZZY, 1))
    msg_printf(LC_INFO, "fuzzy basis selected for %s: %s\n", fname, path_out);
  return true;
}

// ---- name distance --------------------------------------------------------------------------

uint32_t name_distance(const char* a, size_t a_len, const char* b, size_t b_len, uint32_t limit) {
  // Every differing character costs at least one unit. A length difference above the limit is
  // therefore rejected without the table: "a" and "abcd" differ by 3, so a 2-unit limit gives
  // NAME_DIST_TOO_FAR.
  size_t diff = a_len > b_len ? a_len - b_len : b_len - a_len;
  // The limit is applied only by this length check; a computed distance may still exceed it.
  if ((uint64_t)limit < (uint64_t)diff * NAME_DIST_UNIT) return NAME_DIST_TOO_FAR;
  if (a_len > NAME_DIST_MAX_LEN || b_len > NAME_DIST_MAX_LEN) return NAME_DIST_TOO_FAR;
  // Against an empty name the cost is one unit per character plus each byte as a signed char.
  // "abc" gives 3 × 65536 + 97 + 98 + 99 = 3 × 65536 + 294, and a single 0xFF byte gives 65536 −
  // 1.
  if (!a_len || !b_len) {
    const char* s = a_len ? a : b;
    size_t n = a_len ? a_len : b_len;
    int64_t sum = (int64_t)n * NAME_DIST_UNIT;
    for (size_t i = 0; i < n; i++) sum += (signed char)s[i];
    return (uint32_t)sum;
  }
  // One static row holds the table; row[j] is the distance from the current prefix of a to
  // b[0..j]. Calls must therefore not overlap.
  static uint32_t row[NAME_DIST_MAX_LEN];
  for (size_t j = 0; j < b_len; j++) row[j] = (uint32_t)(j + 1) * NAME_DIST_UNIT;
  for (size_t i = 0; i < a_len; i++) {
    uint32_t c1 = (unsigned char)a[i];
    // diag is the previous row's value at column j−1, and above is this row's value at column j−1.
    // At column 0 both come from the empty-prefix border, i and i+1 units.
    uint32_t diag = (uint32_t)i * NAME_DIST_UNIT;
    uint32_t above = (uint32_t)(i + 1) * NAME_DIST_UNIT;
    for (size_t j = 0; j < b_len; j++) {
      uint32_t c2 = (unsigned char)b[j];
      uint32_t left = row[j];
      // A substitution costs one unit plus the byte difference: "abc" against "abd" ends with
      // 65536 + 1 = 65537.
      uint32_t cost = c1 == c2 ? 0 : NAME_DIST_UNIT + (c1 > c2 ? c1 - c2 : c2 - c1);
      uint32_t via = diag + cost;
      // The cheaper neighbour is taken. A deletion from the row above pays a unit plus a's byte;
      // otherwise an insertion pays a unit plus b's byte.
      uint32_t step = left < above ? left + NAME_DIST_UNIT + c1 : above + NAME_DIST_UNIT + c2;
      uint32_t v = step < via ? step : via;
      row[j] = v;
      diag = left;
      above = v;
    }
  }
  return row[b_len - 1];
}

static bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

const char* name_suffix(const char* name, size_t len, size_t* suffix_len) {
  while (len && *name == '.') name++, len--;
  const char* whole_end = name + len;
  // A trailing tilde is left out of the scan, but whole_end still includes it, so rest_is only
  // matches words that end the whole name. For example, "x.bak~" keeps ".bak".
  bool tilde = len > 1 && name[len - 1] == '~';
  if (tilde) len--;
  const char* suffix = "";
  *suffix_len = 0;
  // Text from s (a dot) to the end of the whole name.
  auto rest_is = [&](const char* s, const char* word) {
    size_t n = std::strlen(word);
    return (size_t)(whole_end - s - 1) == n && std::memcmp(s + 1, word, n) == 0;
  };
  while (len > 1) {
    const char* s = name + len - 1;
    while (s != name && *s != '.') s--;
    if (s == name) break;
    size_t s_len = len - (size_t)(s - name);
    len = (size_t)(s - name);
    // .bak, .old and .orig are passed over only as the last part of the whole name: "a.c.bak"
    // gives ".c".
    if (s_len == 4 && (rest_is(s, "bak") || rest_is(s, "old"))) continue;
    if (s_len == 5 && rest_is(s, "orig")) continue;
    // A ".~N" part before a trailing tilde is passed over: "file.c.~12~" gives ".c".
    if (s_len > 2 && tilde && s[1] == '~' && s[2] >= '0' && s[2] <= '9') continue;
    suffix = s;
    *suffix_len = s_len;
    // An all-digit part is kept as a fallback, but the scan goes on for an earlier part.
    // "report.txt.1" thus gives ".txt", while a name whose only part is digits keeps that part. A
    // lone dot ends the scan, so "name." gives ".".
    if (s_len == 1 || !all_digits(s + 1, s_len - 1)) break;
  }
  return suffix;
}
