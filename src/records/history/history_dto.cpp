/*
 * Turns stored image history rows into the JSON records that commands return, and fixes the field
 * names of that form. A record is built either by hydration through a Storage or by a load on a
 * caller's connection. Both collect tags, restore time, annotation state and image path, and meet
 * in history_record_dto. Hydration does its database reads in one transaction and checks the image
 * file afterwards, so file access does not prolong the transaction.
 */
#include "records/history/history_dto.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/text_util.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "records/record_pages/history_records.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

// The description is built once, on the first call, and then shared. C++ makes the initialisation
// of a local static safe across threads, and the returned reference stays valid.
const json::Record<HistoryVersionDto>& describe(json::Tag<HistoryVersionDto>) {
  using V = HistoryVersionDto;
  static const auto& r = json::describe_record<V>("HistoryVersionDto", [](auto& r) {
    // The quoted names are the JSON form and the member pointers are the C++ side. Renaming a
    // member is harmless, while changing a quoted name changes what readers of the JSON receive.
    r.field("id", &V::id).required();
    r.field("result", &V::result);
    r.field("promptName", &V::prompt_name).omit_empty();
    r.field("promptText", &V::prompt_text).omit_empty();
    r.field("timestamp", &V::timestamp).required();
    r.field("engine", &V::engine).omit_empty();
    r.field("model", &V::model).omit_empty();
    r.field("ocrStatus", &V::ocr_status).omit_empty();
  });
  return r;
}

const json::Record<HistoryRecordDto>& describe(json::Tag<HistoryRecordDto>) {
  using D = HistoryRecordDto;
  static const auto& r = json::describe_record<D>("HistoryRecordDto", [](auto& r) {
    r.field("restoredAt", &D::restored_at).omit_empty();
    r.field("id", &D::id).required();
    r.field("clipboardManuallySaved", &D::clipboard_manually_saved);
    r.field("clipboardCollected", &D::clipboard_collected);
    r.field("clipboardCollectedAt", &D::clipboard_collected_at).omit_empty();
    r.field("lanSyncReceived", &D::lan_sync_received);
    r.field("lanTransferReceived", &D::lan_transfer_received);
    r.field("privacyReviewPending", &D::privacy_review_pending);
    r.field("timestamp", &D::timestamp).required();
    r.field("result", &D::result);
    r.field("imagePath", &D::image_path).omit_empty();
    r.field("imageAssetFilePk", &D::image_asset_file_pk).omit_empty();
    r.field("hasAnnotation", &D::has_annotation);
    r.field("ocrStatus", &D::ocr_status).omit_empty();
    r.field("promptName", &D::prompt_name).omit_empty();
    r.field("promptText", &D::prompt_text).omit_empty();
    r.field("versions", &D::versions);
    r.field("versionCount", &D::version_count).omit_empty();
    r.field("latestVersionId", &D::latest_version_id).omit_empty();
    r.field("engine", &D::engine).omit_empty();
    r.field("model", &D::model).omit_empty();
    r.field("sortKey", &D::sort_key).omit_empty();
    r.field("rowVersion", &D::row_version).omit_empty();
    r.field("archiveMonth", &D::archive_month).omit_empty();
    r.field("favoritedAt", &D::favorited_at).omit_empty();
    r.field("tagIds", &D::tag_ids);
    // Page builders set the excerpt; an incoming one is dropped.
    r.field("searchNoteExcerpt", &D::search_note_excerpt)
        .omit_empty()
        .read_with([](const json::Value&, std::optional<std::string>&) { return ok_status(); });
  });
  return r;
}

const json::Record<HistoryMutationResult>& describe(json::Tag<HistoryMutationResult>) {
  using M = HistoryMutationResult;
  static const auto& r = json::describe_record<M>("HistoryMutationResult", [](auto& r) {
    r.field("upserted", &M::upserted);
    r.field("removedIds", &M::removed_ids);
    r.field("undoToken", &M::undo_token).omit_empty();
  });
  return r;
}

