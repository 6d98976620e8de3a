/*
 * Holds the SQL for the PDF tables and turns their rows into structs, with column checks shared by
 * project and page reads. read_pdf_project and read_pdf_pages each find the key by id and then
 * read by key inside one read transaction, so both steps see the same database state. The writes
 * run on the caller's connection and leave commit or rollback to the caller. Mappers read by
 * position, so a select's column list and its mapper have to change together.
 */
#include "pdf_workspace/queries.h"

#include <limits>
#include <utility>

#include "storage/store.h"

namespace tova::pdf_workspace {

namespace {

// Gives a range failure the same error kind as a failed column conversion, with the column index
// to find it by.
StorageError pdf_query_out_of_range(int column) {
  return StorageError(
      SqliteError::conversion_failure(column, "Integer", "out of range integral type conversion attempted"));
}

// The column order is the contract with map_pdf_project_row at offset 0: project_pk is column 0
// and unknown_json column 7.
constexpr std::string_view kPdfProjectColumns =
    "SELECT project_pk, id, source_path, source_asset_file_pk, page_count, created_at_ms, title, "
    "unknown_json FROM pdf_projects WHERE project_pk = ?1";

// The join is there for the project's id, which map_pdf_page_row expects as column 2. A project
// without pages gives an empty list, and a row that fails to map discards the pages already read.
db::StorageResult<std::vector<PdfPageRow>> pdf_query_pages_of(const db::Connection& conn, std::int64_t project_pk) {
  TOVA_TRY(auto stmt, conn.prepare(
      "SELECT p.page_pk, p.project_pk, j.id, p.page_index, p.status, p.current_text, p.char_count, "
      "p.prompt_name, p.updated_at_ms, p.verified, p.unknown_json FROM pdf_pages p "
      "JOIN pdf_projects j ON j.project_pk = p.project_pk WHERE p.project_pk = ?1 ORDER BY p.page_index"));
  TOVA_CHECK(stmt.bind(1, project_pk));
  std::vector<PdfPageRow> pages;
  for (;;) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(auto page, map_pdf_page_row(stmt));
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace

db::StorageResult<PdfPageRow> map_pdf_page_row(const db::Statement& row) {
  PdfPageRow page;
  TOVA_TRY(page.page_pk, row.get_i64(0));
  TOVA_TRY(page.project_pk, row.get_i64(1));
  TOVA_TRY(page.project_id, row.get_text(2));
  TOVA_TRY(page.page_index, read_pdf_u32_column(row, 3));
  TOVA_TRY(page.status, row.get_text(4));
  TOVA_TRY(page.current_text, row.get_opt_text(5));
  TOVA_TRY(page.char_count, read_pdf_u32_column(row, 6));
  TOVA_TRY(page.prompt_name, row.get_opt_text(7));
  TOVA_TRY(page.updated_at_ms, row.get_i64(8));
  // Stored as an integer; any value other than 0 reads as true.
  TOVA_TRY(const std::int64_t verified, row.get_i64(9));
  page.verified = verified != 0;
  TOVA_TRY(page.unknown_json, read_pdf_json_column(row, 10));
  return page;
}

// SQLite integers are signed 64-bit, so the range is tested before the cast: 4294967295 passes,
// while -1 and 4294967296 are errors instead of wrapping.
db::StorageResult<std::uint32_t> read_pdf_u32_column(const db::Statement& row, int column) {
  TOVA_TRY(const std::int64_t value, row.get_i64(column));
  if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return err(pdf_query_out_of_range(column));
  return static_cast<std::uint32_t>(value);
}

// Text that does not parse is a conversion error carrying the parser's message, so one damaged
// JSON column fails the read of its whole row.
db::StorageResult<json::Value> read_pdf_json_column(const db::Statement& row, int column) {
  TOVA_TRY(const std::string text, row.get_text(column));
  auto parsed = json::parse(text);
  if (!parsed) return err(StorageError(SqliteError::conversion_failure(column, "Text", parsed.error().to_string())));
  return std::move(parsed).value();
}

db::StorageResult<std::int64_t> find_pdf_project_pk(const db::Connection& conn, std::string_view project_id) {
  auto found = conn.query_optional<std::int64_t>("SELECT project_pk FROM pdf_projects WHERE id = ?1",
                                                 {db::SqlValue(std::string(project_id))},
                                                 [](const db::Statement& s) { return s.get_i64(0); });
  // Two layers are unwrapped in turn: a failed query passes its error on, and a query that ran but
  // matched nothing becomes not-found.
  if (!found) return err(std::move(found).error());
  if (!*found) return err(StorageError::not_found(kPdfProjectEntity, std::string(project_id)));
  return **found;
}

// `first` lets a select place other columns ahead of the project's: with 3, the key is read from
// column 3 and unknown_json from column 10.
db::StorageResult<PdfProjectRow> map_pdf_project_row(const db::Statement& row, int first) {
  PdfProjectRow project;
  TOVA_TRY(project.project_pk, row.get_i64(first));
  TOVA_TRY(project.id, row.get_text(first + 1));
  TOVA_TRY(project.source_path, row.get_text(first + 2));
  TOVA_TRY(project.source_asset_file_pk, row.get_opt_i64(first + 3));
  TOVA_TRY(project.page_count, read_pdf_u32_column(row, first + 4));
  TOVA_TRY(project.created_at_ms, row.get_i64(first + 5));
  TOVA_TRY(project.title, row.get_opt_text(first + 6));
  TOVA_TRY(project.unknown_json, read_pdf_json_column(row, first + 7));
  return project;
}

db::StorageResult<std::optional<PdfProjectRow>> fetch_pdf_project_row(const db::Connection& conn,
                                                                      std::int64_t project_pk) {
  return conn.query_optional<PdfProjectRow>(kPdfProjectColumns, {db::SqlValue(project_pk)},
                                            [](const db::Statement& s) { return map_pdf_project_row(s); });
}

db::StorageResult<PdfProjectRow> read_pdf_project(Storage& storage, std::string_view project_id) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<PdfProjectRow> {
    TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
    TOVA_TRY(auto row, fetch_pdf_project_row(conn, project_pk));
    // The fetch reports a missing row as an empty optional; here it becomes the same not-found
    // error as an unknown id.
    if (!row) return err(StorageError::not_found(kPdfProjectEntity, std::string(project_id)));
    return std::move(*row);
  });
}

db::StorageResult<std::vector<PdfPageRow>> read_pdf_pages(Storage& storage, std::string_view project_id) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::vector<PdfPageRow>> {
    // This lookup is what separates an unknown id, which is an error, from a known project without
    // pages, which is an empty list.
    TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
    return pdf_query_pages_of(conn, project_pk);
  });
}

