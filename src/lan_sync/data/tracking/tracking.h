// The session's change tracking on the store's writer connection: six TEMP tables and twelve
// record triggers made in one batch, the group-key table and 36 organisation triggers beside
// them. Installing, reinstalling and the rule-change reset of the mark intents are the
// application's storage session parts; the hub removes the tracking at session end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;
struct SelectionState;
struct SelectionRule;
class StorageSessionParts;

// The creation batch: the six session tables and the twelve record-table triggers.
std::string_view sync_tracking_create_batch();

// Creates the group-key table (when missing), empties it when asked, then the organisation
// triggers of every kind (notes, the three pin scopes and tags, the tag rename). Runs inside the
// caller's transaction; the first failing statement ends it.
Result<Unit, StorageError> install_org_change_tracking(const db::Connection& conn, bool empty_group_keys);

// A fresh storage session for `peer_id` with its tracking installed in one write transaction.
// "SYNC_STORAGE_UNAVAILABLE" for a store kept in memory, "同步设备标识无效" for an id that is not
// 1 to 128 bytes without ':', else a failed statement's display text (nothing changed).
Result<std::shared_ptr<SyncStorageSession>> install_session_change_tracking(const StorageState& storage,
                                                                             const std::string& peer_id);

// Rebuilds the tracking of a reused session (the caller holds the store's read half and checked
// its database), keeping the rows a suspended tracking still holds, and puts its saved group keys
// back; then a new receive registry, the default
// selection state and the closed flag cleared. A failure changes nothing of the session.
Status<> reinstall_session_change_tracking(SyncStorageSession& session, Storage& storage);

// When `rule` differs from the state's rule, deletes the mark intents (when the table is there:
// a closed session has none), empties the generation table, drops the report and keeps the rule;
// the generation counter stays. Inside the caller's transaction.
Result<Unit, StorageError> clear_mark_intents_for_rule(SelectionState& state, const db::Connection& conn,
                                                       const SelectionRule& rule);

// The storage session parts of the application: the tracking and the rule-change clean-up above,
// the outgoing selection's collection, and the file transfer's session tables. The application's
// session steps give them to every storage session.
std::shared_ptr<const StorageSessionParts> application_storage_session_parts();

}  // namespace tova::lan_sync
