// Filter rules: parsing, rule files, per-directory rule files, the CVS ignore
// list, implied includes and first-match evaluation of names.
#include "src/filter/exclude.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "src/filter/wildmatch.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/paths.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"
#include "src/util/totals_state.h"

// Default ignore patterns, parsed word-split by load_cvs_ignores. Entries ending in "/" become
// directory-only rules.
const char CVS_DEFAULT_IGNORES[] =
    "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* "
    "*$ *.old *.bak *.BAK *.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln "
    "core .svn/ .git/ .hg/ .bzr/";

// Space or one of the control characters tab through carriage return.
static bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---- describing rules ----------------------------------------------------------

// "NAME line N" for the line of the rule file being read.
static std::string current_origin() {
  return filters.file_source + " line " + std::to_string(filters.file_line);
}

// How a rule text appears in messages: the text of a rule read from a file is
// never shown, only where it came from.
static std::string shown_text(const std::string& text, bool from_file) {
  // Text read from a file shows only where it came from. Once that file has been closed (depth 0),
  // even the location is unknown.
  if (!from_file) return text;
  if (filters.file_depth > 0) return "<rule from " + current_origin() + ">";
  return "<rule from a file read earlier>";
}

[[noreturn]] static void rule_error(const char* what, const char* text, bool from_file) {
  // Reports the rule, hidden when it came from a file, and ends the process with EXIT_SYNTAX.
  msg_printf(LC_ERROR, "%s: %s\n", what, shown_text(text, from_file).c_str());
  exit_cleanup(EXIT_SYNTAX);
}

// ---- rule records ----------------------------------------------------------------

static rule_rec* new_rule(uint32_t rflags) {
  // Zero-filled, so the pattern, next pointer and union start null and free_rule works on a rule
  // not yet stored.
  rule_rec* r = new_array0(rule_rec, 1);
  r->rflags = rflags;
  return r;
}

