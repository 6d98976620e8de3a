// A changed record as the history and the cleanup review show it: whether it must be concealed,
// its content (title, text, archive month, image), its version, and one page of its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::ai_history {

inline constexpr std::uint64_t kRecordPageChars = 4000;
inline constexpr std::uint64_t kMaxRecordOffset = 16000000;

// Why a record is concealed: "current" (tagged private), "checking" (tagged, an automatic verdict
// still waiting) or "historical" (once private). None for kinds without records ("tag", ...) and
// for an AI-created text paste whose only private mark was the AI's own and that a review has
// since cleared for exactly its content. Soft deletion is not looked at.
Result<std::optional<std::string>, StorageError> record_concealment(const db::Connection& conn, std::string_view kind,
                                                                    std::string_view record_id);

// That exception: a text paste an AI operation ("add_paste_text") created private, still as
// created, and cleared by a manual review for its current fingerprint.
Result<bool, StorageError> ai_created_paste_privacy_cleared(const db::Connection& conn, std::string_view kind,
                                                            std::string_view record_id);

// The record's content as the reader shows it.
struct ChangedRecordContent {
  std::string title;                        // the file name; empty for image records
  std::string text;                         // OCR result, paste text ("" when none), "" for path refs
  std::optional<std::string> archived_month;
  std::optional<std::int64_t> image_asset;  // the annotated rendering when there is one
};

// One fixed statement per kind, ?1 the record id; columns title, text, archived month, image.
std::string_view changed_record_content_sql(RecordKind kind);

// None for another kind, a missing record or a soft-deleted image record.
Result<std::optional<ChangedRecordContent>, StorageError> load_cleanup_record(const db::Connection& conn,
                                                                              std::string_view kind,
                                                                              std::string_view record_id);

// Lower-case hex SHA-256 of the compact [title, text, archived month or null, image or null]:
// the version the history reader pages against (the cleanup review uses the record's content
// version instead).
std::string changed_record_version(const ChangedRecordContent& content);

// {"exists":true,"kind","filename","text","archiveMonth","imageAssetFilePk","version",
// "totalCharacters","nextOffset"}: at most 4000 characters from `offset` (Unicode scalar values).
json::Value build_cleanup_record_view(const ChangedRecordContent& content, std::string_view kind,
                                      std::uint64_t offset, std::string_view version);

// {"concealed":true} and {"exists":false}.
json::Value concealed_answer();
json::Value missing_answer();

struct HistoryRecordRequest {
  std::string change_id;
  std::uint64_t offset = 0;
  std::optional<std::string> expected_version;  // required for an offset other than 0
  bool reveal_private = false;  // already false unless the caller is the main window
};
// get_ai_history_record's body, the storage read lock held: checks before any read, then one read
// transaction; concealment is decided before the content is loaded.
Result<json::Value, StorageError> load_ai_history_record(Storage& storage, const HistoryRecordRequest& request);

}  // namespace tova::ai_history
