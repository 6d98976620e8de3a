// Moves a file received from a peer (prepared, named by its digest, in the session's LAN
// temporary folder) into the managed assets: the ledger entry first, then a copy beside the target
// hashed while it is written, a full sync, the publish, and the session's receive registry, where
// it waits until the database references it. Nothing here touches the database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"

namespace tova::db {
class Connection;
}

namespace tova::lan_sync {

struct IncomingFile;
struct ReceiveRegistry;
struct SyncChange;

// The copy's chunk (and the hash's read) size.
inline constexpr std::size_t kReceiveCopyChunkBytes = 524'288;

// Run before every copied chunk and before publishing; an error ends the store with that text.
using ReceiveCancelCheck = std::function<Status<>()>;

// Stores the change's file under "assets/files/lan-sync|lan-transfer/<sha256(key)>/<name>" below
// the folder of `database_path` and registers it in `registry` under the change's key. Codes:
// "SYNC_FILE_NOT_READY" (no file; ledger held by another receive; target already there),
// "SYNC_FILE_TOO_LARGE" (over 8 GiB), "SYNC_FILE_INVALID" (name, digest, target), "SYNC_STORAGE_UNAVAILABLE"
// (no canonical database path), "SYNC_FILE_WRITE_FAILED", "SYNC_FILE_UNAVAILABLE" (the prepared file
// cannot be read or ends early), "SYNC_FILE_HASH_MISMATCH" (the copied bytes do not have the
// declared digest), "SYNC_STOPPED" (the registry stopped), the cancellation check's text, the
// transfer-image probe's codes for a device transfer without a group, and those of the spool and
// registry steps. Nothing is written before the name, size and digest are accepted; every failure
// after the ledger entry is written abandons what it wrote.
Status<> store_received_file(std::string_view database_path, ReceiveRegistry& registry, const SyncChange& change,
                             const ReceiveCancelCheck& cancel);

// Takes the record registered under `key` out of the registry (none when absent);
// "SYNC_STATE_UNAVAILABLE" when the registry's lock is poisoned.
Result<std::optional<IncomingFile>> take_received_file_entry(ReceiveRegistry& registry, std::string_view key);

// Whether an image record with `id` exists (deleted rows count); SQLite errors are passed on.
Result<bool, StorageError> ocr_record_exists(const db::Connection& conn, std::string_view id);

// The invalid-data storage errors the path-reference apply raises around the store:
// "SYNC_STORAGE_UNAVAILABLE" and "SYNC_FILE_NOT_READY".
StorageError received_file_storage_unavailable_error();
StorageError received_file_not_ready_error();

}  // namespace tova::lan_sync
