// The image reading commands: the bytes of an asset file occurrence, the bytes or base64 text of a
// file named by path (only where the path check allows), and whether a path exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova {

class StorageState;

// Files the path readers load whole into memory stay below this size.
inline constexpr std::uint64_t kMaxImageReadBytes = 536'870'912;

// The path readers' body: the file's bytes, none when nothing is at the path, or the full error
// text ("Failed to read image: ...").
Result<std::optional<std::vector<std::uint8_t>>> read_image_path(const StorageState* state,
                                                                 const std::filesystem::path& path);

// read_image_asset_binary's body: the verified occurrence's bytes or the full error text.
Result<std::vector<std::uint8_t>> read_image_asset(const StorageState& state, std::int64_t asset_file_pk);

}  // namespace tova
