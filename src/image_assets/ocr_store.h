// The one way an image becomes an OCR image asset: bound the input, turn any recognised raster
// format into PNG, find a stored duplicate or write the file into assets/ocr/YYYY/MM and register
// it. Runs on a blocking-pool thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_diagnostics/record.h"
#include "core/json_record.h"
#include "core/result.h"
#include "image_assets/duplicate_lookup.h"
#include "storage/errors.h"

namespace tova {

class Storage;
class StorageState;

// The answer of every command that stores an image file as an asset: {"path", "assetFilePk"}.
struct SavedOcrImage {
  std::string path;  // absolute; invalid UTF-8 replaced by U+FFFD
  std::int64_t asset_file_pk = 0;
};
const json::Record<SavedOcrImage>& describe(json::Tag<SavedOcrImage>);

inline constexpr std::uint64_t kMaxOcrImageBytes = 100'663'296;       // 96 MiB, input and PNG output
inline constexpr std::uint64_t kOcrDecodeAllocLimit = 536'870'912;    // 512 MiB

// Stores `bytes` (an encoded image) as an OCR image. `filename` is the UI's suggestion (any text);
// `dedup` asks for a stored duplicate first. Errors are the texts the commands return unchanged.
Result<SavedOcrImage> store_ocr_image(const StorageState& storage, std::vector<std::uint8_t> bytes,
                                      std::string_view filename, bool dedup);

// Registers a file store_ocr_image has just written, refusing one that is outside the data
// directory or whose content is no longer the bytes the duplicate lookup hashed; the pixel hash
// (when present) goes onto the asset in the same transaction.
Result<std::int64_t, StorageError> register_deduplicated_ocr_image(Storage& storage, const std::filesystem::path& path,
                                                                   const ImageDuplicateKeys& keys);

// The capture-log error kind of a store_ocr_image failure text, by the words it contains.
diag::CaptureErrorKind classify_ocr_image_error(std::string_view error_text);

// Test seam: called with the written path between the write and the registration (so a test can
// change or replace the file there). Empty by default.
void set_ocr_store_after_write_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tova
