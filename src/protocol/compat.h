// Protocol negotiation: version, capability bits, the checksum and
// compression choices, the checksum seed, and the refusal of options the
// negotiated protocol cannot carry.
#pragma once

#include <cstddef>

#include "src/protocol/choice_lists.h"

// Steps of the negotiation that other layers own, installed at start-up by
// install_program_hooks; a run that needs a missing one ends with an
// internal error.
struct negotiation_hooks {
  void (*check_batch_options)() = nullptr;
  void (*write_batch_script)() = nullptr;
  // Protects a relative --partial-dir from deletion.
  void (*add_partial_dir_rule)(bool perishable) = nullptr;
  // Settles the compression level for the chosen kind.
  void (*settle_compress_level)() = nullptr;
  // The seed a replay child was given by its parent, or 0.
  int (*replay_seed)() = nullptr;
};
extern negotiation_hooks nego_hooks;

void negotiate_protocol(int f_out, int f_in);

// The client's capability letters for its -e option ("." then "i" when
// incremental recursion is allowed, then "fxCIvu"); nothing before protocol
// 30. Ends the run with code 22 when they do not fit size bytes.
void add_e_flags(char* buf, size_t size);
void decide_incremental();

void offer_choice_list(int f_out, choice_list* list, bool is_compress);
// Reads the peer's list (or uses text when given) and settles the entry.
void receive_choice_list(int f_in, choice_list* list, const char* text);
// The entry taken from the peer's list; fails the run when none matches.
const choice_item* pick_from_peer_list(choice_list* list, const char* text);
void default_choice_text(choice_list* list, char* buf, size_t size, char bracket);
void check_choice_against_env(bool is_compress, int code1, int code2);
// peer_text is the list from the peer's greeting (null or empty: none sent).
// Returns the digest type code to use for authentication.
int pick_daemon_auth_digest(int f_out, bool am_client, const char* peer_text);

void reset_negotiation_state();
