// TIFF through libtiff (first directory): 8- and 16-bit grey, grey with alpha, RGB and RGBA are
// read as stored; 32-bit floating-point RGB(A) stays float; every other layout libtiff can
// convert (palette, bilevel, CMYK, YCbCr, MINISWHITE...) goes through its RGBA converter to RGBA8.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "image_codec/internal.h"

namespace tova::image::detail {
namespace {

// libtiff's own directory, strip and tile buffers get at least this much even under a tiny
// allocation limit.
constexpr std::uint64_t kLibraryFloor = 1 << 20;

// State shared by the libtiff callbacks: a borrowed byte range, a read cursor, and the first error
// reported. libtiff holds its address as the client handle and as the error handler's user data,
// so it must outlive the TIFF handle; read_tiff declares it before the closer for that reason.
struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::uint64_t pos;
  char message[512];
  bool over_limit;
};

Source* source_of(thandle_t handle) { return static_cast<Source*>(handle); }

// Short reads are normal at the end of the data: with size 100 and pos 90, a request for 32 bytes
// copies 10, and the next one returns 0. The early return also covers a cursor beyond the end, so
// size - pos cannot wrap.
tmsize_t on_read(thandle_t handle, void* out, tmsize_t length) {
  Source* src = source_of(handle);
  if (length <= 0 || src->pos >= src->size) return 0;
  const std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }

// SEEK_SET leaves base at zero. A sum that does not fit in 64 bits returns -1 and leaves the
// cursor where it was, while a target past the end is accepted and makes the next on_read return
// 0.
toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  Source* src = source_of(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->size;
  std::uint64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return static_cast<toff_t>(-1);
  src->pos = target;
  return target;
}

int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return source_of(handle)->size; }
// Returning 0 declines memory mapping, so libtiff fetches everything through on_read.
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* src = static_cast<Source*>(user);
  // Only the first message is kept, since later ones tend to be consequences of it. An empty
  // string therefore means no error so far, and text beyond 511 characters is cut off.
  if (src->message[0] == '\0') {
    std::vsnprintf(src->message, sizeof src->message, format, args);
    // The allocation cap is recognised by libtiff's own wording; if that text changes, the failure
    // is reported as a plain decoding error instead of a memory limit.
    if (std::strstr(src->message, "byte limit defined in open options")) src->over_limit = true;
  }
  return 1;  // handled: nothing goes to the process-wide handler (standard error)
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the handle on every return path of read_tiff. TIFFClose still calls on_close with the
// Source.
struct TiffCloser {
  TIFF* tif = nullptr;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
  }
};

Error library_error(const Source& src, std::string_view fallback) {
  if (src.over_limit) return memory_limit_error();
  return decoding_error(Format::Tiff, src.message[0] ? std::string_view(src.message) : fallback);
}

// The layouts read as stored; none for everything that goes through the RGBA converter.
std::optional<ColorType> direct_layout(std::uint16_t photometric, std::uint16_t spp, std::uint16_t bps,
                                       std::uint16_t sample_format, std::uint16_t planar) {
  // The direct readers ask for sample 0 only and expect interleaved pixels, so separate planes
  // must go to the converter. With one sample per pixel the two arrangements are the same.
  if (spp > 1 && planar != PLANARCONFIG_CONTIG) return std::nullopt;
  if ((bps == 8 || bps == 16) && sample_format == SAMPLEFORMAT_UINT) {
    const bool wide = bps == 16;
    if (photometric == PHOTOMETRIC_MINISBLACK && spp == 1) return wide ? ColorType::L16 : ColorType::L8;
    if (photometric == PHOTOMETRIC_MINISBLACK && spp == 2) return wide ? ColorType::La16 : ColorType::La8;
    if (photometric == PHOTOMETRIC_RGB && spp == 3) return wide ? ColorType::Rgb16 : ColorType::Rgb8;
    if (photometric == PHOTOMETRIC_RGB && spp == 4) return wide ? ColorType::Rgba16 : ColorType::Rgba8;
  }
  if (bps == 32 && sample_format == SAMPLEFORMAT_IEEEFP && photometric == PHOTOMETRIC_RGB) {
    if (spp == 3) return ColorType::Rgb32F;
    if (spp == 4) return ColorType::Rgba32F;
  }
  return std::nullopt;
}

