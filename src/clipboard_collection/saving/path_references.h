// Path references made from collected file lists: one reference per distinct regular file, the
// existing reference reused while its file is unchanged, all new ones in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "records/history/source_application.h"
#include "records/path_references/store.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// Collected: new references carry the collection flags. Import: only `sourceModifiedAtMs`, and
// every reference of the list gets its import time touched.
enum class PathReferenceSaveMode { Collected, Import };

// The references of the listed files (kind PathReference, canonical paths) and how many were new.
Result<std::pair<CollectedRecords, std::uint64_t>, StorageError> save_collected_files(
    Storage& storage, const std::vector<std::string>& paths, PathReferenceSaveMode mode,
    const std::optional<ObservedApplication>& application);

}  // namespace tova
