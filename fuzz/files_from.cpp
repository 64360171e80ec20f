// --files-from lists: read by the sender from a local file (lines or, with
// --from0, NUL-separated) or from the peer's stream, read line by line, and
// relayed by the I/O engine from a local file to the peer while the
// receiving client notes the names it implies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/filelist/flist.h"
#include "src/filelist/flist_build.h"
#include "src/filelist/flist_state.h"
#include "src/filter/exclude.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

// The tree the names are looked up in; confinement keeps every name inside.
const fuzz::scratch_dir& tree() {
  static fuzz::scratch_dir d;
  static bool filled = [] {
    d.mkdir("src");
    d.mkdir("src/sub");
    d.mkdir("src/sub/deep");
    d.write("src/a.txt", "0123456789");
    d.write("src/sub/b.bin", std::string(300, 'x'));
    d.write("src/sub/deep/c", "");
    return true;
  }();
  (void)filled;
  return d;
}

// The sender's list built from the names, written to nowhere.
void send_named_list(const fuzz::scratch_dir& d, uint8_t shape) {
  static const int protocols[] = {28, 29, 30, 31};
  proto.negotiated_protocol = protocols[shape & 3];
  role.am_sender = 1;
  settings.relative_paths = 1;
  settings.recurse = (shape >> 2) & 1;
  settings.xfer_dirs = 1;
  settings.preserve_links = 1;
  settings.preserve_perms = 1;
  settings.preserve_mtimes = 1;
  flist_run.wire.varint_flags = proto.negotiated_protocol >= 30 && (shape & 8);
  flist_run.wire.safe_list_end = proto.negotiated_protocol >= 31;
  flist_run.wire.file_sum_len = 16;
  settle_entry_layout(flist_run.wire);
  std::string root = d / "src";
  char* argv[] = {root.data()};
  send_file_list(iobuf.out_fd, 1, argv);
}

// The relay ends the names with the hook below; the test of the engine's
// wait is that the stream input then becomes readable and the read returns.
int relay_peer = -1;
void relay_end() {
  finish_implied_names();
  static const char zero[4] = {};
  if (write(relay_peer, zero, sizeof zero) != (ssize_t)sizeof zero) std::abort();
}

const char* const implied[] = {"a", "a/b", "a/b/c", "dir", "x/y", ".", "sub/deep"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  uint8_t shape = in.take_byte();
  const fuzz::scratch_dir& d = tree();

  fuzz::fd_sweep sweep;
  fuzz::begin_input();
  settings.eol_nulls = (mode >> 2) & 1;
  int out = fuzz::null_fd();
  int fd = fuzz::input_fd(in.data, in.size);
  int pair[2] = {-1, -1};
  {
    fuzz::inside_dir here(d);
    fuzz::guarded([&] {
      io_start_buffering_out(out);
      switch (mode & 3) {
        case 0:  // a local list file
          settings.files_from_fd = fd;
          send_named_list(d, shape);
          break;
        case 1:  // the list arrives from the peer, NUL-separated
          settings.files_from_host_set = 1;
          settings.files_from_fd = fd;
          if (mode & 8)
            io_start_multiplex_in(fd);
          else
            io_start_buffering_in(fd);
          send_named_list(d, shape);
          break;
        case 2: {  // line by line, from a plain descriptor or the stream
          if (mode & 8) io_start_buffering_in(fd);
          int flags = (settings.eol_nulls ? LINE_NUL_TERMINATED : 0) | (shape & LINE_SKIP_COMMENTS);
          size_t bufsize = shape & 4 ? 8 : 1024;
          char buf[1024];
          while (read_filename_line(fd, buf, bufsize, flags)) {
          }
          break;
        }
        case 3: {  // the client relays its local list to the server
          static const int protocols[] = {29, 30, 31, 32};
          proto.negotiated_protocol = protocols[shape & 3];
          if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
          relay_peer = pair[1];
          io_hooks.relayed_name = add_implied_name_piece;
          io_hooks.names_relay_end = relay_end;
          if (shape & 4) io_start_multiplex_out(out);
          io_start_buffering_in(pair[0]);
          begin_names_relay(fd);
          read_int(pair[0]);
          for (const char* name : implied) is_implied_parent(name);
          break;
        }
      }
    });
  }
  fuzz::free_file_lists();
  for (int p : pair)
    if (p >= 0) close(p);
  fuzz::end_input();
  return 0;
}
