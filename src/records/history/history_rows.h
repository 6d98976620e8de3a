// The row layer of the image history: sort keys, new records and versions, whole-record writes
// from the transfer form, the record flags and the version OCR status. Every operation runs on the
// caller's connection inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/history/history_dto.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

// What the store's messages call an image record ("图片处理记录 … 不存在").
inline constexpr const char* kImageRecordThing = "图片处理记录";

struct NewOcrVersion {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  json::Value unknown_json = json::Object{};
  std::int64_t timestamp_ms = 0;
};

struct NewOcrRecord {
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::string result;
  std::optional<std::string> ocr_status;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> archived_month;
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::int64_t> sort_key;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  json::Value unknown_json = json::Object{};
  std::vector<NewOcrVersion> versions;
};

// The largest sort key over every row (deleted and archived too) plus one; 1 for an empty table.
Result<std::int64_t, StorageError> next_ocr_sort_key(const db::Connection& conn);
Result<std::int64_t, StorageError> insert_ocr_record(const db::Connection& conn, const NewOcrRecord& record);
Result<Unit, StorageError> insert_ocr_version(const db::Connection& conn, std::int64_t record_pk,
                                              std::int64_t ordinal, const NewOcrVersion& version);
// Inserts the record, or with `overwrite` replaces an existing one (any state) in place; an
// existing record without `overwrite` is left alone.
Result<Unit, StorageError> upsert_history_record(const db::Connection& conn, const HistoryRecordDto& dto,
                                                 std::optional<std::int64_t> image_asset_file_pk, bool overwrite);

json::Value record_flags_json(const HistoryRecordDto& dto);
json::Value incomplete_ocr_marker(const std::optional<std::string>& ocr_status);
std::optional<std::string> version_ocr_status(std::string_view version_id, const json::Value& unknown_json);

}  // namespace tova
