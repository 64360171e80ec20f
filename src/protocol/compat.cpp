// Negotiation of the protocol version, capability bits, algorithm choices
// and checksum seed between the two ends of a run.
#include "src/protocol/compat.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/sys.h"
#include "src/protocol/checksum.h"
#include "src/protocol/compat_state.h"
#include "src/protocol/io.h"
#include "src/protocol/wire.h"
#include "src/util/exit.h"
#include "src/util/levels_state.h"
#include "src/util/log.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Callbacks this module calls at fixed points of the negotiation (batch checks, partial-dir rule,
// seed replay, compress level, batch script); reset_negotiation_state clears them.
negotiation_hooks nego_hooks;

static const char* side_name(bool server) { return server ? "Server" : "Client"; }
static const char* our_side() { return side_name(role.am_server != 0); }

// Clears the hooks and restores the compression list; the checksum lists have their own reset in
// the checksum module.
void reset_negotiation_state() {
  nego_hooks = negotiation_hooks();
  reset_compress_list();
}

// Messages about local options go straight to standard error: the message
// channel may not exist yet.
[[noreturn]] static void local_option_failure(int code, const char* fmt, const char* arg) {
  // With no argument fmt is printed as plain text, so a % in it is not treated as a conversion.
  if (arg)
    std::fprintf(stderr, fmt, arg);
  else
    std::fputs(fmt, stderr);
  std::fflush(stderr);
  exit_cleanup(code);
}

// ---- capability letters -------------------------------------------------------------

void add_e_flags(char* buf, size_t size) {
  // Letters exist only from protocol 30: "." then "i" when incremental recursion is both allowed
  // and wanted, then six fixed letters, at most 8 characters plus the terminator.
  char letters[16];
  size_t n = 0;
  if (settings.protocol_version >= 30) {
    letters[n++] = '.';
    if (proto.incremental_allowed && settings.allow_inc_recurse) letters[n++] = 'i';
    for (const char* p = "fxCIvu"; *p; p++) letters[n++] = *p;
  }
  letters[n] = '\0';
  // n + 1 counts the terminator; a buffer of 8 cannot hold ".ifxCIvu".
  if (n + 1 > size) {
    msg_printf(LC_ERROR, "overflow in add_e_flags().\n");
    exit_cleanup(EXIT_NO_MEMORY);
  }
  std::memcpy(buf, letters, n + 1);
}

// Needs the allowance plus both option flags; the peer's letters are weighed separately by
// decide_incremental.
static bool incremental_by_options() {
  return proto.incremental_allowed && settings.allow_inc_recurse && settings.inc_recursive;
}

void decide_incremental() {
  // A local server has no -e option from a client, so it builds the letters a client would have
  // sent; a remote server copies them from shell_cmd once, if not already set.
  if (role.local_server) {
    // The letters a client would pass with -e.
    char letters[CLIENT_CAPS_MAX];
    add_e_flags(letters, sizeof letters);
    std::snprintf(proto.client_caps, sizeof proto.client_caps, "%s", letters);
  } else if (!proto.client_caps[0] && settings.shell_cmd) {
    // On a server the -e option carries the client's letters.
    std::snprintf(proto.client_caps, sizeof proto.client_caps, "%s", settings.shell_cmd);
  }
  proto.incremental_allowed = incremental_by_options();
  // Each following rule can only turn the allowance off: no recursion, sorted lists, a receiver
  // with deletion or delay options, or a server whose client did not send 'i'.
  if (!settings.recurse || settings.use_qsort) proto.incremental_allowed = 0;
  if (!role.am_sender && (settings.delete_before || settings.delete_after ||
                          settings.delay_updates || settings.delay_symlinks ||
                          settings.prune_empty_dirs))
    proto.incremental_allowed = 0;
  // Needs client_caps filled above, which is why the copy comes first.
  if (role.am_server && !std::strchr(proto.client_caps, 'i')) proto.incremental_allowed = 0;
}

