// The export entries: one statement per record kind reads the chosen records with their file
// paths, and one read transaction gathers every chosen kind into a sorted snapshot.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "history_export/export.h"
#include "records/history/record_services.h"
#include "storage/assets.h"
#include "storage/received_paths.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// The per-kind parts of the entry statement: columns 4 to 10, the asset column, columns 13 to 15
// and the annotation joins.
struct EntryStatementParts {
  std::string_view kind_columns;
  std::string_view asset_column;
  std::string_view annotation_columns;
  std::string_view annotation_joins;
};

// Each kind fills the same column positions, with NULL where it has nothing, because map_entry_row
// reads by index. Ocr's result and Paste's text_content both sit at column 4, for example, and
// filename is column 7 for Paste and PathRef. A column added or moved here has to move there too,
// and kEntryColumns has to follow the total.
EntryStatementParts entry_statement_parts(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return {"r.result, r.ocr_status, NULL, NULL, NULL, NULL, NULL", "r.image_asset_file_pk",
              "e.managed_path, e.external_path, d.document_json",
              " LEFT JOIN annotation_documents d ON d.source_asset_file_pk = r.image_asset_file_pk"
              " LEFT JOIN asset_files e ON e.asset_file_pk = d.rendered_asset_file_pk"};
    case RecordKind::Paste:
      return {"r.text_content, NULL, r.kind, r.filename, r.byte_size, NULL, NULL", "r.asset_file_pk",
              "NULL, NULL, NULL", ""};
    case RecordKind::PathRef:
      return {"NULL, NULL, NULL, r.filename, r.byte_size, r.original_path, r.backup_path",
              "r.backup_asset_file_pk", "NULL, NULL, NULL", ""};
  }
  return entry_statement_parts(RecordKind::Ocr);
}

// The columns of an entry row before any a caller adds.
constexpr int kEntryColumns = 17;

// Gives id, time, month and favorite time at 0 to 3, seven kind columns at 4 to 10, the asset's
// two paths at 11 and 12, three annotation columns at 13 to 15 and unknown_json at 16. Extra
// columns start at 17. The condition goes in as SQL text, so its values belong in "?" parameters
// bound by the caller, and it names the record table as r.
std::string entry_statement(RecordKind kind, std::string_view condition, std::string_view extra_columns = {}) {
  const auto parts = entry_statement_parts(kind);
  std::string sql = "SELECT r.id, r.";
  sql += record_kind_time_column(kind);
  sql += ", r.archived_month, CASE WHEN ";
  sql += export_favorite_condition();
  // There is no ELSE, so a record that is not a favorite gives NULL, read as no favorite time.
  sql += " THEN CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) END, ";
  sql += parts.kind_columns;
  sql += ", a.managed_path, a.external_path, ";
  sql += parts.annotation_columns;
  sql += ", r.unknown_json";
  if (!extra_columns.empty()) {
    sql += ", ";
    sql += extra_columns;
  }
  sql += " FROM ";
  sql += record_kind_table(kind);
  // Left joins keep a record whose asset or annotation row is absent; the joined columns then come
  // back as NULL.
  sql += " r LEFT JOIN asset_files a ON a.asset_file_pk = ";
  sql += parts.asset_column;
  sql += parts.annotation_joins;
  sql += " WHERE ";
  sql += condition;
  return sql;
}

