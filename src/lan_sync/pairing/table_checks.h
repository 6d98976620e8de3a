// The invitation-table and trust checks that both sides of a pairing make while their users
// decide: storing the offer an exchange carries (a changed offer voids an earlier acceptance),
// moving an entry to "connecting" for the join, reading an entry's phase with its expiry applied,
// whether a forget or reset overtook the pairing, and what a successful pairing records: the
// other device trusted, its link secret kept, and its block in the remembered group lifted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/pairing.h"

namespace tova::lan_sync {

struct InvitationTable;
struct DeviceTrustState;
struct LanRuntimeContext;
struct LanSyncStatusHandle;

// The secret both sides of a pairing derive beside their session keys; kept per device.
using PairingLinkSecret = std::array<std::uint8_t, 32>;

// Same room id, name, scope and members (count, ids and names in order).
bool offers_equal(const Offer& a, const Offer& b);

// The trust generation a pairing notes when it begins (a poisoned lock is read through).
std::uint64_t pairing_trust_generation(DeviceTrustState& trust);

// False when an identity reset or a forget of all devices happened after `generation`, or the
// device was forgotten after it.
bool pairing_not_revoked(DeviceTrustState& trust, std::uint64_t generation, std::string_view device_id);

// "SYNC_PAIR_DEVICE_BUSY" while this device is connected to or hosting a group.
Status<> check_pairing_device_idle(const LanSyncStatusHandle& status);

// Stores the offer of one exchange in the entry and returns the entry's phase. An entry 60 s old
// turns "expired"; an active entry without this offer takes it (revision + 1, phase "pending",
// its scope and members copied) and, active, takes the code (and, incoming, the offer's name).
// The offer's own code when it is invalid; SYNC_STATE_UNAVAILABLE; SYNC_PAIR_EXPIRED (no entry).
Result<std::string> refresh_pairing_invitation(InvitationTable& table, std::string_view entry_id,
                                               const Offer& offer, std::string_view pairing_code);

// Moves the entry to "connecting" when it exists, is under 60 s old, has exactly
// `expected_phase` and holds an offer equal to `offer`; else SYNC_PAIR_EXPIRED.
// SYNC_STATE_UNAVAILABLE for a poisoned table.
Status<> begin_pairing_join(InvitationTable& table, std::string_view entry_id, std::string_view expected_phase,
                            const Offer& offer);

// The entry's phase, an active one turned "expired" from 60 s of age on. SYNC_PAIR_EXPIRED when
// the entry is gone, SYNC_STATE_UNAVAILABLE for a poisoned table.
Result<std::string> current_invitation_state(InvitationTable& table, std::string_view entry_id);

// The still-wanted check of a pairing's join: the entry is "connecting" and no forget or reset
// overtook the pairing that noted `generation`.
std::function<bool()> pairing_join_allowed(std::shared_ptr<InvitationTable> table, std::string entry_id,
                                           std::shared_ptr<DeviceTrustState> trust, std::string device_id,
                                           std::uint64_t generation);

// After a pairing with `device_id` succeeded: under the runtime's operation lock, when the
// device is trusted and not forgotten since `generation`, removes it from the remembered group's
// blocked list (one save, only when the list shrank; a failed save is passed over).
void unblock_paired_device(LanRuntimeContext& context, std::string_view device_id, std::uint64_t generation);

// What a pairing records once the other device is in the group: the device trusted under
// `name` (register_trusted_peer with `generation`), then its link secret kept beside the
// identity file and its block lifted. The trust step's failure is returned (nothing further is
// done then); a failure to keep the link secret is returned too, after the block was lifted.
Status<> trust_paired_device(LanRuntimeContext& context, std::string_view device_id, std::string_view name,
                             std::uint64_t generation, const PairingLinkSecret& link_secret);

}  // namespace tova::lan_sync
