// Path references: files the user keeps by their path, each with an optional backup copy inside
// the data directory. The row writers, the batch insertion with backups, the backup's location and
// the item the lists send for one reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

// One new reference of a batch (and the row the single-row writer stores). The backup path is
// only read by the batch: a file that already lies inside the managed data directory.
struct PathReferenceEntry {
  std::string id;
  std::string original_path;
  std::string filename;
  std::optional<std::filesystem::path> backup_path;
  std::uint64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
};

// The list item of one path reference. Its keys mix camelCase and snake_case on purpose: the
// front end reads them under these names.
struct PathReferenceDto {
  std::optional<std::int64_t> restored_at;  // left out when absent
  std::string id;
  bool clipboard_collected = false;
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::string original_path;
  std::optional<std::string> backup_path;  // null when absent
  std::string filename;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
  std::vector<std::string> tag_ids;
  std::optional<std::int64_t> favorited_at;  // always written, null when not a favourite
  std::optional<std::string> archive_month;  // left out when absent
  std::optional<std::string> search_note_excerpt;  // left out when absent
  bool operator==(const PathReferenceDto&) const = default;
};
const json::Record<PathReferenceDto>& describe(json::Tag<PathReferenceDto>);
json::Value path_reference_item_json(const PathReferenceDto& dto);

// Stores a batch of new references with their backups in one write transaction, retention
// included; answers the items in entry order without those the retention archived at once.
// Duplicate ids and backups outside the managed data directory are refused before any write.
Result<std::vector<PathReferenceDto>, StorageError> insert_path_references(Storage& storage,
                                                                           const std::vector<PathReferenceEntry>& entries);

// Inserts the row, or updates the row with the same id (keeping its key, tags, pins and the other
// `unknown_json` keys, only `sourceModifiedAtMs` replaced), inside the caller's write transaction.
// `entry.backup_path` is not used: the backup is the asset file key.
Result<Unit, StorageError> insert_path_reference_row(const db::Connection& conn, const PathReferenceEntry& entry,
                                                     std::optional<std::int64_t> backup_asset_file_pk,
                                                     std::optional<std::int64_t> source_modified_at_ms,
                                                     const json::Object& extra_json);

// Stamps `$.lastImportedAtMs` (now) on each id, inside the caller's write transaction.
Result<Unit, StorageError> touch_path_reference_import_time(const db::Connection& conn,
                                                            const std::vector<std::string>& ids);

// Where the reference's backup copy should be: its asset file, else the legacy `backup_path`
// (absolute as stored, relative joined onto the data directory only when it stays inside it).
// Not checked on disk.
Result<std::optional<std::filesystem::path>, StorageError> resolve_path_reference_backup(Storage& storage,
                                                                                         const PathReferenceRow& row);

// The item of a row with its tag ids and resolved backup; no restore time, no note excerpt.
PathReferenceDto path_reference_dto(PathReferenceRow row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> backup_path);
// The item of one row with its tag ids, backup and restore time.
Result<PathReferenceDto, StorageError> load_path_reference_item(Storage& storage, const PathReferenceRow& row);
// The items of many rows, in their order, reading tags and restore times in one read transaction.
Result<std::vector<PathReferenceDto>, StorageError> load_path_reference_items(Storage& storage,
                                                                              std::vector<PathReferenceRow> rows);

}  // namespace tova
