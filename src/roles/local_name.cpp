// Destination settlement on the receiving side.
#include "src/roles/local_name.h"

#include <cstring>

#include "platform/sys.h"
#include "src/options/options.h"
#include "src/roles/cleanup.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Logs the OS error and the step label on failure and ends through exit_cleanup with
// EXIT_FILE_SELECT, so callers go on only when the directory change worked.
static void change_into(const std::string& dir, const char* what) {
  if (!change_dir(dir.c_str())) {
    msg_oserror(LC_ERROR, errno, "%s %s failed", what, full_fname(dir.c_str()));
    exit_cleanup(EXIT_FILE_SELECT);
  }
}

// Stores the single item under the last component of dest.
static bool single_name(const std::string& dest, std::string* name) {
  // Splits at the last slash: "sub/renamed" changes into "sub" and names the item "renamed"; "/x"
  // changes into "/"; "plain" keeps the current directory and uses the whole argument as the name.
  size_t slash = dest.rfind('/');
  if (slash == std::string::npos) {
    *name = dest;
    return true;
  }
  std::string dir = slash == 0 ? "/" : dest.substr(0, slash);
  sys::file_stat st;
  // Under a dry run the parent that --mkpath would create does not exist. dry_run is raised, which
  // verify_compare_dirs reads as "destination not made", and only the path is recorded, without a
  // real chdir.
  if (settings.dry_run && settings.mkpath && sys::stat(dir.c_str(), &st) < 0) {
    // The parent would have been made: pretend we are in it.
    settings.dry_run++;
    change_dir(dir.c_str(), CD_SKIP_CHDIR);
  } else {
    change_into(dir, "change_dir#3");
  }
  *name = dest.substr(slash + 1);
  return true;
}

