#include "lan_sync/hub/hub_status.h"

#include <thread>
#include <utility>

#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/status_event.h"

namespace tova::lan_sync {


void publish_hosting_status(LanSyncStatusHandle& status, const HostingStatusValues& values) {
  update_and_emit_lan_sync_status(status, [&](LanSyncStatus& s) {
    LanSyncStatus fresh;
    fresh.state = std::string(kLanStateHosting);
    fresh.device_name = values.device_name;
    fresh.local_peer_id = values.host_peer_id;
    fresh.coordinator_peer_id = values.host_peer_id;
    fresh.invitation = values.invitation;
    fresh.interval_seconds = values.interval_seconds;
    fresh.scope = values.scope;
    fresh.peers = values.peers;
    fresh.file_warnings = values.file_warnings;
    s = std::move(fresh);
  });
}

void publish_room_scope(LanSyncStatusHandle& status, const SyncScope& scope) {
  update_and_emit_lan_sync_status(status, [&](LanSyncStatus& s) { s.scope = scope; });
}

void fail_lan_session(LanSyncStatusHandle& status, std::atomic<bool>& stop, std::string_view state,
                      std::string_view error, const std::shared_ptr<LanSyncState>& lan,
                      std::uint64_t session_number) {
  stop.store(true);
  update_and_emit_lan_sync_status(status, [&](LanSyncStatus& s) {
    s.state = std::string(state);
    s.error = std::string(error);
    s.peers.clear();
    s.coordinator_peer_id.reset();
  });
  if (!lan) return;
  try {
    // Not waited for: the failing thread may be one of those the clean-up joins.
    std::thread([lan, session_number] { take_down_failed_session(lan, session_number); }).detach();
  } catch (const std::system_error&) {
    // No thread: the session stays in the slot, stopped; the next start or stop releases it.
  }
}

// A stop or a new start may have emptied the slot first; then nothing is left to do.
void take_down_failed_session(const std::shared_ptr<LanSyncState>& lan, std::uint64_t session_number) {
  if (!lan || !lan->control || !lan->session) return;
  PoisonLock control(*lan->control);
  if (lan->control->poisoned()) return;
  std::shared_ptr<LanSessionHandle> taken;
  {
    PoisonLock slot_lock(lan->session->mutex);
    if (lan->session->mutex.poisoned()) return;
    auto& handle = lan->session->handle;
    const auto shared = handle ? handle->shared() : nullptr;
    if (shared && shared->session_number == session_number) taken = std::exchange(handle, nullptr);
  }
  if (!taken) return;
  // Read before the session is disposed of: its dropped files go with it, and only those.
  const std::optional<std::string> local_peer_id = lan_sync_status_snapshot(*lan->status).local_peer_id;
  taken->stop_and_join();
  taken.reset();
  if (local_peer_id) lan->steps->discard_session_drops(*local_peer_id);
}

void set_recovery_connection_state(RecoveryState& recovery, std::string_view state,
                                   const std::optional<std::string>& error) {
  // Taken over when poisoned: the connection state is a display value, rewritten whole.
  PoisonLock lock(recovery.mutex);
  recovery.worker_state = std::string(state);
  if (error || state == "connected") recovery.repair_error = error;
}

}  // namespace tova::lan_sync
