// BMP, TGA and Radiance HDR through stb_image, built here with only those three decoders. stb
// reads past the end of its input as zeros, so the uncompressed layouts are checked against the
// input length first; the header fields stb would take on trust (a height of INT_MIN) are too.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
// The allocation limit is the real bound; this only keeps stb's own arithmetic small.
#define STBI_MAX_DIMENSIONS (1 << 24)
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

Error stb_error(Format format) {
  const char* reason = stbi_failure_reason();
  const std::string_view text = reason ? reason : "unknown error";
  if (text == "Out of memory") return memory_limit_error();
  if (text == "Very large image (corrupt?)") return dimension_limit_error();
  return decoding_error(format, text);
}

std::optional<ColorType> eight_bit_layout(int channels) {
  switch (channels) {
    case 1: return ColorType::L8;
    case 2: return ColorType::La8;
    case 3: return ColorType::Rgb8;
    case 4: return ColorType::Rgba8;
    default: return std::nullopt;
  }
}

// stb reads through these callbacks so that a read at the end of the input, which stb would
// answer with zeros, is seen: the image data is then truncated.
struct CallbackSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  bool past_end;
};

int on_read(void* user, char* out, int length) {
  auto* src = static_cast<CallbackSource*>(user);
  if (length <= 0) return 0;
  if (src->pos >= src->size) {
    src->past_end = true;
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

void on_skip(void* user, int length) {
  auto* src = static_cast<CallbackSource*>(user);
  if (length <= 0) return;
  if (static_cast<std::size_t>(length) > src->size - src->pos) {
    src->past_end = true;
    src->pos = src->size;
    return;
  }
  src->pos += static_cast<std::size_t>(length);
}

int on_eof(void* user) {
  const auto* src = static_cast<CallbackSource*>(user);
  return src->pos >= src->size ? 1 : 0;
}

// The header as stb reads it, then our limits; the pixels with `channels` forced when non-zero.
ImageResult<Image> load(std::span<const std::uint8_t> bytes, Format format, const Limits& limits, bool header_only,
                        int channels = 0) {
  if (bytes.size() > INT_MAX) return err(memory_limit_error());
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &w, &h, &comp)) return err(stb_error(format));
  if (w <= 0 || h <= 0) return err(decoding_error(format, "zero-sized image"));
  const bool is_float = format == Format::Hdr;
  const auto color = is_float ? std::optional(ColorType::Rgb32F) : eight_bit_layout(channels ? channels : comp);
  if (!color) return err(decoding_error(format, "unexpected channel count"));
  const Info info{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), *color};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};

  const stbi_io_callbacks callbacks{on_read, on_skip, on_eof};
  CallbackSource src{bytes.data(), bytes.size(), 0, false};
  int lw = 0, lh = 0, lcomp = 0;
  std::unique_ptr<void, StbFree> pixels(
      is_float ? static_cast<void*>(stbi_loadf_from_callbacks(&callbacks, &src, &lw, &lh, &lcomp, 3))
               : static_cast<void*>(stbi_load_from_callbacks(&callbacks, &src, &lw, &lh, &lcomp, channels ? channels : comp)));
  if (!pixels) return err(src.past_end ? decoding_error(format, "image data is truncated") : stb_error(format));
  if (src.past_end) return err(decoding_error(format, "image data is truncated"));
  if (lw != w || lh != h) return err(decoding_error(format, "size differs from the header"));
  TOVA_TRY(Image image, allocate_image(info));
  std::memcpy(image.data.data(), pixels.get(), image.data.size());
  return image;
}

std::uint64_t row_stride(std::uint64_t width, std::uint64_t bpp) { return (saturating_mul(width, bpp) + 31) / 32 * 4; }

