/*
 * Applies one month's removals, restores and upserts to archived image records or path references.
 * Both mutations check the month and ids, read and hash the named files before the write
 * transaction, then remove, restore and upsert in that order inside a single transaction. Prepared
 * files sit in vectors parallel to the record lists, and a file is registered as an asset only
 * when its record is written. Image records are only marked deleted and can be revived in place,
 * while path references are deleted outright and come back from the copy that the caller supplies.
 */
#include "records/archive/month_mutation.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "records/history/edit.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "records/lan_marks.h"
#include "records/path_references/store.h"
#include "records/record_pages/page_helpers.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/record_removal.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// Why a removed reference's backup stays on disk: the copy the call returns names it, and
// restoring that copy registers the same file again.
constexpr std::string_view kRemovedBackupReason = "path_reference_archive_removed";
constexpr std::string_view kImageAssetKind = "ocr_image";
constexpr std::string_view kBackupAssetKind = "path_reference_backup";

// The file of one incoming record: an asset file key known already, or a file read and hashed
// before the transaction and registered only when the record is written.
struct RecordFile {
  // At most one of the two is set. With neither, the record is written without an asset key.
  std::optional<std::int64_t> key;
  std::optional<NewAsset> asset;
};

StorageError refused_file_path(std::string_view given) {
  return StorageError::invalid_data(fmt::format("图片路径必须位于数据目录的 assets 文件夹内：{}", given));
}

// Whether an asset_files row already names the file, by its canonical location (managed inside
// the data folder, external outside) or by the path as given.
Result<bool, StorageError> asset_row_names(Storage& storage, const fs::path& data_dir, const fs::path& given,
                                           const fs::path& canonical) {
  // Starts as SQL NULL, which equals nothing in a comparison, so a file outside the data folder
  // can match only through external_path.
  SqlValue managed(nullptr);
  std::error_code ec;
  // Both sides must be canonical, or a symlink in the data folder's own path would make a file
  // inside it look external. If this fails, only the managed comparison is lost.
  const fs::path canonical_dir = fs::canonical(data_dir, ec);
  if (!ec) {
    if (auto rest = relative_path_within(canonical_dir, canonical)) {
      if (auto normalized = normalize_managed_path(*rest)) managed = SqlValue(*normalized);
    }
  }
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto n, conn->query_i64("SELECT EXISTS(SELECT 1 FROM asset_files WHERE managed_path = ?1 "
                                   "OR external_path = ?2 OR external_path = ?3)",
                                   {managed, SqlValue(canonical.string()), SqlValue(given.string())}));
  return n != 0;
}

// Accepts a regular file under the data folder's assets/ or a file an asset row already names,
// and reads it: anything else in or beside the data folder (the database, say) must never become
// an asset the collector may later delete. A relative path is joined onto the data folder; with
// `relative_must_be_safe` only when it neither climbs out nor is rooted.
Result<NewAsset, StorageError> read_record_file(Storage& storage, const fs::path& data_dir, std::string_view given,
                                                bool relative_must_be_safe, std::string_view asset_kind) {
  // The empty test must come first, since front() on an empty view is undefined. A NUL byte would
  // end the path early in the system's file calls, so another file than the one named could be
  // opened.
  if (given.empty() || given.find('\0') != std::string_view::npos) return err(refused_file_path(given));
  fs::path path;
  if (given.front() == '/') {
    path = fs::path(std::string(given));
  } else if (relative_must_be_safe) {
    auto joined = check_safe_managed_path(data_dir, given);
    if (!joined) return err(refused_file_path(given));
    path = std::move(*joined);
  } else {
    // A path such as ../x isn't refused at this point; it still has to pass one of the two tests
    // below.
    path = data_dir / std::string(given);
  }

  fs::path file;
  if (auto inside = edit_record_image_in_assets(data_dir, path.string())) {
    file = std::move(*inside);
  } else {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    // canonical() resolves symlinks and fails for a missing file, so the row lookup compares the
    // real location. The error code is read twice because is_regular_file sets it anew;
    // directories and devices are refused too.
    if (ec || !fs::is_regular_file(canonical, ec) || ec) return err(refused_file_path(given));
    TOVA_TRY(bool named, asset_row_names(storage, data_dir, path, canonical));
    if (!named) return err(refused_file_path(given));
    file = std::move(canonical);
  }
  TOVA_TRY(auto described, read_managed_asset(storage, file, asset_kind));
  return std::move(described.asset);
}

