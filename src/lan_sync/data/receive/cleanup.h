// One pass of the managed-asset clean-up after a receive; reports on standard error only.
#pragma once

namespace tova {
class StorageState;
class StorageWriteGuard;
}  // namespace tova

namespace tova::lan_sync {

// Runs one garbage-collection pass at the current time: "LAN sync asset cleanup pending: {}
// file(s)" while files stay queued, "LAN sync asset cleanup deferred: {}" when the pass fails.
void run_lan_asset_cleanup(const StorageWriteGuard& exclusive);
// The same, taking the store exclusively first (a poisoned lock is reported as deferred).
void run_lan_asset_cleanup(const StorageState& storage);

}  // namespace tova::lan_sync
