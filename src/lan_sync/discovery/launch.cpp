#include "lan_sync/discovery/launch.h"

#include <cstdio>
#include <string>

#include "lan_sync/discovery/runtime.h"

namespace tova::lan_sync {

namespace {

template <typename Hook>
HookSlot<Hook>& launch_hook_slot() {
  static HookSlot<Hook> slot;
  return slot;
}

}  // namespace

void set_sweep_stale_lan_temp_dirs(LanTempDirSweep sweep) { launch_hook_slot<LanTempDirSweep>().set(std::move(sweep)); }
void set_recover_lan_receive_spool(LanReceiveSpoolRecovery recover) {
  launch_hook_slot<LanReceiveSpoolRecovery>().set(std::move(recover));
}

void cleanup_lan_temporary_cache(std::shared_ptr<LanSyncState> lan, DiscoveryState& discovery,
                                 std::shared_ptr<StorageState> storage) {
  // Each phase ends on its own failure only; the runtime starts whatever the cleanup found.
  try {
    if (auto sweep = launch_hook_slot<LanTempDirSweep>().get(); sweep && !sweep()) {
      const std::string line = std::string(kLanCleanupRetryLine) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
  }
  try {
    if (auto recover = launch_hook_slot<LanReceiveSpoolRecovery>().get()) recover(storage);
  } catch (...) {
  }
  ensure_lan_runtime_started(discovery, std::move(lan), std::move(storage));
}

}  // namespace tova::lan_sync
