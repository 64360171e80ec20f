// Throughput of the I/O engine between two processes on a socket pair, next
// to a plain write/read loop over the same kind of socket pair.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sys.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/roles/role_state.h"

namespace {

// 64 KiB per raw write and per raw read, the size named in the raw row's label.
constexpr size_t RAW_CHUNK = 65536;

// Sends total bytes from a child process; the parent receives them and
// returns the elapsed microseconds.
template <typename Send, typename Receive>
int64_t timed_transfer(size_t total, Send send, Receive receive) {
  int fds[2];
  if (sys::socketpair(fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  // Flushing before fork keeps buffered stdout from being written twice, once by each process.
  std::fflush(stdout);
  int pid = sys::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  // The child keeps fds[1] and sends, the parent keeps fds[0] and receives, and each closes the
  // other end first.
  if (pid == 0) {
    sys::close(fds[0]);
    send(fds[1], total);
    // The child ends here and never returns into main's run loop.
    sys::exit_now(0);
  }
  sys::close(fds[1]);
  // Only the parent's receive is timed; reaping the child and checking its status come after.
  int64_t t0 = sys::monotonic_usec();
  receive(fds[0], total);
  int64_t elapsed = sys::monotonic_usec() - t0;
  int status = 0;
  sys::waitpid(pid, &status, 0);
  sys::close(fds[0]);
  // A child that exits with a code other than 0, such as raw_send's 2, or ends abnormally, stops
  // the whole benchmark with exit 1.
  if (!sys::exited_normally(status) || sys::exit_status(status) != 0) {
    std::fprintf(stderr, "sender failed\n");
    std::exit(1);
  }
  return elapsed;
}

void raw_send(int fd, size_t total) {
  std::vector<char> buf(RAW_CHUNK, 'r');
  for (size_t done = 0; done < total;) {
    // The last write is shortened: total 100000 sends 65536, then 34464.
    size_t n = total - done < RAW_CHUNK ? total - done : RAW_CHUNK;
    sys::ssize w = sys::write(fd, buf.data(), n);
    if (w <= 0) sys::exit_now(2);
    done += (size_t)w;
  }
}

void raw_receive(int fd, size_t total) {
  std::vector<char> buf(RAW_CHUNK);
  for (size_t done = 0; done < total;) {
    // Takes whatever arrives, up to 64 KiB; short reads just loop, and end of file or an error
    // before total exits with 3.
    sys::ssize r = sys::read(fd, buf.data(), RAW_CHUNK);
    if (r <= 0) std::exit(3);
    done += (size_t)r;
  }
}

// main sets this before each engine transfer; the forked child sees the value as it stood at the
// fork.
size_t engine_chunk = 0;

void engine_send(int fd, size_t total) {
  role.am_sender = 1;
  sys::set_nonblocking(fd, true);
  io_start_multiplex_out(fd);
  io_start_multiplex_in(fd);
  std::vector<char> buf(engine_chunk, 'e');
  for (size_t done = 0; done < total;) {
    size_t n = total - done < engine_chunk ? total - done : engine_chunk;
    write_buf(fd, buf.data(), n);
    done += n;
  }
  flush_output(FLUSH_ALL);
  // Blocks until the receiver's int arrives, which the receiver writes only after reading all
  // total bytes.
  read_int(fd);  // the receiver's acknowledgement
}

void engine_receive(int fd, size_t total) {
  role.am_generator = 1;
  sys::set_nonblocking(fd, true);
  io_start_multiplex_out(fd);
  io_start_multiplex_in(fd);
  std::vector<char> buf(engine_chunk);
  for (size_t done = 0; done < total;) {
    size_t n = total - done < engine_chunk ? total - done : engine_chunk;
    read_buf(fd, buf.data(), n);
    done += n;
  }
  write_int(fd, 1);
  flush_output(FLUSH_ALL);
  // Runs in the parent after every engine transfer; the parent calls engine_receive again for the
  // next chunk size or run.
  reset_io_state();
}

double mib_per_sec(size_t bytes, int64_t usec) {
  // MiB is 2^20 bytes: 1024 MiB in 2000000 µs gives 512 MiB/s. A time of 0, meaning no run was
  // recorded, gives 0.
  return usec > 0 ? (double)bytes / (1024.0 * 1024.0) / ((double)usec / 1e6) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  sys::platform_start(&argc, &argv);
#ifdef _WIN32
  std::printf("korvo_io_bench needs fork and socket pairs, which the Windows layer lacks so far\n");
  return 0;
#endif
  size_t mib = argc > 1 ? (size_t)std::strtoul(argv[1], nullptr, 10) : 1024;
  // A zero or unparsable first argument falls back to 1024 MiB as well.
  if (!mib) mib = 1024;
  size_t total = mib << 20;
  // An optional second argument runs only "raw" or only "engine" (profiling).
  const char* only = argc > 2 ? argv[2] : "";
  sys::set_signal_handler(sys::SIGNO_PIPE, nullptr);

  // The machine may be shared: runs alternate between the raw loop and the
  // engine, and the best of each is reported.
  const size_t chunks[] = {1024, 32768, 262144};
  const int runs = 5;
  int64_t raw_best = 0, engine_best[3] = {0, 0, 0};
  for (int i = 0; i < runs; i++) {
    if (std::strcmp(only, "engine") != 0) {
      int64_t t = timed_transfer(total, raw_send, raw_receive);
      // A best of 0 means no run yet, so the first time is always taken.
      if (!raw_best || t < raw_best) raw_best = t;
    }
    if (std::strcmp(only, "raw") == 0) continue;
    for (int c = 0; c < 3; c++) {
      // A third argument keeps only the chunk size equal to it; the other sizes keep a best of 0
      // and print 0.0 MiB/s.
      if (argc > 3 && chunks[c] != (size_t)std::strtoul(argv[3], nullptr, 10)) continue;
      engine_chunk = chunks[c];
      int64_t t = timed_transfer(total, engine_send, engine_receive);
      if (!engine_best[c] || t < engine_best[c]) engine_best[c] = t;
    }
  }
  double raw = mib_per_sec(total, raw_best);
  std::printf("transfer of %zu MiB through a socket pair between two processes, best of %d\n", mib,
              runs);
  std::printf("%-38s %9.1f MiB/s\n", "raw write/read loop, 64 KiB calls", raw);
  for (int c = 0; c < 3; c++) {
    double rate = mib_per_sec(total, engine_best[c]);
    char label[64];
    std::snprintf(label, sizeof label, "engine, %zu-byte write_buf/read_buf", chunks[c]);
    // When only "engine" runs, raw is 0, and the percentage is left out rather than divided by
    // zero.
    if (raw > 0)
      std::printf("%-38s %9.1f MiB/s  (%.0f%% of raw)\n", label, rate, 100.0 * rate / raw);
    else
      std::printf("%-38s %9.1f MiB/s\n", label, rate);
  }
  return 0;
}
