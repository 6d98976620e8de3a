// A new group key for the remembered room after a device was revoked, and the sealed hand-over
// of that room to each member that stays: the host re-keys its remembered room in one save and
// seals the new invitation for each kept member under the link secret it shares with that
// device; the member opens it and remembers the new room. Invitations, keys and link secrets are
// never logged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/trust/recovery_file.h"

namespace tova::lan_sync {

struct PeerInfo;
struct RecoveryState;
struct SyncRekey;

// The label of the seal's key derivation. Every device must use the same text, so it never changes.
inline constexpr std::string_view kRekeySealLabel = "tovaline lan room rekey seal";
static_assert(kRekeySealLabel.size() == 28);
inline constexpr std::size_t kRekeyNonceSize = 12;  // written as 24 hex digits

// Under the state's mutex (entered also when poisoned), in one save: the remembered room gets a
// new random group key (so a new room identity); `localPeer`, scope, interval and `blocked` are
// kept, `left` becomes false, the term becomes round + 1 led by `local_device_id`, and the members
// are this device and `kept` (an entry already remembered keeps its addresses; its peer id and
// name become those given). The generation is raised and the peer table emptied first; they stay
// so when the save fails. Returns the new room. "SYNC_NOT_RUNNING" without a remembered room,
// "SYNC_RANDOM_FAILED", "SYNC_RECOVERY_LIMIT" beyond 256 members, the save's errors.
Result<recovery::Room> rekey_remembered_room(RecoveryState& state, std::string_view local_device_id,
                                             const std::vector<Member>& kept);

// The member's side, under the state's mutex in one save: the remembered room takes the group key
// `secret_hex` of the room it was handed over to (its peer id, term, scope, interval and `blocked`
// kept); its members are this device and those whose peer id `room_peers` (the hand-over's: the
// host and the members it hands over) lists, so a device left out of the new room is not
// remembered, nor told on to others. `left` becomes false and the generation is raised, as a
// forced remembering does. "SYNC_NOT_RUNNING" without a remembered room, "SYNC_RECOVERY_INVALID"
// for a malformed key, the save's errors.
Status<> remember_rekeyed_room(RecoveryState& state, std::string_view secret_hex,
                               const std::vector<PeerInfo>& room_peers);

// Seals `invitation` (the new room's) for one member: ChaCha20-Poly1305 under the key derived by
// HKDF-SHA256 from the link secret with the id of the room the hand-over happens in as salt and
// the seal label as info, a random nonce, the member's device id (lower case) as associated data.
// "SYNC_INVALID_PEER" for a malformed id, "SYNC_RANDOM_FAILED", "SYNC_CRYPTO_FAILED".
Result<SyncRekey> seal_room_rekey(const std::array<std::uint8_t, 32>& link_secret, std::string_view room_id,
                                  std::string_view host_device_id, std::string_view member_device_id,
                                  std::string_view invitation);

// The member's opening of a hand-over received in room `room_id`: the invitation inside, which
// must parse and name another room. "SYNC_INVALID_RESPONSE" for a malformed value (device id,
// nonce of 24 hex digits, Base64), "SYNC_AUTH_FAILED" when it was not sealed for this device, in
// this room, under this link secret, or was altered.
Result<std::string> open_room_rekey(const std::array<std::uint8_t, 32>& link_secret, std::string_view room_id,
                                    std::string_view member_device_id, const SyncRekey& rekey);

}  // namespace tova::lan_sync
