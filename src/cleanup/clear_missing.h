// Clearing entries whose managed file has gone missing: each chosen entry is checked again against
// the database and the disk, must still carry the token the user saw, and is removed in its own
// write transaction, so one refused entry does not stop the others.
#pragma once

#include <cstdint>
#include <vector>

#include "cleanup/selection.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class StorageWriteGuard;

inline constexpr std::size_t kCleanupSelectionLimit = 1000;

struct ClearMissingOutcome {
  std::vector<std::int64_t> cleared_ids;       // in the order processed
  std::vector<CleanupItemFailure> failures;    // in the order processed
};
// {"clearedIds": [...], "failures": [{"id", "message"}, ...]}
const json::Record<ClearMissingOutcome>& describe(json::Tag<ClearMissingOutcome>);

// Runs under the exclusive storage guard, which the caller holds for the whole call. Fails as a
// whole only for InvalidData "CLEANUP_INVALID_SELECTION" (no selection, or more than 1,000) and
// "CLEANUP_STORAGE_UNAVAILABLE"; every other failure is one selection's entry in `failures`.
Result<ClearMissingOutcome, StorageError> clear_missing_cleanup_entries(const StorageWriteGuard& exclusive,
                                                                        const std::vector<CleanupSelection>& selections);

}  // namespace tova
