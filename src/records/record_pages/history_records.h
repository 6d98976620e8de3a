// The items of a pinned-first image history page: every record of the page's ids read with a fixed
// number of statements, then each image file checked on disk before the item names it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

// The history records' own DTO builder (`history_record_dto`): the stored record, its tag ids, its
// versions, the annotation flag and the restore time → the item, a JSON object in the DTO's key
// order with `imagePath`, `versionCount`, `latestVersionId` and `searchNoteExcerpt` left out.
using HistoryRecordDtoBuilder = std::function<Result<json::Value, StorageError>(
    const OcrRecordRow& record, std::vector<std::string> tag_ids, std::vector<OcrVersionRow> versions,
    bool has_annotation, std::optional<std::int64_t> restored_at)>;

// The keys of a history record item in their serialisation order.
const std::vector<std::string_view>& history_record_dto_keys();

// Puts `key` into an item object at its place in the history record key order (replacing an
// existing value in place); keys outside that order go last.
void set_history_record_member(json::Value& item, std::string_view key, json::Value value);

// The line written to standard error when an image's path cannot be trusted; the item is then
// listed without image.
std::string history_image_check_failure_line(std::string_view error_text);

// The items of `ids` in that order: unknown and deleted records give none, a repeated id one (at
// its first place). `imagePath` is set only for an image file that is present, a regular file and
// of the recorded size; without versions the items carry `versionCount` and `latestVersionId`.
Result<std::vector<json::Value>, StorageError> load_history_page_records(Storage& storage,
                                                                         const std::vector<std::string>& ids,
                                                                         bool include_versions,
                                                                         const HistoryRecordDtoBuilder& build_dto);

}  // namespace tova