json::Value serialize_history_record_dto(const HistoryRecordDto& dto) { return json::encode(dto); }
json::Value serialize_history_mutation_result(const HistoryMutationResult& result) { return json::encode(result); }

// Copies the columns straight across, except for the status, which has no column of its own here
// and is worked out from the version's id and flags.
HistoryVersionDto build_history_version_dto(const OcrVersionRow& version) {
  HistoryVersionDto dto;
  dto.id = version.id;
  dto.result = version.result;
  dto.prompt_name = version.prompt_name;
  dto.prompt_text = version.prompt_text;
  dto.timestamp = version.timestamp_ms;
  dto.engine = version.engine;
  dto.model = version.model;
  dto.ocr_status = version_ocr_status(version.id, version.unknown_json);
  return dto;
}

// Expects a statement that is already bound and that selects id, result, prompt name, prompt text,
// timestamp, engine, model and flags in this order, since the columns are read by index. No rows
// give an empty list.
Result<std::vector<HistoryVersionDto>, StorageError> collect_history_versions(db::Statement& stmt) {
  std::vector<HistoryVersionDto> out;
  for (;;) {
    TOVA_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    OcrVersionRow v;
    TOVA_TRY(v.id, stmt.get_text(0));
    TOVA_TRY(v.result, stmt.get_text(1));
    TOVA_TRY(v.prompt_name, stmt.get_opt_text(2));
    TOVA_TRY(v.prompt_text, stmt.get_opt_text(3));
    TOVA_TRY(v.timestamp_ms, stmt.get_i64(4));
    TOVA_TRY(v.engine, stmt.get_opt_text(5));
    TOVA_TRY(v.model, stmt.get_opt_text(6));
    TOVA_TRY(auto flags_text, stmt.get_text(7));
    auto flags = json::parse(flags_text);
    // Unreadable flags fail as a conversion of the unknown_json column, like every row mapping.
    if (!flags) return err(StorageError(SqliteError::conversion_failure(7, "Text", flags.error().to_string())));
    // The flags have to be in place before the DTO is built, because the status is read from them.
    v.unknown_json = std::move(flags).value();
    out.push_back(build_history_version_dto(v));
  }
  return out;
}

namespace {

// The flags of the transfer form, read from the record's unknown_json.
void apply_record_flags(HistoryRecordDto& dto, std::string_view id, const json::Value& flags,
                        std::int64_t timestamp_ms) {
  // Flags that are not an object count as absent.
  const json::Value none;
  // A reference, so the usual case copies nothing. It may point at none, which is why none is a
  // named local that lives as long as f.
  const json::Value& f = flags.is_object() ? flags : none;
  const json::Value* manual = f.is_object() ? f.get("clipboard_collection_manual") : nullptr;
  // Just a JSON true counts. A missing key, the number 1 or the text "true" gives false, and
  // is_bool() is tested before as_bool() reads the value.
  dto.clipboard_manually_saved = manual && manual->is_bool() && manual->as_bool();
  dto.clipboard_collected = clipboard_collection_origin(RecordKind::Ocr, id, f);
  dto.clipboard_collected_at = clipboard_collected_at(RecordKind::Ocr, id, f, timestamp_ms);
  dto.lan_sync_received = is_lan_received(RecordKind::Ocr, id, f);
  const json::Value* transfer = f.is_object() ? f.get("lanTransferReceived") : nullptr;
  dto.lan_transfer_received = transfer && transfer->is_bool() && transfer->as_bool();
  dto.privacy_review_pending = privacy_review_pending(f);
  dto.favorited_at = favorite_at_ms(f);
}

}  // namespace

