// The multiplexed I/O engine: buffers, frames, the wait loop and message
// dispatch.
#include "src/protocol/io.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sys.h"
#include "src/protocol/checksum_state.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/wire.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Moves protocol bytes between this process and its peer through three circular buffers: input,
// data output and a message queue, held in iobuf, with engine state in io and outside callbacks in
// io_hooks. Writers fill out through write_buf and msg through send_msg, readers take from in
// through read_buf, and whenever data or room is lacking they call perform_io, the one loop that
// polls, reads, writes, does idle work and relays file names. In multiplexed mode every output
// chunk gets a 4-byte little-endian header whose top byte is MPLEX_BASE plus a message code, and
// read_message_frame checks each incoming code against a table of payload shapes and roles before
// dispatching it. The io_start_* calls must come before buffered reading or writing, and
// reset_io_state frees everything and unhooks the exit and log callbacks installed here.
io_buffers iobuf;
// Callbacks set by other parts of the program; each is tested for null before it is called
// (idle_work through idle_left, which is only set when it is non-null).
io_callbacks io_hooks;
io_engine_state io;

// Declared ahead because perform_io calls both, while their definitions follow the wait loop and
// read_buf.
static void read_message_frame();
static void relay_names_chunk();

// ---- small helpers ---------------------------------------------------------------

static inline void put_le32(char* p, uint32_t v) {
  // Little-endian order, the inverse of get_le32: 0x11223344 is stored as the bytes 44 33 22 11.
  p[0] = (char)(v & 0xFF);
  p[1] = (char)((v >> 8) & 0xFF);
  p[2] = (char)((v >> 16) & 0xFF);
  p[3] = (char)(v >> 24);
}