// A client that is a pre-release of protocol N sends "N.M" (M not 0) in
// front of its letters; it speaks N - 1.
static void apply_prerelease_rule() {
  // For example caps starting "31.2" with protocol 31 negotiated give 30; "31.0" or a major above
  // ours changes nothing.
  const char* p = proto.client_caps;
  if (!std::isdigit((unsigned char)*p)) return;
  char* end;
  long major = std::strtol(p, &end, 10);
  // A digit must follow the dot; "30." on its own is left alone.
  if (*end != '.' || !std::isdigit((unsigned char)end[1])) return;
  long minor = std::strtol(end + 1, nullptr, 10);
  if (minor != 0 && major <= proto.negotiated_protocol && major > 0)
    proto.negotiated_protocol = (int)major - 1;
}

// ---- choice lists -------------------------------------------------------------------

// Seen maps live only while one negotiation of a list runs.
static unsigned char* attach_seen(choice_list* list) {
  // One static map per known list and a shared fourth slot for any other; attaching zeroes it, so
  // ranks from an earlier negotiation of the same list are lost.
  static unsigned char maps[4][CHOICE_CODE_LIMIT];
  int slot = list == &checksum_list ? 0 : list == &compress_list ? 1 : list == &auth_checksum_list ? 2 : 3;
  list->seen = maps[slot];
  std::memset(list->seen, 0, CHOICE_CODE_LIMIT);
  return list->seen;
}

// Only forgets the pointer; the static storage stays.
static void release_seen(choice_list* list) { list->seen = nullptr; }

static int rank_of(const choice_list* list, int code) {
  // Rank 0 means unlisted, also when no map is attached or the code falls outside the map.
  return list->seen && code >= 0 && code < CHOICE_CODE_LIMIT ? list->seen[code] : 0;
}

// Appends word to buf (separated by one space). False when it would not fit
// in limit characters.
static bool append_word(char* buf, size_t* len, size_t limit, const char* word) {
  size_t wl = std::strlen(word);
  // The separating space is counted only after the first word; with len 5, limit 10 and "md5",
  // need is 9 and the word fits.
  size_t need = *len + (*len ? 1 : 0) + wl;
  if (need > limit) return false;
  if (*len) buf[(*len)++] = ' ';
  std::memcpy(buf + *len, word, wl);
  *len += wl;
  buf[*len] = '\0';
  return true;
}

// Parses a list text into our preference order; returns false when the text
// held no words at all.
static bool parse_choice_text(choice_list* list, const char* text, char* out) {
  // The map stays attached on return; callers read the ranks and release it.
  unsigned char* seen = attach_seen(list);
  size_t out_len = 0;
  out[0] = '\0';
  int rank = 0;
  bool any_word = false;
  const char* p = text;
  for (;;) {
    while (*p && std::isspace((unsigned char)*p)) p++;
    // A "&" ends the list, so only the text before it is read here; env_list_text already skips
    // past it on a server.
    if (!*p || *p == '&') break;
    const char* w = p;
    while (*p && *p != '&' && !std::isspace((unsigned char)*p)) p++;
    any_word = true;
    const choice_item* item = choice_by_name(list, w, (size_t)(p - w), false);
    // Unknown names, codes beyond the map and repeats are skipped without error; an alias shares
    // its target's code, so "xxh64 xxhash" counts as a repeat.
    if (!item || item->type >= CHOICE_CODE_LIMIT || seen[item->type]) continue;
    // The primary name is written, so "xxhash" goes out as "xxh64"; a word that no longer fits
    // ends parsing and keeps the ranks already given.
    if (!append_word(out, &out_len, CHOICE_TEXT_MAX - 1, choice_primary(item)->name)) break;
    // Ranks start at 1 in text order; "md5 foo md5 xxh64" gives text "md5 xxh64" with md5 ranked 1
    // and xxh64 2.
    seen[item->type] = (unsigned char)++rank;
  }
  // Words were given but none was known: the text becomes "INVALID" and every rank stays 0.
  if (any_word && !rank) std::strcpy(out, "INVALID");
  return any_word;
}

