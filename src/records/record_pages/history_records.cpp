/*
 * Builds the JSON items of one history page in two phases. The first runs inside a single read
 * transaction: it gathers record rows, asset files and, on request, versions, then lets the
 * caller's builder turn each row into an item stored under its record id. The second phase starts
 * after that transaction has returned, so file checks do not hold it open. It walks the requested
 * ids, which restores the order the SQL does not give, and adds the image path to items whose file
 * passes.
 */
#include "records/record_pages/history_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "records/record_pages/statements.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// One record of the page with what the list shows beside it.
struct PageRecordRow {
  OcrRecordRow record;
  std::vector<std::string> tag_ids;
  // Empty when the record has no activity row, because that table is left-joined.
  std::optional<std::int64_t> restored_at;
  bool has_annotation = false;
  // Counted by the SQL itself, so it is known even when the versions are not loaded.
  std::int64_t version_count = 0;
  // The version with the highest ordinal, ties going to the higher version_pk; empty for a record
  // without versions.
  std::optional<std::string> latest_version_id;
};

StorageError tag_ids_error(std::string_view detail) {
  return json_error(std::string("record tag_ids is not a JSON array of strings: ") + std::string(detail));
}

// One bad element fails the whole list, and through the caller the whole page: `["a",3]` is an
// error, not `["a"]`. An empty array gives an empty list.
Result<std::vector<std::string>, StorageError> parse_tag_ids(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  if (!parsed->is_array()) return err(tag_ids_error(text));
  std::vector<std::string> out;
  out.reserve(parsed->as_array().size());
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return err(tag_ids_error(text));
    out.push_back(v.as_string());
  }
  return out;
}

// Lets any number of ids travel as one bound parameter that json_each unpacks, so the SQL text
// stays the same for every page size.
std::string ids_json(const std::vector<std::string>& ids) {
  json::Array list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.emplace_back(id);
  return json::to_compact(json::Value(std::move(list)));
}

