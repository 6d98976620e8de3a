// The history filter shared by the history list and the history cleanup, and the SQL both build
// from it: the derived operation status, the time and status conditions, the cleanup guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::ai_history {

// The `filter` argument. Only the declared keys, each once; null only for fromMs, toMs, limit and
// operationIds (statuses, offset and changeIds refuse it).
struct HistoryFilter {
  std::optional<std::int64_t> from_ms;  // inclusive
  std::optional<std::int64_t> to_ms;    // exclusive
  std::vector<std::string> statuses;    // empty: every status
  std::uint32_t offset = 0;             // list only
  std::optional<std::uint32_t> limit;   // list only; none means 20
  std::vector<std::string> change_ids;  // list only; empty: every operation
  std::optional<std::vector<std::string>> operation_ids;  // none: every operation; empty: none
};
// {"fromMs","toMs","statuses","offset","limit","changeIds","operationIds"}, unknown keys refused.
const json::Record<HistoryFilter>& describe(json::Tag<HistoryFilter>);

inline constexpr std::uint32_t kDefaultHistoryPageSize = 20;
inline constexpr std::uint32_t kMaxHistoryPageSize = 200;
inline constexpr std::uint32_t kMaxHistoryOffset = 1000000;
inline constexpr std::size_t kMaxFilterChangeIds = 2000;
inline constexpr std::size_t kMaxFilterOperationIds = 2000;
inline constexpr std::size_t kMaxOperationIdBytes = 128;

// The statuses an operation can be reported with (and filtered by).
inline constexpr std::string_view kOperationStatuses[] = {"running",   "pending", "failed", "completed",
                                                          "partial",   "confirmed", "undone", "superseded"};

// Invalid data "AI_HISTORY_INVALID" on any breach of the limits above, a negative bound, an empty
// time range or an unknown status.
Result<Unit, StorageError> validate_history_filter(const HistoryFilter& filter);

// The derived status of the operation row `o`; the list's count and page, the cleanup and the
// detail all embed this very text, so it is kept byte for byte.
inline constexpr std::string_view operation_status_sql =
    "CASE\n"
    " WHEN o.state='running' THEN 'running'\n"
    " WHEN EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status='pending') THEN 'pending'\n"
    " WHEN o.state='failed' THEN 'failed'\n"
    " WHEN NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id) THEN 'completed'\n"
    " WHEN (SELECT COUNT(DISTINCT status) FROM ai_changes c WHERE c.operation_id=o.id)=1\n"
    " THEN (SELECT status FROM ai_changes c WHERE c.operation_id=o.id LIMIT 1)\n"
    " ELSE 'partial' END";
static_assert(operation_status_sql.size() == 451);

// When an operation was resolved: its latest change resolution, else its end; NULL when neither.
inline constexpr std::string_view operation_resolved_at_sql =
    "COALESCE((SELECT MAX(resolved_at_ms) FROM ai_changes c WHERE c.operation_id=o.id),o.ended_at_ms)";

enum class HistoryFilterMode {
  List,     // time is o.created_at_ms; status by the derived status
  Cleanup,  // time is the resolution time; status over the changes; then the five guards
};

// The conditions over `ai_operations o`, for the caller to join with " AND ". Parameters:
// ?1 fromMs or NULL, ?2 toMs or NULL, ?3 statuses as a JSON array; callers number theirs from ?4.
std::vector<std::string> history_filter_conditions(HistoryFilterMode mode);

// ?1..?3 of the conditions, in order.
std::vector<db::SqlValue> history_filter_params(const HistoryFilter& filter);

// A list of texts as a compact JSON array, for json_each parameters.
std::string json_string_array(const std::vector<std::string>& values);

}  // namespace tova::ai_history
