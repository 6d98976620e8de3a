// The export filter: its JSON form, its checks and the SQL condition choosing one kind's records.
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/text_util.h"
#include "history_export/export.h"
#include "records/history/record_services.h"
#include "records/tags_pins/system_tag_filters.h"

namespace tova {

namespace {

// Both limits are enforced in validate_export_filter alone; export_filter_sql builds its text from
// whatever list it is given.
constexpr std::size_t kMaxExportTagIds = 32;
constexpr std::size_t kMaxExportTagIdBytes = 256;

// For a record without the key, json_type gives NULL and so does the whole test. COALESCE turns
// that into 0, because NOT NULL is still NULL and would drop the record from the History scope
// too. A stored 0 or a non-integer value does not count as a favourite.
constexpr std::string_view kFavoriteCondition =
    "COALESCE((json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n"
    "    AND CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0), 0)";

bool has_scope(const ExportFilter& filter, ExportScope scope) {
  for (ExportScope s : filter.scopes)
    if (s == scope) return true;
  return false;
}

}  // namespace

const json::Enum<ExportScope>& describe(json::Tag<ExportScope>) {
  static const auto& e = json::describe_enum<ExportScope>(
      {{"history", ExportScope::History}, {"favorites", ExportScope::Favorites}, {"archive", ExportScope::Archive}});
  return e;
}

const json::Record<ExportFilter>& describe(json::Tag<ExportFilter>) {
  using T = ExportFilter;
  static const auto& r = json::describe_record<T>("ExportFilter", [](auto& r) {
    r.field("kinds", &T::kinds).required();
    r.field("scopes", &T::scopes).required();
    r.field("tagIds", &T::tag_ids);
    r.field("startTimestamp", &T::start_timestamp);
    r.field("endTimestamp", &T::end_timestamp);
    r.unknown_keys(json::UnknownKeys::Refuse);
    // The array form names all five values; only the object form may leave the optional ones out.
    r.whole_array();
  });
  return r;
}

std::string_view export_favorite_condition() { return kFavoriteCondition; }

// Kinds and scopes are not checked here. Repeated tag ids each count towards the limit, and equal
// start and end timestamps pass.
Result<Unit, StorageError> validate_export_filter(const ExportFilter& filter) {
  if (filter.tag_ids.size() > kMaxExportTagIds) return err(StorageError::invalid_data("导出标签筛选无效"));
  for (const auto& id : filter.tag_ids)
    if (trim_white_space(id).empty() || id.size() > kMaxExportTagIdBytes)
      return err(StorageError::invalid_data("导出标签筛选无效"));
  if (filter.start_timestamp && filter.end_timestamp && *filter.start_timestamp > *filter.end_timestamp)
    return err(StorageError::invalid_data("导出开始日期不能晚于结束日期"));
  return Unit{};
}

// The kinds list is not consulted, so callers that care must test it themselves.
ExportFilterSql export_filter_sql(RecordKind kind, const ExportFilter& filter) {
  // The clauses go in one fixed order whatever the order of the list, so equal filters give
  // equal statements.
  std::vector<std::string> clauses;
  // An archived favourite matches both Favorites and Archive but not History; the clauses are
  // joined with OR in one WHERE, so it still gives one row.
  if (has_scope(filter, ExportScope::History))
    clauses.push_back("(r.archived_month IS NULL AND NOT (" + std::string(kFavoriteCondition) + "))");
  if (has_scope(filter, ExportScope::Favorites)) clauses.push_back("(" + std::string(kFavoriteCondition) + ")");
  if (has_scope(filter, ExportScope::Archive)) clauses.push_back("r.archived_month IS NOT NULL");

  // With no scopes the condition stays the constant 0, so the filter takes no record rather than
  // every one.
  std::string scope = "0";
  if (!clauses.empty()) {
    // AND binds tighter than OR, so without the parentheses the later conditions would apply only
    // to the last scope.
    scope = "(";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i) scope += " OR ";
      scope += clauses[i];
    }
    scope += ")";
  }

  ExportFilterSql out;
  std::vector<std::string> conditions{std::move(scope)};
  if (kind == RecordKind::Ocr) conditions.emplace_back("r.deleted_at_ms IS NULL");
  const std::string time_column(record_kind_time_column(kind));
  if (filter.start_timestamp) {
    conditions.push_back("r." + time_column + " >= ?");
    // Anonymous placeholders bind by position, so each value is appended together with its
    // condition. Archive scope with a start of 1000 and an end of 2000 gives params 1000, 2000,
    // followed by those the tag condition adds.
    out.params.emplace_back(*filter.start_timestamp);
  }
  if (filter.end_timestamp) {
    conditions.push_back("r." + time_column + " <= ?");
    out.params.emplace_back(*filter.end_timestamp);
  }
  if (auto tags = system_tag_filter_sql(kind, "r", filter.tag_ids, out.params)) conditions.push_back(std::move(*tags));

  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) out.where_sql += " AND ";
    out.where_sql += conditions[i];
  }
  return out;
}

Result<ExportFilter> read_export_filter_argument(CallContext& ctx) { return ctx.arg<ExportFilter>("filter"); }

}  // namespace tova
