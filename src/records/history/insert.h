// Storing one new image history record: the write form made from the transfer form, its checks,
// and the insert transaction that also links the source application and applies the retention
// rules.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "records/history/history_dto.h"
#include "records/history/history_rows.h"
#include "records/history/source_application.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "storage/retention.h"

namespace tova {

class Storage;

// Field by field from the transfer form, with the image the caller settled on (the DTO's own
// `imageAssetFilePk` is not read); copies only, checks nothing.
NewOcrRecord new_ocr_record_from_dto(const HistoryRecordDto& dto, std::optional<std::int64_t> image_asset_file_pk);

// In order: a blank record id ("图片处理记录 id 不能为空"), the archive month, a blank version id
// ("OCR 版本 id 不能为空"); all invalid data.
Result<Unit, StorageError> validate_new_ocr_record(const NewOcrRecord& record);

// The versions in list order with ordinals 0, 1, 2, ... on the caller's transaction; a blank id
// is refused.
Result<Unit, StorageError> insert_ocr_versions(const db::Connection& conn, std::int64_t record_pk,
                                               const std::vector<NewOcrVersion>& versions);

// The policy the create command hands to the insert, from the settings keys in force.
using RetentionPolicy = RetentionSettings;

// Stores the record with its versions and source link, then runs the retention pass (the paste
// and path-reference count limits off), in one write transaction under the calling thread's AI
// write context; then reads the stored record back. `committed` turns true at the COMMIT, also
// when the read-back after it fails. The caller must not hold the writer connection.
Result<std::pair<OcrRecordRow, RetentionArchiveResult>, StorageError> insert_history_record(
    Storage& storage, const NewOcrRecord& record, const RetentionPolicy& policy,
    const std::optional<ObservedApplication>& evidence, bool& committed);

}  // namespace tova
