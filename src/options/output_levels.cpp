// Output categories: the two tables, word lists, verbosity ladders and help.
#include "src/options/output_levels.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"

// Each entry's position must equal its index, which check_category_table enforces. The where value
// is a mask of output_where bits: 1 is client, 2 server, 4 sender and 8 receiver, so 12 means
// sender or receiver and 3 means client or server.
static const output_category info_items[] = {
    {"BACKUP", "Mention files backed up", INFO_BACKUP, 8},
    {"COPY", "Mention files copied locally on the receiving side", INFO_COPY, 8},
    {"DEL", "Mention deletions on the receiving side", INFO_DEL, 8},
    {"FLIST", "Mention file-list receiving/sending (levels 1-2)", INFO_FLIST, 1},
    {"MISC", "Mention miscellaneous information (levels 1-2)", INFO_MISC, 12},
    {"MOUNT", "Mention mounts that were found or skipped", INFO_MOUNT, 12},
    {"NAME", "Mention 1) updated file/dir names, 2) unchanged names", INFO_NAME, 12},
    {"NONREG", "Mention skipped non-regular files (default 1, 0 disables)", INFO_NONREG, 8},
    {"PROGRESS", "Mention 1) per-file progress or 2) total transfer progress", INFO_PROGRESS, 1},
    {"REMOVE", "Mention files removed on the sending side", INFO_REMOVE, 4},
    {"SKIP", "Mention files skipped due to transfer overrides (levels 1-2)", INFO_SKIP, 8},
    {"STATS", "Mention statistics at end of run (levels 1-3)", INFO_STATS, 3},
    {"SYMSAFE", "Mention symlinks that are unsafe", INFO_SYMSAFE, 12},
};

// The order follows the position numbers, not the alphabet: CONNECT comes before CMD.
// describe_levels and the help list names in this order, so moving an entry changes their output
// as well as failing the position check.
static const output_category debug_items[] = {
    {"ACL", "Debug extra ACL info", DEBUG_ACL, 12},
    {"BACKUP", "Debug backup actions (levels 1-2)", DEBUG_BACKUP, 8},
    {"BIND", "Debug socket bind actions", DEBUG_BIND, 1},
    {"CHDIR", "Debug when the current directory changes", DEBUG_CHDIR, 3},
    {"CONNECT", "Debug connection events (levels 1-2)", DEBUG_CONNECT, 1},
    {"CMD", "Debug commands+options that are issued (levels 1-2)", DEBUG_CMD, 1},
    {"DEL", "Debug delete actions (levels 1-3)", DEBUG_DEL, 8},
    {"DELTASUM", "Debug delta-transfer checksumming (levels 1-4)", DEBUG_DELTASUM, 12},
    {"DUP", "Debug weeding of duplicate names", DEBUG_DUP, 8},
    {"EXIT", "Debug exit events (levels 1-3)", DEBUG_EXIT, 3},
    {"FILTER", "Debug filter actions (levels 1-3)", DEBUG_FILTER, 12},
    {"FLIST", "Debug file-list operations (levels 1-4)", DEBUG_FLIST, 12},
    {"FUZZY", "Debug fuzzy scoring (levels 1-2)", DEBUG_FUZZY, 8},
    {"GENR", "Debug generator functions", DEBUG_GENR, 8},
    {"HASH", "Debug hashtable code", DEBUG_HASH, 12},
    {"HLINK", "Debug hard-link actions (levels 1-3)", DEBUG_HLINK, 12},
    {"ICONV", "Debug iconv character conversions (levels 1-2)", DEBUG_ICONV, 3},
    {"IO", "Debug I/O routines (levels 1-4)", DEBUG_IO, 3},
    {"NSTR", "Debug negotiation strings", DEBUG_NSTR, 3},
    {"OWN", "Debug ownership changes in users & groups (levels 1-2)", DEBUG_OWN, 8},
    {"PROTO", "Debug protocol information", DEBUG_PROTO, 3},
    {"RECV", "Debug receiver functions", DEBUG_RECV, 8},
    {"SEND", "Debug sender functions", DEBUG_SEND, 4},
    {"TIME", "Debug setting of modified times (levels 1-2)", DEBUG_TIME, 8},
};

