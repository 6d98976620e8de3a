// The AI cleanup suggestions: the list of those still waiting, the review of one (its text pages
// and its image, for the main window only) and keeping the record, which is a manual write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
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

inline constexpr std::uint32_t kCleanupPageSize = 20;
inline constexpr std::uint32_t kMaxCleanupListOffset = 100000;
inline constexpr std::int64_t kCleanupLabelChars = 120;
inline constexpr std::uint64_t kMaxCleanupImageBytes = 536870912;
inline constexpr std::string_view kCleanupReaderWindow = "main";

// One listed suggestion; concealed records give away only their kind, id and versions.
struct CleanupSuggestionEntry {
  std::string kind;
  std::string id;
  std::string reason;                       // "" when concealed
  std::string label;                        // trimmed after the 120-character cut; "" when concealed
  std::optional<std::int64_t> record_at_ms;  // image records only; null when concealed
  bool concealed = false;
  std::string content_version;              // computed now
  bool content_changed = false;             // against the version stored with the suggestion
  std::int64_t created_at_ms = 0;
};
// {"kind","id","reason","label","recordAtMs","concealed","contentVersion","contentChanged","createdAtMs"}.
const json::Record<CleanupSuggestionEntry>& describe(json::Tag<CleanupSuggestionEntry>);

// {"records","total"}.
struct CleanupSuggestionPage {
  std::vector<CleanupSuggestionEntry> records;
  std::int64_t total = 0;
};
const json::Record<CleanupSuggestionPage>& describe(json::Tag<CleanupSuggestionPage>);

// list_ai_cleanup_suggestions' body, the storage read lock held: "AI_CLEANUP_INVALID_PAGE" past
// the largest offset, then the count and the page in one read transaction.
Result<CleanupSuggestionPage, StorageError> list_cleanup_suggestions(Storage& storage, std::uint32_t offset);

// Whether a window may read suggested records (exactly "main"); others get
// "AI_CLEANUP_ACCESS_DENIED" before anything is read.
bool cleanup_reader_allowed(std::string_view webview_label);

// The suggestion the list showed, pinned by its time and the record's content version.
struct CleanupReviewTarget {
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::int64_t suggested_at_ms = 0;
  std::string expected_version;
};

// get_ai_cleanup_record's body, the storage read lock held: {"concealed":true}, {"exists":false}
// or the record view (with the content version) of the page at `offset`.
Result<json::Value, StorageError> load_cleanup_review(Storage& storage, const CleanupReviewTarget& target,
                                                      std::uint64_t offset);

// The image's asset file key under the same checks ("AI_CLEANUP_CONCEALED",
// "AI_CLEANUP_IMAGE_UNAVAILABLE", "AI_CLEANUP_NOT_FOUND").
Result<std::int64_t, StorageError> cleanup_image_asset(Storage& storage, const CleanupReviewTarget& target);

// get_ai_cleanup_image's body: the file read whole (at most the limit), then the checks again so
// that an edit during the read is "AI_CLEANUP_CONTENT_CHANGED".
Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image(Storage& storage, const CleanupReviewTarget& target);
// Runs `hook` (when set) between the file read and the checks after it; tests change the record
// there. Empty by default.
void set_cleanup_image_read_hook(std::function<void()> hook);
// The bounded read of one resolved file.
Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image_file(const std::filesystem::path& path);
// The same under another limit: the boundary without a file of half a gigabyte.
Result<std::vector<std::uint8_t>, StorageError> read_cleanup_image_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit);

// keep_ai_cleanup_record's arguments.
struct KeepCleanupRequest {
  RecordKind kind = RecordKind::Ocr;
  std::string record_id;
  std::string expected_version;
  std::optional<std::int64_t> suggested_at_ms;
  std::vector<std::string> approved;  // aiReview.changeIds
};
// {"kept":true}.
struct KeepCleanupOutcome {
  bool kept = true;
};
const json::Record<KeepCleanupOutcome>& describe(json::Tag<KeepCleanupOutcome>);

// The keep in one manual write transaction (a pending AI change of the suggestion needs approval:
// the trigger's "AI_REVIEW_REQUIRED"); the caller sets the LAN flag and emits after success.
Result<KeepCleanupOutcome, StorageError> keep_cleanup_suggestion(Storage& storage, const KeepCleanupRequest& request);

}  // namespace tova::ai_history
