/*
 * Turns encoded or already decoded pictures into 8-bit blue-green-red images. Both
 * load_oriented_image overloads meet in load_from, which finds the format, reads the orientation,
 * decodes, turns the picture and passes it to bgr_image_from_decoded. That function picks a
 * converter by pixel format, and rgb_image_from_raw then checks the buffer against the sides and
 * takes it over. The 8-bit converters work from the buffer's length alone, so a buffer that does
 * not fit the sides is caught only in that last step.
 */
#include "ocr_engine/pipeline/image_load.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace tova::ocr {
namespace {

// Nearest integer, halves away from zero, clamped to a byte.
std::uint8_t round_to_byte(float value) {
  const float rounded = std::round(value);
  // Written as a negation so that NaN, which fails every such comparison, gives 0 too. Both limits
  // are tested before the cast because converting an out-of-range float to an integer is
  // undefined.
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 255.0f) return 255;
  return static_cast<std::uint8_t>(rounded);
}

// (1 − a) × background + sample × a with a = alpha / 255, in single precision, in that order.
std::uint8_t blend(std::uint8_t sample, std::uint8_t alpha, float background) {
  // Sample 100 with alpha 128 on white: 127 from the background plus about 50.2 from the sample
  // gives 177. Alpha 255 returns the sample, alpha 0 the background.
  const float a = static_cast<float>(alpha) / 255.0f;
  const float under = (1.0f - a) * background;
  const float over = static_cast<float>(sample) * a;
  return round_to_byte(under + over);
}

std::vector<std::uint8_t> grey_to_bgr(const std::vector<std::uint8_t>& grey) {
  std::vector<std::uint8_t> out(grey.size() * 3);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = grey[i];
  }
  return out;
}

std::vector<std::uint8_t> grey_alpha_to_bgr(const std::vector<std::uint8_t>& la) {
  const std::size_t pixels = la.size() / 2;
  std::vector<std::uint8_t> out(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t v = blend(la[i * 2], la[i * 2 + 1], 255.0f);
    out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = v;
  }
  return out;
}

std::vector<std::uint8_t> rgba_to_bgr(const std::vector<std::uint8_t>& rgba) {
  // The background is settled for the whole image before the first pixel is blended, at the cost
  // of an extra pass over the buffer.
  const float background = static_cast<float>(rgba_background(rgba));
  const std::size_t pixels = rgba.size() / 4;
  std::vector<std::uint8_t> out(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    out[i * 3] = blend(p[2], p[3], background);
    out[i * 3 + 1] = blend(p[1], p[3], background);
    out[i * 3 + 2] = blend(p[0], p[3], background);
  }
  return out;
}

// Reverses each 3-byte pixel where it lies: the decoder's buffer becomes the image's.
void swap_red_blue(std::vector<std::uint8_t>& rgb) {
  // Adding to `i`, rather than subtracting from the size, keeps an empty buffer from wrapping
  // round to a huge bound.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
}

// The facade's 8-bit conversion (alpha dropped, not blended), reordered to blue-green-red.
std::vector<std::uint8_t> wide_to_bgr(const image::Image& decoded) {
  // The result has four bytes per pixel for grey input as well, so one loop serves all the wide
  // formats; byte 3, the alpha, is skipped.
  const image::Image rgba = image::to_rgba8(decoded);
  const std::size_t pixels = rgba.data.size() / 4;
  std::vector<std::uint8_t> out(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 3] = rgba.data[i * 4 + 2];
    out[i * 3 + 1] = rgba.data[i * 4 + 1];
    out[i * 3 + 2] = rgba.data[i * 4];
  }
  return out;
}

}  // namespace

