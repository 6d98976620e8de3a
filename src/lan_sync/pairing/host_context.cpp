/*
 * Describes the hosted room for an invited device and, once that device has joined, ties the new
 * member to it. The context is built from a copy of the status, so it can be out of date as soon
 * as it is returned; callers compare room ids or whole offers again before they act on it. Binding
 * makes that comparison itself while it holds the session lock.
 */
#include "lan_sync/pairing/host_context.h"

#include <memory>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

Result<InvitationHostContext> host_context_from_status(const LanSyncStatus& status) {
  if (status.state != kLanStateHosting) return err(kSyncPairHostRequired);
  if (!status.invitation) return err(kSyncNotRunning);
  InvitationHostContext context;
  auto room_id = room_id_from_invitation(*status.invitation);
  if (room_id) context.room_id = std::move(room_id).value();
  context.invitation = *status.invitation;
  context.members = status.peers;
  context.name = status.device_name;
  context.scope = status.scope;
  return context;
}

Result<InvitationHostContext> hosted_invitation_context(LanSyncState& lan) {
  if (!lan.status) return err(kSyncNotRunning);
  return host_context_from_status(lan_sync_status_snapshot(*lan.status));
}

Offer offer_from_host_context(const InvitationHostContext& context) {
  return Offer{context.room_id, context.name, context.scope, context.members};
}

void publish_member_status(LanSyncState& lan, const HubRoom& room) {
  LanSyncStatus copy;
  {
    // The scope ends the status lock before the emit, which works on the copy.
    PoisonLock lock(lan.status->mutex);
    lan.status->status.peers = sorted_member_list(room);
    copy = lan.status->status;
  }
  emit_lan_sync_status(copy);
}

Status<> bind_invited_member(LanSyncState& lan, std::string_view device_id, const std::string& peer_id,
                             std::string_view room_id) {
  TOVA_TRY(const DeviceId device, validate_peer_id(device_id));
  if (!lan.session || !lan.status) return err(kSyncNotRunning);
  // Held until return, so the session handle stays in place while the raw pointer taken from it is
  // in use.
  PoisonLock session_lock(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(kSyncStateUnavailable);
  const std::shared_ptr<LanSessionHandle>& handle = lan.session->handle;
  if (!handle || handle->stop_requested()) return err(kSyncNotRunning);
  const auto* hosted = dynamic_cast<const HostedLanSession*>(handle.get());
  if (!hosted || !hosted->hosted().room) return err(kSyncPairHostRequired);

  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  if (!status.invitation) return err(kSyncPairExpired);
  auto current_room = room_id_from_invitation(*status.invitation);
  // An unreadable invitation text counts as an empty room id, just as in host_context_from_status,
  // so the two still match.
  if ((current_room ? *current_room : std::string()) != room_id) return err(kSyncPairExpired);

  TOVA_TRY(PoisonGuard<HubRoom> room, lock_hub_room(*hosted->hosted().room));
  TOVA_CHECK(bind_member_device(*room, device, peer_id));
  // Published while the room is still locked, so the list matches the binding just made.
  publish_member_status(lan, *room);
  return ok_status();
}

}  // namespace tova::lan_sync
