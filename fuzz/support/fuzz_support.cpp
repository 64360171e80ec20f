// Shared set-up of the fuzz targets.
#include "fuzz/support/fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/filelist/flist.h"
#include "src/filelist/flist_state.h"
#include "src/roles/hooks.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"

namespace fuzz {

namespace {

std::vector<int> open_fds;
// The directory the fuzzer started in: a receiving role changes into its
// destination, and the fuzzer names its corpus relative to where it began.
// Opened before any input, so that no sweep of an input's descriptors
// takes it.
const int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

void throw_to_target(int code, const char*, int) { throw exit_thrown{code}; }

}  // namespace

void begin_input() {
  reset_process_records();
  install_program_hooks();
  set_exit_routine(throw_to_target);
  settings.max_alloc = MAX_ALLOC;
}

void end_input() {
  // A daemon opens its log file once per process; an input must not leave
  // its stream (and buffer) behind for the next.
  detach_log_file();
  for (int fd : open_fds) close(fd);
  open_fds.clear();
  if (start_dir >= 0 && fchdir(start_dir) != 0) {
    std::perror("fchdir");
    std::abort();
  }
}

void free_file_lists() {
  file_list* dirs = flist_run.dir_list;
  bool dirs_chained = false;
  for (file_list* l = flist_run.list_chain_head; l; l = l->next) dirs_chained |= l == dirs;
  while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
  if (dirs && !dirs_chained) free_flist(dirs);
  flist_run.dir_list = nullptr;
}

int input_fd(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz-input", 0);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("write");
      std::abort();
    }
    done += (size_t)n;
  }
  lseek(fd, 0, SEEK_SET);
  open_fds.push_back(fd);
  return fd;
}

int null_fd() {
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  open_fds.push_back(fd);
  return fd;
}

}  // namespace fuzz
