// Staging one image for a later recognition: the size and registry limits, the image id, and the
// check after the insert that keeps a cancelled request from holding an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova {
struct OcrImageRegistry;
class OcrCancellation;
}  // namespace tova

namespace tova::model_ocr {

// All inclusive. The command stages with the defaults; tests pass smaller ones.
struct StagedImageLimits {
  std::size_t max_image_bytes = 100'663'296;  // 96 MiB
  std::size_t max_entries = 64;
  std::size_t max_total_bytes = 268'435'456;  // 256 MiB, every entry plus the new image
};

// Checks the image's size and, when its format is recognised, that its header stays within the
// shared decode bounds (both "OCR image is too large"), takes the next number (also for an image
// the registry limits then refuse, never for one of a refused size), and under the lock sums the
// staged bytes, checks the registry limits and moves the bytes in. Gives the image id: request
// id + ":" + number.
Result<std::string> insert_staged_image(OcrImageRegistry& registry, std::string request_id,
                                        std::vector<std::uint8_t> bytes, const StagedImageLimits& limits = {});

// The blocking work of a staging: the insert, then the cancelled flag read after it. When the
// request was cancelled meanwhile every image of the request (the new one too) is discarded and
// the answer is "cancelled", since the cancel may have discarded the request's images before this
// one went in. An exception of the insert gives "OCR image staging task failed: " + its text.
Result<std::string> stage_image_for_request(OcrImageRegistry& registry, const OcrCancellation& handle,
                                            std::string request_id, std::vector<std::uint8_t> bytes,
                                            const StagedImageLimits& limits = {});

}  // namespace tova::model_ocr
