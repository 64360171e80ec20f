// Batch files: the batch file and its replay script, the stream flags and
// their settlement on replay, and the text of the replay script.
#include "src/options/batch.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/sys.h"
#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/options/host_args.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/wire.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/settings_state.h"

batch_record batch;

void reset_batch_state() { batch = batch_record{}; }

// ---- the stream flags ------------------------------------------------------------

// Columns: the setting behind the bit (null where the value is derived from
// another setting), the option's name in messages.
struct batch_flag_row {
  int run_settings::*setting;
  const char* name;
};

static const batch_flag_row batch_flag_rows[BATCH_FLAG_COUNT] = {
    {&run_settings::recurse, "--recurse (-r)"},
    {&run_settings::preserve_uid, "--owner (-o)"},
    {&run_settings::preserve_gid, "--group (-g)"},
    {&run_settings::preserve_links, "--links (-l)"},
    {&run_settings::preserve_devices, "--devices (-D)"},
    {&run_settings::preserve_hard_links, "--hard-links (-H)"},
    {&run_settings::always_checksum, "--checksum (-c)"},
    {&run_settings::xfer_dirs, "--dirs (-d)"},
    {&run_settings::do_compression, "--compress (-z)"},
    {nullptr, "--iconv"},
    {&run_settings::preserve_acls, "--acls (-A)"},
    {&run_settings::preserve_xattrs, "--xattrs (-X)"},
    {&run_settings::inplace, "--inplace"},
    {nullptr, "--append"},
    {nullptr, "--append-verify"},
};

// The value a bit stands for in the current settings.
static int batch_flag_value(int bit) {
  switch (bit) {
    case BATCH_ICONV: return settings.iconv_opt != nullptr;
    case BATCH_APPEND: return settings.append_mode == 1;
    case BATCH_APPEND_VERIFY: return settings.append_mode == 2;
    default: return settings.*batch_flag_rows[bit].setting;
  }
}

void store_batch_flags(int fd) {
  uint32_t flags = 0;
  for (int bit = 0; bit < BATCH_FLAG_COUNT; bit++)
    if (batch_flag_value(bit)) flags |= 1u << bit;
  write_int(fd, (int32_t)flags);
}

void load_batch_flags(int fd) { batch.flags = read_uint(fd); }

void adopt_batch_settings() {
  int protocol = proto.negotiated_protocol;
  int checked = protocol < 29 ? 7 : protocol == 29 ? 9 : BATCH_FLAG_COUNT;
  // The two append bits describe one setting; they are settled as two
  // switches and folded back into it afterwards.
  int append_on = settings.append_mode == 1;
  int append_verify_on = settings.append_mode == 2;

  for (int bit = 0; bit < checked; bit++) {
    int recorded = (batch.flags >> bit) & 1;
    if (batch_flag_value(bit) == recorded) continue;
    if (bit == BATCH_ICONV) {
      // This build refuses --iconv, so the recorded bit can only be reported.
      msg_printf(LC_ERROR, "%s specify the --iconv option to use this batch file.\n",
                 recorded ? "Please" : "Do not");
      exit_cleanup(EXIT_SYNTAX);
    }
    if (info_gte(INFO_MISC, 1))
      msg_printf(LC_INFO, "%sing the %s option to match the batchfile.\n",
                 recorded ? "Sett" : "Clear", batch_flag_rows[bit].name);
    if (bit == BATCH_APPEND)
      append_on = recorded;
    else if (bit == BATCH_APPEND_VERIFY)
      append_verify_on = recorded;
    else
      settings.*batch_flag_rows[bit].setting = recorded;
  }

  if (protocol < 29) {
    if (settings.recurse)
      settings.xfer_dirs |= 1;
    else if (settings.xfer_dirs < 2)
      settings.xfer_dirs = 0;
  }
  // A cleared append bit clears the mode too: the message said so.
  settings.append_mode = append_on ? 1 : append_verify_on ? 2 : 0;
}

