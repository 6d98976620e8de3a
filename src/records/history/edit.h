// Writing back an image record the user changed, and the manual text revisions of its editor:
// the edit snapshot and the guarded save of a new text version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/history_dto.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

inline constexpr std::size_t kMaxOcrTextBytes = 4'194'304;
inline constexpr std::size_t kMaxOcrTextRequestIdBytes = 80;

// An image path the UI sends for a record: only a regular file inside the data folder's assets/
// may become a managed asset (anything else there, such as the database, would later be swept by
// the garbage collection). The canonical file, expressed under `data_dir`; otherwise the
// invalid-data error naming the path as given.
Result<std::filesystem::path, StorageError> edit_record_image_in_assets(const std::filesystem::path& data_dir,
                                                                        std::string_view image_path);

// The blocking body of update_history_record. `committed` turns true once the update is stored,
// also when the read-back after it fails.
Result<HistoryMutationResult, StorageError> update_history_record_tx(Storage& storage, const HistoryRecordDto& record,
                                                                     std::int64_t expected_row_version,
                                                                     bool move_to_front, bool& committed);

// The answer of get_ocr_text_edit_snapshot.
struct OcrTextEditSnapshot {
  HistoryRecordDto record;
  std::uint64_t storage_revision = 0;
};
const json::Record<OcrTextEditSnapshot>& describe(json::Tag<OcrTextEditSnapshot>);

// The optional `aiReview` argument: the AI change ids the user approved for this edit.

struct SaveOcrTextRevisionArgs {
  std::string record_id;
  std::int64_t expected_row_version = 0;
  std::uint64_t storage_revision = 0;
  std::optional<std::string> base_version_id;
  std::string request_id;
  std::string text;
  std::optional<ManualReview> ai_review;
};

// label + ":" + suffix, with "partial-ocr:" between them when the status is exactly "incomplete".
std::string base_version_prompt_name(std::string_view label, std::string_view suffix,
                                     const std::optional<std::string>& ocr_status);
// The first version whose id equals `id` exactly.
const OcrVersionRow* find_version_by_id(const std::vector<OcrVersionRow>& versions, std::string_view id);

// The bodies under the storage guard the caller holds; the error is the text the UI receives.
// `storage_revision` is the counter the data folder move raises, read after the record.
Result<OcrTextEditSnapshot, std::string> ocr_text_edit_snapshot_tx(Storage& storage,
                                                                   const std::atomic<std::uint64_t>& storage_revision,
                                                                   std::string_view record_id);
// `committed` turns true once a COMMIT ran, also when the hydration after it fails.
Result<HistoryRecordDto, std::string> save_ocr_text_revision_tx(Storage& storage,
                                                                const std::atomic<std::uint64_t>& storage_revision,
                                                                const SaveOcrTextRevisionArgs& args, bool& committed);

}  // namespace tova
