// The read side of privacy management: the record commands' reads (states of a page of records,
// the masked preview, the unmasked content for the user's review) and the private-record list,
// timeline and counters. Each read holds the storage state's read side and one pooled read
// connection; failures come back as the text the UI shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/record_kind.h"

namespace tova {
class StorageState;
}

namespace tova::privacy {

using ReadResult = Result<json::Value, std::string>;

inline constexpr std::string_view kPrivacyReadFailed = "privacy_read_failed";
inline constexpr std::string_view kPrivacyInvalidRecords = "privacy_invalid_records";
inline constexpr std::string_view kPrivacyRecordUnavailable = "privacy_record_unavailable";
inline constexpr std::string_view kPrivacyInvalidOffset = "privacy_invalid_offset";
inline constexpr std::string_view kPrivacyCountOverflow = "privacy_count_overflow";
inline constexpr std::string_view kPrivacyInvalidRecordKind = "privacy_invalid_record_kind";
// The only window that may read a private record's unmasked text.
inline constexpr std::string_view kPrivacyContentWindow = "main";

inline constexpr std::size_t kMaxRecordStateIds = 200;
inline constexpr std::size_t kMaxRecordIdBytes = 512;

// {id: {"tagIds", "privacyReviewPending"}} for the records found.
ReadResult load_record_states(const StorageState& state, RecordKind kind, const std::vector<std::string>& ids);
// The masked pieces [{"text","concealed"}], or null when the record has no view.
ReadResult load_text_preview(const StorageState& state, std::string_view kind, std::string_view record_id);
// {"text", "image_asset_file_pk"?} of a private record.
ReadResult load_record_content(const StorageState& state, std::string_view kind, std::string_view record_id);

// The SQL pieces every private-record statement is built from; request values are always bound.
const std::string& private_rows_sql();
const std::string& review_pending_sql();
// Defines private_rows and dated_private_rows; binds ?1 lower and ?2 upper.
const std::string& dated_row_source_sql();

struct PrivateRecordsQuery {
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  bool undated_only = false;
};
// {"total", "records"}.
ReadResult load_private_records_page(const StorageState& state, const PrivateRecordsQuery& query);
// {"buckets": [{"key","ocr","paste","pathRef"}], "undated_count"}.
ReadResult load_privacy_timeline(const StorageState& state);
// {"today_count","total_count","automatic_count","pending_count","model_error_count"} for the
// local day holding `now_ms`.
ReadResult load_privacy_overview(const StorageState& state, std::int64_t now_ms);

}  // namespace tova::privacy
