// Permission-change rules: parsing a chmod-like text clause by clause, and
// applying the rules in order.
#include "src/options/chmod.h"

#include <vector>

#include "platform/sys.h"

namespace {

// What one clause has collected so far.
struct clause {
  // The class bits 0100, 010 and 01 double as multipliers that spread a 0-7 value into the named
  // classes.
  uint32_t classes = 0;   // named class bits
  uint32_t specials = 0;  // setuid/setgid of the named classes
  uint32_t perms = 0;     // rwx as 0-7
  uint32_t special_bits = 0;
  // The class bit of the u, g or o source whose bits are copied; 0 when there is none.
  uint32_t copy_source = 0;
  uint32_t octal = 0;
  int op = 0;
  int flags = 0;
  bool letters = false;  // a permission or special letter after the operator
};

// Returns false when the clause never reached an operator, as with "u", "" or the empty clause in
// "a+r,,u+x". A rule's new bits are (current & keep_mask) | set_bits.
bool finish_clause(const clause& c, uint32_t umask, chmod_rule* r) {
  if (!c.op) return false;
  r->op = c.op;
  r->flags = c.flags;
  if (c.op == CHMOD_OCTAL) {
    r->keep_mask = 0;
    r->set_bits = c.octal;
    return true;
  }
  uint32_t targets = c.classes ? c.classes : 0111;
  // Multiplying places rwx in each target class: perms 6 (rw) with classes ug (0110) gives 0660.
  uint32_t perms = c.perms * targets;
  // With no class named, the umask limits the change: "+w" under umask 022 gives 0222 & ~022 =
  // 0200.
  if (!c.classes) perms &= ~umask;
  r->targets = targets;
  r->copy_source = c.copy_source;
  // Copied bits are limited by the umask in the same way when no class is named.
  r->copy_mask = c.classes ? 07777 : (07777 & ~umask);
  switch (c.op) {
    case CHMOD_ADD:
      r->keep_mask = 07777;
      r->set_bits = perms | c.special_bits;
      break;
    case CHMOD_REMOVE:
      r->keep_mask = 07777 & ~perms & ~c.special_bits;
      r->set_bits = 0;
      break;
    case CHMOD_ASSIGN: {
      uint32_t keep = 07777;
      // The setuid and setgid bits of the named classes are cleared only when the clause gives s
      // or t; "u=rw" leaves setuid as it was.
      if (c.special_bits) keep &= ~c.specials;
      // Clears the rwx of each target class: go gives 07 * 011 = 077.
      keep &= ~(07 * targets);
      // When copying, each target class also loses its special bit: u its setuid, g its setgid, o
      // the sticky bit.
      if (c.copy_source) {
        if (targets & 0100) keep &= ~04000u;
        if (targets & 010) keep &= ~02000u;
        if (targets & 01) keep &= ~01000u;
      }
      r->keep_mask = keep;
      r->set_bits = perms | c.special_bits;
      break;
    }
  }
  return true;
}

}  // namespace

