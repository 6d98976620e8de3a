// Fitting inside a box and box-filter resampling through stb_image_resize (built here), in the
// image's own sample type; an alpha channel weights the colour as the library does by default.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>

#include "image_codec/image_codec.h"

namespace tova::image {

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                   std::uint32_t max_height) {
  const double ratio = std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
  const auto side = [ratio](std::uint32_t v) -> std::uint32_t {
    const double scaled = std::round(v * ratio);  // halves away from zero
    if (!(scaled >= 1)) return 1;                 // also NaN, from a zero side
    if (scaled >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

Image resize_box(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.color = image.color;
  const std::size_t px = bytes_per_pixel(image.color);
  out.data.resize(std::size_t{width} * height * px);
  if (out.data.empty() || image.width == 0 || image.height == 0) return out;
  if (image.data.size() != std::size_t{image.width} * image.height * px) throw std::invalid_argument("resize_box: pixel buffer does not match the image size");
  // stb addresses rows with int strides; callers bound their images far below this.
  if (std::size_t{image.width} * px > INT_MAX || std::size_t{width} * px > INT_MAX || image.height > INT_MAX ||
      height > INT_MAX) {
    throw std::length_error("resize_box: image too large for the resampler");
  }

  stbir_datatype type = STBIR_TYPE_UINT8;
  switch (image.color) {
    case ColorType::L16:
    case ColorType::La16:
    case ColorType::Rgb16:
    case ColorType::Rgba16: type = STBIR_TYPE_UINT16; break;
    case ColorType::Rgb32F:
    case ColorType::Rgba32F: type = STBIR_TYPE_FLOAT; break;
    default: break;
  }
  const int channels = static_cast<int>(channel_count(image.color));
  const int alpha = (channels == 2 || channels == 4) ? channels - 1 : STBIR_ALPHA_CHANNEL_NONE;
  const int ok = stbir_resize(image.data.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                              static_cast<int>(image.width * px), out.data.data(), static_cast<int>(width),
                              static_cast<int>(height), static_cast<int>(width * px), type, channels, alpha, 0,
                              STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_FILTER_BOX,
                              STBIR_COLORSPACE_LINEAR, nullptr);
  // stb fails only when its working memory cannot be allocated.
  if (!ok) throw std::bad_alloc();
  return out;
}

}  // namespace tova::image