// Reports malformed JSON as a failed conversion of its column, so the error carries the column
// index as other conversion failures do.
StorageError json_column_error(int column, const json::ParseError& e) {
  return StorageError(SqliteError::conversion_failure(column, "Text", e.to_string()));
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// A managed path joined to the data directory, else the external path as stored. A managed path
// that is absolute or climbs out of the data directory gives no path at all: the export must not
// read a file the store never placed under its own folder.
std::optional<std::string> resolve_file_path(const fs::path& data_dir, const std::optional<std::string>& managed,
                                             const std::optional<std::string>& external) {
  // A managed path wins over an external one, and a refused managed path does not fall back to it.
  // Callers recognise a refusal by a missing path beside a set column.
  if (managed) {
    auto joined = safe_managed_path_text(data_dir, *managed);
    if (!joined) return std::nullopt;
    if (is_valid_utf8(*joined)) return std::move(*joined);  // what lossy_utf8 would give
    return lossy_utf8(*joined);
  }
  return external;
}

// The stored legacy backup path of a path reference: an absolute one is the path reference's own
// location as kept by its module; a relative one joins the data directory only while it stays
// inside it.
std::optional<std::string> resolve_legacy_backup(const fs::path& data_dir, const std::string& stored) {
  if (!stored.empty() && stored.front() == '/') return lossy_utf8(stored);
  auto joined = check_safe_managed_path(data_dir, stored);
  if (!joined) return std::nullopt;
  return path_text(*joined);
}

// Reads one row of entry_statement by column index, then puts the paths into the fields that fit
// the kind. A column that cannot be read or holds malformed JSON fails the row, and with it the
// whole collection.
Result<ExportRecord, StorageError> map_entry_row(const db::Statement& row, RecordKind kind, const fs::path& data_dir) {
  ExportRecord e;
  e.kind = kind;
  TOVA_TRY(e.id, row.get_text(0));
  TOVA_TRY(e.timestamp, row.get_i64(1));
  TOVA_TRY(e.archived_month, row.get_opt_text(2));
  TOVA_TRY(e.favorited_at, row.get_opt_i64(3));
  TOVA_TRY(e.content, row.get_opt_text(4));
  TOVA_TRY(e.ocr_status, row.get_opt_text(5));
  TOVA_TRY(e.paste_kind, row.get_opt_text(6));
  TOVA_TRY(e.filename, row.get_opt_text(7));
  TOVA_TRY(const auto byte_size, row.get_opt_i64(8));
  // Checked before the cast, since -1 would turn into 18446744073709551615 as an unsigned size.
  if (byte_size) {
    if (*byte_size < 0)
      return err(StorageError(
          SqliteError::conversion_failure(8, "Integer", "out of range integral type conversion attempted")));
    e.byte_size = static_cast<std::uint64_t>(*byte_size);
  }
  TOVA_TRY(const auto original_path, row.get_opt_text(9));
  TOVA_TRY(const auto backup_path, row.get_opt_text(10));
  TOVA_TRY(const auto managed, row.get_opt_text(11));
  TOVA_TRY(const auto external, row.get_opt_text(12));
  TOVA_TRY(const auto edited_managed, row.get_opt_text(13));
  TOVA_TRY(const auto edited_external, row.get_opt_text(14));
  TOVA_TRY(const auto document, row.get_opt_text(15));
  TOVA_TRY(const auto unknown_text, row.get_text(16));

  auto unknown = json::parse(unknown_text);
  if (!unknown) return err(json_column_error(16, unknown.error()));
  // The joined asset plays a different part for each kind: the image of Ocr, the file of Paste,
  // the backup of PathRef.
  auto main_path = resolve_file_path(data_dir, managed, external);
  switch (kind) {
    case RecordKind::Ocr: {
      e.image_path = std::move(main_path);
      e.edited_image_path = resolve_file_path(data_dir, edited_managed, edited_external);
      // Tells a refused path from one that was never stored: both leave the path empty, but only a
      // refused one has a column set.
      e.edited_image_refused = !e.edited_image_path && (edited_managed || edited_external);
      if (document) {
        auto parsed = json::parse(*document);
        if (!parsed) return err(json_column_error(15, parsed.error()));
        e.annotation = std::move(parsed).value();
      }
      break;
    }
    case RecordKind::Paste:
      e.file_path = std::move(main_path);
      break;
    case RecordKind::PathRef:
      e.file_path = original_path;
      // A received reference's own path is listed only while it stays inside the data folder.
      if (original_path && is_lan_received(kind, e.id, *unknown)) {
        auto inside = received_original_within(data_dir, *original_path);
        e.file_path = inside ? std::optional<std::string>(path_text(*inside)) : std::nullopt;
      }
      // The backup asset takes precedence over the legacy column. If the asset's managed path is
      // refused, the legacy path is not tried: the entry keeps no backup path and backup_refused
      // is set.
      if (managed || external)
        e.backup_path = std::move(main_path);
      else if (backup_path)
        e.backup_path = resolve_legacy_backup(data_dir, *backup_path);
      e.backup_refused = !e.backup_path && (managed || external || backup_path);
      break;
  }

  e.clipboard_collected = clipboard_collection_origin(kind, e.id, *unknown);
  return e;
}

bool kind_chosen(const ExportFilter& filter, RecordKind kind) {
  return std::find(filter.kinds.begin(), filter.kinds.end(), kind) != filter.kinds.end();
}

}  // namespace

