// The image decoding facade under limits. Whatever the bytes, every decoder (the one the
// signature names, and TGA, which has none) ends in an error with a text or in an image that
// keeps the limits, matches its own header and survives the rest of the pipeline: orientation,
// resizing, the pixel hash and a PNG round trip that gives back the same pixels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "image_codec/image_codec.h"

namespace {

using namespace tova::image;

constexpr std::uint32_t kMaxSide = 2048;
constexpr std::uint64_t kMaxAlloc = 8ull << 20;
// Images up to this many pixels also go through the rest of the pipeline.
constexpr std::uint64_t kPipelinePixels = 1u << 16;

std::string describe(Format format, const Image& image) {
  return std::string(format_name(format)) + " " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " colour " + std::to_string(static_cast<int>(image.color)) + " bytes " + std::to_string(image.data.size());
}

void check_pipeline(std::span<const std::uint8_t> bytes, Format format, const Image& image) {
  const std::uint16_t orientation = read_orientation(bytes, format);
  FUZZ_CHECK(orientation >= 1 && orientation <= 8, "orientation " + std::to_string(orientation));
  const Image upright = apply_orientation(image, orientation);
  const bool swapped = orientation >= 5;
  FUZZ_CHECK(upright.width == (swapped ? image.height : image.width) && upright.data.size() == image.data.size(),
             "orientation changed the size: " + describe(format, upright));

  const auto [w, h] = fit_within(image.width, image.height, 144, 144);
  FUZZ_CHECK(w >= 1 && h >= 1 && w <= 144 && h <= 144, "fit_within gave " + std::to_string(w) + "x" + std::to_string(h));
  const Image small = resize_box(upright, w, h);
  FUZZ_CHECK(small.width == w && small.height == h && small.data.size() == std::size_t{w} * h * bytes_per_pixel(small.color),
             "resize gave " + describe(format, small));

  const std::string hash = pixel_hash_of(image);
  FUZZ_CHECK(hash.size() == 64, "pixel hash " + hash);
  if (guess_format(bytes) == format) {
    const auto from_bytes = pixel_hash(bytes);
    FUZZ_CHECK(from_bytes && *from_bytes == hash, "pixel_hash differs from pixel_hash_of: " + describe(format, image));
  }

  const auto png = encode_png(image);
  if (image.color == ColorType::Rgb32F || image.color == ColorType::Rgba32F) {
    FUZZ_CHECK(!png && png.error().kind == ErrorKind::Unsupported, "a float image was encoded");
    return;
  }
  FUZZ_CHECK(png.ok(), "encoding failed: " + png.error().text + " for " + describe(format, image));
  const auto again = encode_png(image);
  FUZZ_CHECK(again && *again == *png, "the encoder is not deterministic: " + describe(format, image));
  const auto back = decode(*png, Format::Png);
  FUZZ_CHECK(back.ok(), "our PNG does not decode: " + (back ? std::string() : back.error().text));
  FUZZ_CHECK(back->color == image.color && back->width == image.width && back->height == image.height &&
                 back->data == image.data,
             "PNG round trip changed the pixels of " + describe(format, image));
}

void check_decoder(std::span<const std::uint8_t> bytes, Format format) {
  const Limits limits{kMaxSide, kMaxSide, kMaxAlloc};
  const auto info = read_info(bytes, format, limits);
  const auto image = decode(bytes, format, limits);
  if (!image) {
    FUZZ_CHECK(!image.error().text.empty(), std::string(format_name(format)) + ": an error without text");
    return;
  }
  FUZZ_CHECK(info.ok(), describe(format, *image) + " decodes but its header does not: " + info.error().text);
  FUZZ_CHECK(info->width == image->width && info->height == image->height && info->color == image->color,
             "header and image differ: " + describe(format, *image));
  FUZZ_CHECK(image->width <= kMaxSide && image->height <= kMaxSide, "dimension limit ignored: " + describe(format, *image));
  const std::uint64_t expected = std::uint64_t{image->width} * image->height * bytes_per_pixel(image->color);
  FUZZ_CHECK(image->data.size() == expected && expected <= kMaxAlloc, "buffer size wrong: " + describe(format, *image));
  // A few headers (PNM, farbfeld) may declare an empty image; it has no pixels to go further with.
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  if (pixels > 0 && pixels <= kPipelinePixels) check_pipeline(bytes, format, *image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto format = guess_format(bytes)) check_decoder(bytes, *format);
  check_decoder(bytes, Format::Tga);
  return 0;
}
