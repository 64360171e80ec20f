// The multiplexed I/O engine: one input and two output circular buffers per
// process, message frames, keep-alive, time-outs, bandwidth limit and the
// relays of file names and file-list bytes. perform_io is the only place a
// process waits on its stream descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame codes. A frame header is the little-endian word ((MPLEX_BASE + code)
// << 24) + payload length.
enum msg_code : int {
  MSG_PAYLOAD = 0,
  MSG_XFER_ERROR = 1,
  MSG_INFO_TEXT = 2,
  MSG_ERROR_TEXT = 3,
  MSG_WARNING_TEXT = 4,
  MSG_SOCKET_ERROR = 5,
  MSG_LOG_ONLY = 6,
  MSG_CLIENT_ONLY = 7,
  MSG_UTF8_ERROR = 8,
  MSG_RESEND = 9,
  MSG_TOTAL_READ = 10,
  MSG_BLOCKS_TOUCHED = 11,
  MSG_IO_ERROR_BITS = 22,
  MSG_TIMEOUT_NOTICE = 33,
  MSG_KEEPALIVE_NOOP = 42,
  MSG_ERROR_EXIT = 86,
  MSG_RECEIVED_OK = 100,
  MSG_DELETION = 101,
  MSG_NOT_SENT = 102,
};
constexpr int MPLEX_BASE = 7;
constexpr int MSG_CODE_LAST = 102;
constexpr uint32_t MSG_FRAME_MAX_LEN = 0xFFFFFF;
// Text and deletion payloads must be shorter than this.
constexpr size_t MSG_TEXT_LIMIT = 5120;
// Payload of MSG_RECEIVED_OK in a local two-process copy: index, dev, ino.
constexpr size_t MSG_RECEIVED_OK_LOCAL_LEN = 20;

enum io_wait_flag : int {
  WAIT_INPUT = 1,
  WAIT_OUT_ROOM = 2,
  WAIT_MSG_ROOM = 4,
  TAKE_INPUT = 16,
  WAIT_AND_TAKE_INPUT = 17,
};
enum iobuf_mode : int { IOBUF_KEEP_BUFS = 0, IOBUF_FREE_BUFS = 1, IOBUF_TO_BUFFERED = 2 };
enum flush_how : int { FLUSH_SOME = 0, FLUSH_ALL = 1, FLUSH_MSGS_ONLY = 2 };
enum keepalive_flag : int { KA_MAY_FLUSH = 1, KA_RECEIVER_BUSY = 2 };
enum entry_status : int { ENTRY_SUCCESS = 0, ENTRY_REDO = 1, ENTRY_SKIPPED = 2 };

// Bulk data arrives in reads of up to this size: fewer, larger reads cost
// far less than many 32 KiB ones when a peer streams whole files.
constexpr size_t IOBUF_IN_SIZE = 262144;
constexpr size_t IOBUF_OUT_SIZE = 65536;
constexpr size_t IOBUF_MSG_SIZE = 32768;
constexpr size_t NAMES_RELAY_SIZE = 2048;

// A circular buffer; valid bytes start at pos and may wrap past size to 0.
struct circ_buf {
  char* buf = nullptr;
  size_t pos = 0;
  size_t len = 0;
  size_t size = 0;
};

struct io_buffers {
  circ_buf in, out, msg;
  int in_fd = -1;   // -2 once end of file was seen
  int out_fd = -1;  // -2 after a write error
  int in_framed = 0;  // 0 raw, 1 between frames, -1 reading a frame header
  size_t out_reserved = 0;  // 4 while output is multiplexed
  // The data frame being filled: its header slot and payload so far. The
  // slot is claimed only when the first byte of the frame is written.
  bool out_header_claimed = false;
  size_t out_header_pos = 0;
  size_t out_frame_len = 0;
  // Unwrapped end of a finalised data frame still being written; messages
  // wait until it is reached. 0 when none.
  size_t out_chunk_end = 0;
  // Unwrapped end of the current input data frame's payload; 0 means the
  // next input bytes are a frame header.
  size_t in_data_end = 0;
};
extern io_buffers iobuf;

// What later layers provide to the engine. Each may be absent.
struct io_callbacks {
  // Generator: a file finished (ENTRY_SUCCESS), failed and must be redone
  // (ENTRY_REDO) or was not sent (ENTRY_SKIPPED). payload is the frame that
  // reported it (kept for passing a success on to the sender).
  void (*entry_status)(int type, int ndx, const char* payload, size_t len) = nullptr;
  // Sender: the receiver has the file (for --remove-source-files).
  void (*received_ok)(int ndx, const char* payload, size_t len) = nullptr;
  // Generator: the receiver relayed a new file list for this directory index.
  void (*receive_relayed_list)(int parent_ndx) = nullptr;
  // Sender: send one more incremental list; true once the last was sent.
  bool (*send_extra_file_list)() = nullptr;
  // Sender: files queued ahead of the transfer.
  int (*files_queued_ahead)() = nullptr;
  // --files-from relay: a name (complete) or the start of one (partial);
  // names_relay_end drops any partial name.
  void (*relayed_name)(const char* name, size_t len, bool complete) = nullptr;
  void (*names_relay_end)() = nullptr;
  // Receiver: the generator asked it to stop.
  void (*stop_requested)() = nullptr;
  // Generator: one short piece of work done while it waits for input; false
  // when there is none (the wait then blocks as usual).
  bool (*idle_work)() = nullptr;
};
extern io_callbacks io_hooks;

