/*
 * Builds the shared parts of the LAN sync state, tests that they are there, and reads or replaces
 * the trust store under its lock. The status handle is one object reached from two places. A
 * change made through the runtime record therefore shows in the managed state too.
 */
#include "lan_sync/lan_state.h"

#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/status/sending_rules.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

// Returns a counted reference, so the caller's store stays alive after the lock is released, even
// if another store is set.
std::shared_ptr<DeviceTrustState> current_trust_state(const LanRuntimeShared& shared) {
  PoisonLock lock(shared.trust_mutex);
  return shared.trust;
}

void set_current_trust_state(LanRuntimeShared& shared, std::shared_ptr<DeviceTrustState> trust) {
  PoisonLock lock(shared.trust_mutex);
  shared.trust = std::move(trust);
}

std::shared_ptr<LanSyncState> new_lan_sync_state(const std::filesystem::path& config_dir, std::string device_name,
                                                 std::shared_ptr<const SessionSteps> steps) {
  auto lan = std::make_shared<LanSyncState>();
  lan->control = std::make_shared<PoisonMutex>();
  lan->session = std::make_shared<SessionSlot>();
  lan->status = std::make_shared<LanSyncStatusHandle>(
      initial_lan_sync_status(std::move(device_name), load_sending_rules_in(config_dir)));
  lan->runtime = std::make_shared<LanRuntimeShared>();
  lan->runtime->status = lan->status;
  lan->runtime->recovery = new_discovery_runtime();
  lan->file_transfers = std::make_shared<FileTransferState>();
  lan->storage_sessions = std::make_shared<StorageSessionCache>();
  lan->steps = std::move(steps);
  return lan;
}

Status<> check_lan_sync_state(const LanSyncState& lan) {
  // The order matters: runtime is tested before recovery is read through it.
  if (!lan.control || !lan.session || !lan.status || !lan.runtime || !lan.runtime->recovery || !lan.file_transfers ||
      !lan.storage_sessions || !lan.steps) {
    return err(std::string(kSyncStateUnavailable));
  }
  return ok_status();
}

}  // namespace tova::lan_sync
