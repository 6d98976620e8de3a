// Our own readers for the containers no packaged library reads: ICO (its largest entry, PNG or
// bitmap), farbfeld, and the OpenEXR header (its pixels are never decoded).
#include <cstring>
#include <limits>

#include "image_codec/internal.h"

namespace tova::image::detail {

// Reads ICO, farbfeld and the OpenEXR header straight from memory. read_ico chooses one directory
// entry and passes its bytes to read_png or read_ico_dib, which do the decoding. read_farbfeld
// converts its samples itself, and read_openexr walks the header attributes to find the size and
// whether there is alpha. The readers share no state, and each checks the input length before it
// reads at an offset.
ImageResult<Image> read_ico(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (bytes.size() < 6) return err(decoding_error(Format::Ico, "file is too short"));
  const std::uint32_t count = le16(&bytes[4]);
  if (count == 0) return err(decoding_error(Format::Ico, "no images"));
  if (bytes.size() < 6 + std::size_t{count} * 16) return err(decoding_error(Format::Ico, "directory is truncated"));

  // The largest entry by area, then by bit depth; the first of equals.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  std::uint32_t best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &bytes[6 + i * 16];
    // A side is stored in one byte, so 0 stands for 256.
    const std::uint64_t w = e[0] ? e[0] : 256;
    const std::uint64_t h = e[1] ? e[1] : 256;
    const std::uint32_t bits = le16(e + 6);
    // Of two 32x32 entries with 8 and 32 bits the second wins; with equal bits the earlier one
    // stays.
    if (i == 0 || w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = i;
      best_area = w * h;
      best_bits = bits;
    }
  }
  const std::uint8_t* entry = &bytes[6 + best * 16];
  const std::uint64_t size = le32(entry + 8);
  const std::uint64_t offset = le32(entry + 12);
  // With offset below the file size, the subtraction below cannot wrap and at least one byte is
  // left. In a file of 1000 bytes, offset 900 and size 128 give the last 100 bytes.
  if (offset >= bytes.size() || size == 0) return err(decoding_error(Format::Ico, "image data lies outside the file"));
  // Some writers round the recorded size up: take what the file holds.
  const auto data = bytes.subspan(static_cast<std::size_t>(offset),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset)));

  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= sizeof kPng && std::memcmp(data.data(), kPng, sizeof kPng) == 0) {
    // The directory's width and height only served to choose the entry; the size returned, and
    // checked against the limits, comes from the embedded image.
    return read_png(data, limits, header_only);
  }
  return read_ico_dib(data, limits, header_only);
}

ImageResult<Image> read_farbfeld(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (bytes.size() < 16) return err(decoding_error(Format::Farbfeld, "file is too short"));
  // Width and height follow the 8-byte magic, high byte first; the samples start at 16.
  const Info info{be32(&bytes[8]), be32(&bytes[12]), ColorType::Rgba16};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  // The raster is as large in the file as in memory, four 16-bit samples a pixel: 2x3 pixels need
  // 48 bytes. Extra bytes at the end are ignored.
  if (info.decoded_bytes() > bytes.size() - 16) return err(decoding_error(Format::Farbfeld, "image data is truncated"));
  if (header_only) return Image{info.width, info.height, info.color, {}};
  TOVA_TRY(Image image, allocate_image(info));
  const std::uint8_t* in = bytes.data() + 16;
  for (std::size_t i = 0, n = image.data.size() / 2; i < n; ++i) {
    // Converts from big-endian to the native order the image buffer uses.
    const std::uint16_t v = be16(in + i * 2);
    std::memcpy(image.data.data() + i * 2, &v, 2);
  }
  return image;
}

