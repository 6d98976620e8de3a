#include "records/record_pages/pinned_order.h"

#include <fmt/format.h>

#include <unordered_map>

#include "records/tags_pins/pin_sql.h"

namespace tova {

namespace {

struct KindColumns {
  std::string_view alias;
  std::string_view table;
  std::string_view time_column;  // the base time of the history stamp
  std::string_view marker;       // the legacy group marker in unknown_json
  std::string_view legacy_condition;
};

std::optional<KindColumns> kind_columns(std::string_view kind) {
  if (kind == "ocr") return KindColumns{"r", "ocr_records", "timestamp_ms", "imageGroup", "legacy.deleted_at_ms IS NULL"};
  if (kind == "paste") return KindColumns{"p", "paste_items", "modified_at_ms", "recordGroup", "1"};
  if (kind == "path_ref") return KindColumns{"p", "path_references", "created_at_ms", "recordGroup", "1"};
  return std::nullopt;
}

// The scope word of a cache entry names an archive month; the ordering itself only knows "archive".
std::string_view ordering_scope(std::string_view scope) {
  return scope.rfind("archive:", 0) == 0 ? std::string_view("archive") : scope;
}

}  // namespace

std::string legacy_groups_sql(const std::vector<std::string_view>& kinds) {
  std::string parts = "SELECT id,created_at_ms FROM content_groups";
  for (std::string_view kind : kinds) {
    const auto k = kind_columns(kind);
    if (!k) continue;
    const std::string id_path = fmt::format("'$.{}.id'", k->marker);
    const std::string time_path = fmt::format("'$.{}.createdAtMs'", k->marker);
    parts += fmt::format(
        " UNION ALL SELECT 'legacy:{0}:' || json_extract(legacy.unknown_json,{1}) AS id,"
        " MIN(CASE WHEN json_type(legacy.unknown_json,{2})='integer'"
        " AND json_extract(legacy.unknown_json,{2}) > 0"
        " THEN json_extract(legacy.unknown_json,{2}) END) AS created_at_ms"
        " FROM {3} legacy WHERE {4} AND json_type(legacy.unknown_json,{1})='text'"
        " AND NOT EXISTS(SELECT 1 FROM content_group_members m WHERE m.kind='{0}' AND m.record_id=legacy.id)"
        " GROUP BY json_extract(legacy.unknown_json,{1})",
        kind, id_path, time_path, k->table, k->legacy_condition);
  }
  return fmt::format("SELECT id,MIN(created_at_ms) AS created_at_ms FROM ({}) GROUP BY id", parts);
}

Result<std::string, StorageError> display_units_cte_sql(std::string_view kind, std::string_view scope,
                                                        std::string_view filter_sql,
                                                        std::string_view stamp_expression) {
  TOVA_TRY(const PinTable pins, pin_table_for_scope(kind, scope));
  const auto k = kind_columns(kind);
  if (!k) return err(StorageError::invalid_data(fmt::format("不支持的标签记录类型：{}", kind)));
  const std::string_view a = k->alias;
  const std::string_view pk = pins.key_column;
  const bool history = scope == "history";

  std::string stamp =
      history ? fmt::format("COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a "
                            "WHERE a.kind='{0}' AND a.record_id={1}.id),{1}.{2})",
                            kind, a, k->time_column)
              : std::string(stamp_expression);
  // A path reference imported again is active from its import time, as in its keyset list.
  if (history && kind == "path_ref")
    stamp = fmt::format("MAX({},COALESCE(CAST(json_extract({}.unknown_json,'$.lastImportedAtMs') AS INTEGER),0))",
                        stamp, a);
  // Path references order their favourites as their history: restorations and group times count.
  const bool restorations_and_groups = history || kind == "path_ref";
  const std::string restoration =
      restorations_and_groups ? fmt::format("COALESCE((SELECT a.restore_order FROM record_activity a "
                            "WHERE a.kind='{}' AND a.record_id={}.id),0)",
                            kind, a)
              : std::string("0");
  const std::string unit_key = fmt::format(
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='{0}' AND m.record_id={1}.id),\n"
      "CASE WHEN json_type({1}.unknown_json,'$.{2}.id')='text' THEN 'legacy:{0}:' || "
      "json_extract({1}.unknown_json,'$.{2}.id') END)",
      kind, a, k->marker);
  const std::string projection = fmt::format(
      "SELECT {0}.id AS id, {1} AS stamp, {0}.{2} AS pk, {3} AS restoration,\n"
      "COALESCE((SELECT -position FROM {4} pin WHERE pin.{2} = {0}.{2}), 9223372036854775807) AS pin_position,\n"
      "COALESCE({5}, 'record:' || {0}.{2}) AS unit_key",
      a, stamp, pk, restoration, pins.pin_table, unit_key);

  // Only the first "SELECT count(*)" is the filter's own select list; later ones belong to its
  // conditions and stay.
  std::string matched(filter_sql);
  constexpr std::string_view kCount = "SELECT count(*)";
  if (const auto at = matched.find(kCount); at != std::string::npos) matched.replace(at, kCount.size(), projection);

  const std::string group_times =
      restorations_and_groups ? legacy_groups_sql({kind})
                              : std::string("SELECT id,created_at_ms FROM content_groups WHERE 0");

