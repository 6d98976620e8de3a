// What the image history's create command uses of the clipboard collection: which records hold
// some content (the duplicate finders), whether saved records still hold their files, the
// promotion of collected records to kept-by-hand, the source-application link, and the queue of
// content already saved for a clipboard change (the pending recording inputs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/history/source_application.h"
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

// What records a collection save produced or found, in the collection's own four kinds.
enum class CollectedRecordKind { TextPaste, OcrImage, ImagePaste, PathReference };
// TextPaste and ImagePaste → paste, OcrImage → ocr, PathReference → path_ref.
RecordKind collected_record_kind_to_record_kind(CollectedRecordKind kind);

// The records holding some collected content, one path per id: the absolute path of the record's
// managed file, or for path references the canonical path of the referenced file.
struct CollectedRecords {
  CollectedRecordKind kind = CollectedRecordKind::TextPaste;
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  bool operator==(const CollectedRecords&) const = default;
};

CollectedRecords single_record_match(CollectedRecordKind kind, std::string id, std::string path);

// The verified absolute path of an asset file: present, its recorded size equal to the bytes on
// disk and their SHA-256 equal to `expected_sha256` (ASCII case ignored). A file that cannot be
// read is no match; a path that cannot be resolved (no data directory) is the error.
Result<std::optional<std::string>, StorageError> verify_asset_file_content(Storage& storage,
                                                                           std::int64_t asset_file_pk,
                                                                           std::string_view expected_sha256);

// The newest text paste item holding exactly this text whose text file still holds it.
Result<std::optional<CollectedRecords>, StorageError> find_paste_text_by_content(Storage& storage,
                                                                                 std::string_view text);

// The newest path reference to this (canonical) file with the same size and, when it recorded one,
// the same modification time. Errors: I/O "读取引用文件"; InvalidData "引用文件大小超出 SQLite INTEGER".
Result<std::optional<CollectedRecords>, StorageError> find_existing_path_reference(
    Storage& storage, const std::filesystem::path& canonical_path);

// Whether every record still holds the file named beside it, unchanged (see the .cpp for the
// rules). Only a missing data directory, an unsafe managed path and database errors are errors.
Result<bool, StorageError> resolve_record_files(Storage& storage, const CollectedRecords& records);

// The storage's database file path as text (invalid UTF-8 replaced); empty for a store without a
// file. Ties saved content to the library it was saved in.
std::string database_path_text(const Storage& storage);
// The key of the pending recording inputs: the store's data folder as text (invalid UTF-8
// replaced); empty for a store without a folder.
std::string pending_input_key(const Storage& storage);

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

// The same check for a match in the store's record kinds; a paste match may be a text or an image
// item.
Result<bool, StorageError> resolve_record_files(Storage& storage, const RecordFileMatch& match);

// Marks the clipboard-collected records among `ids` as kept by hand, inside the caller's write
// transaction; the ids it promoted. A missing id (or deleted image record) is NotFound "记录", a
// stored unknown_json that does not parse the JSON error; both stop the loop.
Result<std::vector<std::string>, StorageError> promote_collected_record(const db::Connection& conn, RecordKind kind,
                                                                        const std::vector<std::string>& ids);

// `clipboard-collection-promoted` {kind, ids}; nothing without ids.
void emit_clipboard_collection_promoted(RecordKind kind, const std::vector<std::string>& ids);

// Links a saved record to the application its content came from, inside the caller's write
// transaction: the application's row and last evidence, the record's link and the tags its rule
// gives. Without an application nothing happens. The source-application registry installs the
// work at start-up (set_source_application_attacher); until then attaching does nothing.
Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::optional<ObservedApplication>& observed);
using SourceApplicationAttacher = std::function<Result<Unit, StorageError>(
    const db::Connection&, RecordKind, std::string_view record_id, const ObservedApplication&)>;
void set_source_application_attacher(SourceApplicationAttacher attacher);
// The same for an application handed in its JSON form ({"application": {id, name, path,
// platform}, "evidence": text}); the registry installs the decoding with the attacher. Evidence
// that does not decode fails the caller's save.
Result<Unit, StorageError> attach_source_application(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::optional<SourceAppEvidence>& evidence);
using SourceAppEvidenceDecoder = std::function<Result<ObservedApplication, StorageError>(const SourceAppEvidence&)>;
void set_source_app_evidence_decoder(SourceAppEvidenceDecoder decoder);

// Content already saved for one clipboard change. The queue is guarded by content_save_lock(),
// which every content save holds around its work: callers of the two functions below hold it.
struct PendingRecordingInput {
  std::string key;  // pending_input_key of the storage it was saved in
  std::string text;  // the duplicate key of the saved content
  RecordFileMatch match;
  std::uint64_t token = 0;  // the clipboard change count
};
inline constexpr std::size_t kMaxPendingRecordingInputs = 128;
// Adds the input at the end, replacing an input of the same key and change count; the oldest go
// past the bound.
void push_pending_recording_input(PendingRecordingInput input);
// Removes the inputs of this key and change count.
void drop_pending_recording_input(std::string_view key, std::uint64_t token);
// The newest input with this key and token.
std::optional<PendingRecordingInput> find_pending_recording_input(std::string_view key, std::uint64_t token);
// Empties the queue (start of a test, or of a new library).
void clear_pending_recording_inputs();

// Registers saved content as the pending recording input of a clipboard change, keyed by the
// storage's database path text. The caller holds content_save_lock().
void queue_shortcut_recording_input(const Storage& storage, std::uint64_t change_count, std::string text,
                                    RecordFileMatch match);

}  // namespace tova