static char* copy_text(const char* s, size_t len) {
  char* p = new_array(char, len + 1);
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

static void free_rule_chain(rule_rec* r);

// Takes a dir-merge rule out of the table of active ones.
static void retire_dir_merge(rule_rec* r) {
  // The slot is set to null rather than removed, so the other rules keep their indexes; those are
  // the mergelist numbers, and enter_dir_rules saves lists by index. Trailing empty slots are then
  // trimmed: retiring B from [A, null, B] leaves a count of 1.
  for (int i = 0; i < filters.dir_merge_count; i++) {
    if (filters.dir_merge_rules[i] != r) continue;
    if (debug_gte(DEBUG_FILTER, 2))
      msg_printf(LC_INFO, "[%s] deactivating mergelist #%d%s\n", role_name(), i,
                 r->u.dir_merge_list->debug_suffix);
    filters.dir_merge_rules[i] = nullptr;
    break;
  }
  while (filters.dir_merge_count && !filters.dir_merge_rules[filters.dir_merge_count - 1])
    filters.dir_merge_count--;
}

static void free_rule(rule_rec* r) {
  // A dir-merge rule owns its list: the rule is retired from the active table, then the list's
  // rules, its debug suffix when owned, and its origin are freed.
  if ((r->rflags & RULE_DIR_MERGE) && r->u.dir_merge_list) {
    rule_list* lp = r->u.dir_merge_list;
    retire_dir_merge(r);
    free_rule_chain(lp->head);
    if (lp->owns_suffix) std::free((void*)lp->debug_suffix);
    std::free(lp->origin);
    std::free(lp);
  }
  std::free(r->pattern);
  std::free(r);
}

static void free_rule_chain(rule_rec* r) {
  while (r) {
    rule_rec* next = r->next;
    free_rule(r);
    r = next;
  }
}

// Frees the list's own rules; the inherited ones become its whole content.
static void drop_own_rules(rule_list* list) {
  if (!list->tail) return;
  // A list's own rules run from head to tail, and tail->next continues into rules shared from the
  // directory above. Cutting after the tail frees only the own rules; with no tail there are none,
  // and nothing changes.
  rule_rec* inherited = list->tail->next;
  list->tail->next = nullptr;
  free_rule_chain(list->head);
  list->head = inherited;
  list->tail = nullptr;
}

void clear_rule_list(rule_list* list) {
  // After freeing the own rules, it also forgets the inherited ones without freeing them, since an
  // outer level still holds them.
  drop_own_rules(list);
  list->head = nullptr;
  list->tail = nullptr;
}

// After the tail: at the end normally, at the front right after the tail was
// reset for a new directory.
static void insert_rule(rule_list* list, rule_rec* r) {
  // A null tail marks a fresh directory level. The first new rule goes in front of the inherited
  // rules, and later ones follow it. For inherited [P1, P2]: inserting A gives [A, P1, P2], then B
  // gives [A, B, P1, P2].
  if (!list->tail) {
    r->next = list->head;
    list->head = r;
  } else {
    r->next = list->tail->next;
    list->tail->next = r;
  }
  list->tail = r;
}

// ---- prefixes --------------------------------------------------------------------

const char* rule_prefix_text(const rule_rec* r, const char* pat, bool for_wire, size_t* len) {
  // Builds the prefix in a static buffer that each call overwrites. It returns null when the rule
  // cannot be expressed for the peer.
  static char buf[16];
  char* op = buf;
  uint32_t f = r->rflags;
  bool old_peer = for_wire && proto.negotiated_protocol < 29;
  // legal is the longest prefix allowed. A peer below protocol 29 takes only one kind character,
  // so any further modifier makes the rule inexpressible.
  int legal = old_peer ? 1 : (int)sizeof buf - 2;

  if (f & RULE_DIR_MERGE) {
    if (old_peer) return nullptr;
    *op++ = ':';
  } else if (f & RULE_INCLUDE) {
    *op++ = '+';
  } else if (!old_peer || ((pat[0] == '-' || pat[0] == '+') && pat[1] == ' ')) {
    *op++ = '-';
  } else {
    // A legal length of 0 means no trailing space is written, and any modifier pushes the length
    // past 0 and gives null.
    legal = 0;  // a bare pattern is an exclude for an old peer
  }
  if (f & RULE_ANCHORED) *op++ = '/';
  if (f & RULE_NEGATE) *op++ = '!';
  if (f & RULE_CVS) {
    *op++ = 'C';
  } else {
    if (f & RULE_NO_INHERIT) *op++ = 'n';
    if (f & RULE_WORD_SPLIT) *op++ = 'w';
    // The no-prefix flag repeats the rule's kind: '+' for includes, '-' for excludes.
    if (f & RULE_NO_PREFIXES) *op++ = f & RULE_INCLUDE ? '+' : '-';
  }
  if (f & RULE_EXCLUDE_SELF) *op++ = 'e';
  if (f & RULE_XATTR) *op++ = 'x';
  // Side modifiers reach only peers at protocol 29 or above. 'r' is also sent to older peers when
  // the sender is deleting excluded files.
  if ((f & RULE_SENDER) && (!for_wire || proto.negotiated_protocol >= 29)) *op++ = 's';
  if ((f & RULE_RECEIVER) &&
      (!for_wire || proto.negotiated_protocol >= 29 || (settings.delete_excluded && role.am_sender)))
    *op++ = 'r';
  if (f & RULE_PERISHABLE) {
    // Perishable rules need protocol 30 on the wire. For an older peer the sender drops the rule
    // (null), while the receiver sends it without 'p'.
    if (!for_wire || proto.negotiated_protocol >= 30)
      *op++ = 'p';
    else if (role.am_sender)
      return nullptr;
  }
  // For example an anchored include for an old peer gives "+/", length 2, over the legal 1, so
  // null.
  if (op - buf > legal) return nullptr;
  if (legal) *op++ = ' ';
  *op = '\0';
  if (len) *len = (size_t)(op - buf);
  return buf;
}

// ---- parsing one rule ------------------------------------------------------------

struct rule_name_row {
  const char* word;
  char ch;
  uint32_t rflags;
  bool sides_allowed;  // "s" and "r" may follow
  bool names_side;     // hide/show/protect/risk: no "C"
};

// The first letters of the words all differ, which find_rule_name relies on when it gives up on
// the first row whose word starts the same.
static const rule_name_row rule_names[] = {
    {"clear", '!', RULE_CLEAR, false, false},
    {"exclude", '-', 0, true, false},
    {"include", '+', RULE_INCLUDE, true, false},
    {"merge", '.', RULE_MERGE, true, false},
    {"dir-merge", ':', RULE_MERGE | RULE_DIR_MERGE | RULE_SETUP_PENDING, false, false},
    {"hide", 'H', RULE_SENDER, false, true},
    {"show", 'S', RULE_SENDER | RULE_INCLUDE, false, true},
    {"protect", 'P', RULE_RECEIVER, false, true},
    {"risk", 'R', RULE_RECEIVER | RULE_INCLUDE, false, true},
};

struct parsed_rule {
  rule_rec* rule;
  const char* pattern;  // not NUL-terminated
  size_t len;
};

// Finds the rule's name at s. *name_end is just after the name (and after a
// "," that introduces modifiers); *mods tells whether modifiers may follow.
static const rule_name_row* find_rule_name(const char* s, const char** name_end, bool* mods) {
  for (const rule_name_row& row : rule_names) {
    if (*s == row.ch) {
      *mods = true;
      *name_end = s[1] == ',' ? s + 2 : s + 1;
      return &row;
    }
    if (*s != row.word[0]) continue;
    size_t n = std::strlen(row.word);
    if (std::strncmp(s, row.word, n) != 0) return nullptr;
    char c = s[n];
    *mods = c == ',';
    *name_end = s + n + (c == ',' ? 1 : 0);
    if (c == ',' || c == '_' || !c || is_white((unsigned char)c)) return &row;
    return nullptr;
  }
  return nullptr;
}

// Returns false at the end of the text. Otherwise it fills out with a new rule and a pattern
// pointing into the text, and advances *textp past the pattern. With word splitting, white space
// before the rule is skipped and the pattern ends at white space.
static bool parse_one_rule(const char** textp, uint32_t tmpl, int pf, parsed_rule* out) {
  bool split = tmpl & RULE_WORD_SPLIT;
  const char* s = *textp;
  if (split)
    while (is_white((unsigned char)*s)) s++;
  *textp = s;
  if (!*s) return false;

  const char* start = s;
  bool from_file = filters.file_depth > 0;
  // Only the template flags that every rule of a merge file inherits are kept.
  uint32_t fl = tmpl & RULE_FROM_TEMPLATE;
  if (from_file) fl |= RULE_FROM_FILE;
  bool bare_form = false;  // no-prefix and old-prefix forms

  if (tmpl & RULE_NO_PREFIXES) {
    bare_form = true;
    // In a no-prefix CVS list, "!" clears the list, but only when it stands alone, as checked
    // below.
    if (*s == '!' && (tmpl & RULE_CVS)) fl |= RULE_CLEAR;  // only if alone, below
  } else if (pf & PF_OLD_PREFIXES) {
    bare_form = true;
    if ((s[0] == '-' || s[0] == '+') && s[1] == ' ') {
      if (s[0] == '+')
        fl |= RULE_INCLUDE;
      else
        fl &= ~RULE_INCLUDE;
      s += 2;
    } else if (*s == '!') {
      fl |= RULE_CLEAR;
    }
  } else {
    const char* p;
    bool mods;
    const rule_name_row* row = find_rule_name(s, &p, &mods);
    if (!row) rule_error("Unknown filter rule", start, from_file);
    fl |= row->rflags;
    // Any dir-merge rule sets trust_sender_filter, which makes check_announced_name stop rejecting
    // sender names that the rules exclude.
    if (row->ch == ':') filters.trust_sender_filter = 1;
    bool clear = row->ch == '!';
    if (mods && !clear) {
      for (; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == ' ' || c == '_' || (split && is_white(c))) break;
        bool ok = true;
        switch (c) {
          case '/':
            fl |= RULE_ANCHORED;
            break;
          case '!':
            // Merge rules cannot be negated; the flag is set anyway, but ok being false ends
            // parsing with an error.
            ok = !(fl & RULE_MERGE);
            fl |= RULE_NEGATE;
            break;
          case 'C':
            ok = !(fl & RULE_NO_PREFIXES) && !row->names_side;
            // 'C' implies no prefixes, no inheritance and word splitting. It is refused after '+'
            // or '-' and on hide, show, protect and risk.
            fl |= RULE_CVS | RULE_NO_PREFIXES | RULE_NO_INHERIT | RULE_WORD_SPLIT;
            break;
          case 'e':
            ok = fl & RULE_MERGE;
            fl |= RULE_EXCLUDE_SELF;
            break;
          case 'n':
            ok = fl & RULE_MERGE;
            fl |= RULE_NO_INHERIT;
            break;
          case 'w':
            ok = fl & RULE_MERGE;
            fl |= RULE_WORD_SPLIT;
            break;
          case '+':
          case '-':
            ok = (fl & RULE_MERGE) && !(fl & RULE_NO_PREFIXES);
            fl |= RULE_NO_PREFIXES | (c == '+' ? RULE_INCLUDE : 0);
            break;
          case 's':
            ok = row->sides_allowed;
            fl |= RULE_SENDER;
            break;
          case 'r':
            ok = row->sides_allowed;
            fl |= RULE_RECEIVER;
            break;
          case 'p':
            fl |= RULE_PERISHABLE;
            break;
          case 'x':
            fl |= RULE_XATTR;
            filters.saw_xattr_rule = 1;
            break;
          default:
            ok = false;
            break;
        }
        if (!ok) {
          char where[64] = "";
          if (!from_file)
            std::snprintf(where, sizeof where, " '%c' at position %d", c, (int)(p - start));
          msg_printf(LC_ERROR, "invalid modifier%s in filter rule: %s\n", where,
                     shown_text(start, from_file).c_str());
          exit_cleanup(EXIT_SYNTAX);
        }
      }
    }
    // One separator before the pattern. The modifiers stopped at one; a clear
    // rule has none, and with word splitting its token ends at white space.
    if (*p) {
      // A non-clear rule's modifier loop stopped on a separator, which is skipped. A clear rule
      // skips only "_", or a space when not word splitting, so that "! foo" with splitting leaves
      // " foo" as the next token.
      unsigned char c = (unsigned char)*p;
      if (!clear)
        p++;
      else if (c == '_' || (c == ' ' && !split))
        p++;
    }
    s = p;
  }

  if (tmpl & RULE_SIDES) {
    // A merge file given "s" or "r" passes that side to every rule it holds; a rule inside that
    // names a side itself is a syntax error.
    if (fl & RULE_SIDES)
      rule_error("specified-side merge file contains specified-side filter", start, from_file);
    fl |= tmpl & RULE_SIDES;
  }

  size_t len;
  if (split) {
    const char* e = s;
    while (*e && !is_white((unsigned char)*e)) e++;
    len = (size_t)(e - s);
  } else {
    len = std::strlen(s);
  }

  if (fl & RULE_CLEAR) {
    if (!bare_form && len) rule_error("'!' rule has trailing characters", start, from_file);
    // In bare forms the "!" stays in the pattern: "!" alone has length 1 and clears, while "!foo"
    // (length 4) becomes an ordinary pattern.
    if (len > 1) fl &= ~RULE_CLEAR;  // "!foo" in a bare form is a pattern
  } else if (!len && !(fl & RULE_CVS)) {
    rule_error("unexpected end of filter rule", start, from_file);
  }

  // With delete_excluded, a plain include or exclude with no side applies on the sending side
  // only.
  if (settings.delete_excluded && !(fl & (RULE_SIDES | RULE_MERGE | RULE_CLEAR)))
    fl |= RULE_SENDER;

  out->rule = new_rule(fl);
  out->pattern = s;
  out->len = len;
  *textp = s + len;
  return true;
}

