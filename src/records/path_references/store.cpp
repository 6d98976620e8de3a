/*
 * Writes path references and builds the items that lists show for them. A batch insert does its
 * file work first, then registers backups, upserts rows and applies retention in one write
 * transaction, and finally drops the items that retention archived. Reading goes the other way: a
 * row's asset key or legacy path is resolved to a backup location, then joined with tags, flags
 * and restore time. The single-row and page loaders share the same location and assembly helpers,
 * so both give a reference the same form.
 */
#include "records/path_references/store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/record_pages/archive_items.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// The source modification time a stored reference remembers: only a regular file's, and only one
// that a signed millisecond count holds; anything else (gone, a folder, unreadable) is none.
std::optional<std::int64_t> source_modified_at(const std::string& original_path) {
  auto meta = assets_fs::stat_path(fs::path(original_path));
  // A folder has a modification time too, so the file type has to be tested and not just the
  // success of the stat.
  if (!meta || !S_ISREG(meta->st_mode)) return std::nullopt;
  return assets_fs::mtime_ms(*meta);
}

// The backup the asset row names, else the legacy path. A relative legacy path is trusted only
// while it stays inside the data directory: a climbing or odd stored text is no backup at all, so
// nothing outside the data folder is ever read or deleted as a backup.
Result<std::optional<fs::path>, StorageError> backup_location(Storage& storage, const PathReferenceRow& row,
                                                              const std::optional<AssetFile>& asset) {
  using Out = std::optional<fs::path>;
  // The asset row wins: when there is one, the row's own `backup_path` is not looked at, even if
  // it is set.
  if (asset) {
    TOVA_TRY(auto path, managed_asset_abs_path(storage, *asset));
    return Out{std::move(path)};
  }
  // Fetched before the legacy path is examined, so an error here ends the call even for a row that
  // has no backup at all.
  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
  if (!row.backup_path) return Out{};
  if (!row.backup_path->empty() && row.backup_path->front() == '/') return Out{fs::path(*row.backup_path)};
  auto joined = check_safe_managed_path(data_dir, *row.backup_path);
  // A refused path counts as "no backup" and not as an error, so one odd row does not make a whole
  // page fail to load.
  if (!joined) return Out{};
  return Out{std::move(*joined)};
}

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return assets_fs::lossy_text(*path);
}

}  // namespace

const json::Record<PathReferenceDto>& describe(json::Tag<PathReferenceDto>) {
  using T = PathReferenceDto;
  static const auto& r = json::describe_record<T>("PathReferenceDto", [](auto& r) {
    r.field("restoredAt", &T::restored_at).omit_empty();
    r.field("id", &T::id).required();
    r.field("clipboardCollected", &T::clipboard_collected);
    r.field("lanSyncReceived", &T::lan_sync_received);
    r.field("lanTransferReceived", &T::lan_transfer_received);
    r.field("privacyReviewPending", &T::privacy_review_pending);
    r.field("original_path", &T::original_path);
    r.field("backup_path", &T::backup_path);
    r.field("filename", &T::filename);
    r.field("size", &T::size);
    r.field("created_at", &T::created_at);
    r.field("tagIds", &T::tag_ids);
    r.field("favoritedAt", &T::favorited_at);
    r.field("archiveMonth", &T::archive_month).omit_empty();
    r.field("searchNoteExcerpt", &T::search_note_excerpt).omit_empty();
  });
  return r;
}

json::Value path_reference_item_json(const PathReferenceDto& dto) { return json::encode(dto); }

