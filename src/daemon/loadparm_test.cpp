// Daemon configuration loading: the parameter table and its defaults,
// sections and modules, value conversion, includes, overrides and %VAR%
// expansion.
#include "src/daemon/loadparm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/daemon_test_support.h"
#include "src/util/exit.h"

namespace {

// Sets an environment variable for the life of the object.
class scoped_env {
 public:
  // Copies any previous value into old_ and notes whether one existed before changing the
  // variable, so the destructor can put it back; a null value unsets the variable instead of
  // setting it.
  scoped_env(const char* name, const char* value) : name_(name) {
    const char* old = sys::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      sys::setenv(name, value);
    else
      sys::unsetenv(name);
  }
  // Restores by name, not by undoing one call, so direct sys::setenv calls on a guarded name
  // inside a test (KORVO_TEST_T, BIGV) are undone as well.
  ~scoped_env() {
    if (had_)
      sys::setenv(name_.c_str(), old_.c_str());
    else
      sys::unsetenv(name_.c_str());
  }

 private:
  // had_ separates a variable that was absent from one set to the empty string; only the first is
  // unset again.
  std::string name_, old_;
  bool had_ = false;
};

// Adds two helpers over daemon_test::fixture; dir and conf, used below, come from that fixture.
class LoadparmTest : public daemon_test::fixture {
 protected:
  // Writes text as korvod.conf through conf and loads the returned path; the result is
  // load_config's 1 or 0, and modules are built unless globals_only is passed.
  int load(const std::string& text, bool globals_only = false) {
    return load_config(conf("korvod.conf", text).c_str(), globals_only);
  }
  // A substring search over every collected message, for checks that need one message but not the
  // exact full log.
  bool logged(const std::string& text) {
    return daemon_test::all_messages().find(text) != std::string::npos;
  }
};

// The default suffix list, written out independently of the table.
const char EXPECTED_DONT_COMPRESS[] =
    "*.3g2 *.3gp *.7z *.aac *.ace *.apk *.avi *.bz2 *.deb *.dmg *.ear *.f4v *.flac *.flv *.gpg "
    "*.gz *.iso *.jar *.jpeg *.jpg *.lrz *.lz *.lz4 *.lzma *.lzo *.m1a *.m1v *.m2a *.m2ts *.m2v "
    "*.m4a *.m4b *.m4p *.m4r *.m4v *.mka *.mkv *.mov *.mp1 *.mp2 *.mp3 *.mp4 *.mpa *.mpeg *.mpg "
    "*.mpv *.mts *.odb *.odf *.odg *.odi *.odm *.odp *.ods *.odt *.oga *.ogg *.ogm *.ogv *.ogx "
    "*.opus *.otg *.oth *.otp *.ots *.ott *.oxt *.png *.qt *.rar *.rpm *.rz *.rzip *.spx "
    "*.squashfs *.sxc *.sxd *.sxg *.sxm *.sxw *.sz *.tbz *.tbz2 *.tgz *.tlz *.ts *.txz *.tzo "
    "*.vob *.war *.webm *.webp *.xz *.z *.zip *.zst";

// Checks each row's label, scope, type and shell flag against independently written expectations,
// and that param_index maps every label back to its own row.
TEST_F(LoadparmTest, TableOrderScopesAndTypes) {
  // Listed in param_id order, so reordering either the enum or param_table without the other fails
  // here.
  const char* labels[PARAM_COUNT] = {
      "address", "daemon chroot", "daemon gid", "daemon uid", "motd file", "pid file",
      "proxy protocol hosts", "socket options", "listen backlog", "port", "proxy protocol",
      "auth digest", "auth users", "charset", "comment", "dont compress", "early exec", "exclude",
      "exclude from", "filter", "gid", "hosts allow", "hosts deny", "include", "include from",
      "incoming chmod", "lock file", "log file", "log format", "name", "name converter",
      "outgoing chmod", "post-xfer exec", "pre-xfer exec", "refuse options", "secrets file",
      "syslog tag", "uid", "path", "temp dir", "max connections", "max verbosity", "timeout",
      "syslog facility", "fake super", "forward lookup", "ignore errors", "ignore nonreadable",
      "insecure links", "list", "read only", "reverse lookup", "strict modes",
      "transfer logging", "write only", "munge symlinks", "numeric ids", "open noatime",
      "use chroot"};
  for (int i = 0; i < PARAM_COUNT; i++) {
    SCOPED_TRACE(labels[i]);
    EXPECT_STREQ(param_table[i].label, labels[i]);
    // Rows 0 to 10 are global and rows 11 to 58 are per module, split at FIRST_MODULE_PARAM.
    EXPECT_EQ(param_table[i].scope, i < FIRST_MODULE_PARAM ? P_GLOBAL : P_LOCAL);
    EXPECT_EQ(param_index(labels[i]), i);
    // The ranges are tested from the top down, so order matters: i = 43 (syslog facility) is below
    // P_FAKE_SUPER (44) and gives P_ENUM before the >= P_MAX_CONNECTIONS test; i = 42 (timeout)
    // gives P_INTEGER; i = 10 is caught as P_BOOL before i = 8..9 reach the global integer range.
    param_type want = i >= P_MUNGE_SYMLINKS         ? P_BOOL3
                      : i >= P_FAKE_SUPER           ? P_BOOL
                      : i == P_SYSLOG_FACILITY      ? P_ENUM
                      : i >= P_MAX_CONNECTIONS      ? P_INTEGER
                      : i >= P_PATH_DIR             ? P_PATH
                      : i == P_PROXY_PROTOCOL       ? P_BOOL
                      : i >= P_LISTEN_BACKLOG && i < FIRST_MODULE_PARAM ? P_INTEGER
                                                    : P_STRING;
    EXPECT_EQ(param_table[i].type, want);
    // Exactly four rows expand in shell mode: the three exec hooks and the name converter.
    bool shell = i == P_EARLY_EXEC || i == P_PRE_XFER_EXEC || i == P_POST_XFER_EXEC ||
                 i == P_NAME_CONVERTER;
    EXPECT_EQ(param_table[i].shell, shell);
  }
}

// Index -1 reads the section defaults, so the built-in values are visible before any file is
// loaded.
TEST_F(LoadparmTest, BuiltInDefaults) {
  // Compared against the suffix list written out above, so an edit to DEFAULT_DONT_COMPRESS shows
  // here.
  EXPECT_STREQ(lp_dont_compress(-1), EXPECTED_DONT_COMPRESS);
#ifdef _WIN32
  // Under the machine's program-data folder, never the current drive's root.
  std::string lock = lp_lock_file(-1);
  // rfind at position 0 is a prefix test: the path must start with "/cygdrive/".
  EXPECT_EQ(lock.rfind("/cygdrive/", 0), 0u) << lock;
  EXPECT_NE(lock.find("/korvo/korvod.lock"), std::string::npos) << lock;
  EXPECT_EQ(lock.find("/var/run"), std::string::npos) << lock;
#else
  EXPECT_STREQ(lp_lock_file(-1), "/var/run/korvod.lock");
#endif
  EXPECT_STREQ(lp_log_format(-1), "%o %h [%a] %m (%u) %f %l");
  EXPECT_STREQ(lp_syslog_tag(-1), "korvod");
  // An unset string reads as "" rather than null, which is why STREQ can be used on it.
  EXPECT_STREQ(lp_path(-1), "");
  EXPECT_STREQ(lp_address(), "");
  EXPECT_EQ(lp_listen_backlog(), 5);
  EXPECT_EQ(lp_port(), 0);
  EXPECT_FALSE(lp_proxy_protocol());
  EXPECT_EQ(lp_max_verbosity(-1), 1);
  EXPECT_EQ(lp_max_connections(-1), 0);
  EXPECT_TRUE(lp_forward_lookup(-1) && lp_list(-1) && lp_read_only(-1) &&
              lp_reverse_lookup(-1) && lp_strict_modes(-1));
  EXPECT_FALSE(lp_fake_super(-1) || lp_ignore_errors(-1) || lp_ignore_nonreadable(-1) ||
               lp_insecure_links(-1) || lp_transfer_logging(-1) || lp_write_only(-1));
  // The four tri-state parameters default to -1, meaning unset.
  EXPECT_EQ(lp_munge_symlinks(-1), -1);
  EXPECT_EQ(lp_numeric_ids(-1), -1);
  EXPECT_EQ(lp_open_noatime(-1), -1);
  EXPECT_EQ(lp_use_chroot(-1), -1);
  EXPECT_EQ(module_count(), 0);
}

// Global lines become the defaults of modules opened after them; reopening a section merges into
// the existing module, and "global" is matched in any case and with surrounding spaces.
TEST_F(LoadparmTest, SectionsAndModuleDefaults) {
  ASSERT_EQ(load("timeout = 30\n"
                 "[ my   module ]\n"
                 "path = /data/  \n"
                 "[ global ]\n"
                 "timeout = 40\n"
                 "[second]\n"
                 "Hosts Allow = 10.0.0.0/8\n"
                 "[GLOBAL]\n"
                 "timeout = 50\n"
                 "[third]\n"
                 "hostsallow = h1\n"
                 "[MY MODULE]\n"
                 "comment = merged\n"),
            1);
  // "[MY MODULE]" reopens "my module", so only three modules exist.
  ASSERT_EQ(module_count(), 3);
  // The name keeps the case of its first appearance, with outer spaces stripped and the inner run
  // of spaces collapsed to one.
  EXPECT_STREQ(lp_name(0), "my module");
  // 30 was the global value when the module opened; the later global lines (40, 50) do not reach
  // modules that already exist.
  EXPECT_EQ(lp_timeout(0), 30);
  // Both the trailing slash and the trailing spaces are dropped from the path value.
  EXPECT_STREQ(lp_path(0), "/data");
  EXPECT_STREQ(lp_comment(0), "merged");
  EXPECT_EQ(lp_timeout(1), 40);
  // "Hosts Allow" matches its parameter regardless of case.
  EXPECT_STREQ(lp_hosts_allow(1), "10.0.0.0/8");
  EXPECT_EQ(lp_timeout(2), 50);
  // "hostsallow" matches because whitespace in names is ignored.
  EXPECT_STREQ(lp_hosts_allow(2), "h1");
  // Out-of-range indexes read the section defaults.
  EXPECT_EQ(lp_timeout(-1), 50);
  EXPECT_EQ(lp_timeout(3), 50);

  // Module requests compare exactly.
  EXPECT_EQ(find_module("my module"), 0);
  // find_module compares the stored, collapsed name exactly: a case change or the extra space both
  // miss.
  EXPECT_EQ(find_module("My Module"), -1);
  EXPECT_EQ(find_module("my  module"), -1);
  EXPECT_EQ(find_module("third"), 2);
  // A valid file logs nothing at all.
  EXPECT_EQ(daemon_test::all_messages(), "");
}

// Loading matches section names ignoring case even though find_module does not: "[Data]" reopens
// "data", and its comment overwrites "c".
TEST_F(LoadparmTest, SameNameDifferentCaseIsOneModule) {
  ASSERT_EQ(load("[data]\ncomment = c\n[Data]\npath = /srv\ncomment = d\n"), 1);
  ASSERT_EQ(module_count(), 1);
  EXPECT_STREQ(lp_name(0), "data");
  EXPECT_STREQ(lp_path(0), "/srv");
  EXPECT_STREQ(lp_comment(0), "d");
  EXPECT_EQ(find_module("Data"), -1);
  EXPECT_EQ(find_module("data"), 0);
}

// One conversion row; text chooses between comparing a string accessor and comparing the stored
// number.
struct value_case {
  const char* line;         // placed in a module section
  int param;
  int num;                  // expected number (numeric types)
  const char* text;         // expected text (string types), or null
  const char* message;      // expected message, or null for none
};

TEST_F(LoadparmTest, ValueConversion) {
  // The rows show that a badly formed boolean keeps the earlier value and logs once (list and read
  // only stay 1, open noatime stays -1), and that an integer too large saturates at 2147483647.
  const value_case cases[] = {
      {"path = /data/", P_PATH_DIR, 0, "/data", nullptr},
      {"path = ///", P_PATH_DIR, 0, "/", nullptr},
      {"temp dir = /", P_TEMP_DIR, 0, "/", nullptr},
      {"path = a//b//", P_PATH_DIR, 0, "a//b", nullptr},
      {"comment =  two  words  ", P_COMMENT, 0, "two  words", nullptr},
      {"list = maybe", P_LIST, 1, nullptr,
       "Badly formed boolean in configuration file: \"maybe\".\n"},
      {"list = NO", P_LIST, 0, nullptr, nullptr},
      {"read only = false", P_READ_ONLY, 0, nullptr, nullptr},
      {"read only = unset", P_READ_ONLY, 1, nullptr,
       "Badly formed boolean in configuration file: \"unset\".\n"},
      {"fake super = True", P_FAKE_SUPER, 1, nullptr, nullptr},
      {"fake super = 1", P_FAKE_SUPER, 1, nullptr, nullptr},
      {"fake super = y e s", P_FAKE_SUPER, 1, nullptr, nullptr},
      {"use chroot = unset", P_USE_CHROOT, -1, nullptr, nullptr},
      {"use chroot = no", P_USE_CHROOT, 0, nullptr, nullptr},
      {"numeric ids = yes", P_NUMERIC_IDS, 1, nullptr, nullptr},
      {"numeric ids = -1", P_NUMERIC_IDS, -1, nullptr, nullptr},
      {"open noatime = sometimes", P_OPEN_NOATIME, -1, nullptr,
       "Badly formed boolean in configuration file: \"sometimes\".\n"},
      {"timeout = 30s", P_TIMEOUT, 30, nullptr, nullptr},
      {"timeout = none", P_TIMEOUT, 0, nullptr, nullptr},
      {"timeout = 99999999999999", P_TIMEOUT, 2147483647, nullptr, nullptr},
      {"max verbosity = -2", P_MAX_VERBOSITY, -2, nullptr, nullptr},
      {"syslog facility = LOCAL5", P_SYSLOG_FACILITY, 0, nullptr, nullptr},
      {"syslog facility = 7", P_SYSLOG_FACILITY, 7, nullptr, nullptr},
      {"syslog facility = bogus", P_SYSLOG_FACILITY, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each row starts from built-in defaults and an empty capture, so neither the values nor the
    // messages of one row reach the next.
    reset_daemon_config();
    daemon_test::captured().clear();
    ASSERT_EQ(load(std::string("[m]\n") + c.line + "\n"), 1);
    ASSERT_EQ(module_count(), 1);
    if (c.text) {
      // Only path, temp dir and comment rows carry text, and the accessor is picked by param.
      EXPECT_STREQ(c.param == P_PATH_DIR ? lp_path(0)
                   : c.param == P_TEMP_DIR ? lp_temp_dir(0)
                                           : lp_comment(0),
                   c.text);
    } else {
      // Reads the stored num directly, bypassing the accessors, so the raw -1 of a tri-state is
      // compared as stored.
      EXPECT_EQ(daemon_config.modules[0]->v[c.param].num, c.num);
    }
    EXPECT_EQ(daemon_test::all_messages(), c.message ? c.message : "");
  }
  // The accessors return what the value set holds.
  reset_daemon_config();
  // Confirms the accessors pass the stored numbers through: the bool accessor gives false for
  // "no", and the tri-state accessor gives 1 for "yes".
  ASSERT_EQ(load("[m]\nsyslog facility = 7\nlist = no\nuse chroot = yes\n"), 1);
  EXPECT_EQ(lp_syslog_facility(0), 7);
  EXPECT_FALSE(lp_list(0));
  EXPECT_EQ(lp_use_chroot(0), 1);
}

// Bad lines are logged and skipped while the load still succeeds and the good lines around them
// apply.
TEST_F(LoadparmTest, BadParametersAreLoggedAndSkipped) {
  ASSERT_EQ(load("port = 8730\n"
                 "frobnicate = 1\n"
                 "-quiet thing = 2\n"
                 "[m]\n"
                 "port = 9999\n"
                 "justaname\n"
                 "comment = kept\n"),
            1);
  EXPECT_EQ(lp_port(), 8730);
  EXPECT_STREQ(lp_comment(0), "kept");
  // The unknown name yields two messages, while the name starting with '-' yields only the
  // IGNORING one; port in a module section is not applied (8730 stays), and a line without '=' is
  // dropped.
  EXPECT_EQ(daemon_test::all_messages(),
            "Unknown Parameter encountered: \"frobnicate\"\n"
            "IGNORING unknown parameter \"frobnicate\"\n"
            "IGNORING unknown parameter \"-quiet thing\"\n"
            "Global parameter port found in module section!\n"
            "params.c:Parameter() - Ignoring badly formed line in config file: justaname\n");
  // Every one of these is logged at LC_LOG, not as an error.
  for (const auto& m : daemon_test::captured()) EXPECT_EQ(m.code, LC_LOG);
}

TEST_F(LoadparmTest, LoadFailures) {
  // A '/' in a section name fails the whole load, with a warning.
  EXPECT_EQ(load("[a/b]\n"), 0);
  EXPECT_TRUE(logged("Warning: invalid section name in configuration file: a/b\n"));
  EXPECT_EQ(load_config((dir / "absent.conf").c_str(), false), 0);
  // An unknown '&' directive and a line with an empty name also fail the load instead of being
  // skipped.
  EXPECT_EQ(load("&bogus x\n"), 0);
  EXPECT_EQ(load("= x\n"), 0);
}

TEST_F(LoadparmTest, GlobalsOnlyStopsAtTheFirstModule) {
  // The load stops at "[mod]", so the later "port = 1" is never read and no module is created.
  ASSERT_EQ(load("port = 1873\nmotd file = /m\n[mod]\npath = /x\n[global]\nport = 1\n", true), 1);
  EXPECT_EQ(lp_port(), 1873);
  EXPECT_STREQ(lp_motd_file(), "/m");
  EXPECT_EQ(module_count(), 0);
}

// A directory include reads only its .conf files, in name order (a before b although b was written
// first), and each file starts from the includer's defaults.
TEST_F(LoadparmTest, IncludedFilesStartFromTheSameDefaults) {
  std::string d = dir / "conf.d";
  ASSERT_EQ(sys::mkdir(d.c_str(), 0755), 0);
  conf("conf.d/b.conf", "[b]\n");
  conf("conf.d/a.conf", "timeout = 7\nport = 99\n[a]\n");
  conf("conf.d/c.txt", "[c]\n");
  ASSERT_EQ(load("timeout = 5\n&include " + d + "\n[after]\n"), 1);
  ASSERT_EQ(module_count(), 3);
  EXPECT_STREQ(lp_name(0), "a");
  // a.conf's "timeout = 7" governs only the modules inside that file; b and after get 5 again.
  EXPECT_EQ(lp_timeout(0), 7);
  EXPECT_STREQ(lp_name(1), "b");
  EXPECT_EQ(lp_timeout(1), 5);
  EXPECT_STREQ(lp_name(2), "after");
  EXPECT_EQ(lp_timeout(2), 5);
  // The global port set inside the include is dropped when the included file ends.
  EXPECT_EQ(lp_port(), 0);  // the include's global did not survive it
  EXPECT_EQ(find_module("c"), -1);
}

// Merged globals stay in force after the merge; only x.inc is read, since y.conf read after it
// would have left 99.
TEST_F(LoadparmTest, MergedFilesKeepTheirGlobals) {
  std::string d = dir / "merge.d";
  ASSERT_EQ(sys::mkdir(d.c_str(), 0755), 0);
  conf("merge.d/x.inc", "timeout = 11\n");
  conf("merge.d/y.conf", "timeout = 99\n");
  ASSERT_EQ(load("&merge " + d + "\n[m]\n"), 1);
  EXPECT_EQ(lp_timeout(0), 11);
}

// With globals_only, an include's globals are kept, unlike the full load above.
TEST_F(LoadparmTest, GlobalsOnlyLoadKeepsIncludedGlobals) {
  std::string inc = conf("inc.conf", "port = 2222\n");
  ASSERT_EQ(load("&include " + inc + "\n", true), 1);
  EXPECT_EQ(lp_port(), 2222);
}

TEST_F(LoadparmTest, OverridesActAsTheLastGlobalLines) {
  // Override names use the same loose matching ("motdfile"), and spaces around '=' are allowed.
  daemon_config.overrides = {"motdfile=/etc/motd", "timeout = 12", "pid file = /p"};
  // The check validates names only; nothing is applied until the load.
  EXPECT_EQ(apply_overrides(true), 1);
  ASSERT_EQ(load("motd file = /from/file\n"
                 "timeout = 3\n"
                 "[m]\n"
                 "[global]\n"
                 "pid file = /later\n"
                 "[n]\n"),
            1);
  // The overrides replace the file's first global lines and reach both modules, yet the later
  // "[global]" line "pid file = /later" still wins over "/p".
  EXPECT_STREQ(lp_motd_file(), "/etc/motd");
  EXPECT_EQ(lp_timeout(0), 12);
  EXPECT_EQ(lp_timeout(1), 12);
  EXPECT_STREQ(lp_pid_file(), "/later");

  // Globals-only: the caller applies them after the load.
  reset_daemon_config();
  daemon_config.overrides = {"motd file=/etc/motd"};
  // A globals-only load does not apply overrides; the caller applies them afterwards with
  // apply_overrides(false).
  ASSERT_EQ(load("motd file = /from/file\n[m]\n", true), 1);
  EXPECT_STREQ(lp_motd_file(), "/from/file");
  EXPECT_EQ(apply_overrides(false), 1);
  EXPECT_STREQ(lp_motd_file(), "/etc/motd");
}

TEST_F(LoadparmTest, UnknownOverrideNamesFailTheCheck) {
  // "-port" is refused because any name starting with '-' is unknown; the valid "port=1" is not
  // applied either.
  daemon_config.overrides = {"port=1", "bogus name=2", "-port=3"};
  EXPECT_EQ(apply_overrides(true), 0);
  EXPECT_EQ(daemon_test::all_messages(),
            "Unknown parameter \"bogus name\"\nUnknown parameter \"-port\"\n");
  // Override problems are reported at LC_ERROR, unlike the LC_LOG messages of bad file lines.
  for (const auto& m : daemon_test::captured()) EXPECT_EQ(m.code, LC_ERROR);
  EXPECT_EQ(lp_port(), 0);  // checking applies nothing
  EXPECT_TRUE(config_param_known("HostsAllow"));
  // "hosts" is only a prefix of "hosts allow", and prefixes do not match.
  EXPECT_FALSE(config_param_known("hosts"));
}

// Numbers are expanded when the line is loaded, strings at the first accessor call, which then
// keeps the result.
TEST_F(LoadparmTest, StringsExpandOnFirstUseNumbersAtLoad) {
  scoped_env home("HOME", "/home/x");
  scoped_env t("KORVO_TEST_T", "45");
  scoped_env c("KORVO_TEST_C", "first");
  scoped_env unset("KORVO_TEST_UNSET", nullptr);
  ASSERT_EQ(load("[%KORVO_TEST_C%]\n"
                 "path = %HOME%/pub/\n"
                 "timeout = %KORVO_TEST_T%\n"
                 "comment = %KORVO_TEST_C% %1X% %KORVO_TEST_UNSET% 100%\n"),
            1);
  // Changing the variable after the load cannot move timeout from 45, because it was converted
  // then.
  sys::setenv("KORVO_TEST_T", "1");
  EXPECT_EQ(lp_timeout(0), 45);
  EXPECT_STREQ(lp_path(0), "/home/x/pub");
  // The comment was never read before, so its first read sees "second"; the later change to
  // "third" is ignored.
  sys::setenv("KORVO_TEST_C", "second");
  // The unset variable's reference, "%1X%" and the lone trailing '%' are all kept as written.
  EXPECT_STREQ(lp_comment(0), "second %1X% %KORVO_TEST_UNSET% 100%");
  sys::setenv("KORVO_TEST_C", "third");
  EXPECT_STREQ(lp_comment(0), "second %1X% %KORVO_TEST_UNSET% 100%");
  // The module name expands when first compared.
  EXPECT_EQ(find_module("%KORVO_TEST_C%"), -1);
  EXPECT_EQ(find_module("third"), 0);
}

struct expand_case {
  const char* value;
  bool shell;
  const char* result;
};

// In shell mode a KORVO_ value is wrapped in single quotes unless the reference already sits in
// single quotes; double quotes, a quote inside them, or a backslash-escaped quote do not count as
// quoting it.
TEST_F(LoadparmTest, ShellModeQuotesKorvoVariables) {
  scoped_env user("KORVO_USER_NAME", "alice");
  scoped_env other("KORVO_TEST_PLAIN", "a b;c");
  const expand_case cases[] = {
      {"run %KORVO_USER_NAME%", true, "run 'alice'"},
      {"run '%KORVO_USER_NAME%'", true, "run 'alice'"},
      {"run '%KORVO_USER_NAME%' %KORVO_USER_NAME%", true, "run 'alice' 'alice'"},
      {"run \"%KORVO_USER_NAME%\"", true, "run \"'alice'\""},
      {"run \"it's\" %KORVO_USER_NAME%", true, "run \"it's\" 'alice'"},
      {"run \\'%KORVO_USER_NAME%", true, "run \\''alice'"},
      {"run %KORVO_USER_NAME%", false, "run alice"},
      {"no references", true, "no references"},
      {"%%KORVO_USER_NAME%%", true, "%'alice'%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out, culprit;
    // Every row expands without refusal, so the result is 0.
    EXPECT_EQ(try_expand_vars(c.value, c.shell, &out, &culprit), 0);
    EXPECT_EQ(out, c.result);
  }
  // The accessors of the hook commands expand in shell mode, others do not.
  ASSERT_EQ(load("[m]\npre-xfer exec = /bin/hook %KORVO_USER_NAME%\ncomment = %KORVO_USER_NAME%\n"),
            1);
  // The hook accessor quotes the value, while the comment accessor leaves it bare.
  EXPECT_STREQ(lp_pre_xfer_exec(0), "/bin/hook 'alice'");
  EXPECT_STREQ(lp_comment(0), "alice");
}

TEST_F(LoadparmTest, ExpansionRefusals) {
  std::string out, culprit;
  {
    scoped_env user("KORVO_USER_NAME", "bob;rm");
    // The culprit is the variable's name without the surrounding '%'.
    EXPECT_EQ(try_expand_vars("hook %KORVO_USER_NAME%", true, &out, &culprit), EXIT_UNSUPPORTED);
    EXPECT_EQ(culprit, "KORVO_USER_NAME");
    // Outside shell mode, and for other variables, values pass unchanged.
    EXPECT_EQ(try_expand_vars("hook %KORVO_USER_NAME%", false, &out, &culprit), 0);
    EXPECT_EQ(out, "hook bob;rm");
  }
  // Each of these values contains at least one refused character, and the value alone is enough
  // for refusal.
  const char* bad_values[] = {"a b", "x'y", "$(id)", "a\tb", "del\x7f", "~root", "{a}", "#"};
  for (const char* v : bad_values) {
    SCOPED_TRACE(v);
    scoped_env user("KORVO_ARG0", v);
    EXPECT_EQ(try_expand_vars("%KORVO_ARG0%", true, &out, &culprit), EXIT_UNSUPPORTED);
  }
  {
    scoped_env plain("KORVO_TESTPLAIN", nullptr);
    scoped_env other("TESTPLAIN_X", "a;b");
    // TESTPLAIN_X lacks the KORVO_ prefix, so its metacharacters pass even in shell mode.
    EXPECT_EQ(try_expand_vars("x %TESTPLAIN_X%", true, &out, &culprit), 0);
    EXPECT_EQ(out, "x a;b");
  }
  // 2048 bytes of growth fit (with the terminator); more overflows.
  std::string fits(2047 + 6, 'v');  // the reference itself is 6 bytes
  scoped_env big("BIGV", fits.c_str());
  EXPECT_EQ(try_expand_vars("%BIGV%", false, &out, &culprit), 0);
  EXPECT_EQ(out.size(), fits.size());
  sys::setenv("BIGV", (fits + "v").c_str());
  EXPECT_EQ(try_expand_vars("%BIGV%", false, &out, &culprit), EXIT_NO_MEMORY);
}

// A dying child's messages go where the death test can see them.
bool to_stderr(int, const char* text, size_t len, bool) {
  std::fwrite(text, 1, len, stderr);
  return true;
}

// EXPECT_EXIT runs each block in a child process; the child routes log messages to stderr before
// the failing call.
TEST_F(LoadparmTest, ExpansionFailuresEndTheProcess) {
  scoped_env user("KORVO_USER_NAME", "bob;rm");
  std::string huge(4000, 'v');
  scoped_env big("BIGV", huge.c_str());
  // The hook accessor refuses with the message, through the exit sequence.
  ASSERT_EQ(load("[m]\npost-xfer exec = x %KORVO_USER_NAME%\n"), 1);
  EXPECT_EXIT(
      {
        logs.send_to_generator = to_stderr;
        lp_post_xfer_exec(0);
      },
      ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
      "refusing to run shell hook: %KORVO_USER_NAME% holds a shell metacharacter");
  EXPECT_EXIT(
      {
        logs.send_to_generator = to_stderr;
        expand_vars("%BIGV%", false);
      },
      ::testing::ExitedWithCode(EXIT_NO_MEMORY),
      "Overflowed buf in expand_vars\\(\\) trying to expand: %BIGV%");
}

// Modules survive later loads until reset_daemon_config, and strings handed out earlier stay at
// the same address.
TEST_F(LoadparmTest, ModulesPersistAcrossLoadsUntilReset) {
  ASSERT_EQ(load("[a]\ncomment = one\n"), 1);
  const char* kept = lp_comment(0);
  ASSERT_EQ(load("timeout = 4\n[b]\n[a]\npath = /p\n"), 1);
  EXPECT_EQ(module_count(), 2);
  // Pointer equality: the second load neither moved module 0 nor re-expanded its comment.
  EXPECT_EQ(lp_comment(0), kept);  // strings of earlier modules stay where they were
  EXPECT_STREQ(kept, "one");
  EXPECT_STREQ(lp_path(0), "/p");
  // "timeout = 4" precedes "[b]", so b takes 4 as its default.
  EXPECT_EQ(lp_timeout(1), 4);
  reset_daemon_config();
  EXPECT_EQ(module_count(), 0);
  // After the reset, -1 reads the built-in 0 rather than the 4 loaded before.
  EXPECT_EQ(lp_timeout(-1), 0);
}

}  // namespace
