#include "lan_sync/discovery/launch.h"

#include <cstdio>
#include <string>

#include "lan_sync/discovery/runtime.h"

namespace tova::lan_sync {

namespace {

HookSlot<LanTempDirSweep>& launch_temp_sweep_slot() {
  static HookSlot<LanTempDirSweep> slot;
  return slot;
}
HookSlot<LanReceiveSpoolRecovery>& launch_spool_recovery_slot() {
  static HookSlot<LanReceiveSpoolRecovery> slot;
  return slot;
}

}  // namespace

void set_sweep_stale_lan_temp_dirs(LanTempDirSweep sweep) { launch_temp_sweep_slot().set(std::move(sweep)); }
void set_recover_lan_receive_spool(LanReceiveSpoolRecovery recover) {
  launch_spool_recovery_slot().set(std::move(recover));
}

void cleanup_lan_temporary_cache(std::shared_ptr<LanSyncState> lan, DiscoveryState& discovery,
                                 std::shared_ptr<StorageState> storage) {
  // Each phase ends on its own failure only; the runtime starts whatever the cleanup found.
  try {
    if (auto sweep = launch_temp_sweep_slot().get(); sweep && !sweep()) {
      const std::string line = std::string(kLanCleanupRetryLine) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
  }
  try {
    if (auto recover = launch_spool_recovery_slot().get()) recover(storage);
  } catch (...) {
  }
  ensure_lan_runtime_started(discovery, std::move(lan), std::move(storage));
}

}  // namespace tova::lan_sync
