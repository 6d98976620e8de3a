// The small pure pieces that carry a LAN group's key and name its room: the invitation text a
// joining device is given, the room identity derived from the key alone, the key's hexadecimal
// form in the group recovery file, and random 128-bit identifiers. None keeps state or touches a
// file; all may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

using GroupKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kLanInvitationPrefix = "tovaline-sync://";

struct LanInvitation {
  SyncPeerAddress address;
  GroupKey key{};
};

// The prefix, the address's text form, "/" and the key as 43 characters of unpadded URL-safe
// Base64.
std::string format_lan_invitation(const SyncPeerAddress& address, const GroupKey& key);

// Reads an invitation text (white space around it ignored). The address of the local network is
// checked before the key is looked at, so a public address is SYNC_ADDRESS_NOT_LOCAL whatever
// follows it; every other fault is SYNC_INVALID_INVITATION.
Result<LanInvitation> parse_lan_invitation(std::string_view text);

// 64 lower-case hex digits naming the invitation's room: the address plays no part.
Result<std::string> room_id_from_invitation(std::string_view text);
// The room identity of a key in hexadecimal; empty when the text is not a 64-digit key.
std::string room_id_from_group_key(std::string_view key_hex);
// The room identity of a key.
std::string room_id_from_key(const GroupKey& key);

// Exactly 64 hex digits of either case, nothing stripped; SYNC_RECOVERY_INVALID otherwise.
Result<GroupKey> parse_group_key_hex(std::string_view text);

// Fills `out` from exactly 2 * out.size() hex digits of either case (most significant nibble
// first); false for any other text, `out` then wiped.
bool decode_hex_exact(std::string_view text, std::span<std::uint8_t> out);

// Lower-case hex, two digits per byte, in input order.
std::string hex_encode_bytes(std::span<const std::uint8_t> bytes);

// 16 bytes of the system's entropy as 32 lower-case hex digits; SYNC_RANDOM_FAILED when the
// source fails.
Result<std::string> new_random_hex_id();

}  // namespace tova::lan_sync