// Truncation and the values stb does not check, for a BMP with its 14-byte file header.
std::optional<Error> check_bmp(std::span<const std::uint8_t> b) {
  if (b.size() < 26) return decoding_error(Format::Bmp, "file is too short");
  const std::uint32_t offset = le32(&b[10]);
  const std::uint32_t header = le32(&b[14]);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0;
  if (header == 12) {
    width = le16(&b[18]);
    height = le16(&b[20]);
    bpp = le16(&b[24]);
  } else {
    if (b.size() < 34) return decoding_error(Format::Bmp, "file is too short");
    width = static_cast<std::int32_t>(le32(&b[18]));
    height = static_cast<std::int32_t>(le32(&b[22]));
    bpp = le16(&b[28]);
    compression = le32(&b[30]);
  }
  if (width <= 0) return decoding_error(Format::Bmp, "invalid width");
  if (height == 0 || height == INT32_MIN) return decoding_error(Format::Bmp, "invalid height");
  // stb takes a compression field it does not know (read as a negative int) for uncompressed
  // data; RLE and embedded JPEG/PNG it does not read at all.
  if (compression != 0 && compression != 3) {
    return Error{ErrorKind::Unsupported, fmt::format("The decoder for Bmp does not support compression {}", compression)};
  }
  if (!(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) return std::nullopt;
  const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  const std::uint64_t stride = row_stride(static_cast<std::uint64_t>(width), bpp);
  if (offset > b.size() || saturating_mul(stride, rows) > b.size() - offset) {
    return decoding_error(Format::Bmp, "image data is truncated");
  }
  if (bpp > 8) return std::nullopt;

  // stb sizes the palette from the gap between the headers and the pixel data and reads every
  // index into a table of 256 entries without checking it against that size: an index past the
  // palette would read uninitialised memory, so every index is checked here first.
  const std::int64_t gap = std::int64_t{offset} - 14 - (header == 12 ? 24 : std::int64_t{header});
  const std::int64_t entries = header == 12 ? gap / 3 : gap / 4;
  if (gap < 0 || entries < 1 || entries > 256) return decoding_error(Format::Bmp, "invalid palette size");
  const auto w = static_cast<std::size_t>(width);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = b.data() + offset + r * stride;
    for (std::size_t x = 0; x < w; ++x) {
      unsigned index = 0;
      if (bpp == 1) index = (row[x / 8] >> (7 - x % 8)) & 1;
      else if (bpp == 4) index = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 15;
      else index = row[x];
      if (index >= entries) return decoding_error(Format::Bmp, "palette index out of range");
    }
  }
  return std::nullopt;
}

std::optional<Error> check_tga(std::span<const std::uint8_t> b) {
  if (b.size() < 18) return decoding_error(Format::Tga, "file is too short");
  const std::uint32_t type = b[2];
  if (type == 1 || type == 2 || type == 3) {
    const std::uint64_t colormap = b[1] == 1 ? std::uint64_t{le16(&b[5])} * ((b[7] + 7u) / 8) : 0;
    const std::uint64_t pixels = saturating_mul(std::uint64_t{le16(&b[12])} * le16(&b[14]), (b[16] + 7u) / 8);
    const std::uint64_t need = 18 + std::uint64_t{b[0]} + colormap + pixels;
    if (need > b.size()) return decoding_error(Format::Tga, "image data is truncated");
  }
  return std::nullopt;
}

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

ImageResult<Image> read_bmp(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (auto bad = check_bmp(bytes)) return err(std::move(*bad));
  return load(bytes, Format::Bmp, limits, header_only);
}

ImageResult<Image> read_tga(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (auto bad = check_tga(bytes)) return err(std::move(*bad));
  return load(bytes, Format::Tga, limits, header_only);
}

