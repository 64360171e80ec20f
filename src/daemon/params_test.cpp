// The configuration file reader: line syntax, continuation, messages and the
// include and merge directives.
#include "src/daemon/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/daemon/daemon_test_support.h"

namespace {

// What the handlers saw: "[name]" for a section, "name=value" for a parameter.
std::vector<std::string> seen;

// Records a section as "[name]", so the pseudo-sections appear as "[]push]", "[]pop]" and
// "[]reset]". A section named "stop" returns false, which makes the whole reading fail.
bool on_section(const char* name) {
  seen.push_back(std::string("[") + name + "]");
  return std::string(name) != "stop";
}

// Records "name=value". A parameter named "stop" returns false, so the reading fails right after
// it is recorded.
bool on_parameter(const char* name, const char* value) {
  seen.push_back(std::string(name) + "=" + value);
  return std::string(name) != "stop";
}

// Every case that ends with result 0 must also produce this line, whatever its own message was.
const char PM_FAILED[] = "params.c:pm_process() - Failed.  Error returned from params.c:parse().\n";

class ParamsTest : public daemon_test::fixture {
 protected:
  // seen is global, so it is cleared here so that no test inherits events from an earlier one.
  void SetUp() override {
    fixture::SetUp();
    seen.clear();
  }
  // Passing false sends a null sfunc. The reader then stops at the first header with result 2 and
  // sends no pseudo-sections.
  int read(const std::string& path, bool with_sections = true) {
    return read_config_file(path.c_str(), with_sections ? on_section : nullptr, on_parameter);
  }
};

// result holds a config_read_result as a plain int. events lists the expected handler calls in
// file order.
struct syntax_case {
  const char* what;
  const char* text;
  int result;
  std::vector<std::string> events;
  const char* message;  // expected among the messages ("" for none at all)
};

TEST_F(ParamsTest, LineSyntax) {
  const syntax_case cases[] = {
      {"comments and blank lines", "# one\n; two\n\n   \n\t# three\na = b\n", 1, {"a=b"}, ""},
      {"section whitespace folds", "[ my   module ]\n[\tglobal ]\n", 1,
       {"[my module]", "[global]"}, ""},
      {"name whitespace folds", "  Hosts   Allow\t = a  b  \n", 1, {"Hosts Allow=a  b"}, ""},
      {"carriage returns dropped", "a = b\r\nc=d\r\n", 1, {"a=b", "c=d"}, ""},
      {"empty value", "a =   \n", 1, {"a="}, ""},
      {"value continues after a space", "comment = one \\\ntwo\n", 1, {"comment=one two"}, ""},
      {"value continues directly", "comment = one\\\n  two\n", 1, {"comment=one  two"}, ""},
      {"continuation blank after the backslash", "comment = one\\  \ntwo\n", 1,
       {"comment=onetwo"}, ""},
      {"continuation onto an empty line", "comment = one \\\n\nx=y\n", 1,
       {"comment=one", "x=y"}, ""},
      {"name continues", "hosts\\\n allow = x\n", 1, {"hosts allow=x"}, ""},
      {"section continues", "[my \\\nmodule]\n", 1, {"[my module]"}, ""},
      {"leading backslash ignored", "\\a = b\n", 1, {"a=b"}, ""},
      {"text after the bracket ignored", "[m] junk = 1\nx=2\n", 1, {"[m]", "x=2"}, ""},
      {"value keeps inner '=' and '#'", "a = b=c # d\n", 1, {"a=b=c # d"}, ""},
      {"line without '=' is skipped", "justname\nx=1\n", 1, {"x=1"},
       "params.c:Parameter() - Ignoring badly formed line in config file: justname\n"},
      {"end of file in a name", "a = 1\nname", 1, {"a=1"},
       "params.c:Parameter() - Unexpected end-of-file at: name\n"},
      {"'=' without a name", "= v\n", 0, {},
       "params.c:Parameter() - Invalid parameter name in config file.\n"},
      {"newline inside brackets", "[abc\ndef]\n", 0, {},
       "params.c:Section() - Badly formed line in config file: abc\n"},
      {"end of file inside brackets", "[abc", 0, {},
       "params.c:Section() - Unexpected EOF in the config file: abc\n"},
      {"empty section name", "[   ]\n", 0, {},
       "params.c:Section() - Empty section name in config file.\n"},
      {"unknown directive", "a=1\n&frobnicate here\nb=2\n", 0, {"a=1"},
       "Unknown directive: &frobnicate.\n"},
      {"section handler stops", "[stop]\nx=1\n", 0, {"[stop]"}, PM_FAILED},
      {"parameter handler stops", "stop = 1\nx=1\n", 0, {"stop=1"}, PM_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    daemon_test::captured().clear();
    EXPECT_EQ(read(conf("t.conf", c.text)), c.result);
    EXPECT_EQ(seen, c.events);
    std::string msgs = daemon_test::all_messages();
    // An empty expected message means the log must stay completely empty. Otherwise the expected
    // text only has to appear somewhere among the captured messages.
    if (*c.message) {
      EXPECT_NE(msgs.find(c.message), std::string::npos) << msgs;
    } else {
      EXPECT_EQ(msgs, "");
    }
    // A failed read carries two messages: its own and PM_FAILED.
    if (c.result == 0) {
      EXPECT_NE(msgs.find(PM_FAILED), std::string::npos) << msgs;
    }
  }
}

// A 5000-byte value and a 3000-byte name must both reach the handler whole, however the reader
// buffers its lines.
TEST_F(ParamsTest, LongLinesGrowTheBuffer) {
  std::string value(5000, 'x');
  std::string name(3000, 'n');
  EXPECT_EQ(read(conf("t.conf", "comment = " + value + "\n" + name + " = v\n")), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"comment=" + value, name + "=v"}));
}

