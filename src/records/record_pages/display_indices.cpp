#include "records/record_pages/display_indices.h"

#include "core/json.h"
#include "records/record_pages/pinned_order.h"

namespace tova {

Result<std::map<std::string, std::int64_t>, StorageError> query_display_indices(
    Storage& storage, std::string_view scope, const PageStatement& filter, std::string_view stamp_expression,
    const std::vector<std::string>& record_ids) {
  std::map<std::string, std::int64_t> indices;
  if (record_ids.empty()) return indices;

  TOVA_TRY(std::string sql, display_units_cte_sql("ocr", scope, filter.sql, stamp_expression));
  sql +=
      "\nSELECT id, display_index FROM ordered JOIN numbers USING (is_pinned, unit_key) "
      "WHERE id IN (SELECT value FROM json_each(?))";
  std::vector<db::SqlValue> params = filter.params;
  json::Array ids;
  ids.reserve(record_ids.size());
  for (const auto& id : record_ids) ids.emplace_back(id);
  params.emplace_back(json::to_compact(json::Value(std::move(ids))));

  return run_read_transaction(
      storage, [&](db::Connection& conn) -> Result<std::map<std::string, std::int64_t>, StorageError> {
        TOVA_TRY(db::Statement stmt, conn.prepare(sql));
        TOVA_CHECK(stmt.bind_all(params));
        for (;;) {
          TOVA_TRY(const bool more, stmt.step());
          if (!more) break;
          TOVA_TRY(std::string id, stmt.get_text(0));
          TOVA_TRY(const std::int64_t index, stmt.get_i64(1));
          indices.insert_or_assign(std::move(id), index);
        }
        return std::move(indices);
      });
}

}  // namespace tova