// Entry v holds the words that verbosity v adds. The ladders are cumulative and applied in order
// at one priority, so a later "MISC2" overwrites the "MISC" from an earlier rung. An empty string
// adds nothing.
static const char* const info_ladder[MAX_LADDER_VERBOSITY + 1] = {
    "NONREG",
    "COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE",
    "BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP",
    "",
    "",
    "",
};

static const char* const debug_ladder[MAX_LADDER_VERBOSITY + 1] = {
    "",
    "",
    "BIND,CMD,CONNECT,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV",
    "ACL,BACKUP,CONNECT2,DELTASUM2,DEL2,EXIT,FILTER2,FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME",
    "CMD2,DELTASUM3,DEL3,EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2",
    "CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK",
};

// The count comes from the array itself, so an entry added or removed without changing COUNT_INFO
// is caught by check_category_table.
const category_table info_categories = {
    info_items, (int)(sizeof info_items / sizeof info_items[0]), COUNT_INFO, "--info", "INFO_",
    "COUNT_INFO", info_ladder};
const category_table debug_categories = {
    debug_items, (int)(sizeof debug_items / sizeof debug_items[0]), COUNT_DEBUG, "--debug",
    "DEBUG_", "COUNT_DEBUG", debug_ladder};

// The lengths are compared first, so a prefix such as "nam" never matches "NAME". Case is ignored
// by comparing both strings upper-cased.
static bool equal_nocase(const char* a, size_t alen, const char* b) {
  size_t blen = std::strlen(b);
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; i++)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

// A lower priority is ignored, while an equal or higher one overwrites. So the later of two equal
// setters wins, and implied settings never replace what the user set.
static void set_one(signed char* level, unsigned char* priority, int i, int lev, int prio) {
  if (prio < priority[i]) return;
  priority[i] = (unsigned char)prio;
  level[i] = (signed char)lev;
}

// Words are handled left to right, so "all,none,name2" leaves only NAME at 2. Empty words from
// ",," or a trailing comma are skipped.
void set_levels_from_words(const category_table& table, signed char* level,
                           unsigned char* priority, const char* words, int prio) {
  const char* p = words ? words : "";
  while (*p) {
    const char* end = std::strchr(p, ',');
    if (!end) end = p + std::strlen(p);
    size_t len = (size_t)(end - p);
    if (len) {
      size_t name_len = len;
      int lev = 1;
      // Trailing digits give the level. A word that starts with a digit keeps its full text as the
      // name, so "7" matches nothing and counts as unknown.
      if (!std::isdigit((unsigned char)p[0])) {
        while (name_len > 0 && std::isdigit((unsigned char)p[name_len - 1])) name_len--;
        if (name_len < len) {
          lev = 0;
          for (size_t i = name_len; i < len; i++) {
            // The clamp is applied after every digit, so a long run of digits cannot overflow. For
            // "flist123" the level goes 1, then 12 (clamped to 4), then 43 (clamped to 4).
            lev = lev * 10 + (p[i] - '0');
            if (lev > MAX_OUTPUT_LEVEL) lev = MAX_OUTPUT_LEVEL;
          }
        }
      }
      if (equal_nocase(p, name_len, "all")) {
        for (int i = 0; i < table.count; i++) set_one(level, priority, i, lev, prio);
      } else if (equal_nocase(p, name_len, "none")) {
        // Any level digits are ignored here, so "NONE5" still sets everything to 0.
        for (int i = 0; i < table.count; i++) set_one(level, priority, i, 0, prio);
      } else if (equal_nocase(p, name_len, "help")) {
        show_category_help(table);
        // The help word ends the process whether or not this side is a server.
        exit_cleanup(EXIT_OK);
      } else {
        int found = -1;
        // The scan does not stop at a match; if names repeated, the last match would win.
        for (int i = 0; i < table.count; i++)
          if (equal_nocase(p, name_len, table.items[i].name)) found = i;
        if (found >= 0) {
          set_one(level, priority, found, lev, prio);
        } else if (!role.am_server) {
          msg_printf(LC_ERROR, "Unknown %s item: \"%.*s\"\n", table.option, (int)name_len, p);
          exit_cleanup(EXIT_SYNTAX);
        }
      }
    }
    // Steps past the comma, or stays on the terminator so the loop ends.
    p = *end ? end + 1 : end;
  }
}