// The asset file key of a record being written, registering its file in the caller's transaction.
Result<std::optional<std::int64_t>, StorageError> register_record_file(const db::Connection& conn,
                                                                       const RecordFile& file) {
  // A known key wins and registers nothing. No key and no asset gives an empty result, which is
  // not an error.
  if (file.key) return file.key;
  if (!file.asset) return std::optional<std::int64_t>{};
  TOVA_TRY(auto registered, register_asset_occurrences(conn, *file.asset));
  // One asset was handed in, so exactly one key is expected back.
  TOVA_TRY(auto key, expect_single_asset_occurrence(registered.asset_file_pks));
  return std::optional<std::int64_t>{key};
}

// Leaves out remove_ids, where repeats are skipped later instead of refused. The views point into
// the mutation and hold only while its records stay in place.
template <typename Dto>
std::vector<std::string_view> record_ids(const ArchiveMonthMutation<Dto>& mutation) {
  std::vector<std::string_view> ids;
  ids.reserve(mutation.restore_records.size() + mutation.upsert_records.size());
  for (const auto& r : mutation.restore_records) ids.push_back(r.id);
  for (const auto& r : mutation.upsert_records) ids.push_back(r.id);
  return ids;
}

// The stored archived row with its archive item.
struct ArchivedPathRef {
  PathReferenceRow row;
  PathRefArchiveDto dto;
};

Result<std::optional<ArchivedPathRef>, StorageError> read_archived_row(const db::Connection& conn, Storage& storage,
                                                                      std::string_view id) {
  using Out = std::optional<ArchivedPathRef>;
  // A reference without an archive month gives no result, just like an unknown id.
  TOVA_TRY(auto row, conn.query_optional<PathReferenceRow>(
                         fmt::format("SELECT {} FROM path_references WHERE id = ?1 AND archived_month IS NOT NULL",
                                     kPathReferenceColumns),
                         {SqlValue(std::string(id))}, map_path_reference_row));
  if (!row) return Out{};
  // Gathers what the returned copy needs while the row still exists, since the month mutation
  // deletes it afterwards.
  TOVA_TRY(auto tag_ids, record_tag_ids(conn, RecordKind::PathRef, row->id));
  TOVA_TRY(auto restored_at, record_restored_at(conn, RecordKind::PathRef, row->id));
  TOVA_TRY(auto backup, resolve_path_reference_backup(storage, *row));
  // The item is built from the row before the next line moves the row away; swapping the two would
  // read a moved-from row.
  PathRefArchiveDto dto = path_ref_archive_dto(*row, std::move(tag_ids), backup, restored_at);
  return Out{ArchivedPathRef{std::move(*row), std::move(dto)}};
}