// Does no database or file access: what is not in the row has to be passed in, and the image path
// is taken as given. It leaves version_count, latest_version_id and search_note_excerpt unset.
HistoryRecordDto history_record_dto(const OcrRecordRow& row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> image_path, bool has_annotation,
                                    std::optional<std::int64_t> restored_at) {
  HistoryRecordDto dto;
  dto.restored_at = restored_at;
  dto.id = row.id;
  apply_record_flags(dto, row.id, row.unknown_json, row.timestamp_ms);
  dto.timestamp = row.timestamp_ms;
  dto.result = row.result;
  dto.image_path = std::move(image_path);
  dto.image_asset_file_pk = row.image_asset_file_pk;
  dto.has_annotation = has_annotation;
  dto.ocr_status = row.ocr_status;
  dto.prompt_name = row.prompt_name;
  dto.prompt_text = row.prompt_text;
  dto.versions.reserve(row.versions.size());
  for (const auto& v : row.versions) dto.versions.push_back(build_history_version_dto(v));
  dto.engine = row.engine;
  dto.model = row.model;
  dto.sort_key = row.sort_key;
  dto.row_version = row.row_version;
  dto.archive_month = row.archived_month;
  dto.tag_ids = std::move(tag_ids);
  return dto;
}

Result<json::Value, StorageError> history_record_dto_item(const OcrRecordRow& row, std::vector<std::string> tag_ids,
                                                          std::vector<OcrVersionRow> versions, bool has_annotation,
                                                          std::optional<std::int64_t> restored_at) {
  // The row is const and its versions arrive separately, so a copy is filled in. Versions already
  // present in the row are replaced, not merged.
  OcrRecordRow with_versions = row;
  with_versions.versions = std::move(versions);
  return serialize_history_record_dto(
      history_record_dto(with_versions, std::move(tag_ids), std::nullopt, has_annotation, restored_at));
}

namespace {

// Carries the results of the read transaction out to the file checks that follow it. The defaults
// describe a record without an image.
struct HydrationReads {
  std::vector<std::string> tag_ids;
  std::optional<AssetFile> asset;  // present occurrence only
  // How many asset rows share the file's path. Above 1, the file's metadata is not enough to
  // accept it.
  std::int64_t path_users = 0;
  bool has_annotation = false;
  std::optional<std::int64_t> restored_at;
};

// EXISTS yields a row with 0 or 1 even when nothing matches, so a missing document is a plain
// false and not an error.
Result<bool, StorageError> annotation_exists(const db::Connection& conn, std::int64_t asset_file_pk) {
  TOVA_TRY(auto n, conn.query_i64("SELECT EXISTS(SELECT 1 FROM annotation_documents WHERE source_asset_file_pk = ?1)",
                                  {db::SqlValue(asset_file_pk)}));
  return n != 0;
}

// The checks of a present occurrence: its path when the file can be trusted, nothing when it is
// gone, an integrity error when it changed (the caller shows the record without image).
Result<std::optional<fs::path>, StorageError> check_image(const Storage& storage, const AssetFile& asset,
                                                          std::int64_t path_users) {
  // Stays empty for an asset without a managed path, so such an asset does not fail when no data
  // directory is configured.
  fs::path data_dir;
  if (asset.managed_path) {
    TOVA_TRY(data_dir, require_data_dir(storage));
  }
  TOVA_TRY(fs::path path, asset_file_absolute_path(data_dir, asset));
  auto meta = assets_fs::stat_path(path);
  if (!meta) {
    // Only a missing file counts as gone. Another stat failure, such as a refused permission, is
    // an I/O error, because it does not show that the image is absent.
    if (meta.error() == std::errc::no_such_file_or_directory) return std::optional<fs::path>{};
    return err(io_error_with_path("读取资源 occurrence", path, meta.error()));
  }
  const std::string shown = assets_fs::lossy_text(path);
  if (!S_ISREG(meta->st_mode))
    return err(StorageError::integrity(
        fmt::format("资源 occurrence 当前路径不是文件：asset_file_pk={}, path={}", asset.asset_file_pk, shown)));
  // Compared only when a size was stored. A stored size of 1000 against a file of 1001 bytes fails
  // here, without the file being read.
  if (asset.byte_size && *asset.byte_size != static_cast<std::int64_t>(meta->st_size))
    return err(StorageError::integrity(
        fmt::format("资源 occurrence 大小已变化：asset_file_pk={}, path={}", asset.asset_file_pk, shown)));
  const auto mtime = assets_fs::mtime_ms(*meta);
  // Decides whether reading the whole file can be skipped. The asset must have no external path,
  // its path must not be shared, and the modification time must equal the stored one if there is
  // one. With path_users 1 and a stored time of 5000, a file at 5000 is accepted at once, while
  // one at 6000 goes on to the hash.
  const bool metadata_enough = !asset.external_path && path_users <= 1 &&
                               (!asset.modified_at_ms || (mtime && *mtime == *asset.modified_at_ms));
  if (metadata_enough) return std::optional<fs::path>{std::move(path)};
  // The metadata was not enough, and without a stored hash there is nothing to compare the content
  // with.
  if (!asset.sha256)
    return err(StorageError::integrity(fmt::format("资源 occurrence 缺少 sha256：asset_file_pk={}", asset.asset_file_pk)));
  TOVA_TRY(auto read, read_asset_file_checked(path));
  // Hex digests may differ in letter case and still be equal, so AB12 matches ab12.
  if (!equal_ignore_ascii_case(read.sha256, *asset.sha256))
    return err(StorageError::integrity(
        fmt::format("资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk={}, path={}",
                    asset.asset_file_pk, shown)));
  return std::optional<fs::path>{std::move(path)};
}

}  // namespace