// ---- opening ---------------------------------------------------------------------

void keep_batch_command(int argc, const char* const* argv, int nargs, const char* const* args) {
  try {
    batch.command.clear();
    batch.args.clear();
    batch.command.reserve(argc > 0 ? (size_t)argc : 0);
    for (int i = 0; i < argc; i++) batch.command.emplace_back(argv[i] ? argv[i] : "");
    batch.args.reserve(nargs > 0 ? (size_t)nargs : 0);
    for (int i = 0; i < nargs; i++) batch.args.emplace_back(args[i] ? args[i] : "");
  } catch (const std::bad_alloc&) {
    report_no_memory("main", __FILE__, __LINE__);
  }
}

// Creates (or truncates) one of the written files; code is the exit code of
// a failure.
static int create_batch_file(const char* name, uint32_t mode, int code) {
  int fd = sys::open(name, sys::OPEN_WRITE | sys::OPEN_CREATE | sys::OPEN_TRUNC, mode);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "Batch file %s open error", name);
    exit_cleanup(code);
  }
  // A file that existed keeps its mode through the truncation; the batch
  // holds file contents, so it is narrowed to what a new one would get.
  sys::chmod(name, mode);
  return fd;
}

void prepare_batch_files() {
  const char* name = settings.batch_name;
  if (settings.write_batch) {
    // The script first: without it the batch cannot be replayed as written.
    std::string script = std::string(name) + ".sh";
    batch.script_fd = create_batch_file(script.c_str(), 0700, EXIT_FILE_SELECT);
    batch.fd = create_batch_file(name, 0600, EXIT_FILE_IO);
    return;
  }
  if (!settings.read_batch) return;
  if (std::strcmp(name, "-") == 0) {
    batch.fd = 0;
    return;
  }
  int fd = sys::open(name, sys::OPEN_READ);
  if (fd < 0) {
    msg_oserror(LC_ERROR, errno, "Batch file %s open error", name);
    exit_cleanup(EXIT_FILE_IO);
  }
  sys::file_stat st;
  if (sys::fstat(fd, &st) < 0) {
    msg_oserror(LC_ERROR, errno, "Batch file %s open error", name);
    exit_cleanup(EXIT_FILE_IO);
  }
  if (!sys::is_reg(st.mode) && !sys::is_fifo(st.mode)) {
    msg_printf(LC_ERROR, "Batch file %s is neither a regular file nor a FIFO\n", name);
    exit_cleanup(EXIT_FILE_IO);
  }
  batch.fd = fd;
}

// ---- the replay script -------------------------------------------------------------

// Letters, digits, '-' and '_' in ASCII only: the shell's idea of a plain
// option name does not follow the locale.
static bool is_option_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Appends a word for the shell. An option's "--name=" stays bare so that the
// script reads like the command that was typed; everything else is quoted.
static void append_quoted_word(std::string* out, const std::string& word) {
  size_t start = 0;
  size_t eq = word.find('=');
  if (!word.empty() && word[0] == '-' && eq != std::string::npos) {
    size_t i = 1;
    while (i < eq && is_option_name_char(word[i])) i++;
    if (i == eq) {
      out->append(word, 0, eq + 1);
      start = eq + 1;
    }
  }
  out->push_back('\'');
  for (size_t i = start; i < word.size(); i++) {
    if (word[i] == '\'')
      out->append("'\\''");
    else
      out->push_back(word[i]);
  }
  out->push_back('\'');
}

static void append_option(std::string* out, const char* option, const char* value) {
  out->push_back(' ');
  out->append(option);
  if (value) {
    out->push_back('=');
    append_quoted_word(out, value);
  }
}

static bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Appends the here-document that feeds the rules to the replayed command.
static void append_rules(std::string* out) {
  out->append(" <<'#E#'\n");
  for (const rule_rec* r = filters.main_rules.head; r; r = r->next) {
    // The rules are read back one per line (NUL-separated with --from0,
    // where a CR is part of the line), and a line break could also end
    // the here-document early and let the rest run as commands.
    const char* breaks = settings.eol_nulls ? "\n" : "\n\r";
    if (std::strpbrk(r->pattern, breaks)) {
      msg_printf(LC_ERROR,
                 "cannot write a filter rule containing a newline to the batch replay script\n");
      exit_cleanup(EXIT_SYNTAX);
    }
    size_t len = 0;
    const char* prefix = rule_prefix_text(r, "- ", false, &len);
    if (prefix) out->append(prefix, len);
    out->append(r->pattern);
    if (r->rflags & RULE_DIR_ONLY) out->push_back('/');
    out->push_back(settings.eol_nulls ? '\0' : '\n');
  }
  if (settings.eol_nulls) out->append(";\n");
  out->append("#E#");
}

// The text of the replay script.
static std::string replay_script_text() {
  std::string out;
  const std::vector<std::string>& cmd = batch.command;
  const std::vector<std::string>& args = batch.args;
  bool have_rules = filters.main_rules.head != nullptr;

  append_quoted_word(&out, cmd.empty() ? std::string("korvo") : cmd[0]);
  if (have_rules) {
    if (proto.negotiated_protocol >= 29)
      append_option(&out, "--filter", "._-");
    else
      append_option(&out, "--exclude-from", "-");
  }

  // The sources and the destination are matched from the end of the command
  // line, where they were typed; the destination is written separately.
  std::vector<bool> dropped(cmd.size(), false);
  size_t unmatched = args.size();
  for (size_t i = cmd.size(); i-- > 1 && unmatched > 0;) {
    if (cmd[i] == args[unmatched - 1]) {
      dropped[i] = true;
      unmatched--;
    }
  }

  for (size_t i = 1; i < cmd.size(); i++) {
    if (dropped[i]) continue;
    const std::string& word = cmd[i];
    // Filter and file-list options are replaced by the rules themselves.
    if (starts_with(word, "--files-from") || starts_with(word, "--filter") ||
        starts_with(word, "--include") || starts_with(word, "--exclude")) {
      if (word.find('=') == std::string::npos) i++;
      continue;
    }
    if (word == "-f") {
      i++;
      continue;
    }
    size_t opt_len = starts_with(word, "--write-batch")        ? 13
                     : starts_with(word, "--only-write-batch") ? 18
                                                               : 0;
    if (opt_len) {
      bool has_name = word.size() > opt_len && word[opt_len] == '=';
      append_option(&out, "--read-batch", has_name ? word.c_str() + opt_len + 1 : nullptr);
      continue;
    }
    out.push_back(' ');
    append_quoted_word(&out, word);
  }

  std::string dest = args.empty() ? std::string() : args.back();
  std::string host, path;
  int port = 0;
  if (split_remote_spec(dest.c_str(), &host, &port, &path)) dest = path;
  out.append(" ${1:-");
  append_quoted_word(&out, dest);
  out.push_back('}');
  if (have_rules) append_rules(&out);
  out.push_back('\n');
  return out;
}

void write_replay_script() {
  std::string text = replay_script_text();
  const char* p = text.data();
  size_t left = text.size();
  bool failed = false;
  while (left && !failed) {
    sys::ssize n = sys::write(batch.script_fd, p, left);
    if (n > 0) {
      p += n;
      left -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;  // no progress: the device is full or gone
      failed = true;
    }
  }
  int err = errno;
  if (sys::close(batch.script_fd) < 0 && !failed) {
    failed = true;
    err = errno;
  }
  batch.script_fd = -1;
  if (failed) {
    msg_oserror(LC_ERROR, err, "Batch file %s.sh write error", settings.batch_name);
    exit_cleanup(EXIT_FILE_IO);
  }
}
