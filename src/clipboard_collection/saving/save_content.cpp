#include "clipboard_collection/saving/save_content.h"

#include <fmt/format.h>

#include <utility>

#include "clipboard_collection/saving/asset_lines.h"
#include "clipboard_collection/saving/collection_files.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/path_references.h"
#include "clipboard_collection/source_apps/registry.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "image_assets/duplicate_lookup.h"
#include "image_codec/image_codec.h"
#include "records/history/history_rows.h"
#include "settings/settings.h"
#include "storage/assets_fs.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

Result<CollectionSaveOutcome, StorageError> save_text(Storage& storage, const std::string& text,
                                                      const std::optional<ObservedApplication>& application) {
  if (const auto data_dir = storage.data_directory()) {
    if (auto base = normalize_absolute_path(assets_fs::lossy_text(*data_dir / "assets"))) {
      if (assets_fs::stat_path(*base) && text_names_only_collection_assets(text, *base))
        return CollectionSaveOutcome{CollectionSkipped{}};
    }
  }
  CollectionSaved saved;
  saved.dedup_key = content_dedup_key("text", text);
  TOVA_TRY(auto existing, find_paste_text_by_content(storage, text));
  if (existing) {
    saved.records = std::move(*existing);
    return CollectionSaveOutcome{std::move(saved)};
  }
  if (text.empty()) return err(StorageError::invalid_data("剪贴板文字为空"));
  // The store hands the application on to the source-application link in its JSON form.
  std::optional<SourceAppEvidence> evidence;
  if (application) evidence = SourceAppEvidence{json::encode(*application)};
  TOVA_TRY(auto stored, store_text_as_managed_asset(storage, text, collection_flags(), evidence));
  saved.records = single_record_match(CollectedRecordKind::TextPaste, std::move(stored.item_id), std::move(stored.path));
  saved.new_records = 1;
  return CollectionSaveOutcome{std::move(saved)};
}

Result<CollectionSaveOutcome, StorageError> save_image(Storage& storage, const std::vector<std::uint8_t>& png,
                                                       const std::optional<ObservedApplication>& application) {
  CollectionSaved saved;
  saved.dedup_key = image_dedup_key(png);
  TOVA_TRY(auto existing, find_duplicate_image_record(storage, png));
  if (existing) {
    saved.records = std::move(*existing);
    return CollectionSaveOutcome{std::move(saved)};
  }
  if (png.empty() || png.size() > kMaxCollectedImageBytes)
    return err(StorageError::invalid_data("剪贴板图片为空或超过 64 MiB 限制"));
  // The whole PNG must decode within the limits; the pixels are not used further.
  const image::Limits limits{kMaxCollectedImageSide, kMaxCollectedImageSide, kMaxCollectedImageDecodeBytes};
  if (auto decoded = image::decode_bounded(png, image::Format::Png, limits); !decoded)
    return err(StorageError::invalid_data(fmt::format("剪贴板 PNG 图片无效：{}", decoded.error().text)));

  const std::string id = collection_record_id("image");
  const std::int64_t now = clock().now_ms();
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  const fs::path folder = data_dir / "assets" / "ocr" / assets_fs::format_local_time(now, "%Y") /
                          assets_fs::format_local_time(now, "%m");
  TOVA_CHECK(ensure_collection_asset_dir(data_dir, folder));
  const fs::path target = folder / fmt::format("clipboard_collection_{}.png", id);

  auto temp = create_collection_temp_file(folder);
  if (!temp) return err(io_error_with_path("创建自动收集图片临时文件", folder, temp.error()));
  if (auto e = temp->write_all_and_sync(png.data(), png.size())) {
    temp->close();
    discard_temp_file(temp->path());
    return err(io_error_with_path("写入自动收集图片", target, e));
  }
  if (auto e = persist_collection_temp_file(*temp, target)) {
    temp->close();
    discard_temp_file(temp->path());
    return err(io_error_with_path("保存自动收集图片", target, e));
  }
  temp->close();
  TOVA_TRY(saved.records, save_collected_image(storage, target, png, id, collection_flags(), application));
  saved.new_records = 1;
  return CollectionSaveOutcome{std::move(saved)};
}