Status<Error> read_strips(TIFF* tif, const Source& src, Image& image) {
  const std::size_t row_bytes = std::size_t{image.width} * bytes_per_pixel(image.color);
  // TIFFReadScanline writes a whole scanline whatever the destination holds, so the sizes must
  // agree before the first read. A 100-pixel Rgb16 row, for example, must be exactly 600 bytes.
  if (TIFFScanlineSize64(tif) != row_bytes) return err(decoding_error(Format::Tiff, "unexpected scanline size"));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (TIFFReadScanline(tif, image.data.data() + std::size_t{y} * row_bytes, y, 0) < 0) {
      return err(library_error(src, "cannot read a scanline"));
    }
  }
  return Unit{};
}

// Decodes each tile into one reused scratch buffer, then copies the part that lies inside the
// image. The budget is what the limit leaves after the image itself; an empty one means no limit.
Status<Error> read_tiles(TIFF* tif, const Source& src, Image& image, std::optional<std::uint64_t> budget) {
  std::uint32_t tile_w = 0, tile_h = 0;
  if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h) || tile_w == 0 ||
      tile_h == 0) {
    return err(decoding_error(Format::Tiff, "missing tile size"));
  }
  const std::uint32_t pixel_bytes = bytes_per_pixel(image.color);
  const std::uint64_t tile_row = std::uint64_t{tile_w} * pixel_bytes;
  const std::uint64_t tile_bytes = saturating_mul(tile_row, tile_h);
  // The scratch buffer has tile_bytes bytes and the copy loop steps by tile_row, so libtiff's idea
  // of a tile must match both.
  if (static_cast<std::uint64_t>(TIFFTileSize64(tif)) != tile_bytes) {
    return err(decoding_error(Format::Tiff, "unexpected tile size"));
  }
  if (budget && tile_bytes > std::max<std::uint64_t>(*budget, kLibraryFloor)) return err(memory_limit_error());
  std::vector<std::uint8_t> tile;
  if (!try_allocate(tile, tile_bytes)) return err(memory_limit_error());
  const std::size_t row_bytes = std::size_t{image.width} * pixel_bytes;
  // Clamping the step makes the loop end exactly on the height and keeps the 32-bit counter from
  // wrapping. With 300 rows and 256-row tiles, ty goes 0, 256, 300.
  for (std::uint32_t ty = 0; ty < image.height; ty += std::min(tile_h, image.height - ty)) {
    for (std::uint32_t tx = 0; tx < image.width; tx += std::min(tile_w, image.width - tx)) {
      if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) return err(library_error(src, "cannot read a tile"));
      const std::uint32_t rows = std::min(tile_h, image.height - ty);
      // Edge tiles are stored at full size with padding: in a 300-pixel-wide image with 256-pixel
      // tiles, the second column contributes 44 pixels per row.
      const std::size_t copy = std::size_t{std::min(tile_w, image.width - tx)} * pixel_bytes;
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(image.data.data() + std::size_t{ty + r} * row_bytes + std::size_t{tx} * pixel_bytes,
                    tile.data() + r * tile_row, copy);
      }
    }
  }
  return Unit{};
}

