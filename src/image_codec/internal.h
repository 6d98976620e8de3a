// Shared by the codec's own files only: error texts, limit checks, allocation without exceptions
// and the per-format readers. Nothing here includes a codec library header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec/image_codec.h"

namespace tova::image::detail {

// "Format error decoding {format}: {detail}"
Error decoding_error(Format format, std::string_view detail);
// "The image format {format} is not supported"
Error unsupported_format(Format format);
Error dimension_limit_error();
Error memory_limit_error();

// a × b, saturating at the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The limits of `limits` applied to a header's facts: width and height first, then the decoded
// size against the allocation limit.
std::optional<Error> check_limits(const Info& info, const Limits& limits);
// What a decoder may still allocate for its own work once the output buffer exists; none when
// there is no allocation limit.
std::optional<std::uint64_t> remaining_alloc(const Info& info, const Limits& limits);

// Sizes `buffer` to `size` zeroed bytes; false instead of an exception when that is impossible.
bool try_allocate(std::vector<std::uint8_t>& buffer, std::uint64_t size);

// An image of `info`'s size and colour type with its zeroed pixel buffer, or the memory error.
ImageResult<Image> allocate_image(const Info& info);
// An image of the header's size and colour type around decoded pixels.
Image image_with_pixels(const Info& info, std::vector<std::uint8_t> pixels);

// Each reader takes the whole input. With `header_only` it returns an Image without pixel data
// (width, height and colour type only) after the limit checks; otherwise the decoded image.
using Reader = ImageResult<Image> (*)(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);

ImageResult<Image> read_png(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_gif(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_webp(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_tiff(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_bmp(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_tga(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_hdr(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_ico(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_pnm(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
ImageResult<Image> read_farbfeld(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);
// The OpenEXR header only: its pixels are never decoded, so a full decode is refused.
ImageResult<Image> read_openexr(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only);

// The bitmap of an ICO entry (a DIB without file header, its height doubled for the AND mask)
// decoded to RGBA8 with the mask applied to images without an alpha channel of their own.
ImageResult<Image> read_ico_dib(std::span<const std::uint8_t> dib, const Limits& limits, bool header_only);

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

}  // namespace tova::image::detail
