#include "ai_history/filter.h"

#include <algorithm>

namespace tova::ai_history {

namespace filter_detail {

constexpr std::string_view kHistoryInvalid = "AI_HISTORY_INVALID";

bool is_operation_status(std::string_view status) {
  return std::find(std::begin(kOperationStatuses), std::end(kOperationStatuses), status) !=
         std::end(kOperationStatuses);
}

// The time bounds over a column, ?1 inclusive and ?2 exclusive; a NULL bound holds for all.
std::string lower_time_bound(std::string_view column) {
  return "(?1 IS NULL OR " + std::string(column) + ">=?1)";
}
std::string upper_time_bound(std::string_view column) {
  return "(?2 IS NULL OR " + std::string(column) + "<?2)";
}

constexpr std::string_view kHasChanges = "EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id)";

// An operation with changes is selected by the statuses of its changes, all of which must be
// listed (so a cleanup for "confirmed" never takes an operation that also holds an undone change);
// one without changes by its own derived status ("completed" or "failed").
std::string cleanup_status_clause() {
  return "(json_array_length(?3)=0 OR (NOT " + std::string(kHasChanges) + " AND (" + std::string(operation_status_sql) +
         ") IN (SELECT value FROM json_each(?3))) OR (" + std::string(kHasChanges) +
         " AND NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status NOT IN "
         "(SELECT value FROM json_each(?3)))))";
}

}  // namespace filter_detail

const json::Record<HistoryFilter>& describe(json::Tag<HistoryFilter>) {
  static const auto& r = json::describe_record<HistoryFilter>("HistoryFilter", [](auto& r) {
    r.field("fromMs", &HistoryFilter::from_ms);
    r.field("toMs", &HistoryFilter::to_ms);
    r.field("statuses", &HistoryFilter::statuses);
    r.field("offset", &HistoryFilter::offset);
    r.field("limit", &HistoryFilter::limit);
    r.field("changeIds", &HistoryFilter::change_ids);
    r.field("operationIds", &HistoryFilter::operation_ids);
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    // The filter is an object of named bounds; a bare array of values is no filter.
    r.positional(false);
  });
  return r;
}

Result<Unit, StorageError> validate_history_filter(const HistoryFilter& filter) {
  const auto invalid = [] { return err(coded_storage_error(filter_detail::kHistoryInvalid)); };
  if (filter.from_ms && *filter.from_ms < 0) return invalid();
  if (filter.to_ms && *filter.to_ms < 0) return invalid();
  if (filter.from_ms && filter.to_ms && *filter.from_ms >= *filter.to_ms) return invalid();
  if (filter.limit && (*filter.limit < 1 || *filter.limit > kMaxHistoryPageSize)) return invalid();
  if (filter.offset > kMaxHistoryOffset) return invalid();
  if (filter.change_ids.size() > kMaxFilterChangeIds) return invalid();
  if (filter.operation_ids) {
    if (filter.operation_ids->size() > kMaxFilterOperationIds) return invalid();
    for (const auto& id : *filter.operation_ids)
      if (id.empty() || id.size() > kMaxOperationIdBytes) return invalid();
  }
  for (const auto& status : filter.statuses)
    if (!filter_detail::is_operation_status(status)) return invalid();
  return Unit{};
}

std::vector<std::string> history_filter_conditions(HistoryFilterMode mode) {
  if (mode == HistoryFilterMode::List) {
    constexpr std::string_view kCreated = "o.created_at_ms";
    return {filter_detail::lower_time_bound(kCreated), filter_detail::upper_time_bound(kCreated),
            "(json_array_length(?3)=0 OR (" + std::string(operation_status_sql) +
                ") IN (SELECT value FROM json_each(?3)))"};
  }
  // A cleanup selects by when the operation was last resolved, and never removes what is still
  // running or pending, nor a change that a retained change of another operation builds on (its
  // undo would lose the token it restores to).
  return {
      filter_detail::lower_time_bound(operation_resolved_at_sql),
      filter_detail::upper_time_bound(operation_resolved_at_sql),
      filter_detail::cleanup_status_clause(),
      "o.state<>'running'",
      "NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.operation_id=o.id AND c.status='pending')",
      "NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_changes d ON d.previous_token=c.id "
      "WHERE c.operation_id=o.id AND d.operation_id<>o.id AND d.undo_retained=1)",
      "NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_group_revisions g ON g.previous_token=c.id "
      "JOIN ai_changes d ON d.id=g.change_id WHERE c.operation_id=o.id AND d.operation_id<>o.id AND d.undo_retained=1)",
      "NOT EXISTS(SELECT 1 FROM ai_changes c JOIN ai_group_snapshots g ON g.token=c.id "
      "JOIN ai_changes d ON d.id=g.change_id WHERE c.operation_id=o.id AND d.operation_id<>o.id AND d.undo_retained=1)",
  };
}

std::vector<db::SqlValue> history_filter_params(const HistoryFilter& filter) {
  std::vector<db::SqlValue> params;
  params.reserve(3);
  params.emplace_back(filter.from_ms ? db::SqlValue(*filter.from_ms) : db::SqlValue(nullptr));
  params.emplace_back(filter.to_ms ? db::SqlValue(*filter.to_ms) : db::SqlValue(nullptr));
  params.emplace_back(json_string_array(filter.statuses));
  return params;
}

std::string json_string_array(const std::vector<std::string>& values) { return json::encode_text(values); }

}  // namespace tova::ai_history
