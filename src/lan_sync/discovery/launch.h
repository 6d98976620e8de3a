// The launch-time LAN task: clears what earlier runs' transfers abandoned, then starts the LAN
// runtime when the network setting is on. It runs once, on the blocking pool, and reports nothing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/hook_slot.h"
#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;

inline constexpr std::string_view kLanCleanupRetryLine = "LAN temporary cache cleanup will retry on next launch";

// Removes abandoned LAN temporary directories. A failure means the temporary directory could not
// be resolved or listed (the retry line is then written); skipped entries are not failures.
// Default: nothing to sweep.
using LanTempDirSweep = std::function<Status<>()>;
void set_sweep_stale_lan_temp_dirs(LanTempDirSweep sweep);  // empty restores the default

// Abandons the half-received files of the receive spool under the store's data directory; it
// never fails. Default: nothing to recover.
using LanReceiveSpoolRecovery = std::function<void(const std::shared_ptr<StorageState>& storage)>;
void set_recover_lan_receive_spool(LanReceiveSpoolRecovery recover);  // empty restores the default

// Temporary directories, then the receive spool, then `ensure_lan_runtime_started`.
void cleanup_lan_temporary_cache(std::shared_ptr<LanSyncState> lan, DiscoveryState& discovery,
                                 std::shared_ptr<StorageState> storage);

}  // namespace tova::lan_sync
