// The duplicate keys of collected content and the image duplicate lookup of a collection save.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// 64 lower-case hex digits: SHA-256 of the kind word, one zero byte and the bytes.
std::string content_dedup_key(std::string_view kind_word, std::string_view bytes);
// The pixel hash in the "pixels" dedup mode when the image decodes, else the key of "image".
std::string image_dedup_key(std::span<const std::uint8_t> bytes);
// The key of "files" over the paths as one compact JSON array, in the order given; a path that is
// not UTF-8 makes the JSON (and so the hashed content) empty.
std::string files_dedup_key(const std::vector<std::string>& paths);

// The live record (an image record first, else an image paste item) whose verified file holds the
// same bytes, or in "pixels" mode the same pixels.
Result<std::optional<CollectedRecords>, StorageError> find_duplicate_image_record(Storage& storage,
                                                                                  std::span<const std::uint8_t> bytes);

}  // namespace tova
