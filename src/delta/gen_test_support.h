// Fixture for the generator tests: a destination directory to work in, a
// file list built in memory, and the requests the generator wrote, read
// back into records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/delta/delete.h"
#include "src/delta/generator.h"
#include "src/filelist/flist.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/protocol_test_support.h"
#include "src/util/item_flags.h"
#include "src/util/levels_state.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace gen_test {

// Whether this platform layer can make symbolic links here (Windows may not).
inline bool symlinks_work() {
  sys::symlink("probe-target", "probe-link");
  char buf[32];
  bool ok = sys::readlink("probe-link", buf, sizeof buf) == 12;
  sys::unlink("probe-link");
  return ok;
}

// One request or marker as the sender would read it.
struct request {
  int ndx = 0;
  uint32_t iflags = 0;
  int basis = BASIS_DEST;
  std::string xname;  // the extra name, when one came
  bool has_sums = false;
  int32_t count = 0, blength = 0, s2length = 0, remainder = 0;
};

class GenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    proto_test::reset_all();
    reset_flist_state();
    reset_xfer_state();
    reset_generator_state();
    deletion = deletion_state();
    proto.negotiated_protocol = 31;
    proto.negotiated_protocol = 31;
    for (int i = 0; i < checksum_list.count; i++)
      if (checksum_list.items[i].type == DIGEST_MD5) checksums.xfer_entry = &checksum_list.items[i];
    checksums.xfer_length = 16;
    role.am_generator = 1;
    role.startup_phase = 0;
    settings.do_xfers = 1;
    default_new_perms = 0755;
    char cwd[1024];
    ASSERT_NE(sys::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd = cwd;
    // A fresh directory for every SetUp, so table rows do not share files.
    std::string here = dest / ("run" + std::to_string(++runs));
    ASSERT_EQ(sys::mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(sys::chdir(here.c_str()), 0);
    out_path = side / "requests";
    f_out = sys::open(out_path.c_str(), sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, 0600);
    ASSERT_GE(f_out, 0);
  }
  void TearDown() override {
    if (f_out >= 0) sys::close(f_out);
    sys::chdir(saved_cwd.c_str());
    while (flist_run.list_chain_head) free_flist(flist_run.list_chain_head);
    reset_generator_state();
    reset_flist_state();
    proto_test::reset_all();
  }

  // Settles the entry layout from the settings the test chose.
  void settle() {
    flist_wire_params w;
    w.file_sum_len = 16;
    settle_entry_layout(w);
    list = new_flist(0, "test");
  }

  file_entry* add(const std::string& path, uint32_t mode, int64_t size = 0, int64_t mtime = 1000,
                  const char* link = nullptr) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    file_entry* e = alloc_entry(list, mode, 0, base.size(), link ? (long)std::strlen(link) : -1,
                                "test");
    std::memcpy(e->base_name, base.c_str(), base.size() + 1);
    if (link) std::strcpy(e->base_name + base.size() + 1, link);
    if (!dir.empty()) e->dir_part = copy_into_list_pool(list, dir.c_str(), dir.size(), "test");
    int depth = 1;
    for (char c : dir) depth += c == '/';
    if (!dir.empty()) depth++;
    set_entry_depth(e, depth);
    set_entry_size(e, size);
    e->mtime = mtime;
    if (settings.preserve_uid) set_entry_uid(e, sys::getuid());
    if (settings.preserve_gid) set_entry_gid(e, sys::getgid());
    append_entry(list, e);
    return e;
  }

  // Runs recv_generator on entry i of the list.
  void generate(int i) {
    char buf[MAXPATHLEN];
    recv_generator(entry_path(list->order[i], buf), list->order[i], list->base_index + i,
                   true, LC_NONE, f_out);
  }

  // Everything written so far, parsed. INDEX_DONE shows as ndx -1.
  std::vector<request> requests() {
    sys::close(f_out);
    f_out = -1;
    reset_wire_state();
    std::vector<request> all;
    int fd = sys::open(out_path.c_str(), sys::OPEN_READ);
    int64_t end = sys::lseek(fd, 0, sys::SEEK_FROM_END);
    sys::lseek(fd, 0, sys::SEEK_FROM_START);
    while (sys::lseek(fd, 0, sys::SEEK_FROM_CURRENT) < end) {
      request r;
      r.ndx = read_file_index(fd);
      if (r.ndx == INDEX_DEL_STATS) {
        for (int k = 0; k < 5; k++) read_varint(fd);
        all.push_back(r);
        continue;
      }
      if (r.ndx >= 0) {
        // Before 29 only the index travels and data always follows.
        if (proto.negotiated_protocol < 29) {
          r.iflags = CHG_DATA;
        } else {
          r.iflags = read_u16(fd);
          if (r.iflags & CHG_BASIS_FOLLOWS) r.basis = read_byte(fd);
          if (r.iflags & CHG_XNAME_FOLLOWS) {
            char name[MAXPATHLEN + 1];
            int n = recv_vstring(fd, name, sizeof name);
            if (n >= 0) r.xname.assign(name, (size_t)n);
          }
        }
        if (r.iflags & CHG_DATA) {
          r.has_sums = true;
          r.count = read_int(fd);
          r.blength = read_int(fd);
          r.s2length = proto.negotiated_protocol >= 27 ? read_int(fd) : xfer.min_sum_length;
          r.remainder = read_int(fd);
          std::string skip((size_t)r.count * (4 + (size_t)r.s2length), '\0');
          if (!skip.empty()) read_buf(fd, &skip[0], skip.size());
        }
      }
      all.push_back(r);
    }
    sys::close(fd);
    return all;
  }

  test_support::temp_dir dest, side;
  std::string saved_cwd, out_path;
  int f_out = -1;
  int runs = 0;
  file_list* list = nullptr;
};

}  // namespace gen_test
