#include "clipboard_collection/saving/duplicate_keys.h"

#include <string>
#include <variant>

#include "core/text_util.h"
#include "image_assets/duplicate_lookup.h"
#include "image_codec/image_codec.h"
#include "settings/settings.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

std::string content_dedup_key(std::string_view kind_word, std::string_view bytes) {
  Sha256 digest;
  digest.update(kind_word.data(), kind_word.size());
  const char zero = 0;
  digest.update(&zero, 1);
  digest.update(bytes.data(), bytes.size());
  return hex_lower(digest.finish());
}

std::string image_dedup_key(std::span<const std::uint8_t> bytes) {
  auto settings = current_settings();
  if (settings && settings->image_dedup_mode == "pixels") {
    if (auto pixels = image::pixel_hash(bytes)) return *pixels;
  }
  return content_dedup_key("image", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string files_dedup_key(const std::vector<std::string>& paths) {
  json::Array list;
  for (const auto& p : paths) {
    if (!is_valid_utf8(p)) return content_dedup_key("files", "");
    list.emplace_back(p);
  }
  return content_dedup_key("files", json::to_compact(json::Value(std::move(list))));
}

Result<std::optional<CollectedRecords>, StorageError> find_duplicate_image_record(Storage& storage,
                                                                                  std::span<const std::uint8_t> bytes) {
  using Out = std::optional<CollectedRecords>;
  TOVA_TRY(auto lookup, find_record_by_pixel_hash(storage, bytes, false));
  const auto* found = std::get_if<ImageDuplicate>(&lookup);
  if (!found) return Out{};
  TOVA_TRY(auto match,
           find_record_by_asset_file(storage, found->asset_file_pk, lossy_utf8(found->path.native()), false));
  if (!match) return Out{};
  const CollectedRecordKind kind =
      match->kind == RecordKind::Ocr ? CollectedRecordKind::OcrImage : CollectedRecordKind::ImagePaste;
  return Out{CollectedRecords{kind, std::move(match->ids), std::move(match->paths)}};
}

}  // namespace tova
