/*
 * Turns rows of the record tables into structs, writes paste items, and reads clipboard, LAN and
 * favourite facts out of a record's id and unknown_json. The map functions read columns by
 * position, so each works only on a SELECT built from the matching column list. Functions that
 * take a Storage get their own read connection or transaction, while those that take a Connection
 * work within what the caller holds. The clipboard and LAN tests must agree with the SQL
 * conditions in record_marks.cpp, or the two would judge the same record differently.
 */
#include "storage/record_rows.h"

#include <fmt/format.h>

#include <limits>

#include "core/crypto.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Parses an unknown_json column; a text that is not JSON fails as a conversion of that column.
Result<json::Value, StorageError> read_json_column(const db::Statement& row, int column) {
  TOVA_TRY(const std::string text, row.get_text(column));
  auto parsed = json::parse(text);
  // Naming the column makes bad JSON look to the caller like any other failed column read.
  if (!parsed) return err(StorageError(SqliteError::conversion_failure(column, "Text", parsed.error().to_string())));
  return std::move(parsed).value();
}

// A JSON integer above 0 that fits a signed 64-bit value.
std::optional<std::int64_t> positive_i64(const json::Value* v) {
  if (!v || !v->is_uint()) return std::nullopt;
  const std::uint64_t u = v->as_uint();
  // The upper check comes before the cast, which could not hold a larger value.
  if (u == 0 || u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

// A positive decimal number without a leading zero, at most `limit`.
bool is_positive_decimal(std::string_view text, std::uint64_t limit) {
  // 20 digits is the most an unsigned 64-bit value can have. Refusing a leading zero also refuses
  // "0" itself.
  if (text.empty() || text[0] == '0' || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With limit 4294967295 and value 429496729, digit 5
    // gives (4294967295 - 5) / 10 = 429496729 and passes, while digit 6 gives 429496728 and fails.
    // The limit must be at least 9, or the subtraction could wrap.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value >= 1 && value <= limit;
}

// Takes the id after its clipboard prefix. "12-1700-3" splits into three parts and passes; "12--3"
// has an empty middle part and "1-2-3-4" has four, so both fail. The limits equal those in
// clipboard_collected_sql and have to change together with them.
bool collected_by_id(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = rest.find('-', start);
    parts.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts.size() == 3 && is_positive_decimal(parts[0], 4294967295ULL) &&
         is_positive_decimal(parts[1], static_cast<std::uint64_t>(kI64Max)) &&
         is_positive_decimal(parts[2], static_cast<std::uint64_t>(kI64Max));
}

}  // namespace

Result<PasteKind, StorageError> parse_paste_kind(std::string_view text) {
  if (text == "text") return PasteKind::Text;
  if (text == "image") return PasteKind::Image;
  return err(StorageError::invalid_data(fmt::format("未知 paste kind：{}", text)));
}

// The column numbers follow the order of kOcrRecordColumns, so a change to that list has to be
// made here too. The versions stay empty until fetch_ocr_record_with_versions fills them.
Result<OcrRecordRow, StorageError> map_ocr_record_row(const db::Statement& r) {
  OcrRecordRow row;
  TOVA_TRY(row.record_pk, r.get_i64(0));
  TOVA_TRY(row.id, r.get_text(1));
  TOVA_TRY(row.timestamp_ms, r.get_i64(2));
  TOVA_TRY(row.result, r.get_text(3));
  TOVA_TRY(row.ocr_status, r.get_opt_text(4));
  TOVA_TRY(row.prompt_name, r.get_opt_text(5));
  TOVA_TRY(row.prompt_text, r.get_opt_text(6));
  TOVA_TRY(row.engine, r.get_opt_text(7));
  TOVA_TRY(row.model, r.get_opt_text(8));
  TOVA_TRY(row.image_asset_file_pk, r.get_opt_i64(9));
  TOVA_TRY(row.archived_month, r.get_opt_text(10));
  TOVA_TRY(row.sort_key, r.get_i64(11));
  TOVA_TRY(row.row_version, r.get_i64(12));
  TOVA_TRY(row.deleted_at_ms, r.get_opt_i64(13));
  TOVA_TRY(row.delete_batch_id, r.get_opt_text(14));
  TOVA_TRY(row.unknown_json, read_json_column(r, 15));
  TOVA_TRY(row.created_at_ms, r.get_i64(16));
  TOVA_TRY(row.updated_at_ms, r.get_i64(17));
  return row;
}

Result<OcrVersionRow, StorageError> map_ocr_version_row(const db::Statement& r) {
  OcrVersionRow row;
  TOVA_TRY(row.version_pk, r.get_i64(0));
  TOVA_TRY(row.id, r.get_text(1));
  TOVA_TRY(row.ordinal, r.get_i64(2));
  TOVA_TRY(row.result, r.get_text(3));
  TOVA_TRY(row.prompt_name, r.get_opt_text(4));
  TOVA_TRY(row.prompt_text, r.get_opt_text(5));
  TOVA_TRY(row.engine, r.get_opt_text(6));
  TOVA_TRY(row.model, r.get_opt_text(7));
  TOVA_TRY(row.timestamp_ms, r.get_i64(8));
  TOVA_TRY(row.unknown_json, read_json_column(r, 9));
  return row;
}

Result<PasteItemRow, StorageError> map_paste_item_row(const db::Statement& r) {
  PasteItemRow row;
  TOVA_TRY(row.item_pk, r.get_i64(0));
  TOVA_TRY(row.id, r.get_text(1));
  TOVA_TRY(const std::string kind_text, r.get_text(2));
  auto kind = parse_paste_kind(kind_text);
  // parse_paste_kind knows no column, so its error is wrapped to name column 2.
  if (!kind) return err(StorageError(SqliteError::conversion_failure(2, "Text", kind.error().display())));
  row.kind = *kind;
  TOVA_TRY(row.text_content, r.get_opt_text(3));
  TOVA_TRY(row.asset_file_pk, r.get_i64(4));
  TOVA_TRY(row.filename, r.get_text(5));
  TOVA_TRY(row.byte_size, r.get_i64(6));
  TOVA_TRY(row.line_count, r.get_i64(7));
  TOVA_TRY(row.modified_at_ms, r.get_i64(8));
  TOVA_TRY(row.archived_month, r.get_opt_text(9));
  TOVA_TRY(row.unknown_json, read_json_column(r, 10));
  return row;
}

Result<PathReferenceRow, StorageError> map_path_reference_row(const db::Statement& r) {
  PathReferenceRow row;
  TOVA_TRY(row.path_ref_pk, r.get_i64(0));
  TOVA_TRY(row.id, r.get_text(1));
  TOVA_TRY(row.original_path, r.get_text(2));
  TOVA_TRY(row.backup_asset_file_pk, r.get_opt_i64(3));
  TOVA_TRY(row.backup_path, r.get_opt_text(4));
  TOVA_TRY(row.filename, r.get_text(5));
  TOVA_TRY(row.byte_size, r.get_i64(6));
  TOVA_TRY(row.created_at_ms, r.get_i64(7));
  TOVA_TRY(row.archived_month, r.get_opt_text(8));
  TOVA_TRY(row.unknown_json, read_json_column(r, 9));
  return row;
}

// An error midway drops the versions read so far, so a caller gets the whole list or none.
Result<std::vector<OcrVersionRow>, StorageError> collect_ocr_versions(db::Statement& stmt) {
  std::vector<OcrVersionRow> out;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto version, map_ocr_version_row(stmt));
    out.push_back(std::move(version));
  }
  return out;
}