// Engine state other than the buffers.
struct io_engine_state {
  int timeout_secs = 0;
  int keepalive_lull = 0;
  int poll_interval = 60;
  bool timeout_applied = false;
  int64_t last_input = 0;
  int64_t last_output = 0;
  int64_t last_output_progress = 0;  // last write that was not only keep-alives
  size_t keepalive_bytes_queued = 0;  // keep-alive frames at the front of msg
  // End-of-file state: 0 error, -1 wait for the run to end, 1 and 2 clean.
  int eof_state = 0;
  int64_t handshake_deadline = 0;
  int64_t connect_deadline = 0;
  // Bandwidth limit.
  int64_t bw_total = 0;
  int64_t bw_prior_usec = 0;
  size_t bw_write_max = 0;
  // --files-from relay.
  int names_fd = -1;
  char* names_buf = nullptr;
  char names_last_char = '\0';
  int names_remultiplex_fd = -1;
  // File-list relay from receiver to generator.
  bool list_relay = false;
  // Batch recording: bytes read from batch_in_fd or written to batch_out_fd
  // are copied to batch_fd. batch_gen_fd is where a replaying receiver reads
  // the indexes its generator wants.
  int batch_fd = -1;
  int batch_in_fd = -1;
  int batch_out_fd = -1;
  int batch_gen_fd = -1;
  bool batch_input_ended = false;  // the replayed batch is read to its end
  // Incremental file lists.
  bool extra_lists_allowed = false;  // sender may send lists while idle
  bool accept_relayed_lists = false;  // generator takes lists from receiver
  bool flist_eof = false;
  int done_markers_seen = 0;
  // Misc.
  bool msg_growing = false;
  bool error_exit_sent = false;
  bool local_copy = false;
  bool got_first_message = false;
  int sock_in_fd = -1;
  int sock_out_fd = -1;
  // Whether the stream descriptors were non-blocking when buffering started.
  bool in_nonblocking = false;
  bool out_nonblocking = false;
  bool input_would_block = false;   // a read just found nothing waiting
  bool output_would_block = false;  // the last write found the descriptor full
  // The end-of-run handshake is complete: the peer has read all it needs,
  // and may close the stream before this side's last (exit-time) messages.
  bool run_ended = false;
};
extern io_engine_state io;

// ---- transfer primitives ----------------------------------------------------

// Waits as flags ask; with TAKE_INPUT returns the first of `needed` bytes
// taken off the input buffer (they may wrap past its end).
char* perform_io(size_t needed, int flags);
void read_buf(int f, void* buf, size_t len);
void write_buf(int f, const void* buf, size_t len);
size_t safe_read(int fd, void* buf, size_t len);
void safe_write(int fd, const void* buf, size_t len);

// ---- messages ------------------------------------------------------------------

int send_msg(int code, const char* data, size_t len, int convert);
int send_msg_int(int code, int num);
void send_msg_success(const char* fname, int ndx);

// ---- buffering and multiplexing --------------------------------------------------

// Starts copying the stream into the batch file batch_fd: first a head that
// does not depend on the transport (protocol version, capability bits from
// protocol 30 on, checksum seed), as a replay's negotiation reads it, then
// every data byte written to stream_fd (sending) or read from it (receiving).
void start_batch_recording(int batch_fd, int stream_fd, bool sending);
// Stops copying (the generator of a recording client reads nothing of the
// sender's stream).
void stop_batch_recording();

void io_set_sock_fds(int f_in, int f_out);
int io_start_buffering_out(int fd);
int io_start_buffering_in(int fd);
void io_end_buffering_out(int mode);
void io_end_buffering_in(int mode);
void io_start_multiplex_out(int fd);
void io_start_multiplex_in(int fd);
int io_end_multiplex_out(int mode);
int io_end_multiplex_in(int mode);

// Stream positions: bytes produced for the peer (written or still queued)
// and bytes taken from it (read and not still buffered). Counts between two
// positions do not depend on when buffers happened to be flushed or filled.
int64_t stream_out_position();
int64_t stream_in_position();

// ---- flushing and liveness ----------------------------------------------------------

void flush_output(int how);
void flush_if_idle(bool important);
void send_keepalive_if_due(int64_t now, int flags);
void apply_io_timeout(int secs);
// apply_io_timeout with --timeout (the engine applies it when buffering
// starts, if nothing did before).
void apply_io_timeout_setting();
void enforce_io_timeout(bool allow_keepalive, int keepalive_flags);
void set_handshake_deadline(int secs);
void set_connect_deadline(int secs);

// ---- routing ---------------------------------------------------------------------------

void begin_list_relay(int ndx);
void end_list_relay();
void begin_names_relay(int fd);
void take_relayed_list();
void got_flist_entry_status(int type, int ndx, const char* payload, size_t len);
void drain_until_eof();
void flush_pending_messages();
[[noreturn]] void report_stream_eof(bool allow_kluge);

// Frees the buffers and puts every engine record back to its start state.
void reset_io_state();
