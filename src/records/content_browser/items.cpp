/*
 * Turns a list of record references into content items for the browser. load_content_items splits
 * the references by kind, reads each kind with one statement, then loads the asset files and, in
 * full mode, the OCR versions for all rows together. Loader works out the file paths from those
 * assets, and each row becomes a JSON record with its times, group and pins. The items are finally
 * put back in the order of the references. All SQL here runs on the caller's connection, so the
 * caller's transaction decides which snapshot is seen.
 */
#include "records/content_browser/items.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <utility>

#include "records/history/history_dto.h"
#include "records/paste_snippets/items.h"
#include "records/path_references/store.h"
#include "records/record_pages/statements.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

const json::Record<ContentItem>& describe(json::Tag<ContentItem>) {
  using T = ContentItem;
  static const auto& r = json::describe_record<T>("ContentItem", [](auto& r) {
    r.field("reference", &T::reference).required();
    r.field("record", &T::record).required();
    r.field("createdAt", &T::created_at).required();
    r.field("restoredAt", &T::restored_at);
    r.field("groupId", &T::group_id);
    r.field("pins", &T::pins);
  });
  return r;
}

void serialize_content_item(const ContentItem& item, std::string& out) { json::encode_into(out, item); }

// Appends to the text already in out, with a comma before each item but the first. An empty span
// gives [].
void serialize_content_items(std::span<const ContentItem> items, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    serialize_content_item(items[i], out);
  }
  out += ']';
}

