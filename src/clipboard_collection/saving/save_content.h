// Saving one piece of collected clipboard content as records: a text becomes a text paste item
// (with its text file), an image an image record with a managed PNG file and no text yet, a file
// list path references. Duplicates are looked up first and reported without writing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "records/history/source_application.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// What a save is given.
struct CollectedText {
  std::string text;  // as read, UTF-8, not trimmed
};
struct CollectedImage {
  std::vector<std::uint8_t> png;  // the snapshot re-encodes every clipboard image as PNG
};
struct CollectedFiles {
  std::vector<std::string> paths;  // in pasteboard order
};
using CollectedContent = std::variant<CollectedText, CollectedImage, CollectedFiles>;

// The records that hold the content; `new_records` 0 means everything existed already.
struct CollectionSaved {
  std::string dedup_key;
  CollectedRecords records;
  std::uint64_t new_records = 0;
};
// Skipped: a text that only names files of the application's own assets folder.
struct CollectionSkipped {};
using CollectionSaveOutcome = std::variant<CollectionSkipped, CollectionSaved>;

// The limits of a collected image: its size in bytes, and what its PNG may decode to.
inline constexpr std::uint64_t kMaxCollectedImageBytes = 67'108'864;
inline constexpr std::uint32_t kMaxCollectedImageSide = 32'768;
inline constexpr std::uint64_t kMaxCollectedImageDecodeBytes = 268'435'456;

// Saves the content; the application (when known) is linked to every new record.
Result<CollectionSaveOutcome, StorageError> save_collected_content(Storage& storage, const CollectedContent& content,
                                                                   const std::optional<ObservedApplication>& application);

// The image record of an image file just published under the data directory, in one write
// transaction (registration, pixel hash, record, application, retention); the file is removed
// again when anything fails.
Result<CollectedRecords, StorageError> save_collected_image(Storage& storage, const std::filesystem::path& image_file,
                                                            std::span<const std::uint8_t> bytes,
                                                            const std::string& record_id, const json::Object& flags,
                                                            const std::optional<ObservedApplication>& application);

// Saved records in the form the pending recording inputs keep (both paste kinds are paste records).
RecordFileMatch record_file_match_of(const CollectedRecords& records);

// Records the application's evidence (its row stamped as seen now, `last_evidence` set) in a write
// transaction of its own, committed before the content is saved.
Result<Unit, StorageError> record_source_app_evidence(Storage& storage, const ObservedApplication& application);

}  // namespace tova
