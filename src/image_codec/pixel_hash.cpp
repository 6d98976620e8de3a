// 8-bit RGBA conversion and the pixel hash shared with the clipboard collection: SHA-256 of
// "imagepixels", a zero byte, width and height as u32 little-endian and the RGBA rows.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "image_codec/internal.h"

namespace tova::image {
namespace {

// Adding 128, half of 257 rounded down, makes the division round to nearest: 128 gives 0, 129
// gives 1, and 65,535 gives exactly 255.
std::uint8_t from16(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257); }

// Both early returns must precede the cast, since lround has no defined result for NaN or infinity
// and a value outside 0..255 would wrap. In between, halves round up: 0.5 becomes 127.5, then 128.
std::uint8_t from_float(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Sample i of a row, as 8 bits.
template <typename Sample>
std::uint8_t narrow(const std::uint8_t* base, std::size_t i) {
  Sample s;
  // Copied rather than read through a cast pointer, because the byte buffer promises no alignment
  // for Sample.
  std::memcpy(&s, base + i * sizeof(Sample), sizeof(Sample));
  if constexpr (std::is_same_v<Sample, std::uint8_t>) return s;
  else if constexpr (std::is_same_v<Sample, std::uint16_t>) return from16(s);
  else return from_float(s);
}

// Reads without bounds checks, so the caller must have matched the buffer to the size and chosen
// the Sample that the colour type stores.
template <typename Sample>
void convert(const Image& in, std::uint8_t* out) {
  const std::size_t channels = channel_count(in.color);
  const std::size_t pixels = std::size_t{in.width} * in.height;
  const std::uint8_t* src = in.data.data();
  for (std::size_t p = 0; p < pixels; ++p, out += 4) {
    // Counts samples, not bytes; narrow scales it. Pixel 2 of an Rgb16 image starts at sample 6,
    // byte 12.
    const std::size_t i = p * channels;
    if (channels <= 2) {
      out[0] = out[1] = out[2] = narrow<Sample>(src, i);
      out[3] = channels == 2 ? narrow<Sample>(src, i + 1) : 255;
    } else {
      out[0] = narrow<Sample>(src, i);
      out[1] = narrow<Sample>(src, i + 1);
      out[2] = narrow<Sample>(src, i + 2);
      out[3] = channels == 4 ? narrow<Sample>(src, i + 3) : 255;
    }
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Image to_rgba8(const Image& image) {
  if (image.color == ColorType::Rgba8) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.color = ColorType::Rgba8;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.data.size() != pixels * bytes_per_pixel(image.color)) {
    throw std::invalid_argument("to_rgba8: pixel buffer does not match the image size");
  }
  out.data.resize(pixels * 4);
  switch (image.color) {
    case ColorType::L8:
    case ColorType::La8:
    case ColorType::Rgb8:
    case ColorType::Rgba8: convert<std::uint8_t>(image, out.data.data()); break;
    case ColorType::L16:
    case ColorType::La16:
    case ColorType::Rgb16:
    case ColorType::Rgba16: convert<std::uint16_t>(image, out.data.data()); break;
    case ColorType::Rgb32F:
    case ColorType::Rgba32F: convert<float>(image, out.data.data()); break;
  }
  return out;
}

std::string pixel_hash_of(const Image& image) {
  // An Rgba8 input is hashed in place through the reference, without copying its pixels; other
  // types are converted first.
  const Image converted = image.color == ColorType::Rgba8 ? Image{} : to_rgba8(image);
  const Image& rgba = image.color == ColorType::Rgba8 ? image : converted;
  std::uint8_t header[20] = {'i', 'm', 'a', 'g', 'e', 'p', 'i', 'x', 'e', 'l', 's', 0};
  for (int i = 0; i < 4; ++i) {
    // Shifting fixes the byte order on every machine: a width of 300 is stored as 2c 01 00 00.
    // Width fills bytes 12..15, height 16..19.
    header[12 + i] = static_cast<std::uint8_t>(rgba.width >> (8 * i));
    header[16 + i] = static_cast<std::uint8_t>(rgba.height >> (8 * i));
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), header, sizeof header) != 1 ||
      EVP_DigestUpdate(ctx.get(), rgba.data.data(), rgba.data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::bad_alloc();  // OpenSSL fails here only when it cannot allocate
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(std::size_t{length} * 2, '0');
  for (unsigned i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

// The checks run from cheap to costly, so pixels are decoded only after the input size, signature
// and header have passed.
std::optional<std::string> pixel_hash(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxBytes = 67'108'864;
  constexpr std::uint32_t kMaxSide = 16'384;
  constexpr std::uint64_t kMaxRgba = 134'217'728;
  if (bytes.empty() || bytes.size() > kMaxBytes) return std::nullopt;
  const auto format = guess_format(bytes);
  if (!format) return std::nullopt;
  // The largest accepted raster, 33,554,432 pixels, takes exactly this many bytes at 16 bytes per
  // pixel (Rgba32F).
  const Limits limits{kMaxSide, kMaxSide, 536'870'912};
  const auto info = read_info(bytes, *format, limits);
  // The side limits alone are not enough: 16,384 × 16,384 needs 1,073,741,824 RGBA bytes and is
  // refused, while 8,192 × 4,096 meets the bound exactly. Zero sides are tested because some
  // headers may declare them.
  if (!info || info->width < 1 || info->height < 1 || std::uint64_t{info->width} * info->height * 4 > kMaxRgba) {
    return std::nullopt;
  }
  const auto image = decode(bytes, *format, limits);
  if (!image) return std::nullopt;
  // Running out of memory while converting or hashing becomes none; other exceptions still reach
  // the caller.
  try {
    return pixel_hash_of(*image);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tova::image
