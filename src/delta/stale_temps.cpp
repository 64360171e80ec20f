// Temporary files of an interrupted earlier run: found once per directory,
// removed when the file they were meant for is completed.
#include "src/delta/stale_temps.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/util/fileops.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"

namespace {
struct stale_temp_state {
  bool scanned = false;
  std::string dir;
  std::map<std::string, std::vector<std::string>> by_target;  // target base -> temporaries
};
stale_temp_state stale;
}  // namespace

void reset_stale_temps() { stale = stale_temp_state(); }

static bool is_temp_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The target base a name ".BASE.XXXXXX" stands for, or "" when it has
// another shape.
static std::string target_of(const char* name) {
  size_t len = std::strlen(name);
  if (len < 9 || name[0] != '.' || name[len - 7] != '.') return std::string();
  for (size_t i = len - 6; i < len; i++)
    if (!is_temp_letter(name[i])) return std::string();
  return std::string(name + 1, len - 8);
}

static void scan(const std::string& dir) {
  stale.scanned = true;
  stale.dir = dir;
  stale.by_target.clear();
  sys::dir_stream* d = open_dir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (const char* name = sys::readdir(d)) {
    std::string target = target_of(name);
    if (target.empty()) continue;
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    sys::file_stat st;
    // A temporary written since this run began may be another run's.
    if (sys::lstat(path.c_str(), &st) < 0 || !sys::is_reg(st.mode) || st.mtime >= role.start_time)
      continue;
    stale.by_target[target].push_back(name);
  }
  sys::closedir(d);
}

void remove_stale_temps(const char* fname) {
  const char* slash = std::strrchr(fname, '/');
  std::string dir = slash ? std::string(fname, (size_t)(slash - fname)) : std::string();
  const char* base = slash ? slash + 1 : fname;
  // Temporary names drop a leading dot of the target's name.
  if (*base == '.') base++;
  if (!stale.scanned || stale.dir != dir) scan(dir);
  auto it = stale.by_target.find(base);
  if (it == stale.by_target.end()) return;
  for (const std::string& name : it->second) {
    std::string path = dir.empty() ? name : dir + "/" + name;
    if (do_unlink(path.c_str()) == 0 && info_gte(INFO_REMOVE, 1))
      msg_printf(LC_INFO, "removed stale temporary file %s\n", path.c_str());
  }
  stale.by_target.erase(it);
}
