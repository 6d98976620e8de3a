#include "lan_sync/discovery/launch.h"

#include <cstdio>
#include <string>

#include "lan_sync/discovery/runtime.h"
#include "lan_sync/files/spool_recovery.h"
#include "lan_sync/files/temp_dirs.h"

namespace tova::lan_sync {

namespace {

class FileTransferCleanup final : public LaunchCleanupPhases {
 public:
  Status<> sweep_stale_temp_dirs() const override { return sweep_stale_lan_temp_dirs(); }
  void recover_receive_spool(const std::shared_ptr<StorageState>& storage) const override {
    recover_store_receive_spool(storage);
  }
};

}  // namespace

const LaunchCleanupPhases& lan_launch_cleanup_phases() {
  static const FileTransferCleanup phases;
  return phases;
}

void cleanup_lan_temporary_cache(std::shared_ptr<LanSyncState> lan, DiscoveryState& discovery,
                                 std::shared_ptr<StorageState> storage, const LaunchCleanupPhases& phases) {
  // Each phase ends on its own failure only; the runtime starts whatever the cleanup found.
  try {
    if (!phases.sweep_stale_temp_dirs()) {
      const std::string line = std::string(kLanCleanupRetryLine) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
  }
  try {
    phases.recover_receive_spool(storage);
  } catch (...) {
  }
  ensure_lan_runtime_started(discovery, std::move(lan), std::move(storage));
}

}  // namespace tova::lan_sync
