// Tests of the I/O engine: frame layout, buffering, message dispatch and its
// refusals, the exit path, relays, and two real processes on a socket pair.
#include "src/protocol/io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "src/protocol/protocol_test_support.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

using namespace proto_test;

namespace {

// What the engine reported to the layers above it.
struct hook_record {
  // Parallel vectors: status_types and status_ndx grow together, one entry per entry_status call,
  // so entry i of each describes the same report; received_ok and relayed_lists hold the indexes
  // passed to their hooks.
  std::vector<int> status_types, status_ndx, received_ok, relayed_lists;
  std::vector<std::string> names;
  std::vector<bool> names_complete;
  size_t last_payload_len = 0;
  int names_ended = 0;
};
// Global because the hooks are plain function pointers: only capture-less lambdas convert to them,
// so they can reach shared state only through a global.
hook_record rec;

// Sets five of the engine's hooks to record what they receive; the other hooks are not touched
// here, and tests that need them set them themselves.
void install_recording_hooks() {
  // Starts each test or case from an empty record, so counts such as names_ended are exact.
  rec = hook_record();
  io_hooks.entry_status = [](int type, int ndx, const char*, size_t len) {
    rec.status_types.push_back(type);
    rec.status_ndx.push_back(ndx);
    rec.last_payload_len = len;
  };
  io_hooks.received_ok = [](int ndx, const char*, size_t) { rec.received_ok.push_back(ndx); };
  io_hooks.receive_relayed_list = [](int parent) { rec.relayed_lists.push_back(parent); };
  // The name is built from its pointer and length, so it need not be NUL-terminated.
  io_hooks.relayed_name = [](const char* name, size_t len, bool complete) {
    rec.names.emplace_back(name, len);
    rec.names_complete.push_back(complete);
  };
  io_hooks.names_relay_end = [] { rec.names_ended++; };
}

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Protocol 31 is the default for tests; cases that need protocol 33 behaviour raise it in
    // their own setup.
    reset_all();
    proto.negotiated_protocol = 31;
    role.startup_phase = 0;
    install_recording_hooks();
  }
  void TearDown() override {
    // Cases that point the log at a temporary file must not leave it attached for the next test.
    detach_log_file();
    logs.log_file_name.clear();
    logs.log_started = false;
    reset_all();
  }
};

// The engine reads from `in` and writes to `out`; the test plays the peer.
struct rig {
  // The engine reads from in.r and writes to out.w; the test writes in.w and reads out.r.
  pipe_pair in, out;
  void start(bool mplex_in, bool mplex_out) {
    // Output is started before input; true selects multiplexed frames for that direction.
    if (mplex_out)
      io_start_multiplex_out(out.w);
    else
      io_start_buffering_out(out.w);
    if (mplex_in)
      io_start_multiplex_in(in.r);
    else
      io_start_buffering_in(in.r);
  }
  void feed(const std::string& s) { write_all(in.w, s); }
  // Everything the engine wrote, once it lets go of its output.
  std::string sent() {
    // Freeing the output buffers makes the engine write out whatever it still holds.
    io_end_buffering_out(IOBUF_FREE_BUFS);
    // read_all reads to end of file, so the write end must be closed first or it would block.
    out.close_w();
    return read_all(out.r);
  }
};

// The data carried by the data frames of a multiplexed stream.
std::string data_of(const std::string& wire) {
  // Walks the headers: the little-endian word's low 24 bits give the payload length and its top
  // byte is MPLEX_BASE + code, so a top byte of 7 is a data frame. Bytes 03 00 00 07 give a 3-byte
  // data frame. A trailing piece shorter than a header is ignored.
  std::string out;
  for (size_t i = 0; i + 4 <= wire.size();) {
    // The top byte is cast to uint32_t before its shift; otherwise it would be promoted to int,
    // and a byte of 128 or more shifted by 24 would overflow.
    uint32_t word = (uint8_t)wire[i] | (uint8_t)wire[i + 1] << 8 | (uint8_t)wire[i + 2] << 16 |
                    (uint32_t)(uint8_t)wire[i + 3] << 24;
    size_t len = word & 0xFFFFFF;
    if ((word >> 24) == MPLEX_BASE) out += wire.substr(i + 4, len);
    i += 4 + len;
  }
  return out;
}

// ---- frames and buffering ------------------------------------------------------------------

TEST_F(IoTest, DataAndMessagesLeaveAsFrames) {
  rig r;
  // Plain input, multiplexed output.
  r.start(false, true);
  write_buf(r.out.w, "abc", 3);
  // Queued between two data writes: "abc" and "de" still reach the wire in a single data frame, so
  // the message did not close the open data frame.
  send_msg_int(MSG_IO_ERROR_BITS, 1);
  write_buf(r.out.w, "de", 2);
  flush_output(FLUSH_ALL);
  // Messages go out at the first frame boundary, ahead of buffered data.
  EXPECT_EQ(hex(r.sent()), hex(frame(MSG_IO_ERROR_BITS, le32(1)) + frame(MSG_PAYLOAD, "abcde")));
}

// Without multiplexed output only raw bytes leave, and the message is refused with 0.
TEST_F(IoTest, PlainOutputHasNoFrames) {
  rig r;
  r.start(false, false);
  write_int(r.out.w, 7);
  EXPECT_EQ(send_msg_int(MSG_IO_ERROR_BITS, 1), 0);  // nothing to carry messages
  EXPECT_EQ(hex(r.sent()), hex(le32(7)));
}

// Unframed bytes written before multiplexing starts keep their place ahead of the framed ones, and
// the bytes written after it ends follow them without a header.
TEST_F(IoTest, SwitchingMultiplexingKeepsByteOrder) {
  rig r;
  r.start(false, false);
  write_buf(r.out.w, "raw", 3);
  io_start_multiplex_out(r.out.w);
  write_buf(r.out.w, "framed", 6);
  EXPECT_EQ(io_end_multiplex_out(IOBUF_TO_BUFFERED), r.out.w);
  // Once output is no longer multiplexed, a second end returns -1 instead of the descriptor.
  EXPECT_EQ(io_end_multiplex_out(IOBUF_TO_BUFFERED), -1);
  write_buf(r.out.w, "raw2", 4);
  EXPECT_EQ(r.sent(), "raw" + frame(MSG_PAYLOAD, "framed") + "raw2");
}