TEST_F(ParamsTest, WithoutSectionHandlerStopsAtTheFirstHeader) {
  // "a=1" is delivered and then "[m]" ends the reading with result 2. "b=2" is never seen, and the
  // header itself is not recorded.
  EXPECT_EQ(read(conf("t.conf", "a=1\n[m]\nb=2\n"), false), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1"}));
}

TEST_F(ParamsTest, OpeningFailures) {
  EXPECT_EQ(read_config_file("", on_section, on_parameter), 0);
  EXPECT_EQ(daemon_test::all_messages(),
            "params.c:OpenConfFile() - No config filename specified.\n");

  daemon_test::captured().clear();
  std::string missing = dir / "missing.conf";
  EXPECT_EQ(read(missing), 0);
  std::string msgs = daemon_test::all_messages();
  EXPECT_NE(msgs.find("unable to open config file \"" + missing + "\": "), std::string::npos)
      << msgs;
}

// The included file holds a parameter followed by a header. With &include its events sit between
// push and pop. With &merge no pseudo-sections are sent. Without a section handler, "[im]" inside
// the included file ends the whole reading with result 2.
TEST_F(ParamsTest, IncludeAndMergeOfFiles) {
  std::string inc = conf("inc.txt", "i = 1\n[im]\n");
  struct {
    const char* line;
    bool with_sections;
    std::vector<std::string> events;
  } cases[] = {
      {"&include ", true, {"a=0", "[]push]", "i=1", "[im]", "[]pop]", "b=2"}},
      {"&INCLUDE = ", true, {"a=0", "[]push]", "i=1", "[im]", "[]pop]", "b=2"}},
      {"&merge\t", true, {"a=0", "i=1", "[im]", "b=2"}},
      // Without a section handler no pseudo-sections, and the included
      // header stops the whole reading.
      {"&include ", false, {"a=0", "i=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    seen.clear();
    // Two spaces follow the included path on the directive line, so the reader must trim them from
    // the file name.
    std::string main = conf("main.conf", std::string("a=0\n") + c.line + inc + "  \nb=2\n");
    EXPECT_EQ(read(main, c.with_sections), c.with_sections ? 1 : 2);
    EXPECT_EQ(seen, c.events);
  }
}

// &include of a directory reads only the "*.conf" files and sends "]reset" between them. &merge
// reads only the "*.inc" files. Both take the files in name order.
TEST_F(ParamsTest, DirectoriesAreReadInNameOrderByPattern) {
  std::string d = dir / "conf.d";
  ASSERT_EQ(sys::mkdir(d.c_str(), 0755), 0);
  conf("conf.d/b.conf", "b=1\n");
  conf("conf.d/a.conf", "a=1\n");
  conf("conf.d/c.txt", "c=1\n");
  conf("conf.d/z.inc", "z=1\n");
  conf("conf.d/m.inc", "m=1\n");

  EXPECT_EQ(read(conf("main.conf", "&include " + d + "\n")), 1);
  // a.conf comes first even though it was written after b.conf, so the order comes from the names
  // and not from creation.
  EXPECT_EQ(seen, (std::vector<std::string>{"[]push]", "a=1", "[]reset]", "b=1", "[]pop]"}));

  seen.clear();
  EXPECT_EQ(read(conf("main.conf", "&merge " + d + "/\n")), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"m=1", "z=1"}));
}

// a.conf fails on "= broken", so b.conf is never read and "after=1" is never reached. The push is
// still closed by its pop. The unterminated header in bad.conf behaves the same way.
TEST_F(ParamsTest, FailingIncludeStillPopsAndStopsTheReading) {
  std::string d = dir / "conf.d";
  ASSERT_EQ(sys::mkdir(d.c_str(), 0755), 0);
  conf("conf.d/a.conf", "= broken\n");
  conf("conf.d/b.conf", "b=1\n");
  EXPECT_EQ(read(conf("main.conf", "&include " + d + "\nafter=1\n")), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"[]push]", "[]pop]"}));

  seen.clear();
  std::string bad = conf("bad.conf", "[unterminated");
  EXPECT_EQ(read(conf("main.conf", "&include " + bad + "\nafter=1\n")), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"[]push]", "[]pop]"}));
}

