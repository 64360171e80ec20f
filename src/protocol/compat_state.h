// Negotiated protocol parameters: the version both ends speak, the capability
// bits and the switches derived from them, and the checksum seed. Settled once
// by negotiate_protocol and read-only afterwards. (The checksum seed and the
// chosen checksums live in the checksum module's record.)
#pragma once

#include <cstdint>

constexpr int PROTOCOL_NEWEST = 33;
constexpr int PROTOCOL_OLDEST = 20;
// Peers announcing a version outside this window are not talking our protocol.
constexpr int PROTOCOL_PEER_MIN = 20;
constexpr int PROTOCOL_PEER_MAX = 40;

enum capability_bit : int {
  CAP_INC_RECURSE = 0x001,
  CAP_SYMLINK_TIMES = 0x002,
  CAP_SAFE_LIST = 0x008,
  CAP_NO_XATTR_SHORTCUT = 0x010,
  CAP_SEED_ORDER = 0x020,
  CAP_INPLACE_PARTIAL = 0x040,
  CAP_VARINT_FLAGS = 0x080,
  CAP_ID0_NAMES = 0x100,
};

constexpr int CLIENT_CAPS_MAX = 64;

struct protocol_state {
  int negotiated_protocol = PROTOCOL_NEWEST;
  int peer_protocol = 0;  // 0 until the peer's version is known
  bool version_settled = false;  // negotiated_protocol has passed every check
  int capability_bits = 0;
  // Server: the client's -e letters (or our own for a local server).
  char client_caps[CLIENT_CAPS_MAX] = {};
  int incremental_allowed = 1;

  // Derived switches.
  int incremental = 0;
  int safe_list_end = 0;
  int xattr_shortcut = 0;
  int seed_order_fixed = 0;
  int inplace_with_partial = 0;
  int varint_entry_flags = 0;
  int send_id0_names = 0;
  int names_negotiated = 0;
  int peer_sets_link_times = 0;
  int generator_msgs_to_sender = 0;

  int negotiated = 0;  // negotiate_protocol has run
};

extern protocol_state proto;

void reset_protocol_state();