Result<CollectionSaveOutcome, StorageError> save_files(Storage& storage, const std::vector<std::string>& paths,
                                                       const std::optional<ObservedApplication>& application) {
  TOVA_TRY(auto result, save_collected_files(storage, paths, PathReferenceSaveMode::Collected, application));
  CollectionSaved saved;
  saved.dedup_key = files_dedup_key(paths);
  saved.records = std::move(result.first);
  saved.new_records = result.second;
  return CollectionSaveOutcome{std::move(saved)};
}

// The registration's digest must be that of the bytes written; in "pixels" mode the pixel hash of
// the bytes goes with it.
Result<ImageDuplicateKeys, StorageError> asset_pixel_hash(const NewAsset& registration,
                                                          std::span<const std::uint8_t> bytes) {
  ImageDuplicateKeys keys;
  keys.content_sha256 =
      sha256_hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto& file = registration.files.front();
  if (!file.sha256 || *file.sha256 != keys.content_sha256)
    return err(StorageError::integrity("新图片在登记前发生变化"));
  auto settings = current_settings();
  if (settings && settings->image_dedup_mode == "pixels") keys.pixel_hash = image::pixel_hash(bytes);
  return keys;
}

}  // namespace

Result<CollectedRecords, StorageError> save_collected_image(Storage& storage, const fs::path& image_file,
                                                            std::span<const std::uint8_t> bytes,
                                                            const std::string& record_id, const json::Object& flags,
                                                            const std::optional<ObservedApplication>& application) {
  auto body = [&]() -> Result<CollectedRecords, StorageError> {
    TOVA_TRY(auto retention, load_retention_settings());
    TOVA_TRY(auto described, read_managed_asset(storage, image_file, "ocr_image"));
    if (described.asset.files.empty() || !described.asset.files.front().managed_path)
      return err(StorageError::integrity("自动收集图片逃逸当前数据目录"));
    TOVA_TRY(auto keys, asset_pixel_hash(described.asset, bytes));
    const std::int64_t now = clock().now_ms();
    TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_TRY(auto registered, register_asset_occurrences(conn, described.asset));
      if (registered.asset_file_pks.size() != 1)
        return err(StorageError::invalid_data(
            fmt::format("期望资源恰好注册一个文件，实际为 {} 个", registered.asset_file_pks.size())));
      TOVA_CHECK(store_asset_pixel_hash(keys, conn));
      NewOcrRecord record;
      record.id = record_id;
      record.timestamp_ms = now;
      record.created_at_ms = now;
      record.updated_at_ms = now;
      record.result = "";
      record.image_asset_file_pk = registered.asset_file_pks.front();
      record.unknown_json = json::Value(flags);
      TOVA_CHECK(insert_ocr_record(conn, record));
      TOVA_CHECK(attach_source_application(conn, RecordKind::Ocr, record_id, application));
      TOVA_CHECK(archive_records_past_retention(conn, retention, {}));
      return Unit{};
    }));
    return single_record_match(CollectedRecordKind::OcrImage, record_id, assets_fs::lossy_text(image_file));
  };
  auto result = body();
  if (!result) return err(cleanup_new_files_on_error(image_file, std::move(result).error()));
  return result;
}

Result<CollectionSaveOutcome, StorageError> save_collected_content(Storage& storage, const CollectedContent& content,
                                                                   const std::optional<ObservedApplication>& application) {
  if (const auto* text = std::get_if<CollectedText>(&content)) return save_text(storage, text->text, application);
  if (const auto* image = std::get_if<CollectedImage>(&content)) return save_image(storage, image->png, application);
  return save_files(storage, std::get<CollectedFiles>(content).paths, application);
}

RecordFileMatch record_file_match_of(const CollectedRecords& records) {
  return RecordFileMatch{collected_record_kind_to_record_kind(records.kind), records.ids, records.paths};
}

Result<Unit, StorageError> record_source_app_evidence(Storage& storage, const ObservedApplication& application) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(upsert_source_application(conn, application.application, true));
    TOVA_CHECK(conn.execute("UPDATE source_apps SET last_evidence=?2 WHERE id=?1",
                            {db::SqlValue(application.application.id),
                             db::SqlValue(std::string(source_evidence_text(application.evidence)))}));
    return Unit{};
  });
}

}  // namespace tova
