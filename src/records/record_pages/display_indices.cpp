/*
 * Finds the display numbers of given image records in a numbering made over the whole filtered
 * list, so a record's number does not depend on the page that shows it. list_display_indices tries
 * the list keys first and falls back to query_display_indices, which walks the cached pinned
 * ordering. display_indices_statement does the numbering in SQL instead.
 */
#include "records/record_pages/display_indices.h"

#include <unordered_set>

#include "core/json.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/pinned_keys.h"
#include "records/record_pages/pinned_order.h"

namespace tova {

Result<std::map<std::string, std::int64_t>, StorageError> query_display_indices(
    Storage& storage, std::string_view scope, const PageStatement& filter, std::string_view stamp_expression,
    const std::vector<std::string>& record_ids) {
  std::map<std::string, std::int64_t> indices;
  if (record_ids.empty()) return indices;

  // The same key as the list's pinned-first page (kind, scope, stamp, filter and its values), so
  // the ordering that page computed is reused while the database is unchanged.
  TOVA_TRY(const SharedPinnedOrder order, cached_pinned_order(storage, "ocr", scope, stamp_expression, filter));

  // The views point into record_ids, which outlives the set. Repeated ids collapse, which the
  // early stop below relies on: for a, a, b it ends after two matches.
  const std::unordered_set<std::string_view> wanted(record_ids.begin(), record_ids.end());
  for (const PinnedOrderRow& row : *order) {
    if (!wanted.contains(row.id)) continue;
    indices.insert_or_assign(row.id, row.display_index);
    // Ids are unique in an ordering; the shown records are usually near its top.
    if (indices.size() == wanted.size()) break;
  }
  return indices;
}

Result<std::map<std::string, std::int64_t>, StorageError> list_display_indices(
    Storage& storage, const ActivePageQuery& query, std::string_view scope, const PageStatement& filter,
    std::string_view stamp_expression, const std::vector<std::string>& record_ids) {
  if (record_ids.empty()) return std::map<std::string, std::int64_t>{};
  if (const auto keyed = keyed_pinned_list(query)) {
    // Even a keyed list may yield no indices here; control then falls through to the cached
    // ordering.
    TOVA_TRY(auto indices, keyed_display_indices(storage, *keyed, record_ids));
    if (indices) return std::move(*indices);
  }
  return query_display_indices(storage, scope, filter, stamp_expression, record_ids);
}

// The filter text sits inside the CTE, ahead of the id test, so its parameters must stay first and
// the id array last.
Result<PageStatement, StorageError> display_indices_statement(std::string_view scope, const PageStatement& filter,
                                                              std::string_view stamp_expression,
                                                              const std::vector<std::string>& record_ids) {
  TOVA_TRY(std::string sql, display_units_cte_sql("ocr", scope, filter.sql, stamp_expression));
  sql +=
      "\nSELECT id, display_index FROM ordered JOIN numbers USING (is_pinned, unit_key) "
      "WHERE id IN (SELECT value FROM json_each(?))";
  PageStatement statement{std::move(sql), filter.params};
  json::Array ids;
  ids.reserve(record_ids.size());
  for (const auto& id : record_ids) ids.emplace_back(id);
  // json_each unfolds the array into rows, so one placeholder serves however many ids are asked
  // for.
  statement.params.emplace_back(json::to_compact(json::Value(std::move(ids))));
  return statement;
}

}  // namespace tova