static inline uint32_t get_le32(const char* p) {
  const unsigned char* u = (const unsigned char*)p;
  return (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
}

// Low half first: two little-endian 32-bit words joined as unsigned and cast at the end, so a set
// top bit gives a negative value, which the handlers reject.
static inline int64_t get_le64(const char* p) {
  return (int64_t)((uint64_t)get_le32(p) | ((uint64_t)get_le32(p + 4) << 32));
}

// Copies n bytes into the buffer storage at physical offset at, wrapping.
static inline void circ_put(circ_buf& cb, size_t at, const char* src, size_t n) {
  // at may reach up to one size past the end because callers pass pos + len unreduced, so a single
  // subtraction brings it into range; e.g. size 16, at 14, n 5 puts 2 bytes at 14..15 and 3 at
  // 0..2.
  if (at >= cb.size) at -= cb.size;
  size_t first = cb.size - at;
  if (first >= n) {
    std::memcpy(cb.buf + at, src, n);
  } else {
    std::memcpy(cb.buf + at, src, first);
    std::memcpy(cb.buf, src + first, n - first);
  }
}

// Copies n bytes that start at p inside the input storage, wrapping.
static inline void copy_from_in(char* dst, const char* p, size_t n) {
  // p must lie inside in.buf; bytes past the storage end continue from its start, the wrap that
  // take_in leaves to its callers.
  size_t off = (size_t)(p - iobuf.in.buf);
  size_t first = iobuf.in.size - off;
  if (first >= n) {
    std::memcpy(dst, p, n);
  } else {
    std::memcpy(dst, p, first);
    std::memcpy(dst + first, iobuf.in.buf, n - first);
  }
}

// Bytes of data in out beyond a claimed frame header.
static inline bool out_has_data() {
  return iobuf.out.len > (iobuf.out_header_claimed ? 4u : 0u);
}

// Room a multiplexed writer still needs for the next frame's header.
static inline size_t out_header_debt() {
  // The header slot is claimed lazily by write_buf when the first byte of a frame arrives, so
  // until then every room calculation keeps 4 bytes back for it.
  return iobuf.out_reserved && !iobuf.out_header_claimed ? 4 : 0;
}

// Requires in.len >= n. Returns where the n bytes start; they may run past the storage end, so
// callers copy them with copy_from_in. in_data_end stays on the same unwrapped scale as pos: it
// clears when the front reaches the end of the current data frame and drops by size when pos
// wraps.
static inline char* take_in(size_t n) {
  circ_buf& in = iobuf.in;
  char* p = in.buf + in.pos;
  in.pos += n;
  in.len -= n;
  if (iobuf.in_data_end && in.pos == iobuf.in_data_end) iobuf.in_data_end = 0;
  if (in.pos >= in.size) {
    in.pos -= in.size;
    if (iobuf.in_data_end) iobuf.in_data_end -= in.size;
  }
  return p;
}

// Raw bytes off the front of the input (frame headers and message payloads).
static void read_in_raw(char* dst, size_t n) {
  // Bypasses read_buf because these bytes are frame headers and message bodies, which must not be
  // limited by in_data_end; perform_io with WAIT_AND_TAKE_INPUT waits until n bytes are buffered
  // and takes them.
  if (!n) return;
  char* p = iobuf.in.len >= n ? take_in(n) : perform_io(n, WAIT_AND_TAKE_INPUT);
  copy_from_in(dst, p, n);
}

static const char* inc_suffix() { return proto.incremental ? "/inc" : ""; }

static void messages_to_stderr() { settings.stderr_mode = 1; }

// The fd >= 0 tests keep an unset or closed descriptor (-1 or -2) from matching another field that
// holds the same negative value.
static const char* fd_name(int fd, char* buf, size_t size) {
  if (fd == io.sock_out_fd && fd >= 0) return "socket";
  if (fd == iobuf.out_fd && fd >= 0) return "message fd";
  if (fd == io.batch_fd && fd >= 0) return "batch file";
  std::snprintf(buf, size, "fd %d", fd);
  return buf;
}

// What idle moments gather of small file lists before writing them.
constexpr size_t LIST_GATHER_BYTES = 32 * 1024;

// A poll_interval below 1 falls back to 60 seconds; e.g. poll_interval 15 gives 15000 ms.
static int poll_wait_ms() { return (io.poll_interval < 1 ? 60 : io.poll_interval) * 1000; }

// ---- the output frame ---------------------------------------------------------------

// Writes the header of the data frame being filled and marks where it ends.
static void finalize_out_frame() {
  // The 4-byte slot at out_header_pos was claimed by write_buf before the data; only now is the
  // frame length known, so the header is written into the slot, wrapping if it straddles the
  // storage end.
  char h[4];
  put_le32(h, ((uint32_t)(MPLEX_BASE + MSG_PAYLOAD) << 24) | (uint32_t)iobuf.out_frame_len);
  circ_put(iobuf.out, iobuf.out_header_pos, h, 4);
  // out_chunk_end is the unwrapped offset just past this frame; perform_io writes no further than
  // it, so the claimed but unfilled header of a later frame can never leave early.
  iobuf.out_chunk_end = iobuf.out.pos + iobuf.out.len;
  iobuf.out_header_claimed = false;
  iobuf.out_frame_len = 0;
}

// ---- bandwidth limit -------------------------------------------------------------------

static void apply_bwlimit(size_t written) {
  // Keeps a debt of bytes not yet paid for in time: each call adds what was written, subtracts the
  // credit of the time since the last call (elapsed * limit / 976) and sleeps once the debt is
  // worth 100 ms or more. E.g. limit 100 and a debt of 20000: sleep_usec = 20000 * 976 / 100 =
  // 195200, so it sleeps 195 ms; if that sleep took 190000 usec, the 5200 still owed become 5200 *
  // 100 / 976 = 532 bytes carried forward.
  int64_t limit = settings.bwlimit;
  if (limit <= 0) return;
  io.bw_total += (int64_t)written;
  int64_t now = sys::monotonic_usec();
  if (io.bw_prior_usec) {
    int64_t elapsed = now - io.bw_prior_usec;
    // Ten seconds of credit covers any burst; beyond it the product could overflow.
    if (elapsed > 10000000 || elapsed * limit / 976 >= io.bw_total)
      io.bw_total = 0;
    else if (elapsed > 0)
      io.bw_total -= elapsed * limit / 976;
  }
  int64_t sleep_usec = io.bw_total * 976 / limit;
  // Below 100 ms no sleep is made; the debt simply carries into the next call.
  if (sleep_usec < 100000) {
    io.bw_prior_usec = now;
    return;
  }
  sys::sleep_ms((int)(sleep_usec / 1000));
  int64_t after = sys::monotonic_usec();
  io.bw_prior_usec = after;
  int64_t owed = sleep_usec - (after - now);
  io.bw_total = owed > 0 ? owed * limit / 976 : 0;
}

// 0 means no cap. Otherwise one write is capped at bwlimit_writemax when set, else at bwlimit *
// 128 but never under 512; e.g. bwlimit 2 gives 256, raised to 512, and bwlimit 100 gives 12800.
static size_t bw_write_max() {
  if (settings.bwlimit <= 0) return 0;
  if (settings.bwlimit_writemax > 0) return (size_t)settings.bwlimit_writemax;
  int64_t m = (int64_t)settings.bwlimit * 128;
  return m < 512 ? 512 : (size_t)m;
}

// ---- perform_io ----------------------------------------------------------------------------

[[noreturn]] static void no_fd_left(int need) {
  // Reached when perform_io waits but has nothing left to poll. A wait for output or message room
  // cannot succeed, so pending peer messages are shown and the run ends as a protocol error; for
  // input, a drain under way (eof_state 2) ends as success, and an input closed by the peer (-2)
  // or an ended batch is reported as an unexpected end.
  if (need & (WAIT_OUT_ROOM | WAIT_MSG_ROOM)) {
    flush_pending_messages();
    if (iobuf.out_fd == -2) report_stream_eof(true);
    msg_printf(LC_ERROR, "error in perform_io: no fd for output.\n");
    exit_cleanup(EXIT_PROTOCOL);
  }
  iobuf.in.len = 0;
  if (io.eof_state == 2) exit_cleanup(EXIT_OK);
  if (iobuf.in_fd == -2 || io.batch_input_ended) report_stream_eof(true);
  msg_printf(LC_ERROR, "error in perform_io: no fd for input.\n");
  exit_cleanup(EXIT_PROTOCOL);
}

// The one place that waits. It loops until the condition named by flags holds: needed bytes
// buffered in in (WAIT_INPUT), room for needed bytes plus any owed header in out (WAIT_OUT_ROOM),
// or room for needed bytes in msg (WAIT_MSG_ROOM); with no WAIT bit it makes one pass that never
// blocks. Each pass polls the input, the names relay and one output buffer, reads into in, writes
// from out or msg and dispatches peer messages. Returns the taken bytes with TAKE_INPUT, else the
// front of the input.
char* perform_io(size_t needed, int flags) {
  circ_buf& in = iobuf.in;
  circ_buf& out = iobuf.out;
  circ_buf& msg = iobuf.msg;

  // An empty input buffer is rewound so the next read gets the longest contiguous room;
  // in_data_end moves with pos to keep its distance.
  if (in.len == 0 && in.pos != 0) {
    if (iobuf.in_data_end) iobuf.in_data_end -= in.pos;
    in.pos = 0;
  }

  // Exactly one WAIT bit or none (need & (need - 1) is zero only then), no flags other than
  // TAKE_INPUT, and TAKE_INPUT only with WAIT_INPUT; any other mix ends the run as unsupported.
  int need = flags & (WAIT_INPUT | WAIT_OUT_ROOM | WAIT_MSG_ROOM);
  if ((flags & ~(need | TAKE_INPUT)) || (need & (need - 1)) ||
      ((flags & TAKE_INPUT) && need != WAIT_INPUT))
    exit_cleanup(EXIT_UNSUPPORTED);

  // A request that could never fit ends the run at once instead of looping forever; for output,
  // the header reserve is not usable room.
  switch (need) {
    case WAIT_INPUT:
      if (needed > in.size) {
        msg_printf(LC_ERROR, "need to read %lld bytes, iobuf.in.buf is only %lld bytes.\n",
                   (long long)needed, (long long)in.size);
        exit_cleanup(EXIT_PROTOCOL);
      }
      break;
    case WAIT_OUT_ROOM:
      if (needed > out.size - iobuf.out_reserved || out.size < iobuf.out_reserved) {
        messages_to_stderr();
        msg_printf(LC_ERROR, "need to write %lld bytes, iobuf.out.buf is only %lld bytes.\n",
                   (long long)needed, (long long)(out.size - iobuf.out_reserved));
        exit_cleanup(EXIT_PROTOCOL);
      }
      break;
    case WAIT_MSG_ROOM:
      if (needed > msg.size) {
        messages_to_stderr();
        msg_printf(LC_ERROR, "need to write %lld bytes, iobuf.msg.buf is only %lld bytes.\n",
                   (long long)needed, (long long)msg.size);
        exit_cleanup(EXIT_PROTOCOL);
      }
      break;
    default:
      break;
  }

  // On non-blocking descriptors the transfer is tried first and the wait only
  // follows a would-block answer: a poll before every read and write halves
  // the throughput, and a socket reports room for writing much later than
  // it can take data.
  bool try_in = io.in_nonblocking && need == WAIT_INPUT && !io.input_would_block;
  bool try_out = io.out_nonblocking && !io.output_would_block;
  // The would-block hint left by read_direct is used once: it only stops this call's first
  // optimistic read.
  io.input_would_block = false;
  // Set once an idle moment added nothing: from then on the lists gathered
  // go out and the input is watched again.
  bool lists_stalled = false;
  // Work the generator can do while no input is waiting, one short piece
  // between looks at the input.
  bool idle_left = need == WAIT_INPUT && io_hooks.idle_work != nullptr;

  for (;;) {
    // Checked before any I/O, so a call whose condition already holds returns without touching a
    // descriptor.
    if (need == WAIT_INPUT && in.len >= needed) break;
    if (need == WAIT_OUT_ROOM && out.len + needed + out_header_debt() <= out.size) break;
    if (need == WAIT_MSG_ROOM && msg.len + needed <= msg.size) break;

    sys::poll_fd pfd[3];
    int n = 0, in_i = -1, out_i = -1, names_i = -1;
    // Input is watched only while in has free space and a replayed batch has not ended.
    if (iobuf.in_fd >= 0 && in.len < in.size && !io.batch_input_ended) {
      pfd[n] = {iobuf.in_fd, sys::POLL_IN, 0};
      in_i = n++;
    }
    // The names relay is read only while out has more than 4096 bytes free.
    if (io.names_fd >= 0 && out.size - out.len > 4096) {
      pfd[n] = {io.names_fd, sys::POLL_IN, 0};
      names_i = n++;
    }
    // While idle moments add lists, small lists are gathered into one write
    // instead of a write (and a wake-up of the reading side) per directory.
    // Once no list can be added the gathered data goes out, so nothing waits
    // on data held here.
    if (io.extra_lists_allowed) {
      int ahead = io_hooks.files_queued_ahead ? io_hooks.files_queued_ahead() : 0;
      // Gathering is switched off once 10000 or more files are queued ahead or the input is not
      // framed.
      if (ahead >= 10000 || !iobuf.in_framed) io.extra_lists_allowed = false;
    }
    const bool gather_lists = io.extra_lists_allowed && !lists_stalled && need == WAIT_INPUT &&
                              out.len < LIST_GATHER_BYTES;
    // Output choice, in order: a finished frame still being written (out_chunk_end set) goes first
    // so no message lands inside it; then queued messages; then data in out, framed now if
    // multiplexed, unless the caller waits for message room or lists are being gathered.
    circ_buf* wb = nullptr;
    if (iobuf.out_fd >= 0) {
      if (iobuf.out_chunk_end) {
        wb = &out;
      } else if (msg.len) {
        wb = &msg;
      } else if (out_has_data() && !(flags & WAIT_MSG_ROOM) && !gather_lists) {
        if (iobuf.out_reserved) finalize_out_frame();
        wb = &out;
      }
      if (wb) {
        // When input and output share one descriptor, a single poll entry watches both directions.
        if (in_i >= 0 && iobuf.in_fd == iobuf.out_fd) {
          pfd[in_i].events |= sys::POLL_OUT;
          out_i = in_i;
        } else {
          pfd[n] = {iobuf.out_fd, sys::POLL_OUT, 0};
          out_i = n++;
        }
      }
    }

    // Nothing to poll: a non-waiting pass just returns, a waiting call can never be satisfied.
    if (n == 0) {
      if (!need) return nullptr;
      no_fd_left(need);
    }

    if (pending_kill_signal > 0) handle_pending_signal();
    if (role.am_receiver && role.stop_requested && io_hooks.stop_requested)
      io_hooks.stop_requested();

    // The poll waits one interval when waiting, not at all for a non-waiting pass or while lists
    // or idle work remain, and never past stop_at_utime; e.g. 3 seconds left with a 60 s interval
    // gives 3000 ms.
    int timeout_ms = need ? poll_wait_ms() : 0;
    if (io.extra_lists_allowed || idle_left) timeout_ms = 0;
    if (settings.stop_at_utime > 0) {
      int64_t left = settings.stop_at_utime - sys::time_now();
      if (left < 0) left = 0;
      if (left * 1000 < timeout_ms) timeout_ms = (int)(left * 1000);
    }

    // On a non-blocking descriptor the poll is skipped and readiness assumed; a later would-block
    // answer clears try_in or try_out so the next pass polls for real.
    bool skip_wait = (in_i >= 0 && try_in) || (out_i >= 0 && try_out);
    int r;
    if (gather_lists && !skip_wait) {
      r = 0;  // another list first; the input is looked at when they go out
    } else if (skip_wait) {
      for (int i = 0; i < n; i++) pfd[i].revents = 0;
      if (in_i >= 0 && try_in) pfd[in_i].revents |= sys::POLL_IN;
      if (out_i >= 0 && try_out) pfd[out_i].revents |= sys::POLL_OUT;
      r = 1;
    } else {
      r = sys::poll(pfd, n, timeout_ms);
      if (r > 0) {
        // A real readiness report turns optimistic transfers back on for the following passes.
        if (in_i >= 0 && (pfd[in_i].revents & sys::POLL_IN)) try_in = io.in_nonblocking;
        if (out_i >= 0 && (pfd[out_i].revents & sys::POLL_OUT)) {
          try_out = io.out_nonblocking;
          io.output_would_block = false;
        }
      }
    }
    // EINTR and EAGAIN repeat the pass; any other poll error ends the run.
    if (r < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      messages_to_stderr();
      msg_oserror(LC_ERROR, err,
                  err == EBADF ? "perform_io: poll reported an invalid fd" : "perform_io: poll failed");
      exit_cleanup(EXIT_SOCKET_IO);
    }
    if (settings.stop_at_utime > 0 && sys::time_now() >= settings.stop_at_utime) {
      msg_printf(LC_INFO, "stopping at requested limit\n");
      exit_cleanup(EXIT_TIMEOUT);
    }
    // A timeout or skipped wait is spent on one piece of idle work: an extra file list, else the
    // idle callback, else the I/O timeout check. While send_extra_file_list runs, any perform_io
    // it triggers sees gathering off; gathering resumes unless that list was the last. If the call
    // added nothing to out, gathering stops for the rest of this call so the data held goes out.
    if (r == 0) {
      if (io.extra_lists_allowed && io_hooks.send_extra_file_list) {
        io.extra_lists_allowed = false;
        size_t before = out.len;
        bool last = io_hooks.send_extra_file_list();
        if (!last) io.extra_lists_allowed = true;
        if (out.len == before) lists_stalled = true;
      } else if (idle_left) {
        if (!io_hooks.idle_work()) idle_left = false;
      } else {
        enforce_io_timeout((flags & WAIT_INPUT) != 0, 0);
      }
      if (!need) break;
      continue;
    }
    // An entry reported as an invalid descriptor ends the run.
    for (int i = 0; i < n; i++) {
      if (pfd[i].revents & sys::POLL_NVAL) {
        messages_to_stderr();
        msg_oserror(LC_ERROR, EBADF, "perform_io: poll reported an invalid fd");
        exit_cleanup(EXIT_SOCKET_IO);
      }
    }

    // Reads into the one contiguous free stretch: if the data wraps, the gap between its end and
    // pos, else up to the storage end. E.g. size 16, pos 10, len 8: end 18 wraps to 2 and room is
    // 8; with pos 4, len 6 room is 6, the 4 bytes before pos waiting for a later pass.
    if (in_i >= 0 && (pfd[in_i].revents & (sys::POLL_IN | sys::POLL_HUP | sys::POLL_ERR))) {
      size_t end = in.pos + in.len, room;
      if (end >= in.size) {
        end -= in.size;
        room = in.pos - end;
      } else {
        room = in.size - end;
      }
      sys::ssize got = sys::read(iobuf.in_fd, in.buf + end, room);
      // End of file stops polling this input: either the replayed batch is marked ended or in_fd
      // becomes -2, which no_fd_left reports as an unexpected end if a wait still needs input.
      if (got == 0) {
        // The end of a batch being replayed: what is buffered is still to
        // be read from in_fd.
        if (settings.read_batch && !role.am_generator)
          io.batch_input_ended = true;
        else
          iobuf.in_fd = -2;
        if (!need) break;
        continue;
      }
      // EAGAIN only turns off the next optimistic read and EINTR simply retries; any other error
      // marks the input dead and ends the run, a socket error in the sender also sending messages
      // to stderr.
      if (got < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) try_in = false;
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
          bool is_socket = iobuf.in_fd == io.sock_in_fd;
          if (is_socket && role.am_sender) messages_to_stderr();
          iobuf.in_fd = -2;
          msg_oserror(is_socket ? LC_ERROR_SOCKET : LC_ERROR, err, "read error");
          exit_cleanup(EXIT_SOCKET_IO);
        }
      } else {
        if ((size_t)got < room) try_in = false;  // drained: wait next time
        int64_t now = sys::time_now();
        io.last_input = now;
        totals.total_read += got;
        in.len += (size_t)got;
        // A process waiting on input still owes the peer keep-alives while a timeout is set.
        if (io.timeout_secs && (flags & WAIT_INPUT)) send_keepalive_if_due(now, 0);
      }
    }

    // Writes from the chosen buffer: from out only up to out_chunk_end while a finished frame is
    // pending, and never more than the bandwidth cap.
    if (out_i >= 0 && wb &&
        (pfd[out_i].revents & (sys::POLL_OUT | sys::POLL_ERR | sys::POLL_HUP)) &&
        iobuf.out_fd >= 0) {
      circ_buf& b = *wb;
      size_t len = b.len;
      if (wb == &out && iobuf.out_chunk_end) len = iobuf.out_chunk_end - b.pos;
      size_t cap = bw_write_max();
      if (cap && len > cap) len = cap;
      // Data that wraps past the end of the storage goes out in one call.
      size_t first = len < b.size - b.pos ? len : b.size - b.pos;
      sys::io_slice v[2] = {{b.buf + b.pos, first}, {b.buf, len - first}};
      sys::ssize wrote = sys::writev(iobuf.out_fd, v, len > first ? 2 : 1);
      if (wrote < 0) {
        int err = errno;
        // Would-block only stops the next optimistic write; the data stays queued.
        if (err == EAGAIN || err == EWOULDBLOCK) try_out = false, io.output_would_block = true;
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
          // Nothing half-framed may follow: drop what was queued.
          messages_to_stderr();
          iobuf.out_fd = -2;
          out.len = out.pos = 0;
          msg.len = msg.pos = 0;
          iobuf.out_chunk_end = 0;
          iobuf.out_header_claimed = false;
          iobuf.out_frame_len = 0;
          // A peer that has ended the run owes nothing more to read: the
          // rest goes to standard error and the settled exit code stands.
          if (io.run_ended && (err == EPIPE || err == ECONNRESET)) {
            flush_pending_messages();
            continue;
          }
          msg_oserror(LC_ERROR_SOCKET, err, "write error");
          flush_pending_messages();
          exit_cleanup(EXIT_SOCKET_IO);
        }
      } else if (wrote > 0) {
        size_t w = (size_t)wrote;
        if (w < len) try_out = false, io.output_would_block = true;  // full: wait next time
        if (debug_gte(DEBUG_IO, 2))
          msg_printf(LC_INFO, "[%s] %s sent=%lld\n", role_name(), wb == &msg ? "msg" : "out",
                     (long long)w);
        int64_t now = sys::time_now();
        io.last_output = now;
        // Keep-alive frames queued in msg are counted in keepalive_bytes_queued; only bytes sent
        // beyond them count as progress for enforce_io_timeout, so our own keep-alives cannot hide
        // a silent peer. E.g. 4 keep-alive bytes queued and 10 written: k is 4 and the 6 remaining
        // mark progress.
        if (wb == &msg && io.keepalive_bytes_queued) {
          size_t k = w < io.keepalive_bytes_queued ? w : io.keepalive_bytes_queued;
          io.keepalive_bytes_queued -= k;
          if (w > k) io.last_output_progress = now;
        } else {
          io.last_output_progress = now;
        }
        totals.total_written += (int64_t)w;
        apply_bwlimit(w);
        b.pos += w;
        b.len -= w;
        // out_chunk_end clears once its frame has gone; when pos wraps both drop by size, so they
        // stay comparable.
        if (wb == &out && iobuf.out_chunk_end && b.pos == iobuf.out_chunk_end)
          iobuf.out_chunk_end = 0;
        if (b.pos >= b.size) {
          b.pos -= b.size;
          if (wb == &out && iobuf.out_chunk_end) iobuf.out_chunk_end -= b.size;
        }
        // An emptied buffer restarts at 0 for the longest contiguous room.
        if (b.len == 0) b.pos = 0;
      }
    }

    // While writing, keep reading the peer's messages so that neither side
    // can stop the other by filling its pipe.
    if (iobuf.in_framed == 1 && !(flags & WAIT_INPUT)) {
      // Frames are dispatched only while no data frame is partly unread (in_data_end clear) and
      // more than 512 bytes are buffered; in_framed is -1 while read_message_frame runs, which
      // stops this from nesting.
      while (!iobuf.in_data_end && iobuf.in.len > 512 && iobuf.in_framed == 1)
        read_message_frame();
      if (iobuf.in.len > 512 && io.accept_relayed_lists && iobuf.in_framed == 1)
        take_relayed_list();
    }

    // The relay fd is read once per pass when poll reports it readable, closed or failed.
    if (names_i >= 0 && (pfd[names_i].revents & (sys::POLL_IN | sys::POLL_HUP | sys::POLL_ERR)))
      relay_names_chunk();

    if (!need) break;
  }

  // With TAKE_INPUT the needed bytes are consumed and their possibly wrapping start returned;
  // otherwise the start of the buffered input is returned and nothing is consumed.
  if (flags & TAKE_INPUT) return take_in(needed);
  return in.buf ? in.buf + in.pos : nullptr;
}