// The files of `records`, in their order, each prepared by `prepare` (read and hashed outside the
// writer lock).
template <typename Record, typename Prepare>
Result<std::vector<RecordFile>, StorageError> prepare_record_files(const std::vector<Record>& records,
                                                                   const Prepare& prepare) {
  // Entry i belongs to record i, and the mutations index by that, so a record without a file still
  // gets an empty entry. The first failure ends the call before anything is written.
  std::vector<RecordFile> files;
  files.reserve(records.size());
  for (const auto& record : records) {
    TOVA_TRY(auto file, prepare(record));
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

const json::Record<HistoryArchiveRemoved>& describe(json::Tag<HistoryArchiveRemoved>) {
  static const auto& r = json::describe_record<HistoryArchiveRemoved>(
      "HistoryArchiveRemoved", [](auto& r) { r.field("removed", &HistoryArchiveRemoved::removed); });
  return r;
}

const json::Record<PathRefArchiveRemoved>& describe(json::Tag<PathRefArchiveRemoved>) {
  static const auto& r = json::describe_record<PathRefArchiveRemoved>(
      "PathRefArchiveRemoved", [](auto& r) { r.field("removed", &PathRefArchiveRemoved::removed); });
  return r;
}

Result<Unit, StorageError> check_archive_month_mutation(std::string_view month,
                                                        const std::vector<std::string_view>& record_ids) {
  TOVA_CHECK(validate_archive_month(month));
  std::unordered_set<std::string_view> seen;
  for (std::string_view id : record_ids) {
    // Trimming serves only the blank test. Ids are compared as given, so "a" and " a" count as two
    // different ids.
    if (trim_white_space(id).empty()) return err(StorageError::invalid_data("archive mutation 记录 id 不能为空"));
    if (!seen.insert(id).second)
      return err(StorageError::invalid_data(fmt::format("archive mutation 包含重复 id：{}", id)));
  }
  return Unit{};
}

Result<HistoryArchiveRemoved, StorageError> mutate_history_archive(Storage& storage,
                                                                   HistoryArchiveMutation mutation) {
  // A user's write: the default source, never a context a pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  const std::string& month = mutation.month;
  // Repeats the check made by the command binding, so the rule also holds for a direct caller.
  TOVA_CHECK(check_archive_month_mutation(month, record_ids(mutation)));
  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));

  // Images: the files are read and hashed here, outside the writer lock.
  const auto prepare = [&](const HistoryRecordDto& record) -> Result<RecordFile, StorageError> {
    RecordFile file;
    // A key wins over a path, in which case the path isn't read at all. A record with neither is
    // written without an image.
    if (record.image_asset_file_pk) {
      TOVA_TRY(file.key, resolve_ocr_image_asset(storage, *record.image_asset_file_pk));
    } else if (record.image_path) {
      TOVA_TRY(file.asset, read_record_file(storage, data_dir, *record.image_path, false, kImageAssetKind));
    }
    return file;
  };
  // Runs for each restore record, even one whose stored row will be kept, so an unreadable path
  // fails the whole call either way.
  TOVA_TRY(const std::vector<RecordFile> restore_files, prepare_record_files(mutation.restore_records, prepare));
  TOVA_TRY(const std::vector<RecordFile> upsert_files, prepare_record_files(mutation.upsert_records, prepare));

  // Made once, outside the loop, so that the records removed by one call share it. The process id
  // and the time in milliseconds tell calls apart, as in archive-mutation-4711-1700000000000.
  const std::string batch_id = fmt::format("archive-mutation-{}-{}", static_cast<long>(::getpid()), clock().now_ms());
  const std::optional<fs::path> loader_dir = data_dir;

  // Removal comes first, so an id that is both removed and restored ends up live: the first loop
  // marks it deleted, and the second finds the mark and clears it, keeping the stored content.
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<HistoryArchiveRemoved, StorageError> {
    HistoryArchiveRemoved out;
    std::unordered_set<std::string_view> handled;
    for (const auto& id : mutation.remove_ids) {
      if (!handled.insert(id).second) continue;
      // Loaded before the update, so the returned copy shows the record as it was before the
      // deletion mark.
      TOVA_TRY(auto loaded, load_history_record_dto(conn, loader_dir, id));
      // An unknown id, or one in another month, is skipped without an error; the caller sees it
      // only by its absence from the result.
      if (!loaded || loaded->archive_month != month) continue;
      // Rows already deleted don't match, so the count is 0 and they aren't reported: the result
      // names just what this call removed. One timestamp serves both the deletion and the update
      // time.
      TOVA_TRY(auto changed, conn.execute("UPDATE ocr_records SET deleted_at_ms = ?3, updated_at_ms = ?3, "
                                          "delete_batch_id = ?4, row_version = row_version + 1 "
                                          "WHERE id = ?1 AND archived_month = ?2 AND deleted_at_ms IS NULL",
                                          {SqlValue(id), SqlValue(month), SqlValue(clock().now_ms()),
                                           SqlValue(batch_id)}));
      if (changed == 1) out.removed.push_back(std::move(*loaded));
    }

    for (std::size_t i = 0; i < mutation.restore_records.size(); ++i) {
      auto& record = mutation.restore_records[i];
      // Overrides the month in the incoming copy, so the record lands in the call's month whatever
      // it says.
      record.archive_month = month;
      // There are three outcomes: no row inserts the incoming copy, 1 revives the deleted row, and
      // 0 means a live record, which is left alone even if it lies in another month.
      TOVA_TRY(auto deleted, conn.query_optional<std::int64_t>(
                                 "SELECT deleted_at_ms IS NOT NULL FROM ocr_records WHERE id = ?1",
                                 {SqlValue(record.id)}, [](const db::Statement& s) { return s.get_i64(0); }));
      if (!deleted) {
        // Registered only in this branch; a revived or live record keeps its own image, and the
        // prepared file goes unused.
        TOVA_TRY(auto key, register_record_file(conn, restore_files[i]));
        TOVA_CHECK(upsert_history_record(conn, record, key, false));
      } else if (*deleted != 0) {
        // The stored content comes back as it is; the incoming copy only names the record.
        TOVA_CHECK(conn.execute("UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL, "
                                "archived_month = ?2, row_version = row_version + 1, updated_at_ms = ?3 "
                                "WHERE id = ?1 AND deleted_at_ms IS NOT NULL",
                                {SqlValue(record.id), SqlValue(month), SqlValue(clock().now_ms())}));
      }
    }

    for (std::size_t i = 0; i < mutation.upsert_records.size(); ++i) {
      auto& record = mutation.upsert_records[i];
      record.archive_month = month;
      // Unlike the restore loop, this doesn't look at the stored row first, so the file is
      // registered for each record.
      TOVA_TRY(auto key, register_record_file(conn, upsert_files[i]));
      TOVA_CHECK(upsert_history_record(conn, record, key, true));
    }
    return out;
  });
}

