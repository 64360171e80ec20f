// Tests of the hook request bytes, the failure text and collecting a hook.
#include "src/daemon/hooks.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sys.h"

using namespace std::string_literals;

TEST(HookRequest, BytesForEachKindAndArgumentList) {
  // Element 0 here stands where the parsed list keeps the program name, so the rows can show it
  // being kept or skipped.
  const std::vector<std::string> args = {"korvod", "--server", ".", "mod/a"};
  const std::vector<std::string> early = {"korvod", "-s"};
  struct row {
    const char* request;
    const std::vector<std::string>* early;
    std::vector<std::string> args;
    hook_kind kind;
    std::string early_input;
    std::string want;
  };
  const row rows[] = {
      // Without an early list every element goes, the placeholder included.
      {"mod/a", nullptr, args, HOOK_PRE_XFER, "",
       "mod/a\0korvod\0--server\0.\0mod/a\0\0"s},
      // With one: all of it, then the parsed list without its element 0.
      {"mod/a", &early, args, HOOK_PRE_XFER, "",
       "mod/a\0korvod\0-s\0--server\0.\0mod/a\0\0"s},
      // The early-exec hook: no request, no arguments, then the raw input.
      {nullptr, nullptr, {}, HOOK_EARLY_EXEC, "in\0put\n"s, "(NONE)\0\0in\0put\n"s},
      // Only the early-exec hook is given the early input.
      {nullptr, nullptr, {}, HOOK_PRE_XFER, "ignored", "(NONE)\0\0"s},
      {"", nullptr, {"x"}, HOOK_NAME_CONV, "", "\0x\0\0"s},
  };
  // Each row gives its request and kind in the failure text, since the table shares one assertion.
  for (const row& r : rows)
    EXPECT_EQ(hook_request_bytes(r.request, r.early, r.args, r.kind, r.early_input), r.want)
        << (r.request ? r.request : "(null)") << " kind " << r.kind;
}

TEST(HookRequest, SentThroughAPipeAndClosedUnlessNameConverter) {
  // Each kind gets a fresh pipe. The request is small enough to sit in the pipe before anything
  // reads it.
  for (hook_kind kind : {HOOK_PRE_XFER, HOOK_NAME_CONV}) {
    int fds[2];
    ASSERT_EQ(sys::pipe(fds), 0);
    ASSERT_TRUE(send_hook_request(fds[1], "r", nullptr, {"a"}, kind));
    std::string want = "r\0a\0\0"s;
    // got is prefilled with 'x' so that a short read shows up as a mismatch.
    std::string got(want.size(), 'x');
    ASSERT_EQ(sys::read(fds[0], got.data(), got.size()), (sys::ssize)want.size());
    EXPECT_EQ(got, want);
    if (kind == HOOK_NAME_CONV) {
      // A successful close proves that send_hook_request left the converter's write end open.
      EXPECT_EQ(sys::close(fds[1]), 0) << "the converter's pipe stays open";
    } else {
      char c;
      // A read of 0 proves the write end was closed after the request, so the child would see end
      // of input.
      EXPECT_EQ(sys::read(fds[0], &c, 1), 0) << "end of input after the request";
    }
    sys::close(fds[0]);
  }
}

TEST(HookFailure, TextTable) {
  struct row {
    int status;
    int err;
    const char* output;
    std::string want;
  };
  // The error text is taken from the platform, because its wording differs between systems.
  const std::string enoent = sys::error_text(ENOENT);
  const row rows[] = {
      {256, 0, "denied\n", "pre-xfer exec returned failure (256):\ndenied\n"},
      {512, 0, "", "pre-xfer exec returned failure (512)\n"},
      {-1, ENOENT, "", "pre-xfer exec returned failure (-1): " + enoent + "\n"},
      {-1, ENOENT, "x", "pre-xfer exec returned failure (-1): " + enoent + ":\nx"},
  };
  for (const row& r : rows)
    EXPECT_EQ(hook_failure_text("pre-xfer exec", r.status, r.err, r.output), r.want);
}

TEST(HookFailure, FinishCollectsOutputAndStatus) {
  int to, from;
  // The child writes "no\r\nway\n" and exits with code 2, whose wait status is 512. The "\r\n"
  // reaches the text as "\n".
  int pid = sys::spawn_with_pipes({"sh", "-c", "printf 'no\\r\\nway\\n'; exit 2"}, &to, &from);
  if (pid < 0) GTEST_SKIP() << "no POSIX shell to run a hook command with";
  // This command reads nothing, so its input pipe is closed at once.
  sys::close(to);
  std::optional<std::string> text = finish_pre_exec("early exec", pid, from);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "early exec returned failure (512):\nno\nway\n");

  // cat consumes the request bytes until send_hook_request closes the pipe. The exit is then 0, so
  // nothing is returned and the "fine" output is discarded.
  pid = sys::spawn_with_pipes({"sh", "-c", "cat >/dev/null; echo fine"}, &to, &from);
  ASSERT_GE(pid, 0);
  send_hook_request(to, nullptr, nullptr, {}, HOOK_EARLY_EXEC, "input");
  EXPECT_FALSE(finish_pre_exec("early exec", pid, from));
}