// The engine writes and reads the same pipe, so every flush must complete before anything is read;
// the amounts here are small.
TEST_F(IoTest, PrimitivesRoundTripThroughFramesWithKeepalives) {
  pipe_pair p;
  io_start_multiplex_out(p.w);
  io_start_multiplex_in(p.r);
  write_int(p.w, -5);
  put_varint(p.w, 300);
  // An empty data frame; the reader must pass over it without handing the caller any byte.
  send_msg(MSG_PAYLOAD, "", 0, 0);  // a keep-alive between data frames
  flush_output(FLUSH_ALL);
  put_varlong(p.w, 1LL << 40, 4);
  send_vstring(p.w, "hello", 5);
  write_file_index(p.w, 40000);
  flush_output(FLUSH_ALL);
  EXPECT_EQ(read_int(p.r), -5);
  EXPECT_EQ(read_varint(p.r), 300);
  EXPECT_EQ(read_varlong(p.r, 4), 1LL << 40);
  char buf[16];
  EXPECT_EQ(recv_vstring(p.r, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(read_file_index(p.r), 40000);
}

TEST_F(IoTest, DataFrameWrappingInTheInputBufferArrivesIntact) {
  // Blocking descriptors take the buffered path only; non-blocking ones also
  // read large requests straight into the caller's memory.
  for (bool framed : {true, false}) {
    for (bool nonblocking : {false, true}) {
      SCOPED_TRACE(std::string(framed ? "framed" : "raw") + (nonblocking ? ", non-blocking" : ""));
      reset_all();
      pipe_pair p;
      sys::set_nonblocking(p.r, nonblocking);
      if (framed) {
        io_start_multiplex_out(p.w);
        io_start_multiplex_in(p.r);
      } else {
        io_start_buffering_out(p.w);
        io_start_buffering_in(p.r);
      }
      // Less usable room than a pipe holds, so that frames keep wrapping.
      iobuf.in.size = 32768;
      // gen and check share seed 3, so check reproduces exactly the bytes gen wrote; sizes, with
      // seed 4, drives frame and read sizes.
      byte_stream gen(3), check(3), sizes(4);
      bool saw_wrapped_frame = false;
      std::vector<char> buf(60000), want(60000);
      for (int round = 0; round < 40; round++) {
        // Several frames queued at once, then read back in odd pieces, so
        // that frames keep landing across the end of the circular buffer.
        size_t total = 0;
        for (int f = 0; f < 3; f++) {
          // Each frame holds 12000 to 19999 bytes, so three hold 36000 to 59997, more than the
          // 32768 usable bytes, and buf's 60000 always suffices.
          size_t n = 12000 + sizes.below(8000);  // more than the input buffer per round
          gen.fill(buf.data(), n);
          write_buf(p.w, buf.data(), n);
          flush_output(FLUSH_ALL);
          total += n;
        }
        for (size_t done = 0; done < total;) {
          // Odd rounds read pieces of at most 5000 bytes and even rounds at most 20000, cut down
          // to what is left of the round.
          size_t n = 1 + sizes.below(round % 2 ? 5000 : 20000);
          if (n > total - done) n = total - done;
          // in_data_end is an unwrapped position, so a value past in.size means the current
          // frame's payload crosses the end of the circular buffer; it is looked at before each
          // read.
          if (iobuf.in_data_end > iobuf.in.size) saw_wrapped_frame = true;
          read_buf(p.r, buf.data(), n);
          check.fill(want.data(), n);
          ASSERT_EQ(std::memcmp(buf.data(), want.data(), n), 0) << "round " << round;
          done += n;
        }
      }
      // Only framed runs track a data frame's end, so the check applies to them alone.
      if (framed) {
        EXPECT_TRUE(saw_wrapped_frame);
      }
      // Frees this combination's buffers; the next loop pass then calls reset_all before starting
      // again.
      reset_io_state();
    }
  }
}

TEST_F(IoTest, NonSenderGrowsItsMessageBufferAndSenderWaits) {
  {
    rig r;
    // As a generator, the side is not a sender.
    role.am_generator = 1;
    r.start(false, true);
    r.out.close_r();  // nobody reads: a non-sender must not wait
    // 10000 frames of 4 header and 4 payload bytes: all 80000 bytes stay queued, so none was
    // written and the message buffer grew to hold them.
    for (int i = 0; i < 10000; i++) send_msg_int(MSG_NOT_SENT, i);
    EXPECT_GE(iobuf.msg.size, 65536u);
    EXPECT_EQ(iobuf.msg.len, 80000u);
    // Emptying the queue leaves nothing for reset_io_state to try to write into a pipe with no
    // reader.
    iobuf.msg.len = 0;  // drop them: the pipe has no reader
    reset_io_state();
  }
  role.am_generator = 0;
  role.am_sender = 1;
  rig r;
  r.start(false, true);
  // 6000 frames are 48000 bytes, more than IOBUF_MSG_SIZE; since the buffer keeps its size,
  // earlier frames had to be written out to make room.
  for (int i = 0; i < 6000; i++) send_msg_int(MSG_NOT_SENT, i);
  EXPECT_EQ(iobuf.msg.size, IOBUF_MSG_SIZE);
  std::string wire = r.sent();
  ASSERT_EQ(wire.size(), 6000u * 8);
  // Samples every 997th frame: frame i sits at offset i * 8 and carries i.
  for (int i = 0; i < 6000; i += 997)
    EXPECT_EQ(wire.substr((size_t)i * 8, 8), frame(MSG_NOT_SENT, le32((uint32_t)i)));
}

TEST_F(IoTest, ImpossibleWaitRequestsEndTheRun) {
  pipe_pair p;
  io_start_multiplex_out(p.w);
  io_start_multiplex_in(p.r);
  // Each EXPECT_EXIT runs in a child process, so one exiting call leaves the next with the same
  // untouched state. Waiting for input and output room together, and TAKE_INPUT without
  // WAIT_INPUT, are refused.
  EXPECT_EXIT(perform_io(1, WAIT_INPUT | WAIT_OUT_ROOM), ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "");
  EXPECT_EXIT(perform_io(1, TAKE_INPUT), ::testing::ExitedWithCode(EXIT_UNSUPPORTED), "");
  EXPECT_EXIT(perform_io(IOBUF_IN_SIZE + 1, WAIT_INPUT), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "need to read " + std::to_string(IOBUF_IN_SIZE + 1) + " bytes, iobuf.in.buf is only " +
                  std::to_string(IOBUF_IN_SIZE) + " bytes");
  // Multiplexed output keeps 4 bytes of the 65536 for a frame header, so a request for all 65536
  // asks for more than the 65532 usable.
  EXPECT_EXIT(perform_io(IOBUF_OUT_SIZE, WAIT_OUT_ROOM), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "need to write 65536 bytes, iobuf.out.buf is only 65532 bytes");
  EXPECT_EXIT(perform_io(IOBUF_MSG_SIZE + 1, WAIT_MSG_ROOM), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "need to write 32769 bytes, iobuf.msg.buf is only 32768 bytes");
}

TEST_F(IoTest, LatchedSignalEndsTheRunAtTheNextWait) {
  pipe_pair p;
  io_start_multiplex_in(p.r);
  // Nothing is ever fed, so without the latched signal read_int would block; the wait it enters
  // checks the signal and exits.
  pending_kill_signal = sys::SIGNO_TERM;
  EXPECT_EXIT(read_int(p.r), ::testing::ExitedWithCode(EXIT_SIGNAL), "");
}

TEST_F(IoTest, WriteErrorEndsTheRunWithCode10) {
  pipe_pair p;
  // The expected exit code and "write error" text require the write to fail with an error rather
  // than the process dying of SIGPIPE, so the handler is changed before the pipe loses its reader.
  sys::set_signal_handler(sys::SIGNO_PIPE, nullptr);
  io_start_multiplex_out(p.w);
  p.close_r();
  // Only buffers the integer; the write error surfaces at the flush.
  write_int(p.w, 1);
  EXPECT_EXIT(flush_output(FLUSH_ALL), ::testing::ExitedWithCode(EXIT_SOCKET_IO), "write error");
}

TEST_F(IoTest, EndOfInputIsAnErrorUnlessTheRunIsEnding) {
  rig r;
  r.start(true, true);
  // The frame carries 2 of the 4 bytes read_int needs, so end of file comes in mid-integer.
  r.feed(frame(MSG_PAYLOAD, "ab"));
  r.in.close_w();
  EXPECT_EXIT(read_int(r.in.r), ::testing::ExitedWithCode(EXIT_STREAM_IO),
              "connection unexpectedly closed \\(.* bytes received so far\\)");
  // With eof_state 1 the same end of file is a clean end, exit 0; this runs in a fresh child with
  // the pipe still holding its data.
  io.eof_state = 1;
  EXPECT_EXIT(read_int(r.in.r), ::testing::ExitedWithCode(EXIT_OK), "");
}

// ---- message dispatch -------------------------------------------------------------------------

struct dispatch_case {
  // setup sets roles before buffering starts; frames are fed ahead of a closing data frame; check
  // receives all the engine wrote.
  const char* what;
  void (*setup)();
  std::string frames;
  void (*check)(const std::string& sent);
};

// Every case ends with a data frame carrying 0x5151: reading that integer makes the engine take in
// and dispatch every message before it.
TEST_F(IoTest, MessagesReachTheirHandlers) {
  const dispatch_case cases[] = {
      {"io error bits", [] {}, frame(MSG_IO_ERROR_BITS, le32(0xFF)),
       [](const std::string& sent) {
         // 0xFF was sent but the word ends as 7, so not every bit sent is kept; nothing is written
         // back.
         EXPECT_EQ(io_error_word, 7);
         EXPECT_EQ(sent, "");
       }},
      {"receiver forwards io error bits", [] { role.am_receiver = 1; },
       frame(MSG_IO_ERROR_BITS, le32(2)),
       [](const std::string& sent) {
         EXPECT_EQ(io_error_word, 2);
         EXPECT_EQ(hex(sent), hex(frame(MSG_IO_ERROR_BITS, le32(2))));
       }},
      {"generator: redo, skipped, success", [] { role.am_generator = 1; },
       frame(MSG_RESEND, le32(4)) + frame(MSG_NOT_SENT, le32(5)) + frame(MSG_RECEIVED_OK, le32(6)),
       [](const std::string&) {
         EXPECT_EQ(rec.status_types, (std::vector<int>{ENTRY_REDO, ENTRY_SKIPPED, ENTRY_SUCCESS}));
         // MSG_RESEND, MSG_NOT_SENT and MSG_RECEIVED_OK map in order to ENTRY_REDO, ENTRY_SKIPPED
         // and ENTRY_SUCCESS.
         EXPECT_EQ(rec.status_ndx, (std::vector<int>{4, 5, 6}));
       }},
      {"local copy success carries device and inode",
       [] {
         role.am_generator = 1;
         io.local_copy = true;
       },
       frame(MSG_RECEIVED_OK, le32(9) + std::string(16, '\x01')),
       [](const std::string&) {
         EXPECT_EQ(rec.status_ndx, (std::vector<int>{9}));
         // The whole 20-byte payload, a 4-byte index and 16 more bytes, is passed to the hook; 20
         // is MSG_RECEIVED_OK_LOCAL_LEN.
         EXPECT_EQ(rec.last_payload_len, 20u);
       }},
      {"sender: received ok", [] { role.am_sender = 1; }, frame(MSG_RECEIVED_OK, le32(12)),
       [](const std::string&) { EXPECT_EQ(rec.received_ok, (std::vector<int>{12})); }},
      {"receiver forwards not-sent", [] { role.am_receiver = 1; }, frame(MSG_NOT_SENT, le32(3)),
       [](const std::string& sent) { EXPECT_EQ(hex(sent), hex(frame(MSG_NOT_SENT, le32(3)))); }},
      {"generator forwards deletions unchanged", [] { role.am_generator = 1; },
       frame(MSG_DELETION, std::string("dir/sub\0", 8)),
       [](const std::string& sent) {
         EXPECT_EQ(hex(sent), hex(frame(MSG_DELETION, std::string("dir/sub\0", 8))));
       }},
      {"statistics", [] {
         role.am_generator = 1;
         proto.negotiated_protocol = 33;
       },
       frame(MSG_TOTAL_READ, le32(1234) + le32(1)) + frame(MSG_BLOCKS_TOUCHED, le32(77) + le32(0)),
       [](const std::string&) {
         // The 8-byte statistic is two little-endian words, low then high: 1234 and 1 make 1234 +
         // 2^32.
         EXPECT_EQ(totals.total_read, 1234 + (1LL << 32));
         EXPECT_EQ(totals.blocks_touched, 77);
       }},
      {"server generator forwards blocks touched",
       [] {
         role.am_generator = 1;
         role.am_server = 1;
         proto.negotiated_protocol = 33;
       },
       frame(MSG_BLOCKS_TOUCHED, le32(5) + le32(0)),
       [](const std::string& sent) {
         EXPECT_EQ(hex(sent), hex(frame(MSG_BLOCKS_TOUCHED, le32(5) + le32(0))));
       }},
      {"keep-alives do nothing", [] {},
       frame(MSG_PAYLOAD, "") + frame(MSG_KEEPALIVE_NOOP, "") + frame(MSG_PAYLOAD, ""),
       [](const std::string& sent) { EXPECT_EQ(sent, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One test runs every case, so the fixture's SetUp is repeated here for each.
    reset_all();
    proto.negotiated_protocol = 31;
    role.startup_phase = 0;
    install_recording_hooks();
    c.setup();
    rig r;
    r.start(true, true);
    r.feed(c.frames + frame(MSG_PAYLOAD, le32(0x5151)));
    EXPECT_EQ(read_int(r.in.r), 0x5151);
    c.check(r.sent());
  }
}

// From the cases: a notice lowers a timeout (60 to 30) or sets one where none was (0 to 45), but
// never raises it (20 stays 20); a zero notice and one of 86401 leave 60 unchanged.
TEST_F(IoTest, TimeoutNoticeAdjustsOnlyWithinItsRange) {
  struct {
    int timeout;
    int notice;
    int expect;
  } cases[] = {{60, 30, 30}, {0, 45, 45}, {60, 0, 60}, {60, 86401, 60}, {20, 30, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    reset_all();
    // Applied before buffering starts; the engine applies the --timeout setting at that start only
    // if nothing did before.
    apply_io_timeout(c.timeout);
    rig r;
    r.start(true, true);
    r.feed(frame(MSG_TIMEOUT_NOTICE, le32((uint32_t)c.notice)) + frame(MSG_PAYLOAD, le32(1)));
    read_int(r.in.r);
    EXPECT_EQ(io.timeout_secs, c.expect);
  }
}

TEST_F(IoTest, TextMessagesGoToTheMessageOutput) {
  test_support::temp_dir tmp;
  std::string log = tmp / "log";
  // The string must outlive its use, and the setting is cleared again before the test ends;
  // const_cast is needed because the field is a plain char pointer.
  settings.log_file = const_cast<char*>(log.c_str());
  role.am_generator = 1;
  rig r;
  r.start(true, true);
  r.feed(frame(MSG_INFO_TEXT, "peer says hello\n") + frame(MSG_LOG_ONLY, "only in the log\n") +
         frame(MSG_PAYLOAD, le32(1)));
  read_int(r.in.r);
  // Detached before reading, so the file holds everything written to it.
  detach_log_file();
  std::string text = test_support::read_file(log);
  EXPECT_NE(text.find("peer says hello"), std::string::npos);
  EXPECT_NE(text.find("only in the log"), std::string::npos);
  settings.log_file = nullptr;
}

struct bad_frame {
  const char* what;
  void (*setup)();
  std::string input;
  int exit_code;
  const char* message;
};

// Runs inside the death-test child. The write end is closed so truncated input meets end of file;
// if the input passes both reads, exit code 100 matches no expected code and the case fails.
static void read_from_stream(const bad_frame& c) {
  c.setup();
  rig r;
  r.start(true, true);
  r.feed(c.input);
  r.in.close_w();
  read_int(r.in.r);
  read_int(r.in.r);
  std::exit(100);  // the input was accepted
}

// Failures print "unexpected tag N" for a code that is not known, with N being the top byte less
// MPLEX_BASE (0x03 gives -4), "invalid multi-message code:length" for a known code with a wrong
// payload or role, and "multiplexing overflow code:length" for text too long.
TEST_F(IoTest, BadFramesEndTheRunWithAProtocolError) {
  auto none = [] {};
  auto generator = [] { role.am_generator = 1; };
  auto sender = [] { role.am_sender = 1; };
  const bad_frame cases[] = {
      {"unknown code", none, frame_header(50, 0), EXIT_STREAM_IO, "unexpected tag 50 \\["},
      {"tag below the base", none, le32(0x03000000), EXIT_STREAM_IO, "unexpected tag -4 \\["},
      {"tag with the top bit set", none, le32(0x90000004) + "abcd", EXIT_STREAM_IO, "unexpected tag"},
      {"code past the last", none, frame_header(103, 0), EXIT_STREAM_IO, "unexpected tag 103"},
      {"short integer payload", none, frame(MSG_IO_ERROR_BITS, "abc"), EXIT_STREAM_IO,
       "invalid multi-message 22:3 \\["},
      {"long integer payload", none, frame(MSG_IO_ERROR_BITS, "abcde"), EXIT_STREAM_IO,
       "invalid multi-message 22:5"},
      {"keep-alive with payload", none, frame(MSG_KEEPALIVE_NOOP, "x"), EXIT_STREAM_IO,
       "invalid multi-message 42:1"},
      {"redo request to a sender", sender, frame(MSG_RESEND, le32(1)), EXIT_STREAM_IO,
       "invalid multi-message 9:4"},
      {"log-only text to a sender", sender, frame(MSG_LOG_ONLY, "x"), EXIT_STREAM_IO,
       "invalid multi-message 6:1"},
      {"statistic to a non-generator", none, frame(MSG_TOTAL_READ, std::string(8, '\0')),
       EXIT_STREAM_IO, "invalid multi-message 10:8"},
      {"blocks touched before protocol 33", generator, frame(MSG_BLOCKS_TOUCHED, std::string(8, '\0')),
       EXIT_STREAM_IO, "invalid multi-message 11:8"},
      {"timeout notice to a generator", generator, frame(MSG_TIMEOUT_NOTICE, le32(5)), EXIT_STREAM_IO,
       "invalid multi-message 33:4"},
      {"success of 4 bytes in a local copy", [] {
         role.am_generator = 1;
         io.local_copy = true;
       },
       frame(MSG_RECEIVED_OK, le32(1)), EXIT_STREAM_IO, "invalid multi-message 100:4"},
      {"negative file index", generator, frame(MSG_RESEND, le32(0xFFFFFFF0)), EXIT_STREAM_IO,
       "invalid multi-message 9:4"},
      {"negative statistic", generator, frame(MSG_TOTAL_READ, le32(0) + le32(0x80000000)),
       EXIT_STREAM_IO, "invalid multi-message 10:8"},
      {"empty deletion", none, frame(MSG_DELETION, ""), EXIT_STREAM_IO, "invalid multi-message 101:0"},
      {"deletion with an inner NUL", none, frame(MSG_DELETION, std::string("a\0b", 3)),
       EXIT_STREAM_IO, "invalid multi-message 101:3"},
      {"text too long", none, frame_header(MSG_INFO_TEXT, 5120) + std::string(5120, 'x'),
       EXIT_STREAM_IO, "multiplexing overflow 2:5120"},
      {"huge text length", none, frame_header(MSG_ERROR_TEXT, 0xFFFFFF), EXIT_STREAM_IO,
       "multiplexing overflow 3:16777215"},
      {"truncated header", none, bytes({0x04, 0x00}), EXIT_STREAM_IO, "connection unexpectedly closed"},
      {"truncated message payload", none, frame_header(MSG_INFO_TEXT, 100) + "short", EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"truncated data frame", none, frame_header(MSG_PAYLOAD, 8) + "abc", EXIT_STREAM_IO,
       "connection unexpectedly closed"},
      {"garbage", none, "This is not a korvo stream at all\n", EXIT_STREAM_IO, "unexpected tag"},
      {"empty error exit mid-run", none, frame(MSG_ERROR_EXIT, ""), EXIT_STREAM_IO,
       "invalid multi-message 86:0"},
      {"zero error exit mid-run", none, frame(MSG_ERROR_EXIT, le32(0)), EXIT_STREAM_IO,
       "invalid multi-message 86:4"},
      {"error exit out of range", none, frame(MSG_ERROR_EXIT, le32(300)), EXIT_STREAM_IO,
       "invalid multi-message 86:4"},
      {"negative error exit", none, frame(MSG_ERROR_EXIT, le32(0xFFFFFFFF)), EXIT_STREAM_IO,
       "invalid multi-message 86:4"},
      {"error exit of 3 bytes", none, frame(MSG_ERROR_EXIT, "abc"), EXIT_STREAM_IO,
       "invalid multi-message 86:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(read_from_stream(c), ::testing::ExitedWithCode(c.exit_code), c.message);
  }
}

TEST_F(IoTest, ErrorExitFromThePeerEndsWithItsCode) {
  // The code in the payload becomes this side's exit code; the bad_frame code and message fields
  // are not used here.
  bad_frame with_code = {"code 23", [] {}, frame(MSG_ERROR_EXIT, le32(23)), 0, ""};
  EXPECT_EXIT(read_from_stream(with_code), ::testing::ExitedWithCode(23), "");
  // An empty one is only the peer's answer once this side is ending.
  bad_frame answer = {"answer", [] { role.shutting_down = 1; }, frame(MSG_ERROR_EXIT, ""), 0, ""};
  EXPECT_EXIT(read_from_stream(answer), ::testing::ExitedWithCode(0), "");
  bad_frame after_ours = {"after ours", [] { io.error_exit_sent = true; }, frame(MSG_ERROR_EXIT, ""),
                          0, ""};
  EXPECT_EXIT(read_from_stream(after_ours), ::testing::ExitedWithCode(0), "");
}

// ---- relays --------------------------------------------------------------------------------------

TEST_F(IoTest, FilesFromNamesAreRelayedAsNulSeparatedNames) {
  // from0 sets settings.eol_nulls; wire is the relayed output; names are the names reported
  // through the hook.
  struct {
    std::string input;
    int from0;
    std::string wire;
    std::vector<std::string> names;
  } cases[] = {
      {"a\nb\r\n\nc", 0, std::string("a\0b\0c\0\0", 7), {"a", "b", "c"}},
      {"\n\nx\n", 0, std::string("x\0\0", 3), {"x"}},
      {std::string("p q\0\0r\0", 7), 1, std::string("p q\0r\0\0", 7), {"p q", "r"}},
      {"", 0, std::string("\0", 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.input));
    reset_all();
    install_recording_hooks();
    settings.eol_nulls = c.from0;
    rig r;
    pipe_pair names;
    write_all(names.w, c.input);
    names.close_w();
    io_start_buffering_out(r.out.w);
    begin_names_relay(names.r);
    while (io.names_fd >= 0) perform_io(0, 0);
    EXPECT_EQ(hex(r.sent()), hex(c.wire));
    std::vector<std::string> complete;
    for (size_t i = 0; i < rec.names.size(); i++) {
      if (rec.names_complete[i])
        complete.push_back(rec.names[i]);
      else
        complete.push_back(rec.names[i] + "(partial)");
    }
    std::vector<std::string> want = c.names;
    // A name lacking its terminator at end of input reaches the hook only as a partial name, so
    // the expected last name is marked partial.
    if (!c.input.empty() && c.input.back() != '\n' && c.input.back() != '\0')
      want.back() += "(partial)";
    EXPECT_EQ(complete, want);
    EXPECT_EQ(rec.names_ended, 1);
  }
}

TEST_F(IoTest, FileListBytesAreRelayedToTheGenerator) {
  rig r;
  r.start(true, true);
  r.feed(frame(MSG_PAYLOAD, "LISTDATA") + frame(MSG_PAYLOAD, "tail"));
  char buf[8];
  // From here on, data read from input is also sent out, preceded by le32 of the index given.
  begin_list_relay(12);
  read_buf(r.in.r, buf, 8);
  end_list_relay();
  // Bytes read after the relay ends are not copied, so "tail" is absent from the output.
  read_buf(r.in.r, buf, 4);
  // data_of is used because the relayed bytes may be split over several data frames.
  EXPECT_EQ(data_of(r.sent()), le32(12) + "LISTDATA");
}

TEST_F(IoTest, GeneratorTakesRelayedListsAndMarkers) {
  role.am_generator = 1;
  rig r;
  r.start(true, true);
  r.feed(frame(MSG_PAYLOAD, le32(7)) + frame(MSG_PAYLOAD, le32(0xFFFFFFFF)) +
         frame(MSG_PAYLOAD, le32(0xFFFFFFFE)));
  // The first value, 7, goes to receive_relayed_list; the second, -1, is counted as a done marker
  // without ending the lists.
  take_relayed_list();
  take_relayed_list();
  EXPECT_FALSE(io.flist_eof);
  // -2 sets flist_eof and is not counted as a done marker.
  take_relayed_list();
  EXPECT_EQ(rec.relayed_lists, (std::vector<int>{7}));
  EXPECT_EQ(io.done_markers_seen, 1);
  EXPECT_TRUE(io.flist_eof);
  r.feed(frame(MSG_PAYLOAD, le32((uint32_t)-9)));
  // Any other negative value, here -9, ends the run with the message shown.
  EXPECT_EXIT(take_relayed_list(), ::testing::ExitedWithCode(EXIT_STREAM_IO),
              "invalid file-list relay value -9");
}

// While the sender waits for a request, idle moments add file lists. Small
// ones go out together, and once a moment adds nothing the input is read
// again (the wait must not spin on lists that never come).
int idle_lists_left = 0;
TEST_F(IoTest, IdleListsGoOutTogetherAndAnIdleMomentWithoutOneEndsTheGathering) {
  rig r;
  r.start(true, true);
  idle_lists_left = 5;
  // Each call queues 100 bytes while lists remain and returns false, meaning it has not sent the
  // last list.
  io_hooks.send_extra_file_list = [] {
    if (idle_lists_left > 0) {
      idle_lists_left--;
      write_buf(iobuf.out_fd, std::string(100, 'L').data(), 100);
    }
    return false;  // more would follow, but none is due now
  };
  io_hooks.files_queued_ahead = [] { return 0; };
  io.extra_lists_allowed = true;
  // Input is already waiting, yet all five lists go out, gathered into one 500-byte data frame,
  // before the integer is returned.
  r.feed(frame(MSG_PAYLOAD, le32(7)));
  EXPECT_EQ(read_int(r.in.r), 7);
  // Turned off before sent(), so ending buffering does not prompt more lists.
  io.extra_lists_allowed = false;
  EXPECT_EQ(idle_lists_left, 0);
  EXPECT_EQ(hex(r.sent()), hex(frame(MSG_PAYLOAD, std::string(500, 'L'))));
}

// While the generator waits for input it does short pieces of idle work
// with a look at the input between them. Input arriving ends them, and so
// does the work running out: the wait then blocks instead of spinning.
struct idle_work_probe {
  // calls counts idle_work calls; feed_at is the call that writes input to fd.
  int calls = 0;
  int feed_at = 0;  // the piece that writes the input (0: none)
  int pieces = 0;   // pieces the work has
  int fd = -1;
  std::string input;
};
idle_work_probe idle;
TEST_F(IoTest, IdleWorkRunsUntilInputComesOrTheWorkRunsOut) {
  rig r;
  r.start(true, true);
  io_hooks.idle_work = [] {
    // Returning false once calls reaches pieces tells the engine the work has run out.
    if (++idle.calls == idle.feed_at) write_all(idle.fd, idle.input);
    return idle.calls < idle.pieces;
  };
  // Input arrives during the third of 100 pieces, and the wait stops calling the hook after that
  // piece.
  idle = {0, 3, 100, r.in.w, frame(MSG_PAYLOAD, le32(7))};
  EXPECT_EQ(read_int(r.in.r), 7);
  EXPECT_EQ(idle.calls, 3);

  // The first call already reports no more work, so the wait blocks; calls staying at 1 while the
  // thread sleeps 50 ms shows it does not spin.
  idle = {0, 0, 1, r.in.w, ""};
  // Captures r by reference; it is joined before r goes out of scope.
  std::thread late([&r] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_all(r.in.w, frame(MSG_PAYLOAD, le32(9)));
  });
  EXPECT_EQ(read_int(r.in.r), 9);
  late.join();
  EXPECT_EQ(idle.calls, 1);
}

TEST_F(IoTest, SuccessReportsCarryTheLocalCopyPayload) {
  rig r;
  r.start(false, true);
  // Without local_copy the frame carries only the index, whatever name is given.
  send_msg_success("x", 4);
  io.local_copy = true;
  // With local_copy and no name, the 16 bytes after the index are all zero, making the 20-byte
  // local payload.
  send_msg_success(nullptr, 5);
  EXPECT_EQ(hex(r.sent()), hex(frame(MSG_RECEIVED_OK, le32(4)) +
                               frame(MSG_RECEIVED_OK, le32(5) + std::string(16, '\0'))));
}

TEST_F(IoTest, BandwidthLimitSlowsWrites) {
  rig r;
  r.start(false, true);
  std::vector<char> data(40000, 'b');
  int64_t t0 = sys::monotonic_usec();
  write_buf(r.out.w, data.data(), data.size());
  flush_output(FLUSH_ALL);
  int64_t unlimited = sys::monotonic_usec() - t0;
  // Reads out the first, unlimited frame (data plus its 4-byte header), emptying the pipe, so
  // sent() returns only the second.
  EXPECT_EQ(read_exact(r.out.r, data.size() + 4).size(), data.size() + 4);
  // 40000 / (100 * 1024) is about 0.39 s; the bounds below allow 0.25 s to 3 s.
  settings.bwlimit = 100;  // KiB per second: 40000 bytes take about 0.39 s
  t0 = sys::monotonic_usec();
  write_buf(r.out.w, data.data(), data.size());
  flush_output(FLUSH_ALL);
  int64_t limited = sys::monotonic_usec() - t0;
  EXPECT_LT(unlimited, 100000);
  EXPECT_GE(limited, 250000);
  EXPECT_LT(limited, 3000000);
  EXPECT_EQ(r.sent(), frame(MSG_PAYLOAD, std::string(data.begin(), data.end())));
}

// ---- two processes on a socket pair -------------------------------------------------------------

// Exit codes a side uses to report what went wrong.
enum side_failure { SIDE_DATA = 3, SIDE_MESSAGES = 4 };

// Owns a socket pair; each child keeps its own end, made non-blocking, and closes the other.
struct sides {
  int fds[2] = {-1, -1};
  sides() { sys::socketpair(fds); }
  ~sides() {
    for (int fd : fds)
      if (fd >= 0) sys::close(fd);
  }
  int start(int which, const std::function<void(int)>& fn) {
    int fd = fds[which];
    int other = fds[1 - which];
    // fd and other are copied into the lambda, which runs in the child.
    return start_child([=] {
      sys::close(other);
      sys::set_nonblocking(fd, true);
      fn(fd);
    });
  }
  // Called after both children start, so each end is held only by its child and a child's exit is
  // seen as end of file by the other.
  void close_all() {
    for (int& fd : fds) {
      if (fd >= 0) sys::close(fd);
      fd = -1;
    }
  }
};

void begin_side(int fd) {
  // Both directions use the same socket.
  io_set_sock_fds(fd, fd);
  io_start_multiplex_out(fd);
  io_start_multiplex_in(fd);
}

// Rounds of random-sized data with messages mixed in, in both directions.
void lockstep_side(int fd, uint64_t my_seed, uint64_t peer_seed) {
  role.am_generator = 1;
  begin_side(fd);
  // peer_sizes uses the seed the peer gives its own sizes stream, so replaying it yields the
  // peer's lengths.
  byte_stream mine(my_seed), peers(peer_seed), sizes(my_seed + 100), peer_sizes(peer_seed + 100);
  int sent_msgs = 0;
  std::vector<char> buf(70000), want(70000);
  for (int round = 0; round < 60; round++) {
    size_t n = sizes.below(60000);
    // Both sides write their whole round before reading, so up to 60000 bytes plus messages in
    // each direction must be absorbed while neither reads.
    write_int(fd, (int)n);
    mine.fill(buf.data(), n);
    for (size_t off = 0; off < n;) {
      size_t piece = 1 + sizes.below(9000);
      if (piece > n - off) piece = n - off;
      write_buf(fd, buf.data() + off, piece);
      off += piece;
      if (sizes.below(3) == 0) send_msg_int(MSG_NOT_SENT, sent_msgs++);
    }
    size_t m = (size_t)read_int(fd);
    if (m != peer_sizes.below(60000)) sys::exit_now(SIDE_DATA);
    // Mirrors the peer's draws: one below(9000) per piece and one below(3) for the message choice,
    // so the next round's length draw lines up.
    for (size_t off = 0; off < m;) {
      size_t piece = 1 + peer_sizes.below(9000);
      if (piece > m - off) piece = m - off;
      // Discarded: it matches the peer's draw deciding whether to send a message.
      peer_sizes.below(3);
      off += piece;
    }
    read_buf(fd, buf.data(), m);
    peers.fill(want.data(), m);
    if (std::memcmp(buf.data(), want.data(), m) != 0) sys::exit_now(SIDE_DATA);
  }
  // Counts are exchanged so each side can check that every MSG_NOT_SENT arrived, in order, as
  // ENTRY_SKIPPED with its index.
  write_int(fd, sent_msgs);
  int peer_msgs = read_int(fd);
  if ((int)rec.status_ndx.size() != peer_msgs) sys::exit_now(SIDE_MESSAGES);
  for (int i = 0; i < peer_msgs; i++)
    if (rec.status_ndx[(size_t)i] != i || rec.status_types[(size_t)i] != ENTRY_SKIPPED)
      sys::exit_now(SIDE_MESSAGES);
  // Leaves nothing queued before the child ends.
  flush_output(FLUSH_ALL);
}

TEST_F(IoTest, DataAndMessagesInterleaveInBothDirections) {
  SKIP_WITHOUT_FORK();
  sides s;
  // Seeds are swapped between the sides, so each one's mine is the other's peers.
  int a = s.start(0, [](int fd) { lockstep_side(fd, 1, 2); });
  int b = s.start(1, [](int fd) { lockstep_side(fd, 2, 1); });
  s.close_all();
  EXPECT_EQ(wait_child_for(a, 60), 0);
  EXPECT_EQ(wait_child_for(b, 60), 0);
}

// 80 blocks of 100000 bytes make 8,000,000 bytes of data; 20000 eight-byte messages make 160000
// bytes, far above IOBUF_MSG_SIZE.
constexpr int BULK_BLOCKS = 80;
constexpr size_t BULK_BLOCK = 100000;
constexpr int BULK_MESSAGES = 20000;

// The generator streams data while its peer, a sender, first queues more
// messages than any buffer holds and reads nothing until it is done.
void bulk_generator(int fd) {
  role.am_generator = 1;
  begin_side(fd);
  byte_stream gen(9);
  std::vector<char> block(BULK_BLOCK);
  for (int i = 0; i < BULK_BLOCKS; i++) {
    gen.fill(block.data(), block.size());
    write_buf(fd, block.data(), block.size());
    // One success report per block; the sender counts them as they arrive.
    send_msg_int(MSG_RECEIVED_OK, i);
  }
  // Sent by the sender only after it has read all the data; by then all 20000 MSG_NOT_SENT frames
  // must have been dispatched, in order.
  if (read_int(fd) != 0x600D) sys::exit_now(SIDE_DATA);
  if (rec.status_ndx.size() != (size_t)BULK_MESSAGES) sys::exit_now(SIDE_MESSAGES);
  for (int i = 0; i < BULK_MESSAGES; i++)
    if (rec.status_ndx[(size_t)i] != i) sys::exit_now(SIDE_MESSAGES);
}

void bulk_sender(int fd) {
  role.am_sender = 1;
  begin_side(fd);
  // A sender's message buffer keeps its fixed size, so queuing these must wait for room while the
  // generator is busy writing; the test passes only if that wait lets both streams keep moving.
  for (int i = 0; i < BULK_MESSAGES; i++) send_msg_int(MSG_NOT_SENT, i);
  byte_stream gen(9);
  std::vector<char> got(BULK_BLOCK), want(BULK_BLOCK);
  for (int i = 0; i < BULK_BLOCKS; i++) {
    read_buf(fd, got.data(), got.size());
    gen.fill(want.data(), want.size());
    if (got != want) sys::exit_now(SIDE_DATA);
  }
  // The last success report may trail the data; ask for a reply to be sure.
  write_int(fd, 0x600D);
  flush_output(FLUSH_ALL);
  // The last report may still be in flight, so one missing is tolerated; those present must be in
  // order.
  if (rec.received_ok.size() < (size_t)BULK_BLOCKS - 1) sys::exit_now(SIDE_MESSAGES);
  for (size_t i = 0; i < rec.received_ok.size(); i++)
    if (rec.received_ok[i] != (int)i) sys::exit_now(SIDE_MESSAGES);
}

TEST_F(IoTest, PeerBusyWritingDoesNotDeadlockTheOther) {
  SKIP_WITHOUT_FORK();
  sides s;
  int a = s.start(0, bulk_generator);
  int b = s.start(1, bulk_sender);
  s.close_all();
  EXPECT_EQ(wait_child_for(a, 60), 0);
  EXPECT_EQ(wait_child_for(b, 60), 0);
}

// Random write sizes, flushes and read sizes: frame headers land everywhere
// in both circular buffers.
void random_writer(int fd) {
  // Writes 6 << 20 = 6291456 bytes in pieces of 1 to 70000.
  role.am_generator = 1;
  begin_side(fd);
  byte_stream data(21), sizes(22);
  std::vector<char> buf(70000);
  size_t total = 6 << 20;
  for (size_t off = 0; off < total;) {
    size_t n = 1 + sizes.below(70000);
    if (n > total - off) n = total - off;
    data.fill(buf.data(), n);
    write_buf(fd, buf.data(), n);
    off += n;
    // With one draw in eight each: a partial flush, a full flush, a success message; the rest
    // nothing.
    switch (sizes.below(8)) {
      case 0: flush_output(FLUSH_SOME); break;
      case 1: flush_output(FLUSH_ALL); break;
      // The mask keeps the index non-negative, since a negative index is refused.
      case 2: send_msg_int(MSG_RECEIVED_OK, (int)(off & 0x7FFFFFFF)); break;
      default: break;
    }
  }
  // Waits for the reader's count, so it stays alive until every byte was read.
  if (read_int(fd) != (int)total) sys::exit_now(SIDE_DATA);
}

void random_reader(int fd) {
  role.am_sender = 1;
  begin_side(fd);
  // Same data seed as the writer, different size seed: read boundaries fall independently of the
  // write pieces.
  byte_stream data(21), sizes(23);
  std::vector<char> got(90000), want(90000);
  size_t total = 6 << 20;
  for (size_t off = 0; off < total;) {
    size_t n = 1 + sizes.below(90000);
    if (n > total - off) n = total - off;
    read_buf(fd, got.data(), n);
    data.fill(want.data(), n);
    if (std::memcmp(got.data(), want.data(), n) != 0) sys::exit_now(SIDE_DATA);
    off += n;
  }
  write_int(fd, (int)total);
  flush_output(FLUSH_ALL);
}

TEST_F(IoTest, RandomChunkingKeepsTheStreamIntact) {
  SKIP_WITHOUT_FORK();
  sides s;
  int a = s.start(0, random_writer);
  int b = s.start(1, random_reader);
  s.close_all();
  EXPECT_EQ(wait_child_for(a, 60), 0);
  EXPECT_EQ(wait_child_for(b, 60), 0);
}

// The parent holds its end open and neither reads nor writes, so the child sees no end of file and
// only its timeout can end it.
TEST_F(IoTest, SilentPeerHitsTheTimeout) {
  SKIP_WITHOUT_FORK();
  struct {
    const char* what;
    void (*run)(int fd);
  } cases[] = {
      {"generator waiting for input",
       [](int fd) {
         role.am_generator = 1;
         settings.io_timeout = 1;
         begin_side(fd);
         read_int(fd);
       }},
      {"sender whose peer stopped reading",
       [](int fd) {
         role.am_sender = 1;
         settings.io_timeout = 1;
         begin_side(fd);
         // 64 blocks of 1 MiB that the parent never reads, so writes stall.
         std::vector<char> block(1 << 20, 'z');
         for (int i = 0; i < 64; i++) write_buf(fd, block.data(), block.size());
       }},
      {"plain client",
       [](int fd) {
         settings.io_timeout = 2;
         begin_side(fd);
         read_int(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sides s;
    int pid = s.start(1, c.run);
    int64_t t0 = sys::time_now();
    EXPECT_EQ(wait_child_for(pid, 20), EXIT_TIMEOUT);
    // A generous bound on the 1 to 2 second timeouts.
    EXPECT_LE(sys::time_now() - t0, 8);
  }
}

TEST_F(IoTest, ReceiverNeverTimesOutItself) {
  SKIP_WITHOUT_FORK();
  sides s;
  int pid = s.start(1, [](int fd) {
    role.am_receiver = 1;
    settings.io_timeout = 1;
    begin_side(fd);
    if (read_int(fd) != 42) sys::exit_now(SIDE_DATA);
  });
  // Waits longer than the receiver's 1-second timeout before sending the integer it waits for.
  sys::sleep_ms(2500);
  write_all(s.fds[0], frame(MSG_PAYLOAD, le32(42)));
  EXPECT_EQ(wait_child_for(pid, 20), 0);
}

TEST_F(IoTest, StopAtLimitEndsTheRun) {
  SKIP_WITHOUT_FORK();
  sides s;
  int pid = s.start(1, [](int fd) {
    // One second from now, while read_int blocks with no input.
    settings.stop_at_utime = sys::time_now() + 1;
    begin_side(fd);
    read_int(fd);
  });
  EXPECT_EQ(wait_child_for(pid, 20), EXIT_TIMEOUT);
}

// Reads frames from fd until one with this code arrives; returns its payload.
std::string await_frame(int fd, int code) {
  for (;;) {
    std::string h = read_exact(fd, 4);
    // A short header means end of stream.
    if (h.size() < 4) return "<eof>";
    uint32_t word = (uint8_t)h[0] | (uint8_t)h[1] << 8 | (uint8_t)h[2] << 16 | (uint32_t)(uint8_t)h[3] << 24;
    std::string payload = read_exact(fd, word & 0xFFFFFF);
    // The top byte less MPLEX_BASE gives the code; frames with other codes are read and skipped.
    if ((int)(word >> 24) - MPLEX_BASE == code) return payload;
  }
}

TEST_F(IoTest, FatalErrorIsSentToThePeerWhichMustCloseFirst) {
  SKIP_WITHOUT_FORK();
  sides s;
  int pid = s.start(1, [](int fd) {
    role.am_server = 1;
    proto.version_settled = true;
    proto.negotiated_protocol = 31;
    begin_side(fd);
    // Sends MSG_ERROR_EXIT carrying EXIT_PARTIAL to the peer.
    exit_cleanup(EXIT_PARTIAL);
  });
  EXPECT_EQ(hex(await_frame(s.fds[0], MSG_ERROR_EXIT)), hex(le32(EXIT_PARTIAL)));
  sys::sleep_ms(300);
  int status;
  // With WAIT_NOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(sys::waitpid(pid, &status, sys::WAIT_NOHANG), 0) << "the child must drain until we close";
  s.close_all();
  // Only after the parent closes its end does the child exit with the code it sent.
  EXPECT_EQ(wait_child_for(pid, 20), EXIT_PARTIAL);
}

TEST_F(IoTest, GeneratorPassesThePeersErrorExitOn) {
  SKIP_WITHOUT_FORK();
  sides s;
  int pid = s.start(1, [](int fd) {
    role.am_generator = 1;
    proto.negotiated_protocol = 31;
    proto.version_settled = true;
    begin_side(fd);
    read_int(fd);
  });
  // The generator reads the peer's error exit, sends the same code back out, and ends with code
  // 23.
  write_all(s.fds[0], frame(MSG_ERROR_EXIT, le32(23)));
  EXPECT_EQ(hex(await_frame(s.fds[0], MSG_ERROR_EXIT)), hex(le32(23)));
  s.close_all();  // it drains until we close
  EXPECT_EQ(wait_child_for(pid, 20), 23);
}

}  // namespace
