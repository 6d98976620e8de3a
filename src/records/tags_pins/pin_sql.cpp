/*
 * Resolves a record kind and pin scope to table and column names by scanning one constant array,
 * then uses the history row of a kind to build the key condition for live or pinned records. Pairs
 * without a row fail before any SQL text exists.
 */
#include "records/tags_pins/pin_sql.h"

#include <array>

namespace tova {

namespace {

struct PinTableRow {
  std::string_view kind;
  std::string_view scope;
  PinTable table;
};

constexpr std::array<PinTableRow, 9> kPinTables{{
    {"ocr", "history", {"ocr_records", "history_pins", "record_pk"}},
    {"ocr", "archive", {"ocr_records", "ocr_archive_pins", "record_pk"}},
    {"ocr", "favorites", {"ocr_records", "favorite_pins", "record_pk"}},
    {"paste", "history", {"paste_items", "paste_pins", "item_pk"}},
    {"paste", "archive", {"paste_items", "paste_archive_pins", "item_pk"}},
    {"paste", "favorites", {"paste_items", "paste_favorite_pins", "item_pk"}},
    {"path_ref", "history", {"path_references", "path_reference_pins", "path_ref_pk"}},
    {"path_ref", "archive", {"path_references", "path_reference_archive_pins", "path_ref_pk"}},
    {"path_ref", "favorites", {"path_references", "path_reference_favorite_pins", "path_ref_pk"}},
}};

}  // namespace

Result<PinTable, StorageError> pin_table_for_scope(std::string_view kind, std::string_view scope) {
  for (const auto& row : kPinTables) {
    if (row.kind == kind && row.scope == scope) return row.table;
  }
  return err(StorageError::invalid_data("未知的置顶类型或范围"));
}

Result<std::string, StorageError> history_pinned_keys_sql(RecordKind kind, std::string_view alias) {
  TOVA_TRY(const PinTable table, pin_table_for_scope(record_kind_name(kind), "history"));
  // Only image records are soft-deleted; the other kinds keep the clause's shape with "1".
  const std::string_view live = kind == RecordKind::Ocr ? "deleted_at_ms IS NULL" : "1";
  // For Paste and alias "r" the text is r.item_pk IN (SELECT item_pk FROM paste_items WHERE
  // archived_month IS NULL AND 1 UNION ALL SELECT item_pk FROM paste_pins).
  std::string sql;
  sql.append(alias).append(".").append(table.key_column);
  sql.append(" IN (SELECT ").append(table.key_column).append(" FROM ").append(table.record_table);
  sql.append(" WHERE archived_month IS NULL AND ").append(live);
  // Duplicates do not matter inside IN, so UNION ALL spares the sort. This half has no deleted
  // test: a statement that must hide soft-deleted images adds that condition itself.
  sql.append("\nUNION ALL SELECT ").append(table.key_column).append(" FROM ").append(table.pin_table);
  sql.append(")");
  return sql;
}

}  // namespace tova
