#include "model_ocr/staging.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "commands/command_registry.h"
#include "image_codec/image_codec.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

Result<std::string> insert_staged_image(OcrImageRegistry& registry, std::string request_id,
                                        std::vector<std::uint8_t> bytes, const StagedImageLimits& limits) {
  if (bytes.empty()) return err(std::string(kImageEmpty));
  if (bytes.size() > limits.max_image_bytes) return err(std::string(kImageTooLarge));
  // A file of a few bytes may claim a raster the model server would have to hold: its header is
  // held to the bounds of every decode before it is staged. Bytes whose header cannot be read go
  // on as they are; the server answers for them.
  if (const auto format = image::guess_format(bytes)) {
    const auto info = image::read_bounded_info(bytes, *format);
    if (!info && info.error().is_limit()) return err(std::string(kImageTooLarge));
  }

  const std::uint64_t number = registry.next_number.fetch_add(1);
  std::string image_id = request_id;
  image_id.push_back(':');
  image_id += std::to_string(number);

  std::lock_guard lock(registry.mutex);
  std::size_t total = bytes.size();
  for (const auto& [id, image] : registry.images) {
    if (__builtin_add_overflow(total, image.bytes.size(), &total)) {
      return err(std::string(kStagedMemoryLimitExceeded));
    }
  }
  if (registry.images.size() >= limits.max_entries || total > limits.max_total_bytes) {
    return err(std::string(kTooManyStagedImages));
  }
  registry.images.insert_or_assign(image_id, StagedOcrImage{std::move(request_id), std::move(bytes)});
  return image_id;
}

Result<std::string> stage_image_for_request(OcrImageRegistry& registry, const OcrCancellation& handle,
                                            std::string request_id, std::vector<std::uint8_t> bytes,
                                            const StagedImageLimits& limits) {
  std::optional<Result<std::string>> staged;
  try {
    staged.emplace(insert_staged_image(registry, request_id, std::move(bytes), limits));
  } catch (...) {
    return err(task_failure_text(kImageStagingTaskFailedPrefix, std::current_exception()));
  }
  if (!*staged) return std::move(*staged);
  // The flag is read only after the insert: a cancel sets the flag before it discards the
  // request's images, so either its discard sees this image or this read sees the flag.
  if (handle.cancelled()) {
    unregister_ocr_request(registry, request_id);
    return err(std::string(kCancelled));
  }
  return std::move(*staged);
}

}  // namespace tova::model_ocr
