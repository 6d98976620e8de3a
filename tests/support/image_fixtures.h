// Small encoded images for tests, written with the libraries themselves (PNG, JPEG,
// GIF, WebP, TIFF) or by hand (BMP, ICO, farbfeld, PNM, OpenEXR header, and the refused formats).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec/image_codec.h"

namespace tova::image::fixtures {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
void append(Bytes& out, std::string_view text);
void put_be32(Bytes& out, std::uint32_t v);
void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// A PNG written with libpng's full API. `rows` holds the packed rows as PNG stores them
// (16-bit samples big-endian, low bit depths packed).
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> palette;  // RGB triples
  std::vector<std::uint8_t> trns;     // palette alpha
  std::vector<std::uint16_t> trns_color;  // grey or RGB key for tRNS (empty: none)
  Bytes rows;
};
Bytes make_png(const PngSpec& spec);
// The same with an eXIf chunk before IDAT holding `exif` (a TIFF-structured block).
Bytes make_png_with_exif(const PngSpec& spec, const Bytes& exif);
// The chunk types of a PNG, in order.
std::vector<std::string> png_chunk_types(const Bytes& png);

// A baseline JPEG of 8-bit samples: 1 (grey), 3 (RGB) or 4 (CMYK, with libjpeg's Adobe marker).
Bytes make_jpeg(std::uint32_t width, std::uint32_t height, int components, const Bytes& samples, int quality = 95,
                bool progressive = false);
// `jpeg` with an APP1 segment right after SOI.
Bytes insert_app1(const Bytes& jpeg, const Bytes& payload);
// An EXIF block ("Exif\0\0" and a TIFF header) with one IFD entry: orientation.
Bytes exif_block(std::uint16_t orientation, bool big_endian, bool with_prefix = true);

// A GIF with one frame of palette indices, optionally a transparent index and interlacing,
// drawn at (left, top) on a screen of screen_w × screen_h.
struct GifSpec {
  std::uint16_t screen_w = 1, screen_h = 1, left = 0, top = 0, width = 1, height = 1;
  std::vector<std::uint8_t> palette;  // RGB triples, a power of two of entries
  std::vector<std::uint8_t> indices;  // width × height, rows top to bottom
  int transparent = -1;
  bool interlaced = false;
  int extra_frames = 0;  // identical frames after the first
};
Bytes make_gif(const GifSpec& spec);

Bytes make_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
Bytes make_webp_lossy_rgb(std::uint32_t width, std::uint32_t height, const Bytes& rgb);
// An extended-format (VP8X) WebP around a simple file's image chunk, with an EXIF chunk.
Bytes webp_with_exif(const Bytes& simple, std::uint32_t width, std::uint32_t height, const Bytes& exif);

struct TiffSpec {
  std::uint32_t width = 1, height = 1;
  std::uint16_t samples = 1, bits = 8, photometric = 1, sample_format = 1;
  bool extra_alpha = false;
  bool tiled = false;  // 16 × 16 tiles
  std::uint16_t compression = 1;
  std::uint16_t orientation = 0;  // 0: no tag
  std::vector<std::uint16_t> colormap;  // palette: 3 × 2^bits entries
  Bytes samples_data;  // native-endian, rows top to bottom
};
Bytes make_tiff(const TiffSpec& spec, const std::filesystem::path& scratch);

// A BMP with a BITMAPINFOHEADER: 24-bit BGR or 32-bit BGRA, bottom-up; `pixels` given top-down
// as RGB or RGBA.
Bytes make_bmp(std::uint32_t width, std::uint32_t height, int bits, const Bytes& pixels);
// An ICO whose only or largest entry is `entry` (PNG bytes or a DIB), with smaller dummies first.
Bytes make_ico(const Bytes& entry, std::uint8_t dir_w, std::uint8_t dir_h, std::uint16_t bits);
// A 24-bit DIB for an icon: height doubled, XOR bitmap, AND mask (a set bit per transparent pixel).
Bytes make_icon_dib(std::uint32_t width, std::uint32_t height, const Bytes& rgb, const std::vector<bool>& transparent);

Bytes make_farbfeld(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& rgba);
Bytes make_exr_header(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool alpha);
Bytes make_hdr(std::uint32_t width, std::uint32_t height, const Bytes& rgbe);

// Pixel access for checks.
std::vector<std::uint16_t> samples16(const Image& image);

}  // namespace tova::image::fixtures