// Runs up to two queries, so a caller that needs the record and its versions from one state must
// hold a transaction, as fetch_active_history_record does. It does not filter on deleted_at_ms, so
// a deleted record is returned as well.
Result<std::optional<OcrRecordRow>, StorageError> fetch_ocr_record_with_versions(const db::Connection& conn,
                                                                                 std::int64_t record_pk,
                                                                                 bool include_versions) {
  TOVA_TRY(auto row, conn.query_optional<OcrRecordRow>(
                         fmt::format("SELECT {} FROM ocr_records WHERE record_pk = ?1", kOcrRecordColumns),
                         {db::SqlValue(record_pk)}, map_ocr_record_row));
  if (!row || !include_versions) return row;
  TOVA_TRY(auto stmt, conn.prepare(fmt::format(
                          "SELECT {} FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal ASC", kOcrVersionColumns)));
  TOVA_CHECK(stmt.bind(1, record_pk));
  TOVA_TRY(row->versions, collect_ocr_versions(stmt));
  return row;
}

Result<std::optional<OcrRecordRow>, StorageError> fetch_active_history_record(Storage& storage,
                                                                              std::string_view record_id,
                                                                              bool include_versions) {
  // One read transaction gives the lookup by id, the record and its versions the same snapshot, so
  // a write in between cannot mix two states.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<std::optional<OcrRecordRow>, StorageError> {
    TOVA_TRY(const auto pk, conn.query_optional<std::int64_t>(
                                "SELECT record_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                                {db::SqlValue(std::string(record_id))},
                                [](const db::Statement& s) { return s.get_i64(0); }));
    // An unknown id and a deleted record both end here, as nothing rather than an error.
    if (!pk) return std::optional<OcrRecordRow>{};
    return fetch_ocr_record_with_versions(conn, *pk, include_versions);
  });
}

