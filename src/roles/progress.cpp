// End-of-run statistics and the per-file progress line.
#include "src/roles/progress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sys.h"
#include "src/filelist/flist_state.h"
#include "src/protocol/compat_state.h"
#include "src/roles/cleanup.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Holds a ring of five timed samples with oldest and newest indexes, a start sample for the
// current file, the item position and the length of the last open progress line.
progress_state progress;

// level_h passes the human-readable level through for byte amounts; level_01 squeezes it to 0 or 1
// for plain counts.
static int level_h() { return settings.human_readable; }
static int level_01() { return settings.human_readable ? 1 : 0; }

void print_item_counts(const char* label, const item_counts& c) {
  std::string detail;
  if (c.total) {
    // Regular files are what is left of the total. With total 10, dirs 3 and symlinks 1, the line
    // reads "10 (reg: 6, dir: 3, link: 1)", and zero parts are left out.
    int reg = c.total - c.dirs - c.symlinks - c.devices - c.specials;
    struct {
      int n;
      const char* word;
    } parts[] = {{reg, "reg"}, {c.dirs, "dir"}, {c.symlinks, "link"}, {c.devices, "dev"},
                 {c.specials, "special"}};
    for (const auto& p : parts) {
      if (!p.n) continue;
      detail += detail.empty() ? " (" : ", ";
      detail += p.word;
      detail += ": ";
      detail += format_count(p.n, level_01());
    }
    // The detail is capped at 1022 characters before the closing parenthesis.
    if (detail.size() > 1022) detail.resize(1022);
    if (!detail.empty()) detail += ")";
  }
  msg_printf(LC_INFO, "%s: %s%s\n", label, format_count(c.total, level_01()), detail.c_str());
}