// Needs an image with four bytes per pixel, which holds because read_tiff picks Rgba8 whenever
// there is no direct layout.
Status<Error> read_rgba(TIFF* tif, const Source& src, Image& image) {
  char message[1024] = {};
  TIFFRGBAImage converter;
  if (!TIFFRGBAImageBegin(&converter, tif, 1, message)) {
    return err(decoding_error(Format::Tiff, message[0] ? std::string_view(message) : "cannot convert to RGBA"));
  }
  // Rows top to bottom as stored: the orientation tag is applied by apply_orientation, not here.
  converter.req_orientation = ORIENTATION_TOPLEFT;
  // The converter flips when the two orientations differ, so both are set to the same value.
  converter.orientation = ORIENTATION_TOPLEFT;
  auto* raster = reinterpret_cast<std::uint32_t*>(image.data.data());
  const int ok = TIFFRGBAImageGet(&converter, raster, image.width, image.height);
  // Released before the result is checked, so a failed conversion frees the converter too.
  TIFFRGBAImageEnd(&converter);
  if (!ok) return err(library_error(src, "cannot convert to RGBA"));
  // The raster holds packed 32-bit words, whose byte order depends on the machine. Each word is
  // copied out before its four bytes are overwritten in place as R, G, B, A.
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
    std::uint32_t abgr = 0;
    std::memcpy(&abgr, image.data.data() + i * 4, 4);
    std::uint8_t* px = image.data.data() + i * 4;
    px[0] = static_cast<std::uint8_t>(TIFFGetR(abgr));
    px[1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
    px[2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
    px[3] = static_cast<std::uint8_t>(TIFFGetA(abgr));
  }
  return Unit{};
}

}  // namespace

ImageResult<Image> read_tiff(std::span<const std::uint8_t> bytes, const Limits& limits, bool header_only) {
  Source src{bytes.data(), bytes.size(), 0, {}, false};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return err(memory_limit_error());
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
  // The cap applies to each single libtiff allocation, not to their sum. A max_alloc of 4096 is
  // raised to 1048576, and a huge one is lowered to what tmsize_t can hold.
  if (limits.max_alloc) {
    const auto cap =
        std::min<std::uint64_t>(std::max(*limits.max_alloc, kLibraryFloor), std::numeric_limits<tmsize_t>::max());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(cap));
  }
  TiffCloser closer;
  closer.tif = TIFFClientOpenExt("memory", "rm", &src, on_read, on_write, on_seek, on_close, on_size, on_map, on_unmap,
                                 options);
  // The options are only needed during the open call, so they are freed before its result is
  // examined.
  TIFFOpenOptionsFree(options);
  TIFF* tif = closer.tif;
  if (!tif) return err(library_error(src, "cannot read the header"));

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return err(decoding_error(Format::Tiff, "missing image dimensions"));
  }
  if (width == 0 || height == 0) return err(decoding_error(Format::Tiff, "zero-sized image"));
  // Photometric is read without a library default; if the tag is absent, 0xffff stays and matches
  // no direct layout.
  std::uint16_t spp = 1, bps = 1, sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0xffff;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);

  const auto direct = direct_layout(photometric, spp, bps, sample_format, planar);
  // Asked before the header_only return, so a header query also rejects layouts that could not be
  // decoded.
  if (!direct) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) {
      return err(Error{ErrorKind::Unsupported,
                       fmt::format("The decoder for Tiff does not support this image: {}",
                                   message[0] ? message : "unknown layout")});
    }
  }
  const Info info{width, height, direct.value_or(ColorType::Rgba8)};
  // The limits are checked on the declared size before any pixel memory is allocated.
  if (auto limit = check_limits(info, limits)) return err(std::move(*limit));
  if (header_only) return Image{info.width, info.height, info.color, {}};

  TOVA_TRY(Image image, allocate_image(info));
  Status<Error> read = Unit{};
  // read_rgba serves both strips and tiles; only the direct layouts need the split below.
  if (!direct) {
    read = read_rgba(tif, src, image);
  } else if (TIFFIsTiled(tif)) {
    read = read_tiles(tif, src, image, remaining_alloc(info, limits));
  } else {
    read = read_strips(tif, src, image);
  }
  if (!read) return err(std::move(read).error());
  return image;
}

}  // namespace tova::image::detail