// A second insert for the same project, role, page and variant replaces the file key and JSON but
// keeps the row and its key. Inserting file 7 and then file 9 under the same four values leaves
// one row, pointing at 9.
db::StorageResult<std::int64_t> insert_pdf_project_file(const db::Connection& conn, std::int64_t project_pk,
                                                        const PdfProjectFileEntry& entry) {
  const std::string unknown = json::to_compact(entry.unknown_json);
  // A missing page is stored as -1 and a missing variant as an empty string, because SQLite treats
  // NULLs as distinct in a unique key and the conflict clause would never match them. No real page
  // index can be -1, as the field is unsigned; a missing variant and an empty one share a row.
  const std::int64_t page_index = entry.page_index ? static_cast<std::int64_t>(*entry.page_index) : -1;
  const std::string variant_key = entry.variant_key.value_or(std::string());
  TOVA_CHECK(conn.execute(
      "INSERT INTO pdf_project_files (project_pk, asset_file_pk, role, page_index, variant_key, unknown_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(project_pk, role, page_index, variant_key) "
      "DO UPDATE SET asset_file_pk = excluded.asset_file_pk, unknown_json = excluded.unknown_json",
      {db::SqlValue(project_pk), db::SqlValue(entry.asset_file_pk), db::SqlValue(entry.role),
       db::SqlValue(page_index), db::SqlValue(variant_key), db::SqlValue(unknown)}));
  // Read back with a select because SQLite's last insert rowid does not change when the conflict
  // clause updates an existing row.
  return conn.query_i64(
      "SELECT project_file_pk FROM pdf_project_files WHERE project_pk = ?1 AND role = ?2 AND page_index = ?3 "
      "AND variant_key = ?4",
      {db::SqlValue(project_pk), db::SqlValue(entry.role), db::SqlValue(page_index), db::SqlValue(variant_key)});
}

// A plain insert with no conflict clause, so a constraint violation is an error. The caller
// supplies the ordinal, and the page row is left untouched: making the version current is the
// separate step of set_current_page_version.
db::StorageStatus insert_pdf_page_version(const db::Connection& conn, std::int64_t page_pk, std::int64_t ordinal,
                                          const PdfPageVersionEntry& entry) {
  // A missing prompt name is stored as NULL, unlike the variant key of a file row, which is part
  // of a conflict key.
  const db::SqlValue prompt = entry.prompt_name ? db::SqlValue(*entry.prompt_name) : db::SqlValue(nullptr);
  TOVA_CHECK(conn.execute(
      "INSERT INTO pdf_page_versions (id, page_pk, ordinal, text, prompt_name, source, timestamp_ms, unknown_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {db::SqlValue(entry.id), db::SqlValue(page_pk), db::SqlValue(ordinal), db::SqlValue(entry.text), prompt,
       db::SqlValue(entry.source), db::SqlValue(entry.timestamp_ms),
       db::SqlValue(json::to_compact(entry.unknown_json))}));
  return Unit{};
}

// json_set changes this one key and keeps the others, adding it when absent: {"a":1} with version
// v2 becomes {"a":1,"current_version_id":"v2"}. The id is bound as text, so it is stored as a JSON
// string even when it looks like a number or an object.
db::StorageStatus set_current_page_version(const db::Connection& conn, std::int64_t page_pk,
                                           std::string_view version_id) {
  TOVA_CHECK(conn.execute(
      "UPDATE pdf_pages SET unknown_json = json_set(unknown_json, '$.current_version_id', ?2) WHERE page_pk = ?1",
      {db::SqlValue(page_pk), db::SqlValue(std::string(version_id))}));
  return Unit{};
}

}  // namespace tova::pdf_workspace
