// The korvo(1) page against the option tables: every option has an entry and
// every entry names a real option.
#include "src/options/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

struct option_names {
  std::set<std::string> long_names;
  std::set<char> short_letters;
};

// What a page gives entries for: the options named in its definition-list
// terms and option-list entries.
struct page_entries {
  std::set<std::string> long_names;
  std::set<char> short_letters;
};

struct page_report {
  std::vector<std::string> missing;  // "--name" or "-x" with no entry
  std::vector<std::string> unknown;  // "--name" entries the tables lack
};

bool name_char(char c) { return std::isalnum((unsigned char)c) || c == '-'; }

// Records one option word as written in an entry ("--name", "--name=ARG",
// "-x", "-x ARG"); other words are ignored.
void add_option_word(std::string_view w, page_entries* out) {
  if (w.size() >= 3 && w[0] == '-' && w[1] == '-' && std::isalnum((unsigned char)w[2])) {
    size_t end = 2;
    while (end < w.size() && name_char(w[end])) end++;
    if (end > 2) out->long_names.insert(std::string(w.substr(2, end - 2)));
  } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w[1] != ' ' &&
             (w.size() == 2 || w[2] == ' ' || w[2] == '=')) {
    out->short_letters.insert(w[1]);
  }
}

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') n++;
  return n;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

page_entries entries_of(std::string_view page) {
  page_entries out;
  std::vector<std::string_view> lines = split_lines(page);
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    size_t ind = indent_of(line);
    std::string_view body = line.substr(ind);
    if (body.size() < 2) continue;
    if (body.substr(0, 3) == "``-") {
      // A definition-list term: the next line is its more indented body.
      if (i + 1 >= lines.size() || indent_of(lines[i + 1]) <= ind ||
          indent_of(lines[i + 1]) == lines[i + 1].size())
        continue;
      size_t pos = 0;
      while ((pos = body.find("``", pos)) != std::string_view::npos) {
        size_t close = body.find("``", pos + 2);
        if (close == std::string_view::npos) break;
        add_option_word(body.substr(pos + 2, close - pos - 2), &out);
        pos = close + 2;
      }
    } else if ((body[0] == '-' && body[1] != ' ' && body[1] != '-') ||
               (body.substr(0, 2) == "--" && body.size() > 2 &&
                std::isalnum((unsigned char)body[2]))) {
      // An option-list entry: options separated by ", " up to two spaces.
      std::string_view opts = body.substr(0, body.find("  "));
      size_t pos = 0;
      while (pos < opts.size()) {
        size_t comma = opts.find(", ", pos);
        if (comma == std::string_view::npos) comma = opts.size();
        add_option_word(opts.substr(pos, comma - pos), &out);
        pos = comma + 2;
      }
    }
  }
  return out;
}

// The check itself, over the text of a page.
page_report check_option_page(std::string_view page, const option_names& tables) {
  page_entries found = entries_of(page);
  page_report r;
  for (const auto& name : tables.long_names)
    if (!found.long_names.count(name)) r.missing.push_back("--" + name);
  for (char c : tables.short_letters)
    if (!found.short_letters.count(c)) r.missing.push_back(std::string("-") + c);
  for (const auto& name : found.long_names)
    if (!tables.long_names.count(name)) r.unknown.push_back("--" + name);
  return r;
}

// Long names of both tables; short letters of the main table (the daemon's
// letters mean other things outside daemon mode).
option_names program_tables() {
  option_names t;
  for (int i = 0; i < main_option_count(); i++) {
    option_info o = main_option(i);
    if (o.long_name) t.long_names.insert(o.long_name);
    if (o.short_name) t.short_letters.insert(o.short_name);
  }
  for (int i = 0; i < daemon_option_count(); i++) {
    option_info o = daemon_option(i);
    if (o.long_name) t.long_names.insert(o.long_name);
  }
  return t;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(OptionPages, ManualHasAnEntryForEveryOptionAndNoOther) {
  const std::string name = std::string(KORVO_SOURCE_ROOT) + "doc/korvo.1.rst";
  std::string page = test_support::read_file(name);
#ifdef _WIN32
  // The source root is a path of the build machine; under Wine its root is
  // drive Z:, whichever drive the test runs from.
  if (page.empty()) page = test_support::read_file("/cygdrive/z" + name);
#endif
  ASSERT_FALSE(page.empty()) << name << " could not be read";
  option_names tables = program_tables();
  // The tables themselves must be seen, or the check proves nothing.
  ASSERT_TRUE(tables.long_names.count("delete"));
  ASSERT_TRUE(tables.long_names.count("dparam"));
  ASSERT_TRUE(tables.short_letters.count('@'));
  page_report r = check_option_page(page, tables);
  EXPECT_TRUE(r.missing.empty()) << "options without an entry in korvo.1.rst: " << joined(r.missing);
  EXPECT_TRUE(r.unknown.empty()) << "korvo.1.rst documents options that do not exist: "
                                 << joined(r.unknown);
}

TEST(OptionPages, CheckFindsMissingAndUnknownEntries) {
  option_names tables;
  tables.long_names = {"delete", "dry-run", "info", "rsh", "no-perms"};
  tables.short_letters = {'n', 'e', '@'};
  const std::string complete =
      "OPTIONS\n"
      "=======\n"
      "\n"
      "``--delete``\n"
      "    Removes extra files; see ``--bogus-in-text`` (running text is not an entry).\n"
      "\n"
      "``-n``, ``--dry-run``\n"
      "    Changes nothing.\n"
      "\n"
      "``--info=FLAGS``\n"
      "    Output categories.\n"
      "\n"
      "``--no-perms``\n"
      "    Permissions off.\n"
      "\n"
      "-e COMMAND, --rsh=COMMAND  The remote shell.\n"
      "-@ NUM  The window.\n";

  struct row {
    const char* what;
    std::string page;
    std::vector<std::string> missing;
    std::vector<std::string> unknown;
  };
  auto without = [&](const std::string& cut) {
    std::string p = complete;
    p.erase(p.find(cut), cut.size());
    return p;
  };
  const row rows[] = {
      {"complete page", complete, {}, {}},
      {"a long option dropped", without("``--delete``\n    Removes extra files; see ``--bogus-in-text`` (running text is not an entry).\n"), {"--delete"}, {}},
      {"a short letter dropped from a term", without("``-n``, "), {"-n"}, {}},
      {"an option-list entry dropped", without("-e COMMAND, --rsh=COMMAND  The remote shell.\n"), {"--rsh", "-e"}, {}},
      {"a term without a body is no entry", without("    Permissions off.\n"), {"--no-perms"}, {}},
      {"a bogus term", complete + "\n``--frobnicate``, ``--no-frobnicate``\n    Nothing.\n", {},
       {"--frobnicate", "--no-frobnicate"}},
      {"a bogus option-list entry", complete + "--shred-all  Nothing.\n", {}, {"--shred-all"}},
      {"a section underline is no entry", complete + "\nMore\n----\n\nText.\n", {}, {}},
  };
  for (const auto& c : rows) {
    page_report r = check_option_page(c.page, tables);
    EXPECT_EQ(r.missing, c.missing) << c.what;
    EXPECT_EQ(r.unknown, c.unknown) << c.what;
  }
}

}  // namespace