// Ranks follow the table order, so the table is the default preference; on a client with nothing
// withdrawn and no bracket the checksum list reads "xxh128 xxh3 xxh64 md5 md4".
void default_choice_text(choice_list* list, char* buf, size_t size, char bracket) {
  unsigned char* seen = attach_seen(list);
  size_t len = 0;
  int rank = 0;
  if (size) buf[0] = '\0';
  // Any other character closes with itself.
  char close = bracket == '(' ? ')' : bracket == '[' ? ']' : bracket == '{' ? '}' : bracket;
  for (int i = 0; i < list->count; i++) {
    const choice_item& e = list->items[i];
    if (e.type == DIGEST_WITHDRAWN) continue;
    char word[64];
    if (e.alias_of) {
      // Aliases appear only in bracketed listings, such as "(xxhash)", and never receive a rank.
      if (!bracket) continue;
      std::snprintf(word, sizeof word, "%c%s%c", bracket, e.name, close);
    } else {
      // Code 0 ("none") is offered only by a server.
      if (e.type == 0 && !role.am_server) continue;
      std::snprintf(word, sizeof word, "%s", e.name);
    }
    // A zero size, or a list longer than size - 1 characters, is fatal.
    if (!size || !append_word(buf, &len, size - 1, word)) {
      msg_printf(LC_ERROR, "default %s list does not fit its buffer\n", list->kind);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    if (!e.alias_of && e.type < CHOICE_CODE_LIMIT) seen[e.type] = (unsigned char)++rank;
  }
}

// The environment's list text for this side, or null.
static const char* env_list_text(bool is_compress) {
  const char* text;
  // Writing a batch uses fixed texts, so the batch does not depend on this run's environment.
  if (settings.write_batch)
    text = is_compress ? "zlib" : (proto.negotiated_protocol < 30 ? "md4" : "md5");
  else
    text = sys::getenv(is_compress ? "KORVO_COMPRESS_LIST" : "KORVO_CHECKSUM_LIST");
  // The variable may hold a client part and a server part joined by "&"; a server takes what
  // follows the first "&", while a client's parse stops at it.
  if (text && role.am_server) {
    const char* amp = std::strchr(text, '&');
    if (amp) text = amp + 1;
  }
  return text;
}

void offer_choice_list(int f_out, choice_list* list, bool is_compress) {
  char text[CHOICE_TEXT_MAX];
  const char* env = env_list_text(is_compress);
  // An unset or empty variable, or one with no words, gives the default list; one with only
  // unknown words still yields "INVALID".
  if (!env || !*env || !parse_choice_text(list, env, text))
    default_choice_text(list, text, sizeof text, 0);
  if (role.am_server ? debug_gte(DEBUG_NSTR, 3) : debug_gte(DEBUG_NSTR, 2))
    msg_printf(LC_INFO, "%s %s list (on %s): %s\n", our_side(), list->kind,
               role.am_server ? "server" : "client", text);
  // Ranks are set even when nothing is sent, because receive_choice_list picks by them afterwards.
  if (proto.names_negotiated) send_vstring(f_out, text, (int)std::strlen(text));
}

// Our list in preference order as " name name", or " INVALID".
static void our_ranked_text(const choice_list* list, char* buf, size_t size) {
  size_t len = 0;
  buf[0] = '\0';
  // Walks ranks 1, 2 and so on, stopping at the first rank held by no entry; used only to show our
  // side's list in the failure message.
  for (int rank = 1; rank < CHOICE_CODE_LIMIT; rank++) {
    bool found = false;
    for (int i = 0; i < list->count && !found; i++) {
      const choice_item& e = list->items[i];
      if (e.alias_of || e.type == DIGEST_WITHDRAWN || rank_of(list, e.type) != rank) continue;
      int n = std::snprintf(buf + len, size - len, " %s", e.name);
      // Output that would not fit is dropped rather than written past the buffer.
      if (n > 0 && (size_t)n < size - len) len += (size_t)n;
      found = true;
    }
    if (!found) break;
  }
  if (!len) std::snprintf(buf, size, " INVALID");
}

// The entry taken from the peer's list, or null. The server takes the entry it
// ranks highest; the client takes the first entry of the server's list that it
// knows. Both therefore settle on the same entry whatever order each side's
// list has (the server's preference among what both support).
static const choice_item* best_from_text(const choice_list* list, const char* text) {
  bool follow_peer_order = !role.am_server;
  const choice_item* best = nullptr;
  int best_rank = 0;
  const char* p = text;
  for (;;) {
    while (*p && std::isspace((unsigned char)*p)) p++;
    if (!*p) break;
    const char* w = p;
    while (*p && !std::isspace((unsigned char)*p)) p++;
    const choice_item* item = choice_by_name(list, w, (size_t)(p - w), false);
    // Words that name no entry of the list, "INVALID" among them, are ignored.
    if (!item) continue;
    int r = rank_of(list, item->type);
    if (r && (!best || r < best_rank)) {
      best = choice_primary(item);
      best_rank = r;
      // Rank 1 cannot be beaten, so the server stops there; a client stops at the first word it
      // ranks at all. A server ranking "md5 xxh64" that receives "xxh64 md5" takes md5, and the
      // client receiving the server's "md5 xxh64" also takes md5.
      if (r == 1 || follow_peer_order) break;
    }
  }
  return best;
}

const choice_item* pick_from_peer_list(choice_list* list, const char* text) {
  const choice_item* best = best_from_text(list, text);
  if (!best) {
    // A server that negotiated names stays quiet and leaves the report to the client; the map is
    // released on both paths, before exiting or returning.
    if (!(role.am_server && proto.names_negotiated)) {
      char ours[CHOICE_TEXT_MAX + 16];
      our_ranked_text(list, ours, sizeof ours);
      msg_printf(LC_ERROR, "Failed to negotiate a %s choice.\n", list->kind);
      msg_printf(LC_ERROR, "%s list: %s\n", side_name(!role.am_server), text);
      msg_printf(LC_ERROR, "%s list:%s\n", our_side(), ours);
    }
    release_seen(list);
    exit_cleanup(EXIT_UNSUPPORTED);
  }
  release_seen(list);
  // Remembered for choose_checksums and settle_compression_choice.
  list->negotiated = best;
  return best;
}

void receive_choice_list(int f_in, choice_list* list, const char* text) {
  char buf[CHOICE_TEXT_MAX];
  // A given text stands for an older peer that sends no list; otherwise the list is read from the
  // stream, and a failed read ends the run.
  if (!text) {
    if (recv_vstring(f_in, buf, sizeof buf) < 0) exit_cleanup(EXIT_PROTOCOL);
    text = buf;
  }
  if (role.am_server ? debug_gte(DEBUG_NSTR, 3) : debug_gte(DEBUG_NSTR, 2))
    msg_printf(LC_INFO, "%s %s list (on %s): %s\n", side_name(!role.am_server), list->kind,
               role.am_server ? "server" : "client", text);
  pick_from_peer_list(list, text);
}

void check_choice_against_env(bool is_compress, int code1, int code2) {
  choice_list* list = is_compress ? &compress_list : &checksum_list;
  const char* env = env_list_text(is_compress);
  // Without a variable, or with only spaces in it, any explicit choice is accepted.
  if (!env) return;
  const char* p = env;
  while (*p && std::isspace((unsigned char)*p)) p++;
  if (!*p) return;
  char text[CHOICE_TEXT_MAX];
  // parse_choice_text leaves its ranks in list->seen, which is read directly below.
  parse_choice_text(list, env, text);
  unsigned char* seen = list->seen;
  // The older MD4 variants count as listed whenever md4 is.
  if (!is_compress && seen[DIGEST_MD4])
    seen[DIGEST_MD4_P20] = seen[DIGEST_MD4_P21] = seen[DIGEST_MD4_P27] = seen[DIGEST_MD4];
  for (int code : {code1, code2}) {
    // Compression passes -1 as its second code, which is skipped.
    if (code < 0) continue;
    // Every remaining code must be ranked, or the run ends with an error quoting the user's
    // option.
    if (!rank_of(list, code)) {
      release_seen(list);
      msg_printf(LC_ERROR, "Your --%s-choice value (%s) was refused by the server.\n",
                 is_compress ? "compress" : "checksum",
                 is_compress ? (settings.compress_choice ? settings.compress_choice : "")
                             : (settings.checksum_choice ? settings.checksum_choice : ""));
      exit_cleanup(EXIT_UNSUPPORTED);
    }
  }
  release_seen(list);
}

int pick_daemon_auth_digest(int f_out, bool am_client, const char* peer_text) {
  // Prepared first so withdrawn entries are left out of both the default text and the lookup.
  prepare_checksum_lists();
  bool fallback = !peer_text || !*peer_text;
  // A peer that sends nothing is treated as offering md5 from protocol 30 and md4 below.
  const char* text = fallback ? (proto.negotiated_protocol >= 30 ? "md5" : "md4") : peer_text;
  choice_list* list = &auth_checksum_list;
  int saved_server = role.am_server;
  // The helpers read role.am_server to choose their rules (default text, pick order, messages), so
  // the role is set to this side for the exchange and restored before returning and before the
  // server's error exit.
  role.am_server = am_client ? 0 : 1;
  char ours[CHOICE_TEXT_MAX];
  default_choice_text(list, ours, sizeof ours, 0);
  const choice_item* item;
  if (am_client) {
    if (debug_gte(DEBUG_NSTR, 2))
      msg_printf(LC_INFO, "Client %s list (on client): %s\n", list->kind, ours);
    item = pick_from_peer_list(list, text);
    if (debug_gte(DEBUG_NSTR, 1))
      msg_printf(LC_INFO, "Client negotiated %s: %s\n", list->kind, item->name);
  } else {
    // The server picks without pick_from_peer_list so it can tell the client through f_out before
    // exiting.
    item = best_from_text(list, text);
    release_seen(list);
    if (!item) {
      io_printf(f_out, "@ERROR: your client does not support one of our daemon-auth checksums: %s\n",
                ours);
      role.am_server = saved_server;
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    list->negotiated = item;
  }
  role.am_server = saved_server;
  int code = item->type;
  // The older MD4 variant of protocols 27 to 29.
  if (fallback && code == DIGEST_MD4) code = DIGEST_MD4_P27;
  return code;
}

// ---- compression choice -------------------------------------------------------------------

static void settle_compression_choice() {
  // Nothing happens unless compression is on; do_compression is then replaced by the kind code.
  if (!settings.do_compression) return;
  const choice_item* chosen = compress_list.negotiated;
  bool negotiated = chosen != nullptr;
  // An explicit option is looked up ignoring case and reduced to its primary entry; a server also
  // checks it against its environment list.
  if (!chosen && settings.compress_choice) {
    const char* name = settings.compress_choice;
    chosen = choice_by_name(&compress_list, name, std::strlen(name), true);
    if (!chosen) {
      msg_printf(LC_ERROR, "unknown compress name: %s\n", name);
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    chosen = choice_primary(chosen);
    if (role.am_server) check_choice_against_env(true, chosen->type, -1);
  }
  // Neither negotiated nor named: zlib.
  if (!chosen) chosen = choice_by_name(&compress_list, "zlib", 4, false);
  settings.do_compression = chosen ? chosen->type : 0;
  // The option text becomes the entry's own name, and the level hook runs only after the kind is
  // settled.
  settings.compress_choice = strdup(chosen ? chosen->name : "UNKNOWN");
  NEEDED_HOOK(nego_hooks, settle_compress_level)();
  if (role.am_server ? debug_gte(DEBUG_NSTR, 3) : debug_gte(DEBUG_NSTR, 1))
    msg_printf(LC_INFO, "%s%s compress: %s (level %d)\n", our_side(), negotiated ? " negotiated" : "",
               settings.compress_choice, settings.compress_level);
}

// ---- the negotiation ----------------------------------------------------------------------

// What we wrote must reach the peer before we wait for its answer: if we fail
// on that answer, the peer should fail on ours rather than on a closed stream.
static void push_out(int f_out) {
  // Flushing applies only when f_out is the buffered output stream; other descriptors are left
  // alone.
  if (f_out >= 0 && f_out == iobuf.out_fd) flush_output(FLUSH_ALL);
}

static void set_derived_switches() {
  int bits = proto.capability_bits;
  int p = proto.negotiated_protocol;
  proto.incremental = (bits & CAP_INC_RECURSE) != 0;
  // From protocol 31 safe_list_end holds without the bit.
  proto.safe_list_end = p >= 31 || (bits & CAP_SAFE_LIST);
  // The list end must carry the sender's I/O-error word, or a receiver
  // deletes what the sender merely failed to read.
  proto.xattr_shortcut = p >= 31 && !(bits & CAP_NO_XATTR_SHORTCUT);
  proto.seed_order_fixed = (bits & CAP_SEED_ORDER) != 0;
  proto.inplace_with_partial = (bits & CAP_INPLACE_PARTIAL) != 0;
  proto.varint_entry_flags = (bits & CAP_VARINT_FLAGS) != 0;
  proto.send_id0_names = (bits & CAP_ID0_NAMES) != 0;
  // Copied for the checksum module, which reads its own record.
  checksums.seed_order_fixed = proto.seed_order_fixed != 0;
  // Only a sender needs this; a server learns it from the client's 'L' letter, a client from the
  // bit.
  if (role.am_sender)
    proto.peer_sets_link_times =
        role.am_server ? std::strchr(proto.client_caps, 'L') != nullptr : (bits & CAP_SYMLINK_TIMES) != 0;
}

static void exchange_capability_bits(int f_out, int f_in) {
  if (role.am_server) {
    // The server decides the bits: incremental from its own allowance, the rest from the client's
    // letters.
    int bits = proto.incremental_allowed ? CAP_INC_RECURSE : 0;
    static const struct {
      char letter;
      int bit;
    } letter_bits[] = {{'f', CAP_SAFE_LIST},      {'x', CAP_NO_XATTR_SHORTCUT},
                       {'C', CAP_SEED_ORDER},     {'I', CAP_INPLACE_PARTIAL},
                       {'u', CAP_ID0_NAMES},      {'v', CAP_VARINT_FLAGS}};
    for (const char* c = proto.client_caps; *c; c++) {
      for (const auto& lb : letter_bits) {
        if (*c != lb.letter) continue;
        bits |= lb.bit;
        // 'v' also turns on name negotiation for the lists.
        if (lb.letter == 'v') proto.names_negotiated = 1;
      }
    }
    // A client that sent 'V' is sent one plain byte, with varint flags added unless a batch is
    // being written; any other client gets a varint.
    if (std::strchr(proto.client_caps, 'V')) {
      if (!settings.write_batch) bits |= CAP_VARINT_FLAGS;
      write_byte(f_out, (uint8_t)bits);
    } else {
      put_varint(f_out, bits);
    }
    proto.capability_bits = bits;
  } else {
    proto.capability_bits = read_varint(f_in);
    // The client turns on name negotiation from the same bit.
    if (proto.capability_bits & CAP_VARINT_FLAGS) proto.names_negotiated = 1;
  }
}

static void refuse_old_protocol_options() {
  int p = proto.negotiated_protocol;
  if (p < 30) {
    // Below protocol 30 append mode 1 becomes mode 2.
    if (settings.append_mode == 1) settings.append_mode = 2;
    // A local server skips the ACL and xattr refusals.
    if (!role.local_server) {
      if (settings.preserve_acls) {
        msg_printf(LC_ERROR, "--acls requires protocol 30 or higher (negotiated %d).\n", p);
        exit_cleanup(EXIT_PROTOCOL);
      }
      if (settings.preserve_xattrs) {
        msg_printf(LC_ERROR, "--xattrs requires protocol 30 or higher (negotiated %d).\n", p);
        exit_cleanup(EXIT_PROTOCOL);
      }
    }
  }
  // Delete with no timing chosen: during the transfer from protocol 30, before it otherwise.
  if (settings.delete_mode && !settings.delete_before && !settings.delete_during &&
      !settings.delete_after) {
    if (p >= 30)
      settings.delete_during = 1;
    else
      settings.delete_before = 1;
  }
  if (p < 29) {
    static const char* const dest_names[] = {"", "--compare-dest", "--copy-dest", "--link-dest"};
    // Kinds outside 1 to 3 are named as --compare-dest in messages.
    const char* dest = settings.basis_dir_kind >= 1 && settings.basis_dir_kind <= 3
                           ? dest_names[settings.basis_dir_kind]
                           : "--compare-dest";
    if (settings.fuzzy_basis) {
      msg_printf(LC_ERROR, "--fuzzy requires protocol 29 or higher (negotiated %d).\n", p);
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (settings.basis_dir_count > 0 && settings.inplace) {
      msg_printf(LC_ERROR, "%s with --inplace requires protocol 29 or higher (negotiated %d).\n",
                 dest, p);
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (settings.basis_dir_count > 1) {
      msg_printf(LC_ERROR,
                 "Using more than one %s option requires protocol 29 or higher (negotiated %d).\n",
                 dest, p);
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (settings.prune_empty_dirs) {
      msg_printf(LC_ERROR, "--prune-empty-dirs requires protocol 29 or higher (negotiated %d).\n", p);
      exit_cleanup(EXIT_PROTOCOL);
    }
    if (settings.delay_symlinks) {
      msg_printf(LC_ERROR, "--delay-symlinks requires protocol 29 or higher (negotiated %d).\n", p);
      exit_cleanup(EXIT_PROTOCOL);
    }
  }
}

void negotiate_protocol(int f_out, int f_in) {
  // A server also weighs the client's letters and its own role; a client only its options.
  if (role.am_server)
    decide_incremental();
  else
    proto.incremental_allowed = incremental_by_options();

  // A preset peer version skips the exchange; otherwise ours goes out and is flushed before theirs
  // is read, so neither end waits on the other, and the lower version wins: 31 against 29 gives
  // 29.
  if (!proto.peer_protocol) {
    proto.negotiated_protocol = settings.protocol_version;
    // A remote server may lower its offer for a pre-release client before writing it.
    if (role.am_server && !role.local_server) apply_prerelease_rule();
    // When reading a batch nothing is written, but the peer version is still read.
    if (!settings.read_batch) write_int(f_out, proto.negotiated_protocol);
    push_out(f_out);
    proto.peer_protocol = read_int(f_in);
    if (proto.peer_protocol < proto.negotiated_protocol)
      proto.negotiated_protocol = proto.peer_protocol;
  }
  // A batch made with a newer protocol than ours cannot be read.
  if (settings.read_batch && proto.peer_protocol > proto.negotiated_protocol) {
    msg_printf(LC_ERROR, "The protocol version in the batch file is too new (%d > %d).\n",
               proto.peer_protocol, proto.negotiated_protocol);
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (debug_gte(DEBUG_PROTO, 1))
    msg_printf(LC_INFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n", our_side(),
               proto.peer_protocol, proto.negotiated_protocol);
  // The peer's own version must be within the supported range even when ours is lower.
  if (proto.peer_protocol < PROTOCOL_PEER_MIN || proto.peer_protocol > PROTOCOL_PEER_MAX) {
    msg_printf(LC_ERROR, "protocol version mismatch -- is your shell clean?\n");
    msg_printf(LC_ERROR, "(see the korvo manpage for an explanation)\n");
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (proto.peer_protocol <= 24)
    msg_printf(LC_INFO, "%s is very old version of korvo, upgrade recommended.\n",
               side_name(!role.am_server));
  // The negotiated version must also be one this side implements.
  if (proto.negotiated_protocol < PROTOCOL_OLDEST) {
    msg_printf(LC_ERROR, "--protocol must be at least %d on the %s.\n", PROTOCOL_OLDEST, our_side());
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (proto.negotiated_protocol > PROTOCOL_NEWEST) {
    msg_printf(LC_ERROR, "--protocol must be no more than %d on the %s.\n", PROTOCOL_NEWEST,
               our_side());
    exit_cleanup(EXIT_PROTOCOL);
  }
  proto.version_settled = true;
  // Below 30 the peer lacks the newer log codes.
  logs.peer_lacks_new_codes = proto.negotiated_protocol < 30;
  if (settings.read_batch) NEEDED_HOOK(nego_hooks, check_batch_options)();

  // A server below protocol 29 without an explicit stderr mode sets it to 0.
  if (role.am_server && proto.negotiated_protocol < 29 && !settings.stderr_mode_given)
    settings.stderr_mode = 0;
  if (!role.am_sender && settings.preallocate_files) {
    msg_printf(LC_ERROR, "preallocation is not supported on this %s\n", our_side());
    exit_cleanup(EXIT_SYNTAX);
  }
  refuse_old_protocol_options();

  // Capability bits exist only from protocol 30; older protocols zero them but still derive the
  // switches.
  if (proto.negotiated_protocol >= 30) {
    exchange_capability_bits(f_out, f_in);
    set_derived_switches();
    // --crtimes needs the varint flag bit.
    if (!(proto.capability_bits & CAP_VARINT_FLAGS) && settings.preserve_crtimes)
      local_option_failure(EXIT_PROTOCOL, "Both korvo versions must be at least 3.2.0 for --crtimes.\n",
                           nullptr);
    // The peer asked for incremental recursion that our own options rule out.
    if (proto.incremental && !proto.incremental_allowed)
      local_option_failure(EXIT_SYNTAX, "Incompatible options specified for inc-recursive %s.\n",
                           settings.read_batch ? "batch file" : "connection");
    proto.generator_msgs_to_sender = 1;
  } else {
    proto.capability_bits = 0;
    set_derived_switches();
  }
  // Reading a batch never exchanges names.
  if (settings.read_batch) proto.names_negotiated = 0;

  // A relative partial dir gets a rule on a client or local server; the argument is true on a
  // receiver or from protocol 30.
  if (settings.partial_dir && settings.partial_dir[0] != '/' &&
      (!role.am_server || role.local_server))
    NEEDED_HOOK(nego_hooks, add_partial_dir_rule)(!role.am_sender || proto.negotiated_protocol >= 30);

  // Prepared before offering, so withdrawn entries are not offered; the hook lets choose_checksums
  // check an explicit choice on a server.
  prepare_checksum_lists();
  checksums.check_choice_against_env = check_choice_against_env;
  // Only an algorithm without an explicit option is negotiated.
  bool offer_checksum = !settings.checksum_choice;
  bool offer_compress = settings.do_compression && !settings.compress_choice;
  if (offer_checksum) offer_choice_list(f_out, &checksum_list, false);
  if (offer_compress) offer_choice_list(f_out, &compress_list, true);
  // Both offers are flushed before either answer is read, so both ends can write first.
  push_out(f_out);
  if (proto.names_negotiated) {
    if (offer_checksum) receive_choice_list(f_in, &checksum_list, nullptr);
    if (offer_compress) receive_choice_list(f_in, &compress_list, nullptr);
  } else {
    // An older peer offers nothing; it uses the protocol's implied algorithms.
    if (offer_checksum)
      receive_choice_list(f_in, &checksum_list, proto.negotiated_protocol >= 30 ? "md5" : "md4");
    if (offer_compress) receive_choice_list(f_in, &compress_list, "zlib");
    // The implied names only confirm both sides support them; forgetting the result lets the later
    // choices use their defaults instead of a negotiated entry.
    checksum_list.negotiated = nullptr;
    compress_list.negotiated = nullptr;
  }

  if (role.am_server) {
    int32_t seed = settings.checksum_seed;
    // A zero seed means none, so each source is tried in turn: the option, the replay hook, then
    // the time mixed with the process id shifted left by 6.
    if (!seed) seed = NEEDED_HOOK(nego_hooks, replay_seed)();
    if (!seed) seed = (int32_t)(sys::time_now() ^ ((int64_t)sys::getpid() << 6));
    checksums.seed = seed;
    // The client reads exactly this value, so both ends hash with the same seed.
    write_int(f_out, seed);
  } else {
    checksums.seed = read_int(f_in);
  }

  // Runs after the seed and the lists, since it reads the negotiated entries; compression settles
  // after it.
  choose_checksums(true);
  settle_compression_choice();
  // Only a client writing a batch writes its script.
  if (!role.am_server && settings.write_batch) NEEDED_HOOK(nego_hooks, write_batch_script)();

  // Marks the negotiation finished and ends the startup phase; the final flush sends the seed and
  // anything written after it.
  proto.negotiated = 1;
  role.startup_phase = 0;
  push_out(f_out);
}
