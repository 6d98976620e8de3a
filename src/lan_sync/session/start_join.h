// Starting a group as its host and joining one as a member. Both hold the runtime holder and the
// session-change lock for their whole run, cancel the invitations under way, hand the work to the
// hub or the member join, and on success remember the group for recovery after a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;

// The scope a start uses when none is given: the initial switches with the default rule.
SyncScope default_start_scope();

// "SYNC_STATE_UNAVAILABLE" (a poisoned runtime holder or session-change lock),
// "SYNC_TRUST_LOAD_FAILED" (no LAN runtime), or the host's answer.
Result<LanSyncStatus> start_lan_sync_session(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                             const std::shared_ptr<StorageState>& storage,
                                             std::string_view device_name, std::uint32_t interval_seconds,
                                             const std::optional<SyncScope>& scope);
// The same refusals, or the member join's answer.
Result<LanSyncStatus> join_lan_sync_session(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                            const std::shared_ptr<StorageState>& storage,
                                            std::string_view device_name, std::string_view invitation);

}  // namespace tova::lan_sync
