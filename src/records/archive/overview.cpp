#include "records/archive/overview.h"

#include "records/tags_pins/pin_sql.h"

namespace tova {

namespace {

constexpr std::string_view kFavoriteSql =
    "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";

struct KindTable {
  std::string_view table;
  std::string_view live;  // over alias r
};

KindTable kind_table(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return {"ocr_records", "r.deleted_at_ms IS NULL"};
    case RecordKind::Paste:
      return {"paste_items", "1"};
    case RecordKind::PathRef:
      break;
  }
  return {"path_references", "1"};
}

}  // namespace

const json::Record<ArchiveMonthCount>& describe(json::Tag<ArchiveMonthCount>) {
  using M = ArchiveMonthCount;
  static const auto& r = json::describe_record<M>("ArchiveMonthCount", [](auto& r) {
    r.field("month", &M::month);
    r.field("count", &M::count);
  });
  return r;
}

const json::Record<ArchiveMonths>& describe(json::Tag<ArchiveMonths>) {
  using A = ArchiveMonths;
  static const auto& r = json::describe_record<A>("ArchiveMonths", [](auto& r) {
    r.field("ocr", &A::ocr);
    r.field("paste", &A::paste);
    r.field("pathRef", &A::path_ref);
  });
  return r;
}

const json::Record<KindScopeSummary>& describe(json::Tag<KindScopeSummary>) {
  using K = KindScopeSummary;
  static const auto& r = json::describe_record<K>("KindScopeSummary", [](auto& r) {
    r.field("archiveCount", &K::archive_count);
    r.field("activeFavorites", &K::active_favorites);
    r.field("archivedFavorites", &K::archived_favorites);
  });
  return r;
}

const json::Record<HistoryScopeSummary>& describe(json::Tag<HistoryScopeSummary>) {
  using H = HistoryScopeSummary;
  static const auto& r = json::describe_record<H>("HistoryScopeSummary", [](auto& r) {
    r.field("ocr", &H::ocr);
    r.field("paste", &H::paste);
    r.field("path_ref", &H::path_ref);
  });
  return r;
}

std::string_view archive_month_counts_sql(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "SELECT archived_month, count(*) FROM ocr_records "
             "WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL "
             "GROUP BY archived_month ORDER BY archived_month DESC";
    case RecordKind::Paste:
      return "SELECT archived_month, count(*) FROM paste_items WHERE archived_month IS NOT NULL "
             "GROUP BY archived_month ORDER BY archived_month DESC";
    case RecordKind::PathRef:
      break;
  }
  return "SELECT archived_month, count(*) FROM path_references WHERE archived_month IS NOT NULL "
         "GROUP BY archived_month ORDER BY archived_month DESC";
}

Result<std::vector<ArchiveMonthCount>, StorageError> query_archive_month_counts(const db::Connection& conn,
                                                                                std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  std::vector<ArchiveMonthCount> months;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) break;
    ArchiveMonthCount entry;
    TOVA_TRY(entry.month, stmt->get_text(0));
    TOVA_TRY(const std::int64_t count, stmt->get_i64(1));
    if (count < 0)
      return err(StorageError::integrity("archive month count 不是有效的非负计数：" + std::to_string(count)));
    entry.count = static_cast<std::uint64_t>(count);
    months.push_back(std::move(entry));
  }
  return months;
}

Result<ArchiveMonths, StorageError> list_archive_months(Storage& storage) {
  auto conn = lock_read_connection(storage);
  if (!conn) return err(std::move(conn).error());
  ArchiveMonths months;
  TOVA_TRY(months.ocr, query_archive_month_counts(**conn, archive_month_counts_sql(RecordKind::Ocr)));
  TOVA_TRY(months.paste, query_archive_month_counts(**conn, archive_month_counts_sql(RecordKind::Paste)));
  TOVA_TRY(months.path_ref, query_archive_month_counts(**conn, archive_month_counts_sql(RecordKind::PathRef)));
  return months;
}

Result<KindScopeSummary, StorageError> query_kind_scope_summary(const db::Connection& conn, RecordKind kind) {
  const KindTable t = kind_table(kind);
  TOVA_TRY(const std::string in_scope, history_pinned_keys_sql(kind, "r"));
  const std::string from = std::string(" FROM ") + std::string(t.table) + " r WHERE " + std::string(t.live);
  const std::string sql = "SELECT (SELECT count(*)" + from + " AND r.archived_month IS NOT NULL), EXISTS (SELECT 1" +
                          from + " AND " + in_scope + " AND " + std::string(kFavoriteSql) + "), EXISTS (SELECT 1" +
                          from + " AND r.archived_month IS NOT NULL AND " + std::string(kFavoriteSql) + ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return err(StorageError(SqliteError::no_rows()));
  TOVA_TRY(const std::int64_t count, stmt->get_i64(0));
  TOVA_TRY(const std::int64_t active, stmt->get_i64(1));
  TOVA_TRY(const std::int64_t archived, stmt->get_i64(2));
  if (count < 0)
    return err(StorageError::integrity("history archive count 不是有效的非负计数：" + std::to_string(count)));
  return KindScopeSummary{static_cast<std::uint64_t>(count), active != 0, archived != 0};
}

Result<HistoryScopeSummary, StorageError> get_history_scope_summary(Storage& storage) {
  return run_read_transaction(storage, [](db::Connection& conn) -> Result<HistoryScopeSummary, StorageError> {
    HistoryScopeSummary summary;
    TOVA_TRY(summary.ocr, query_kind_scope_summary(conn, RecordKind::Ocr));
    TOVA_TRY(summary.paste, query_kind_scope_summary(conn, RecordKind::Paste));
    TOVA_TRY(summary.path_ref, query_kind_scope_summary(conn, RecordKind::PathRef));
    return summary;
  });
}

}  // namespace tova
