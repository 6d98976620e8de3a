/*
 * Computes a content fingerprint for one record in two passes over the same row. The first query
 * reads the file keys, NULL flags and byte lengths; the second pass reads the text and the
 * annotation document in chunks whose number follows from those lengths. Everything goes into one
 * SHA-256 in a fixed order, so a change between the passes would mix two states of the record, and
 * a change to the order would make stored versions stop matching.
 */
#include "automation/library/content_version.h"

#include <array>
#include <cstdint>
#include <string>

#include "automation/library/cleanup.h"
#include "core/crypto.h"
#include "storage/db.h"

namespace tova::automation {
namespace {

// Must equal the 65536 written into the SQL of hash_column_chunks: this is the step between reads,
// that one the size of a read. If they differed, bytes would be skipped or hashed twice.
constexpr std::int64_t kChunkBytes = 65536;

// The columns one kind's version reads; only image records can be soft-deleted.
struct VersionColumns {
  std::string_view table;
  std::string_view file;
  std::string_view text;
  // Appended as it stands after "WHERE r.id=?1", so a non-empty value has to start with " AND ".
  std::string_view extra;
};

constexpr VersionColumns kOcrColumns{"ocr_records", "r.image_asset_file_pk", "r.result", " AND r.deleted_at_ms IS NULL"};
constexpr VersionColumns kPasteColumns{"paste_items", "r.asset_file_pk", "r.text_content", ""};

// The LEFT JOIN keeps a record that has no annotation; its "a." columns then read as NULL. Names
// are spliced in from the constants above, and the record id is bound as ?1.
std::string row_clause(const VersionColumns& c) {
  std::string out = " FROM ";
  out += c.table;
  out += " r LEFT JOIN annotation_documents a ON a.source_asset_file_pk=";
  out += c.file;
  out += " WHERE r.id=?1";
  out += c.extra;
  return out;
}

std::string_view storage_class_name(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::Null: return "Null";
    case db::ColumnType::Integer: return "Integer";
    case db::ColumnType::Real: return "Real";
    case db::ColumnType::Text: return "Text";
    case db::ColumnType::Blob: return "Blob";
  }
  return "Null";
}

// Eight bytes, lowest first, whatever the platform: 258 becomes 02 01 and six zero bytes. Written
// before the text and before the document, the length marks where each ends; without it "ab"
// followed by "c" would hash like "a" followed by "bc".
void hash_length(Sha256& hash, std::int64_t length) {
  std::array<std::uint8_t, 8> le{};
  auto value = static_cast<std::uint64_t>(length);
  for (auto& byte : le) {
    byte = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  hash.update(le.data(), le.size());
}

// Streams `length` bytes of `column` into the hash, one chunk per statement, so a large text is
// never held whole.
Result<Unit, StorageError> hash_column_chunks(const db::Connection& conn, Sha256& hash, std::string_view column,
                                              const std::string& rows, std::string_view record_id,
                                              std::int64_t length) {
  // A NULL or empty column ends here. For NULL the query below would yield NULL and fail the Blob
  // check.
  if (length <= 0) return Unit{};
  // The cast makes substr count bytes rather than characters, in step with the byte length the
  // caller measured.
  std::string sql = "SELECT substr(CAST(";
  sql += column;
  sql += " AS BLOB),?2,65536)";
  sql += rows;
  // SQL positions start at 1. A length of 70000 gives reads at 1 and 65537, the second returning
  // the last 4464 bytes; a length of 65536 needs one read.
  for (std::int64_t position = 1; position <= length; position += kChunkBytes) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = stmt->bind(1, record_id); !b) return err(std::move(b).error());
    if (auto b = stmt->bind(2, position); !b) return err(std::move(b).error());
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return err(StorageError(SqliteError::no_rows()));
    const auto type = stmt->column_type(0);
    if (type != db::ColumnType::Blob) {
      return err(StorageError(
          SqliteError::invalid_column_type(0, stmt->column_name(0), std::string(storage_class_name(type)))));
    }
    const std::string bytes = stmt->column_text(0);
    hash.update(bytes.data(), bytes.size());
  }
  return Unit{};
}

}  // namespace

Result<std::string, StorageError> record_content_version(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id) {
  // Path references are refused here, so the choice of columns below is only between image records
  // and paste items.
  auto code = cleanup_kind_code(kind);
  if (!code) return err(std::move(code).error());
  const VersionColumns& columns = kind == RecordKind::Ocr ? kOcrColumns : kPasteColumns;
  const std::string rows = row_clause(columns);

  // The two IS NULL flags tell NULL from an empty string, since both have length 0. A record with
  // file key 12, a text and no annotation gives [12,null,0,1].
  std::string sql = "SELECT json_array(";
  sql += columns.file;
  sql += ",a.rendered_asset_file_pk,";
  sql += columns.text;
  sql += " IS NULL,a.document_json IS NULL),\nCOALESCE(length(CAST(";
  sql += columns.text;
  sql += " AS BLOB)),0),COALESCE(length(CAST(a.document_json AS BLOB)),0)";
  sql += rows;

  struct Meta {
    std::string json;
    std::int64_t text_length = 0;
    std::int64_t document_length = 0;
  };
  auto meta = conn.query_optional<Meta>(sql, {std::string(record_id)}, [](const db::Statement& s) -> db::StorageResult<Meta> {
    auto json = s.get_text(0);
    if (!json) return err(std::move(json).error());
    auto text_length = s.get_i64(1);
    if (!text_length) return err(std::move(text_length).error());
    auto document_length = s.get_i64(2);
    if (!document_length) return err(std::move(document_length).error());
    return Meta{std::move(json).value(), *text_length, *document_length};
  });
  if (!meta) return err(std::move(meta).error());
  if (!*meta) return err(cleanup_error_code("AI_CLEANUP_NOT_FOUND"));

  Sha256 hash;
  static constexpr char kLabel[] = "tovaline-cleanup-content-v1";
  hash.update(kLabel, sizeof kLabel);  // the label and its terminating zero byte
  hash.update(code->data(), code->size());
  hash.update(record_id.data(), record_id.size());
  hash.update((*meta)->json.data(), (*meta)->json.size());
  hash_length(hash, (*meta)->text_length);
  if (auto s = hash_column_chunks(conn, hash, columns.text, rows, record_id, (*meta)->text_length); !s) {
    return err(std::move(s).error());
  }
  hash_length(hash, (*meta)->document_length);
  if (auto s = hash_column_chunks(conn, hash, "a.document_json", rows, record_id, (*meta)->document_length); !s) {
    return err(std::move(s).error());
  }
  return "sha256:" + hex_lower(hash.finish());
}

}  // namespace tova::automation
