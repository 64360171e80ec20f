// The --delete-delay records as the end of a run reads them back and
// deletes what they name, inside a scratch destination this target owns.
// One header byte chooses options; the rest is the record data.
//
// The deletions are real, so the destination sits deep inside a scratch
// tree made and removed for each input, and inputs that could only name
// something outside it by a bug (an absolute path, more ".." than the
// depth) are not run; a sentinel at the scratch root shows any deletion
// that escapes the destination anyway.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "src/delta/delete_scan.h"
#include "src/util/alloc.h"
#include "src/util/settings_state.h"

namespace {

constexpr int DEST_DEPTH = 16;

std::string scratch_root;
std::string dest;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path);
}

void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void write_file(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) abort();
  if (write(fd, "x", 1) != 1) abort();
  close(fd);
}

void make_scratch() {
  char tmpl[] = "/tmp/korvo-fuzz-deldelay-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  scratch_root = tmpl;
  write_file(scratch_root + "/sentinel", 0600);
  dest = scratch_root;
  for (int i = 0; i < DEST_DEPTH; i++) {
    dest += "/l";
    mkdir(dest.c_str(), 0700);
  }
  dest += "/dest";
}

// The same destination for every input: files, a tree, a read-only entry
// and a symlink to a directory of the destination.
void fill_dest() {
  remove_tree(dest);
  if (mkdir(dest.c_str(), 0700) < 0) abort();
  for (const char* d : {"/d", "/d/e", "/empty", "/ro"}) mkdir((dest + d).c_str(), 0700);
  for (const char* f : {"/a", "/b", "/d/f", "/d/e/g"}) write_file(dest + f, 0600);
  write_file(dest + "/ro/h", 0400);
  chmod((dest + "/ro").c_str(), 0500);
  if (symlink("d", (dest + "/link").c_str()) < 0) abort();
}

// Whether every path the data could name stays inside the scratch tree.
bool stays_inside(const uint8_t* data, size_t size) {
  int dot_dots = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '/' && (i == 0 || data[i - 1] == ' ' || data[i - 1] == '\0')) return false;
    if (i + 1 < size && data[i] == '.' && data[i + 1] == '.') dot_dots++;
  }
  return dot_dots < DEST_DEPTH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t opts = in.take_byte();
  if (!stays_inside(in.data, in.size)) return 0;
  make_scratch();

  fuzz::begin_input();
  settings.keep_dirlinks = opts & 1;
  settings.dry_run = (opts >> 1) & 1;
  if ((opts >> 2) & 1) settings.max_delete = 2;
  fill_dest();
  int home = open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || chdir(dest.c_str()) < 0) abort();

  del_scan.delay_buf = new_array(char, in.size ? in.size : 1);
  if (in.size) std::memcpy(del_scan.delay_buf, in.data, in.size);
  del_scan.delay_len = del_scan.delay_size = in.size;
  fuzz::guarded([] { run_delayed_deletes(); });
  reset_delete_scan_state();

  if (fchdir(home) < 0) abort();
  close(home);
  if (access((scratch_root + "/sentinel").c_str(), F_OK) < 0) {
    std::fprintf(stderr, "a delete-delay record reached outside the destination\n");
    abort();
  }
  remove_tree(scratch_root);
  fuzz::end_input();
  return 0;
}
