// The flags that mark a record as received from a paired device, kept in its `unknown_json`.
// Readers take them through is_lan_received (storage/record_rows.h).
#pragma once

#include <string_view>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// Sets `lanSyncReceived` to true on the record with that id in its kind's table, inside the
// caller's transaction. No such record changes nothing.
Result<Unit, StorageError> mark_lan_sync_received(const db::Connection& conn, RecordKind kind,
                                                  std::string_view record_id);
// The same, then `lanTransferReceived` to true: a transferred record is always also synced.
Result<Unit, StorageError> mark_lan_transfer_received(const db::Connection& conn, RecordKind kind,
                                                      std::string_view record_id);

}  // namespace tova
