// The database checks of received-file removal, on a connection of their own so they never wait
// on or disturb the store's writer connection.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace tova::db {
class Connection;
}

namespace tova::lan_sync {

struct IncomingFile;

inline constexpr int kReceiveStorageBusyTimeoutMs = 2000;

// A connection of its own to the existing database file: read-write, never created, busy
// timeout 2,000 ms, for one thread. Any failure is "SYNC_STORAGE_UNAVAILABLE".
Result<std::unique_ptr<db::Connection>> open_receive_storage(const std::filesystem::path& database_path);

// Whether a row of asset_files holds `managed_path`; "SYNC_STORAGE_UNAVAILABLE" when the query
// fails.
Result<bool> managed_path_in_use(const db::Connection& conn, std::string_view managed_path);

// Removes the record's temporary file and, when safe, its target: the target stays when the
// database references it (checked before and again inside BEGIN IMMEDIATE, which keeps every
// writer out until the removal is done; the transaction always ends with ROLLBACK), and is removed
// only while it is still the file the ledger describes (size, then the committed identity or the
// SHA-256 of its content). Codes: those of `check_receive_directory`, "SYNC_FILE_UNAVAILABLE",
// "SYNC_FILE_NOT_REGULAR", "SYNC_FILE_CHANGED", "SYNC_FILE_HASH_MISMATCH",
// "SYNC_FILE_WRITE_FAILED", "SYNC_STORAGE_UNAVAILABLE". A missing target is success.
Status<> remove_unreferenced_received_file(const IncomingFile& file);
// The same, running `before_lock` after the checks made outside the transaction and before
// BEGIN IMMEDIATE (where a writer may register the target, or the target may change).
Status<> remove_unreferenced_received_file(const IncomingFile& file, const std::function<void()>& before_lock);

}  // namespace tova::lan_sync
