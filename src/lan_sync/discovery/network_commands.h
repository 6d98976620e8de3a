// The LAN switch, the refresh of discovery and the status read: each a plain operation over the
// states (the tests call them directly) and its command binding. All three commands answer with
// the discovery status.
#pragma once

#include <chrono>
#include <memory>

#include "commands/command_registry.h"
#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;

// How long a refresh waits for the discovery thread's answer.
inline constexpr std::chrono::milliseconds kRefreshReplyWait{3000};

// Stores the setting (with `only_if_unset`, only when the file and its migration leave it unset)
// and brings the runtime into line: started when on and none runs (a failed start lands in the
// last error, not here), stopped when off, and then the LAN session stopped too.
// SYNC_STATE_UNAVAILABLE, SYNC_STOPPED, SYNC_NETWORK_SAVE_FAILED, SYNC_NETWORK_LOAD_FAILED.
Status<> set_lan_sync_enabled(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                              const std::shared_ptr<StorageState>& storage, bool enabled, bool only_if_unset);

// Starts the runtime when the setting is on, then asks the discovery thread to browse afresh and
// waits up to `wait` for its answer. SYNC_STATE_UNAVAILABLE, SYNC_DISCOVERY_FAILED or the worker's
// error text.
Status<> refresh_lan_discovery(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                               const std::shared_ptr<StorageState>& storage,
                               std::chrono::milliseconds wait = kRefreshReplyWait);

// set_lan_sync_enabled, refresh_lan_discovery, get_lan_discovery_status.
void register_lan_network_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