bool get_local_name(int file_count, const char* dest_arg, first_entry_kind first, std::string* name,
                    bool* top_dir_marked) {
  *top_dir_marked = false;
  if (debug_gte(DEBUG_RECV, 1))
    msg_printf(LC_INFO, "get_local_name count=%d %s\n", file_count, dest_arg ? dest_arg : "<NULL>");
  // A null destination or a listing run settles nothing: it returns false and creates nothing.
  if (!dest_arg || settings.list_only) return false;
  std::string dest = dest_arg;
  // An empty argument stands for "." only on the server side or with old-style args; a client gets
  // a syntax error.
  if (dest.empty()) {
    if (role.am_server || settings.old_style_args > 0) {
      dest.assign(1, '.');  // (assigning "." here trips a false -Wrestrict in GCC 12)
    } else {
      msg_printf(LC_ERROR, "Empty destination arg specified (use \".\" or see --old-args).\n");
      exit_cleanup(EXIT_SYNTAX);
    }
  }
  // Requires more than one character, so "/" alone is never treated as a name with a trailing
  // slash.
  bool trailing_slash = dest.size() > 1 && dest.back() == '/';

  // Look at the name without its trailing slash, so that a file named with
  // one is reported as such rather than as a failed lookup.
  std::string probe = dest;
  while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
  sys::file_stat st;
  int r = sys::stat(probe.c_str(), &st);
  // --mkpath creates only when the lookup found nothing and the argument has a slash or several
  // items arrive. A bare name for one item is left to become that item's name. For one item
  // without a trailing slash, the last component stays uncreated ("a/b/c" makes a/b).
  if (r < 0 && errno == ENOENT && settings.mkpath &&
      (dest.find('/') != std::string::npos || file_count > 1)) {
    bool whole = file_count > 1 || trailing_slash;
    int made = create_path(dest.c_str(), whole ? 0 : 1);
    if (made < 0) {
      msg_oserror(LC_ERROR, errno, "mkdir %s failed", full_fname(dest.c_str()));
      exit_cleanup(EXIT_FILE_IO);
    }
    if (made > 0 && (info_gte(INFO_NAME, 1) || settings.itemize_changes))
      msg_printf(LC_INFO, "created %d director%s for %s\n", made, made == 1 ? "y" : "ies",
                 dest.c_str());
    // Looks again, so that a path just created falls into the directory branch below.
    r = sys::stat(probe.c_str(), &st);
  }
  if (r == 0 && sys::is_dir(st.mode)) {
    change_into(dest, "change_dir#1");
    return false;
  }
  // Any lookup failure other than "missing" is fatal, so the cases below see either an existing
  // non-directory or ENOENT.
  if (r < 0 && errno != ENOENT) {
    msg_oserror(LC_ERROR, errno, "ERROR: cannot stat destination %s", full_fname(dest.c_str()));
    exit_cleanup(EXIT_FILE_SELECT);
  }
  // An existing non-directory can only be replaced by a single non-directory item, named without a
  // trailing slash.
  if (r == 0) {
    if (file_count > 1) {
      msg_printf(LC_ERROR, "ERROR: destination must be a directory when copying more than 1 file\n");
      exit_cleanup(EXIT_FILE_SELECT);
    }
    // Whatever the directory is called, storing it here would destroy the file.
    if (file_count == 1 && first != FIRST_NOT_DIR) {
      msg_printf(LC_ERROR, "ERROR: cannot overwrite non-directory with a directory\n");
      exit_cleanup(EXIT_FILE_SELECT);
    }
    if (trailing_slash) {
      msg_printf(LC_ERROR, "ERROR: destination path is not a directory\n");
      exit_cleanup(EXIT_SYNTAX);
    }
    return single_name(dest, name);
  }
  // Missing destination.
  if (file_count > 1 || trailing_slash) {
    if (!settings.dry_run && do_mkdir(dest.c_str(), 0777) < 0) {
      msg_oserror(LC_ERROR, errno, "mkdir %s failed", full_fname(dest.c_str()));
      exit_cleanup(EXIT_FILE_IO);
    }
    // Set only when the directory was made here and the first entry is "."; this is the case that
    // reports it as the top directory.
    if (first == FIRST_DOT) *top_dir_marked = true;
    if (info_gte(INFO_NAME, 1) || settings.itemize_changes)
      msg_printf(LC_INFO, "created directory %s\n", dest.c_str());
    // Under a dry run no directory was made, so dry_run is raised and the path is recorded without
    // changing into it.
    if (settings.dry_run) {
      settings.dry_run++;
      change_dir(dest.c_str(), CD_SKIP_CHDIR);
      return false;
    }
    change_into(dest, "change_dir#2");
    return false;
  }
  // Missing destination for one item with no trailing slash: it becomes the item's name.
  return single_name(dest, name);
}

void verify_compare_dirs() {
  for (int i = 0; i < settings.basis_dir_count; i++) {
    std::string dir = settings.basis_dir[i];
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // A relative basis directory is made absolute against paths.curr_dir, unless paths are
    // sanitized; a dry run at level 2 or more skips that exemption. With curr_dir "/t/dst" not yet
    // made, "../base" becomes "/t/base".
    if (dir[0] != '/' && (!paths.sanitize_paths || settings.dry_run >= 2)) {
      std::string cur = paths.curr_dir;
      if (settings.dry_run >= 2 && dir.compare(0, 3, "../") == 0) {
        // The destination does not exist yet: step over its last component.
        size_t slash = cur.rfind('/');
        if (slash != std::string::npos) cur.resize(slash);
        dir = dir.substr(3);
      }
      dir = cur + "/" + dir;
    }
    // The list entry is replaced with a new heap copy of the settled path.
    settings.basis_dir[i] = strdup(dir.c_str());
    sys::file_stat st;
    const char* opt = alt_dest_opt(settings.basis_dir_kind);
    if (sys::stat(dir.c_str(), &st) < 0)
      msg_printf(LC_WARNING, "%s arg does not exist: %s\n", opt, dir.c_str());
    else if (!sys::is_dir(st.mode))
      msg_printf(LC_WARNING, "%s arg is not a dir: %s\n", opt, dir.c_str());
  }
}