  // matched is materialised so its per-record lookups run once per record, not again for the
  // group join and the sort.
  return fmt::format(
      "WITH matched AS MATERIALIZED (\n{}\n),\n"
      "group_times AS MATERIALIZED (\n{}\n),\n"
      "filtered AS (\n"
      "SELECT matched.id AS id,\n"
      "MAX(matched.stamp, COALESCE(group_times.created_at_ms, matched.stamp)) AS stamp,\n"
      "matched.pk AS pk, matched.restoration AS restoration, matched.pin_position AS pin_position,\n"
      "matched.unit_key AS unit_key\n"
      "FROM matched LEFT JOIN group_times ON group_times.id = matched.unit_key\n"
      "),\n"
      "ordered AS (\n"
      "SELECT id, stamp, pk, restoration, pin_position, unit_key,\n"
      "pin_position < 9223372036854775807 AS is_pinned,\n"
      "ROW_NUMBER() OVER (ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC) AS row_order\n"
      "FROM filtered\n"
      "),\n"
      "anchors AS (\n"
      "SELECT is_pinned, unit_key, MIN(row_order) AS first_row FROM ordered GROUP BY is_pinned, unit_key\n"
      "),\n"
      "numbers AS (\n"
      "SELECT is_pinned, unit_key,\n"
      "ROW_NUMBER() OVER (PARTITION BY is_pinned ORDER BY first_row DESC) AS display_index\n"
      "FROM anchors\n"
      ")",
      matched, group_times);
}

Result<std::string, StorageError> pinned_order_sql(std::string_view kind, std::string_view scope,
                                                   std::string_view sort_expression, std::string_view base_sql) {
  TOVA_TRY(std::string sql, display_units_cte_sql(kind, ordering_scope(scope), base_sql, sort_expression));
  sql +=
      "\nSELECT id, stamp, pk, pin_position, display_index, restoration FROM ordered "
      "JOIN numbers USING (is_pinned, unit_key) ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC";
  return sql;
}

Result<std::string, StorageError> pinned_order_rows_sql(std::string_view kind, std::string_view scope,
                                                        std::string_view sort_expression, std::string_view base_sql) {
  TOVA_TRY(std::string sql, display_units_cte_sql(kind, ordering_scope(scope), base_sql, sort_expression));
  // The window expressions stay unreferenced, so the statement only sorts the filtered rows once.
  sql +=
      "\nSELECT id, stamp, pk, pin_position, restoration, unit_key FROM filtered "
      "ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC";
  return sql;
}

Result<PinnedOrder, StorageError> load_pinned_order(const db::Connection& conn, std::string_view kind,
                                                    std::string_view scope, std::string_view sort_expression,
                                                    const PageStatement& base) {
  TOVA_TRY(const std::string sql, pinned_order_rows_sql(kind, scope, sort_expression, base.sql));
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(base.params));
  PinnedOrder rows;
  // Per row, the rank of its display unit by the unit's first row, pinned and unpinned units apart.
  std::vector<std::uint32_t> unit_rank;
  std::unordered_map<std::string, std::uint32_t> units[2];
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    PinnedOrderRow row;
    TOVA_TRY(row.id, stmt.get_text(0));
    TOVA_TRY(row.stamp, stmt.get_i64(1));
    TOVA_TRY(row.pk, stmt.get_i64(2));
    TOVA_TRY(row.pin_position, stmt.get_i64(3));
    TOVA_TRY(row.restoration, stmt.get_i64(4));
    TOVA_TRY(std::string unit_key, stmt.get_text(5));
    auto& seen = units[row.pin_position < kUnpinnedPosition ? 1 : 0];
    const auto [it, added] = seen.try_emplace(std::move(unit_key), static_cast<std::uint32_t>(seen.size()));
    unit_rank.push_back(it->second);
    rows.push_back(std::move(row));
  }
  // Units are numbered from the bottom: the unit whose first row comes last is 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& seen = units[rows[i].pin_position < kUnpinnedPosition ? 1 : 0];
    rows[i].display_index = static_cast<std::int64_t>(seen.size() - unit_rank[i]);
  }
  return rows;
}

Result<PinnedOrder, StorageError> load_pinned_order_by_windows(const db::Connection& conn, std::string_view kind,
                                                               std::string_view scope,
                                                               std::string_view sort_expression,
                                                               const PageStatement& base) {
  TOVA_TRY(const std::string sql, pinned_order_sql(kind, scope, sort_expression, base.sql));
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(base.params));
  PinnedOrder rows;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    PinnedOrderRow row;
    TOVA_TRY(row.id, stmt.get_text(0));
    TOVA_TRY(row.stamp, stmt.get_i64(1));
    TOVA_TRY(row.pk, stmt.get_i64(2));
    TOVA_TRY(row.pin_position, stmt.get_i64(3));
    TOVA_TRY(row.display_index, stmt.get_i64(4));
    if (row.display_index < 0)
      return err(StorageError(StorageError::Sqlite{
          SqliteError::conversion_failure(4, "Integer", "out of range integral type conversion attempted")}));
    TOVA_TRY(row.restoration, stmt.get_i64(5));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tova
