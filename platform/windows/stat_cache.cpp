// lstat prefetch: listings registered by opendir, jobs run by worker threads
// under one exclusive lock, results consumed once by lstat.
#include "platform/windows/stat_cache.h"
#include "platform/windows/win_support.h"
#include "platform/common/win_names.h"
#include "platform/common/win_stat.h"

#include <deque>
#include <memory>
#include <unordered_map>

namespace sys::win {

// A job goes QUEUED, then RUNNING under a worker, then DONE, then CONSUMED by one lookup. SKIP
// marks entries that are never prefetched: ".", "..", over-long paths, or a name looked up while
// its job was still queued.
enum job_state : uint8_t {
  JOB_QUEUED = 0,
  JOB_RUNNING = 1,
  JOB_DONE = 2,
  JOB_CONSUMED = 3,
  JOB_SKIP = 4,
};

struct stat_job {
  uint8_t state = JOB_QUEUED;
  int result = 0;
  int err = 0;
  file_stat st;
};

// names and jobs share indices. created starts the reuse window, depth counts levels below the
// registered directory, and last_hit is where the next name search begins.
struct listing {
  std::wstring dir;
  std::vector<std::wstring> names;
  std::vector<stat_job> jobs;
  DWORD created = 0;
  int depth = 0;
  size_t last_hit = 0;
};
using listing_ptr = std::shared_ptr<listing>;

// entries counts names across all listings. Prefetched subdirectory listings stop being added once
// it reaches 65536.
constexpr size_t CACHE_ENTRY_LIMIT = 65536;
constexpr DWORD LISTING_REUSE_MS = 10000;

// Every field after configure's is read and written under lock. Queue items hold shared pointers,
// so a listing dropped from dirs stays alive while jobs still refer to it. generation changes on
// each discard.
struct stat_cache_state {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE done_cv = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE work_cv = CONDITION_VARIABLE_INIT;
  bool configured = false;
  int threads = 0;
  int readahead = 1000;
  int started = 0;
  std::unordered_map<std::wstring, listing_ptr> dirs;
  std::deque<std::pair<listing_ptr, size_t>> queue;
  size_t entries = 0;
  uint64_t generation = 0;
  int running = 0;  // jobs holding handles right now
};
// Never destroyed: the workers are never joined and may still be between
// a stat and taking the lock while the process runs its static destructors
// on the way out; a destroyed map under them crashes the exit.
static stat_cache_state& cache = *new stat_cache_state;

static std::string env_value(const wchar_t* name, bool* present) {
  wchar_t buf[64];
  DWORD n = GetEnvironmentVariableW(name, buf, 64);
  *present = n > 0 && n < 64;
  return *present ? wide_to_utf8(buf) : std::string();
}

static void configure() {
  if (cache.configured) return;
  cache.configured = true;
  bool have;
  std::string t = env_value(L"KORVO_STAT_THREADS", &have);
  cache.threads = winstat::stat_thread_count(have ? t.c_str() : nullptr,
                                             (int)GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  std::string r = env_value(L"KORVO_STAT_READAHEAD", &have);
  cache.readahead = winstat::stat_readahead_depth(have ? r.c_str() : nullptr);
}

// '\' sorts as '/' so the order is the scan's order.
static bool sorts_before(const std::wstring& a, const std::wstring& b) {
  // Compares with '\' read as '/'. For example, "C:\a-y" sorts before "C:\a\x" because '-' is
  // below '/', and a prefix such as "C:\a" sorts before "C:\a\b".
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    wchar_t x = a[i] == L'\\' ? L'/' : a[i], y = b[i] == L'\\' ? L'/' : b[i];
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Paths with the "\\?\" prefix are exempt from the length check below.
static bool has_long_prefix(const std::wstring& p) { return p.compare(0, 4, L"\\\\?\\") == 0; }

// Caller holds the lock.
static void add_listing(const std::wstring& dir, const std::vector<std::wstring>& names, int depth) {
  auto l = std::make_shared<listing>();
  l->dir = dir;
  l->names = names;
  l->jobs.resize(names.size());
  l->created = GetTickCount();
  l->depth = depth;
  for (size_t i = 0; i < names.size(); i++) {
    const std::wstring& n = names[i];
    if (n == L"." || n == L".." ||
        (!has_long_prefix(dir) && dir.size() + 1 + n.size() >= names::LONG_PATH_LIMIT)) {
      l->jobs[i].state = JOB_SKIP;
      continue;
    }
    cache.queue.emplace_back(l, i);
  }
  auto old = cache.dirs.find(dir);
  if (old != cache.dirs.end()) {
    cache.entries -= old->second->names.size();
    cache.dirs.erase(old);
  }
  cache.entries += names.size();
  cache.dirs[dir] = l;
  WakeAllConditionVariable(&cache.work_cv);
}

static DWORD WINAPI worker_main(void*) {
  AcquireSRWLockExclusive(&cache.lock);
  for (;;) {
    while (cache.queue.empty()) SleepConditionVariableSRW(&cache.work_cv, &cache.lock, INFINITE, 0);
    auto [l, i] = cache.queue.front();
    cache.queue.pop_front();
    // Drops jobs that a lookup has already claimed as SKIP.
    if (l->jobs[i].state != JOB_QUEUED) continue;
    l->jobs[i].state = JOB_RUNNING;
    cache.running++;
    // Snapshot of generation, so a listing read before a discard is not registered after it.
    uint64_t gen = cache.generation;
    std::wstring path = l->dir;
    // A drive root such as "C:\" already ends in '\'.
    if (path.back() != L'\\') path += L'\\';
    path += l->names[i];
    // Example: with readahead 2, the root (depth 0) has its subdirectories listed at depth 1, but
    // theirs are not listed because 1 + 1 is not below 2. With readahead 1, no subdirectory is
    // listed.
    bool may_read_ahead = l->depth + 1 < cache.readahead;
    ReleaseSRWLockExclusive(&cache.lock);

    file_stat st;
    int r = stat_wide(path, true, &st);
    int e = r < 0 ? errno : 0;
    std::vector<std::wstring> sub;
    bool listed = false;
    if (r == 0 && is_dir(st.mode) && may_read_ahead) listed = list_directory(path, &sub) == 0;

    AcquireSRWLockExclusive(&cache.lock);
    stat_job& j = l->jobs[i];
    j.result = r;
    j.err = e;
    j.st = st;
    j.state = JOB_DONE;
    cache.running--;
    // Wakes lookups waiting on this job and a discard waiting for running to reach 0.
    WakeAllConditionVariable(&cache.done_cv);
    // The child listing enters the cache at depth + 1, which queues more jobs, but only if no
    // discard happened meanwhile, the entry limit is not reached and the directory is not listed
    // yet.
    if (listed && gen == cache.generation && cache.entries < CACHE_ENTRY_LIMIT &&
        !cache.dirs.count(path))
      add_listing(path, sub, l->depth + 1);
  }
}

// The caller holds the lock. Handles are closed at once and the workers are never joined. Starting
// stops at the first failure and is retried by the next register.
static void start_workers() {
  while (cache.started < cache.threads) {
    HANDLE t = start_thread(worker_main, nullptr, 262144, STACK_SIZE_PARAM_IS_A_RESERVATION);
    if (!t) break;
    CloseHandle(t);
    cache.started++;
  }
}

void stat_cache_discard() {
  // Returns before taking the lock if workers were never configured.
  if (!cache.configured || cache.threads == 0) return;
  AcquireSRWLockExclusive(&cache.lock);
  cache.dirs.clear();
  cache.queue.clear();
  cache.entries = 0;
  cache.generation++;
  // A worker's open handle would make a delete pending or a directory
  // look busy: the change waits until no worker holds one.
  while (cache.running > 0) SleepConditionVariableSRW(&cache.done_cv, &cache.lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&cache.lock);
}

bool stat_cache_listing(const std::wstring& dir, std::vector<std::wstring>* names) {
  configure();
  if (cache.threads == 0) return false;
  AcquireSRWLockExclusive(&cache.lock);
  auto it = cache.dirs.find(dir);
  // Unsigned subtraction of tick counts stays correct when GetTickCount wraps around.
  bool ok = it != cache.dirs.end() && GetTickCount() - it->second->created < LISTING_REUSE_MS;
  if (ok) *names = it->second->names;
  ReleaseSRWLockExclusive(&cache.lock);
  return ok;
}

void stat_cache_register(const std::wstring& dir, const std::vector<std::wstring>& names) {
  configure();
  if (cache.threads == 0) return;
  AcquireSRWLockExclusive(&cache.lock);
  // The scan has passed directories that sort before this one.
  for (auto it = cache.dirs.begin(); it != cache.dirs.end();) {
    if (sorts_before(it->first, dir)) {
      cache.entries -= it->second->names.size();
      it = cache.dirs.erase(it);
    } else {
      ++it;
    }
  }
  // Registered at depth 0, after older listings are pruned, so entries counts only what the scan
  // still needs.
  add_listing(dir, names, 0);
  start_workers();
  ReleaseSRWLockExclusive(&cache.lock);
}

int stat_cache_lookup(const std::wstring& wpath, file_stat* st) {
  if (!cache.configured || cache.threads == 0) return STAT_CACHE_MISS;
  size_t slash = wpath.find_last_of(L'\\');
  if (slash == std::wstring::npos) return STAT_CACHE_MISS;
  // Example: "C:\work\a.txt" gives dir "C:\work" and name "a.txt". "C:\x" has its slash at index
  // 2, so dir is "C:\", matching the drive-root form used as a key.
  std::wstring dir = wpath.substr(0, slash == 2 && wpath[1] == L':' ? 3 : slash);
  std::wstring name = wpath.substr(slash + 1);
  AcquireSRWLockExclusive(&cache.lock);
  auto it = cache.dirs.find(dir);
  if (it == cache.dirs.end()) {
    ReleaseSRWLockExclusive(&cache.lock);
    return STAT_CACHE_MISS;
  }
  listing_ptr l = it->second;
  size_t n = l->names.size(), found = n;
  for (size_t k = 0; k < n; k++) {
    // Searching round from the previous hit means lookups in listing order find each name on the
    // first comparison.
    size_t i = (l->last_hit + k) % n;
    if (l->names[i] == name) {
      found = i;
      break;
    }
  }
  int r = STAT_CACHE_MISS;
  if (found < n) {
    l->last_hit = found + 1;
    stat_job& j = l->jobs[found];
    // Claims a queued job so no worker runs it. The result stays MISS and the caller runs lstat
    // itself.
    if (j.state == JOB_QUEUED) j.state = JOB_SKIP;
    while (j.state == JOB_RUNNING) SleepConditionVariableSRW(&cache.done_cv, &cache.lock, INFINITE, 0);
    if (j.state == JOB_DONE) {
      // Each result is returned once: a second lookup of the same name is a miss.
      j.state = JOB_CONSUMED;
      r = j.result;
      if (r == 0)
        *st = j.st;
      else
        errno = j.err;
    }
  }
  ReleaseSRWLockExclusive(&cache.lock);
  return r;
}

// Read without the lock.
int stat_cache_workers() { return cache.started; }

}  // namespace sys::win
