// The three commands that store an image as an OCR image (save_ocr_image_binary for screenshots,
// save_imported_ocr_image_binary for imports, save_ocr_image for base64 text), and their blocking
// bodies. register_ocr_image_commands (image_assets/commands.h) binds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "image_assets/ocr_store.h"

namespace tova {

class StorageState;

// Import limits: per side, pixels, decoded bytes, PNG output.
inline constexpr std::uint32_t kImportMaxSide = 32'768;
inline constexpr std::uint64_t kImportMaxPixels = 134'217'728;
inline constexpr std::uint64_t kImportMaxDecodedBytes = 536'870'912;
inline constexpr std::uint64_t kImportMaxPngBytes = 100'663'296;

// store_ocr_image with the given duplicate switch.
Result<SavedOcrImage> run_save_ocr_image_binary(const StorageState& storage, std::vector<std::uint8_t> body,
                                                std::string_view filename, bool dedup);
// Only PNG, JPEG, TIFF and BMP within the import limits, always re-encoded as PNG, then stored with
// duplicate detection on. Refusals are the IMAGE_IMPORT_* codes.
Result<SavedOcrImage> run_save_imported_ocr_image_binary(const StorageState& storage, std::vector<std::uint8_t> body,
                                                         std::string_view filename);
// Strict standard base64 ("Failed to decode base64: {}"), then stored with duplicate detection on.
Result<SavedOcrImage> run_save_ocr_image(const StorageState& storage, std::string_view image_base64,
                                         std::string_view filename);

}  // namespace tova
