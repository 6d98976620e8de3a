// The session's change tracking on the store's writer connection: TEMP tables and triggers that
// note every local change while a session runs. Installing them is the data exchange's
// (session/storage_session_parts.h); this module removes them when the session ends, keeping the
// group keys in the storage session so that a reinstall puts them back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;
struct SavedGroupKey;

// Drops the tables and triggers of the session (the organisation triggers first) and the group
// key table in one write transaction, saving the group keys into the session; then marks it
// closed. A closed session succeeds at once. On failure the session is left as it was and the
// storage error's display text is returned. The caller holds the store's write half.
Status<> remove_sync_change_tracking(SyncStorageSession& session, Storage& storage);

// A member session that ended: marked closed and its file table stopped, while its tables and
// triggers stay on the store and go on noting local writes; the next session of the same room
// reinstalls them with those rows kept (a session of another room starts them afresh).
void suspend_sync_change_tracking(SyncStorageSession& session);

// The drop batch: the six session tables and the twelve record-table triggers, with IF EXISTS;
// the group-key table is left alone.
std::string_view sync_tracking_drop_batch();

// Drops every organisation trigger (kinds ocr, paste, path_ref; notes, pins, tags, rename); the
// first failing statement ends it. Runs inside the caller's transaction.
Result<Unit, StorageError> drop_org_change_triggers(const db::Connection& conn);

// The next row of "SELECT kind, local_id, wire_key FROM temp.tovaline_lan_group_keys" as three
// texts, or nothing at the end of the rows.
Result<std::optional<SavedGroupKey>, StorageError> read_group_key_row(db::Statement& rows);

}  // namespace tova::lan_sync
