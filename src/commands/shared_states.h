// The managed state that LAN sync shares with the modules above it: its own state, which record
// writers mark after a change, the files dropped onto its panel, and the automation state, whose
// version and time stamps its live text takes as well.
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

namespace automation {
struct AutomationFields;
}
// The managed state of the automation server: one mutex around the counters below and the
// automation's own record (`fields`, src/automation/state/fields.h), which the automation module
// creates on its first lock. Reached through automation::lock_automation_state; a poisoned mutex
// answers "TRANSFER_STATE_UNAVAILABLE".
struct AutomationState {
  PoisonMutex mutex;
  // Held by a live-text send from issuing its version to the end of its delivery, so sends reach
  // the hub in version order; taken before `mutex`; poisoned: "TRANSFER_STATE_UNAVAILABLE".
  PoisonMutex send_lock;
  // Counter of automation-side changes (a new configuration folder, an AI-written editor input);
  // the UI hands it back as `automationVersion`. Only ever raised by 1.
  std::uint64_t automation_version = 0;
  // The last time stamp handed out for device-transfer text.
  std::uint64_t last_timestamp_ms = 0;
  // Guarded by `mutex`; null until the automation module first locks the state.
  std::shared_ptr<automation::AutomationFields> fields;
};

}  // namespace tova