namespace {

// A NUL-terminated name of at most `max` bytes at `pos`; advances past the NUL.
std::optional<std::string_view> exr_name(std::span<const std::uint8_t> b, std::size_t& pos, std::size_t max) {
  const std::size_t start = pos;
  while (pos < b.size() && b[pos] != 0) {
    // A name of exactly max bytes passes, because its NUL ends the loop before this test runs
    // again.
    if (pos - start >= max) return std::nullopt;
    ++pos;
  }
  // Input that ends without a NUL is a failure, distinct from an empty name, which callers take as
  // the end of a list.
  if (pos >= b.size()) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(b.data() + start), pos - start);
  ++pos;
  return name;
}

}  // namespace

ImageResult<Image> read_openexr(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  const auto bad = [](std::string_view why) { return err(decoding_error(Format::OpenExr, why)); };
  if (bytes.size() < 8) return bad("file is too short");
  const std::uint32_t version = le32(&bytes[4]);
  if ((version & 0xff) != 2) return bad("unsupported version");
  // The low byte is the version and the higher bits are flags; 0x400 marks a file with long names.
  const std::size_t max_name = (version & 0x400) ? 255 : 31;

  // The first header's attributes: name, type name, size and value, until an empty name.
  std::size_t pos = 8;
  std::optional<Info> window;
  // Stays unset until a channel list is seen, so a missing list differs from one without alpha.
  std::optional<bool> alpha;
  for (;;) {
    const auto name = exr_name(bytes, pos, max_name);
    if (!name) return bad("header is truncated");
    if (name->empty()) break;
    const auto type = exr_name(bytes, pos, max_name);
    if (!type || bytes.size() - pos < 4) return bad("header is truncated");
    const std::int32_t size = static_cast<std::int32_t>(le32(&bytes[pos]));
    pos += 4;
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (size < 0 || static_cast<std::size_t>(size) > bytes.size() - pos) return bad("header is truncated");
    const auto value = bytes.subspan(pos, static_cast<std::size_t>(size));
    // Moving on before the name is examined steps over attributes that are not needed here.
    pos += static_cast<std::size_t>(size);
    if (*name == "dataWindow") {
      if (*type != "box2i" || value.size() != 16) return bad("invalid dataWindow");
      // Held in 64 bits, since x1 - x0 + 1 can reach 4294967296, which the kMax test refuses. The
      // corners are inclusive: 0 to 639 is 640 pixels.
      const std::int64_t x0 = static_cast<std::int32_t>(le32(&value[0]));
      const std::int64_t y0 = static_cast<std::int32_t>(le32(&value[4]));
      const std::int64_t x1 = static_cast<std::int32_t>(le32(&value[8]));
      const std::int64_t y1 = static_cast<std::int32_t>(le32(&value[12]));
      constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
      if (x1 < x0 || y1 < y0 || x1 - x0 + 1 > kMax || y1 - y0 + 1 > kMax) return bad("invalid dataWindow");
      // Rgba32F is provisional; the channel list may come later, and the final type is chosen
      // after the loop.
      window = Info{static_cast<std::uint32_t>(x1 - x0 + 1), static_cast<std::uint32_t>(y1 - y0 + 1), ColorType::Rgba32F};
    } else if (*name == "channels") {
      if (*type != "chlist") return bad("invalid channels");
      // Each channel: name, pixel type, pLinear and three reserved bytes, x and y sampling.
      std::size_t at = 0;
      bool has_alpha = false;
      for (;;) {
        const auto channel = exr_name(value, at, max_name);
        if (!channel) return bad("invalid channels");
        if (channel->empty()) break;
        if (value.size() - at < 16) return bad("invalid channels");
        at += 16;
        // The match is exact, so a layered name such as "layer.A" does not count as alpha.
        if (*channel == "A") has_alpha = true;
      }
      alpha = has_alpha;
    }
  }
  if (!window || !alpha) return bad("missing dataWindow or channels");
  const Info info{window->width, window->height, *alpha ? ColorType::Rgba32F : ColorType::Rgb32F};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};
  // The pixel data is never decoded: a floating-point image has no PNG form anyway.
  return err(unsupported_format(Format::OpenExr));
}

}  // namespace tova::image::detail
