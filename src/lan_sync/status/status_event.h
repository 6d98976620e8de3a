// The event that tells the main window the LAN sync status changed.
#pragma once

#include <functional>

#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

inline constexpr std::string_view kLanSyncStatusEvent = "lan-sync-status";

// Sends "lan-sync-status" with the status object to the window "main". Delivery is best effort.
void emit_lan_sync_status(const LanSyncStatus& status);

// Rewrites the shared status with `change` under the status lock (taken over when poisoned), then
// sends the event with the copy taken under that lock, after the lock is released.
void update_and_emit_lan_sync_status(LanSyncStatusHandle& handle, const std::function<void(LanSyncStatus&)>& change);

}  // namespace tova::lan_sync