ImageResult<Image> read_hdr(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  if (bytes.size() > INT_MAX || !stbi_is_hdr_from_memory(bytes.data(), static_cast<int>(bytes.size()))) {
    return err(decoding_error(Format::Hdr, "not a Radiance HDR file"));
  }
  TOVA_TRY(Image header, load(bytes, Format::Hdr, limits, true));
  if (header_only) return header;
  // Before stb allocates the float buffer: a run-length row needs at least its 4-byte marker and
  // two bytes per run of up to 127 samples of each of its 4 components, a flat row 4 bytes a pixel.
  const std::uint64_t w = header.width;
  const std::uint64_t row_min = (w >= 8 && w < 32768) ? 4 + 4 * 2 * ((w + 126) / 127) : w * 4;
  if (saturating_mul(row_min, header.height) > bytes.size()) return err(decoding_error(Format::Hdr, "image data is truncated"));
  return load(bytes, Format::Hdr, limits, false);
}

ImageResult<Image> read_ico_dib(std::span<const std::uint8_t> dib, const Limits& limits, bool header_only) {
  if (dib.size() < 40) return err(decoding_error(Format::Ico, "bitmap header is too short"));
  const std::uint32_t header = le32(&dib[0]);
  if (header != 40 && header != 56 && header != 108 && header != 124) {
    return err(decoding_error(Format::Ico, "unsupported bitmap header"));
  }
  const std::int64_t width = static_cast<std::int32_t>(le32(&dib[4]));
  const std::int64_t doubled = static_cast<std::int32_t>(le32(&dib[8]));
  const std::uint32_t bpp = le16(&dib[14]);
  const std::uint32_t compression = le32(&dib[16]);
  const std::uint32_t colors_used = le32(&dib[32]);
  // The stored height counts the colour bitmap and the AND mask below it.
  const std::int64_t height = doubled / 2;
  if (width <= 0 || height <= 0) return err(decoding_error(Format::Ico, "invalid bitmap size"));
  std::uint64_t palette = 0;
  if (bpp <= 8) {
    palette = colors_used ? colors_used : (1u << bpp);
    if (palette > 256) return err(decoding_error(Format::Ico, "invalid palette size"));
  }
  const std::uint64_t masks = (compression == 3 && header == 40) ? 12 : 0;
  const std::uint64_t pixel_offset = header + masks + palette * 4;
  if (pixel_offset > dib.size()) return err(decoding_error(Format::Ico, "bitmap is truncated"));

  const Info info{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), ColorType::Rgba8};
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};

  // A BMP file around the bitmap: the file header stb expects, the height without the mask.
  std::vector<std::uint8_t> bmp(14 + dib.size());
  bmp[0] = 'B';
  bmp[1] = 'M';
  put_le32(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
  put_le32(bmp, 10, static_cast<std::uint32_t>(14 + pixel_offset));
  std::memcpy(bmp.data() + 14, dib.data(), dib.size());
  put_le32(bmp, 14 + 8, static_cast<std::uint32_t>(height));
  if (auto bad = check_bmp(bmp)) return err(decoding_error(Format::Ico, "bitmap is truncated"));
  auto decoded = load(bmp, Format::Ico, limits, false, 4);
  if (!decoded) return decoded;
  Image image = std::move(decoded).value();

  // Below 32 bits the AND mask is the only transparency: a set bit is a transparent pixel. Rows
  // are bottom-up and padded to 32 bits.
  if (bpp < 32) {
    const std::uint64_t mask_start = pixel_offset + saturating_mul(row_stride(info.width, bpp), info.height);
    const std::uint64_t mask_stride = row_stride(info.width, 1);
    if (mask_start > dib.size() || saturating_mul(mask_stride, info.height) > dib.size() - mask_start) {
      return err(decoding_error(Format::Ico, "mask is truncated"));
    }
    for (std::uint32_t r = 0; r < info.height; ++r) {
      const std::uint8_t* mask = dib.data() + mask_start + r * mask_stride;
      std::uint8_t* row = image.data.data() + std::size_t{info.height - 1 - r} * info.width * 4;
      for (std::uint32_t x = 0; x < info.width; ++x) {
        if ((mask[x / 8] >> (7 - x % 8)) & 1) row[std::size_t{x} * 4 + 3] = 0;
      }
    }
  }
  return image;
}

}  // namespace tova::image::detail