// Despite the name, the bytes must already be in blue-green-red order: they are labelled so here,
// never reordered.
OcrResult<ColorImage> rgb_image_from_raw(std::size_t width, std::size_t height, std::vector<std::uint8_t> bytes) {
  if (width == 0 || height == 0) {
    return err(OcrEngineError::invalid_image("image width and height must be greater than zero"));
  }
  constexpr std::size_t kWordMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kSideMax = std::numeric_limits<std::uint32_t>::max();
  // Each test prepares the next: the zero check above permits the division, and the division shows
  // that width × height does not wrap before it is compared with a third of the range.
  if (width > kWordMax / height || width * height > kWordMax / 3 || width > kSideMax || height > kSideMax) {
    return err(OcrEngineError::invalid_image("image dimensions overflow"));
  }
  // Rows carry no padding: a 4 × 2 image needs exactly 24 bytes.
  const std::size_t expected = width * height * 3;
  if (bytes.size() != expected) {
    return err(OcrEngineError::invalid_image("image data size mismatch: expected " + std::to_string(expected) +
                                             ", got " + std::to_string(bytes.size())));
  }
  ColorImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.data = std::move(bytes);
  image.order = ChannelOrder::Bgr;
  return image;
}

std::uint8_t rgba_background(std::span<const std::uint8_t> rgba) {
  double sum = 0.0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // The colour of a fully transparent pixel is never seen, so it must not sway the mean. A faint
    // pixel counts as much as an opaque one.
    if (rgba[i + 3] == 0) continue;
    sum += 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
    ++counted;
  }
  if (counted == 0) return 255;
  // A single visible pixel of (200, 200, 200) among transparent ones gives a mean of about 200,
  // hence black; one of (30, 30, 30) gives white.
  return sum / static_cast<double>(counted) < 128.0 ? 255 : 0;
}

OcrResult<ColorImage> bgr_image_from_decoded(image::Image decoded) {
  const std::size_t width = decoded.width;
  const std::size_t height = decoded.height;
  std::vector<std::uint8_t> bgr;
  // There is no default branch: a format not listed would leave `bgr` empty, which
  // rgb_image_from_raw refuses.
  switch (decoded.color) {
    case image::ColorType::L8: bgr = grey_to_bgr(decoded.data); break;
    case image::ColorType::La8: bgr = grey_alpha_to_bgr(decoded.data); break;
    case image::ColorType::Rgba8: bgr = rgba_to_bgr(decoded.data); break;
    case image::ColorType::Rgb8:
      // The swap happens in place and the buffer is then moved, so this format needs no second
      // pixel buffer.
      swap_red_blue(decoded.data);
      bgr = std::move(decoded.data);
      break;
    case image::ColorType::L16:
    case image::ColorType::La16:
    case image::ColorType::Rgb16:
    case image::ColorType::Rgba16:
    case image::ColorType::Rgb32F:
    case image::ColorType::Rgba32F: bgr = wide_to_bgr(decoded); break;
  }
  decoded.data = {};  // the decoded pixels go before the checks, not after
  return rgb_image_from_raw(width, height, std::move(bgr));
}

namespace {

// Reads the orientation, then decodes; `owned` (when given) holds the bytes and is released as soon
// as the pixels exist.
OcrResult<ColorImage> load_from(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>* owned) {
  const auto format = image::guess_format(encoded);
  if (!format) return err(OcrEngineError::invalid_image(std::string(image::kFormatNotDeterminedText)));
  // Must come before the decode step ends: the orientation is read from the encoded bytes, which
  // are dropped below when they are owned.
  const std::uint16_t orientation = image::read_orientation(encoded, *format);
  image::Limits limits;
  limits.max_alloc = kImageDecodeAllocLimit;
  auto decoded = image::decode_bounded(encoded, *format, limits);
  // After this line `encoded` must not be read: with `owned` given, it views the elements dropped
  // here.
  if (owned) *owned = {};
  if (!decoded) return err(OcrEngineError::invalid_image(std::move(decoded.error().text)));
  // Turning comes before conversion, so the sides that bgr_image_from_decoded reads are those of
  // the upright picture.
  return bgr_image_from_decoded(image::apply_orientation(std::move(decoded).value(), orientation));
}

}  // namespace

OcrResult<ColorImage> load_oriented_image(std::vector<std::uint8_t> encoded) {
  const std::span<const std::uint8_t> view(encoded);
  // The view and the pointer name the same buffer, which lets load_from drop the bytes before this
  // function returns.
  return load_from(view, &encoded);
}

OcrResult<ColorImage> load_oriented_image(std::span<const std::uint8_t> encoded) { return load_from(encoded, nullptr); }

}  // namespace tova::ocr
