#include "image_assets/ocr_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "image_assets/file_writing.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

const json::Record<SavedOcrImage>& describe(json::Tag<SavedOcrImage>) {
  static const auto& r = json::describe_record<SavedOcrImage>("SavedOcrImage", [](auto& r) {
    r.field("path", &SavedOcrImage::path);
    r.field("assetFilePk", &SavedOcrImage::asset_file_pk);
  });
  return r;
}

namespace {

constexpr std::string_view kOcrImageKind = "ocr_image";
constexpr mode_t kOwnFileMode = 0600;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const fs::path&)>& after_write_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Turns any recognised raster format into PNG; a PNG is only proven decodable (under the same
// allocation limit) and kept byte for byte, so a broken or hostile PNG never becomes an asset.
Result<std::vector<std::uint8_t>> normalize_to_png(std::vector<std::uint8_t> bytes) {
  const auto format = image::guess_format(bytes);
  if (!format) return err(fmt::format("Unsupported OCR image format: {}", image::kFormatNotDeterminedText));
  image::Limits limits;
  limits.max_alloc = kOcrDecodeAllocLimit;
  auto decoded = image::decode_bounded(bytes, *format, limits);
  if (!decoded) return err(fmt::format("Failed to decode OCR image: {}", decoded.error().text));
  if (*format == image::Format::Png) return bytes;

  image::PngOptions options;
  options.zlib_level = 1;
  options.max_output = kMaxOcrImageBytes;
  auto png = image::encode_png(*decoded, options);
  if (!png) {
    // The only limit of the encoder here is the output bound.
    if (png.error().is_limit()) return err("normalized OCR image is too large");
    return err(fmt::format("Failed to encode OCR image as PNG: {}", png.error().text));
  }
  if (png->size() > kMaxOcrImageBytes) return err("normalized OCR image is too large");
  return std::move(png).value();
}

// The stem of the cleaned file name; "ocr" when there is none. A NUL cannot be part of a file
// name on disk (the system call would cut the name there), so it is dropped like the unsafe
// characters.
std::string ocr_file_stem(std::string_view filename) {
  std::string cleaned = strip_unsafe_filename_chars(filename);
  cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\0'), cleaned.end());
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "ocr";
  std::string stem = fs::path(cleaned).stem().string();
  return stem.empty() ? std::string("ocr") : stem;
}

// "{stem}.png", then "{stem}_1.png", "{stem}_2.png", ...: the first name where nothing exists (a
// dangling link counts as free, as the existence test follows links).
fs::path choose_free_name(const fs::path& dir, const std::string& stem) {
  auto taken = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  fs::path candidate = dir / (stem + ".png");
  for (std::uint64_t n = 1; taken(candidate); ++n) candidate = dir / fmt::format("{}_{}.png", stem, n);
  return candidate;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Removes the file only while it is still the one this call wrote: whatever another writer put at
// that path in between is not ours to delete.
void remove_if_ours(const fs::path& path, const std::optional<FileId>& written) {
  if (!written) return;
  auto now = file_id(path);
  if (!now || now->dev != written->dev || now->ino != written->ino) return;
  (void)::unlink(path.c_str());
}

}  // namespace

void set_ocr_store_after_write_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex());
  after_write_hook() = std::move(hook);
}

Result<SavedOcrImage> store_ocr_image(const StorageState& state, std::vector<std::uint8_t> bytes,
                                      std::string_view filename, bool dedup) {
  if (bytes.empty()) return err("OCR image is empty");
  if (bytes.size() > kMaxOcrImageBytes) return err("OCR image is too large");
  TOVA_TRY(bytes, normalize_to_png(std::move(bytes)));

  // The lookup, the write and the registration are one step for every saver of new content.
  // Lock order: this lock, the storage read guard, the writer connection.
  std::lock_guard save_lock(content_save_lock());
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  Storage& storage = **guard;

  std::optional<ImageDuplicateKeys> keys;
  if (dedup) {
    auto found = find_record_by_pixel_hash(storage, bytes, /*ocr_only=*/false);
    if (!found) return err(found.error().display());
    if (auto* duplicate = std::get_if<ImageDuplicate>(&*found))
      return SavedOcrImage{assets_fs::lossy_text(duplicate->path), duplicate->asset_file_pk};
    keys = std::get<ImageDuplicateKeys>(std::move(*found));
  }

  const auto data_dir = storage.data_directory();
  if (!data_dir || data_dir->empty()) return err("当前 SQLite 存储缺少数据目录");
  TOVA_TRY(auto dir, new_asset_shard_path(*data_dir, "ocr"));
  const fs::path path = choose_free_name(dir, ocr_file_stem(filename));

  if (auto written = write_file_atomically(path, bytes, kOwnFileMode); !written)
    return err(fmt::format("Failed to write image: {}", written.error()));
  const auto written_id = file_id(path);
  {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(hook_mutex());
      hook = after_write_hook();
    }
    if (hook) hook(path);
  }

  auto registered = keys ? register_deduplicated_ocr_image(storage, path, *keys)
                         : register_asset_file(storage, path, kOcrImageKind);
  if (!registered) {
    remove_if_ours(path, written_id);
    return err(fmt::format("登记 OCR 图片资源失败：{}", registered.error().display()));
  }
  return SavedOcrImage{assets_fs::lossy_text(path), *registered};
}

Result<std::int64_t, StorageError> register_deduplicated_ocr_image(Storage& storage, const fs::path& path,
                                                                   const ImageDuplicateKeys& keys) {
  TOVA_TRY(auto described, read_managed_asset(storage, path, kOcrImageKind));
  const NewAssetFile& file = described.asset.files.front();
  if (!file.managed_path) return err(StorageError::integrity("新图片不在当前数据目录内"));
  // Another writer may have replaced the file since the lookup hashed its bytes; registering it
  // under those keys would pair a pixel hash with different content.
  if (!file.sha256 || *file.sha256 != keys.content_sha256)
    return err(StorageError::integrity("新图片在登记前发生变化"));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
    TOVA_TRY(auto registered, register_asset_occurrences(conn, described.asset));
    TOVA_TRY(auto asset_file_pk, expect_single_asset_occurrence(registered.asset_file_pks));
    TOVA_CHECK(store_asset_pixel_hash(keys, conn));
    return asset_file_pk;
  });
}

diag::CaptureErrorKind classify_ocr_image_error(std::string_view error_text) {
  std::string text(error_text);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  using K = diag::CaptureErrorKind;
  if (has("empty")) return K::ImageInputEmpty;
  if (has("too large") || has("memory limit")) return K::ImageInputTooLarge;
  if (has("unsupported") || has("decode") || has("encode") || has("normaliz")) return K::ImageNormalizationFailed;
  if (has("write image")) return K::ImageFileWriteFailed;
  if (has("sqlite") || has("storage") || has("数据目录")) return K::StorageUnavailable;
  if (has("登记") || has("register")) return K::AssetRegistrationFailed;
  return K::AssetSaveFailed;
}

}  // namespace tova