// ---- reading and writing ----------------------------------------------------------------

// Large reads of payload skip the input buffer when it is empty: the bytes go
// straight to the caller, at most up to the end of the current data frame so
// that no frame header is taken.
constexpr size_t DIRECT_READ_MIN = 8192;

// Returns the bytes read, or 0 when nothing could be read without waiting
// (the caller then takes the buffered path, which waits and reports errors).
// When the request reaches the end of the current frame (or input is not
// framed), whatever follows is read into the empty input buffer in the same
// call: the next frame header then costs no read of its own.
static size_t read_direct(char* dst, size_t n) {
  // Signals are handled here as perform_io would, since this path reads without entering it.
  if (pending_kill_signal > 0) handle_pending_signal();
  circ_buf& in = iobuf.in;
  // frame_ends holds when input is unframed or exactly n bytes remain of the current data frame;
  // e.g. in_data_end 800 with pos 0 and n 800 qualifies, so the read may continue into the next
  // frame header, which lands in in.
  bool frame_ends = !iobuf.in_framed || (iobuf.in_data_end && iobuf.in_data_end - in.pos == n);
  // in is empty here, so it is rewound to 0 to receive the overflow of readv; in_data_end keeps
  // its distance from pos.
  if (in.pos) {
    if (iobuf.in_data_end) iobuf.in_data_end -= in.pos;
    in.pos = 0;
  }
  sys::io_slice v[2] = {{dst, n}, {in.buf, in.size}};
  sys::ssize got = sys::readv(iobuf.in_fd, v, frame_ends ? 2 : 1);
  if (got <= 0) {
    // perform_io need not try again before it waits.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) io.input_would_block = true;
    return 0;
  }
  int64_t now = sys::time_now();
  io.last_input = now;
  totals.total_read += got;
  // A read short of everything offered means the descriptor is drained, so perform_io polls before
  // its next read.
  if ((size_t)got < n + (frame_ends ? in.size : 0)) io.input_would_block = true;
  if (io.timeout_secs) send_keepalive_if_due(now, 0);
  // Bytes past n went into in from offset 0 and become its whole content; in_data_end drops by
  // what the caller got. E.g. in_data_end 800, n 800, got 1000: the caller gets 800, in.len
  // becomes 200 and in_data_end reaches 0, equal to pos, so it clears.
  size_t mine = (size_t)got < n ? (size_t)got : n;
  in.len = (size_t)got - mine;
  if (iobuf.in_data_end) {
    iobuf.in_data_end -= mine;
    if (iobuf.in_data_end == in.pos) iobuf.in_data_end = 0;
  }
  return mine;
}

