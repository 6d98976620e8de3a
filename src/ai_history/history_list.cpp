#include "ai_history/history_list.h"

#include <utility>

#include "ai_history/detail.h"
#include "core/crypto.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace history_list_detail {

constexpr std::string_view kHistoryInvalidCode = "AI_HISTORY_INVALID";
constexpr std::string_view kHistoryConflictCode = "AI_HISTORY_CONFLICT";

std::string joined_conditions(HistoryFilterMode mode) {
  std::string out;
  for (const auto& condition : history_filter_conditions(mode)) {
    if (!out.empty()) out += " AND ";
    out += condition;
  }
  return out;
}

const std::string& cleanup_selection_sql() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& sql = *new std::string("SELECT id FROM ai_operations o WHERE " + joined_conditions(HistoryFilterMode::Cleanup) +
                                 " AND (?4 IS NULL OR o.id IN (SELECT value FROM json_each(?4))) ORDER BY id");
  return sql;
}

bool is_operation_not_found(const StorageError& error) {
  const auto* data = error.as<StorageError::InvalidData>();
  return data && data->message == "AI_HISTORY_NOT_FOUND";
}

db::SqlValue operation_ids_param(const HistoryFilter& filter) {
  if (!filter.operation_ids) return nullptr;
  return json_string_array(*filter.operation_ids);
}

Result<std::vector<std::string>, StorageError> query_ids(const db::Connection& conn, std::string_view sql,
                                                         const std::vector<db::SqlValue>& params) {
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(params));
  std::vector<std::string> ids;
  while (true) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto id, stmt.get_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace history_list_detail

std::string history_list_condition() {
  return history_list_detail::joined_conditions(HistoryFilterMode::List) + std::string(kHistoryListConditionTail);
}

const json::Record<HistoryPage>& describe(json::Tag<HistoryPage>) {
  static const auto& r = json::describe_record<HistoryPage>("HistoryPage", [](auto& r) {
    r.field("items", &HistoryPage::items);
    r.field("total", &HistoryPage::total);
    r.field("pendingCount", &HistoryPage::pending_count);
  });
  return r;
}

const json::Record<CleanupPreview>& describe(json::Tag<CleanupPreview>) {
  static const auto& r = json::describe_record<CleanupPreview>("CleanupPreview", [](auto& r) {
    r.field("count", &CleanupPreview::count);
    r.field("token", &CleanupPreview::token);
  });
  return r;
}

const json::Record<CleanupOutcome>& describe(json::Tag<CleanupOutcome>) {
  static const auto& r = json::describe_record<CleanupOutcome>(
      "CleanupOutcome", [](auto& r) { r.field("removed", &CleanupOutcome::removed); });
  return r;
}

std::string cleanup_preview_token(const std::vector<std::string>& ascending_ids) {
  return sha256_hex_of(json_string_array(ascending_ids));
}

Result<CleanupRun, StorageError> run_ai_history_cleanup(Storage& storage, const HistoryFilter& filter,
                                                        const std::optional<std::string>& token, bool apply) {
  TOVA_CHECK(validate_history_filter(filter));
  // Pending changes are never cleaned up; asking for them is a mistake, not an empty selection.
  for (const auto& status : filter.statuses)
    if (status == "pending") return err(coded_storage_error(history_list_detail::kHistoryInvalidCode));

  std::vector<db::SqlValue> params = history_filter_params(filter);
  params.push_back(history_list_detail::operation_ids_param(filter));
  // The cleanup is the system's own bookkeeping, whatever context the thread was left with.
  AiWriteContextGuard context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<CleanupRun, StorageError> {
    TOVA_TRY(auto ids, history_list_detail::query_ids(conn, history_list_detail::cleanup_selection_sql(), params));
    CleanupRun run;
    run.count = static_cast<std::int64_t>(ids.size());
    run.token = cleanup_preview_token(ids);
    if (!apply) return run;
    // Compared inside the transaction that deletes, so the set deleted is the set previewed.
    if (!token || *token != run.token) return err(coded_storage_error(history_list_detail::kHistoryConflictCode));
    for (const auto& id : ids) {
      // The changes go with their operation, and their group revisions, snapshots and asset
      // references with them; request receipts stay.
      TOVA_CHECK(conn.execute("DELETE FROM ai_operations WHERE id=?1", {id}));
    }
    run.removed = run.count;
    return run;
  });
}

Result<HistoryPageIds, StorageError> load_history_page_ids(const db::Connection& conn, const HistoryFilter& filter) {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& condition = *new std::string(history_list_condition());
  static const std::string& count_sql = *new std::string("SELECT COUNT(*) FROM ai_operations o WHERE " + condition);
  static const std::string page_sql =
      "SELECT o.id FROM ai_operations o WHERE " + condition + " ORDER BY o.created_at_ms DESC,o.id DESC LIMIT ?4 OFFSET ?5";

  std::vector<db::SqlValue> params = history_filter_params(filter);
  params.emplace_back(static_cast<std::int64_t>(filter.limit.value_or(kDefaultHistoryPageSize)));
  params.emplace_back(static_cast<std::int64_t>(filter.offset));
  params.emplace_back(json_string_array(filter.change_ids));
  params.push_back(history_list_detail::operation_ids_param(filter));

  HistoryPageIds page;
  TOVA_TRY(page.total, conn.query_i64(count_sql, params));
  TOVA_TRY(page.pending_count, conn.query_i64("SELECT COUNT(*) FROM ai_changes WHERE status='pending'"));
  TOVA_TRY(page.ids, history_list_detail::query_ids(conn, page_sql, params));
  return page;
}

Result<HistoryPage, StorageError> load_ai_operation_history_page(Storage& storage, const HistoryFilter& filter) {
  TOVA_CHECK(validate_history_filter(filter));
  // One read transaction: the total, the pending count and the items all see one state.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<HistoryPage, StorageError> {
    TOVA_TRY(auto ids, load_history_page_ids(conn, filter));
    HistoryPage page;
    page.total = ids.total;
    page.pending_count = ids.pending_count;
    page.items.reserve(ids.ids.size());
    for (const auto& id : ids.ids) {
      auto item = load_ai_operation_detail(conn, id, /*reveal_private=*/false, kHistoryListTextBudget);
      if (!item) {
        // What the detail cannot find is left out of the page; the total still counts it.
        if (history_list_detail::is_operation_not_found(item.error())) continue;
        return err(std::move(item).error());
      }
      page.items.push_back(std::move(item).value());
    }
    return page;
  });
}

}  // namespace tova::ai_history
