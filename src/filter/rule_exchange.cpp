// Sending and receiving the filter rules, and the side marks that decide which
// end applies each rule.
#include "src/filter/rule_exchange.h"

#include <cstring>

#include "src/filter/exclude.h"
#include "src/filter/filter_state.h"
#include "src/protocol/compat_state.h"
#include "src/util/alloc.h"
#include "src/util/exit.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Appends every write to out, so the exact bytes written can be compared afterwards.
static void memory_write(void* ctx, const void* buf, size_t len) {
  static_cast<memory_channel*>(ctx)->out.append(static_cast<const char*>(buf), len);
}

// Either delivers exactly len bytes or ends the run with EXIT_STREAM_IO. The first test keeps the
// subtraction from wrapping. The message gives the whole input size, not what was consumed: a
// length of 10 followed by "- a" reports 7.
static void memory_read(void* ctx, void* buf, size_t len) {
  memory_channel* m = static_cast<memory_channel*>(ctx);
  if (m->in_pos > m->in.size() || len > m->in.size() - m->in_pos) {
    msg_printf(LC_ERROR, "korvo: connection unexpectedly closed (%s bytes received so far) [%s]\n",
               std::to_string(m->in.size()).c_str(), role_name());
    exit_cleanup(EXIT_STREAM_IO);
  }
  std::memcpy(buf, m->in.data() + m->in_pos, len);
  m->in_pos += len;
}

rule_channel memory_rule_channel(memory_channel* m) {
  return rule_channel{m, memory_write, memory_read};
}

// Always little-endian, whatever the host's order: 7 goes out as 07 00 00 00, and -1 as four 0xff
// bytes.
static void write_int_le(const rule_channel* ch, int32_t v) {
  uint32_t u = (uint32_t)v;
  unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                        (unsigned char)(u >> 24)};
  ch->write(ch->ctx, b, 4);
}

static int32_t read_int_le(const rule_channel* ch) {
  unsigned char b[4];
  ch->read(ch->ctx, b, 4);
  return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                   (uint32_t)b[3] << 24);
}

// Example: deleting with --delete-excluded at protocol 28 gives false. Pruning empty directories
// gives true at any protocol.
bool receiver_wants_rules() {
  const int protocol = proto.negotiated_protocol;
  return settings.prune_empty_dirs ||
         (settings.delete_mode && (!settings.delete_excluded || protocol >= 29));
}

// Marks and (when ch is given) writes the rules of one list.
static void send_rule_list(const rule_channel* ch, rule_list* list) {
  for (rule_rec* r = list->head; r; r = r->next) {
    uint8_t mark = RULE_BOTH_SIDES;
    // A rule carrying both "s" and "r" returns to both sides at the next check. With
    // delete_excluded, an unmarked rule becomes the sender's own, unless it is a dir-merge whose
    // file keeps its prefixes.
    if (r->rflags & RULE_SENDER) mark = role.am_sender ? RULE_ONLY_HERE : RULE_ONLY_THERE;
    if (r->rflags & RULE_RECEIVER)
      mark = mark ? RULE_BOTH_SIDES : role.am_sender ? RULE_ONLY_THERE : RULE_ONLY_HERE;
    else if (settings.delete_excluded && !mark &&
             (!(r->rflags & RULE_DIR_MERGE) || (r->rflags & RULE_NO_PREFIXES)))
      mark = role.am_sender ? RULE_ONLY_HERE : RULE_ONLY_THERE;
    r->side_mark = mark;
    // A rule applied only here keeps its mark on the rule but is never written.
    if (mark == RULE_ONLY_HERE) continue;

    // For a "-C" rule (not the ":C" merge) that is expanded, the CVS list is written in its place
    // and the "C" rule itself is skipped. Otherwise the CVS list is only marked, through a null
    // channel, and "-C" is sent as it is.
    if ((r->rflags & RULE_CVS) && !(r->rflags & RULE_MERGE)) {
      // Old peers and receivers get the expanded list; otherwise the peer
      // builds its own from the "C" rule.
      bool expand = role.am_sender || proto.negotiated_protocol < 29;
      send_rule_list(expand ? ch : nullptr, &filters.cvs_rules);
      if (expand) continue;
    }
    size_t plen;
    const char* prefix = rule_prefix_text(r, r->pattern, true, &plen);
    // This is checked before the null-channel skip, so a rule the peer cannot express ends the run
    // even on a pass that writes nothing.
    if (!prefix) {
      msg_printf(LC_ERROR, "filter rules are too modern for remote korvo.\n");
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (!ch) continue;
    size_t len = std::strlen(r->pattern);
    size_t dir = r->rflags & RULE_DIR_ONLY ? 1 : 0;
    size_t total = plen + len + dir;
    // A zero total is skipped because the reader takes a 0 length as the end of the list. For "+
    // keep/" the total is 2 + 4 + 1 = 7.
    if (!total) continue;
    write_int_le(ch, (int32_t)total);
    ch->write(ch->ctx, prefix, plen);
    ch->write(ch->ctx, r->pattern, len);
    if (dir) ch->write(ch->ctx, "/", 1);
  }
}

void send_filter_rules(const rule_channel* ch) {
  const int protocol = proto.negotiated_protocol;
  // This mirrors the condition recv_rules reads under, so both ends agree on whether a list and
  // its terminator are on the stream.
  if (role.am_sender && !receiver_wants_rules()) ch = nullptr;
  if (settings.cvs_exclude && role.am_sender) {
    if (protocol >= 29) parse_rule_text(&filters.main_rules, ":C", 0, 0);
    parse_rule_text(&filters.main_rules, "-C", 0, 0);
  }
  send_rule_list(ch, &filters.main_rules);
  if (ch) write_int_le(ch, 0);
  // A receiver adds its CVS rules only after sending, which keeps them off the wire. A sender
  // below protocol 29 adds ":C" here too.
  if (settings.cvs_exclude) {
    if (!role.am_sender || protocol < 29) parse_rule_text(&filters.main_rules, ":C", 0, 0);
    if (!role.am_sender) parse_rule_text(&filters.main_rules, "-C", 0, 0);
  }
}

void recv_rules(const rule_channel* ch) {
  const int protocol = proto.negotiated_protocol;
  if (role.am_sender || receiver_wants_rules()) {
    // Below protocol 29, lines come in the old form: bare patterns, "+ ", "- " and "!".
    int pf = protocol >= 29 ? 0 : PF_OLD_PREFIXES;
    char line[RULE_LINE_MAX];
    for (;;) {
      int32_t len = read_int_le(ch);
      if (len == 0) break;
      // The bound leaves room for the NUL. 5119 is the longest length accepted; 5120 or any
      // negative length ends the run.
      if (len < 0 || (size_t)len >= RULE_LINE_MAX) report_overflow("recv_rules", __FILE__, __LINE__);
      ch->read(ch->ctx, line, (size_t)len);
      line[len] = '\0';
      parse_rule_text(&filters.main_rules, line, 0, pf);
    }
  }
  if (settings.cvs_exclude) {
    // A receiving server gets the sender's CVS rules on the wire. Below protocol 29 the sender
    // never sends ":C", so it is added here.
    if (role.am_sender || protocol < 29) parse_rule_text(&filters.main_rules, ":C", 0, 0);
    if (role.am_sender) parse_rule_text(&filters.main_rules, "-C", 0, 0);
  }
}