Result<std::optional<PasteItemRow>, StorageError> fetch_paste_item(Storage& storage, std::string_view item_id) {
  TOVA_TRY(auto guard, lock_read_connection(storage));
  return guard->query_optional<PasteItemRow>(
      fmt::format("SELECT {} FROM paste_items WHERE id = ?1", kPasteItemColumns),
      {db::SqlValue(std::string(item_id))}, map_paste_item_row);
}

Result<std::optional<PasteItemRow>, StorageError> fetch_paste_item_by_pk(Storage& storage, std::int64_t item_pk) {
  TOVA_TRY(auto guard, lock_read_connection(storage));
  return guard->query_optional<PasteItemRow>(
      fmt::format("SELECT {} FROM paste_items WHERE item_pk = ?1", kPasteItemColumns), {db::SqlValue(item_pk)},
      map_paste_item_row);
}

// Gives the text part of an UPDATE's SET list: empty when the stored text is already equal, else
// for example "text_content=?3,". The comma means another assignment has to follow. IS treats two
// NULLs as equal, and COALESCE makes a missing row count as changed.
Result<std::string, StorageError> paste_text_assignment(const db::Connection& conn, const db::SqlValue& id,
                                                        const db::SqlValue& text, int placeholder) {
  TOVA_TRY(const std::int64_t same,
           conn.query_i64("SELECT COALESCE((SELECT text_content IS ?2 FROM paste_items WHERE id=?1), 0)", {id, text}));
  if (same != 0) return std::string();
  return "text_content=?" + std::to_string(placeholder) + ",";
}

// Checks its input before the first write, then updates by id and inserts only when no row had
// that id. It opens no transaction itself, so the caller's has to cover the write and the privacy
// step if they are to stand or fall together.
Result<Unit, StorageError> upsert_paste_item(const db::Connection& conn, const PasteItemWrite& item,
                                             const json::Value& unknown_json) {
  if (trim_white_space(item.id).empty() || trim_white_space(item.filename).empty())
    return err(StorageError::invalid_data("paste id/filename 不能为空"));
  if (item.kind == PasteKind::Text && !item.text_content)
    return err(StorageError::invalid_data("文本 paste 必须包含数据库正文"));
  // A privacy state is never taken from the writer: the privacy step below sets it.
  json::Value flags = unknown_json;
  if (flags.is_object()) flags.as_object().erase("privacyManagement");
  const std::string flags_text = json::to_compact(flags);
  // The cast to a signed value below could not hold anything larger.
  if (item.byte_size > static_cast<std::uint64_t>(kI64Max))
    return err(StorageError::invalid_data("paste byte_size 超出 SQLite INTEGER"));
  if (item.line_count > static_cast<std::uint64_t>(kI64Max))
    return err(StorageError::invalid_data("paste line_count 超出 SQLite INTEGER"));

  // The order fixes the parameters ?1 to ?8, which the UPDATE and the INSERT share. When the text
  // assignment is left out, ?3 goes unused but the other numbers still match.
  std::vector<db::SqlValue> values = {
      db::SqlValue(item.id),
      db::SqlValue(std::string(item.kind == PasteKind::Text ? "text" : "image")),
      item.text_content ? db::SqlValue(*item.text_content) : db::SqlValue(nullptr),
      db::SqlValue(item.asset_file_pk),
      db::SqlValue(item.filename),
      db::SqlValue(static_cast<std::int64_t>(item.byte_size)),
      db::SqlValue(static_cast<std::int64_t>(item.line_count)),
      db::SqlValue(item.modified_at_ms)};
  // An update keeps the row's flags (favourite, collection, LAN, privacy) and brings it back from
  // the archive.
  TOVA_TRY(const std::string text_set, paste_text_assignment(conn, values[0], values[2], 3));
  TOVA_TRY(const auto updated,
           conn.execute("UPDATE paste_items SET kind=?2, " + text_set +
                            " asset_file_pk=?4, filename=?5, byte_size=?6, line_count=?7, modified_at_ms=?8, "
                            "archived_month=NULL WHERE id=?1",
                        values));
  if (updated == 0) {
    values.push_back(db::SqlValue(flags_text));
    TOVA_CHECK(conn.execute("INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, byte_size, "
                            "line_count, modified_at_ms, archived_month, unknown_json) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)",
                            values));
  }
  // Runs after either write, so the row with this id is in place by now.
  return apply_record_privacy_result(conn, RecordKind::Paste, item.id, std::string("clipboard"));
}

Result<std::optional<PathReferenceRow>, StorageError> fetch_path_reference(const db::Connection& conn,
                                                                           std::string_view path_ref_id) {
  return conn.query_optional<PathReferenceRow>(
      fmt::format("SELECT {} FROM path_references WHERE id = ?1", kPathReferenceColumns),
      {db::SqlValue(std::string(path_ref_id))}, map_path_reference_row);
}

