// The images staged for model OCR (model_ocr/staged_images.h stages and takes them); a finished or
// cancelled recognition request discards its own (local_ocr/cancellation.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tova {

// Images staged for model OCR, each with the id of the request that staged it.
struct StagedOcrImage {
  std::string request_id;
  std::vector<std::uint8_t> bytes;  // the image file as received, never decoded
};

// The images the front end hands over before a recognition, in memory only, by image id
// (request id + ":" + a number). Staging keeps at most 64 entries of at most 256 MiB in all; the
// total is summed at each insert, so taking or discarding images needs no bookkeeping. The mutex
// guards the map only, is held briefly, and no other lock is taken while it is held.
struct OcrImageRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, StagedOcrImage> images;
  // The number of the next image id, for the whole process; taken outside the lock.
  std::atomic<std::uint64_t> next_number{1};
};

}  // namespace tova