// Runs a state machine: 1 reads class letters and D/F before the operator, 2 reads permission
// letters or one copy source, and 3 reads octal digits. Rules are collected locally and linked
// only after the whole text parses, so an invalid text leaves the list untouched.
chmod_rule* build_chmod_rules(const char* text, chmod_rule_list* list, uint32_t umask) {
  std::vector<chmod_rule> rules;
  clause c;
  int state = 1;
  for (const char* p = text;; p++) {
    char ch = *p;
    if (ch == ',' || ch == '\0') {
      chmod_rule r;
      if (!finish_clause(c, umask, &r)) return nullptr;
      rules.push_back(r);
      if (!ch) break;
      c = clause();
      state = 1;
      continue;
    }
    if (state == 1) {
      switch (ch) {
        case 'u': c.classes |= 0100, c.specials |= 04000; continue;
        case 'g': c.classes |= 010, c.specials |= 02000; continue;
        case 'o': c.classes |= 01; continue;
        case 'a': c.classes |= 0111, c.specials |= 06000; continue;
        // D and F break instead of continuing, which reaches the check that refuses both in one
        // clause ("DF+w").
        case 'D': c.flags |= CHMOD_DIRS_ONLY; break;
        case 'F': c.flags |= CHMOD_FILES_ONLY; break;
        case '+': c.op = CHMOD_ADD, state = 2; continue;
        case '-': c.op = CHMOD_REMOVE, state = 2; continue;
        case '=': c.op = CHMOD_ASSIGN, state = 2; continue;
        default:
          // A digit starts an octal clause only when no class was named, so "u7" is refused.
          if (ch >= '0' && ch <= '7' && !c.classes) {
            c.op = CHMOD_OCTAL;
            c.octal = (uint32_t)(ch - '0');
            state = 3;
            continue;
          }
          return nullptr;
      }
      if ((c.flags & CHMOD_DIRS_ONLY) && (c.flags & CHMOD_FILES_ONLY)) return nullptr;
      continue;
    }
    if (state == 2) {
      // A copy source must end its clause: "g+ug" fails here.
      if (c.copy_source) return nullptr;  // nothing may follow a copy source
      switch (ch) {
        case 'r': c.perms |= 4, c.letters = true; continue;
        case 'w': c.perms |= 2, c.letters = true; continue;
        case 'x': c.perms |= 1, c.letters = true; continue;
        case 'X': c.perms |= 1, c.flags |= CHMOD_X_CONDITIONAL, c.letters = true; continue;
        // s with no class sets setuid only, while "g+s" sets the group's setgid (02000).
        case 's': c.special_bits |= c.classes ? c.specials : 04000, c.letters = true; continue;
        case 't': c.special_bits |= 01000, c.letters = true; continue;
        case 'u':
        case 'g':
        case 'o':
          // Permission letters and a copy source cannot share a clause: "g+uw" fails here.
          if (c.letters) return nullptr;
          c.copy_source = ch == 'u' ? 0100 : ch == 'g' ? 010 : 01;
          continue;
        default:
          return nullptr;  // includes a second operator
      }
    }
    // state 3: octal digits
    if (ch < '0' || ch > '7') return nullptr;
    c.octal = c.octal * 8 + (uint32_t)(ch - '0');
    // Each digit is checked against 07777, so "17777" fails on its last digit.
    if (c.octal > 07777) return nullptr;
  }

  chmod_rule* first = nullptr;
  for (const auto& r : rules) {
    // Each rule is a heap copy that drop_chmod_rules frees.
    chmod_rule* n = new chmod_rule(r);
    if (!first) first = n;
    if (list->tail)
      list->tail->next = n;
    else
      list->head = n;
    list->tail = n;
  }
  return first;
}

// Rules apply in list order, each to the bits the previous rules left. X tests start, the mode
// before any rule, not the running value.
uint32_t apply_chmod_rules(uint32_t mode, const chmod_rule_list* list) {
  const bool dir = sys::is_dir(mode);
  const uint32_t start = mode & 07777;
  uint32_t cur = start;
  for (const chmod_rule* r = list->head; r; r = r->next) {
    if ((r->flags & CHMOD_DIRS_ONLY) && !dir) continue;
    if ((r->flags & CHMOD_FILES_ONLY) && dir) continue;
    uint32_t set = r->set_bits;
    // X gives execute permission only to directories and to files that
    // some class could already execute.
    if ((r->flags & CHMOD_X_CONDITIONAL) && !dir && !(start & 0111)) set &= ~0111u;
    uint32_t next = (cur & r->keep_mask) | set;
    if (r->copy_source) {
      // Dividing by the source's class bit shifts its rwx down to 0-7. The copy reads cur, the
      // bits before this rule. For "go=u" on 0640: keep_mask leaves 0600, bits = 6, and 6 * 011
      // gives 066, so the result is 0666.
      uint32_t bits = (cur / r->copy_source) & 07;
      uint32_t copied = bits * r->targets & r->copy_mask;
      // "g-u" on 0775 copies 7 * 010 = 070 and clears it, giving 0705.
      if (r->op == CHMOD_REMOVE)
        next &= ~copied;
      else
        next |= copied;
    }
    cur = next & 07777;
  }
  return (mode & ~07777u) | cur;
}

void drop_chmod_rules(chmod_rule_list* list) {
  // next is read before delete because the rule holds the link; emptying head and tail afterwards
  // lets the list be reused.
  for (chmod_rule* r = list->head; r;) {
    chmod_rule* next = r->next;
    delete r;
    r = next;
  }
  list->head = list->tail = nullptr;
}
