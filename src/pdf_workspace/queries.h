// The PDF workspace's shared reads and writes of its four tables (projects, their files, pages and
// page versions). The store creates the tables; nothing here issues DDL. Two reads open their own
// read transaction; every other query joins the transaction its caller holds on the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::pdf_workspace {

inline constexpr const char* kPdfProjectEntity = "PDF 项目";

struct PdfProjectRow {
  std::int64_t project_pk = 0;
  std::string id;
  std::string source_path;
  std::optional<std::int64_t> source_asset_file_pk;
  std::uint32_t page_count = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> title;
  json::Value unknown_json;
};

struct PdfPageVersionRow {
  std::int64_t version_pk = 0;
  std::string id;
  std::int64_t ordinal = 0;
  std::string text;
  std::optional<std::string> prompt_name;
  std::string source;
  std::int64_t timestamp_ms = 0;
  json::Value unknown_json;
};

struct PdfPageRow {
  std::int64_t page_pk = 0;
  std::int64_t project_pk = 0;
  std::string project_id;
  std::uint32_t page_index = 0;
  std::string status;
  std::optional<std::string> current_text;
  std::uint32_t char_count = 0;
  std::optional<std::string> prompt_name;
  std::int64_t updated_at_ms = 0;
  bool verified = false;
  json::Value unknown_json;
  // Left empty by these queries; the page version reads fill it.
  std::vector<PdfPageVersionRow> versions;
};

struct PdfProjectFileEntry {
  std::string project_id;  // not written by the insert
  std::string role;
  std::optional<std::string> variant_key;
  json::Value unknown_json = json::Value(json::Object{});
  std::optional<std::uint32_t> page_index;
  std::int64_t asset_file_pk = 0;
};

struct PdfPageVersionEntry {
  std::string id;
  std::string text;
  std::string source;
  std::optional<std::string> prompt_name;
  json::Value unknown_json = json::Value(json::Object{});
  std::int64_t timestamp_ms = 0;
};

// The project's key; no row is the not-found error ("未找到PDF 项目：<id>").
db::StorageResult<std::int64_t> find_pdf_project_pk(const db::Connection& conn, std::string_view project_id);
// The row by key, or nothing when no row has it.
db::StorageResult<std::optional<PdfProjectRow>> fetch_pdf_project_row(const db::Connection& conn,
                                                                      std::int64_t project_pk);
// The columns of fetch_pdf_project_row's select, by position from `first`.
db::StorageResult<PdfProjectRow> map_pdf_project_row(const db::Statement& row, int first = 0);
// One read transaction: the id's key, then its row.
db::StorageResult<PdfProjectRow> read_pdf_project(Storage& storage, std::string_view project_id);
// A page row of the columns page_pk, project_pk, the project's id, page_index, status, current_text,
// char_count, prompt_name, updated_at_ms, verified, unknown_json (versions left empty).
db::StorageResult<PdfPageRow> map_pdf_page_row(const db::Statement& row);
// One read transaction: the project's page rows by ascending page index (versions left empty).
db::StorageResult<std::vector<PdfPageRow>> read_pdf_pages(Storage& storage, std::string_view project_id);
// Upserts the file row of (project, role, page, variant) and reads its key back by those four.
db::StorageResult<std::int64_t> insert_pdf_project_file(const db::Connection& conn, std::int64_t project_pk,
                                                        const PdfProjectFileEntry& entry);
db::StorageStatus insert_pdf_page_version(const db::Connection& conn, std::int64_t page_pk, std::int64_t ordinal,
                                          const PdfPageVersionEntry& entry);
// Stores the id as the JSON string `current_version_id` of the page's unknown_json; a key without
// a row is no error.
db::StorageStatus set_current_page_version(const db::Connection& conn, std::int64_t page_pk,
                                           std::string_view version_id);

// Column readers shared with the page reads: an unsigned 32-bit field, a JSON text column.
db::StorageResult<std::uint32_t> read_pdf_u32_column(const db::Statement& row, int column);
db::StorageResult<json::Value> read_pdf_json_column(const db::Statement& row, int column);

}  // namespace tova::pdf_workspace
