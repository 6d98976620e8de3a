// The history list (a page of operations through the operation detail) and the history cleanup
// (preview with its token, then the delete that must present the same token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_history/filter.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::ai_history {

// Items are built as the detail builds them, concealed and with this text limit.
inline constexpr std::uint64_t kHistoryListTextBudget = 240;

// The fixed tail after the three filter conditions: ?6 change ids, ?7 operation ids (or NULL).
inline constexpr std::string_view kHistoryListConditionTail =
    " AND (json_array_length(?6)=0 OR EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.id IN "
    "(SELECT value FROM json_each(?6)))) AND (?7 IS NULL OR o.id IN (SELECT value FROM json_each(?7)))";

// The list's whole condition: the list conditions joined by " AND ", then the tail.
std::string history_list_condition();

// {"items","total","pendingCount"}; items are the detail objects, newest first.
struct HistoryPage {
  std::vector<json::Value> items;
  std::int64_t total = 0;
  std::int64_t pending_count = 0;  // over the whole history, whatever the filter
};
const json::Record<HistoryPage>& describe(json::Tag<HistoryPage>);

// The page before its items, read on the caller's connection inside its transaction: `total`
// over the filter, `pending_count` over the whole history, the page's operation ids newest first.
struct HistoryPageIds {
  std::int64_t total = 0;
  std::int64_t pending_count = 0;
  std::vector<std::string> ids;
};
Result<HistoryPageIds, StorageError> load_history_page_ids(const db::Connection& conn, const HistoryFilter& filter);

// list_ai_operation_history's body, the storage read lock already held: validates, then one read
// transaction for the count, the pending count, the page ids and the items. Operations the
// detail no longer finds are left out.
Result<HistoryPage, StorageError> load_ai_operation_history_page(Storage& storage, const HistoryFilter& filter);

// Preview {"count","token"}; cleanup {"removed"}.
struct CleanupPreview {
  std::int64_t count = 0;
  std::string token;
};
const json::Record<CleanupPreview>& describe(json::Tag<CleanupPreview>);
struct CleanupOutcome {
  std::int64_t removed = 0;
};
const json::Record<CleanupOutcome>& describe(json::Tag<CleanupOutcome>);

// Lower-case hex SHA-256 of the compact JSON array of the ids, which must be in ascending order.
std::string cleanup_preview_token(const std::vector<std::string>& ascending_ids);

struct CleanupRun {
  std::int64_t count = 0;  // operations selected
  std::string token;       // their preview token
  std::int64_t removed = 0;  // 0 unless applied
};
// Preview (no token, apply false) and cleanup (the token, apply true) in one IMMEDIATE
// transaction; "pending" among the statuses is refused; a token that no longer matches is
// "AI_HISTORY_CONFLICT" and deletes nothing. Receipts of AI requests are left alone.
Result<CleanupRun, StorageError> run_ai_history_cleanup(Storage& storage, const HistoryFilter& filter,
                                                        const std::optional<std::string>& token, bool apply);

}  // namespace tova::ai_history
