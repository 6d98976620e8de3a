// What the hosting device offers an invited device, read from the LAN status of its hosted room,
// and the hub work once the invited device has joined: binding the new member to the device it
// paired as and publishing the room's member list.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/pairing/invitation_commands.h"

namespace tova {
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

struct LanSyncStatus;
struct Offer;
struct HubRoom;

// The host context of a status snapshot: "SYNC_PAIR_HOST_REQUIRED" unless it is "hosting",
// "SYNC_NOT_RUNNING" without an invitation text. The room id is empty when the text does not read.
Result<InvitationHostContext> host_context_from_status(const LanSyncStatus& status);

// The same from the shared status (the body of the host-context hook).
Result<InvitationHostContext> hosted_invitation_context(LanSyncState& lan);

// The offer an exchange sends: room id, name, scope and members of the context.
Offer offer_from_host_context(const InvitationHostContext& context);

// Binds the joined member `peer_id` to `device_id` in the hosted room whose id was `room_id` when
// the confirmation began, then publishes the member list. Locks the session slot, then the room,
// then the status. "SYNC_INVALID_PEER" (device id, or the peer taken), "SYNC_STATE_UNAVAILABLE",
// "SYNC_NOT_RUNNING" (no session, or it is stopping), "SYNC_PAIR_HOST_REQUIRED" (a member
// session), "SYNC_PAIR_EXPIRED" (the hosted room is another one now).
Status<> bind_invited_member(LanSyncState& lan, std::string_view device_id, const std::string& peer_id,
                             std::string_view room_id);

// Puts the room's members into the LAN status and emits "lan-sync-status" with the copy (a failed
// emit is ignored). The caller holds the room's lock.
void publish_member_status(LanSyncState& lan, const HubRoom& room);

}  // namespace tova::lan_sync