// ---- merge-file names --------------------------------------------------------------

static bool resolve_name(const char* name, size_t len, size_t prefix_skip, char* out, bool secret) {
  std::string nm(name, len);
  if (!filters.parent_scan_running && nm.find('/') == std::string::npos) {
    if (nm.size() >= MAXPATHLEN) return false;
    std::memcpy(out, nm.c_str(), nm.size() + 1);
    return true;
  }
  char buf[MAXPATHLEN];
  if (paths.sanitize_paths) {
    if (!confine_path(buf, nm.c_str(), prefix_skip ? "/" : nullptr, filters.dir_base_depth,
                      false)) {
      msg_printf(LC_ERROR, "merge-file name overflows: %s\n", shown_text(nm, secret).c_str());
      return false;
    }
  } else {
    if (nm.size() >= MAXPATHLEN) {
      msg_printf(LC_ERROR, "merge-file name overflows: %s\n", shown_text(nm, secret).c_str());
      return false;
    }
    std::memcpy(buf, nm.c_str(), nm.size() + 1);
    tidy_path(buf, TIDY_COLLAPSE_DOTDOT);
  }
  std::string fn = buf;
  if (fn[0] != '/') {
    // prefix_skip can exceed the directory length, for example at the module root itself, so it is
    // capped.
    if (prefix_skip > filters.dir_base_len) prefix_skip = filters.dir_base_len;
    std::string joined(filters.dir_base + prefix_skip, filters.dir_base_len - prefix_skip);
    joined += fn;
    if (joined.size() >= MAXPATHLEN) {
      msg_printf(LC_ERROR, "merge-file name overflows: %s\n", shown_text(fn, secret).c_str());
      return false;
    }
    std::memcpy(buf, joined.c_str(), joined.size() + 1);
    tidy_path(buf, TIDY_COLLAPSE_DOTDOT);
  }
  std::strcpy(out, buf);
  return true;
}

bool resolve_merge_name(const char* name, size_t len, size_t prefix_skip, char* out) {
  return resolve_name(name, len, prefix_skip, out, false);
}

// ---- rule files ----------------------------------------------------------------

// Reads a rule file. secret_origin is where the rule naming the file was
// read when that rule came from a file (the name is then not shown), or null.
static void read_rules_from(rule_list* list, const char* path, uint32_t tmpl, int pf,
                            const char* secret_origin) {
  // A null or empty path reads nothing.
  if (!path || !*path) return;
  std::string shown = secret_origin ? "<rule from " + std::string(secret_origin) + ">" : path;

  if (filters.file_depth >= RULE_FILE_DEPTH_LIMIT) {
    std::string where = filters.file_depth > 0 ? current_origin() : shown;
    msg_printf(LC_ERROR, "[%s] merge-file include depth limit (%d) exceeded at %s\n", role_name(),
               RULE_FILE_DEPTH_LIMIT, where.c_str());
    if (pf & PF_FATAL_ERRORS) exit_cleanup(EXIT_FILE_IO);
    return;
  }

  // "-" reads standard input, except in a server.
  bool from_stdin = path[0] == '-' && !path[1] && !role.am_server;
  // When a daemon has module rules, a rule file whose cleaned path they exclude, or a path too
  // long to clean, is skipped silently, as if absent.
  if (!from_stdin && filters.module_rules.head && list != &filters.module_rules) {
    char clean[MAXPATHLEN];
    if (std::strlen(path) < MAXPATHLEN) {
      std::strcpy(clean, path);
      tidy_path(clean, TIDY_COLLAPSE_DOTDOT);
    }
    if (std::strlen(path) >= MAXPATHLEN ||
        match_rule_list(&filters.module_rules, LC_LOG, clean, IS_FILE_NAME) < 0) {
      if (debug_gte(DEBUG_FILTER, 2))
        msg_printf(LC_INFO, "[%s] parse_filter_file(%s)%s\n", role_name(), shown.c_str(),
                   " hidden by daemon filter");
      return;
    }
  }

  int fd;
  sys::file_stat st;
  if (from_stdin) {
    fd = 0;
  } else if (paths.module_name && sys::stat(path, &st) == 0 && !sys::is_reg(st.mode)) {
    // Inside a module a rule file named by the client must be a plain file:
    // a device or a pipe would stall the connection.
    errno = EINVAL;
    fd = -1;
  } else {
    fd = sys::open(path, sys::OPEN_READ);
  }
  // Saved before the debug message, which could change errno before it is reported.
  int open_errno = errno;
  if (debug_gte(DEBUG_FILTER, 2))
    msg_printf(LC_INFO, "[%s] parse_filter_file(%s,%x,%x)%s\n", role_name(), shown.c_str(), tmpl,
               pf, fd < 0 ? " [not found]" : "");
  if (fd < 0) {
    if (pf & PF_FATAL_ERRORS) {
      const char* kind = tmpl & RULE_INCLUDE ? "in" : "ex";
      if (secret_origin)
        msg_printf(LC_ERROR, "failed to open %sclude file %s\n", kind, shown.c_str());
      else
        msg_oserror(LC_ERROR, open_errno, "failed to open %sclude file %s", kind, path);
      exit_cleanup(EXIT_FILE_IO);
    }
    return;
  }

  std::string saved_source = filters.file_source;
  int saved_line = filters.file_line;
  // Rules parsed from this file report it and their line; a file named by another file is shown
  // only as "named at" that location.
  filters.file_source = secret_origin ? "a file named at " + std::string(secret_origin) : path;
  filters.file_line = 1;
  filters.file_depth++;

  bool split = tmpl & RULE_WORD_SPLIT;
  char line[RULE_LINE_MAX];
  size_t n = 0;
  bool overflow = false;
  bool prev_cr = false;
  char chunk[8192];
  for (;;) {
    sys::ssize got = sys::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    bool at_end = got <= 0;
    // At the end of the input the loop runs once more with ch -1, so a last line without a
    // terminator is still parsed.
    for (sys::ssize i = 0; i <= (at_end ? 0 : got - 1); i++) {
      int ch = at_end ? -1 : (unsigned char)chunk[i];
      // Lines end at NUL with eol_nulls, else at CR or LF. With word splitting, white space also
      // ends a token.
      bool line_end = ch >= 0 && (settings.eol_nulls ? ch == 0 : (ch == '\n' || ch == '\r'));
      bool token_end = ch < 0 || line_end || (split && is_white(ch));
      if (!token_end) {
        // A line keeps at most RULE_LINE_MAX - 2 characters. The rest is dropped, and the whole
        // line is then reported and discarded.
        if (n < RULE_LINE_MAX - 2)
          line[n++] = (char)ch;
        else
          overflow = true;
        prev_cr = false;
        continue;
      }
      // In a CR LF pair the LF is skipped, so it neither ends a second empty line nor counts the
      // line twice.
      if (ch == '\n' && prev_cr && !settings.eol_nulls) {
        prev_cr = false;  // the LF of a CR LF pair
        continue;
      }
      line[n] = '\0';
      if (overflow) {
        msg_printf(LC_ERROR, "discarding over-long filter: %s\n",
                   shown_text(line, true).c_str());
      } else if (n && (split || (line[0] != '#' && line[0] != ';'))) {
        parse_rule_text(list, line, tmpl, pf);
      }
      n = 0;
      overflow = false;
      if (line_end) filters.file_line++;
      prev_cr = ch == '\r';
    }
    if (at_end) break;
  }
  if (!from_stdin) sys::close(fd);

  filters.file_depth--;
  filters.file_source = saved_source;
  filters.file_line = saved_line;
}

void read_rule_file(rule_list* list, const char* path, uint32_t tmpl, int pf) {
  std::string origin;
  // The origin is copied into a local string that lives until the read has finished.
  if (filters.file_depth > 0) origin = current_origin();
  read_rules_from(list, path, tmpl, pf, filters.file_depth > 0 ? origin.c_str() : nullptr);
}

// ---- parsing rule texts ---------------------------------------------------------

