// The first step of every exchange of a session, on a member and for the host's own records:
// collect the outgoing changes in one write transaction on the session's store, then bring the
// storage session's bookkeeping up to date (only after the commit) and shape the changes into
// plain changes and changes whose file follows. Its sibling commits a new sending rule alone.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/outgoing_collection.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct SyncStorageSession;
struct SelectionState;

// The collection of outgoing changes of the session's parts (session/storage_session_parts.h).
Result<OutgoingCollection, StorageError> collect_outgoing_changes(SelectionState& working, const SyncScope& rule,
                                                                  std::set<std::string> pending_images,
                                                                  const SyncStorageSession& session,
                                                                  const Storage& storage,
                                                                  const db::Connection& conn);

// The rule-change clean-up of the session's parts (session/storage_session_parts.h).
Result<Unit, StorageError> clear_mark_intents_on_rule_change(const SyncStorageSession& session, SelectionState& state,
                                                             const db::Connection& conn, const SelectionRule& rule);

struct OutgoingExchange {
  std::vector<SyncChange> changes;        // in collection order, for the exchange requests
  std::vector<FileChange> file_changes;   // created path references with the file to send
};

// Collects under `rule` in one write transaction on the store's writer connection (the caller
// holds the store's write half and has checked its database) and updates the session after the
// commit. "同步会话已关闭" for a closed session, before any lock; any failure leaves the session
// as it was and returns the storage error's display text. Exclusive use of the session.
Result<OutgoingExchange> prepare_outgoing_exchange(SyncStorageSession& session, Storage& storage, SyncScope rule);

// The same transaction around the rule check alone: on success only the selection state changes.
// Also runs on a closed session.
Status<> commit_selection_rule(SyncStorageSession& session, Storage& storage, const SyncScope& rule);

}  // namespace tova::lan_sync