Result<std::optional<PathRefArchiveDto>, StorageError> read_archived_path_reference(const db::Connection& conn,
                                                                                    Storage& storage,
                                                                                    std::string_view id) {
  TOVA_TRY(auto archived, read_archived_row(conn, storage, id));
  if (!archived) return std::optional<PathRefArchiveDto>{};
  return std::optional<PathRefArchiveDto>{std::move(archived->dto)};
}

// With replace_existing false, a stored row is left wholly as it is, marks included. An update
// replaces the main columns and adjusts the LAN and favourite marks, while clipboard marks and
// tags are written only for a new row.
Result<Unit, StorageError> upsert_archived_path_reference(const db::Connection& conn, const PathRefArchiveDto& record,
                                                          std::optional<std::int64_t> backup_asset_file_pk,
                                                          bool replace_existing) {
  if (trim_white_space(record.id).empty() || trim_white_space(record.original_path).empty())
    return err(StorageError::invalid_data("文件引用 id/original_path 不能为空"));
  TOVA_CHECK(validate_archive_month(std::string_view(record.archive_month)));
  // SQLite integers are signed 64-bit: 9223372036854775807 still fits, while one more would turn
  // negative in the casts below.
  if (record.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return err(StorageError::invalid_data("文件引用 size 超出 SQLite INTEGER"));

  const SqlValue backup_key = backup_asset_file_pk ? SqlValue(*backup_asset_file_pk) : SqlValue(nullptr);
  // A key displaces the path: key 7 with a path stores 7 and NULL, a path alone stores NULL and
  // the path, and neither stores two NULLs.
  const SqlValue backup_column =
      backup_asset_file_pk || !record.backup_path ? SqlValue(nullptr) : SqlValue(*record.backup_path);
  // The lookup has no month condition, so a reference that isn't archived also counts as existing,
  // and an update then moves it into the record's month.
  TOVA_TRY(auto existing, conn.query_optional<std::int64_t>("SELECT path_ref_pk FROM path_references WHERE id = ?1",
                                                            {SqlValue(record.id)},
                                                            [](const db::Statement& s) { return s.get_i64(0); }));
  if (existing && !replace_existing) return Unit{};

  const SqlValue id(record.id);
  if (existing) {
    // unknown_json isn't in the list, so whatever the row already keeps there survives the update.
    TOVA_CHECK(conn.execute(
        "UPDATE path_references SET original_path = ?2, backup_asset_file_pk = ?3, backup_path = ?4, filename = ?5, "
        "byte_size = ?6, created_at_ms = ?7, archived_month = ?8 WHERE path_ref_pk = ?1",
        {SqlValue(*existing), SqlValue(record.original_path), backup_key, backup_column, SqlValue(record.filename),
         SqlValue(static_cast<std::int64_t>(record.size)), SqlValue(record.created_at),
         SqlValue(record.archive_month)}));
  } else {
    // unknown_json starts as an empty object because json_set on NULL yields NULL, and the marks
    // set below would be lost.
    TOVA_CHECK(conn.execute(
        "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
        "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}')",
        {id, SqlValue(record.original_path), backup_key, backup_column, SqlValue(record.filename),
         SqlValue(static_cast<std::int64_t>(record.size)), SqlValue(record.created_at),
         SqlValue(record.archive_month)}));
    // The manual mark wins: when both flags are set, the collection time isn't stored.
    // json('true') writes a boolean; the bare text would become a JSON string.
    if (record.clipboard_manually_saved) {
      TOVA_CHECK(conn.execute("UPDATE path_references SET unknown_json = json_set(unknown_json, "
                              "'$.clipboard_collection_manual', json('true')) WHERE id = ?1",
                              {id}));
    } else if (record.clipboard_collected) {
      // A missing, zero or negative collection time falls back to the creation time: 0 with
      // created_at 1000 stores 1000.
      const std::int64_t at = record.clipboard_collected_at && *record.clipboard_collected_at > 0
                                  ? *record.clipboard_collected_at
                                  : record.created_at;
      const json::Value collection(json::Object{{"collected_at_ms", json::Value(at)}});
      // json(?2) stores the bound text as an object; without it SQLite would keep it as one quoted
      // string.
      TOVA_CHECK(conn.execute("UPDATE path_references SET unknown_json = json_set(unknown_json, "
                              "'$.clipboard_collection', json(?2)) WHERE id = ?1",
                              {id, SqlValue(json::to_compact(collection))}));
    }
  }

  // A transfer outranks a sync when both flags are set. With neither, nothing is cleared here, so
  // an update leaves earlier marks in place.
  if (record.lan_transfer_received) {
    TOVA_CHECK(mark_lan_transfer_received(conn, RecordKind::PathRef, record.id));
  } else if (record.lan_sync_received) {
    TOVA_CHECK(mark_lan_sync_received(conn, RecordKind::PathRef, record.id));
  }
  // Zero and negative times count as not favourited. Unlike the LAN marks, a missing value removes
  // the stored one, so an update can take the favourite away; json_remove does nothing when the
  // key isn't there.
  if (record.favorited_at && *record.favorited_at > 0) {
    TOVA_CHECK(conn.execute(
        "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', ?2) WHERE id = ?1",
        {id, SqlValue(*record.favorited_at)}));
  } else {
    TOVA_CHECK(conn.execute(
        "UPDATE path_references SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE id = ?1", {id}));
  }
  // An update ignores the record's tag_ids and keeps the tags the stored row has.
  if (!existing) TOVA_CHECK(apply_record_tag_edit(conn, RecordKind::PathRef, record.id, record.tag_ids));
  return Unit{};
}

Result<PathRefArchiveRemoved, StorageError> mutate_path_ref_archive(Storage& storage,
                                                                    PathRefArchiveMutation mutation) {
  // A user's write: the default source, never a context a pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  const std::string& month = mutation.month;
  TOVA_CHECK(check_archive_month_mutation(month, record_ids(mutation)));
  TOVA_TRY(const fs::path data_dir, require_data_dir(storage));

  // Backups: the files are read and hashed here, outside the writer lock.
  const auto prepare = [&](const PathRefArchiveDto& record) -> Result<RecordFile, StorageError> {
    RecordFile file;
    // The backup is found by path alone. A relative path that climbs out of the data folder is
    // refused at once, which the image records' call doesn't ask for.
    if (record.backup_path) {
      TOVA_TRY(file.asset, read_record_file(storage, data_dir, *record.backup_path, true, kBackupAssetKind));
    }
    return file;
  };
  TOVA_TRY(const std::vector<RecordFile> restore_files, prepare_record_files(mutation.restore_records, prepare));
  TOVA_TRY(const std::vector<RecordFile> upsert_files, prepare_record_files(mutation.upsert_records, prepare));

  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<PathRefArchiveRemoved, StorageError> {
    PathRefArchiveRemoved out;
    std::unordered_set<std::string_view> handled;
    for (const auto& id : mutation.remove_ids) {
      // A repeated id is skipped here, not refused, so it can't be removed or reported twice.
      if (!handled.insert(id).second) continue;
      TOVA_TRY(auto archived, read_archived_row(conn, storage, id));
      if (!archived || archived->dto.archive_month != month) continue;
      // Must run while the row still exists; an error here stops the call before the delete.
      TOVA_CHECK(before_record_removed(conn, storage, RecordKind::PathRef, id));
      TOVA_TRY(auto deleted, conn.execute("DELETE FROM path_references WHERE id = ?1 AND archived_month = ?2",
                                          {SqlValue(id), SqlValue(month)}));
      if (deleted != 1) continue;
      if (const auto backup = archived->row.backup_asset_file_pk) {
        // Asked after the delete, so the row just removed no longer counts. If another record
        // still refers to the file, that reference keeps it and no retention entry is needed.
        TOVA_TRY(bool referenced, is_asset_file_referenced(conn, *backup));
        if (!referenced) TOVA_CHECK(retain_asset_file(conn, *backup, kRemovedBackupReason));
      }
      out.removed.push_back(std::move(archived->dto));
    }

    for (std::size_t i = 0; i < mutation.restore_records.size(); ++i) {
      auto& record = mutation.restore_records[i];
      record.archive_month = month;
      // Any stored row ends the restore, whatever its month. The upsert would leave it alone too,
      // but by then the file would already have been registered for nothing. An id removed above
      // has no row left, so it is inserted anew from the incoming copy.
      TOVA_TRY(auto stored, conn.query_i64("SELECT EXISTS(SELECT 1 FROM path_references WHERE id = ?1)",
                                           {SqlValue(record.id)}));
      if (stored != 0) continue;
      TOVA_TRY(auto key, register_record_file(conn, restore_files[i]));
      TOVA_CHECK(upsert_archived_path_reference(conn, record, key, false));
    }

    for (std::size_t i = 0; i < mutation.upsert_records.size(); ++i) {
      auto& record = mutation.upsert_records[i];
      record.archive_month = month;
      // A record without a backup path yields no key, and the upsert then clears both backup
      // columns of an existing row.
      TOVA_TRY(auto key, register_record_file(conn, upsert_files[i]));
      TOVA_CHECK(upsert_archived_path_reference(conn, record, key, true));
    }
    return out;
  });
}

}  // namespace tova
