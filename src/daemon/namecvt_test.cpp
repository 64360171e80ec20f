// The name converter's line protocol against a fake converter: its replies
// are written ahead into one pipe, its requests read back from the other.
#include "src/daemon/namecvt.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "src/util/exit.h"
#include "test_support.h"

namespace {

class NamecvtTest : public ::testing::Test {
 protected:
  int req[2] = {-1, -1};    // the converter reads req[0]
  int reply[2] = {-1, -1};  // and writes reply[1]

  void SetUp() override {
    test_support::reset_process_state();
    ASSERT_EQ(sys::pipe(req), 0);
    ASSERT_EQ(sys::pipe(reply), 0);
    namecvt_conn.to_fd = req[1];
    namecvt_conn.from_fd = reply[0];
  }
  void TearDown() override {
    for (int fd : {req[0], req[1], reply[0], reply[1]})
      if (fd >= 0) sys::close(fd);
    reset_namecvt();
  }
  void answer(const std::string& bytes) {
    ASSERT_EQ(sys::write(reply[1], bytes.data(), bytes.size()), (sys::ssize)bytes.size());
  }
  // Whatever the converter has been sent so far.
  std::string sent() {
    sys::close(req[1]);
    req[1] = -1;
    std::string out;
    char buf[256];
    sys::ssize n;
    while ((n = sys::read(req[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }
};

TEST_F(NamecvtTest, NameToIdReplies) {
  struct row {
    std::string reply;
    bool ok;
    uint32_t id;
  };
  const row rows[] = {
      {"1000\n", true, 1000},
      {"1000\r\n", true, 1000},       // a converter writing line ends of its own
      {"4294967295\n", true, 4294967295u},
      {"12a\n", false, 0},
      {"\n", false, 0},
      {"-1\n", false, 0},
      {"4294967296\n", false, 0},     // past 32 bits
      {"99999999999999999999999\n", false, 0},
  };
  std::string want;
  for (const row& r : rows) {
    answer(r.reply);
    std::string name = "alice";
    uint32_t id = 7;
    EXPECT_EQ(namecvt_call("usr", &name, &id), r.ok) << r.reply;
    EXPECT_EQ(id, r.ok ? r.id : 7u) << r.reply << ": a failed lookup leaves the id alone";
    want += "usr alice\n";
  }
  // One request per lookup, each answered by exactly one line.
  EXPECT_EQ(sent(), want);
}

TEST_F(NamecvtTest, IdToNameAndEndOfInput) {
  answer("wheel\n");
  std::string name;
  uint32_t id = 10;
  ASSERT_TRUE(namecvt_call("gid", &name, &id));
  EXPECT_EQ(name, "wheel");
  answer("partial");  // the converter ends in the middle of a line
  sys::close(reply[1]);
  reply[1] = -1;
  name = "kept";
  id = 4294967295u;
  EXPECT_FALSE(namecvt_call("uid", &name, &id));
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(sent(), "gid 10\nuid 4294967295\n");
}

TEST_F(NamecvtTest, AControlCharacterInANameNeverReachesTheConverter) {
  for (std::string bad : {std::string("a\nb"), std::string("tab\there"), std::string("del\x7f")}) {
    uint32_t id = 3;
    EXPECT_FALSE(namecvt_call("grp", &bad, &id));
    EXPECT_EQ(id, 3u);
  }
  // Bytes above 127 are names of other encodings, not control characters.
  answer("5\n");
  std::string utf8 = "j\xc3\xb6rg";
  uint32_t id = 0;
  EXPECT_TRUE(namecvt_call("usr", &utf8, &id));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(sent(), "usr j\xc3\xb6rg\n");
}

TEST_F(NamecvtTest, AnOversizedRequestEndsTheRunWithCode4) {
  std::string name(1024 - 5, 'n');  // "usr " + name + "\n" is 1024 bytes
  uint32_t id;
  EXPECT_EXIT(namecvt_call("usr", &name, &id), ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
              "namecvt_call\\(\\) request was too large");
  // One byte less fits.
  name.pop_back();
  answer("1\n");
  EXPECT_TRUE(namecvt_call("usr", &name, &id));
}

TEST_F(NamecvtTest, AConverterThatIsGoneEndsTheRunWithCode10) {
  sys::set_signal_handler(sys::SIGNO_PIPE, nullptr);
  sys::close(req[0]);
  req[0] = -1;
  std::string name;
  uint32_t id = 1;
  EXPECT_EXIT(namecvt_call("uid", &name, &id), ::testing::ExitedWithCode(EXIT_SOCKET_IO),
              "Connection to name-converter failed");
}

}  // namespace