Result<Unit, StorageError> insert_path_reference_row(const db::Connection& conn, const PathReferenceEntry& entry,
                                                     std::optional<std::int64_t> backup_asset_file_pk,
                                                     std::optional<std::int64_t> source_modified_at_ms,
                                                     const json::Object& extra_json) {
  // Trimming is only for the test: an id of three spaces is refused, while " a " passes and is
  // stored with its spaces.
  if (trim_white_space(entry.id).empty() || trim_white_space(entry.original_path).empty())
    return err(StorageError::invalid_data("文件引用 id/original_path 不能为空"));
  // SQLite integers are signed 64-bit. A size of 9223372036854775808 would turn negative in the
  // cast below, so it is refused here.
  if (entry.byte_size > static_cast<std::uint64_t>(INT64_MAX))
    return err(StorageError::invalid_data("引用文件大小超出 SQLite INTEGER"));
  // ?8 is the JSON of a new row only. On an id conflict ?7 is set inside the JSON already there:
  // {"a":1,"sourceModifiedAtMs":5} with ?7 = 9 becomes {"a":1,"sourceModifiedAtMs":9}, and an SQL
  // NULL is written as a JSON null. Both branches clear the legacy path, so the asset key alone
  // decides the backup, and both clear the archive month, so storing an archived reference again
  // takes it out of the archive.
  TOVA_CHECK(conn.execute(
      "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
      "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, NULL, ?8) "
      "ON CONFLICT(id) DO UPDATE SET original_path = excluded.original_path, backup_asset_file_pk = "
      "excluded.backup_asset_file_pk, backup_path = NULL, filename = excluded.filename, byte_size = "
      "excluded.byte_size, created_at_ms = excluded.created_at_ms, archived_month = NULL, unknown_json = "
      "json_set(path_references.unknown_json, '$.sourceModifiedAtMs', ?7)",
      {SqlValue(entry.id), SqlValue(entry.original_path),
       backup_asset_file_pk ? SqlValue(*backup_asset_file_pk) : SqlValue(nullptr), SqlValue(entry.filename),
       SqlValue(static_cast<std::int64_t>(entry.byte_size)), SqlValue(entry.created_at_ms),
       source_modified_at_ms ? SqlValue(*source_modified_at_ms) : SqlValue(nullptr),
       SqlValue(json::to_compact(json::Value(extra_json)))}));
  return Unit{};
}

Result<Unit, StorageError> touch_path_reference_import_time(const db::Connection& conn,
                                                            const std::vector<std::string>& ids) {
  // Read once, so every id of the call gets the same stamp. An id without a row matches nothing in
  // the UPDATE.
  const std::int64_t now = clock().now_ms();
  for (const auto& id : ids)
    TOVA_CHECK(conn.execute("UPDATE path_references SET unknown_json=json_set(unknown_json,'$.lastImportedAtMs',?2) "
                            "WHERE id=?1",
                            {SqlValue(id), SqlValue(now)}));
  return Unit{};
}