// The row is taken by value, but its versions have to be filled in by the caller, since only tags,
// asset, annotation and restore time are read here.
Result<HistoryRecordDto, StorageError> hydrate_history_records(Storage& storage, OcrRecordRow row) {
  auto reads = run_read_transaction(storage, [&](db::Connection& conn) -> Result<HydrationReads, StorageError> {
    HydrationReads out;
    TOVA_TRY(out.tag_ids, record_tag_ids(conn, RecordKind::Ocr, row.id));
    if (row.image_asset_file_pk) {
      TOVA_TRY(auto files, load_asset_files(conn, {*row.image_asset_file_pk}));
      // An asset that is unknown or not marked present leaves out.asset empty, so the record gets
      // no path and no file check. The annotation lookup below still runs.
      if (!files.empty() && files.front().is_present) {
        // Has to come before the next line, which moves the asset out of files.
        TOVA_TRY(out.path_users, count_asset_files_by_path(conn, files.front()));
        out.asset = std::move(files.front());
      }
      if (*row.image_asset_file_pk > 0) {
        TOVA_TRY(out.has_annotation, annotation_exists(conn, *row.image_asset_file_pk));
      }
    }
    TOVA_TRY(out.restored_at, record_restored_at(conn, RecordKind::Ocr, row.id));
    return out;
  });
  if (!reads) return err(std::move(reads).error());

  std::optional<std::string> image_path;
  if (reads->asset) {
    auto checked = check_image(storage, *reads->asset, reads->path_users);
    if (checked) {
      // An empty optional means that the file is gone, so the path stays unset and nothing is
      // logged.
      if (*checked) image_path = assets_fs::lossy_text(**checked);
    } else if (const auto* integrity = checked.error().as<StorageError::Integrity>()) {
      // Only integrity errors are reduced to a log line, so one changed image does not hide its
      // record.
      const std::string line = history_image_check_failure_line(integrity->message);
      std::fprintf(stderr, "%s\n", line.c_str());
    } else {
      // Other errors, such as an unreadable file or a missing data directory, fail the whole
      // record.
      return err(std::move(checked).error());
    }
  }
  return history_record_dto(row, std::move(reads->tag_ids), std::move(image_path), reads->has_annotation,
                            reads->restored_at);
}

Result<json::Value, StorageError> hydrate_history_record_item(Storage& storage, OcrRecordRow row) {
  TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(row)));
  return serialize_history_record_dto(dto);
}