namespace {

// The summary query cuts at 301 characters, one more than this limit, so a longer result can still
// be told from one of exactly 300. Change the two numbers together.
constexpr std::size_t kSummaryResultChars = 300;
// The order is shared by the pin columns in the statement and the loop in read_content_columns.
// Both walk this array, so the names and the columns stay matched.
constexpr std::string_view kPinScopes[] = {"history", "favorites", "archive"};

// The columns `read_content_row` reads after the kind's record columns, in this order.
struct ContentColumns {
  std::int64_t created = 0;
  std::optional<std::int64_t> restored;
  std::optional<std::string> group;
  std::vector<std::string> tag_ids;
  std::vector<std::string> pins;
};

// A scope other than history or favorites falls through to the archive table.
std::string_view scope_pin_table(RecordKind kind, std::string_view scope) {
  // Rows are picked by the numeric value of the kind and columns by the scope index, so a new kind
  // needs its row at the matching position.
  static constexpr std::string_view tables[3][3] = {
      {"history_pins", "favorite_pins", "ocr_archive_pins"},
      {"paste_pins", "paste_favorite_pins", "paste_archive_pins"},
      {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"},
  };
  const int scope_index = scope == "history" ? 0 : scope == "favorites" ? 1 : 2;
  return tables[static_cast<int>(kind)][scope_index];
}

// The column order is a contract with the row mappers and with the fixed indexes in
// read_kind_rows. A column added here also changes record_column_count.
std::string record_columns_sql(RecordKind kind, bool summary) {
  switch (kind) {
    case RecordKind::Ocr:
      // In summary mode a result of 5000 characters is read as its first 301. One that holds a NUL
      // character is read whole, because SQLite's text functions may stop at the NUL and lose the
      // rest.
      return fmt::format(
          "r.record_pk,r.id,r.timestamp_ms,{} AS result,r.ocr_status,r.prompt_name,r.prompt_text,r.engine,r.model,"
          "r.image_asset_file_pk,r.archived_month,r.sort_key,r.row_version,r.deleted_at_ms,r.delete_batch_id,"
          "r.unknown_json,r.created_at_ms,r.updated_at_ms,"
          "EXISTS(SELECT 1 FROM annotation_documents d WHERE d.source_asset_file_pk=r.image_asset_file_pk) AS annotated",
          summary ? "CASE WHEN instr(r.result,char(0))>0 THEN r.result ELSE substr(r.result,1,301) END" : "r.result");
    case RecordKind::Paste:
      // The cut to 201 characters does not depend on the summary flag, so full mode gets the same
      // shortened text. The last three columns come from the edit row, joined as e; without one
      // the version count is 0 and the subquery is not needed.
      return "r.item_pk,r.id,r.kind,"
             "CASE WHEN instr(r.text_content,char(0))>0 THEN r.text_content ELSE substr(r.text_content,1,201) END,"
             "r.asset_file_pk,r.filename,r.byte_size,r.line_count,r.modified_at_ms,r.archived_month,r.unknown_json,"
             "e.last_edited_at_ms,e.selected_version_id,"
             "CASE WHEN e.item_pk IS NULL THEN 0 ELSE (SELECT count(*) FROM paste_text_versions v "
             "WHERE v.item_pk=r.item_pk) END AS version_count";
    case RecordKind::PathRef:
      return "r.path_ref_pk,r.id,r.original_path,r.backup_asset_file_pk,r.backup_path,r.filename,r.byte_size,"
             "r.created_at_ms,r.archived_month,r.unknown_json";
  }
  return {};
}

// Number of record columns (the kind's row mapping plus its extra columns) before the content columns.
int record_column_count(RecordKind kind) {
  // These numbers must equal the columns listed in record_columns_sql. For OCR the 19 columns have
  // indexes 0 to 18, with the annotated flag at 18, so the content columns start at 19.
  switch (kind) {
    case RecordKind::Ocr:
      return 19;
    case RecordKind::Paste:
      return 14;
    case RecordKind::PathRef:
      return 10;
  }
  return 0;
}

// Builds the statement for one kind: the record's own columns, then created, restored, group, tags
// and three pin flags in the order read_content_columns expects. The ids are bound as one JSON
// array in ?1, so the text does not change with their number.
std::string content_statement_sql(RecordKind kind, bool summary) {
  const std::string_view name = record_kind_name(kind);
  const std::string_view key = record_kind_key_column(kind);
  const std::string legacy_path = fmt::format("$.{}.id", record_kind_group_field(kind));
  std::string sql = "SELECT ";
  sql += record_columns_sql(kind, summary);
  // The time in the activity row wins over the record's own time column. The join is a left join,
  // so a record without activity still appears, with its own time and no restored time.
  sql += fmt::format(",COALESCE(a.created_at_ms,r.{}) AS content_created", record_kind_time_column(kind));
  sql += ",a.restored_at_ms AS content_restored";
  // A membership row decides the group first. Otherwise a text id kept in the record's JSON
  // becomes a legacy id: a paste record with the old id g7 and no membership row gets
  // legacy:paste:g7. An old id that is not text gives no group.
  sql += fmt::format(
      ",COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='{0}' AND m.record_id=r.id),"
      "CASE WHEN json_type(r.unknown_json,'{1}')='text' THEN 'legacy:{0}:'||json_extract(r.unknown_json,'{1}') "
      "ELSE NULL END) AS content_group",
      name, legacy_path);
  sql += ",";
  sql += record_tag_ids_sql(kind);
  sql += " AS content_tags";
  for (const auto scope : kPinScopes)
    sql += fmt::format(",EXISTS(SELECT 1 FROM {} p WHERE p.{}=r.{}) AS pin_{}", scope_pin_table(kind, scope), key, key, scope);
  sql += fmt::format(" FROM {} r LEFT JOIN record_activity a ON a.kind='{}' AND a.record_id=r.id", record_kind_table(kind),
                     name);
  // The paste columns refer to e, so this join has to be there for that kind. Being a left join,
  // it keeps items that were never edited.
  if (kind == RecordKind::Paste) sql += " LEFT JOIN paste_text_edits e ON e.item_pk=r.item_pk";
  sql += " WHERE r.id IN (SELECT value FROM json_each(?1)) AND ";
  // OCR records in the trash are left out here, so a reference to one ends up without an item. The
  // other kinds have no such condition.
  sql += kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1";
  return sql;
}

// Reports unreadable JSON in a text column as a conversion failure of that column, so the error
// names where the value came from.
StorageError conversion_error(int column, std::string message) {
  return StorageError(SqliteError::conversion_failure(column, "Text", std::move(message)));
}

StorageResult<bool> read_flag(const db::Statement& st, int column) {
  TOVA_TRY(const std::int64_t v, st.get_i64(column));
  return v != 0;
}

// Reads the seven columns that follow the record's own, starting at first. For a path reference
// first is 10, so tags are at 13 and the pin flags at 14 to 16.
StorageResult<ContentColumns> read_content_columns(const db::Statement& st, int first) {
  ContentColumns c;
  TOVA_TRY(c.created, st.get_i64(first));
  TOVA_TRY(c.restored, st.get_opt_i64(first + 1));
  TOVA_TRY(c.group, st.get_opt_text(first + 2));
  TOVA_TRY(const std::string tags_text, st.get_text(first + 3));
  // The tags arrive as a JSON array in one text column. Text that does not parse or is not a list
  // of strings fails the whole load rather than giving a record without tags.
  auto tags = json::parse(tags_text);
  if (!tags) return err(conversion_error(first + 3, tags.error().to_string()));
  auto ids = json::decode<std::vector<std::string>>(*tags);
  if (!ids) return err(conversion_error(first + 3, ids.error()));
  c.tag_ids = std::move(ids).value();
  for (int i = 0; i < 3; ++i) {
    TOVA_TRY(const bool pinned, read_flag(st, first + 4 + i));
    if (pinned) c.pins.emplace_back(kPinScopes[i]);
  }
  return c;
}

struct OcrRead {
  OcrRecordRow row;
  bool annotated = false;
};
struct PasteRead {
  PasteItemRow row;
  PasteEditSummary edits;
  bool edited = false;
};
// The alternative held in row matches kind. Later steps pick their branch by the alternative and
// use kind for the reference.
struct RowRead {
  RecordKind kind = RecordKind::Ocr;
  std::variant<OcrRead, PasteRead, PathReferenceRow> row;
  ContentColumns content;
};

std::string ids_json(const std::vector<std::string>& ids) {
  json::Array list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.emplace_back(id);
  return json::to_compact(json::Value(std::move(list)));
}

// Appends one entry per row found and does not report ids without a row. A repeated id still gives
// a single row, because the ids are used in an IN test. Rows come in no promised order.
Status<StorageError> read_kind_rows(const db::Connection& conn, RecordKind kind, const std::vector<std::string>& ids,
                                    bool summary, std::vector<RowRead>& out) {
  TOVA_TRY(auto st, conn.prepare(content_statement_sql(kind, summary)));
  TOVA_CHECK(st.bind(1, ids_json(ids)));
  const int first = record_column_count(kind);
  for (;;) {
    TOVA_TRY(const bool has_row, st.step());
    if (!has_row) break;
    RowRead read;
    read.kind = kind;
    switch (kind) {
      case RecordKind::Ocr: {
        OcrRead r;
        TOVA_TRY(r.row, map_ocr_record_row(st));
        TOVA_TRY(r.annotated, read_flag(st, 18));
        read.row = std::move(r);
        break;
      }
      case RecordKind::Paste: {
        PasteRead r;
        TOVA_TRY(r.row, map_paste_item_row(st));
        TOVA_TRY(r.edits.last_edited_at_ms, st.get_opt_i64(11));
        TOVA_TRY(r.edits.selected_version_id, st.get_opt_text(12));
        TOVA_TRY(const std::int64_t versions, st.get_i64(13));
        r.edits.version_count = versions < 1 ? 0 : versions;
        read.row = std::move(r);
        break;
      }
      case RecordKind::PathRef: {
        TOVA_TRY(auto row, map_path_reference_row(st));
        read.row = std::move(row);
        break;
      }
    }
    TOVA_TRY(read.content, read_content_columns(st, first));
    out.push_back(std::move(read));
  }
  return Status<StorageError>{Unit{}};
}

// Groups the versions by record key. The statement sorts by ordinal and then by version_pk, and
// rows are appended as they come, so each list keeps that order even when ordinals are equal.
StorageResult<std::map<std::int64_t, std::vector<OcrVersionRow>>> read_ocr_versions(
    const db::Connection& conn, const std::vector<std::int64_t>& record_pks) {
  std::map<std::int64_t, std::vector<OcrVersionRow>> out;
  if (record_pks.empty()) return out;
  json::Array keys;
  for (const auto pk : record_pks) keys.emplace_back(static_cast<long long>(pk));
  TOVA_TRY(auto st, conn.prepare("SELECT version_pk,id,ordinal,result,prompt_name,prompt_text,engine,model,"
                                 "timestamp_ms,unknown_json,record_pk FROM ocr_versions "
                                 "WHERE record_pk IN (SELECT value FROM json_each(?1)) "
                                 "ORDER BY record_pk,ordinal,version_pk"));
  TOVA_CHECK(st.bind(1, json::to_compact(json::Value(std::move(keys)))));
  for (;;) {
    TOVA_TRY(const bool has_row, st.step());
    if (!has_row) break;
    TOVA_TRY(auto version, map_ocr_version_row(st));
    // The record key stands after the ten version columns, at index 10, and is used only to choose
    // the list.
    TOVA_TRY(const std::int64_t record_pk, st.get_i64(10));
    out[record_pk].push_back(std::move(version));
  }
  return out;
}

// Holds what the rows of one load share: the data folder, the asset rows and the paste file
// checks. It keeps references to the storage and the connection, so it must not outlive the call
// that made it.
struct Loader {
  Storage& storage;
  const db::Connection& conn;
  std::optional<fs::path> data_dir;
  std::unordered_map<std::int64_t, AssetFile> assets;
  std::map<std::pair<std::int64_t, bool>, PasteItemFile> paste_files;

  // The data folder is demanded only for a managed asset, and kept once found. A load with nothing
  // but external files therefore works without one.
  StorageResult<fs::path> absolute_path(const AssetFile& asset) {
    if (asset.managed_path && !data_dir) {
      TOVA_TRY(data_dir, require_data_dir(storage));
    }
    return asset_file_absolute_path(data_dir.value_or(fs::path()), asset);
  }

  // A paste item whose asset row was not loaded is an integrity error and stops the load, unlike
  // an OCR image, which merely goes without a path.
  StorageResult<PasteItemFile> paste_file(const PasteItemRow& row) {
    // Results are kept per asset and text flag, so items that share a file do not each repeat the
    // check.
    const std::pair<std::int64_t, bool> key{row.asset_file_pk, row.kind == PasteKind::Text};
    if (auto hit = paste_files.find(key); hit != paste_files.end()) return hit->second;
    const auto asset = assets.find(row.asset_file_pk);
    if (asset == assets.end()) return err(StorageError::integrity(fmt::format("paste item {} 缺少资源记录", row.id)));
    // Checked on the loader's own connection: a second pooled one would read outside the page's
    // snapshot (and wait forever on a store without a read pool).
    TOVA_TRY(fs::path path, absolute_path(asset->second));
    TOVA_TRY(const PasteItemFile file,
             paste_item_file_status(asset->second, std::move(path),
                                    [&] { return count_asset_files_by_path(conn, asset->second); }));
    paste_files.emplace(key, file);
    return file;
  }

  // Prefers the loaded asset row. With no key, or a key whose row was not loaded, it falls back to
  // the path stored in the record, and may end with no path at all.
  StorageResult<std::optional<std::string>> backup_path(const PathReferenceRow& row) {
    if (row.backup_asset_file_pk) {
      if (const auto asset = assets.find(*row.backup_asset_file_pk); asset != assets.end()) {
        TOVA_TRY(const fs::path path, absolute_path(asset->second));
        return std::optional<std::string>{assets_fs::lossy_text(path)};
      }
    }
    // No loaded backup row: the stored text, relative ones joined only when they stay inside
    // the data folder. The row's key is cleared so that nothing is fetched a second time.
    PathReferenceRow without_asset = row;
    without_asset.backup_asset_file_pk.reset();
    TOVA_TRY(const auto path, resolve_path_reference_backup(storage, without_asset));
    if (!path) return std::optional<std::string>{};
    return std::optional<std::string>{assets_fs::lossy_text(*path)};
  }

  // Never fails: a missing key, a missing asset row or an unknown data folder for a managed file
  // gives no path. An external path is used as stored.
  std::optional<std::string> image_path(const OcrRecordRow& row) const {
    if (!row.image_asset_file_pk) return std::nullopt;
    const auto asset = assets.find(*row.image_asset_file_pk);
    if (asset == assets.end()) return std::nullopt;
    if (asset->second.managed_path) {
      if (!data_dir) return std::nullopt;
      return assets_fs::lossy_text(*data_dir / *asset->second.managed_path);
    }
    if (asset->second.external_path) return assets_fs::lossy_text(fs::path(*asset->second.external_path));
    return std::nullopt;
  }
};

// Puts the item's created and restored times into the record as well, so both levels carry the
// same values. The restored time is written as null when there is none.
json::Value with_content_times(json::Value record, const ContentColumns& content) {
  if (!record.is_object()) return record;
  record.as_object().set("createdAt", json::Value(static_cast<long long>(content.created)));
  record.as_object().set("restoredAt",
                         content.restored ? json::Value(static_cast<long long>(*content.restored)) : json::Value());
  return record;
}

}  // namespace

// References without a readable row are left out silently and a repeated one gives its item once,
// so the answer can be shorter than the input. Callers that need all of them must compare the
// sizes.
Result<std::vector<ContentItem>, StorageError> load_content_items(Storage& storage, const db::Connection& conn,
                                                                  std::span<const RecordRef> references,
                                                                  bool summary) {
  std::vector<ContentItem> out;
  if (references.empty()) return out;

  std::vector<RowRead> rows;
  for (const RecordKind kind : kAllRecordKinds) {
    std::vector<std::string> ids;
    for (const auto& ref : references)
      if (ref.kind == kind) ids.push_back(ref.id);
    if (ids.empty()) continue;
    TOVA_CHECK(read_kind_rows(conn, kind, ids, summary, rows));
  }

  // The data folder may be absent at this point; absolute_path asks for it again, as an error,
  // when a managed file needs it.
  Loader loader{storage, conn, storage.data_directory(), {}, {}};
  {
    std::vector<std::int64_t> keys;
    // Records can share an asset, so each key is listed once: 5, 7, 5 becomes 5, 7. All rows are
    // then loaded in one call, before any path is asked for.
    std::unordered_map<std::int64_t, bool> seen;
    auto add = [&](std::optional<std::int64_t> key) {
      if (key && seen.emplace(*key, true).second) keys.push_back(*key);
    };
    for (const auto& read : rows) {
      if (const auto* ocr = std::get_if<OcrRead>(&read.row)) add(ocr->row.image_asset_file_pk);
      if (const auto* paste = std::get_if<PasteRead>(&read.row)) add(paste->row.asset_file_pk);
      if (const auto* path = std::get_if<PathReferenceRow>(&read.row)) add(path->backup_asset_file_pk);
    }
    TOVA_TRY(auto assets, load_asset_files(conn, keys));
    for (auto& asset : assets) loader.assets.emplace(asset.asset_file_pk, std::move(asset));
  }

  std::map<std::int64_t, std::vector<OcrVersionRow>> versions;
  // Summary mode skips the version query and leaves the map empty.
  if (!summary) {
    std::vector<std::int64_t> record_pks;
    for (const auto& read : rows)
      if (const auto* ocr = std::get_if<OcrRead>(&read.row)) record_pks.push_back(ocr->row.record_pk);
    TOVA_TRY(versions, read_ocr_versions(conn, record_pks));
  }

  std::unordered_map<RecordRef, ContentItem> items;
  for (auto& read : rows) {
    json::Value record;
    std::string id;
    if (auto* ocr = std::get_if<OcrRead>(&read.row)) {
      OcrRecordRow& row = ocr->row;
      if (summary) {
        // Brings the 301 characters the statement may return down to the preview limit.
        row.result = truncate_preview(row.result, kSummaryResultChars);
      } else if (auto found = versions.find(row.record_pk); found != versions.end()) {
        row.versions = std::move(found->second);
      }
      record = serialize_history_record_dto(history_record_dto(row, read.content.tag_ids, loader.image_path(row),
                                                               ocr->annotated, read.content.restored));
      id = row.id;
    } else if (auto* paste = std::get_if<PasteRead>(&read.row)) {
      TOVA_TRY(const PasteItemFile file, loader.paste_file(paste->row));
      const RecordActivityTimes times{read.content.created, read.content.restored};
      std::optional<PasteEditSummary> edits;
      // The edit columns are null without an edit row; the count is then 0 as well.
      if (paste->edits.last_edited_at_ms || paste->edits.selected_version_id || paste->edits.version_count > 0)
        edits = paste->edits;
      record = paste_item_json(paste_item_dto(paste->row, read.content.tag_ids, file, times, edits));
      id = paste->row.id;
    } else {
      auto& row = std::get<PathReferenceRow>(read.row);
      // The backup path and the id are taken while the row is whole, since the row is moved into
      // the DTO below.
      TOVA_TRY(auto backup, loader.backup_path(row));
      id = row.id;
      record = path_reference_item_json(path_reference_dto(std::move(row), read.content.tag_ids, std::move(backup)));
    }
    ContentItem item;
    item.reference = RecordRef{read.kind, id};
    item.record = with_content_times(std::move(record), read.content);
    item.created_at = read.content.created;
    item.restored_at = read.content.restored;
    item.group_id = std::move(read.content.group);
    item.pins = std::move(read.content.pins);
    items.emplace(item.reference, std::move(item));
  }

  for (const auto& ref : references) {
    // Extracting removes the item from the map, so it is moved out without a copy and a repeat
    // finds nothing. References b, a, x, b with no row for x give b, a.
    auto node = items.extract(ref);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  return out;
}

}  // namespace tova
