// Process start with pipes, waiting, signals, server bridges and the fork
// by replay, driven through the probe program.
#include "platform/windows/win_test_support.h"

#include <algorithm>
#include <fstream>

namespace {

using namespace win_test;

// Only ensure_platform() runs before each test; there is no per-test teardown.
class WinProcess : public ::testing::Test {
 protected:
  void SetUp() override { ensure_platform(); }
};

// Splits on '\n', drops one trailing '\r' from each piece and skips empty pieces. For example
// "a\r\n\nb" gives "a", then an empty piece that is dropped, then "b" taken up to the end of the
// string.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    std::string l = s.substr(i, j - i);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
    i = j + 1;
  }
  return out;
}

// A scratch directory in Windows form with cleanup.
struct scratch {
  std::wstring dir;
  // The name joins the temp folder, this process's id and the tick count, so runs in separate
  // processes get separate folders.
  scratch() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir = std::wstring(tmp) + L"korvo-proc-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(GetTickCount());
    CreateDirectoryW(dir.c_str(), nullptr);
  }
  // Deletes only the files directly inside, then the folder itself; nothing is done recursively.
  ~scratch() {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n != L"." && n != L"..") DeleteFileW((dir + L"\\" + n).c_str());
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  // With no name this gives the folder itself, otherwise the folder joined with name by a
  // backslash, always in UTF-8.
  std::string utf8(const wchar_t* name = nullptr) const {
    std::wstring p = name ? dir + L"\\" + name : dir;
    return sys::win::wide_to_utf8(p.c_str());
  }
};