void set_info_words(const char* words, int prio) {
  set_levels_from_words(info_categories, levels.info, levels.info_priority, words, prio);
}

void set_debug_words(const char* words, int prio) {
  set_levels_from_words(debug_categories, levels.debug, levels.debug_priority, words, prio);
}

void levels_for_verbosity(int verbose) {
  // A negative verbosity runs no rung, so nothing changes.
  if (verbose > MAX_LADDER_VERBOSITY) verbose = MAX_LADDER_VERBOSITY;
  for (int v = 0; v <= verbose; v++) {
    set_info_words(info_categories.ladder[v], LEVEL_PRIORITY_IMPLIED);
    set_debug_words(debug_categories.ladder[v], LEVEL_PRIORITY_IMPLIED);
  }
}

// The limits are built in fresh zeroed arrays by replaying the same ladders, so nothing the
// ladders mention is granted above 0. A level already at or below its limit, including a negative
// one, is left as is. Priorities are never touched.
void cap_levels_for_verbosity(int verbose) {
  if (verbose > MAX_LADDER_VERBOSITY) return;
  signed char info_limit[COUNT_INFO] = {};
  signed char debug_limit[COUNT_DEBUG] = {};
  unsigned char info_prio[COUNT_INFO] = {};
  unsigned char debug_prio[COUNT_DEBUG] = {};
  for (int v = 0; v <= verbose; v++) {
    set_levels_from_words(info_categories, info_limit, info_prio, info_categories.ladder[v],
                          LEVEL_PRIORITY_IMPLIED);
    set_levels_from_words(debug_categories, debug_limit, debug_prio,
                          debug_categories.ladder[v], LEVEL_PRIORITY_IMPLIED);
  }
  for (int i = 0; i < COUNT_INFO; i++)
    if (levels.info[i] > info_limit[i]) levels.info[i] = info_limit[i];
  for (int i = 0; i < COUNT_DEBUG; i++)
    if (levels.debug[i] > debug_limit[i]) levels.debug[i] = debug_limit[i];
}

// A level of 0 stays 0. Applying this twice restores every level.
void negate_output_levels() {
  for (auto& l : levels.info) l = (signed char)-l;
  for (auto& l : levels.debug) l = (signed char)-l;
}