void parse_rule_text(rule_list* list, const char* text, uint32_t tmpl, int pf) {
  // Parses every rule in text in turn, dealing with clears, merges and dir-merges here and storing
  // the rest through append_rule.
  if (!text) return;
  for (;;) {
    parsed_rule pr;
    if (!parse_one_rule(&text, tmpl, pf, &pr)) break;
    rule_rec* rule = pr.rule;
    uint32_t fl = rule->rflags;
    bool from_file = fl & RULE_FROM_FILE;

    // A pattern too long for a path is reported and dropped, and parsing continues with the next
    // rule.
    if (pr.len >= MAXPATHLEN) {
      msg_printf(LC_ERROR, "discarding over-long filter: %s\n",
                 shown_text(std::string(pr.pattern, pr.len), from_file).c_str());
      free_rule(rule);
      continue;
    }
    if (fl & RULE_CLEAR) {
      if (debug_gte(DEBUG_FILTER, 2))
        msg_printf(LC_INFO, "[%s] clearing filter list%s\n", role_name(), list->debug_suffix);
      // "!" empties the list at once. The clear rule itself is never stored.
      clear_rule_list(list);
      free_rule(rule);
      continue;
    }
    if (fl & RULE_MERGE) {
      const char* pat = pr.pattern;
      size_t len = pr.len;
      if (!len) {
        // An empty merge name means ".cvsignore" (10 characters).
        pat = ".cvsignore";
        len = 10;
      }
      if (fl & RULE_EXCLUDE_SELF) {
        // ":e sub/.rules" first stores an exclude of ".rules", the part after the last "/",
        // carrying only the file-origin flag. So it sits ahead of the merge rule in the list.
        const char* base = pat + len;
        while (base > pat && base[-1] != '/') base--;
        append_rule(list, base, (size_t)(pat + len - base), new_rule(fl & RULE_FROM_FILE), 0);
        rule->rflags &= ~RULE_EXCLUDE_SELF;
      }
      char name[MAXPATHLEN];
      if (fl & RULE_DIR_MERGE) {
        if (filters.parent_scan_running) {
          // During a parent scan, a nested dir-merge name is resolved against the directory being
          // scanned, skipping the module prefix.
          if (resolve_name(pat, len, paths.module_dirlen, name, from_file))
            append_rule(list, name, std::strlen(name), rule, 0);
          else
            free_rule(rule);
        } else {
          // Otherwise the bare name is stored, and append_rule registers the rule as an active
          // dir-merge.
          append_rule(list, pat, len, rule, pf);
        }
        continue;
      }
      // A plain merge is read at once, with its own flags as the template and open errors fatal.
      // The merge rule itself is then freed.
      if (resolve_name(pat, len, 0, name, from_file)) {
        std::string origin;
        if (from_file) origin = current_origin();
        read_rules_from(list, name, rule->rflags, PF_FATAL_ERRORS,
                        from_file ? origin.c_str() : nullptr);
      }
      free_rule(rule);
      continue;
    }
    append_rule(list, pr.pattern, pr.len, rule, pf);
    // A CVS rule loads the ignore list the first time; its rules are searched in place of this
    // rule.
    if ((fl & RULE_CVS) && !(fl & RULE_MERGE)) load_cvs_ignores(fl);
  }
}

// ---- storing a rule ------------------------------------------------------------

void append_rule(rule_list* list, const char* pat, size_t len, rule_rec* rule, int pf) {
  // Takes ownership of rule: it is either stored in list or freed here.
  bool from_file = rule->rflags & RULE_FROM_FILE;
  bool trailing_white = len && (pat[len - 1] == ' ' || pat[len - 1] == '\t');
  if (from_file) {
    if (debug_gte(DEBUG_FILTER, 2))
      msg_printf(LC_INFO, "[%s] add_rule(%s)%s\n", role_name(), shown_text("", true).c_str(),
                 list->debug_suffix);
  } else if (debug_gte(DEBUG_FILTER, 2) || (trailing_white && debug_gte(DEBUG_FILTER, 1))) {
    std::string p(pat, len);
    const char* prefix = rule_prefix_text(rule, p.c_str(), false, nullptr);
    msg_printf(LC_INFO, "[%s] add_rule(%s%s)%s%s\n", role_name(), prefix ? prefix : "",
               p.c_str(), list->debug_suffix,
               trailing_white ? " -- CAUTION: trailing whitespace!" : "");
  }

  // Rules read for filtering now that belong to the other side are dropped.
  if ((pf & (PF_ANCHORED_TO_ABS | PF_ABS_IF_SLASH)) &&
      (rule->rflags & RULE_SIDES) == (role.am_sender ? RULE_RECEIVER : RULE_SENDER)) {
    free_rule(rule);
    return;
  }

  // A trailing "/" makes the rule match directories only. "/" alone keeps its slash.
  if (len > 1 && pat[len - 1] == '/') {
    len--;
    rule->rflags |= RULE_DIR_ONLY;
  }
  int slashes = 0;
  for (size_t i = 0; i < len; i++)
    if (pat[i] == '/') slashes++;

  // A leading "/" in a per-directory file means that directory.
  size_t pre_len = 0;
  // A leading "/" in a per-directory file, or any "/" in a module rule, anchors the pattern. A
  // leading "/" is prefixed with the directory below the module. For example dir_base "/m/sub/"
  // with module_dirlen 2 gives pre_len 4, and "/anchored" becomes "/sub/anchored".
  if (!(rule->rflags & (RULE_ANCHORED | RULE_MERGE)) &&
      (((pf & (PF_ANCHORED_TO_ABS | PF_ABS_IF_SLASH)) && len && *pat == '/') ||
       ((pf & PF_ABS_IF_SLASH) && slashes))) {
    rule->rflags |= RULE_ANCHORED;
    if (*pat == '/' && filters.dir_base_len > paths.module_dirlen + 1)
      pre_len = filters.dir_base_len - paths.module_dirlen - 1;
  }
  const char* suffix = "";
  if ((pf & PF_DIR_TO_TSTAR) && (rule->rflags & (RULE_DIR_ONLY | RULE_INCLUDE)) == RULE_DIR_ONLY) {
    rule->rflags &= ~RULE_DIR_ONLY;
    suffix = "/***";
    slashes++;
  }
  size_t suf_len = std::strlen(suffix);
  size_t total = pre_len + len + suf_len;
  char* p = new_array(char, total + 1);
  std::memcpy(p, filters.dir_base + paths.module_dirlen, pre_len);
  // Slashes in the directory prefix count too, since they are part of the pattern.
  for (size_t i = 0; i < pre_len; i++)
    if (p[i] == '/') slashes++;
  std::memcpy(p + pre_len, pat, len);
  std::memcpy(p + pre_len + len, suffix, suf_len + 1);
  rule->pattern = p;

  // The wildcard flags choose the matcher later: "**" anywhere, "**" at the start, and "***" at
  // the end.
  if (std::strpbrk(p, "*[?")) {
    rule->rflags |= RULE_HAS_WILD;
    const char* ds = std::strstr(p, "**");
    if (ds) {
      rule->rflags |= RULE_HAS_DSTAR;
      if (ds == p) rule->rflags |= RULE_DSTAR_FIRST;
      if (total >= 3 && std::strcmp(p + total - 3, "***") == 0) rule->rflags |= RULE_TSTAR_LAST;
    }
  }

  // A dir-merge rule whose file name matches that of an active one is freed as a duplicate.
  // Otherwise it gets its own list and a slot in the active table, which grows by 5.
  if (rule->rflags & RULE_DIR_MERGE) {
    const char* name = std::strrchr(p, '/');
    name = name ? name + 1 : p;
    for (int i = 0; i < filters.dir_merge_count; i++) {
      rule_rec* ex = filters.dir_merge_rules[i];
      if (!ex) continue;
      const char* s = std::strrchr(ex->pattern, '/');
      s = s ? s + 1 : ex->pattern;
      if (std::strcmp(s, name) == 0) {
        free_rule(rule);
        return;
      }
    }
    rule_list* lp = new_array0(rule_list, 1);
    std::string suffix_text = " [per-dir " + shown_text(name, from_file) + "]";
    lp->debug_suffix = copy_text(suffix_text.c_str(), suffix_text.size());
    lp->owns_suffix = true;
    if (from_file) {
      std::string origin = filters.file_depth > 0 ? current_origin() : "a file read earlier";
      lp->origin = copy_text(origin.c_str(), origin.size());
    }
    rule->u.dir_merge_list = lp;
    if (filters.dir_merge_count == filters.dir_merge_size) {
      filters.dir_merge_size += 5;
      filters.dir_merge_rules =
          realloc_array(filters.dir_merge_rules, rule_rec*, (size_t)filters.dir_merge_size);
    }
    if (debug_gte(DEBUG_FILTER, 2))
      msg_printf(LC_INFO, "[%s] activating mergelist #%d%s\n", role_name(),
                 filters.dir_merge_count, lp->debug_suffix);
    filters.dir_merge_rules[filters.dir_merge_count++] = rule;
  } else {
    // slash_count shares the union with dir_merge_list, so it is set only for rules that are not
    // dir-merges.
    rule->u.slash_count = slashes;
  }
  insert_rule(list, rule);
}

