// The in-memory rows of single records, their readers, and the small shared functions that read a
// record's unknown_json flags.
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
#include "storage/record_kind.h"

namespace tova {

class Storage;

struct OcrVersionRow {
  std::int64_t version_pk = 0;
  std::string id;
  std::int64_t ordinal = 0;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::int64_t timestamp_ms = 0;
  json::Value unknown_json;
};

struct OcrRecordRow {
  std::int64_t record_pk = 0;
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::string result;
  std::optional<std::string> ocr_status;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::string> archived_month;
  std::int64_t sort_key = 0;
  std::int64_t row_version = 0;
  std::optional<std::int64_t> deleted_at_ms;
  std::optional<std::string> delete_batch_id;
  json::Value unknown_json;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::vector<OcrVersionRow> versions;  // ascending ordinal; empty unless asked for
};

enum class PasteKind { Text, Image };

struct PasteItemRow {
  std::int64_t item_pk = 0;
  std::string id;
  PasteKind kind = PasteKind::Text;
  std::optional<std::string> text_content;
  std::int64_t asset_file_pk = 0;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
  std::optional<std::string> archived_month;
  json::Value unknown_json;
};

struct PathReferenceRow {
  std::int64_t path_ref_pk = 0;
  std::string id;
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> archived_month;
  json::Value unknown_json;
};

// What a paste writer stores for one item (insert, or update of the row with the same id).
struct PasteItemWrite {
  std::string id;
  std::string filename;
  std::optional<std::string> text_content;
  std::int64_t asset_file_pk = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
  PasteKind kind = PasteKind::Text;
};

// Writes one paste item inside the caller's write transaction: an update by id keeps the row's
// `unknown_json` and brings an archived item back; a new row takes `unknown_json` without any
// `privacyManagement` key. Then the record privacy step runs for the item (origin "clipboard").
Result<Unit, StorageError> upsert_paste_item(const db::Connection& conn, const PasteItemWrite& item,
                                             const json::Value& unknown_json);

// "text_content=?<placeholder>," for an UPDATE of the paste item of `id` to `text` (NULL: no
// text), or "" when the row holds that text already. The full-text trigger of the column deletes
// and inserts the whole text's index entries whenever the column is assigned, even to its own
// value: for a large text that is most of the write.
Result<std::string, StorageError> paste_text_assignment(const db::Connection& conn, const db::SqlValue& id,
                                                        const db::SqlValue& text, int placeholder);

// Column lists of the readers' statements, in the order the mappers read them.
inline constexpr std::string_view kOcrRecordColumns =
    "record_pk, id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
    "image_asset_file_pk, archived_month, sort_key, row_version, deleted_at_ms, delete_batch_id, "
    "unknown_json, created_at_ms, updated_at_ms";
inline constexpr std::string_view kOcrVersionColumns =
    "version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json";
inline constexpr std::string_view kPasteItemColumns =
    "item_pk, id, kind, text_content, asset_file_pk, filename, byte_size, line_count, modified_at_ms, "
    "archived_month, unknown_json";
inline constexpr std::string_view kPathReferenceColumns =
    "path_ref_pk, id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
    "created_at_ms, archived_month, unknown_json";

// "text" → Text, "image" → Image; anything else InvalidData "未知 paste kind：{}".
Result<PasteKind, StorageError> parse_paste_kind(std::string_view text);

Result<OcrRecordRow, StorageError> map_ocr_record_row(const db::Statement& row);
Result<OcrVersionRow, StorageError> map_ocr_version_row(const db::Statement& row);
Result<PasteItemRow, StorageError> map_paste_item_row(const db::Statement& row);
Result<PathReferenceRow, StorageError> map_path_reference_row(const db::Statement& row);
Result<std::vector<OcrVersionRow>, StorageError> collect_ocr_versions(db::Statement& stmt);

// Single-record readers: nothing when no row matches.
Result<std::optional<OcrRecordRow>, StorageError> fetch_active_history_record(Storage& storage,
                                                                              std::string_view record_id,
                                                                              bool include_versions);
Result<std::optional<OcrRecordRow>, StorageError> fetch_ocr_record_with_versions(const db::Connection& conn,
                                                                                 std::int64_t record_pk,
                                                                                 bool include_versions);
Result<std::optional<PasteItemRow>, StorageError> fetch_paste_item(Storage& storage, std::string_view item_id);
Result<std::optional<PasteItemRow>, StorageError> fetch_paste_item_by_pk(Storage& storage, std::int64_t item_pk);
Result<std::optional<PathReferenceRow>, StorageError> fetch_path_reference(const db::Connection& conn,
                                                                           std::string_view path_ref_id);
Result<std::optional<PathReferenceRow>, StorageError> load_path_reference(Storage& storage,
                                                                          std::string_view path_ref_id);

json::Value record_kind_json_value(RecordKind kind);
// Whether a record came from clipboard collection (by its unknown_json marks, else by its id).
bool clipboard_collection_origin(RecordKind kind, std::string_view record_id, const json::Value& unknown_json);
std::optional<std::int64_t> clipboard_collected_at(RecordKind kind, std::string_view record_id,
                                                   const json::Value& unknown_json, std::int64_t record_time_ms);
bool is_lan_received(RecordKind kind, std::string_view record_id, const json::Value& unknown_json);
std::optional<std::int64_t> favorite_at_ms(const json::Value& unknown_json);
Result<std::optional<std::int64_t>, StorageError> record_restored_at(const db::Connection& conn, RecordKind kind,
                                                                     std::string_view record_id);
Result<std::int64_t, StorageError> next_history_sort_key(const db::Connection& conn);
// EXISTS(...) over record_notes for the record of an outer query whose table is aliased r.
std::string note_exists_condition_sql(RecordKind kind);

}  // namespace tova
