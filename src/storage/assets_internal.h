// Pieces shared by the asset, collector and move code of the record store; not for other modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/path_components.h"
#include "storage/assets.h"

namespace tova::assets_detail {

// Joins plain names with "/" (no leading or trailing separator).
std::string join_names(const std::vector<std::string_view>& names);

// The registration shape check of a managed path (no backslash, no leading "/", no "..").
StorageResult<Unit> check_registration_managed_path(std::string_view managed_path);

// The current UTC time in milliseconds, through the program's clock.
std::int64_t now_ms();

// The 1 MiB streaming buffer size of every asset read.
inline constexpr std::size_t kAssetReadBuffer = 1 << 20;

}  // namespace tova::assets_detail