// Fills buf with exactly len bytes or ends the run. Descriptors other than the buffered input are
// read with safe_read, a short count being an end of stream. For the buffered input each piece
// stays inside the current data frame when framed; bytes already buffered go first, large pieces
// on an empty non-blocking buffer try read_direct, and the rest waits in perform_io. Data read is
// copied to the output while list_relay is set, and to the batch file when f is the recorded
// input.
void read_buf(int f, void* buf, size_t len) {
  // A length that would be negative as a signed value is refused.
  if ((long long)len < 0) {
    msg_printf(LC_ERROR, "invalid read length %lld [%s]\n", (long long)len,
               role_name());
    exit_cleanup(EXIT_STREAM_IO);
  }
  char* dst = (char*)buf;
  if (f < 0 || f != iobuf.in_fd) {
    size_t got = safe_read(f, dst, len);
    if (got != len) report_stream_eof(true);
  } else {
    size_t left = len;
    char* p = dst;
    while (left) {
      size_t n = left;
      if (iobuf.in_framed) {
        while (!iobuf.in_data_end) read_message_frame();
        size_t avail = iobuf.in_data_end - iobuf.in.pos;
        if (n > avail) n = avail;
      }
      if (iobuf.in.len) {
        // Buffered bytes first; what follows may then skip the buffer.
        if (n > iobuf.in.len) n = iobuf.in.len;
      } else if (n >= DIRECT_READ_MIN && io.in_nonblocking) {
        size_t got = read_direct(p, n);
        if (got) {
          p += got;
          left -= got;
          continue;
        }
      }
      // perform_io cannot wait for more than the buffer holds, so a long request is taken in
      // pieces of at most in.size.
      if (n > iobuf.in.size) n = iobuf.in.size;
      char* src = iobuf.in.len >= n ? take_in(n) : perform_io(n, WAIT_AND_TAKE_INPUT);
      copy_from_in(p, src, n);
      p += n;
      left -= n;
    }
    if (io.list_relay && iobuf.out_fd >= 0) write_buf(iobuf.out_fd, dst, len);
  }
  if (f == io.batch_in_fd && io.batch_fd >= 0) safe_write(io.batch_fd, dst, len);
}

// Queues len bytes for f. Traffic on the recorded output is copied to the batch file first. Other
// descriptors, or a missing buffer, are written at once with safe_write. Otherwise bytes go into
// out as room allows, perform_io waiting for room (and sending) when it is full; in multiplexed
// mode the first byte of each new frame first claims 4 bytes for the header that
// finalize_out_frame fills.
void write_buf(int f, const void* buf, size_t len) {
  const char* src = (const char*)buf;
  if (f == io.batch_out_fd && io.batch_fd >= 0 && f >= 0) safe_write(io.batch_fd, src, len);
  if (f < 0 || f != iobuf.out_fd || !iobuf.out.buf) {
    safe_write(f, src, len);
    return;
  }
  circ_buf& out = iobuf.out;
  while (len) {
    size_t debt = out_header_debt();
    // Room excludes the header still owed: e.g. size 100, 90 bytes queued and debt 4 leave 6.
    size_t room = out.len + debt < out.size ? out.size - out.len - debt : 0;
    if (!room) {
      size_t want = len;
      // The wait never asks for more than out can hold beyond the header reserve, which perform_io
      // would refuse.
      if (want > out.size - iobuf.out_reserved) want = out.size - iobuf.out_reserved;
      perform_io(want, WAIT_OUT_ROOM);
      continue;
    }
    if (debt) {
      // The header slot goes right after the buffered data, wrapped into range.
      iobuf.out_header_pos = out.pos + out.len;
      if (iobuf.out_header_pos >= out.size) iobuf.out_header_pos -= out.size;
      iobuf.out_header_claimed = true;
      iobuf.out_frame_len = 0;
      out.len += 4;
    }
    size_t n = len < room ? len : room;
    circ_put(out, out.pos + out.len, src, n);
    out.len += n;
    // Only framed output counts bytes into the frame length.
    if (iobuf.out_reserved) iobuf.out_frame_len += n;
    src += n;
    len -= n;
  }
}

// Reads until len bytes or end of file and returns the count, which is short only at end of file.
// On would-block it polls, bounded by the nearer of the handshake and connect deadlines, ending
// the run with a timeout status once one has passed; without a deadline each idle interval runs
// the I/O timeout check. Any other read error ends the run.
size_t safe_read(int fd, void* buf, size_t len) {
  char* p = (char*)buf;
  size_t got = 0;
  while (got < len) {
    sys::ssize r = sys::read(fd, p + got, len - got);
    if (r > 0) {
      got += (size_t)r;
      continue;
    }
    if (r == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      msg_oserror(LC_ERROR, err, "safe_read failed to read %lld bytes", (long long)len);
      exit_cleanup(EXIT_STREAM_IO);
    }
    for (;;) {
      int64_t now = sys::time_now();
      int wait_ms = poll_wait_ms();
      // 0 means a deadline is unset; when both are set the earlier one bounds the wait.
      int64_t deadline = 0;
      if (io.handshake_deadline) deadline = io.handshake_deadline;
      if (io.connect_deadline && (!deadline || io.connect_deadline < deadline))
        deadline = io.connect_deadline;
      if (deadline) {
        if (now >= deadline) {
          if (deadline == io.handshake_deadline) {
            msg_printf(LC_ERROR, "[%s] daemon handshake timeout -- exiting\n", role_name());
            exit_cleanup(EXIT_TIMEOUT);
          }
          msg_printf(LC_ERROR, "[%s] connection timed out -- exiting\n", role_name());
          exit_cleanup(EXIT_CONNECT_TIMEOUT);
        }
        // E.g. 2 s left with a 60000 ms interval polls for 2000 ms.
        if ((deadline - now) * 1000 < wait_ms) wait_ms = (int)((deadline - now) * 1000);
      }
      sys::poll_fd pfd = {fd, sys::POLL_IN, 0};
      int pr = sys::poll(&pfd, 1, wait_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        msg_oserror(LC_ERROR, errno, "safe_read poll failed");
        exit_cleanup(EXIT_FILE_IO);
      }
      if (pr == 0) {
        // With a deadline set, the deadline check replaces the I/O timeout check.
        if (!deadline) enforce_io_timeout(true, KA_MAY_FLUSH);
        continue;
      }
      break;
    }
  }
  if (debug_gte(DEBUG_IO, 2))
    msg_printf(LC_INFO, "[%s] safe_read(%d)=%lld\n", role_name(), fd, (long long)got);
  return got;
}

// Writes all len bytes or ends the run. A zero return is treated like EAGAIN; would-block waits
// poll for output, and each idle interval sends a due keep-alive when a timeout is set.
void safe_write(int fd, const void* buf, size_t len) {
  const char* p = (const char*)buf;
  while (len) {
    sys::ssize r = sys::write(fd, p, len);
    if (r > 0) {
      p += r;
      len -= (size_t)r;
      continue;
    }
    int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    char name[32];
    if (err != EAGAIN && err != EWOULDBLOCK) {
      msg_oserror(LC_ERROR, err, "safe_write failed to write %lld bytes to %s", (long long)len,
                  fd_name(fd, name, sizeof name));
      exit_cleanup(EXIT_STREAM_IO);
    }
    for (;;) {
      sys::poll_fd pfd = {fd, sys::POLL_OUT, 0};
      int pr = sys::poll(&pfd, 1, poll_wait_ms());
      if (pr < 0) {
        if (errno == EINTR) continue;
        msg_oserror(LC_ERROR, errno, "safe_write poll failed on %s", fd_name(fd, name, sizeof name));
        exit_cleanup(EXIT_FILE_IO);
      }
      if (pr == 0) {
        if (io.timeout_secs) send_keepalive_if_due(sys::time_now(), KA_MAY_FLUSH);
        continue;
      }
      break;
    }
  }
}

// ---- messages ---------------------------------------------------------------------------------

