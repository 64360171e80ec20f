// A scratch directory a fuzz target owns for its whole run: made once, filled
// with the files the target's inputs may refer to, removed at exit. Inputs
// may only read and write inside it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fuzz {

class scratch_dir {
 public:
  scratch_dir() {
    sweep_dead();
    std::string tmpl = "/tmp/korvo-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
    link_findings("");
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes (replaces) a file below the directory; parents must exist.
  void write(const std::string& rel, const void* data, size_t size) const {
    std::string p = *this / rel;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      std::perror(p.c_str());
      std::abort();
    }
    const char* b = static_cast<const char*>(data);
    while (size) {
      ssize_t n = ::write(fd, b, size);
      if (n <= 0) std::abort();
      b += n;
      size -= (size_t)n;
    }
    close(fd);
  }
  void write(const std::string& rel, const std::string& text) const {
    write(rel, text.data(), text.size());
  }
  void mkdir(const std::string& rel) const { ::mkdir((*this / rel).c_str(), 0700); }

  // The fuzzer writes the input of a crash to a path relative to the
  // working directory at the time (fuzz-findings/TARGET/): a directory the
  // program may stand in while it runs gets a link back to the real one.
  void link_findings(const std::string& rel) const {
    char here[4096];
    if (!getcwd(here, sizeof here)) std::abort();
    std::string at = rel.empty() ? path_ + "/fuzz-findings" : *this / rel + "/fuzz-findings";
    if (symlink((std::string(here) + "/fuzz-findings").c_str(), at.c_str()) != 0) std::abort();
  }

 private:
  // Merge runs end their processes without running destructors: the
  // directories of processes that are gone are removed by the next one.
  static void sweep_dead() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      std::string name = e.path().filename().string();
      const std::string prefix = "korvo-fuzz-";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      size_t dash = name.find('-', prefix.size());
      std::string pid = name.substr(prefix.size(), dash - prefix.size());
      if (dash == std::string::npos || pid.empty() ||
          pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
    }
  }

  std::string path_;
};

// Runs the program with the scratch directory as its working directory and
// goes back afterwards: the fuzzer's own paths (corpus, artifacts) are
// relative to where it was started.
class inside_dir {
 public:
  explicit inside_dir(const std::string& dir) : back_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (back_ < 0 || chdir(dir.c_str()) != 0) std::abort();
  }
  explicit inside_dir(const scratch_dir& d) : inside_dir(d.path()) {}
  ~inside_dir() {
    if (fchdir(back_) != 0) std::abort();
    close(back_);
  }
  inside_dir(const inside_dir&) = delete;
  inside_dir& operator=(const inside_dir&) = delete;

 private:
  int back_;
};

// Closes the descriptors an input left open. The program ends its process
// on a refusal, so it has no reason to close what it opened before; here the
// exit path returns to the target instead, and the descriptors would pile up.
class fd_sweep {
 public:
  fd_sweep() : before_(open_fds()) {}
  ~fd_sweep() {
    for (int fd : open_fds())
      if (!before_.count(fd)) close(fd);
  }
  fd_sweep(const fd_sweep&) = delete;
  fd_sweep& operator=(const fd_sweep&) = delete;

 private:
  static std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) std::abort();
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
  }
  std::set<int> before_;
};

}  // namespace fuzz