// Sets the member names of a record in records.json, so renaming one changes the exported format.
// The two refused flags are not listed and so stay out of the JSON. The description is built on
// the first call and reused afterwards.
const json::Record<ExportRecord>& describe(json::Tag<ExportRecord>) {
  using T = ExportRecord;
  static const auto& r = json::describe_record<T>("ExportRecord", [](auto& r) {
    r.field("kind", &T::kind);
    r.field("clipboardCollected", &T::clipboard_collected);
    r.field("id", &T::id);
    r.field("timestamp", &T::timestamp);
    r.field("archivedMonth", &T::archived_month);
    r.field("favoritedAt", &T::favorited_at);
    r.field("content", &T::content);
    r.field("ocrStatus", &T::ocr_status);
    r.field("pasteKind", &T::paste_kind);
    r.field("filename", &T::filename);
    r.field("byteSize", &T::byte_size);
    r.field("imagePath", &T::image_path);
    r.field("filePath", &T::file_path);
    r.field("backupPath", &T::backup_path);
    r.field("editedImagePath", &T::edited_image_path);
    r.field("annotation", &T::annotation);
  });
  return r;
}

const json::Record<ExportCounts>& describe(json::Tag<ExportCounts>) {
  using T = ExportCounts;
  static const auto& r = json::describe_record<T>("ExportCounts", [](auto& r) {
    r.field("ocr", &T::ocr);
    r.field("paste", &T::paste);
    r.field("pathRef", &T::path_ref);
    r.field("total", &T::total);
  });
  return r;
}

// write_records_json spells out these four keys by hand to stream the records, so a rename has to
// be made in both places.
const json::Record<ExportSnapshot>& describe(json::Tag<ExportSnapshot>) {
  using T = ExportSnapshot;
  static const auto& r = json::describe_record<T>("ExportSnapshot", [](auto& r) {
    r.field("exportedAt", &T::exported_at);
    r.field("filter", &T::filter);
    r.field("counts", &T::counts);
    r.field("records", &T::records);
  });
  return r;
}

