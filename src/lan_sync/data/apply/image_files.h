// Received images in the managed assets: written once under the data root at a path made of the
// record's wire key digest and the image's digest, registered as an asset file, and released
// again when a received change replaced them. Everything runs on the calling apply's connection
// and inside its write transaction; nothing here begins or ends one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_slot.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
namespace image {
enum class Format : std::uint8_t;
}
}  // namespace tova

namespace tova::lan_sync {

struct SyncImage;

// A received image checked and measured, with the bytes that will be stored (the pixels are not
// kept).
struct ReceivedSyncImage {
  std::vector<std::uint8_t> bytes;
  std::string sha256;  // 64 lower-case hex digits, as received and verified
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  image::Format format{};
};

// The image's verified bytes (digest, size and base64 checks) probed within the image limits;
// the checks' texts on failure.
Result<ReceivedSyncImage, StorageError> decode_received_sync_image(const SyncImage& image);

// Media type and extension written for a stored image format.
struct StoredImageType {
  std::string_view media_type;  // "image/png", "image/jpeg", "image/tiff", "image/bmp"
  std::string_view extension;   // "png", "jpg", "tiff", "bmp"
};
// PNG, JPEG, TIFF and BMP; none for every other format.
std::optional<StoredImageType> stored_image_type(image::Format format);

// Where and how one received image is stored.
struct ContentAddressedImage {
  std::span<const std::uint8_t> bytes;
  std::string digest;     // the bytes' SHA-256, 64 lower-case hex digits
  std::string extension;  // without the dot
  std::string media_type;
  std::string asset_kind;  // "image", ...
  std::string directory;   // relative to the data root, '/'-separated: "assets/lan-sync", ...
  std::string role;        // "ocr_image", "rendered_png", ...
};

// The stored path relative to the data root: directory / key digest / "<digest>.<extension>".
std::string content_addressed_path(std::string_view wire_key, const ContentAddressedImage& target);

// Writes the image at its content-addressed path (an existing file there is verified and kept,
// never replaced) and registers it; gives its asset file key. A newly published file's absolute
// path is appended to `created_files` so a failed apply can remove it. Invalid data for a store
// kept in memory, a directory level that is a link or file or lies outside the data root, or a
// file at the path with other size or content; I/O errors with the failing step's label.
Result<std::int64_t, StorageError> store_content_addressed_image(const db::Connection& conn, const Storage& storage,
                                                                 std::string_view wire_key,
                                                                 const ContentAddressedImage& target,
                                                                 std::vector<std::filesystem::path>& created_files);

// A record image (`rendering` false: "assets/lan-sync|lan-transfer", role "ocr_image") or an
// annotation rendering (true: "assets/annotations/lan-sync|lan-transfer", role "rendered_png").
// A format outside the four stored ones is "同步图片格式不受支持".
Result<std::int64_t, StorageError> store_synced_image_file(const db::Connection& conn, const Storage& storage,
                                                           std::string_view wire_key, const ReceivedSyncImage& image,
                                                           bool rendering,
                                                           std::vector<std::filesystem::path>& created_files);

// Queues a replaced managed file for collection once nothing references it; a referenced or
// external file is left alone.
Result<Unit, StorageError> release_synced_asset_file(const db::Connection& conn, std::int64_t asset_file_pk);

// The privacy state of an image record re-applied after a new image, its text taken as
// unchanged. Privacy management installs the real step; until then the record's privacy is
// evaluated as after any write (`apply_record_privacy_result`, no origin).
using ApplyOcrRecordPrivacyForced =
    std::function<Result<Unit, StorageError>(const db::Connection& conn, std::string_view record_id)>;
HookSlot<ApplyOcrRecordPrivacyForced>& apply_ocr_record_privacy_forced_slot();
void set_apply_ocr_record_privacy_forced(ApplyOcrRecordPrivacyForced hook);
Result<Unit, StorageError> apply_ocr_record_privacy_forced(const db::Connection& conn, std::string_view record_id);

// Calls apply_ocr_record_privacy_forced: the refresh after an image-only change.
Result<Unit, StorageError> refresh_image_record_privacy(const db::Connection& conn, std::string_view record_id);

// ".sync-<pid>-<n>.tmp": the temporary name of a received image being written (n counts from 1
// across the process).
std::string next_sync_temp_file_name();

}  // namespace tova::lan_sync