// Returns the rows in no set order and leaves out deleted records. Columns are read by position: 0
// to 17 belong to map_ocr_record_row, 18 is the tag list, and 19 to 22 are the restore time,
// annotation flag, version count and latest version id. A column added to the select list must
// keep these numbers in step.
Result<std::vector<PageRecordRow>, StorageError> read_record_rows(const db::Connection& conn,
                                                                  const std::string& ids_text) {
  const std::string sql =
      "SELECT r.record_pk,r.id,r.timestamp_ms,r.result,r.ocr_status,r.prompt_name,r.prompt_text,r.engine,"
      "r.model, r.image_asset_file_pk,r.archived_month,r.sort_key,r.row_version,r.deleted_at_ms,"
      "r.delete_batch_id,r.unknown_json,r.created_at_ms,r.updated_at_ms, " +
      record_tag_ids_sql(RecordKind::Ocr) +
      " AS tag_ids, a.restored_at_ms, "
      "EXISTS(SELECT 1 FROM annotation_documents d WHERE d.source_asset_file_pk=r.image_asset_file_pk), "
      "(SELECT count(*) FROM ocr_versions v WHERE v.record_pk=r.record_pk), "
      "(SELECT v.id FROM ocr_versions v WHERE v.record_pk=r.record_pk ORDER BY v.ordinal DESC,v.version_pk DESC "
      "LIMIT 1) "
      "FROM ocr_records r LEFT JOIN record_activity a ON a.kind='ocr' AND a.record_id=r.id "
      "WHERE r.id IN (SELECT value FROM json_each(?1)) AND r.deleted_at_ms IS NULL";
  TOVA_TRY(auto stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind(1, ids_text));
  std::vector<PageRecordRow> rows;
  for (;;) {
    TOVA_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    PageRecordRow row;
    TOVA_TRY(row.record, map_ocr_record_row(stmt));
    TOVA_TRY(auto tags_text, stmt.get_text(18));
    TOVA_TRY(row.tag_ids, parse_tag_ids(tags_text));
    TOVA_TRY(row.restored_at, stmt.get_opt_i64(19));
    TOVA_TRY(auto annotated, stmt.get_i64(20));
    row.has_annotation = annotated != 0;
    TOVA_TRY(row.version_count, stmt.get_i64(21));
    TOVA_TRY(row.latest_version_id, stmt.get_opt_text(22));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Groups versions by record_pk, each group in rising ordinal order because rows are appended as
// the query sorts them. Deleted records are not filtered here; their groups are simply never
// looked up. Column 10 is the owning record_pk, after the ten version columns.
Result<std::unordered_map<std::int64_t, std::vector<OcrVersionRow>>, StorageError> read_versions(
    const db::Connection& conn, const std::string& ids_text) {
  TOVA_TRY(auto stmt,
           conn.prepare("SELECT v.version_pk,v.id,v.ordinal,v.result,v.prompt_name,v.prompt_text,v.engine,v.model,"
                        "v.timestamp_ms,v.unknown_json,v.record_pk FROM ocr_versions v JOIN ocr_records r "
                        "ON r.record_pk=v.record_pk WHERE r.id IN (SELECT value FROM json_each(?1)) "
                        "ORDER BY v.record_pk,v.ordinal"));
  TOVA_CHECK(stmt.bind(1, ids_text));
  std::unordered_map<std::int64_t, std::vector<OcrVersionRow>> out;
  for (;;) {
    TOVA_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(auto version, map_ocr_version_row(stmt));
    TOVA_TRY(auto record_pk, stmt.get_i64(10));
    out[record_pk].push_back(std::move(version));
  }
  return out;
}

// The asset key stays beside the item because the disk check needs it once the record rows are
// gone.
struct LoadedItem {
  json::Value item;
  std::optional<std::int64_t> image_asset_file_pk;
};

// Everything that leaves the transaction. Assets are keyed by their own key, so several records
// can share one file entry.
struct LoadedPage {
  std::unordered_map<std::string, LoadedItem> items;
  std::unordered_map<std::int64_t, AssetFile> assets;
};

}  // namespace

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The order matters: set_history_record_member uses each key's index here as its rank.
const std::vector<std::string_view>& history_record_dto_keys() {
  static const std::vector<std::string_view> keys = {
      "restoredAt",  "id",          "clipboardManuallySaved", "clipboardCollected", "clipboardCollectedAt",
      "lanSyncReceived", "lanTransferReceived", "privacyReviewPending", "timestamp", "result",
      "imagePath",   "imageAssetFilePk", "hasAnnotation", "ocrStatus", "promptName",
      "promptText",  "versions",    "versionCount", "latestVersionId", "engine",
      "model", "sortKey", "rowVersion", "archiveMonth", "favoritedAt",
      "tagIds",      "searchNoteExcerpt"};
  return keys;
}

// Anything but an object is left untouched. For an item holding id, result and engine (ranks 1, 9
// and 19), adding versionCount (rank 17) puts it just before engine.
void set_history_record_member(json::Value& item, std::string_view key, json::Value value) {
  if (!item.is_object()) return;
  json::Object& obj = item.as_object();
  if (json::Value* existing = obj.find(key)) {
    *existing = std::move(value);
    return;
  }
  const auto& keys = history_record_dto_keys();
  // A key missing from the list ranks as keys.size(), behind each listed one, so a listed key is
  // also placed before unlisted members.
  auto rank = [&](std::string_view k) {
    return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), k) - keys.begin());
  };
  const std::size_t own = rank(key);
  // Rebuild with the new member before the first member that the order puts after it.
  json::Object rebuilt;
  // Makes sure the value is moved out once, although later members may also rank higher.
  bool placed = false;
  for (auto& [k, v] : obj) {
    if (!placed && own < keys.size() && rank(k) > own) {
      rebuilt.append(std::string(key), std::move(value));
      placed = true;
    }
    rebuilt.append(k, std::move(v));
  }
  if (!placed) rebuilt.append(std::string(key), std::move(value));
  obj = std::move(rebuilt);
}

std::string history_image_check_failure_line(std::string_view error_text) {
  return "历史记录原图校验失败，列表中按无图显示：" + std::string(error_text);
}

