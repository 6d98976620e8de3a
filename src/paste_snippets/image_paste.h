// Image paste items: an image file that a caller has already written inside the data directory
// becomes a paste item of kind image, its file kept in the paste month folder
// (assets/paste/YYYY/MM) under a time-stamped name and registered as a managed asset, all rows in
// one write transaction. Also the two entry points the automation tools save pastes through.
//
// No rename here replaces a file: a name taken in the meantime moves the file to the next number.
// A file that a managed-asset row already names keeps its place (outside the month folder it is
// copied rather than moved), so a path handed in can never take another record's file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/history/clipboard_collection.h"
#include "storage/assets.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "storage/retention.h"

namespace tova {

class Storage;

// The accepted extensions, compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 7> kImagePasteExtensions = {"png", "jpg", "jpeg", "bmp",
                                                                          "tif", "tiff", "webp"};

// The extension of a path's last component: the text after its last "."; none for a name without
// one, a name whose only "." is its first character, or a component that is not a plain name.
std::optional<std::string> image_paste_extension(const std::filesystem::path& path);

// The path a moved image takes in the paste month folder (created with its parents):
// "paste_%Y%m%d_%H%M%S_%3f" of the local time and the extension, or with "_1" … "_9999" before the
// extension while a name is taken. Errors: Io "创建 paste 分片目录"; Integrity
// "无法为图片类型的粘贴内容记录分配唯一文件名".
StorageResult<std::filesystem::path> allocate_image_paste_path(const std::filesystem::path& data_dir,
                                                               std::string_view extension);

// What the write transaction stores: the prepared asset, the pixel hash to keep on it (when there
// is one), the item (its `asset_file_pk` is filled in by the registration) and the retention
// policy read before any file was touched.
struct PreparedImagePaste {
  NewAsset asset;
  std::optional<std::string> pixel_hash;
  PasteItemWrite item;
  RetentionSettings retention;
};

// One write transaction: registers the asset (exactly one file, else InvalidData
// "期望资源恰好注册一个文件，实际为 {}"), keeps the pixel hash on it, writes the item with an empty
// `unknown_json`, then archives past retention with the count limits of image records and path
// references off.
StorageResult<Unit> insert_image_paste_tx(Storage& storage, const PreparedImagePaste& prepared);

// Turns the image file at `image_path` (inside the data directory; any extension of
// kImagePasteExtensions) into an image paste item. A file lying directly in the month folder stays
// where it is; any other is moved in under a new name (copied when a managed-asset row names it).
// `image_bytes`, when given, are the encoded bytes of the same image and serve only the pixel hash
// of duplicate detection. When the registration fails after the file was placed, the new file is
// removed again. Result: {ids: [id], paths: [final path], kind: ImagePaste}.
StorageResult<CollectedRecords> register_image_paste(
    Storage& storage, const std::filesystem::path& image_path,
    std::optional<std::span<const std::uint8_t>> image_bytes = std::nullopt);

// The automation tools' saves: the final path of the new item's file.
StorageResult<std::string> save_image_paste_for_automation(Storage& storage, const std::filesystem::path& path);
StorageResult<std::string> save_text_paste_for_automation(Storage& storage, std::string_view text);

}  // namespace tova
