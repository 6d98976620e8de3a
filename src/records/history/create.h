// Creating an image history record from the UI: earlier saves of the same capture, the duplicate
// check of the image, the merge into a record that already holds it, or the insert with the
// retention rules, and the bookkeeping of what each capture was saved as.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/history/capture_sources.h"
#include "records/history/clipboard_collection.h"
#include "records/history/history_dto.h"
#include "records/history/insert.h"
#include "records/history/source_application.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

class Storage;

// A version that holds exactly the partial recognition `text`: its id is "partial-ocr:" plus a
// suffix not starting with "ai-" or "manual-", and its status is "incomplete".
bool is_partial_ocr_version(std::string_view text, const HistoryVersionDto& version);

// Merges `incoming` into the live record ids[0] in one write transaction: its missing text, its
// new versions, optionally a move to the front; every id is offered for promotion. The record as
// it now stands and the ids promoted from clipboard-collected to kept by hand.
Result<std::pair<HistoryRecordDto, std::vector<std::string>>, StorageError> merge_into_existing_record(
    Storage& storage, const std::vector<std::string>& ids, const HistoryRecordDto& incoming, bool move_to_front);

// The pixel hash stored on the asset of this occurrence, when the occurrence and its asset both
// have this content digest.
Result<std::optional<std::string>, StorageError> stored_pixel_hash(const db::Connection& conn,
                                                                   std::int64_t asset_file_pk,
                                                                   const std::string& sha256_hex);

// The settings' `image_dedup_mode` is exactly "pixels"; false when the settings cannot be read.
bool image_dedup_uses_pixels();

inline constexpr std::uintmax_t kMaxDuplicateCheckBytes = 100'663'296;

// The live image record that already holds this image: by the asset file, then by content.
// Unreadable metadata or a file over 96 MiB is no match; a file that cannot be read is an error.
Result<std::optional<RecordFileMatch>, StorageError> find_duplicate_history_image(Storage& storage,
                                                                                  std::int64_t asset_file_pk,
                                                                                  const std::filesystem::path& path,
                                                                                  bool enabled);

// What each capture id was saved as, per library, for the life of the process (at most 128
// entries: a full cache is emptied by the next entry).
inline constexpr std::size_t kCaptureResultCacheLimit = 128;
struct CaptureResultEntry {
  std::string database_path;
  RecordFileMatch match;
};
std::optional<CaptureResultEntry> cached_capture_result(std::string_view capture_id);
std::size_t capture_result_cache_size();
// Queues the match for the capture's clipboard change (when bound), caches it, and forgets the
// capture id in the shell's bookkeeping. The caller holds content_save_lock().
void remember_capture_result(const Storage& storage, const std::string& capture_id, const RecordFileMatch& match);

inline constexpr std::chrono::seconds kCaptureSourceEvidenceMaxAge{1800};
// A copy of the application noted for the capture, while the entry is younger than 30 minutes;
// the entry stays in place.
std::optional<ObservedApplication> take_capture_source_evidence(const std::shared_ptr<CaptureSources>& sources,
                                                              const std::string& capture_id);

struct CreateHistoryRecordArgs {
  HistoryRecordDto record;
  std::optional<std::string> capture_id;
};

struct CreateHistoryRecordResult {
  HistoryMutationResult mutation;
  HistoryRecordDto saved_record;
};
// The mutation result with `savedRecord` after its keys.
json::Value serialize_create_history_record_result(const CreateHistoryRecordResult& result);

// The blocking body, with content_save_lock() held by the caller and the storage read guard
// taken after the settings were read. Events are emitted here, `workspace-content-added` last;
// the capture id is forgotten on failure. `committed` turns true once a write was stored, also
// when a read-back after it fails. The error is the text the UI receives.
Result<json::Value, std::string> create_history_record_body(const StorageState& state,
                                                            const std::shared_ptr<CaptureSources>& sources,
                                                            const CreateHistoryRecordArgs& args, bool& committed);

}  // namespace tova
