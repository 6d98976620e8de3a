// The parts of the LAN sync state that commands, the session and the runtime threads share: each
// part is reference-counted and behind its own lock, so a thread keeps only what it uses. Lock
// order, outermost first: the session-change lock of the runtime shared record, the LAN control
// lock, the session slot, the status lock (always innermost).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/local_change.h"
#include "lan_sync/codes.h"
#include "core/result.h"
#include "core/poison.h"

namespace tova::lan_sync {

struct LanSyncStatusHandle;
struct RecoveryState;
struct DeviceTrustState;
class LanSessionHandle;
class SessionSteps;
struct LanSessionShared;
struct SyncStorageSession;

// The running session, empty while none runs.
struct SessionSlot {
  PoisonMutex mutex;
  std::shared_ptr<LanSessionHandle> handle;
};

// The last ended session's storage session, kept for a rejoin of the same room on the same database.
struct StorageSessionCache {
  PoisonMutex mutex;
  std::shared_ptr<SyncStorageSession> session;
  std::string room_id;
  std::optional<std::filesystem::path> database_path;
};

// Device transfers and their job table; filled by the file-transfer code.
struct FileTransferJobs;
struct FileTransferState {
  PoisonMutex mutex;
  std::shared_ptr<FileTransferJobs> jobs;
};

// What outlives every LAN runtime and is shared with the runtime's threads: the status, the
// remembered group, the trust store of the running runtime (absent while none runs), and the
// session-change lock, which every session-changing command and the group recovery worker hold
// while they work (it guards no data; the stop sequence takes and releases it once to wait for them).
struct LanRuntimeShared {
  std::shared_ptr<LanSyncStatusHandle> status;
  std::shared_ptr<RecoveryState> recovery;
  PoisonMutex session_change;
  // The recovery listener's port of the running runtime; 0 when none runs.
  std::atomic<std::uint16_t> recovery_port{0};
  mutable PoisonMutex trust_mutex;
  std::shared_ptr<DeviceTrustState> trust;
};

}  // namespace tova::lan_sync

namespace tova {

// The managed state of LAN sync, built by lan_sync::new_lan_sync_state at start-up. Its parts are
// shared separately with the session and runtime threads. Lock order: control lock, session slot,
// status lock. A default-built one (a test's) has only the change flag.
struct LanSyncState {
  // Serialises LAN session operations; guards no data.
  std::shared_ptr<PoisonMutex> control;
  std::shared_ptr<lan_sync::SessionSlot> session;
  std::shared_ptr<lan_sync::LanSyncStatusHandle> status;
  // Raised by local writers after a committed change (they reach it as its own registered state),
  // so the LAN session wakes and offers it.
  std::shared_ptr<LocalChangeFlag> local_change = std::make_shared<LocalChangeFlag>();
  // The status, the remembered group, the trust store and the session-change lock, which outlive
  // every LAN runtime.
  std::shared_ptr<lan_sync::LanRuntimeShared> runtime;
  std::shared_ptr<lan_sync::FileTransferState> file_transfers;
  std::shared_ptr<lan_sync::StorageSessionCache> storage_sessions;
  // Hosting, joining, the clean-up of dropped files and the live-text thread, given at start-up
  // (lan_sync/session/session_steps.h).
  std::shared_ptr<const lan_sync::SessionSteps> steps;
};

}  // namespace tova

namespace tova::lan_sync {

// Locks `mutex` for a step that changes what it guards: SYNC_STATE_UNAVAILABLE, with nothing held,
// when an earlier holder left it poisoned.
template <typename T>
Result<PoisonGuard<T>> lock_for_change(PoisonMutex& mutex, T& value) {
  mutex.lock();
  if (mutex.poisoned()) {
    mutex.unlock();
    return err(std::string(kSyncStateUnavailable));
  }
  return PoisonGuard<T>(mutex, value);
}

// The trust store of the running runtime, or nothing.
std::shared_ptr<DeviceTrustState> current_trust_state(const LanRuntimeShared& shared);
void set_current_trust_state(LanRuntimeShared& shared, std::shared_ptr<DeviceTrustState> trust);

// The state start-up manages: status "stopped" with interval 5, the initial scope around the
// sending rule loaded from `config_dir` (or the fallback rule with "SYNC_SENDING_LOAD_FAILED"),
// the device name given, an empty remembered group not loaded yet, no session, and `steps` for
// hosting, joining, the dropped files and the live-text thread.
std::shared_ptr<LanSyncState> new_lan_sync_state(const std::filesystem::path& config_dir, std::string device_name,
                                                 std::shared_ptr<const SessionSteps> steps);

// A LanSyncState whose parts were not built (a test's) cannot be used here.
Status<> check_lan_sync_state(const LanSyncState& lan);

}  // namespace tova::lan_sync