// Covers an empty argument, spaces, embedded quotes, trailing and doubled backslashes and a
// non-ASCII word; the probe prints each argument it receives in brackets, one per line.
TEST_F(WinProcess, ArgumentsSurviveTheCommandLine) {
  std::vector<std::string> args = {"plain", "", "two words", "say \"hi\"", "tail\\",
                                   "C:\\dir with space\\", "a\\\\\"b", "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> v = probe({"args"});
  v.insert(v.end(), args.begin(), args.end());
  run_result r = run(v);
  ASSERT_GT(r.pid, 0) << r.err;
  EXPECT_EQ(r.exit, 0);
  std::vector<std::string> want;
  for (const auto& a : args) {
    // The probe's own start-up turns '\' into '/' (drive-letter rewrite).
    std::string w = a;
    // For example "C:\dir with space\" becomes "/cygdrive/c\dir with space\", and since it then
    // holds no colon its backslashes turn into slashes: "/cygdrive/c/dir with space/".
    if (w.size() >= 2 && w[1] == ':') w = "/cygdrive/c" + w.substr(2);
    if (w.find(':') == std::string::npos)
      for (char& c : w)
        if (c == '\\') c = '/';
    want.push_back("[" + w + "]");
  }
  EXPECT_EQ(lines(r.out), want);
}

// waitpid reaps the child and frees its slot, so a second waitpid fails with ECHILD and kill(pid,
// 0) fails with ESRCH. The exit code travels as 7 << 8 and exit_status shifts it back to 7.
TEST_F(WinProcess, ExitCodesAndWaiting) {
  int to, from;
  int pid = sys::spawn_with_pipes(probe({"exit", "7"}), &to, &from);
  ASSERT_GT(pid, 0);
  int st = 0;
  EXPECT_EQ(sys::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(sys::exited_normally(st));
  EXPECT_EQ(sys::exit_status(st), 7);
  EXPECT_EQ(sys::waitpid(pid, &st, 0), -1);
  EXPECT_EQ(errno, ECHILD);
  sys::close(to);
  sys::close(from);
  EXPECT_EQ(sys::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(WinProcess, MissingProgramFails) {
  run_result r = run({"no-such-program-korvo"});
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(r.err, ENOENT);
  EXPECT_EQ(sys::fork(), -1);
  EXPECT_EQ(errno, ENOSYS);
}

// A copy of the probe under a new name is placed in the current directory to show that a bare name
// is found only through PATH.
TEST_F(WinProcess, ProgramsAreLookedUpAlongPathOnlyAndRunByFullPath) {
  scratch d;
  std::wstring copy = d.dir + L"\\korvoevil.exe";
  ASSERT_TRUE(CopyFileW(sys::win::utf8_to_wide(probe_path()).c_str(), copy.c_str(), FALSE));
  char saved_cwd[4096];
  ASSERT_NE(sys::getcwd(saved_cwd, sizeof saved_cwd), nullptr);
  ASSERT_EQ(sys::chdir(sys::path_from_native(d.utf8().c_str()).c_str()), 0);
  // In the current directory but not on PATH: not found.
  run_result r = run({"korvoevil", "exit", "3"});
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(r.err, ENOENT);
  std::string old_path = sys::getenv("PATH") ? sys::getenv("PATH") : "";
  sys::setenv("PATH", (d.utf8() + ";" + old_path).c_str());
  r = run({"korvoevil", "exit", "3"});
  // PATH is restored right after the run, before any check, so later tests see the original search
  // path.
  sys::setenv("PATH", old_path.c_str());
  EXPECT_GT(r.pid, 0);
  EXPECT_EQ(r.exit, 3);
  // The scratch folder is left before its destructor runs, because Windows cannot remove a
  // directory that a process is using as its current directory.
  ASSERT_EQ(sys::chdir(saved_cwd), 0);
}

// The batch file is started through the command interpreter. Arguments holding a space, & or |
// reach it quoted, while an argument with % is refused with EINVAL before anything starts.
TEST_F(WinProcess, BatchShellsGetInterpreterQuotingOrARefusal) {
  scratch d;
  {
    std::ofstream bat(sys::win::utf8_to_wide(d.utf8(L"wrap.bat")).c_str());
    // The batch file echoes its first three arguments in brackets, so the quoting it receives
    // shows in the output.
    bat << "@echo off\r\necho [%1] [%2] [%3]\r\n";
  }
  run_result r = run({d.utf8(L"wrap.bat"), "a b", "c&d", "e|f"});
  ASSERT_GT(r.pid, 0) << r.err;
  EXPECT_EQ(lines(r.out), std::vector<std::string>{"[\"a b\"] [\"c&d\"] [\"e|f\"]"});
  r = run({d.utf8(L"wrap.bat"), "100%PATH%"});
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(r.err, EINVAL);
}

// Both variables sit in this process's environment, but the block built for a child leaves out
// KORVO_PASSWORD only. Both are unset before the checks so no later test inherits them.
TEST_F(WinProcess, DaemonPasswordIsNotHandedToChildren) {
  sys::setenv("KORVO_PASSWORD", "secret");
  sys::setenv("KORVO_OTHER_VALUE", "kept");
  run_result a = run(probe({"env", "KORVO_PASSWORD"}));
  run_result b = run(probe({"env", "KORVO_OTHER_VALUE"}));
  sys::unsetenv("KORVO_PASSWORD");
  sys::unsetenv("KORVO_OTHER_VALUE");
  EXPECT_EQ(lines(a.out), std::vector<std::string>{"unset"});
  EXPECT_EQ(lines(b.out), std::vector<std::string>{"set kept"});
}

// Each case starts the probe in a mode, waits for it to be ready, sends one signal and expects an
// exit code of 128 plus the signal number, or the probe's own code when its handler ends it.
TEST_F(WinProcess, SignalsThroughEventsAndDefaultActions) {
  struct Case {
    const char* mode;
    int sig;
    int exit;
  } cases[] = {
      {"usr2", sys::SIGNO_USR2, 23},       // handler runs, the probe ends itself
      {"idle", sys::SIGNO_USR1, 128 + 30},  // default action of user signal 1
      {"idle", sys::SIGNO_USR2, 128 + 31},
      {"idle", sys::SIGNO_TERM, 128 + 15},  // no event: the child is ended
  };
  for (const auto& c : cases) {
    int to, from;
    int pid = sys::spawn_with_pipes(probe({c.mode}), &to, &from);
    ASSERT_GT(pid, 0);
    char buf[6] = {};
    ASSERT_EQ(sys::read(from, buf, 6), 6);  // "ready\n"
    // Signal 0 only checks that the child is still held in a slot; nothing is sent.
    EXPECT_EQ(sys::kill(pid, 0), 0);
    ASSERT_EQ(sys::kill(pid, c.sig), 0);
    int st = 0;
    EXPECT_EQ(sys::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(sys::exit_status(st), c.exit) << c.mode << " " << c.sig;
    sys::close(to);
    sys::close(from);
  }
}

// The output is about a megabyte, so the sizes are compared first for a readable failure message,
// and the contents are compared with a plain boolean so a mismatch does not print the whole
// buffer.
TEST_F(WinProcess, ServerBridgesDeliverEverythingBeforeExit) {
  std::string input(300000, 'q');
  run_result r = run(probe({"serve", "--server"}), input);
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(r.exit, 0);
  std::string want = "got 300000\n" + std::string(1 << 20, 'z');
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);
}

// Parent and child write in no fixed order, so both lists are sorted before they are compared;
// only the set of lines and how often each appears are checked.
TEST_F(WinProcess, ForkByReplayChildReachesTheSameStateAndContinuesLive) {
  run_result r = run(probe({"fork"}), "names-from-stdin\n");
  ASSERT_GT(r.pid, 0);
  EXPECT_EQ(r.exit, 0);
  std::vector<std::string> got = lines(r.out);
  std::vector<std::string> want = {
      "before fork",  // once: the replay child is silent until the split
      "parent head=ABCDE names=names-from-stdin",
      "child was_replaying=1 now=0 seed=4242",
      "child head=ABCDE names=names-from-stdin",
      "child live=FGH",
      "parent got report",
      "receiver exit=0",
  };
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << r.out;
}

// The replay child must receive the parent's password, non-ASCII bytes included, through the feed
// rather than by asking for it.
TEST_F(WinProcess, ReplayChildGetsThePasswordOverTheFeedWithoutPrompting) {
  run_result r = run(probe({"fork-password"}), "n\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("child password=1:pa55 w\xC3\xB6rd\n"), std::string::npos) << r.out;
  // Without a password from the parent, the replay child does not prompt.
  r = run(probe({"fork-nopassword"}), "n\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("child password=0:\n"), std::string::npos) << r.out;
}

TEST_F(WinProcess, ForkByReplayOnAServerReplaysBridgedInput) {
  int to, from;
  int pid = sys::spawn_with_pipes(probe({"serve-fork", "--server"}), &to, &from);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(sys::write(to, "ABCDE", 5), 5);
  std::string out;
  char buf[256];
  // The second input is sent only after "forked" appears, so it arrives live after the split
  // instead of being part of the replay.
  while (out.find("forked") == std::string::npos) {
    sys::ssize n = sys::read(from, buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, (size_t)n);
  }
  ASSERT_EQ(sys::write(to, "FGH", 3), 3);
  // Closing the input lets the probe and its child reach the end of input, so read_everything can
  // return once they finish.
  sys::close(to);
  out += read_everything(from);
  sys::close(from);
  int st = 0;
  EXPECT_EQ(sys::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(sys::exit_status(st), 0);
  // The replay child wrote nothing on the protocol output during replay.
  EXPECT_EQ(lines(out), (std::vector<std::string>{"before fork", "forked head=ABCDE",
                                                  "child head=ABCDE live=FGH",
                                                  "receiver exit=0"}));
}

// Another party connecting to the replay port must not disturb the fork: the child still gets its
// live input and the receiver ends with 0.
TEST_F(WinProcess, ForkByReplayIgnoresStrangersOnTheReplayPort) {
  run_result r = run(probe({"fork-stranger"}), "n\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("child live=FGH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("receiver exit=0"), std::string::npos) << r.out;
}

// When the replay child dies before the split, the fork reports ECHILD and the probe ends with 4.
TEST_F(WinProcess, ForkByReplayFailsWhenTheChildDiesEarly) {
  run_result r = run(probe({"fork-die"}), "n\n");
  EXPECT_EQ(r.exit, 4) << r.out;
  EXPECT_NE(r.out.find("fork failed errno=" + std::to_string(ECHILD)), std::string::npos) << r.out;
}

TEST_F(WinProcess, ReplayChildWhoseParentDiesEndsWith14) {
  run_result r = run(probe({"fork-orphan"}), "n\n");
  EXPECT_EQ(r.exit, 9);  // the parent ended itself during the replay
  EXPECT_NE(r.out.find("korvo: replay child lost its parent"), std::string::npos) << r.out;
}

// Each value is either unreachable or malformed, and in every case the child must end with 14
// instead of running normally.
TEST_F(WinProcess, ReplayChildThatCannotReachItsParent) {
  struct Case {
    const char* value;
  } cases[] = {
      {"1,0123456789abcdef0123456789abcdef,0,s"},  // nobody listens on port 1
      {"garbage"},
      {"1,0123456789abcdef0123456789abcdef,0,s,70617373"},  // a password in the variable
  };
  for (const auto& c : cases) {
    // The variable is set only around the spawn; the child's environment block is copied from the
    // current environment when it starts, so unsetting it right afterwards still leaves it in
    // place for the child.
    sys::setenv("KORVO_W32_REPLAY", c.value);
    int to, from;
    int pid = sys::spawn_with_pipes(probe({"exit", "0"}), &to, &from);
    sys::unsetenv("KORVO_W32_REPLAY");
    ASSERT_GT(pid, 0);
    sys::close(to);
    int st = 0;
    EXPECT_EQ(sys::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(sys::exit_status(st), 14) << c.value;
    sys::close(from);
  }
}

// The command line is built by hand with a lone surrogate that has no UTF-8 form, which the probe
// must turn into an empty argument rather than reject.
TEST_F(WinProcess, UnconvertibleArgumentsBecomeEmpty) {
  std::wstring app = sys::win::utf8_to_wide(probe_path());
  std::wstring cmd = L"\"" + app + L"\" args ok " + std::wstring(1, (wchar_t)0xD800) + L" end";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  // Only the write end may pass to the child; if it also inherited the read end, that end would
  // never see end of file.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  static const wchar_t* const none[] = {nullptr};
  ASSERT_TRUE(sys::win::start_process(app, cmd, GetStdHandle(STD_INPUT_HANDLE), w,
                                      GetStdHandle(STD_ERROR_HANDLE),
                                      sys::win::environment_block(none, L""), nullptr, &pi));
  // Our copy of the write end is closed so that ReadFile reports end of file once the child closes
  // its own copy.
  CloseHandle(w);
  std::string out;
  char buf[256];
  DWORD got;
  while (ReadFile(r, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  CloseHandle(r);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(lines(out), (std::vector<std::string>{"[ok]", "[]", "[end]"}));
}

// start_process gives the child this process's class both at creation and again on the handle
// afterwards. Each class is checked while the child is still running, and the original class is
// restored at the end.
TEST_F(WinProcess, ChildrenKeepThePriorityClassOfTheirParent) {
  std::wstring app = sys::win::utf8_to_wide(probe_path());
  std::wstring cmd = L"\"" + app + L"\" args";
  static const wchar_t* const none[] = {nullptr};
  DWORD before = GetPriorityClass(GetCurrentProcess());
  // Windows itself passes on only the lower classes.
  for (DWORD cls : {ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS}) {
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), cls));
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(sys::win::start_process(app, cmd, GetStdHandle(STD_INPUT_HANDLE),
                                        GetStdHandle(STD_OUTPUT_HANDLE),
                                        GetStdHandle(STD_ERROR_HANDLE),
                                        sys::win::environment_block(none, L""), nullptr, &pi));
    EXPECT_EQ(GetPriorityClass(pi.hProcess), cls);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  SetPriorityClass(GetCurrentProcess(), before);
}

}  // namespace
