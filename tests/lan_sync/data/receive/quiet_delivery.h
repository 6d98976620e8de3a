// Delivery of received changes as plain (not one-time) events with the application's appliers and
// settings, clipboard and retention kept out of the way, for tests that follow records from one
// store to another.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lan_sync/data/receive/applier_binding.h"
#include "lan_sync/data/receive/delivery.h"
#include "lan_sync/session/storage_session.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync::quiet_delivery {

// Copy settings all off, a "connected" status with `scope`, a clipboard that reports nothing and
// the default retention policy.
inline ReceivedDeliveryEnvironment environment(const SyncScope& scope) {
  ReceivedDeliveryEnvironment environment;
  environment.settings = [] { return Result<ReceivedCopySettings>(ReceivedCopySettings{}); };
  environment.status = [scope] { return ReceivedStatusView{"connected", scope}; };
  environment.write_clipboard = [](const std::string&) { return Result<bool>(false); };
  environment.retention = [] { return Result<RetentionSettings, std::string>(RetentionSettings{}); };
  return environment;
}

inline Result<std::uint64_t> deliver(const ReceivedDeliveryEnvironment& environment, SyncStorageSession& session,
                                     const StorageState& storage, std::vector<SyncChange> changes,
                                     const SyncScope& scope) {
  std::vector<SyncEvent> events;
  for (SyncChange& change : changes) events.push_back(SyncEvent{0, std::move(change), false});
  return deliver_received_events(environment, application_received_change_appliers(), session, storage,
                                 session.database_path, std::move(events), scope);
}

}  // namespace tova::lan_sync::quiet_delivery
