#include "records/history/history_rows.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/record_pages/page_helpers.h"
#include "storage/assets.h"

namespace tova {

namespace {

db::SqlValue text_or_null(const std::optional<std::string>& v) {
  return v ? db::SqlValue(*v) : db::SqlValue(nullptr);
}
db::SqlValue i64_or_null(const std::optional<std::int64_t>& v) {
  return v ? db::SqlValue(*v) : db::SqlValue(nullptr);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::int64_t, StorageError> next_ocr_sort_key(const db::Connection& conn) {
  TOVA_TRY(auto max, conn.query_i64("SELECT COALESCE(MAX(sort_key), 0) FROM ocr_records"));
  if (max == std::numeric_limits<std::int64_t>::max())
    return err(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
  return max + 1;
}

Result<Unit, StorageError> insert_ocr_version(const db::Connection& conn, std::int64_t record_pk,
                                              std::int64_t ordinal, const NewOcrVersion& version) {
  TOVA_CHECK(conn.execute(
      "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
      "timestamp_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {db::SqlValue(version.id), db::SqlValue(record_pk), db::SqlValue(ordinal), db::SqlValue(version.result),
       text_or_null(version.prompt_name), text_or_null(version.prompt_text), text_or_null(version.engine),
       text_or_null(version.model), db::SqlValue(version.timestamp_ms),
       db::SqlValue(json::to_compact(version.unknown_json))}));
  return Unit{};
}

Result<std::int64_t, StorageError> insert_ocr_record(const db::Connection& conn, const NewOcrRecord& record) {
  std::int64_t sort_key = 0;
  if (record.sort_key) {
    sort_key = *record.sort_key;
  } else {
    TOVA_TRY(sort_key, next_ocr_sort_key(conn));
  }
  const std::int64_t created =
      record.created_at_ms.value_or(record.timestamp_ms > 0 ? record.timestamp_ms : clock().now_ms());
  const std::int64_t updated = record.updated_at_ms.value_or(created);
  // The privacy state is computed by the privacy step below, never taken from the caller.
  json::Value flags = record.unknown_json;
  if (flags.is_object()) flags.as_object().erase("privacyManagement");

  TOVA_CHECK(conn.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
      "image_asset_file_pk, archived_month, sort_key, row_version, unknown_json, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?14)",
      {db::SqlValue(record.id), db::SqlValue(record.timestamp_ms), db::SqlValue(record.result),
       text_or_null(record.ocr_status), text_or_null(record.prompt_name), text_or_null(record.prompt_text),
       text_or_null(record.engine), text_or_null(record.model), i64_or_null(record.image_asset_file_pk),
       text_or_null(record.archived_month), db::SqlValue(sort_key), db::SqlValue(json::to_compact(flags)),
       db::SqlValue(created), db::SqlValue(updated)}));
  const std::int64_t record_pk = conn.last_insert_rowid();

  std::int64_t ordinal = 0;
  for (const auto& version : record.versions) {
    if (trim_white_space(version.id).empty()) return err(StorageError::invalid_data("OCR 版本 id 不能为空"));
    TOVA_CHECK(insert_ocr_version(conn, record_pk, ordinal++, version));
  }
  // The store's privacy step for every new record (origin derived by the step).
  TOVA_CHECK(apply_record_privacy_result(conn, RecordKind::Ocr, record.id, std::nullopt));
  return record_pk;
}

Result<Unit, StorageError> upsert_history_record(const db::Connection& conn, const HistoryRecordDto& dto,
                                                 std::optional<std::int64_t> image_asset_file_pk, bool overwrite) {
  if (trim_white_space(dto.id).empty()) return err(StorageError::invalid_data("图片处理记录 id 不能为空"));
  if (dto.archive_month) TOVA_CHECK(validate_archive_month(std::string_view(*dto.archive_month)));
  {
    std::set<std::string_view> seen;
    for (const auto& v : dto.versions) {
      if (trim_white_space(v.id).empty() || !seen.insert(v.id).second)
        return err(StorageError::invalid_data(fmt::format("图片处理记录 {} 包含空或重复 version id", dto.id)));
    }
  }
  const std::string flags = json::to_compact(record_flags_json(dto));
  TOVA_TRY(auto existing, conn.query_optional<std::int64_t>("SELECT record_pk FROM ocr_records WHERE id = ?1",
                                                            {db::SqlValue(dto.id)},
                                                            [](const db::Statement& s) { return s.get_i64(0); }));
  if (existing && !overwrite) return Unit{};

  const std::int64_t now = clock().now_ms();
  std::int64_t record_pk = 0;
  if (existing) {
    record_pk = *existing;
    TOVA_CHECK(conn.execute(
        "UPDATE ocr_records SET result = ?2, ocr_status = ?3, prompt_name = ?4, prompt_text = ?5, engine = ?6, "
        "model = ?7, image_asset_file_pk = ?8, archived_month = ?9, sort_key = COALESCE(?10, sort_key), "
        "row_version = row_version + 1, deleted_at_ms = NULL, delete_batch_id = NULL, updated_at_ms = ?11 "
        "WHERE record_pk = ?1",
        {db::SqlValue(record_pk), db::SqlValue(dto.result), text_or_null(dto.ocr_status),
         text_or_null(dto.prompt_name), text_or_null(dto.prompt_text), text_or_null(dto.engine),
         text_or_null(dto.model), i64_or_null(image_asset_file_pk), text_or_null(dto.archive_month),
         i64_or_null(dto.sort_key), db::SqlValue(now)}));
    TOVA_CHECK(conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", {db::SqlValue(record_pk)}));
  } else {
    std::int64_t sort_key = 0;
    if (dto.sort_key) {
      sort_key = *dto.sort_key;
    } else {
      TOVA_TRY(sort_key, next_ocr_sort_key(conn));
    }
    TOVA_CHECK(conn.execute(
        "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
        "image_asset_file_pk, archived_month, sort_key, row_version, unknown_json, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?14)",
        {db::SqlValue(dto.id), db::SqlValue(dto.timestamp), db::SqlValue(dto.result), text_or_null(dto.ocr_status),
         text_or_null(dto.prompt_name), text_or_null(dto.prompt_text), text_or_null(dto.engine),
         text_or_null(dto.model), i64_or_null(image_asset_file_pk), text_or_null(dto.archive_month),
         db::SqlValue(sort_key), db::SqlValue(flags), db::SqlValue(dto.timestamp), db::SqlValue(now)}));
    record_pk = conn.last_insert_rowid();
  }
  std::int64_t ordinal = 0;
  for (const auto& v : dto.versions) {
    NewOcrVersion version{v.id, v.result, v.prompt_name, v.prompt_text, v.engine, v.model,
                          incomplete_ocr_marker(v.ocr_status), v.timestamp};
    TOVA_CHECK(insert_ocr_version(conn, record_pk, ordinal++, version));
  }
  if (!existing) TOVA_CHECK(apply_record_tag_edit(conn, RecordKind::Ocr, dto.id, dto.tag_ids));
  TOVA_CHECK(refresh_record_privacy_after_edit(conn, RecordKind::Ocr, dto.id, std::nullopt));
  return Unit{};
}

json::Value record_flags_json(const HistoryRecordDto& dto) {
  json::Object flags;
  if (dto.clipboard_manually_saved) {
    flags.append("clipboard_collection_manual", json::Value(true));
  } else if (dto.clipboard_collected) {
    const std::int64_t at =
        dto.clipboard_collected_at && *dto.clipboard_collected_at > 0 ? *dto.clipboard_collected_at : dto.timestamp;
    flags.append("clipboard_collection", json::Value(json::Object{{"collected_at_ms", json::Value(at)}}));
  }
  if (dto.favorited_at && *dto.favorited_at > 0) flags.append("favoriteAtMs", json::Value(*dto.favorited_at));
  if (dto.lan_transfer_received) {
    flags.append("lanTransferReceived", json::Value(true));
    flags.append("lanSyncReceived", json::Value(true));
  } else if (dto.lan_sync_received) {
    flags.append("lanSyncReceived", json::Value(true));
  }
  return json::Value(std::move(flags));
}

json::Value incomplete_ocr_marker(const std::optional<std::string>& ocr_status) {
  json::Object marker;
  if (ocr_status && *ocr_status == "incomplete") marker.append("ocrStatus", json::Value("incomplete"));
  return json::Value(std::move(marker));
}

std::optional<std::string> version_ocr_status(std::string_view version_id, const json::Value& unknown_json) {
  std::string_view rest = version_id;
  if (starts_with(rest, "ai-base:") || starts_with(rest, "ai-edit:"))
    rest.remove_prefix(8);
  else if (starts_with(rest, "manual-base:"))
    rest.remove_prefix(12);
  if (starts_with(rest, "partial-ocr:")) return std::string("incomplete");
  if (unknown_json.is_object())
    if (const json::Value* s = unknown_json.get("ocrStatus"); s && s->is_string() && s->as_string() == "incomplete")
      return std::string("incomplete");
  return std::nullopt;
}

}  // namespace tova