Result<std::vector<PathReferenceDto>, StorageError> insert_path_references(
    Storage& storage, const std::vector<PathReferenceEntry>& entries) {
  using Out = std::vector<PathReferenceDto>;
  // An empty batch stops here, so it neither opens a write transaction nor starts a retention
  // pass.
  if (entries.empty()) return Out{};
  TOVA_TRY(const RetentionSettings retention, load_retention_settings());

  // File work first, outside the writer lock: backups are hashed here.
  std::unordered_set<std::string> seen;
  // Runs parallel to `entries`: `backups[i]` belongs to `entries[i]`. The transaction below relies
  // on the shared index.
  std::vector<std::optional<NewAsset>> backups;
  backups.reserve(entries.size());
  for (const auto& entry : entries) {
    // The row writer is an upsert, so a repeated id would quietly overwrite the first entry's row
    // while both entries appeared in the answer.
    if (!seen.insert(entry.id).second)
      return err(StorageError::invalid_data(fmt::format("文件引用批次包含重复 id：{}", entry.id)));
    if (!entry.backup_path) {
      // The empty slot keeps the indexes aligned. With backups on entries 0 and 2 only, skipping
      // entry 1 would give it the backup of entry 2.
      backups.emplace_back();
      continue;
    }
    TOVA_TRY(auto described, read_managed_asset(storage, *entry.backup_path, "path_reference_backup"));
    // The emptiness test has to come first, because `front()` on an empty vector is undefined. A
    // file without a managed path is refused, since the reference could not be tied to a copy
    // inside the data directory.
    if (described.asset.files.empty() || !described.asset.files.front().managed_path)
      return err(StorageError::invalid_data(fmt::format("文件引用备份必须位于当前 managed 数据目录：{}",
                                                        assets_fs::lossy_text(*entry.backup_path))));
    backups.emplace_back(std::move(described.asset));
  }
  std::vector<std::optional<std::int64_t>> modified;
  modified.reserve(entries.size());
  // Also parallel to `entries`. A source that is gone gives an empty value and does not stop the
  // batch.
  for (const auto& entry : entries) modified.push_back(source_modified_at(entry.original_path));

  Out items;
  TOVA_TRY(RetentionArchiveResult archived,
           run_write_transaction(storage, [&](db::Connection& conn) -> Result<RetentionArchiveResult, StorageError> {
             // Starts from an empty list, so running this body again could not list an item twice.
             items.clear();
             for (std::size_t i = 0; i < entries.size(); ++i) {
               const auto& entry = entries[i];
               std::optional<std::int64_t> backup_pk;
               if (backups[i]) {
                 TOVA_TRY(auto registered, register_asset_occurrences(conn, *backups[i]));
                 // The row has room for a single asset key, so any count other than one is an
                 // error and ends the batch.
                 if (registered.asset_file_pks.size() != 1)
                   return err(StorageError::invalid_data(
                       fmt::format("期望资源恰好注册一个文件，实际为 {} 个", registered.asset_file_pks.size())));
                 backup_pk = registered.asset_file_pks.front();
               }
               json::Object extra;
               // The time travels twice: in this object for a freshly inserted row, and as its own
               // argument for the update of an existing one. Both must carry the same value, null
               // included.
               extra.set("sourceModifiedAtMs", modified[i] ? json::Value(*modified[i]) : json::Value(nullptr));
               TOVA_CHECK(insert_path_reference_row(conn, entry, backup_pk, modified[i], extra));
               PathReferenceDto item;
               item.id = entry.id;
               item.original_path = entry.original_path;
               if (entry.backup_path) item.backup_path = assets_fs::lossy_text(*entry.backup_path);
               item.filename = entry.filename;
               // The row writer has already refused sizes above INT64_MAX, so this cast cannot
               // give a negative size.
               item.size = static_cast<std::int64_t>(entry.byte_size);
               item.created_at = entry.created_at_ms;
               items.push_back(std::move(item));
             }
             // Runs after the inserts and on the same connection, so the new rows are considered
             // as well: a reference with an old creation time can be archived by the very batch
             // that adds it.
             return archive_records_past_retention(conn, retention, {});
           }));

  // The archived ids may include records from outside this batch, so they serve only as a filter.
  // With items a, b, c and archived ids b, x, the answer is a, c in entry order.
  const auto& archived_ids = archived.ids(RecordKind::PathRef);
  if (archived_ids.empty()) return items;
  const std::unordered_set<std::string> gone(archived_ids.begin(), archived_ids.end());
  Out listed;
  for (auto& item : items)
    if (!gone.contains(item.id)) listed.push_back(std::move(item));
  return listed;
}

Result<std::optional<fs::path>, StorageError> resolve_path_reference_backup(Storage& storage,
                                                                            const PathReferenceRow& row) {
  std::optional<AssetFile> asset;
  // Without an asset key `asset` stays empty, which sends the lookup on to the legacy path.
  if (row.backup_asset_file_pk) {
    TOVA_TRY(asset, fetch_asset_file(storage, *row.backup_asset_file_pk));
  }
  return backup_location(storage, row, asset);
}

