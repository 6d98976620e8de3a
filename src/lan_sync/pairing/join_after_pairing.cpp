/*
 * Turns a granted invitation into a joined room: the invitation's address is moved to the host's
 * observed IP address, then the join runs under the operation lock and yields this device's peer
 * id.
 */
#include "lan_sync/pairing/join_after_pairing.h"

#include <utility>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

SyncPeerAddress pairing_join_address(const SyncPeerAddress& invited, const SyncPeerAddress& peer) {
  SyncPeerAddress address = peer;
  // The peer's own port belongs to the pairing connection, not to the room. An invited port of
  // 4000 and a peer port of 51000 give the peer's IP address with port 4000.
  address.port = invited.port;
  if (peer.family == SyncAddressFamily::V6) {
    address.scope_id = invited.family == SyncAddressFamily::V6 ? invited.scope_id : 0;
  } else {
    address.scope_id = 0;
  }
  return address;
}

Result<std::string> pairing_join_invitation(std::string_view grant_invitation, const SyncPeerAddress& peer) {
  TOVA_TRY(LanInvitation invitation, parse_lan_invitation(grant_invitation));
  std::string text = format_lan_invitation(pairing_join_address(invitation.address, peer), invitation.key);
  // The parsed copy of the key is wiped once the text is built; the returned text still carries
  // the key and must be kept out of logs.
  secure_wipe(invitation.key);
  return text;
}

Result<std::string> join_after_pairing(LanRuntimeContext& context, const std::string& invitation, const Offer& offer,
                                       std::function<bool()> join_check, const PairingJoinConnect& connect) {
  if (!context.lan || !context.shared) return err(kSyncStateUnavailable);
  // Held through the join, so recovery work and other session changes wait for it.
  PoisonLock operation(context.shared->session_change);
  if (context.shared->session_change.poisoned()) return err(kSyncStateUnavailable);

  LanJoinInputs inputs;
  inputs.lan = context.lan;
  inputs.storage = context.storage;
  inputs.device_name = lan_sync_status_snapshot(*context.lan->status).device_name;
  inputs.invitation = invitation;
  inputs.offer = JoinOffer{offer.room_id, offer.name, offer.scope, offer.members};
  inputs.still_wanted = std::move(join_check);
  // Without a given transport, the default in the inputs stays in place.
  if (connect) inputs.connect = connect;
  // A failed join returns here, so only a joined room is remembered.
  TOVA_TRY(LanSyncStatus joined, run_lan_join_session(inputs));

  if (context.shared->recovery) (void)remember_recovery_room(*context.shared->recovery, joined, /*force=*/true);
  if (!joined.local_peer_id || joined.local_peer_id->empty()) return err(kSyncInvalidResponse);
  return *joined.local_peer_id;
}

}  // namespace tova::lan_sync
