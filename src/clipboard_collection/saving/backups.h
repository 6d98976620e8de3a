// Backups of referenced files: a verified copy of each referenced file inside the data directory,
// registered as a managed asset and linked from its path reference, all or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

// The marker error message of a file larger than the backup limit.
inline constexpr const char* kOverSizeMarker = "__OVER_SIZE__";

// One reference to back up: its row as read, its index in the records, the referenced file.
struct ReferenceBackupPlanEntry {
  PathReferenceRow row;
  std::size_t index = 0;
  std::filesystem::path source;
};

// Gives every reference of `records` (kind PathReference, still matching their files) a backup
// of at most `max_bytes`; a reference whose backup file exists keeps it. The records come back
// with each path replaced by its backup file's path.
Result<CollectedRecords, StorageError> backup_referenced_file(Storage& storage, const CollectedRecords& records,
                                                              std::uint64_t max_bytes);

// Copies, verifies and publishes the planned backups in `folder`, then links them all in one
// transaction; `published` collects every backup file already published (the caller removes them
// on failure) and `records` gets the backup paths.
Result<Unit, StorageError> store_reference_backups(const std::vector<ReferenceBackupPlanEntry>& plan,
                                                   std::uint64_t max_bytes, const std::filesystem::path& folder,
                                                   std::vector<std::filesystem::path>& published, Storage& storage,
                                                   CollectedRecords& records);

// The backup file name of a reference's file name: a new "backup" id, "_" and the name without
// any of "*/:<>?\| and double quotes.
std::string reference_backup_file_name(std::string_view filename);

}  // namespace tova