// ---- CVS ignores ----------------------------------------------------------------

void load_cvs_ignores(uint32_t tmpl) {
  // Runs once until the state is reset. It parses the default list, then the .cvsignore in
  // cvs_home or HOME, then the CVSIGNORE variable, all into cvs_rules.
  if (filters.cvs_loaded) return;
  filters.cvs_loaded = true;
  // These rules are not the text of whatever file mentioned "C".
  int saved_depth = filters.file_depth;
  // Depth 0 keeps these rules from being marked as read from the file that named "C", so their
  // text can be shown.
  filters.file_depth = 0;
  // With protocol 30 or above, the default patterns are perishable.
  uint32_t perish = proto.negotiated_protocol >= 30 ? RULE_PERISHABLE : 0;
  parse_rule_text(&filters.cvs_rules, CVS_DEFAULT_IGNORES, tmpl | perish, 0);
  const char* home = filters.cvs_home ? filters.cvs_home : sys::getenv("HOME");
  if (home) {
    char path[MAXPATHLEN];
    if (join_path(path, sizeof path, home, ".cvsignore") < MAXPATHLEN)
      read_rules_from(&filters.cvs_rules, path, tmpl, 0, nullptr);
  }
  parse_rule_text(&filters.cvs_rules, sys::getenv("CVSIGNORE"), tmpl, 0);
  filters.file_depth = saved_depth;
}

// ---- command-line and module rules --------------------------------------------------

void add_rule_arg(int kind, const char* text) {
  if (!text) return;
  // Each kind of option adds to the main list. The exclude and include forms take old prefixes,
  // and the -from kinds read a file whose open errors are fatal.
  rule_list* main = &filters.main_rules;
  switch (kind) {
    case RULE_ARG_FILTER:
      parse_rule_text(main, text, 0, 0);
      break;
    case RULE_ARG_EXCLUDE:
    case RULE_ARG_INCLUDE:
      parse_rule_text(main, text, kind == RULE_ARG_INCLUDE ? RULE_INCLUDE : 0, PF_OLD_PREFIXES);
      break;
    case RULE_ARG_EXCLUDE_LINE:
    case RULE_ARG_INCLUDE_LINE:
      // One line of a list: blank lines and lines starting with '#' or ';' are skipped.
      if (!*text || *text == '#' || *text == ';') break;
      parse_rule_text(main, text, kind == RULE_ARG_INCLUDE_LINE ? RULE_INCLUDE : 0,
                      PF_OLD_PREFIXES);
      break;
    case RULE_ARG_EXCLUDE_FROM:
    case RULE_ARG_INCLUDE_FROM:
      read_rule_file(main, text, kind == RULE_ARG_INCLUDE_FROM ? RULE_INCLUDE : 0,
                     PF_FATAL_ERRORS | PF_OLD_PREFIXES);
      break;
    default:
      break;
  }
}

// A pattern in the form names are compared in, character-class names
// ("[:lower:]") left as they are.
static std::string fold_pattern(const char* pattern) {
  // Folds the plain runs of a pattern and keeps "[:class:]" names as they are. For example
  // "A[[:upper:]]B" becomes the folded "A[", then "[:upper:]", then the folded "]B".
  std::string out, plain;
  for (const char* p = pattern; *p;) {
    const char* end = p[0] == '[' && p[1] == ':' ? std::strstr(p + 2, ":]") : nullptr;
    if (!end) {
      plain += *p++;
      continue;
    }
    out += sys::name_key(plain.c_str(), false);
    plain.clear();
    out.append(p, end + 2);
    p = end + 2;
  }
  return out + sys::name_key(plain.c_str(), false);
}

void load_module_rules(const char* filter, const char* include_from, const char* include,
                       const char* exclude_from, const char* exclude) {
  // Daemon module rules, in this order: filter, include-from, include, exclude-from, exclude.
  // First match wins, so earlier sources take precedence.
  rule_list* list = &filters.module_rules;
  const int pf = PF_ABS_IF_SLASH | PF_DIR_TO_TSTAR;
  parse_rule_text(list, filter, RULE_WORD_SPLIT, pf);
  if (include_from && *include_from)
    read_rule_file(list, include_from, RULE_INCLUDE, pf | PF_OLD_PREFIXES | PF_FATAL_ERRORS);
  parse_rule_text(list, include, RULE_INCLUDE | RULE_WORD_SPLIT, pf | PF_OLD_PREFIXES);
  if (exclude_from && *exclude_from)
    read_rule_file(list, exclude_from, 0, pf | PF_OLD_PREFIXES | PF_FATAL_ERRORS);
  parse_rule_text(list, exclude, RULE_WORD_SPLIT, pf | PF_OLD_PREFIXES);
  // Where the platform folds name case, every pattern except dir-merge and CVS rules is folded to
  // match the folded names match_rule_list uses for this list.
  filters.fold_module_names = sys::names_fold_case();
  if (!filters.fold_module_names) return;
  for (rule_rec* r = list->head; r; r = r->next) {
    if (r->rflags & (RULE_DIR_MERGE | RULE_CVS)) continue;
    std::string folded = fold_pattern(r->pattern);
    std::free(r->pattern);
    r->pattern = new_array(char, folded.size() + 1);
    std::memcpy(r->pattern, folded.c_str(), folded.size() + 1);
  }
}

// ---- matching ---------------------------------------------------------------------