PathReferenceDto path_reference_dto(PathReferenceRow row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> backup_path) {
  PathReferenceDto dto;
  // The origin flags need `row.id`, so they are worked out before the id is moved into the item
  // below.
  dto.clipboard_collected = clipboard_collection_origin(RecordKind::PathRef, row.id, row.unknown_json);
  dto.lan_sync_received = is_lan_received(RecordKind::PathRef, row.id, row.unknown_json);
  dto.lan_transfer_received = json::member_is_true(row.unknown_json, "lanTransferReceived");
  dto.privacy_review_pending = privacy_review_pending(row.unknown_json);
  dto.favorited_at = favorite_at_ms(row.unknown_json);
  dto.id = std::move(row.id);
  dto.original_path = std::move(row.original_path);
  dto.backup_path = std::move(backup_path);
  dto.filename = std::move(row.filename);
  dto.size = row.byte_size;
  dto.created_at = row.created_at_ms;
  dto.tag_ids = std::move(tag_ids);
  dto.archive_month = std::move(row.archived_month);
  return dto;
}

Result<PathReferenceDto, StorageError> load_path_reference_item(Storage& storage, const PathReferenceRow& row) {
  TOVA_TRY(auto tag_ids, load_item_tag_ids(storage, RecordKind::PathRef, row.id));
  TOVA_TRY(const auto backup, resolve_path_reference_backup(storage, row));
  TOVA_TRY(const auto restored, run_read_transaction(storage, [&](db::Connection& conn) {
             return record_restored_at(conn, RecordKind::PathRef, row.id);
           }));
  // `row` is const here and the assembly takes its row by value, so this passes a copy and leaves
  // the caller's row intact.
  PathReferenceDto dto = path_reference_dto(row, std::move(tag_ids), path_text(backup));
  dto.restored_at = restored;
  return dto;
}

Result<std::vector<PathReferenceDto>, StorageError> load_path_reference_items(Storage& storage,
                                                                              std::vector<PathReferenceRow> rows) {
  using Out = std::vector<PathReferenceDto>;
  if (rows.empty()) return Out{};
  // Checked for all rows before anything is read: one blank id refuses the whole page.
  for (const auto& row : rows)
    if (trim_white_space(row.id).empty())
      return err(StorageError::invalid_data(fmt::format("{} ID 不能为空", record_kind_label(RecordKind::PathRef))));

  // One read transaction for the whole page: tags, restore times and backup rows of every row.
  struct Extra {
    std::vector<std::string> tag_ids;
    std::optional<std::int64_t> restored;
  };
  // `extras[i]` holds what was read for `rows[i]`. It is filled inside the transaction and used up
  // after it, so the rows must not be reordered in between.
  std::vector<Extra> extras(rows.size());
  std::unordered_map<std::int64_t, AssetFile> assets;
  TOVA_CHECK(run_read_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // An error for a single row ends the whole page; no shortened list is returned.
      TOVA_CHECK(ensure_record_exists(conn, RecordKind::PathRef, rows[i].id));
      TOVA_TRY(extras[i].tag_ids, record_tag_ids(conn, RecordKind::PathRef, rows[i].id));
      TOVA_TRY(extras[i].restored, record_restored_at(conn, RecordKind::PathRef, rows[i].id));
      // The keys are only collected here, so that the asset rows of the page are fetched with one
      // call after the loop.
      if (rows[i].backup_asset_file_pk) keys.push_back(*rows[i].backup_asset_file_pk);
    }
    TOVA_TRY(auto files, load_asset_files(conn, keys));
    for (auto& file : files) assets.emplace(file.asset_file_pk, std::move(file));
    return Unit{};
  }));

  Out items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<AssetFile> asset;
    // Copied and not moved out of the map, because two rows may name the same asset. A key with no
    // loaded asset leaves `asset` empty, and the row falls back to its legacy path.
    if (rows[i].backup_asset_file_pk)
      if (auto it = assets.find(*rows[i].backup_asset_file_pk); it != assets.end()) asset = it->second;
    // Has to come before the next statement, which moves the row away.
    TOVA_TRY(const auto backup, backup_location(storage, rows[i], asset));
    PathReferenceDto dto = path_reference_dto(std::move(rows[i]), std::move(extras[i].tag_ids), path_text(backup));
    dto.restored_at = extras[i].restored;
    items.push_back(std::move(dto));
  }
  return items;
}

}  // namespace tova
