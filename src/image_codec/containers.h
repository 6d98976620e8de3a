// What an image file's container says beside its pixels: whether it is animated, and the colour
// profile and EXIF block a WebP carries. Read from the chunk structure alone; no pixel is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image_codec/image_codec.h"

namespace tova::image {

// A PNG with an acTL chunk before its first IDAT, or a WebP whose container has the animation
// flag; false for every other format. A PNG whose chunk structure breaks before the first IDAT,
// or a WebP container that cannot be read, is ErrorKind::Decoding.
ImageResult<bool> is_animated(std::span<const std::uint8_t> bytes, Format format);

// The ICC profile (ICCP chunk) or EXIF block (EXIF chunk) of a WebP; none when the file has none.
// A container that cannot be read, or a flag without its chunk, is ErrorKind::Decoding.
ImageResult<std::optional<std::vector<std::uint8_t>>> webp_icc_profile(std::span<const std::uint8_t> bytes);
ImageResult<std::optional<std::vector<std::uint8_t>>> webp_exif(std::span<const std::uint8_t> bytes);

}  // namespace tova::image
