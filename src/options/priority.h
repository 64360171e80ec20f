// Process priority: the --nice settings for this process and the remote one,
// the remote half passed on as a server option, and applying the local half.
#pragma once

#include <cstddef>
#include <string>

constexpr int PRIORITY_UNSET = -100;

// One half of the settings. cpu_nice: -20..19 or unset. io_class: 0 none,
// 1 realtime, 2 best-effort, 3 idle, or unset. io_level: 0..7, meaningful
// for realtime and best-effort only, else 0.
struct priority_half {
  int cpu_nice = PRIORITY_UNSET;
  int io_class = PRIORITY_UNSET;
  int io_level = 0;
};

struct priority_state {
  priority_half local;
  priority_half remote;
};
extern priority_state priority_settings;

void reset_priority_settings();

// Parses a --nice text (case-insensitive comma-separated items) and applies
// its items in order. On false the settings are left as they were.
bool parse_priority_settings(const char* text);
// --no-nice: both halves back to unset.
void clear_priority_settings();
// The option that gives the server the remote half as its local half
// ("--nice=local:..."), or empty when the remote half is unset.
std::string niceness_remote_option();
// For a daemon's client: true when the local half asks for at most CPU nice
// 19 and the idle I/O class; else false with the refusal in buf.
bool check_daemon_priority(char* buf, size_t size);
// Applies the local half to this process and clears it. A setting the
// system refuses is a warning; the run goes on.
void apply_priority_settings();
