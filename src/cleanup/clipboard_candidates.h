// What the clipboard-collection cleanup's preview and execution share: the candidate query over one
// record table, the pinned condition, the file disposal over a list of candidates, the snapshot of
// one asset_files row and the check of the database path. Everything here only reads, on a
// connection the caller holds inside its own transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The error codes of the clipboard cleanup; they travel as the store's invalid-data error.
inline constexpr const char* kClipboardCleanupStorageChanged = "CLIPBOARD_CLEANUP_STORAGE_CHANGED";
inline constexpr const char* kClipboardCleanupSettingsChanged = "CLIPBOARD_CLEANUP_SETTINGS_CHANGED";
inline constexpr const char* kClipboardCleanupPreviewExpired = "CLIPBOARD_CLEANUP_PREVIEW_EXPIRED";
inline constexpr const char* kClipboardCleanupTooManyRecords = "CLIPBOARD_CLEANUP_TOO_MANY_RECORDS";

// One clipboard-collected record as the candidate query returns it.
struct CleanupCandidate {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::string fingerprint;  // lower-case hex SHA-256 of the row's snapshot text
  bool is_favorite = false;
  bool is_pinned = false;
  bool is_archived = false;
  std::optional<std::int64_t> asset_file_pk;
  std::optional<std::string> original_path;  // path references only
};

// What becomes of the managed files of a list of candidates. Every set is ascending.
struct CleanupFilePlan {
  std::set<std::int64_t> managed_files;      // every considered file with a managed_path
  std::set<std::int64_t> keep_files;         // must stay (protected, or its kinds keep files)
  std::set<std::int64_t> delete_files;       // every reference goes with the candidates
  std::set<std::int64_t> annotated_sources;  // images whose annotation document goes too
};

// The three delete-immediately settings, per kind.
struct DeleteImmediatelyFlags {
  bool ocr = false;
  bool paste = false;
  bool path_ref = false;
  bool for_kind(RecordKind kind) const;
  bool operator==(const DeleteImmediatelyFlags&) const = default;
};
DeleteImmediatelyFlags delete_immediately_flags(const AppSettings& settings);

// "record is a favourite" over the alias r.
std::string clipboard_favorite_sql();
// "record is pinned" over the alias r: pinned itself in any scope, or a live row of its table with
// the same legacy group id (a text) is pinned in any scope.
std::string pinned_condition_sql(RecordKind kind);

// Every clipboard-collected live record of `kind` whose collection time lies in [from, before)
// (either bound may be absent), restricted to `record_id` when given. Unordered.
StorageResult<std::vector<CleanupCandidate>> select_clipboard_cleanup_candidates(
    const db::Connection& conn, RecordKind kind, std::optional<std::int64_t> from_timestamp,
    std::optional<std::int64_t> before_timestamp, const std::optional<std::string>& record_id);

// The file disposal of `candidates` (in the caller's order); `data_dir` is the canonical data
// directory.
StorageResult<CleanupFilePlan> plan_clipboard_cleanup_files(const db::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            const std::vector<CleanupCandidate>& candidates,
                                                            const DeleteImmediatelyFlags& flags);

// The asset_files row of a file as JSON text; a missing row is the no-rows error.
StorageResult<std::string> read_asset_file_snapshot(const db::Connection& conn, std::int64_t asset_file_pk);

// The canonical path of the database file: an in-memory store is CLIPBOARD_CLEANUP_STORAGE_CHANGED,
// a path that cannot be made canonical the Io error "核对剪贴板清理数据目录".
StorageResult<std::filesystem::path> resolve_clipboard_cleanup_database_path(const Storage& storage);
// The data directory of a canonical database path: its parent; none is
// CLIPBOARD_CLEANUP_STORAGE_CHANGED.
StorageResult<std::filesystem::path> clipboard_cleanup_data_directory(const std::filesystem::path& database_path);

// The availability counts of one kind: clipboard-collected live records, and of those the
// favourites, pinned and archived ones.
struct ClipboardCollectedCounts {
  std::uint64_t total = 0;
  std::uint64_t favorites = 0;
  std::uint64_t pinned = 0;
  std::uint64_t archived = 0;
};
StorageResult<ClipboardCollectedCounts> count_clipboard_collected_records(const db::Connection& conn,
                                                                           RecordKind kind);

}  // namespace tova
