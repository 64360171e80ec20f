// The korvod.conf(5) page against the parameter table: every parameter is
// documented under the section of its scope, and nothing else is documented
// as a parameter.
#include "src/daemon/loadparm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::string_view GLOBAL_SECTION = "GLOBAL PARAMETERS";
constexpr std::string_view MODULE_SECTION = "MODULE PARAMETERS";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A section underline: one punctuation character repeated, at least as long
// as the title above it.
bool is_underline(std::string_view line, std::string_view title) {
  line = trimmed(line);
  if (line.empty() || title.empty() || line.size() < title.size()) return false;
  if (std::string_view("=-~^\"'`#*+:.").find(line[0]) == std::string_view::npos) return false;
  return line.find_first_not_of(line[0]) == std::string_view::npos;
}

// The parameter terms of a page: definition-list terms written as
// ``label`` at the start of a line inside the two parameter sections, each
// with the section it stands in.
std::vector<std::pair<std::string, std::string_view>> parameter_terms(std::string_view page) {
  std::vector<std::pair<std::string, std::string_view>> terms;
  std::vector<std::string_view> lines = split_lines(page);
  std::string_view section;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (i + 1 < lines.size() && !trimmed(line).empty() && !is_underline(line, line) &&
        is_underline(lines[i + 1], trimmed(line))) {
      section = trimmed(line);
      continue;
    }
    if (section != GLOBAL_SECTION && section != MODULE_SECTION) continue;
    std::string_view t = trimmed(line);
    if (line.empty() || line[0] == ' ' || t.size() < 5 || !t.starts_with("``") ||
        !t.ends_with("``"))
      continue;
    // A term has its definition indented on the next non-empty line.
    size_t next = i + 1;
    while (next < lines.size() && trimmed(lines[next]).empty()) next++;
    if (next == lines.size() || lines[next][0] != ' ') continue;
    terms.emplace_back(std::string(t.substr(2, t.size() - 4)), section);
  }
  return terms;
}

// Every mismatch between the page and param_table, one line each.
std::vector<std::string> config_page_faults(std::string_view page) {
  std::vector<std::string> faults;
  std::map<std::string, int> row;
  for (int i = 0; i < PARAM_COUNT; i++) row[param_table[i].label] = i;
  std::map<std::string, int> seen;
  for (const auto& [label, section] : parameter_terms(page)) {
    auto it = row.find(label);
    if (it == row.end()) {
      faults.push_back("not a parameter: " + label);
      continue;
    }
    if (++seen[label] == 2) faults.push_back("documented twice: " + label);
    bool global = param_table[it->second].scope == P_GLOBAL;
    std::string_view want = global ? GLOBAL_SECTION : MODULE_SECTION;
    if (section != want)
      faults.push_back(label + (global ? " is a global" : " is a module") +
                       " parameter, documented under " + std::string(section));
  }
  for (int i = 0; i < PARAM_COUNT; i++)
    if (!seen.count(param_table[i].label))
      faults.push_back(std::string("missing from the page: ") + param_table[i].label);
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

TEST(ConfigPage, DocumentsExactlyTheParameterTable) {
  const std::string path = KORVO_SOURCE_ROOT "doc/korvod.conf.5.rst";
  ASSERT_TRUE(test_support::exists(path)) << path;
  std::vector<std::string> faults = config_page_faults(test_support::read_file(path));
  EXPECT_TRUE(faults.empty()) << "korvod.conf.5.rst:" << joined(faults);
}

// A page in the house form, made from the table, with one edit per case.
struct page_case {
  const char* what;
  const char* drop;        // a label left out, or null
  const char* add_global;  // an extra term under GLOBAL PARAMETERS, or null
  const char* add_module;  // an extra term under MODULE PARAMETERS, or null
  std::vector<std::string> faults;
};

std::string page_from_table(const page_case& c) {
  std::string global = std::string(GLOBAL_SECTION) + "\n=================\n\n";
  std::string module = std::string(MODULE_SECTION) + "\n=================\n\n";
  auto term = [](const std::string& label) {
    return "``" + label + "``\n    String; default: none. See ``hosts allow``.\n\n";
  };
  for (int i = 0; i < PARAM_COUNT; i++) {
    const char* label = param_table[i].label;
    if (c.drop && std::string_view(label) == c.drop) continue;
    (param_table[i].scope == P_GLOBAL ? global : module) += term(label);
  }
  if (c.add_global) global += term(c.add_global);
  if (c.add_module) module += term(c.add_module);
  // Terms of other lists, and a parameter named in running text outside a
  // parameter section, are not parameter terms.
  std::string hooks = "HOOKS\n=====\n\n``KORVO_PID``\n    The process id.\n``max connections``\n    Text.\n";
  return "NAME\n====\n\nkorvod.conf\n\n" + global + module + hooks;
}

TEST(ConfigPage, FaultsNameTheParameter) {
  const std::vector<page_case> cases = {
      {"complete", nullptr, nullptr, nullptr, {}},
      {"missing", "max connections", nullptr, nullptr, {"missing from the page: max connections"}},
      {"bogus", nullptr, nullptr, "max connection", {"not a parameter: max connection"}},
      {"twice", nullptr, nullptr, "read only", {"documented twice: read only"}},
      {"wrong scope", "port", nullptr, "port",
       {"port is a global parameter, documented under MODULE PARAMETERS"}},
      {"module under global", "path", "path", nullptr,
       {"path is a module parameter, documented under GLOBAL PARAMETERS"}},
  };
  for (const page_case& c : cases)
    EXPECT_EQ(config_page_faults(page_from_table(c)), c.faults) << c.what;
}

}  // namespace