// A missing target fails at the stat step, and the message names the path.
TEST_F(ParamsTest, DirectiveTargetFailures) {
  std::string missing = dir / "nope";
  EXPECT_EQ(read(conf("main.conf", "&include " + missing + "\n")), 0);
  std::string msgs = daemon_test::all_messages();
  EXPECT_NE(msgs.find("unable to stat config file \"" + missing + "\": "), std::string::npos)
      << msgs;

  daemon_test::captured().clear();
  // &merge with no argument stats the empty name.
  EXPECT_EQ(read(conf("main.conf", "&merge\n")), 0);
  EXPECT_NE(daemon_test::all_messages().find("unable to stat config file \"\""), std::string::npos);
}

// Each level sends "x=1" and then includes itself again, so only the depth limit ends the reading.
TEST_F(ParamsTest, SelfIncludeEndsAtTheDepthLimit) {
  std::string self = dir / "self.conf";
  test_support::write_file(self, "x=1\n&include " + self + "\n");
  EXPECT_EQ(read(self), 0);
  EXPECT_NE(daemon_test::all_messages().find("config file include depth limit (32) exceeded at"),
            std::string::npos);
  // Every push was matched by a pop on the way out.
  int depth = 0;
  // depth must never go below zero, which would mean a pop arrived before its push. It must also
  // end at zero.
  for (const auto& e : seen) {
    if (e == "[]push]") depth++;
    if (e == "[]pop]") depth--;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  // The top-level file plus 32 nested includes each send "x=1", 33 in all, before the next include
  // exceeds the limit.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "x=1"), CONFIG_INCLUDE_DEPTH_MAX + 1);
}

}  // namespace
