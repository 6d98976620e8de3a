// Storage session parts for a test of the exchange: the bare tracking and tables with the outgoing
// collection the test gives (a twin, or the real selection without the real tracking).
#pragma once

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

// Installs those parts until install_storage_session_parts(nullptr) puts the bare ones back.
inline void install_collecting_parts(CollectOutgoing collect) {
  install_storage_session_parts(std::make_shared<CollectingParts>(std::move(collect)));
}

}  // namespace tova::lan_sync