void print_summary() {
  // Uses the negotiated protocol once it is settled, otherwise the requested one; the counts below
  // appear only from protocols 29, 31 and 33.
  int protocol = proto.version_settled ? proto.negotiated_protocol : settings.protocol_version;
  if (info_gte(INFO_STATS, 2)) {
    rwrite(LC_CLIENT, "\n", 1);
    print_item_counts("Number of files", totals.file_counts);
    if (protocol >= 29) print_item_counts("Number of created files", totals.created_counts);
    if (protocol >= 31) print_item_counts("Number of deleted files", totals.deleted_counts);
    msg_printf(LC_INFO, "Number of regular files transferred: %s\n",
               format_count(totals.files_transferred, level_01()));
    msg_printf(LC_INFO, "Total file size: %s bytes\n", format_count(totals.total_size, level_h()));
    msg_printf(LC_INFO, "Total transferred file size: %s bytes\n",
               format_count((int64_t)totals.size_transferred, level_h()));
    msg_printf(LC_INFO, "Literal data: %s bytes\n",
               format_count((int64_t)totals.literal_bytes, level_h()));
    if (protocol >= 33)
      msg_printf(LC_INFO, "Number of 4 KiB logical blocks touched: %s\n",
                 format_count((int64_t)totals.blocks_touched, level_01()));
    msg_printf(LC_INFO, "Matched data: %s bytes\n",
               format_count((int64_t)totals.matched_bytes, level_h()));
    msg_printf(LC_INFO, "File list size: %s\n", format_count((int64_t)totals.list_bytes, level_h()));
    // The timing lines appear only when a list build time was recorded.
    if (totals.list_build_ms) {
      msg_printf(LC_INFO, "File list generation time: %s seconds\n",
                 format_real(totals.list_build_ms / 1000.0, level_01(), 3));
      msg_printf(LC_INFO, "File list transfer time: %s seconds\n",
                 format_real(totals.list_transfer_ms / 1000.0, level_01(), 3));
    }
    msg_printf(LC_INFO, "Total bytes sent: %s\n", format_count(totals.summary_written, level_h()));
    msg_printf(LC_INFO, "Total bytes received: %s\n", format_count(totals.summary_read, level_h()));
  }
  if (info_gte(INFO_STATS, 1)) {
    rwrite(LC_CLIENT, "\n", 1);
    std::string rate;
    if (totals.start_time == -1 || totals.end_time == -1) {
      rate = "UNKNOWN";
    } else {
      // Half a second is added so a zero-length run does not divide by zero: 1000 bytes within the
      // same second show 2000 bytes/sec.
      double secs = (double)(totals.end_time - totals.start_time) + 0.5;
      rate = format_real((double)(totals.summary_read + totals.summary_written) / secs, level_h(), 2);
    }
    msg_printf(LC_INFO, "sent %s bytes  received %s bytes  %s bytes/sec\n",
               format_count(totals.summary_written, level_h()),
               format_count(totals.summary_read, level_h()), rate.c_str());
    int64_t moved = totals.summary_read + totals.summary_written;
    // Speedup is total size over bytes moved: 10,000,000 over 1,000,000 gives 10.00. Nothing moved
    // gives 0.
    double speedup = moved ? (double)totals.total_size / (double)moved : 0.0;
    // A negative write_batch marks a batch-only run and takes precedence over the dry-run label.
    const char* suffix = settings.write_batch < 0 ? " (BATCH ONLY)" : settings.dry_run ? " (DRY RUN)" : "";
    msg_printf(LC_INFO, "total size is %s  speedup is %s%s\n",
               format_count(totals.total_size, level_h()), format_real(speedup, level_01(), 2),
               suffix);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// The position feeds the "chk" remainder on each file's last progress line.
void set_progress_position(int position) { progress.position = position; }

static int64_t now_us() {
  int64_t s;
  int32_t us;
  sys::time_of_day(&s, &us);
  return s * 1000000 + us;
}

void report_progress(int64_t offset, int64_t size) {
  if (role.am_server) return;
  int64_t now = now_us();
  if (info_gte(INFO_PROGRESS, 2)) {
    // At level 2 the file offset is mapped onto the whole run. This takes size_transferred to
    // already include this file's full size, and uses total_size as the size.
    offset = (int64_t)totals.size_transferred - size + offset;
    size = totals.total_size;
  }
  // d is the number of milliseconds since the newest sample.
  uint32_t d = (uint32_t)((now - progress.samples[progress.newest].time_us) / 1000);
  // First call for a file. If the newest sample is no more than 1.5 s old, the start reuses its
  // time with offset 0, so the rate covers the gap; otherwise the start is now. Every slot then
  // gets the start.
  if (progress.start.time_us == 0) {
    if (d <= 1500)
      progress.start = {progress.samples[progress.newest].time_us, 0};
    else
      progress.start = {now, offset};
    if (progress.start.time_us == 0) progress.start = {now, offset};
    for (auto& s : progress.samples) s = progress.start;
  } else {
    // Later calls update at most once a second. The oldest slot becomes the newest, so the oldest
    // left is about four updates back.
    if (d < 1000) return;
    progress.newest = progress.oldest;
    progress.oldest = (progress.oldest + 1) % 5;
    progress.samples[progress.newest] = {now, offset};
  }
  print_progress_line(offset, size, now, false);
}

// At level 2 the run-wide figures are shown and the start is kept. Otherwise the full size is
// shown and the start is cleared, so the next file starts over.
void finish_progress(int64_t size) {
  if (role.am_server) return;
  int64_t now = now_us();
  if (info_gte(INFO_PROGRESS, 2)) {
    print_progress_line((int64_t)totals.size_transferred, totals.total_size, now, true);
    return;
  }
  print_progress_line(size, size, now, true);
  progress.start = progress_sample();
}

void print_progress_line(int64_t offset, int64_t size, int64_t now, bool is_last) {
  double rate;
  double secs;
  char end_text[160];
  // An interim rate comes from the oldest sample in the ring. Moving 2,000,000 bytes in 4000 ms
  // gives 500,000 B/s, and 1,000,000 bytes left shows 0:00:02. Elapsed milliseconds are floored at
  // 1.
  if (!is_last) {
    const progress_sample& old = progress.samples[progress.oldest];
    int64_t e = (now - old.time_us) / 1000;
    if (e == 0) e = 1;
    rate = (double)(offset - old.offset) * 1000.0 / (double)e;
    secs = rate > 0 ? (double)(size - offset) / rate : 0.0;
    std::snprintf(end_text, sizeof end_text, "  ");
  } else {
    // The final rate runs from the file's start; with no start the elapsed time is 1 ms, and the
    // time shown is the elapsed time, not a time left.
    int64_t e = progress.start.time_us ? (now - progress.start.time_us) / 1000 : 1;
    if (e == 0) e = 1;
    rate = (double)(offset - progress.start.offset) * 1000.0 / (double)e;
    secs = (double)e / 1000.0;
    // Shows "to-chk" once the lists are complete or at end of file, otherwise "ir-chk". The
    // remainder is total minus position minus 1: total 10 at position 3 shows 6/10.
    std::snprintf(end_text, 128, " (xfr#%d, %s-chk=%d/%d)\n", totals.files_transferred,
                  progress.lists_complete || flist_run.flist_eof ? "to" : "ir",
                  totals.file_counts.total - progress.position - 1, totals.file_counts.total);
  }
  bool newline_at_end = true;
  // At level 2 the final line drops its newline and is padded with spaces to cover a longer
  // earlier line. Its length is kept for the next one, so the line stays open.
  if (is_last && info_gte(INFO_PROGRESS, 2)) {
    size_t len = std::strlen(end_text) - 1;  // without the newline
    end_text[len] = '\0';
    if ((size_t)progress.last_line_length > len)
      std::snprintf(end_text + len, sizeof end_text - len, "%*s",
                    (int)((size_t)progress.last_line_length - len), "");
    progress.last_line_length = (int)len;
    newline_at_end = false;
  } else if (!is_last) {
    newline_at_end = false;
  }

  char time_text[32];
  if (secs < 0 || secs > 35996400.0) {
    std::snprintf(time_text, sizeof time_text, "  ??:??:??");
  } else {
    unsigned t = (unsigned)secs;
    std::snprintf(time_text, sizeof time_text, "%4u:%02u:%02u", t / 3600, (t / 60) % 60, t % 60);
  }
  logs.output_needs_newline = false;
  // offset equal to size shows 100% even when both are zero; any other zero size shows 0%.
  int pct = offset == size ? 100 : size ? (int)((double)offset * 100.0 / (double)size) : 0;
  std::string rate_text;
  // Rates of 2^63 and above would not fit the int64 conversion, so they print as ">MAX ".
  if (rate >= 9223372036854775808.0)
    rate_text = ">MAX ";
  else
    rate_text = format_count((int64_t)rate, level_h() == 1 ? 2 : level_h());

  if (!settings.quiet) {
    std::FILE* f = settings.stderr_mode == 1 ? stderr : stdout;
    // The carriage return puts the line back at its start. A failed write or flush ends the
    // process with EXIT_DIAGNOSTICS.
    if (std::fputc('\r', f) == EOF || std::fflush(f) != 0) exit_cleanup(EXIT_DIAGNOSTICS);
  }
  msg_printf(LC_CLIENT, "%15sB %3d%% %7sB/s %s%s", format_count(offset, level_h()), pct,
             rate_text.c_str(), time_text, end_text);
  // An unfinished line is recorded in logs.output_needs_newline and flushed so that it shows at
  // once.
  if (!newline_at_end && !settings.quiet) {
    logs.output_needs_newline = true;
    std::fflush(stdout);
  }
}