int send_msg(int code, const char* data, size_t len, int convert) {
  (void)convert;
  // Queues one frame (header plus len bytes) on msg and returns 1, or returns 0 without queuing
  // when there is no message buffer, output is not multiplexed, or msg is being reallocated, so a
  // nested call cannot write into moving storage. The sender waits for room in perform_io; the
  // other roles double the storage until the frame fits, e.g. size 4096 with 4000 queued and a
  // 200-byte message grows to 8192.
  circ_buf& msg = iobuf.msg;
  if (!msg.buf || !iobuf.out_reserved || io.msg_growing) return 0;
  if (len > MSG_FRAME_MAX_LEN) {
    msg_printf(LC_ERROR, "message of %llu bytes is too long for a frame [%s]\n",
               (unsigned long long)len, role_name());
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (msg.len + len + 4 > msg.size) {
    if (role.am_sender) {
      perform_io(len + 4, WAIT_MSG_ROOM);
    } else {
      size_t old_size = msg.size;
      size_t new_size = old_size * 2;
      while (msg.len + len + 4 > new_size) new_size *= 2;
      io.msg_growing = true;
      msg.buf = realloc_array(msg.buf, char, new_size);
      io.msg_growing = false;
      // E.g. old size 16, pos 12, len 8: bytes 0..3 are copied to 16..19, so the data runs
      // contiguously from 12 to 19 in the doubled storage.
      if (msg.pos + msg.len > old_size)  // the wrapped start moves after the old end
        std::memcpy(msg.buf + old_size, msg.buf, msg.pos + msg.len - old_size);
      msg.size = new_size;
    }
  }
  char h[4];
  // Tag MPLEX_BASE + code in the top byte and the length in the low bits; the payload follows the
  // header at once, both wrapping.
  put_le32(h, ((uint32_t)(MPLEX_BASE + code) << 24) | (uint32_t)len);
  circ_put(msg, msg.pos + msg.len, h, 4);
  if (len) circ_put(msg, msg.pos + msg.len + 4, data, len);
  msg.len += len + 4;
  return 1;
}

// A 4-byte little-endian payload, the shape PL_INT expects.
int send_msg_int(int code, int num) {
  char b[4];
  put_le32(b, (uint32_t)num);
  return send_msg(code, b, 4, -1);
}

// Reports file ndx as received. Nothing is sent by a generator removing source files when
// write_batch is negative. Outside a local copy the payload is the index alone; in a local copy it
// is the index followed by the file's device and inode as low and high 32-bit halves when source
// removal is on and stat succeeds, zeros otherwise.
void send_msg_success(const char* fname, int ndx) {
  if (settings.remove_source_files && role.am_generator && settings.write_batch < 0) return;
  if (!io.local_copy) {
    send_msg_int(MSG_RECEIVED_OK, ndx);
    return;
  }
  char payload[MSG_RECEIVED_OK_LOCAL_LEN] = {};
  put_le32(payload, (uint32_t)ndx);
  sys::file_stat st;
  if (settings.remove_source_files && fname && sys::stat(fname, &st) == 0) {
    put_le32(payload + 4, (uint32_t)st.dev);
    put_le32(payload + 8, (uint32_t)(st.dev >> 32));
    put_le32(payload + 12, (uint32_t)st.ino);
    put_le32(payload + 16, (uint32_t)(st.ino >> 32));
  }
  send_msg(MSG_RECEIVED_OK, payload, sizeof payload, 0);
}

// ---- message dispatch ---------------------------------------------------------------------------

enum payload_kind : int {
  PL_DATA,        // protocol data
  PL_TEXT,        // log text
  PL_INT,         // 4 bytes
  PL_INT64,       // 8 bytes
  PL_NONE,        // empty
  PL_NONE_OR_INT, // empty or 4 bytes
  PL_STATUS,      // 4 bytes, or 20 in a local copy
  PL_PATH,        // a path name, one extra NUL marking a directory
};

// The low four bits name the receiving role allowed; ACC_CLIENT_NOT_GEN replaces the role test and
// ACC_FROM_P33 adds a protocol floor, both applied by role_accepts.
enum accept_bit : unsigned {
  ACC_SENDER = 1,
  ACC_GENERATOR = 2,
  ACC_RECEIVER = 4,
  ACC_OTHER = 8,
  ACC_ALL = 15,
  ACC_CLIENT_NOT_GEN = 16,  // a client that is not the generator
  ACC_FROM_P33 = 32,        // only from protocol 33 on
};

// One dispatch row: the message code, the payload shape read_message_frame checks the length
// against, the roles allowed to receive it, and the handler given the whole payload (absent only
// for the data row).
struct msg_rule {
  int code;
  int payload;
  unsigned accept;
  void (*handle)(int code, const char* payload, size_t len);
};

// Any frame whose role, length or content breaks its rule ends the run here.
[[noreturn]] static void invalid_message(int code, size_t len) {
  msg_printf(LC_ERROR, "invalid multi-message %d:%lu [%s%s]\n", code, (unsigned long)len,
             role_name(), inc_suffix());
  exit_cleanup(EXIT_STREAM_IO);
}

static void handle_text(int code, const char* text, size_t len) {
  if (!io.got_first_message && settings.list_only && !role.am_sender && code == MSG_XFER_ERROR) {
    // An old peer that does not know -d says so in a recognisable way.
    static const char prefix[] = "korvo: on remote machine: -";
    size_t pl = sizeof prefix - 1;
    if (len > pl + 1 && std::memcmp(text, prefix, pl) == 0 && std::isalpha((unsigned char)text[pl])) {
      static const char ok_letters[] = "BCDHIKLPRSTWabceghlnopqrtuvxz";
      const char* colon = (const char*)std::memchr(text + pl, ':', len - pl);
      static const char unknown[] = ": unknown option";
      if (colon && (size_t)(text + len - colon) >= sizeof unknown - 1 &&
          std::memcmp(colon, unknown, sizeof unknown - 1) == 0) {
        bool saw_d = false, clean = true;
        for (const char* p = text + pl; p < colon && *p != 'e'; p++) {
          if (*p == 'd')
            saw_d = true;
          else if (!std::strchr(ok_letters, *p) || !*p)
            clean = false;
        }
        if (clean && saw_d) {
          rwrite(code, text, len);
          msg_printf(LC_WARNING, "*** Try using \"--old-d\" if remote korvo is <= 2.6.3 ***\n");
          return;
        }
      }
    }
  }
  // A socket error from the peer switches this process's own messages to stderr before the text is
  // written.
  if (code == MSG_SOCKET_ERROR) messages_to_stderr();
  rwrite(code, text, len);
}

// The cast makes a set top bit negative, and a negative index is an invalid message.
static int payload_index(const char* payload, int code, size_t len) {
  int ndx = (int)get_le32(payload);
  if (ndx < 0) invalid_message(code, len);
  return ndx;
}

static void handle_resend(int code, const char* p, size_t len) {
  got_flist_entry_status(ENTRY_REDO, payload_index(p, code, len), p, len);
}

// The peer's count replaces the local byte total.
static void handle_total_read(int code, const char* p, size_t len) {
  int64_t v = get_le64(p);
  if (v < 0) invalid_message(code, len);
  totals.total_read = v;
}

static void handle_blocks_touched(int code, const char* p, size_t len) {
  int64_t v = get_le64(p);
  if (v < 0) invalid_message(code, len);
  totals.blocks_touched = v;
  // A server generator passes the count on through its own message queue.
  if (role.am_generator && role.am_server) send_msg(MSG_BLOCKS_TOUCHED, p, len, -1);
}

static void handle_io_error_bits(int, const char* p, size_t) {
  int v = (int)get_le32(p);
  // Only the three known error bits are kept here, while the receiver forwards the full value.
  io_error_word |= v & (ERRBIT_GENERAL | ERRBIT_VANISHED | ERRBIT_DELETE_LIMIT);
  if (role.am_receiver) send_msg_int(MSG_IO_ERROR_BITS, v);
}

static void handle_timeout_notice(int, const char* p, size_t) {
  int secs = (int)get_le32(p);
  // Values outside 1..86400 seconds are ignored, and so is any not shorter than a timeout already
  // set; e.g. with 600 set, 300 applies and 900 does not.
  if (secs < 1 || secs > 86400) return;
  if (io.timeout_secs && secs >= io.timeout_secs) return;
  if (info_gte(INFO_MISC, 2)) msg_printf(LC_INFO, "Setting --timeout=%d to match server\n", secs);
  apply_io_timeout(secs);
}

static void handle_keepalive_noop(int, const char*, size_t) {
  // Only the sender answers a no-op, by sending a keep-alive if one is due and flushing.
  if (role.am_sender) send_keepalive_if_due(sys::time_now(), KA_MAY_FLUSH);
}

// Ends the run with the peer's exit code after passing the notice on. A 4-byte code must be
// 0..255, and 0 (or an empty payload) is accepted only while the run is ending. An empty notice is
// answered with an empty one by roles other than sender and generator, with a full flush; from
// protocol 31 a code is forwarded by the generator or receiver and answered with an empty notice
// by the others.
static void handle_error_exit(int code, const char* p, size_t len) {
  int exit_code = len == 4 ? (int)get_le32(p) : 0;
  if (debug_gte(DEBUG_EXIT, 3))
    msg_printf(LC_INFO, "[%s] got MSG_ERROR_EXIT with %lld bytes\n", role_name(), (long long)len);
  // Without a reason this is only the peer's answer to our own error exit;
  // mid-run it must not end the run as a success.
  bool ending = role.shutting_down || io.error_exit_sent || io.eof_state == 2;
  if ((exit_code == 0 && !ending) || exit_code < 0 || exit_code > 255) invalid_message(code, len);
  if (len == 0) {
    if (!role.am_sender && !role.am_generator) {
      if (debug_gte(DEBUG_EXIT, 3))
        msg_printf(LC_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", role_name());
      if (send_msg(MSG_ERROR_EXIT, "", 0, 0)) io.error_exit_sent = true;
      flush_output(FLUSH_ALL);
    }
  } else if (proto.negotiated_protocol >= 31) {
    if (role.am_generator || role.am_receiver) {
      if (debug_gte(DEBUG_EXIT, 3))
        msg_printf(LC_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n", role_name(),
                   exit_code);
      if (send_msg_int(MSG_ERROR_EXIT, exit_code)) io.error_exit_sent = true;
    } else {
      if (debug_gte(DEBUG_EXIT, 3))
        msg_printf(LC_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", role_name());
      if (send_msg(MSG_ERROR_EXIT, "", 0, 0)) io.error_exit_sent = true;
    }
  }
  _exit_cleanup(exit_code, __FILE__, -__LINE__);
}

// The generator records the success itself; any other role hands it to the received_ok callback if
// one is set.
static void handle_received_ok(int code, const char* p, size_t len) {
  int ndx = payload_index(p, code, len);
  if (role.am_generator)
    got_flist_entry_status(ENTRY_SUCCESS, ndx, p, len);
  else if (io_hooks.received_ok)
    io_hooks.received_ok(ndx, p, len);
}

// Logs a deletion done by the peer as a gone item with a directory or regular-file mode, using
// out_format only when it contains an i or o escape, else a plain deletion line; the log file gets
// its own format except in a dry run.
static void log_remote_deletion(const char* name, bool is_dir) {
  log_item item;
  item.name = name;
  item.mode = is_dir ? (sys::IFDIR | 0755) : (sys::IFREG | 0644);
  item.item_flags = CHG_GONE;
  const char* fmt = settings.out_format && (format_has_escape(settings.out_format, 'i') ||
                                            format_has_escape(settings.out_format, 'o'))
                        ? settings.out_format
                        : "deleting %n";
  format_log_line(LC_CLIENT, fmt, "del.", item);
  if (!settings.dry_run && settings.log_file)
    format_log_line(LC_LOG, settings.log_file_format ? settings.log_file_format : "deleting %n",
                    "del.", item);
}

static void handle_deletion(int code, const char* p, size_t len) {
  // A trailing NUL marks a directory; the name before it must be non-empty and free of NULs. E.g.
  // "a/b\0" (len 4) is directory a/b and "a/b" (len 3) a file; len is at least 1 after the PL_PATH
  // check.
  bool is_dir = p[len - 1] == '\0';
  size_t name_len = is_dir ? len - 1 : len;
  if (name_len == 0 || std::memchr(p, '\0', name_len)) invalid_message(code, len);
  // The generator forwards the deletion unchanged for another role to log.
  if (role.am_generator) {
    send_msg(MSG_DELETION, p, len, 0);
    return;
  }
  char name[MSG_TEXT_LIMIT];
  std::memcpy(name, p, name_len);
  name[name_len] = '\0';
  log_remote_deletion(name, is_dir);
}

// The generator records the skip; other roles pass the index on to it.
static void handle_not_sent(int code, const char* p, size_t len) {
  int ndx = payload_index(p, code, len);
  if (role.am_generator)
    got_flist_entry_status(ENTRY_SKIPPED, ndx, p, len);
  else
    send_msg_int(MSG_NOT_SENT, ndx);
}

// Searched linearly by code, so row order does not matter; a code not listed here is an unexpected
// tag.
static const msg_rule msg_rules[] = {
    {MSG_PAYLOAD, PL_DATA, ACC_ALL, nullptr},
    {MSG_XFER_ERROR, PL_TEXT, ACC_ALL, handle_text},
    {MSG_INFO_TEXT, PL_TEXT, ACC_ALL, handle_text},
    {MSG_ERROR_TEXT, PL_TEXT, ACC_ALL, handle_text},
    {MSG_WARNING_TEXT, PL_TEXT, ACC_ALL, handle_text},
    {MSG_SOCKET_ERROR, PL_TEXT, ACC_GENERATOR, handle_text},
    {MSG_LOG_ONLY, PL_TEXT, ACC_GENERATOR, handle_text},
    {MSG_CLIENT_ONLY, PL_TEXT, ACC_GENERATOR, handle_text},
    {MSG_UTF8_ERROR, PL_TEXT, ACC_GENERATOR, handle_text},
    {MSG_RESEND, PL_INT, ACC_GENERATOR, handle_resend},
    {MSG_TOTAL_READ, PL_INT64, ACC_GENERATOR, handle_total_read},
    {MSG_BLOCKS_TOUCHED, PL_INT64, ACC_SENDER | ACC_GENERATOR | ACC_FROM_P33, handle_blocks_touched},
    {MSG_IO_ERROR_BITS, PL_INT, ACC_ALL, handle_io_error_bits},
    {MSG_TIMEOUT_NOTICE, PL_INT, ACC_CLIENT_NOT_GEN, handle_timeout_notice},
    {MSG_KEEPALIVE_NOOP, PL_NONE, ACC_ALL, handle_keepalive_noop},
    {MSG_ERROR_EXIT, PL_NONE_OR_INT, ACC_ALL, handle_error_exit},
    {MSG_RECEIVED_OK, PL_STATUS, ACC_SENDER | ACC_GENERATOR, handle_received_ok},
    {MSG_DELETION, PL_PATH, ACC_ALL, handle_deletion},
    {MSG_NOT_SENT, PL_INT, ACC_ALL, handle_not_sent},
};

static const msg_rule* find_msg_rule(int code) {
  for (const auto& r : msg_rules)
    if (r.code == code) return &r;
  return nullptr;
}

static bool role_accepts(unsigned accept) {
  // Roles are tested in the order sender, generator, receiver, so a process with several flags
  // counts as the first; e.g. ACC_SENDER | ACC_GENERATOR accepts either of those roles.
  if ((accept & ACC_FROM_P33) && proto.negotiated_protocol < 33) return false;
  if (accept & ACC_CLIENT_NOT_GEN) return !role.am_server && !role.am_generator;
  unsigned mine = role.am_sender      ? ACC_SENDER
                  : role.am_generator ? ACC_GENERATOR
                  : role.am_receiver  ? ACC_RECEIVER
                                      : ACC_OTHER;
  return (accept & mine) != 0;
}

// Reads one frame header. A data frame only records where its payload ends (in_data_end,
// unwrapped) and leaves the payload for read_buf; any other code has its length checked against
// the rule's shape, its whole payload read into a local buffer and its handler called. in_framed
// is -1 meanwhile so perform_io dispatches no frames from inside, and returns to 1 afterwards.
static void read_message_frame() {
  iobuf.in_framed = -1;
  char h[4];
  read_in_raw(h, 4);
  uint32_t word = get_le32(h);
  // The tag is the signed top byte; subtracting MPLEX_BASE gives the code, and a code outside
  // 0..MSG_CODE_LAST or missing from the table ends the run.
  int tag = (int)(signed char)(unsigned char)(word >> 24);
  int code = tag - MPLEX_BASE;
  size_t len = word & MSG_FRAME_MAX_LEN;
  if (settings.stderr_mode == 1 && debug_gte(DEBUG_IO, 1))
    msg_printf(LC_INFO, "[%s] got msg=%d, len=%lld\n", role_name(), code, (long long)len);

  const msg_rule* rule = code >= 0 && code <= MSG_CODE_LAST ? find_msg_rule(code) : nullptr;
  if (!rule) {
    msg_printf(LC_ERROR, "unexpected tag %d [%s%s]\n", code, role_name(), inc_suffix());
    exit_cleanup(EXIT_STREAM_IO);
  }
  if (!role_accepts(rule->accept)) invalid_message(code, len);

  if (rule->payload == PL_DATA) {
    // An empty data frame, which is what a keep-alive is, sets nothing, so readers simply go on to
    // the next frame.
    if (len) iobuf.in_data_end = iobuf.in.pos + len;
    iobuf.in_framed = 1;
    return;
  }
  size_t expect_ok;
  switch (rule->payload) {
    case PL_TEXT:
    case PL_PATH:
      // Text and path lengths stay below MSG_TEXT_LIMIT so the payload fits the local buffer
      // below, and a handler can still add a terminating NUL.
      if (len >= MSG_TEXT_LIMIT) {
        msg_printf(LC_ERROR, "multiplexing overflow %d:%lu [%s%s]\n", code, (unsigned long)len,
                   role_name(), inc_suffix());
        exit_cleanup(EXIT_STREAM_IO);
      }
      if (rule->payload == PL_PATH && len == 0) invalid_message(code, len);
      break;
    case PL_INT:
      if (len != 4) invalid_message(code, len);
      break;
    case PL_INT64:
      if (len != 8) invalid_message(code, len);
      break;
    case PL_NONE:
      if (len != 0) invalid_message(code, len);
      break;
    case PL_NONE_OR_INT:
      if (len != 0 && len != 4) invalid_message(code, len);
      break;
    case PL_STATUS:
      expect_ok = io.local_copy ? MSG_RECEIVED_OK_LOCAL_LEN : 4;
      if (len != expect_ok) invalid_message(code, len);
      break;
    default:
      invalid_message(code, len);
  }
  char payload[MSG_TEXT_LIMIT];
  read_in_raw(payload, len);
  io.got_first_message = true;
  rule->handle(code, payload, len);
  iobuf.in_framed = 1;
}

// ---- buffering and multiplexing switches ------------------------------------------------------

static void exit_flush_output(int level) {
  // The exit-time flush: levels 0 and 1 map to FLUSH_SOME and FLUSH_ALL, any other to
  // FLUSH_MSGS_ONLY; nothing happens without an output fd.
  if (iobuf.out_fd < 0) return;
  flush_output(level == 0 ? FLUSH_SOME : level == 1 ? FLUSH_ALL : FLUSH_MSGS_ONLY);
}

// Returns true only when the notice was queued, and records that it was sent.
static bool exit_send_error_exit(int code) {
  if (iobuf.out_fd < 0 || !send_msg_int(MSG_ERROR_EXIT, code)) return false;
  io.error_exit_sent = true;
  return true;
}

static bool send_log_to_peer(int code, const char* text, size_t len, bool is_utf8) {
  if (len >= MSG_TEXT_LIMIT) len = MSG_TEXT_LIMIT - 1;  // the peer refuses longer texts
  return send_msg(code, text, len, is_utf8 ? -1 : 1) != 0;
}

static void debug_switch(const char* name, int arg) {
  if (debug_gte(DEBUG_IO, 2)) msg_printf(LC_INFO, "[%s] %s(%d)\n", role_name(), name, arg);
}

static void apply_default_timeout() {
  if (!io.timeout_applied) apply_io_timeout_setting();
}

// Writes the batch preamble (protocol, capability bits from protocol 30 on, checksum seed), then
// makes stream_fd the descriptor whose traffic read_buf or write_buf copies into the batch file.
void start_batch_recording(int batch_fd, int stream_fd, bool sending) {
  io.batch_fd = batch_fd;
  write_int(batch_fd, proto.negotiated_protocol);
  if (proto.negotiated_protocol >= 30) put_varint(batch_fd, proto.capability_bits);
  write_int(batch_fd, checksums.seed);
  (sending ? io.batch_out_fd : io.batch_in_fd) = stream_fd;
}

void stop_batch_recording() { io.batch_in_fd = io.batch_out_fd = -1; }

void io_set_sock_fds(int f_in, int f_out) {
  io.sock_in_fd = f_in;
  io.sock_out_fd = f_out;
}

// Returns 1 when it allocated the output buffer, 0 when one existed. An existing buffer takes fd
// only when no fd is set (-1), so a closed one (-2) stays closed. Also installs the exit-time
// flush.
int io_start_buffering_out(int fd) {
  debug_switch("io_start_buffering_out", fd);
  apply_default_timeout();
  exit_steps.flush_output = exit_flush_output;
  if (iobuf.out.buf) {
    if (iobuf.out_fd == -1) {
      iobuf.out_fd = fd;
      io.out_nonblocking = fd >= 0 && sys::is_nonblocking(fd);
    }
    return 0;
  }
  io.out_nonblocking = fd >= 0 && sys::is_nonblocking(fd);
  iobuf.out.buf = new_array(char, IOBUF_OUT_SIZE);
  iobuf.out.size = IOBUF_OUT_SIZE;
  iobuf.out.pos = iobuf.out.len = 0;
  iobuf.out_fd = fd;
  return 1;
}

// As for output; the first start also sets last_input so the timeout clock runs from now.
int io_start_buffering_in(int fd) {
  debug_switch("io_start_buffering_in", fd);
  apply_default_timeout();
  exit_steps.drain_input = drain_until_eof;
  if (iobuf.in.buf) {
    if (iobuf.in_fd == -1) {
      iobuf.in_fd = fd;
      io.in_nonblocking = fd >= 0 && sys::is_nonblocking(fd);
    }
    return 0;
  }
  io.in_nonblocking = fd >= 0 && sys::is_nonblocking(fd);
  iobuf.in.buf = new_array(char, IOBUF_IN_SIZE);
  iobuf.in.size = IOBUF_IN_SIZE;
  iobuf.in.pos = iobuf.in.len = 0;
  iobuf.in_fd = fd;
  if (!io.last_input) io.last_input = sys::time_now();
  return 1;
}

// Queued output is flushed before the fd is dropped; IOBUF_FREE_BUFS also frees out and msg and
// clears the frame state.
void io_end_buffering_out(int mode) {
  debug_switch("io_end_buffering_out", mode);
  if (iobuf.out_fd >= 0) flush_output(FLUSH_ALL);
  if (mode == IOBUF_FREE_BUFS) {
    std::free(iobuf.out.buf);
    iobuf.out = circ_buf();
    std::free(iobuf.msg.buf);
    iobuf.msg = circ_buf();
    iobuf.out_header_claimed = false;
    iobuf.out_frame_len = 0;
    iobuf.out_chunk_end = 0;
  }
  iobuf.out_fd = -1;
}

// Without freeing, buffered input is discarded rather than kept.
void io_end_buffering_in(int mode) {
  debug_switch("io_end_buffering_in", mode);
  if (mode == IOBUF_FREE_BUFS) {
    std::free(iobuf.in.buf);
    iobuf.in = circ_buf();
  } else {
    iobuf.in.pos = iobuf.in.len = 0;
  }
  iobuf.in_fd = -1;
}

// Unframed bytes already queued are flushed before framing starts, so they still go out unframed.
// Then msg is created if missing and out_reserved = 4 makes each later chunk carry a header. Also
// installs the error-exit and log-to-peer hooks.
void io_start_multiplex_out(int fd) {
  debug_switch("io_start_multiplex_out", fd);
  if (iobuf.out_fd >= 0 && iobuf.out.len) flush_output(FLUSH_ALL);
  if (!iobuf.msg.buf) {
    iobuf.msg.buf = new_array(char, IOBUF_MSG_SIZE);
    iobuf.msg.size = IOBUF_MSG_SIZE;
    iobuf.msg.pos = iobuf.msg.len = 0;
  }
  iobuf.out_reserved = 4;
  io_start_buffering_out(fd);
  iobuf.out_header_claimed = false;
  iobuf.out_frame_len = 0;
  exit_steps.send_error_exit = exit_send_error_exit;
  logs.send_to_peer = send_log_to_peer;
}

// Framing is set before buffering starts, so the first read already expects a header.
void io_start_multiplex_in(int fd) {
  debug_switch("io_start_multiplex_in", fd);
  iobuf.in_framed = 1;
  io_start_buffering_in(fd);
}

// Returns the fd that was multiplexed, or -1, which begin_names_relay keeps to restart
// multiplexing later. IOBUF_TO_BUFFERED flushes and keeps the buffers; other modes end buffering
// too. Either way out is emptied and all frame state cleared.
int io_end_multiplex_out(int mode) {
  debug_switch("io_end_multiplex_out", mode);
  int ret = iobuf.out_reserved ? iobuf.out_fd : -1;
  if (mode == IOBUF_TO_BUFFERED) {
    if (iobuf.out_fd >= 0) flush_output(FLUSH_ALL);
  } else {
    io_end_buffering_out(mode);
  }
  iobuf.out.len = 0;
  iobuf.out.pos = 0;
  iobuf.out_header_claimed = false;
  iobuf.out_frame_len = 0;
  iobuf.out_chunk_end = 0;
  iobuf.out_reserved = 0;
  if (pending_kill_signal > 0) handle_pending_signal();
  return ret;
}

// Returns the fd that was framed, or -1.
int io_end_multiplex_in(int mode) {
  debug_switch("io_end_multiplex_in", mode);
  int ret = iobuf.in_framed ? iobuf.in_fd : -1;
  iobuf.in_framed = 0;
  if (mode != IOBUF_TO_BUFFERED) {
    // The buffer goes (or is emptied) with the frame it held: no data frame
    // is current any more.
    iobuf.in_data_end = 0;
    io_end_buffering_in(mode);
  }
  return ret;
}

// ---- flushing and liveness ---------------------------------------------------------------------

int64_t stream_out_position() { return totals.total_written + (int64_t)iobuf.out.len; }

// Bytes consumed so far: those received minus those still buffered.
int64_t stream_in_position() { return totals.total_read - (int64_t)iobuf.in.len; }

// FLUSH_SOME asks for one byte more than is free, so perform_io returns only after at least that
// much (plus any owed header) has been written; e.g. size 100 with 30 queued asks for 71 and ends
// once 29 or fewer remain. FLUSH_ALL asks for all room beyond the reserve, which ends only with
// out empty. Queued messages are then sent in full.
void flush_output(int how) {
  if (how == FLUSH_SOME && out_has_data())
    perform_io(iobuf.out.size - iobuf.out.len + 1, WAIT_OUT_ROOM);
  else if (how == FLUSH_ALL && iobuf.out.buf)
    perform_io(iobuf.out.size - iobuf.out_reserved, WAIT_OUT_ROOM);
  if (iobuf.msg.len) perform_io(iobuf.msg.size, WAIT_MSG_ROOM);
}

// Only after the file list has ended and with data pending, and then only when important or at
// least 5 seconds after the last output.
void flush_if_idle(bool important) {
  if (!io.flist_eof || !out_has_data()) return;
  if (important || sys::time_now() - io.last_output >= 5) {
    flush_output(FLUSH_SOME);
    if (iobuf.msg.len) perform_io(iobuf.msg.size, WAIT_MSG_ROOM);
  }
}

// Queues an empty data frame when output has been silent for keepalive_lull seconds and nothing is
// already queued; a receiver sends none once its input has been silent past the timeout.
// KA_RECEIVER_BUSY counts as input just seen; KA_MAY_FLUSH also pushes queued bytes out.
void send_keepalive_if_due(int64_t now, int flags) {
  if (flags & KA_RECEIVER_BUSY) io.last_input = now;
  if (!role.am_sender && !role.am_generator && !role.am_receiver) return;
  if (!io.keepalive_lull || now - io.last_output < io.keepalive_lull) return;
  if (role.am_receiver && now - io.last_input >= io.timeout_secs) return;
  if (!iobuf.msg.len && !out_has_data()) {
    // Its 4 header bytes are counted so perform_io can tell them from real progress.
    if (send_msg(MSG_PAYLOAD, "", 0, 0)) io.keepalive_bytes_queued += 4;
  }
  if (flags & KA_MAY_FLUSH) {
    if (iobuf.msg.len)
      perform_io(iobuf.msg.size - iobuf.msg.len + 1, WAIT_MSG_ROOM);
    else if (out_has_data())
      flush_output(FLUSH_SOME);
  }
}

void apply_io_timeout_setting() { apply_io_timeout(settings.io_timeout); }

// The lull is half the timeout rounded up (60 gives 30, 7 gives 4), capped, and 0 when replaying a
// batch; the poll interval equals the lull for timeouts of 1..120 seconds, else 60.
void apply_io_timeout(int secs) {
  io.timeout_applied = true;
  io.timeout_secs = secs > 0 ? secs : 0;
  int64_t lull = ((int64_t)io.timeout_secs + 1) / 2;
  if (lull > 429496729) lull = 429496729;
  io.keepalive_lull = settings.read_batch ? 0 : (int)lull;
  io.poll_interval = secs >= 1 && secs <= 120 ? io.keepalive_lull : 60;
}

// Ends the run when neither input nor real output progress has been seen for timeout_secs; the
// first call only starts the clock, and the receiver never times out here.
void enforce_io_timeout(bool allow_keepalive, int keepalive_flags) {
  if (!io.timeout_secs) return;
  int64_t now = sys::time_now();
  if (allow_keepalive) send_keepalive_if_due(now, keepalive_flags);
  if (!io.last_input) {
    io.last_input = now;
    return;
  }
  if (role.am_receiver) return;
  // Our own keep-alives show nothing about the peer; they do not count.
  int64_t seen = io.last_input > io.last_output_progress ? io.last_input : io.last_output_progress;
  if (now - seen >= io.timeout_secs) {
    if (role.am_server) messages_to_stderr();
    msg_printf(LC_ERROR, "[%s] io timeout after %d seconds -- exiting\n", role_name(),
               (int)(now - seen));
    exit_cleanup(EXIT_TIMEOUT);
  }
}

// 0 or less clears the deadline.
void set_handshake_deadline(int secs) {
  io.handshake_deadline = secs > 0 ? sys::time_now() + secs : 0;
}

void set_connect_deadline(int secs) { io.connect_deadline = secs > 0 ? sys::time_now() + secs : 0; }

// ---- routing ---------------------------------------------------------------------------------------

void begin_list_relay(int ndx) {
  // The index is written before relaying starts; from then read_buf copies everything read from
  // the buffered input to the output.
  write_int(iobuf.out_fd, ndx);
  io.list_relay = true;
}

void end_list_relay() { io.list_relay = false; }

// Before protocol 31 the names go out unframed: queued messages and keep-alive counts are dropped
// and multiplexing stops, its fd kept so end_names_relay can restart it.
void begin_names_relay(int fd) {
  io.names_fd = fd;
  if (!io.names_buf) io.names_buf = new_array(char, NAMES_RELAY_SIZE);
  io.names_last_char = '\0';
  if (proto.negotiated_protocol < 31 && iobuf.out_reserved) {
    iobuf.msg.pos = iobuf.msg.len = 0;
    io.keepalive_bytes_queued = 0;
    io.names_remultiplex_fd = io_end_multiplex_out(IOBUF_TO_BUFFERED);
  }
}

// The stream ends with two NULs when the last name was still open (one ends it) and one otherwise,
// so the output always finishes with an empty name; multiplexing is restarted if it was stopped.
static void end_names_relay() {
  io.names_fd = -1;
  char nuls[2] = {0, 0};
  write_buf(iobuf.out_fd, nuls, io.names_last_char ? 2 : 1);
  std::free(io.names_buf);
  io.names_buf = nullptr;
  if (io.names_remultiplex_fd >= 0) {
    int fd = io.names_remultiplex_fd;
    io.names_remultiplex_fd = -1;
    io_start_multiplex_out(fd);
  }
  if (io_hooks.names_relay_end) io_hooks.names_relay_end();
}

// Reads one chunk, turns line ends into NULs unless eol_nulls is set, collapses runs of NULs and
// passes names to relayed_name: complete ones flagged true, an unfinished tail false. E.g.
// "a\n\nb\n" becomes "a\0\0b\0", then "a\0b\0". names_last_char carries the last byte into the
// next chunk, so leading separators and a name split across reads are handled; EOF or an error
// ends the relay.
static void relay_names_chunk() {
  char* buf = io.names_buf;
  sys::ssize r = sys::read(io.names_fd, buf, NAMES_RELAY_SIZE);
  if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (r <= 0) {
    end_names_relay();
    return;
  }
  if (debug_gte(DEBUG_IO, 2))
    msg_printf(LC_INFO, "[%s] files-from read=%lld\n", role_name(), (long long)r);
  size_t n = (size_t)r;
  if (!settings.eol_nulls) {
    for (size_t i = 0; i < n; i++)
      if (buf[i] == '\r' || buf[i] == '\n') buf[i] = '\0';
  }
  // Collapse runs of separators (and leading ones after a completed name).
  size_t w = 0;
  char prev = io.names_last_char;
  for (size_t i = 0; i < n; i++) {
    char c = buf[i];
    if (c == '\0' && prev == '\0') continue;
    buf[w++] = c;
    prev = c;
  }
  if (!w) return;
  size_t start = 0;
  for (size_t i = 0; i < w; i++) {
    if (buf[i] == '\0') {
      if (io_hooks.relayed_name) io_hooks.relayed_name(buf + start, i - start, true);
      start = i + 1;
    }
  }
  if (start < w && io_hooks.relayed_name) io_hooks.relayed_name(buf + start, w - start, false);
  io.names_last_char = buf[w - 1];
  write_buf(iobuf.out_fd, buf, w);
}

// Reports an entry's status to the entry_status callback, if set.
void got_flist_entry_status(int type, int ndx, const char* payload, size_t len) {
  if (io_hooks.entry_status) io_hooks.entry_status(type, ndx, payload, len);
}

// Handles one relayed list record: an index of 0 or more hands off to the list callback, -1 counts
// a done marker, -2 marks the end of file lists, anything else ends the run. A header is read
// first if no data frame is current, and nothing is read if that frame was a message.
void take_relayed_list() {
  if (!iobuf.in_data_end) read_message_frame();
  if (!iobuf.in_data_end) return;
  int v = read_int(iobuf.in_fd);
  if (v >= 0) {
    if (debug_gte(DEBUG_FLIST, 2))
      msg_printf(LC_INFO, "[%s] receiving flist for dir %d\n", role_name(), v);
    if (!io_hooks.receive_relayed_list) {
      msg_printf(LC_ERROR, "unexpected file list for dir %d [%s]\n", v, role_name());
      exit_cleanup(EXIT_STREAM_IO);
    }
    io_hooks.receive_relayed_list(v);
  } else if (v == -1) {
    io.done_markers_seen++;
  } else if (v == -2) {
    io.flist_eof = true;
    if (debug_gte(DEBUG_FLIST, 3)) msg_printf(LC_INFO, "[%s] flist_eof=1\n", role_name());
  } else {
    msg_printf(LC_ERROR, "invalid file-list relay value %d [%s]\n", v, role_name());
    exit_cleanup(EXIT_STREAM_IO);
  }
}

// Exit step: reads and discards input until read_buf ends the run, which at end of file is a
// success because eof_state is 2, so the peer's error exit can still arrive. Without a timeout one
// of 60 seconds is set so this cannot hang. Skipped without both buffers and fds, before output is
// multiplexed, or when already draining.
void drain_until_eof() {
  if (!iobuf.in.buf || !iobuf.out.buf || iobuf.in_fd < 0 || iobuf.out_fd < 0 || io.eof_state != 0)
    return;
  // Before output is multiplexed no error exit can have reached the peer, and
  // two ends failing together (a negotiation) would each wait for the other.
  if (!iobuf.out_reserved) return;
  if (settings.stderr_mode == 1 && role.daemon_connection >= 0) return;
  io.eof_state = 2;
  if (!io.timeout_secs) {
    io.timeout_secs = 60;
    io.keepalive_lull = 30;
    io.poll_interval = 30;
  }
  char buf[1024];
  for (;;) read_buf(iobuf.in_fd, buf, sizeof buf);
}

void flush_pending_messages() {
  circ_buf& in = iobuf.in;
  // Skips the unread payload of the current data frame, then dispatches message frames that are
  // fully buffered; a data header is taken even when its payload is partial, since that payload is
  // then skipped.
  while (iobuf.in_framed == 1 && in.len) {
    if (iobuf.in_data_end) {
      size_t skip = iobuf.in_data_end - in.pos;
      if (skip > in.len) skip = in.len;
      take_in(skip);
      continue;
    }
    if (in.len < 4) break;
    // Only frames that arrived whole: this runs on the way out and must not wait.
    char h[4];
    // The header is copied byte by byte with a modulo, so one straddling the storage end is read
    // without consuming it.
    for (size_t i = 0; i < 4; i++) h[i] = in.buf[(in.pos + i) % in.size];
    uint32_t word = get_le32(h);
    if ((word >> 24) != MPLEX_BASE + MSG_PAYLOAD && (word & MSG_FRAME_MAX_LEN) > in.len - 4) break;
    read_message_frame();
  }
}

void report_stream_eof(bool allow_kluge) {
  // With allow_kluge and eof_state set: a positive state ends as success; a negative one waits up
  // to 500 × 20 ms, about 10 seconds, during which a pending signal or stop request can end the
  // run, before the error is reported.
  if (allow_kluge && io.eof_state) {
    if (io.eof_state > 0) exit_cleanup(EXIT_OK);
    for (int i = 0; i < 500; i++) {
      sys::sleep_ms(20);
      if (pending_kill_signal > 0) handle_pending_signal();
      if (role.am_receiver && role.stop_requested && io_hooks.stop_requested)
        io_hooks.stop_requested();
    }
  }
  if (settings.read_batch)
    msg_printf(LC_ERROR, "korvo: the batch file ends before the update does (%s bytes read) [%s]\n",
               format_count(totals.total_read, 0), role_name());
  else
    msg_printf(LC_ERROR, "korvo: connection unexpectedly closed (%s bytes received so far) [%s]\n",
               format_count(totals.total_read, 0), role_name());
  exit_cleanup(EXIT_STREAM_IO);
}

// Frees every buffer and resets all state; exit and log hooks are cleared only while they still
// point at this file's functions, leaving those installed elsewhere untouched.
void reset_io_state() {
  std::free(iobuf.in.buf);
  std::free(iobuf.out.buf);
  std::free(iobuf.msg.buf);
  std::free(io.names_buf);
  iobuf = io_buffers();
  io = io_engine_state();
  io_hooks = io_callbacks();
  if (exit_steps.flush_output == exit_flush_output) exit_steps.flush_output = nullptr;
  if (exit_steps.send_error_exit == exit_send_error_exit) exit_steps.send_error_exit = nullptr;
  if (exit_steps.drain_input == drain_until_eof) exit_steps.drain_input = nullptr;
  if (logs.send_to_peer == send_log_to_peer) logs.send_to_peer = nullptr;
}
