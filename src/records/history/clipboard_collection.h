// What the image history's create command uses of the clipboard collection: which records hold
// some content (the duplicate finders), whether saved records still hold their files, the
// promotion of collected records to kept-by-hand, the source-application link, and the queue of
// content already saved for a clipboard change (the pending recording inputs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

class Storage;

// Which records hold some content, with the path of the file each one holds (one per id).
struct RecordFileMatch {
  RecordKind kind = RecordKind::Ocr;
  std::vector<std::string> ids;
  std::vector<std::string> paths;
};

// The storage's database file path as text (invalid UTF-8 replaced); empty for a store without a
// file. Ties saved content to the library it was saved in.
std::string database_path_text(const Storage& storage);

// A copy of a new record's flags without `privacyManagement` (the privacy state is recomputed).
json::Value new_record_privacy_flags(const json::Value& unknown_json);

// The newest live image record (archived ones included) whose image is this asset file; unless
// `ocr_only`, else the newest image paste item of that file.
Result<std::optional<RecordFileMatch>, StorageError> find_record_by_asset_file(Storage& storage,
                                                                               std::int64_t asset_file_pk,
                                                                               const std::string& path, bool ocr_only);

// A stored file whose content is known to match: its occurrence and verified absolute path.
struct ImageFileHit {
  std::int64_t asset_file_pk = 0;
  std::string path;
};

// The verified present managed occurrence of an asset with this content digest (or, when given,
// this stored pixel hash) that a live image record uses (or, unless `ocr_only`, an image paste
// item) and that is not queued for collection. Exact-digest occurrences first, then newest first;
// each candidate's file must still hash to its recorded SHA-256.
Result<std::optional<ImageFileHit>, StorageError> find_records_by_image_content(
    Storage& storage, const std::string& sha256_hex, const std::optional<std::string>& pixel_hash, bool ocr_only);

// The lookup by image bytes: by their SHA-256 and, in the "pixels" dedup mode, by the pixel hash
// computed from the decoded image. The image module installs it at start-up; until then the
// lookup is by SHA-256 only.
using PixelHashRecordLookup = std::function<Result<std::optional<ImageFileHit>, StorageError>(
    Storage&, std::span<const std::uint8_t> bytes, bool ocr_only)>;
void set_pixel_hash_record_lookup(PixelHashRecordLookup lookup);
Result<std::optional<ImageFileHit>, StorageError> find_record_by_image_bytes(Storage& storage,
                                                                             std::span<const std::uint8_t> bytes,
                                                                             bool ocr_only);

// Whether every record of the match is live and still holds the listed file, present and
// unchanged (size and modification time as recorded). False for a match without ids or with a
// path count other than its id count.
Result<bool, StorageError> resolve_record_files(Storage& storage, const RecordFileMatch& match);

// Marks the live clipboard-collected records among `ids` as kept by hand, inside the caller's
// write transaction; the ids it promoted.
Result<std::vector<std::string>, StorageError> promote_collected_record(const db::Connection& conn, RecordKind kind,
                                                                        const std::vector<std::string>& ids);

// `clipboard-collection-promoted` {kind, ids}; nothing without ids.
void emit_clipboard_collection_promoted(RecordKind kind, const std::vector<std::string>& ids);

// Links a new record to the application its content came from, inside the caller's transaction;
// without evidence (or before the source-application subsystem installs its link) nothing.
Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::optional<SourceAppEvidence>& evidence);

// Content already saved for one clipboard change. The queue is guarded by content_save_lock(),
// which every content save holds around its work: callers of the two functions below hold it.
struct PendingRecordingInput {
  std::string key;  // database_path_text of the storage it was saved in
  std::string text;
  RecordFileMatch match;
  std::uint64_t token = 0;  // the clipboard change count
};
inline constexpr std::size_t kMaxPendingRecordingInputs = 64;
// Adds the input, dropping queued inputs of the same key and kind (and the oldest past the bound).
void push_pending_recording_input(PendingRecordingInput input);
// The newest input with this key and token.
std::optional<PendingRecordingInput> find_pending_recording_input(std::string_view key, std::uint64_t token);
// Empties the queue (start of a test, or of a new library).
void clear_pending_recording_inputs();

// Registers saved content as the pending recording input of a clipboard change, keyed by the
// storage's database path text. The caller holds content_save_lock().
void queue_shortcut_recording_input(const Storage& storage, std::uint64_t change_count, std::string text,
                                    RecordFileMatch match);

}  // namespace tova
