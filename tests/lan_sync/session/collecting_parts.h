// Storage session parts for a test of the exchange: the bare tracking and tables with the outgoing
// collection the test gives (a twin, or the real selection without the real tracking).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "lan_sync/session/storage_session_parts.h"

namespace tova::lan_sync {

using CollectOutgoing = std::function<Result<OutgoingCollection, StorageError>(
    SelectionState& working, const SyncScope& rule, std::set<std::string> pending_images,
    const SyncStorageSession& session, const Storage& storage, const db::Connection& conn)>;

class CollectingParts final : public BareStorageSessionParts {
 public:
  explicit CollectingParts(CollectOutgoing collect) : collect_(std::move(collect)) {}
  Result<OutgoingCollection, StorageError> collect_outgoing(SelectionState& working, const SyncScope& rule,
                                                            std::set<std::string> pending_images,
                                                            const SyncStorageSession& session, const Storage& storage,
                                                            const db::Connection& conn) const override {
    return collect_(working, rule, std::move(pending_images), session, storage, conn);
  }

 private:
  CollectOutgoing collect_;
};

// Those parts, for a storage session to be opened with (or given) and a test's session steps.
inline std::shared_ptr<const StorageSessionParts> collecting_parts(CollectOutgoing collect) {
  return std::make_shared<const CollectingParts>(std::move(collect));
}

// The bare parts, counting the storage sessions opened with them, fresh or reused.
class CountingParts final : public BareStorageSessionParts {
 public:
  Result<std::shared_ptr<SyncStorageSession>> install_tracking(const StorageState& storage,
                                                                const std::string& peer_id) const override {
    ++opened;
    return BareStorageSessionParts::install_tracking(storage, peer_id);
  }
  Status<> reinstall_tracking(SyncStorageSession& session, Storage& storage) const override {
    ++opened;
    return BareStorageSessionParts::reinstall_tracking(session, storage);
  }

  mutable std::atomic<int> opened{0};
};

}  // namespace tova::lan_sync