// dir_part: where the current directory lies below the module root, or null
// when it is the root itself (anchored rules of a daemon start there).
static bool rule_matches_name(const char* fname, const rule_rec* r, int kind,
                              const char* dir_part) {
  // A leading "/" of the name is ignored, and an empty name matches nothing.
  const char* name = fname + (*fname == '/');
  if (!*name) return false;
  // While sender names are being checked, rules marked for one side are skipped; otherwise rules
  // marked for the other side are skipped.
  uint8_t skipped = filters.checking_sender_names ? RULE_ONLY_HERE : RULE_ONLY_THERE;
  if (r->side_mark == skipped) return false;
  // Xattr rules match only xattr names, and other rules never match them.
  if (!(kind & IS_XATTR_NAME) != !(r->rflags & RULE_XATTR)) return false;

  bool hit = !(r->rflags & RULE_NEGATE);
  const char* strings[5];
  int n = 0;
  // A pattern without "/" or "**" is compared with the last component alone: "sub/a.tmp" against
  // "*.tmp" tests "a.tmp".
  if (!r->u.slash_count && !(r->rflags & RULE_HAS_DSTAR)) {
    const char* last = std::strrchr(name, '/');
    if (last) name = last + 1;
  } else if ((r->rflags & RULE_ANCHORED) && *fname != '/' && dir_part) {
    strings[n++] = dir_part;
    strings[n++] = "/";
  } else if ((r->rflags & RULE_DSTAR_FIRST) && *fname != '/') {
    strings[n++] = "/";
  }
  strings[n++] = name;
  if (kind & IS_DIR_NAME) {
    if (r->rflags & RULE_TSTAR_LAST) strings[n++] = "/";
  } else if (r->rflags & RULE_DIR_ONLY) {
    return !hit;
  }
  strings[n] = nullptr;

  const char* pattern = r->pattern;
  bool anchored = *pattern == '/';
  if (anchored) pattern++;
  int where;
  // where goes to the part matchers: one more than the slash count for an unanchored pattern with
  // slashes (for "a/b", 2), -1 when "**" appears but not at the start, else 0.
  if (!anchored && r->u.slash_count && !(r->rflags & RULE_HAS_DSTAR))
    where = r->u.slash_count + 1;
  else if (!anchored && !(r->rflags & RULE_DSTAR_FIRST) && (r->rflags & RULE_HAS_DSTAR))
    where = -1;
  else
    where = 0;

  bool matched;
  if (r->rflags & RULE_HAS_WILD) {
    matched = glob_match_parts(pattern, strings, where);
  } else if (n > 1) {
    matched = literal_match_parts(pattern, strings, where);
  } else if (anchored) {
    matched = std::strcmp(name, pattern) == 0;
  } else {
    // An unanchored literal must match whole trailing components. "b/c" matches "a/b/c" (l1 5, l2
    // 3, name[1] is '/'), but not "ab/c", where name[0] is 'a'.
    size_t l1 = std::strlen(name), l2 = std::strlen(pattern);
    matched = l2 <= l1 && std::strcmp(name + l1 - l2, pattern) == 0 &&
              (l1 == l2 || name[l1 - l2 - 1] == '/');
  }
  // A negated rule fires when its pattern does not match.
  return matched ? hit : !hit;
}

static void report_match(int code, const char* name, const rule_rec* r, int kind,
                         const char* suffix) {
  // Matches are shown at debug level 1 on the sender and generator, and at level 3 elsewhere. The
  // generator says protect or risk, others hide or show.
  int level = role.am_sender || role.am_generator ? 1 : 3;
  if (!debug_gte(DEBUG_FILTER, level)) return;
  const char* who = role_name();
  bool include = r->rflags & RULE_INCLUDE;
  const char* verb = who[0] == 'g' ? (include ? "risk" : "protect") : (include ? "show" : "hid");
  const char* what = kind & IS_XATTR_NAME ? "xattr" : kind & IS_DIR_NAME ? "directory" : "file";
  std::string pattern = r->rflags & RULE_FROM_FILE ? "<rule from a file read earlier>" : r->pattern;
  msg_printf(code, "[%s] %sing %s %s because of pattern %s%s%s\n", who, verb, what, name,
             pattern.c_str(), r->rflags & RULE_DIR_ONLY ? "/" : "", suffix);
}

static const char* module_dir_part() {
  // Null when the current directory is the module root itself.
  return paths.curr_dir_len > paths.module_dirlen + 1 ? paths.curr_dir + paths.module_dirlen + 1
                                                      : nullptr;
}

// First match wins: 1 for an include, -1 for an exclude, 0 for none. Dir-merge and CVS rules stand
// in for their lists, which are searched in place, so those rules rank where the placeholder sits.
int match_rule_list(const rule_list* list, int log_code, const char* name, int kind) {
  const char* dir_part = module_dir_part();
  std::string name_key, dir_key;
  const char* shown = name;
  if (list == &filters.module_rules && filters.fold_module_names) {
    name_key = sys::name_key(name, true);
    name = name_key.c_str();
    if (dir_part) {
      dir_key = sys::name_key(dir_part, true);
      dir_part = dir_key.c_str();
    }
  }
  for (const rule_rec* r = list->head; r; r = r->next) {
    // ignore_perishable skips perishable rules.
    if (filters.ignore_perishable && (r->rflags & RULE_PERISHABLE)) continue;
    if (r->rflags & RULE_DIR_MERGE) {
      int rc = match_rule_list(r->u.dir_merge_list, log_code, name, kind);
      if (rc) return rc;
      continue;
    }
    if (r->rflags & RULE_CVS) {
      int rc = match_rule_list(&filters.cvs_rules, log_code, name, kind);
      if (rc) return rc;
      continue;
    }
    if (rule_matches_name(name, r, kind, dir_part)) {
      report_match(log_code, shown, r, kind, list->debug_suffix);
      return r->rflags & RULE_INCLUDE ? 1 : -1;
    }
  }
  return 0;
}

bool is_filtered_out(const char* name, int kind, int level) {
  // Module rules apply at every level but FILTER_NONE, and a module exclusion of a non-xattr name
  // sets errno to ENOENT. Main rules apply only at FILTER_ALL.
  if (level == FILTER_NONE) return false;
  if (filters.module_rules.head && match_rule_list(&filters.module_rules, LC_LOG, name, kind) < 0) {
    if (!(kind & IS_XATTR_NAME)) errno = ENOENT;
    return true;
  }
  if (level != FILTER_ALL) return false;
  return filters.main_rules.head && match_rule_list(&filters.main_rules, LC_INFO, name, kind) < 0;
}

