// The EXIF orientation of JPEG (APP1 "Exif"), PNG (eXIf), TIFF (tag 274 of the first directory)
// and WebP (the RIFF "EXIF" chunk), read by walking the container ourselves with every offset
// checked; and the eight transforms that turn an image upright.
#include <cstring>

#include "image_codec/internal.h"

namespace tova::image {
namespace {

using detail::be16;
using detail::be32;
using detail::le16;
using detail::le32;

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

// Tag 274 of the first directory of a TIFF-structured block (an EXIF block or a TIFF file), in
// either byte order; none when absent or unreadable.
std::optional<std::uint16_t> tiff_orientation(std::span<const std::uint8_t> b) {
  if (b.size() >= kExifPrefix.size() && std::memcmp(b.data(), kExifPrefix.data(), kExifPrefix.size()) == 0) {
    b = b.subspan(kExifPrefix.size());
  }
  if (b.size() < 8) return std::nullopt;
  bool little = false;
  if (b[0] == 'I' && b[1] == 'I') little = true;
  else if (!(b[0] == 'M' && b[1] == 'M')) return std::nullopt;
  const auto u16 = [&](std::size_t at) { return little ? le16(&b[at]) : be16(&b[at]); };
  const auto u32 = [&](std::size_t at) { return little ? le32(&b[at]) : be32(&b[at]); };
  if (u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = u32(4);
  if (ifd > b.size() || b.size() - ifd < 2) return std::nullopt;
  const std::uint32_t count = u16(static_cast<std::size_t>(ifd));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * 12;
    if (entry + 12 > b.size()) return std::nullopt;
    const auto at = static_cast<std::size_t>(entry);
    if (u16(at) != kOrientationTag) continue;
    const std::uint16_t type = u16(at + 2);
    if (u32(at + 4) < 1) return std::nullopt;
    std::uint32_t value = 0;
    if (type == 3) value = u16(at + 8);       // SHORT, the usual type
    else if (type == 4) value = u32(at + 8);  // LONG, written by a few tools
    else return std::nullopt;
    if (value < 1 || value > 8) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> jpeg_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;  // after SOI
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xff) return std::nullopt;
    while (pos < b.size() && b[pos] == 0xff) ++pos;  // fill bytes
    if (pos >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[pos++];
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
    if (marker == 0xda || marker == 0xd9) return std::nullopt;          // image data or end
    if (pos + 2 > b.size()) return std::nullopt;
    const std::size_t length = be16(&b[pos]);
    if (length < 2 || length > b.size() - pos) return std::nullopt;
    const auto body = b.subspan(pos + 2, length - 2);
    if (marker == 0xe1 && body.size() >= kExifPrefix.size() &&
        std::memcmp(body.data(), kExifPrefix.data(), kExifPrefix.size()) == 0) {
      return tiff_orientation(body);
    }
    pos += length;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> png_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 8;  // after the signature
  while (b.size() >= 12 && pos <= b.size() - 12) {
    const std::uint64_t length = be32(&b[pos]);
    const std::uint8_t* type = &b[pos + 4];
    if (length > b.size() - pos - 12) return std::nullopt;
    if (std::memcmp(type, "eXIf", 4) == 0) return tiff_orientation(b.subspan(pos + 8, static_cast<std::size_t>(length)));
    if (std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    pos += 12 + static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> webp_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 12;  // after "RIFF", the size and "WEBP"
  while (b.size() >= 8 && pos <= b.size() - 8) {
    const std::uint64_t length = le32(&b[pos + 4]);
    if (length > b.size() - pos - 8) return std::nullopt;
    if (std::memcmp(&b[pos], "EXIF", 4) == 0) return tiff_orientation(b.subspan(pos + 8, static_cast<std::size_t>(length)));
    pos += 8 + static_cast<std::size_t>(length) + (length & 1);  // chunks are padded to even sizes
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t read_orientation(std::span<const std::uint8_t> bytes, Format format) {
  std::optional<std::uint16_t> found;
  switch (format) {
    case Format::Jpeg: found = jpeg_orientation(bytes); break;
    case Format::Png: found = png_orientation(bytes); break;
    case Format::Tiff: found = tiff_orientation(bytes); break;
    case Format::WebP: found = webp_orientation(bytes); break;
    default: break;
  }
  return found.value_or(1);
}

namespace {

// Where pixel (x, y) of a w × h image lands for each orientation.
template <std::size_t kPixel>
void transform(const std::uint8_t* in, std::uint8_t* out, std::size_t w, std::size_t h, std::uint16_t orientation) {
  const std::size_t out_w = orientation >= 5 ? h : w;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t tx = x, ty = y;
      switch (orientation) {
        case 2: tx = w - 1 - x; break;                  // mirror horizontally
        case 3: tx = w - 1 - x; ty = h - 1 - y; break;  // rotate 180°
        case 4: ty = h - 1 - y; break;                  // mirror vertically
        case 5: tx = y; ty = x; break;                  // transpose
        case 6: tx = h - 1 - y; ty = x; break;          // rotate 90° clockwise
        case 7: tx = h - 1 - y; ty = w - 1 - x; break;  // transverse
        case 8: tx = y; ty = w - 1 - x; break;          // rotate 270° clockwise
      }
      std::memcpy(out + (ty * out_w + tx) * kPixel, in + (y * w + x) * kPixel, kPixel);
    }
  }
}

}  // namespace

Image apply_orientation(Image image, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t w = image.width, h = image.height, px = bytes_per_pixel(image.color);
  if (image.data.size() != w * h * px) return image;
  const bool swaps = orientation >= 5;
  Image out;
  out.width = static_cast<std::uint32_t>(swaps ? h : w);
  out.height = static_cast<std::uint32_t>(swaps ? w : h);
  out.color = image.color;
  out.data.resize(image.data.size());
  const std::uint8_t* in = image.data.data();
  std::uint8_t* to = out.data.data();
  switch (px) {
    case 1: transform<1>(in, to, w, h, orientation); break;
    case 2: transform<2>(in, to, w, h, orientation); break;
    case 3: transform<3>(in, to, w, h, orientation); break;
    case 4: transform<4>(in, to, w, h, orientation); break;
    case 6: transform<6>(in, to, w, h, orientation); break;
    case 8: transform<8>(in, to, w, h, orientation); break;
    case 12: transform<12>(in, to, w, h, orientation); break;
    case 16: transform<16>(in, to, w, h, orientation); break;
  }
  return out;
}

}  // namespace tova::image
