/*
 * Finds the running session for a caller that names the local peer id it believes is current,
 * checking slot, stop flag and status in that order.
 */
#include "lan_sync/session/running_session.h"

#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

Result<std::shared_ptr<LanSessionShared>> running_session_state_for_peer(LanSyncState& lan,
                                                                         std::string_view local_peer_id) {
  SessionSlot& slot = *lan.session;
  PoisonLock lock(slot.mutex);
  if (slot.mutex.poisoned()) return err(kSyncStateUnavailable);
  if (!slot.handle || slot.handle->stop_requested()) return err(kSyncNotRunning);
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  if (!status.local_peer_id || *status.local_peer_id != local_peer_id) return err(kSyncSessionExpired);
  // The shared pointer keeps the state alive after the slot unlocks, but the session may begin to
  // stop meanwhile.
  return slot.handle->shared();
}

}  // namespace tova::lan_sync
