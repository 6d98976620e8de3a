// Encoded images whose container matters beside the pixels: animated PNG and WebP files, a WebP
// carrying a colour profile, and a minimal colour profile libpng accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/image_fixtures.h"

namespace tova::image::fixtures {

// One PNG chunk: big-endian length, type, payload, CRC.
Bytes png_chunk(std::string_view type, const Bytes& payload);
// A PNG of IHDR (the sides, colour type and depth given), an IDAT of a few bytes that do not
// inflate, and IEND: its header reads, its pixels never decode.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth);
// A PNG of IHDR (the sides, colour type and depth of 8 or 16 given), an IDAT whose stored zlib
// stream inflates to the first row alone, and IEND: a file of a few dozen bytes that claims the
// raster, reads as a header and runs out of image data when decoded.
Bytes png_claiming(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth);

// `png` with an acTL chunk (one frame, endless) inserted before its first IDAT, or after its last
// IDAT when `before_image_data` is false (a still PNG that merely mentions animation).
Bytes png_with_animation_control(const Bytes& png, bool before_image_data = true);

// An extended WebP around the image chunk of a simple WebP (`simple`): the VP8X flags given,
// then `chunks_before` (each a complete chunk: fourcc, size, payload, padding), the image chunk.
Bytes webp_extended(const Bytes& simple, std::uint32_t width, std::uint32_t height, std::uint8_t flags,
                    const Bytes& chunks_before);
// One RIFF chunk: fourcc, little-endian size, payload, a pad byte when the size is odd.
Bytes riff_chunk(std::string_view fourcc, const Bytes& payload);
// An animated WebP with one frame: the simple file's image as its only ANMF frame.
Bytes webp_animated(const Bytes& simple, std::uint32_t width, std::uint32_t height);

// A small display profile (header and one private tag) for the colour space "RGB " or "GRAY".
Bytes minimal_icc_profile(std::string_view color_space = "RGB ");

}  // namespace tova::image::fixtures