Result<std::vector<json::Value>, StorageError> load_history_page_records(Storage& storage,
                                                                         const std::vector<std::string>& ids,
                                                                         bool include_versions,
                                                                         const HistoryRecordDtoBuilder& build_dto) {
  std::vector<json::Value> result;
  // An empty page needs no transaction.
  if (ids.empty()) return result;
  const std::string ids_text = ids_json(ids);

  auto loaded = run_read_transaction(storage, [&](db::Connection& conn) -> Result<LoadedPage, StorageError> {
    LoadedPage page;
    TOVA_TRY(auto rows, read_record_rows(conn, ids_text));
    std::vector<std::int64_t> asset_keys;
    for (const auto& row : rows)
      if (row.record.image_asset_file_pk) asset_keys.push_back(*row.record.image_asset_file_pk);
    TOVA_TRY(auto assets, load_asset_files(conn, asset_keys));
    for (auto& a : assets) {
      const std::int64_t key = a.asset_file_pk;
      page.assets.emplace(key, std::move(a));
    }
    std::unordered_map<std::int64_t, std::vector<OcrVersionRow>> versions;
    if (include_versions) {
      TOVA_TRY(versions, read_versions(conn, ids_text));
    }
    for (auto& row : rows) {
      std::vector<OcrVersionRow> own;
      if (auto it = versions.find(row.record.record_pk); it != versions.end()) own = std::move(it->second);
      TOVA_TRY(json::Value item,
               build_dto(row.record, std::move(row.tag_ids), std::move(own), row.has_annotation, row.restored_at));
      // The builder was given no versions here, so the figures come from the SQL counts. A record
      // without versions still gets versionCount 0, but no latestVersionId.
      if (!include_versions) {
        set_history_record_member(item, "versionCount", json::Value(static_cast<long long>(row.version_count)));
        if (row.latest_version_id) set_history_record_member(item, "latestVersionId", json::Value(*row.latest_version_id));
      }
      page.items.insert_or_assign(row.record.id, LoadedItem{std::move(item), row.record.image_asset_file_pk});
    }
    return page;
  });
  if (!loaded) return err(std::move(loaded).error());
  LoadedPage& page = *loaded;

  // Managed image files are resolved under the folder of the database file.
  std::optional<fs::path> data_dir;
  // The folder is asked for only when some asset has a managed path, and once is enough. A page
  // without one therefore cannot fail on a missing folder.
  for (const auto& [key, asset] : page.assets) {
    if (asset.managed_path) {
      TOVA_TRY(auto dir, require_data_dir(storage));
      data_dir = std::move(dir);
      break;
    }
  }

  result.reserve(page.items.size());
  for (const auto& id : ids) {
    // Extracting removes the item from the map, so a repeated id finds nothing the second time.
    // With x unknown, the ids b, x, b, a give the items b, a.
    auto node = page.items.extract(id);
    if (node.empty()) continue;
    json::Value item = std::move(node.mapped().item);
    if (const auto pk = node.mapped().image_asset_file_pk) {
      auto asset = page.assets.find(*pk);
      if (asset != page.assets.end() && asset->second.is_present) {
        // The empty fallback path is reached only when no asset of the page has a managed path.
        auto path = asset_file_absolute_path(data_dir.value_or(fs::path()), asset->second);
        if (!path) {
          // Only an integrity error costs just this item its image; any other kind fails the whole
          // page.
          if (path.error().kind() != StorageError::Kind::Integrity) return err(std::move(path).error());
          const std::string line = history_image_check_failure_line(path.error().display());
          std::fprintf(stderr, "%s\n", line.c_str());
        } else {
          // stat follows symbolic links: a link to an intact file counts as the file.
          auto meta = assets_fs::stat_path(*path);
          // ok() is tested first because a failed stat has no metadata to read. A missing file, or
          // a directory at that path, leaves the item without imagePath and writes no line.
          const bool regular = meta.ok() && S_ISREG(meta->st_mode);
          // With no recorded size the comparison is skipped. A recorded 2048 against 1024 bytes on
          // disk counts as no image.
          const bool size_ok = regular && (!asset->second.byte_size ||
                                           *asset->second.byte_size == static_cast<std::int64_t>(meta->st_size));
          if (regular && size_ok)
            set_history_record_member(item, "imagePath", json::Value(assets_fs::lossy_text(*path)));
        }
      }
    }
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace tova