void check_announced_name(const char* name, bool is_dir) {
  // The receiver rejects a name the sender announced if its own rules exclude it, unless filters
  // are trusted. checking_sender_names makes side-marked rules skip the right way. With implied
  // rules, a name must also be positively included.
  int kind = is_dir ? IS_DIR_NAME : IS_FILE_NAME;
  bool trust = settings.skip_sender_filter_check || filters.trust_sender_filter;
  if (!trust && filters.main_rules.head) {
    filters.checking_sender_names = 1;
    int rc = match_rule_list(&filters.main_rules, LC_INFO, name, kind);
    filters.checking_sender_names = 0;
    if (rc < 0) {
      msg_printf(LC_ERROR, "ERROR: rejecting excluded file-list name: %s\n", name);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
  }
  // A replay child re-reads, from the recording, lists its parent has
  // already checked, perhaps before it has re-read the forwarded names.
  if (filters.implied_rules.head && !sys::in_replay_child() &&
      match_rule_list(&filters.implied_rules, LC_INFO, name, kind) <= 0) {
    msg_printf(LC_ERROR, "ERROR: rejecting unrequested file-list name: %s\n", name);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
}

// ---- per-directory rules -----------------------------------------------------------

static void set_dir_base_text(const std::string& dir) {
  // The text is cut to MAXPATHLEN - 1. When sanitizing, the depth counts components below the
  // module prefix, skipping "."; "/m/a/./b/" under module "/m" has depth 2.
  size_t len = dir.size() < MAXPATHLEN ? dir.size() : MAXPATHLEN - 1;
  std::memcpy(filters.dir_base, dir.data(), len);
  filters.dir_base[len] = '\0';
  filters.dir_base_len = len;
  if (paths.sanitize_paths) {
    int depth = 0;
    size_t skip = paths.module_dirlen < len ? paths.module_dirlen : len;
    const char* p = filters.dir_base + skip;
    while (*p) {
      while (*p == '/') p++;
      if (!*p) break;
      const char* e = p;
      while (*e && *e != '/') e++;
      if (!(e - p == 1 && *p == '.')) depth++;
      p = e;
    }
    filters.dir_base_depth = depth;
  }
}

// The directory made absolute from the current directory, cleaned, with a
// trailing "/".
static void set_dir_base(const char* dir, size_t len) {
  std::string s;
  // A relative directory is joined to the tracked current directory. If the joined text would be
  // too long, the directory is dropped and the current directory is used.
  if (*dir != '/') {
    change_dir(".", CD_SKIP_CHDIR);  // fills the tracked directory on first use
    s.assign(paths.curr_dir, paths.curr_dir_len);
    s += '/';
    if (s.size() + len >= MAXPATHLEN) len = 0;
  } else if (len >= MAXPATHLEN) {
    len = MAXPATHLEN - 1;
  }
  s.append(dir, len);
  std::string buf = s;
  buf.push_back('\0');
  int n = tidy_path(buf.data(), TIDY_COLLAPSE_DOTDOT | TIDY_DROP_TRAILING_DOT);
  s.assign(buf.data(), (size_t)n);
  // Every base except "/" gets a trailing "/", so a file name can be appended directly.
  if (s != "/" && s.size() + 1 < MAXPATHLEN) s += '/';
  set_dir_base_text(s);
}

// Reads a dir-merge rule's file in the parent directories of the first
// directory scanned, from the directory its name points at down.
static bool run_parent_scan(int index, rule_rec* r, rule_list* lp) {
  // Returns false, leaving the rule as it was, unless its name resolves to an absolute path.
  // Otherwise the pattern becomes the last component, and if dir_base lies under the named
  // directory, the file is read in each directory from there down to dir_base's parent. dir_base
  // itself is read afterwards by enter_dir_rules.
  bool secret = r->rflags & RULE_FROM_FILE;
  char resolved[MAXPATHLEN];
  if (!resolve_name(r->pattern, std::strlen(r->pattern), 0, resolved, secret) ||
      resolved[0] != '/')
    return false;
  if (debug_gte(DEBUG_FILTER, 2))
    msg_printf(LC_INFO, "[%s] performing parent_dirscan for mergelist #%d%s\n", role_name(),
               index, lp->debug_suffix);
  char* slash = std::strrchr(resolved, '/');
  std::string file = slash + 1;
  *slash = '\0';
  std::free(r->pattern);
  r->pattern = copy_text(file.c_str(), file.size());

  std::string top = resolved[0] ? resolved : "/";
  if (top != "/") top += '/';
  std::string base(filters.dir_base, filters.dir_base_len);
  if (base.compare(0, top.size(), top) == 0) {
    filters.parent_scan_running = true;
    // For base "/a/b/c/" and top "/a/", the loop reads "/a/" then "/a/b/" and stops once end
    // reaches the base length.
    for (size_t end = top.size(); end < base.size();) {
      std::string dir = base.substr(0, end);
      set_dir_base_text(dir);
      std::string path = dir + file;
      if (path.size() < MAXPATHLEN)
        read_rules_from(lp, path.c_str(), r->rflags, PF_ANCHORED_TO_ABS, lp->origin);
      // With no inheritance, each level's rules are freed before the next level down is read.
      if (r->rflags & RULE_NO_INHERIT) {
        free_rule_chain(lp->head);
        lp->head = nullptr;
      }
      // Resetting the tail makes the next level's rules go in front, so deeper files take
      // precedence.
      lp->tail = nullptr;  // this level's rules are inherited below
      size_t next = base.find('/', end);
      if (next == std::string::npos) break;
      end = next + 1;
    }
    filters.parent_scan_running = false;
    // Restores the real directory once the scan is over.
    set_dir_base_text(base);
  }
  if (debug_gte(DEBUG_FILTER, 2))
    msg_printf(LC_INFO, "[%s] completed parent_dirscan for mergelist #%d%s\n", role_name(),
               index, lp->debug_suffix);
  return true;
}

void set_filter_dir(const char* dir, size_t len) { set_dir_base(dir, len); }

dir_rules_state* enter_dir_rules(const char* dir, size_t len) {
  // Records each active list's head and tail with its owning rule, then starts a new level in
  // every list and reads the directory's file. The first time a rule is seen, its parent scan runs
  // first. Returns null when no dir-merge rule is active.
  set_dir_base(dir, len);
  if (debug_gte(DEBUG_FILTER, 2))
    msg_printf(LC_INFO, "[%s] pushing local filters for %s\n", role_name(), filters.dir_base);
  if (!filters.dir_merge_count) return nullptr;

  dir_rules_state* st = new_array0(dir_rules_state, 1);
  st->count = filters.dir_merge_count;
  st->lists = new_array0(saved_rule_list, (size_t)st->count);
  for (int i = 0; i < st->count; i++) {
    rule_rec* r = filters.dir_merge_rules[i];
    if (r) st->lists[i] = {r, r->u.dir_merge_list->head, r->u.dir_merge_list->tail};
  }

  // The count may grow while files are read: new dir-merge rules are read here too.
  for (int i = 0; i < filters.dir_merge_count; i++) {
    rule_rec* r = filters.dir_merge_rules[i];
    if (!r) continue;
    rule_list* lp = r->u.dir_merge_list;
    if (debug_gte(DEBUG_FILTER, 2))
      msg_printf(LC_INFO, "[%s] pushing mergelist #%d%s\n", role_name(), i, lp->debug_suffix);
    lp->tail = nullptr;
    // A no-inheritance list starts each level empty.
    if (r->rflags & RULE_NO_INHERIT) lp->head = nullptr;
    if (r->rflags & RULE_SETUP_PENDING) {
      r->rflags &= ~RULE_SETUP_PENDING;
      // The scan moved dir_base through the parents, so the directory is set again before its own
      // file is read.
      if (run_parent_scan(i, r, lp)) set_dir_base(dir, len);
    }
    std::string path(filters.dir_base, filters.dir_base_len);
    path += r->pattern;
    if (path.size() >= MAXPATHLEN) {
      io_error_word |= ERRBIT_GENERAL;
      msg_printf(LC_ERROR, "cannot add local filter rules in long-named directory: %s\n",
                 full_fname(filters.dir_base));
      continue;
    }
    if (paths.sanitize_paths && paths.module_path && std::strchr(r->pattern, '/')) {
      // A name with "/" from the peer must not lead out of the module.
      std::string rel = "/" + path.substr(std::min(paths.module_dirlen, path.size()));
      char confined[MAXPATHLEN];
      // A name that cannot be confined within the module is not read.
      if (!confine_path(confined, rel.c_str(), nullptr, 0, false)) continue;
      path = confined;
    }
    read_rules_from(lp, path.c_str(), r->rflags, PF_ANCHORED_TO_ABS, lp->origin);
  }
  return st;
}

void leave_dir_rules(dir_rules_state* st) {
  // Works from the last slot down: frees each list's own rules, then any rules left above the
  // saved head. Those came from a parent scan, or make up the whole list of a rule activated after
  // entering. The saved head and tail are then restored.
  if (debug_gte(DEBUG_FILTER, 2)) msg_printf(LC_INFO, "[%s] popping local filters\n", role_name());
  int saved = st ? st->count : 0;
  for (int i = filters.dir_merge_count; i-- > 0;) {
    rule_rec* r = filters.dir_merge_rules[i];
    if (!r) continue;
    rule_list* lp = r->u.dir_merge_list;
    if (debug_gte(DEBUG_FILTER, 2))
      msg_printf(LC_INFO, "[%s] popping mergelist #%d%s\n", role_name(), i, lp->debug_suffix);
    drop_own_rules(lp);
    // What is left above the saved head came from a parent-directory scan.
    bool in_state = i < saved && st->lists[i].owner == r;
    rule_rec* keep = in_state ? st->lists[i].head : nullptr;
    if (lp->head && lp->head != keep) {
      if (debug_gte(DEBUG_FILTER, 2))
        msg_printf(LC_INFO, "[%s] freeing parent_dirscan filters of mergelist #%d%s\n",
                   role_name(), i, lp->debug_suffix);
      while (lp->head && lp->head != keep) {
        rule_rec* next = lp->head->next;
        free_rule(lp->head);
        lp->head = next;
      }
    }
  }
  if (!st) return;
  for (int i = 0; i < saved && i < filters.dir_merge_count; i++) {
    rule_rec* r = filters.dir_merge_rules[i];
    if (!r || r != st->lists[i].owner) continue;
    r->u.dir_merge_list->head = st->lists[i].head;
    r->u.dir_merge_list->tail = st->lists[i].tail;
  }
  std::free(st->lists);
  std::free(st);
}

void switch_rule_dir(const char* dir, size_t len, int depth) {
  // Leaves every level at depth or deeper, then enters dir at depth. For example, at depth 2,
  // entering a sibling at 1 leaves levels 2 and 1 first; a null dir leaves them all.
  if (!dir) depth = 0;
  // A depth outside the state slots is reported through report_overflow.
  if (depth < 0 || depth >= RULE_DIR_DEPTH_SLOTS) report_overflow("switch_rule_dir", __FILE__, __LINE__);
  for (; filters.depth_current >= depth; filters.depth_current--) {
    dir_rules_state*& slot = filters.depth_states[filters.depth_current];
    if (slot) {
      leave_dir_rules(slot);
      slot = nullptr;
    }
  }
  if (!dir) return;
  filters.depth_current = depth;
  filters.depth_states[depth] = enter_dir_rules(dir, len);
}

// ---- implied includes --------------------------------------------------------------

static void add_implied_rule(const std::string& pattern, bool dir_only) {
  std::string key = pattern + (dir_only ? "/" : "");
  // The key includes the directory-only "/", so "/a" and "/a/" are separate rules, and repeats are
  // ignored.
  if (!filters.implied_seen.insert(key).second) return;
  rule_rec* r = new_rule(RULE_INCLUDE | (dir_only ? RULE_DIR_ONLY : 0));
  r->pattern = copy_text(pattern.c_str(), pattern.size());
  // Backslashes are escapes here, so such patterns go through the matcher.
  if (pattern.find_first_of("*?[\\") != std::string::npos) {
    r->rflags |= RULE_HAS_WILD;
    size_t ds = pattern.find("**");
    if (ds != std::string::npos) {
      r->rflags |= RULE_HAS_DSTAR;
      if (ds == 0) r->rflags |= RULE_DSTAR_FIRST;
      if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "***") == 0)
        r->rflags |= RULE_TSTAR_LAST;
    }
  }
  int slashes = 0;
  for (char c : pattern)
    if (c == '/') slashes++;
  r->u.slash_count = slashes;
  rule_list* list = &filters.implied_rules;
  r->next = nullptr;
  // Implied rules are appended at the end rather than through insert_rule.
  if (list->tail)
    list->tail->next = r;
  else
    list->head = r;
  list->tail = r;
  if (debug_gte(DEBUG_FILTER, 3))
    msg_printf(LC_INFO, "[%s] add_implied_include(%s%s)\n", role_name(), pattern.c_str(),
               dir_only ? "/" : "");
}

