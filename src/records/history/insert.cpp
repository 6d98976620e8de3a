#include "records/history/insert.h"

#include <utility>

#include "core/text_util.h"
#include "records/history/clipboard_collection.h"
#include "records/record_pages/page_helpers.h"
#include "storage/store.h"

namespace tova {

NewOcrRecord new_ocr_record_from_dto(const HistoryRecordDto& dto, std::optional<std::int64_t> image_asset_file_pk) {
  NewOcrRecord record;
  record.id = dto.id;
  record.timestamp_ms = dto.timestamp;
  record.result = dto.result;
  record.ocr_status = dto.ocr_status;
  record.prompt_name = dto.prompt_name;
  record.prompt_text = dto.prompt_text;
  record.engine = dto.engine;
  record.model = dto.model;
  record.archived_month = dto.archive_month;
  record.image_asset_file_pk = image_asset_file_pk;
  record.sort_key = dto.sort_key;
  record.unknown_json = record_flags_json(dto);
  record.versions.reserve(dto.versions.size());
  for (const auto& v : dto.versions) {
    NewOcrVersion version;
    version.id = v.id;
    version.result = v.result;
    version.prompt_name = v.prompt_name;
    version.prompt_text = v.prompt_text;
    version.engine = v.engine;
    version.model = v.model;
    version.unknown_json = incomplete_ocr_marker(v.ocr_status);
    version.timestamp_ms = v.timestamp;
    record.versions.push_back(std::move(version));
  }
  return record;
}

Result<Unit, StorageError> validate_new_ocr_record(const NewOcrRecord& record) {
  if (trim_white_space(record.id).empty()) return err(StorageError::invalid_data("图片处理记录 id 不能为空"));
  if (record.archived_month) TOVA_CHECK(validate_archive_month(std::string_view(*record.archived_month)));
  for (const auto& v : record.versions)
    if (trim_white_space(v.id).empty()) return err(StorageError::invalid_data("OCR 版本 id 不能为空"));
  return Unit{};
}

Result<Unit, StorageError> insert_ocr_versions(const db::Connection& conn, std::int64_t record_pk,
                                               const std::vector<NewOcrVersion>& versions) {
  std::int64_t ordinal = 0;
  for (const auto& v : versions) {
    if (trim_white_space(v.id).empty()) return err(StorageError::invalid_data("OCR 版本 id 不能为空"));
    TOVA_CHECK(insert_ocr_version(conn, record_pk, ordinal++, v));
  }
  return Unit{};
}

Result<std::pair<OcrRecordRow, RetentionArchiveResult>, StorageError> insert_history_record(
    Storage& storage, const NewOcrRecord& record, const RetentionPolicy& policy,
    const std::optional<ObservedApplication>& evidence, bool& committed) {
  committed = false;
  TOVA_CHECK(validate_new_ocr_record(record));
  // The insert itself never applies the paste-item and path-reference count limits.
  RetentionPolicy pass = policy;
  pass.paste.count_limit_enabled = false;
  pass.path_ref.count_limit_enabled = false;

  struct Written {
    std::int64_t record_pk = 0;
    RetentionArchiveResult outcome;
  };
  TOVA_TRY(Written written, run_write_transaction(storage, [&](db::Connection& conn) -> Result<Written, StorageError> {
             Written w;
             TOVA_TRY(w.record_pk, insert_ocr_record(conn, record));
             TOVA_CHECK(attach_source_application(conn, RecordKind::Ocr, record.id, evidence));
             TOVA_TRY(w.outcome, archive_records_past_retention(conn, pass, {}));
             return w;
           }));
  committed = true;

  TOVA_TRY(auto stored, load_history_record(storage, written.record_pk));
  if (!stored) return err(StorageError::not_found("图片处理记录", record.id));
  return std::pair<OcrRecordRow, RetentionArchiveResult>{std::move(*stored), std::move(written.outcome)};
}

}  // namespace tova
