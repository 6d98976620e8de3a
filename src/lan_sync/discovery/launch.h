// The launch-time LAN task: clears what earlier runs' transfers abandoned, then starts the LAN
// runtime when the network setting is on. It runs once, on the blocking pool, and reports nothing.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;

inline constexpr std::string_view kLanCleanupRetryLine = "LAN temporary cache cleanup will retry on next launch";

// The two clean-up phases of the launch task. The task runs the file transfer's own
// (lan_launch_cleanup_phases()); tests give theirs.
class LaunchCleanupPhases {
 public:
  virtual ~LaunchCleanupPhases() = default;
  // Removes abandoned LAN temporary directories. A failure means the temporary directory could not
  // be resolved or listed (the retry line is then written); skipped entries are not failures.
  virtual Status<> sweep_stale_temp_dirs() const = 0;
  // Abandons the half-received files of the receive spool under the store's data directory; it
  // never fails.
  virtual void recover_receive_spool(const std::shared_ptr<StorageState>& storage) const = 0;
};

// sweep_stale_lan_temp_dirs and recover_store_receive_spool.
const LaunchCleanupPhases& lan_launch_cleanup_phases();

// Temporary directories, then the receive spool, then `ensure_lan_runtime_started`.
void cleanup_lan_temporary_cache(std::shared_ptr<LanSyncState> lan, DiscoveryState& discovery,
                                 std::shared_ptr<StorageState> storage,
                                 const LaunchCleanupPhases& phases = lan_launch_cleanup_phases());

}  // namespace tova::lan_sync
