// The managed state of LAN sync, which the record writers below it mark after a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/poison.h"

namespace tova {

namespace lan_sync {
struct SessionSlot;
struct LanSyncStatusHandle;
struct LanRuntimeShared;
struct FileTransferState;
struct StorageSessionCache;
class SessionSteps;
}  // namespace lan_sync

// The managed state of LAN sync, built by lan_sync::new_lan_sync_state at start-up. Its parts are
// shared separately with the session and runtime threads. Lock order: control lock, session slot,
// status lock. A default-built one (tests of the record writers) has only the change flag.
struct LanSyncState {
  // Serialises LAN session operations; guards no data.
  std::shared_ptr<PoisonMutex> control;
  std::shared_ptr<lan_sync::SessionSlot> session;
  std::shared_ptr<lan_sync::LanSyncStatusHandle> status;
  // Set by local writers after a committed change, so the LAN session wakes and offers it; the
  // session swaps it back to false when it looks.
  std::atomic<bool> local_change{false};
  // The status, the remembered group, the trust store and the session-change lock, which outlive
  // every LAN runtime.
  std::shared_ptr<lan_sync::LanRuntimeShared> runtime;
  std::shared_ptr<lan_sync::FileTransferState> file_transfers;
  std::shared_ptr<lan_sync::StorageSessionCache> storage_sessions;
  // Hosting, joining and the clean-up of dropped files, given at start-up (lan_sync/session/session_steps.h).
  std::shared_ptr<const lan_sync::SessionSteps> steps;
};

// Raises the local-change flag when the LAN state is registered (after a committed local change).
inline void mark_lan_local_change(const std::shared_ptr<LanSyncState>& lan) {
  if (lan) lan->local_change.store(true);  // sequentially consistent
}

}  // namespace tova