void check_category_table(const category_table& table) {
  if (table.count != table.expected_count) {
    msg_printf(LC_ERROR, "korvo: internal error: %s is wrong! (%d != %d)\n", table.count_name,
               table.count, table.expected_count);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  for (int i = 0; i < table.count; i++) {
    if (table.items[i].position != i) {
      msg_printf(LC_ERROR, "korvo: internal error on %s%s: %d != %d\n", table.prefix,
                 table.items[i].name, table.items[i].position, i);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
  }
}

std::string describe_levels(const category_table& table, const signed char* level,
                            const unsigned char* priority, int where) {
  check_category_table(table);
  // When every category of this side was set explicitly, the most common level
  // can be named once as a prefix.
  int counts[MAX_OUTPUT_LEVEL + 1] = {};
  bool all_set = true;
  int side_count = 0;
  for (int i = 0; i < table.count; i++) {
    // Only categories whose where-mask meets the requested side take part. For example,
    // WHERE_SENDER selects MISC, MOUNT, NAME, REMOVE and SYMSAFE.
    if (!(table.items[i].where & where)) continue;
    side_count++;
    // One category left at the implied priority rules out the prefix form, because "ALL" or "NONE"
    // would then also set that category on the far side.
    if (priority[i] == LEVEL_PRIORITY_IMPLIED) all_set = false;
    if (level[i] >= 0 && level[i] <= MAX_OUTPUT_LEVEL) counts[level[i]]++;
  }
  int common = -1;
  if (all_set && side_count) {
    int best = 0;
    for (int l = 0; l <= MAX_OUTPUT_LEVEL; l++)
      if (counts[l] > best) best = counts[l], common = l;
    // Fewer than five matches at the most common level is not worth a prefix, so every category is
    // listed. With WHERE_CLIENT only FLIST, PROGRESS and STATS qualify, and they are listed one by
    // one.
    if (best < 5) common = -1;
  }
  std::string out;
  if (common == 0)
    out = "NONE";
  else if (common == 1)
    out = "ALL";
  else if (common > 1)
    out = "ALL" + std::to_string(common);
  for (int i = 0; i < table.count; i++) {
    if (!(table.items[i].where & where)) continue;
    // Implied settings and never-touched entries are not described. The help therefore parses at
    // the help priority so its entries are not skipped here.
    if (priority[i] == LEVEL_PRIORITY_IMPLIED) continue;
    if (common >= 0 && level[i] == common) continue;
    if (!out.empty()) out += ',';
    out += table.items[i].name;
    // Level 1 is written without a digit, as in "ALL" or "NAME". Other levels carry their number,
    // as in "DEL0".
    if (level[i] != 1) out += std::to_string((int)level[i]);
  }
  return out;
}

std::string make_remote_info_option(bool this_side_sends) {
  // The mask names the far side. A client that sends targets the server as receiver, so DEL (8)
  // and STATS (3) qualify, but REMOVE (4) and PROGRESS (1) do not.
  int where = (role.am_server ? WHERE_CLIENT : WHERE_SERVER) |
              (this_side_sends ? WHERE_RECEIVER : WHERE_SENDER);
  std::string words = describe_levels(info_categories, levels.info, levels.info_priority, where);
  return words.empty() ? words : "--info=" + words;
}

void show_category_help(const category_table& table) {
  check_category_table(table);
  std::FILE* f = stdout;
  std::fprintf(f, "Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences.\n");
  std::fprintf(f, "\n");
  for (int i = 0; i < table.count; i++)
    std::fprintf(f, "%-10s %s\n", table.items[i].name, table.items[i].help);
  std::fprintf(f, "\n");
  char line[80];
  // snprintf truncates to the 80-byte buffer if the option name were long.
  std::snprintf(line, sizeof line, "Set all %s options (e.g. all%d)", table.option,
                MAX_OUTPUT_LEVEL);
  std::fprintf(f, "%-10s %s\n", "ALL", line);
  std::snprintf(line, sizeof line, "Silence all %s options (same as all0)", table.option);
  std::fprintf(f, "%-10s %s\n", "NONE", line);
  std::fprintf(f, "%-10s %s\n", "HELP", "Output this help message");
  std::fprintf(f, "\n");
  std::fprintf(f, "Options added at each level of verbosity:\n");
  for (int v = 0; v <= MAX_LADDER_VERBOSITY; v++) {
    // Rungs with no words, such as info verbosities 3 to 5, print no line.
    if (!*table.ladder[v]) continue;
    // These arrays have the debug table's length and are shared by both tables, so the info table
    // fits as long as COUNT_INFO is no larger.
    signed char lev[COUNT_DEBUG] = {};
    unsigned char prio[COUNT_DEBUG] = {};
    set_levels_from_words(table, lev, prio, table.ladder[v], LEVEL_PRIORITY_HELP);
    std::fprintf(f, "%d) %s\n", v, describe_levels(table, lev, prio, WHERE_ALL).c_str());
  }
  std::fflush(f);
}