namespace {

// Every entry the kind's statement gives under the filter's conditions, appended in its order.
template <typename Where>
Result<Unit, StorageError> append_entries(const db::Connection& conn, const fs::path& data_dir, RecordKind kind,
                                          const Where& where, std::vector<ExportRecord>& out,
                                          const ExportEntryExtras* extras = nullptr) {
  TOVA_TRY(auto stmt, conn.prepare(entry_statement(kind, where.where_sql, extras ? extras->columns : "")));
  TOVA_CHECK(stmt.bind_all(where.params));
  while (true) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(auto entry, map_entry_row(stmt, kind, data_dir));
    // Passes the index where the extra columns begin, 17, while the statement is still on this
    // row. It has to run before the entry is moved into the list.
    if (extras && extras->read) extras->read(stmt, kEntryColumns, entry);
    out.push_back(std::move(entry));
  }
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> collect_export_entries(const db::Connection& conn, const fs::path& data_dir, RecordKind kind,
                                                  const ExportFilter& filter,
                                                  const std::optional<std::string>& record_id,
                                                  std::vector<ExportRecord>& out) {
  // The id condition follows the filter's own, so its parameter has to be pushed last as well: "?"
  // placeholders are filled in order.
  auto where = export_filter_sql(kind, filter);
  if (record_id) {
    where.where_sql += " AND r.id = ?";
    where.params.emplace_back(*record_id);
  }
  return append_entries(conn, data_dir, kind, where, out);
}

Result<Unit, StorageError> collect_export_entries_among(const db::Connection& conn, const fs::path& data_dir,
                                                        RecordKind kind, const ExportFilter& filter,
                                                        const std::vector<std::string>& record_ids,
                                                        std::vector<ExportRecord>& out,
                                                        const ExportEntryExtras* extras) {
  if (record_ids.empty()) return Unit{};
  auto where = export_filter_sql(kind, filter);
  where.where_sql += " AND r.id IN (";
  // One placeholder for each id, with its value pushed alongside: three ids give "IN (?,?,?)". An
  // id listed twice still matches its row once, and rows come in the statement's order, not the
  // list's.
  for (std::size_t i = 0; i < record_ids.size(); ++i) {
    where.where_sql += i == 0 ? "?" : ",?";
    where.params.emplace_back(record_ids[i]);
  }
  where.where_sql += ")";
  return append_entries(conn, data_dir, kind, where, out, extras);
}

// Checks the filter and the data directory before touching the database, then collects, orders and
// stamps the records inside the transaction. The order set here is what history.md numbers from 1,
// so code that refers to records by number has to use the sorted list.
Result<ExportSnapshot, StorageError> gather_export_snapshot(Storage& storage, const ExportFilter& filter,
                                                            const ExportPrivateView* private_view) {
  TOVA_CHECK(validate_export_filter(filter));
  if (filter.kinds.empty() || filter.scopes.empty())
    return err(StorageError::invalid_data("请选择导出内容和记录范围"));
  // Managed paths are resolved against the folder holding the database, so a store without a
  // database path is refused. A root path is its own parent and is refused too.
  const auto& database = storage.database_path();
  if (!database || !database->has_parent_path() || database->parent_path() == *database)
    return err(StorageError::invalid_data("当前存储没有数据目录，无法导出文件路径"));
  const fs::path data_dir = database->parent_path();

  // One transaction spans all kinds, so a write landing between two statements cannot make them
  // show different states of the store.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ExportSnapshot, StorageError> {
    ExportSnapshot snapshot;
    snapshot.filter = filter;
    // Indexed below by the kind's integer value, so this order has to follow the enumerators.
    std::uint64_t* counts[] = {&snapshot.counts.ocr, &snapshot.counts.paste, &snapshot.counts.path_ref};
    for (RecordKind kind : kAllRecordKinds) {
      if (!kind_chosen(filter, kind)) continue;
      // The kinds share one list, so a kind's count is the growth it causes: from 5 to 12 entries
      // gives 7.
      const std::size_t before = snapshot.records.size();
      TOVA_CHECK(collect_export_entries(conn, data_dir, kind, filter, std::nullopt, snapshot.records));
      *counts[static_cast<int>(kind)] = snapshot.records.size() - before;
    }
    // Runs on the transaction's own connection, and before the sort and the total, so both cover
    // the list it leaves behind.
    if (private_view) TOVA_CHECK(apply_private_export_view(conn, filter, *private_view, snapshot.records));
    std::stable_sort(snapshot.records.begin(), snapshot.records.end(),
                     [](const ExportRecord& a, const ExportRecord& b) {
                       // Newest first; equal times are ordered by table name and then by id, so
                       // the same records come out in the same order each time.
                       if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
                       const auto ta = record_kind_table(a.kind), tb = record_kind_table(b.kind);
                       if (ta != tb) return ta < tb;
                       return a.id < b.id;
                     });
    snapshot.counts.total = snapshot.records.size();
    snapshot.exported_at = clock().now_ms();
    return snapshot;
  });
}

}  // namespace tova
