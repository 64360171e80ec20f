// Filter rules from outside: the rule list a receiving side reads from its
// peer, rule texts from the command line and rule files with their merge
// files, each followed by a walk that matches names against what was built.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_dir.h"
#include "fuzz/support/keep_going.h"
#include "fuzz/support/fuzz_support.h"
#include "src/filter/exclude.h"
#include "src/filter/rule_exchange.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

namespace {

// Merge files the inputs may name: nested merges, a word-split file, and a
// per-directory file in the directories of the walk.
const fuzz::scratch_dir& files() {
  static fuzz::scratch_dir d;
  static bool filled = [] {
    fuzz::scratch_dir* s = &d;
    s->mkdir("sub");
    s->mkdir("sub/deep");
    s->write("a.rules", "- *.o\n+ keep/\n. b.rules\n# note\n;other\n+ /sub/**\n");
    s->write("b.rules", ":n- .per-dir\n-! /only/*\nP /prot\n");
    s->write("words", "one two\tthree\n*.tmp\n");
    s->write(".per-dir", "- *.bak\n+ deep/\n");
    s->write("sub/.per-dir", "!\n- x*\n: .per-dir\n");
    s->write("sub/deep/.per-dir", "+ *.bak\n- *\n");
    return true;
  }();
  (void)filled;
  return d;
}

// The peer's stream under the exchange, as the transfer reads it.
void stream_read(void*, void* buf, size_t len) { read_buf(iobuf.in_fd, buf, len); }
void discard_write(void*, const void*, size_t) {}

// Templates a merge rule hands to the rules it reads.
const uint32_t templates[] = {0,
                              RULE_INCLUDE,
                              RULE_WORD_SPLIT,
                              RULE_NO_PREFIXES,
                              RULE_NO_PREFIXES | RULE_INCLUDE,
                              RULE_WORD_SPLIT | RULE_NO_PREFIXES,
                              RULE_ANCHORED | RULE_PERISHABLE,
                              RULE_DIR_ONLY | RULE_NEGATE};

struct walk_name {
  const char* name;
  int kind;
};
const walk_name walk[] = {
    {"a.o", IS_FILE_NAME},         {"keep", IS_DIR_NAME},       {"sub", IS_DIR_NAME},
    {"sub/x.bak", IS_FILE_NAME},   {"sub/deep", IS_DIR_NAME},   {"sub/deep/y.bak", IS_FILE_NAME},
    {"only/[a]/b", IS_FILE_NAME},  {".per-dir", IS_FILE_NAME},  {"user.mime", IS_XATTR_NAME},
    {"CVS", IS_DIR_NAME},          {"prot", IS_FILE_NAME},      {"one/two three", IS_FILE_NAME},
};

void match_walk() {
  switch_rule_dir(".", 1, 0);
  for (const walk_name& w : walk) {
    if (w.kind == IS_DIR_NAME) {
      int depth = 1;
      for (const char* p = w.name; *p; p++) depth += *p == '/';
      switch_rule_dir(w.name, std::strlen(w.name), depth);
    }
    match_rule_list(&filters.main_rules, LC_INFO, w.name, w.kind);
    is_filtered_out(w.name, w.kind, FILTER_ALL);
  }
  switch_rule_dir(nullptr, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_cursor in{data, size};
  uint8_t mode = in.take_byte();
  uint8_t shape = in.take_byte();
  const fuzz::scratch_dir& dir = files();

  fuzz::fd_sweep sweep;
  fuzz::begin_input();
  static const int protocols[] = {27, 28, 29, 30, 31, 32, 33, 31};
  proto.negotiated_protocol = protocols[(mode >> 2) & 7];
  role.am_sender = (mode >> 5) & 1;
  role.am_server = true;  // "-" never means standard input
  settings.delete_mode = (mode >> 6) & 1;
  settings.cvs_exclude = (mode >> 7) & 1;
  settings.delete_excluded = shape & 1;
  settings.prune_empty_dirs = (shape >> 1) & 1;
  settings.eol_nulls = (shape >> 2) & 1;
  // Merge-file names stay inside the scratch directory, as in a module, and
  // the CVS list reads its .cvsignore there.
  paths.sanitize_paths = true;
  paths.module_name = "fuzz";
  paths.module_path = dir.path().c_str();
  filters.cvs_home = dir.path().c_str();

  fuzz::inside_dir here(dir);
  std::string text((const char*)in.data, in.size);
  fuzz::guarded([&] {
    change_dir(dir.path().c_str(), CD_SKIP_CHDIR);
    set_filter_dir(dir.path().c_str(), dir.path().size());
    switch (mode & 3) {
      case 0: {  // the rules a peer sends
        int fd = fuzz::input_fd(in.data, in.size);
        io_start_buffering_out(fuzz::null_fd());
        if (shape & 8)
          io_start_multiplex_in(fd);
        else
          io_start_buffering_in(fd);
        rule_channel ch{nullptr, discard_write, stream_read};
        recv_rules(&ch);
        break;
      }
      case 1:  // one rule text
        parse_rule_text(&filters.main_rules, text.c_str(), templates[(shape >> 4) & 7],
                        (shape >> 3) & 31 & ~PF_FATAL_ERRORS);
        break;
      case 2:  // a rule file
        dir.write("input", in.data, in.size);
        read_rule_file(&filters.main_rules, "input", templates[(shape >> 4) & 7],
                       (shape >> 3) & 31);
        break;
      case 3: {  // a command-line option's text
        // The -from kinds name a file: only our own, never one the input
        // names (a device would stall the run).
        int kind = (shape >> 4) % 7;
        if (kind == RULE_ARG_EXCLUDE_FROM || kind == RULE_ARG_INCLUDE_FROM) {
          dir.write("input", in.data, in.size);
          add_rule_arg(kind, "input");
        } else {
          add_rule_arg(kind, text.c_str());
        }
        break;
      }
    }
    match_walk();
    // What this side would send back: every rule must have a wire form.
    role.am_sender = !role.am_sender;
    memory_channel back;
    rule_channel out = memory_rule_channel(&back);
    send_filter_rules(&out);
  });
  fuzz::end_input();
  return 0;
}