// Works on the caller's connection and opens no transaction, so inside a write transaction it also
// sees that transaction's own changes. An unknown or deleted id gives an empty optional, not an
// error.
Result<std::optional<HistoryRecordDto>, StorageError> load_history_record_dto(
    const db::Connection& conn, const std::optional<fs::path>& data_dir, std::string_view record_id) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT {} FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                                               kOcrRecordColumns)));
  TOVA_CHECK(stmt.bind(1, record_id));
  TOVA_TRY(bool found, stmt.step());
  if (!found) return std::optional<HistoryRecordDto>{};
  // Mapped while the statement still stands on the found row.
  TOVA_TRY(OcrRecordRow row, map_ocr_record_row(stmt));

  TOVA_TRY(auto tag_ids, record_tag_ids(conn, RecordKind::Ocr, row.id));
  TOVA_TRY(auto restored_at, record_restored_at(conn, RecordKind::Ocr, row.id));
  bool has_annotation = false;
  std::optional<std::string> image_path;
  if (row.image_asset_file_pk) {
    TOVA_TRY(has_annotation, annotation_exists(conn, *row.image_asset_file_pk));
    // Without a data directory an empty path is passed on. A path that cannot be resolved to a
    // value leaves image_path unset.
    TOVA_TRY(auto path, asset_file_paths(conn, data_dir.value_or(fs::path()), *row.image_asset_file_pk));
    if (path) image_path = assets_fs::lossy_text(*path);
  }
  // The column order is the one collect_history_versions reads by index, so the two have to change
  // together. Ordering by version_pk as well settles versions with equal ordinals.
  TOVA_TRY(auto versions_stmt, conn.prepare("SELECT id, result, prompt_name, prompt_text, timestamp_ms, engine, model, "
                                            "unknown_json FROM ocr_versions WHERE record_pk = ?1 "
                                            "ORDER BY ordinal, version_pk"));
  TOVA_CHECK(versions_stmt.bind(1, row.record_pk));
  TOVA_TRY(auto versions, collect_history_versions(versions_stmt));
  HistoryRecordDto dto =
      history_record_dto(row, std::move(tag_ids), std::move(image_path), has_annotation, restored_at);
  // Set after the record is built, because these versions were read straight into DTOs and are not
  // part of the row.
  dto.versions = std::move(versions);
  return std::optional<HistoryRecordDto>{std::move(dto)};
}

// Reads the record and its versions in one transaction, so a change in between cannot mix two
// states. Callers have to handle an empty optional.
Result<std::optional<OcrRecordRow>, StorageError> load_history_record(Storage& storage, std::int64_t record_pk) {
  return run_read_transaction(storage, [&](db::Connection& conn) {
    return fetch_ocr_record_with_versions(conn, record_pk, true);
  });
}

Result<std::int64_t, StorageError> register_record_image(Storage& storage, std::string_view image_path,
                                                         std::string_view asset_kind) {
  // Required for an absolute path too, so registration fails without a data directory in either
  // case.
  TOVA_TRY(fs::path data_dir, require_data_dir(storage));
  // A leading slash marks an absolute path, which is kept. Anything else is placed under the data
  // directory, so img/a.png becomes img/a.png inside it.
  const fs::path path = (!image_path.empty() && image_path.front() == '/') ? fs::path(std::string(image_path))
                                                                            : data_dir / std::string(image_path);
  return register_asset_file(storage, path, asset_kind);
}

Result<std::int64_t, StorageError> resolve_ocr_image_asset(Storage& storage, std::int64_t asset_file_pk) {
  // Keys start at 1, so zero and negative values are refused as invalid input before the database
  // is asked. A positive key with no row gives not-found instead.
  if (asset_file_pk < 1)
    return err(StorageError::invalid_data(fmt::format("OCR 图片 assetFilePk 必须为正整数：{}", asset_file_pk)));
  TOVA_TRY(auto file, fetch_asset_file(storage, asset_file_pk));
  if (!file) return err(StorageError::not_found("OCR 图片资源文件", std::to_string(asset_file_pk)));
  // Returns the key it was given: the value of the call is the check that the asset row exists.
  return asset_file_pk;
}

}  // namespace tova
