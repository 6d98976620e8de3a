// The one transfer form of an image history record (to the UI, and into the create command and
// the archive mutations), its version form and the mutation result, with the builders that turn
// stored rows into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

struct HistoryVersionDto {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::int64_t timestamp = 0;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> ocr_status;  // only ever "incomplete"
};

struct HistoryRecordDto {
  std::optional<std::int64_t> restored_at;
  std::string id;
  bool clipboard_manually_saved = false;
  bool clipboard_collected = false;
  std::optional<std::int64_t> clipboard_collected_at;
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::int64_t timestamp = 0;
  std::string result;
  std::optional<std::string> image_path;
  std::optional<std::int64_t> image_asset_file_pk;
  bool has_annotation = false;
  std::optional<std::string> ocr_status;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::vector<HistoryVersionDto> versions;
  std::optional<std::int64_t> version_count;
  std::optional<std::string> latest_version_id;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::int64_t> sort_key;
  std::optional<std::int64_t> row_version;
  std::optional<std::string> archive_month;
  std::optional<std::int64_t> favorited_at;
  std::vector<std::string> tag_ids;
  std::optional<std::string> search_note_excerpt;  // written, never read
};

struct HistoryMutationResult {
  std::vector<HistoryRecordDto> upserted;
  std::vector<std::string> removed_ids;
  std::optional<std::string> undo_token;
};

const json::Record<HistoryVersionDto>& describe(json::Tag<HistoryVersionDto>);
const json::Record<HistoryRecordDto>& describe(json::Tag<HistoryRecordDto>);
const json::Record<HistoryMutationResult>& describe(json::Tag<HistoryMutationResult>);

json::Value serialize_history_record_dto(const HistoryRecordDto& dto);
json::Value serialize_history_mutation_result(const HistoryMutationResult& result);

// A stored version in its transfer form, its OCR status derived from its id and flags.
HistoryVersionDto build_history_version_dto(const OcrVersionRow& version);
// Runs a prepared version query (columns id, result, prompt_name, prompt_text, timestamp_ms,
// engine, model, unknown_json) and turns each row into a version.
Result<std::vector<HistoryVersionDto>, StorageError> collect_history_versions(db::Statement& stmt);

// Pure assembly from the stored row (with its versions) and what was read beside it.
HistoryRecordDto history_record_dto(const OcrRecordRow& row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> image_path, bool has_annotation,
                                    std::optional<std::int64_t> restored_at);
// The same as the page item the pinned-first pages build (versions given apart from the row).
Result<json::Value, StorageError> history_record_dto_item(const OcrRecordRow& row, std::vector<std::string> tag_ids,
                                                          std::vector<OcrVersionRow> versions, bool has_annotation,
                                                          std::optional<std::int64_t> restored_at);

// Reads tags, annotation flag and restore time in one short read transaction, then checks the
// image file on disk (after giving the connection back) before the DTO names its path.
Result<HistoryRecordDto, StorageError> hydrate_history_records(Storage& storage, OcrRecordRow row);
// The same as a page item.
Result<json::Value, StorageError> hydrate_history_record_item(Storage& storage, OcrRecordRow row);

// One non-deleted record by id on the caller's connection (inside its transaction); the image
// path is formed without any file check.
Result<std::optional<HistoryRecordDto>, StorageError> load_history_record_dto(
    const db::Connection& conn, const std::optional<std::filesystem::path>& data_dir, std::string_view record_id);
// The stored row by record_pk with its versions, in a read transaction of its own.
Result<std::optional<OcrRecordRow>, StorageError> load_history_record(Storage& storage, std::int64_t record_pk);

// Registers an image file (relative paths under the data folder) as an asset of `asset_kind`, in
// a write transaction of its own; the occurrence's asset_file_pk.
Result<std::int64_t, StorageError> register_record_image(Storage& storage, std::string_view image_path,
                                                         std::string_view asset_kind);
// The pk when it names an asset_files row; the file itself is not examined.
Result<std::int64_t, StorageError> resolve_ocr_image_asset(Storage& storage, std::int64_t asset_file_pk);

}  // namespace tova