// Escapes every "[" that is not already escaped, so it matches literally.
static std::string escape_brackets(const std::string& s) {
  // "a[b" becomes "a\[b", while "a\[b" is left as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i];
      out += s[++i];
      continue;
    }
    if (s[i] == '[') out += '\\';
    out += s[i];
  }
  return out;
}

// True when some "[" is not preceded by an escaping backslash.
static bool has_live_bracket(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == '[') return true;
  }
  return false;
}

// When the name holds a live "[", an escaped copy is also allowed, so a literal bracket in the
// name still matches.
static void add_implied_pair(const std::string& pattern, bool dir_only) {
  add_implied_rule(pattern, dir_only);
  if (has_live_bracket(pattern)) add_implied_rule(escape_brackets(pattern), dir_only);
}

void add_implied_include(const char* arg, bool skip_module) {
  if (settings.skip_sender_arg_check || !arg) return;
  if (skip_module) {
    const char* slash = std::strchr(arg, '/');
    // The first component, the module name, is dropped; a name without "/" leaves nothing.
    arg = slash ? slash + 1 : "";
  }
  if (settings.relative_paths > 0) {
    const char* dot = std::strstr(arg, "/./");
    if (dot) arg = dot + 3;
  } else {
    const char* slash = std::strrchr(arg, '/');
    if (slash) arg = slash + 1;
  }

  // Components, keeping backslash escapes with the character they escape.
  std::vector<std::string> comps;
  std::string cur;
  for (const char* p = arg;; p++) {
    if (*p == '\\' && p[1]) {
      cur += *p++;
      cur += *p;
      continue;
    }
    if (*p && *p != '/') {
      cur += *p;
      continue;
    }
    // An overlong component abandons the whole name.
    if (cur.size() >= MAXPATHLEN) return;
    // ".." removes the previous component, and "." and empty components are skipped.
    if (cur == "..") {
      if (!comps.empty()) comps.pop_back();
    } else if (!cur.empty() && cur != ".") {
      comps.push_back(cur);
    }
    cur.clear();
    if (!*p) break;
  }

  int count = (int)comps.size();
  std::string path;
  for (int i = 0; i < count; i++) {
    if (settings.relative_paths > 0 && i > 0) add_implied_pair("/" + path, true);
    if (i) path += '/';
    path += comps[i];
  }
  if (path.size() >= MAXPATHLEN) return;
  std::string anchored = "/" + path;
  if (count) add_implied_pair(anchored, false);
  if (settings.recurse || settings.xfer_dirs > 0) {
    const char* tail = settings.recurse ? "**" : "*";
    add_implied_pair(count ? anchored + "/" + tail : std::string("/") + tail, false);
    // Listing the root itself means "." is not merely a parent; is_implied_parent checks this
    // flag.
    if (!count) filters.implied_root_listed = true;
  }
}

bool is_implied_parent(const char* name) {
  if (!filters.implied_rules.head) return false;
  // "." and "/." count as parents unless the root itself was listed. Any other name counts only if
  // every implied rule matching it is directory-only.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "/.") == 0)
    return !filters.implied_root_listed;
  bool as_parent = false;
  for (const rule_rec* r = filters.implied_rules.head; r; r = r->next) {
    if (!rule_matches_name(name, r, IS_DIR_NAME, module_dir_part())) continue;
    if (!(r->rflags & RULE_DIR_ONLY)) return false;
    as_parent = true;
  }
  return as_parent;
}

void add_implied_names_chunk(const char* buf, size_t len) {
  // Names arrive separated by NULs and may be split across chunks. implied_partial collects the
  // pieces, and each NUL completes a name. A name that grows too long is dropped whole when its
  // NUL arrives.
  size_t i = 0;
  while (i < len) {
    const char* nul = (const char*)std::memchr(buf + i, '\0', len - i);
    size_t piece = nul ? (size_t)(nul - (buf + i)) : len - i;
    if (filters.implied_partial.size() + piece >= MAXPATHLEN)
      filters.implied_partial_too_long = true;
    else
      filters.implied_partial.append(buf + i, piece);
    if (!nul) break;
    if (!filters.implied_partial_too_long && !filters.implied_partial.empty())
      add_implied_include(filters.implied_partial.c_str(), false);
    filters.implied_partial.clear();
    filters.implied_partial_too_long = false;
    i += piece + 1;
  }
}

void add_implied_name_piece(const char* name, size_t len, bool complete) {
  add_implied_names_chunk(name, len);
  // A one-byte "" is a lone NUL that ends the name.
  if (complete) add_implied_names_chunk("", 1);  // its separator ends the name
}

void finish_implied_names() {
  // A name still waiting without its NUL is completed before the partial state is cleared.
  if (!filters.implied_partial.empty()) add_implied_names_chunk("", 1);
  drop_implied_partial_name();
}

void drop_implied_partial_name() {
  filters.implied_partial.clear();
  filters.implied_partial_too_long = false;
}

// ---- reset ----------------------------------------------------------------------

void reset_filter_rules() {
  // Leaves every directory level first, so that dir-merge lists hold only their base rules.
  switch_rule_dir(nullptr, 0, 0);
  for (rule_list* l : {&filters.main_rules, &filters.module_rules, &filters.cvs_rules,
                       &filters.implied_rules}) {
    l->tail = nullptr;
    // With the tail on the last rule, clear_rule_list frees the whole chain, inherited part
    // included.
    for (rule_rec* r = l->head; r; r = r->next) l->tail = r;
    clear_rule_list(l);
  }
  std::free(filters.dir_merge_rules);
  // Returns the whole filter state to its defaults once the lists and the dir-merge table have
  // been freed.
  filters = filter_state();
}
