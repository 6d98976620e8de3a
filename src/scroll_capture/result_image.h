// The tall image of a scrolling capture (composed by the stitcher), written as a PNG into the
// staging folder, stored as an image asset, and the staged file removed again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "scroll_capture/overlap_search.h"
#include "storage/assets.h"

namespace tova {

class StorageState;

namespace scroll {

// The session error details of the two ways a result can fail.
inline constexpr std::string_view kNoStitchedImageDetail = "the stitcher produced no image";
inline constexpr std::string_view kStitchedPngNotPersistedDetail = "stitched PNG could not be persisted";

// "<id>.<pid>.<n>.png": the capture id reduced to '-', digits and ASCII letters (its first 96),
// "scroll" when none remain.
std::string staged_scroll_capture_name(std::string_view capture_id, pid_t pid, std::uint64_t n);

// data_dir/scroll-captures/staging, created private (0700) when missing; an existing one is used.
Result<std::filesystem::path> scroll_capture_staging_folder(const std::filesystem::path& data_dir);

// Creates `path` (it must not exist yet; 0600), writes the image's PNG through an 8 KiB buffer,
// fsyncs the file and its folder. On any failure the file is removed again.
Status<> write_staged_scroll_capture_png(const std::filesystem::path& path, const RgbaFrame& image);

// The whole save: staged under the next name of this process, stored with
// store_asset_snapshot(..., "scrolling_capture", "primary", "scrolling"), staged file removed
// whether or not that worked. The error names the failing step (the session shows only
// kStitchedPngNotPersistedDetail).
Result<StoredSnapshot> save_scroll_capture_image(const StorageState& state, std::string_view capture_id,
                                                 const RgbaFrame& image);

}  // namespace scroll
}  // namespace tova
