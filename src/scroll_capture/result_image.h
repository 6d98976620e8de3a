// The tall image of a scrolling capture: its pieces composed into one RGBA image, written as a PNG
// into the staging folder, stored as an image asset, and the staged file removed again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"

namespace tova {

class StorageState;

namespace scroll {

// Rows of tight RGBA pixels that another object owns.
struct RgbaRows {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the stitcher hands over for the image (its field names).
struct ScrollImagePieces {
  std::optional<RgbaRows> first;
  std::optional<RgbaRows> reference;
  std::optional<std::uint32_t> first_cut;
  std::optional<std::uint32_t> footer;
  std::uint32_t trimmed_rows = 0;
  std::vector<RgbaRows> top_strips;  // newest first: composed from the last entry to the first
  std::vector<RgbaRows> strips;
  std::uint32_t captured_height = 0;
  std::uint32_t max_output_height = 0;
};

// The session error details of the two ways a result can fail.
inline constexpr std::string_view kNoStitchedImageDetail = "the stitcher produced no image";
inline constexpr std::string_view kStitchedPngNotPersistedDetail = "stitched PNG could not be persisted";

// The pieces as one image, first.width wide: the top strips (last first), the first frame's body,
// the strips, the reference frame's closing rows. Fails (with a developer's text) without a first
// or reference frame, when the heights disagree with captured_height, exceed max_output_height or
// overflow, or a piece does not fit.
Result<image::Image> compose_scroll_capture_image(const ScrollImagePieces& pieces);

// "<id>.<pid>.<n>.png": the capture id reduced to '-', digits and ASCII letters (its first 96),
// "scroll" when none remain.
std::string staged_scroll_capture_name(std::string_view capture_id, pid_t pid, std::uint64_t n);

// data_dir/scroll-captures/staging, created private (0700) when missing; an existing one is used.
Result<std::filesystem::path> scroll_capture_staging_folder(const std::filesystem::path& data_dir);

// Creates `path` (it must not exist yet; 0600), writes the image's PNG through an 8 KiB buffer,
// fsyncs the file and its folder. On any failure the file is removed again.
Status<> write_staged_scroll_capture_png(const std::filesystem::path& path, const image::Image& image);

// The whole save: staged under the next name of this process, stored with
// store_asset_snapshot(..., "scrolling_capture", "primary", "scrolling"), staged file removed
// whether or not that worked. The error names the failing step (the session shows only
// kStitchedPngNotPersistedDetail).
Result<StoredSnapshot> save_scroll_capture_image(const StorageState& state, std::string_view capture_id,
                                                 const image::Image& image);

}  // namespace scroll
}  // namespace tova