Result<std::optional<PathReferenceRow>, StorageError> load_path_reference(Storage& storage,
                                                                          std::string_view path_ref_id) {
  TOVA_TRY(auto guard, lock_read_connection(storage));
  return fetch_path_reference(*guard, path_ref_id);
}

json::Value record_kind_json_value(RecordKind kind) { return json::Value(record_kind_name(kind)); }

// The counterpart of clipboard_collected_sql for a loaded record: a manual mark wins over
// everything, then an object under clipboard_collection is enough, and only image records and path
// references may qualify by id.
bool clipboard_collection_origin(RecordKind kind, std::string_view record_id, const json::Value& unknown_json) {
  if (json::member_is_true(unknown_json, "clipboard_collection_manual")) return false;
  if (const json::Value* c = unknown_json.get("clipboard_collection"); c && c->is_object()) return true;
  std::string_view prefix;
  if (kind == RecordKind::Ocr) prefix = "clipboard-image-";
  else if (kind == RecordKind::PathRef) prefix = "clipboard-file-";
  else return false;
  // An id shorter than the prefix simply compares unequal, so the substr after this line starts
  // within the id.
  if (record_id.substr(0, prefix.size()) != prefix) return false;
  return collected_by_id(record_id.substr(prefix.size()));
}

std::optional<std::int64_t> clipboard_collected_at(RecordKind kind, std::string_view record_id,
                                                   const json::Value& unknown_json, std::int64_t record_time_ms) {
  if (!clipboard_collection_origin(kind, record_id, unknown_json)) return std::nullopt;
  if (const json::Value* c = unknown_json.get("clipboard_collection"))
    if (auto at = positive_i64(c->get("collected_at_ms"))) return at;
  // Reached for a record known only by its id, and when collected_at_ms is absent, 0 or beyond the
  // signed range.
  return record_time_ms;
}

// Has to give the same answer as lan_received_sql, so a new prefix belongs in both this list and
// lan_prefixes.
bool is_lan_received(RecordKind kind, std::string_view record_id, const json::Value& unknown_json) {
  if (json::member_is_true(unknown_json, "lanSyncReceived")) return true;
  if (json::member_is_true(unknown_json, "lanTransferReceived")) return true;
  std::vector<std::string_view> prefixes;
  switch (kind) {
    case RecordKind::Ocr:
      prefixes = {"lan-"};
      break;
    case RecordKind::Paste:
      prefixes = {"lan-paste-", "lan-live-"};
      break;
    case RecordKind::PathRef:
      prefixes = {"lan-file-"};
      break;
  }
  for (std::string_view p : prefixes) {
    // No id can start with both paste prefixes, so the first match decides, even when the digits
    // after it fail the test.
    if (record_id.substr(0, p.size()) == p) return is_lower_hex(record_id.substr(p.size()), 64);
  }
  return false;
}

// An absent, zero or oversized value gives nothing, so a returned time is above 0.
std::optional<std::int64_t> favorite_at_ms(const json::Value& unknown_json) {
  return positive_i64(unknown_json.get("favoriteAtMs"));
}

Result<std::optional<std::int64_t>, StorageError> record_restored_at(const db::Connection& conn, RecordKind kind,
                                                                     std::string_view record_id) {
  TOVA_TRY(auto value, conn.query_optional<std::optional<std::int64_t>>(
                           "SELECT restored_at_ms FROM record_activity WHERE kind=?1 AND record_id=?2",
                           {db::SqlValue(std::string(record_kind_name(kind))), db::SqlValue(std::string(record_id))},
                           [](const db::Statement& s) { return s.get_opt_i64(0); }));
  // The outer optional is empty when there is no activity row, the inner one when the column is
  // NULL; both come back as nothing.
  if (!value) return std::optional<std::int64_t>{};
  return *value;
}

// Gives the highest key plus one: 42 after 41, and 1 for an empty table. Deleted records still in
// the table count too, as the query has no filter. Two callers could read the same maximum, so the
// key has to be used in the same write transaction.
Result<std::int64_t, StorageError> next_history_sort_key(const db::Connection& conn) {
  TOVA_TRY(const std::int64_t max, conn.query_i64("SELECT COALESCE(MAX(sort_key), 0) FROM ocr_records"));
  // Adding 1 to the largest value would overflow a signed integer, which is undefined behaviour.
  if (max == kI64Max) return err(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
  return max + 1;
}

// The same test as note_tag_sql, for statements that name the record table r. An empty note does
// not count.
std::string note_exists_condition_sql(RecordKind kind) {
  return fmt::format(
      "EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='{}' AND rn.record_id={}.id AND rn.content<>'')",
      record_kind_name(kind), "r");
}

}  // namespace tova
