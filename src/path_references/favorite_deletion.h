// Marking a path reference as a favourite, and deleting a path reference with or without its
// backup copy. Both run as one write transaction on the writer connection; the user's own file at
// `original_path` is never touched.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "records/path_references/store.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The retained reason of a backup copy that outlives its deleted reference.
inline constexpr const char* kPathReferenceDeleteWithoutBackupReason = "path_reference_delete_without_backup";

// Sets (keeping an earlier positive integer time) or clears `$.favoriteAtMs` of the reference,
// clearing also drops its favourites pin, then reads the item back. Runs under the manual write
// context with `approved_change_ids` and with the thread's mark-intent flag set; a reference that
// becomes a favourite notes the LAN "favorite" intent.
Result<PathReferenceDto, StorageError> set_path_reference_favorite_tx(
    Storage& storage, const std::string& record_id, bool favorite,
    const std::vector<std::string>& approved_change_ids);

// Deletes the reference. With `delete_backup` its managed backup file is queued for collection
// when nothing else references it; without, the backup file is marked retained so the collector
// never takes it. Runs under the default write context.
Result<Unit, StorageError> delete_path_reference_tx(Storage& storage, const std::string& record_id,
                                                    bool delete_backup);

}  // namespace tova
