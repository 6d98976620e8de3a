/*
 * Builds small image files in memory for tests. PNG, JPEG, GIF, WebP and TIFF come from their
 * usual libraries, while BMP, ICO, farbfeld, OpenEXR and Radiance files are put together byte by
 * byte with the append and put_ helpers. The EXIF functions make a metadata block and splice it
 * into finished JPEG or WebP data. Pixel buffers are packed, top row first, and must match the
 * given dimensions, as their sizes are not checked. TIFF alone goes through a file on disk.
 * Failures in the PNG, GIF and TIFF writers are thrown as std::runtime_error.
 */
#include "support/image_fixtures.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tova::image::fixtures {

// Not inlined: GCC 12 reports false buffer overflows for vector growth inlined into callers
// that start from an empty vector.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

[[gnu::noinline]] void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
[[gnu::noinline]] void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Least significant byte first: 0x0112 is appended as 12 01.
[[gnu::noinline]] void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
[[gnu::noinline]] void put_le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC-32 used by PNG, computed bit by bit without a table. Empty input gives 0, and the text
// "123456789" gives 0xcbf43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// ---- PNG -------------------------------------------------------------------------------------

namespace {

// What the libpng callbacks and png_steps share through one pointer. spec and exif are borrowed
// and must outlive the write; a null exif means no eXIf chunk.
struct PngSink {
  Bytes out;
  const PngSpec* spec = nullptr;
  const Bytes* exif = nullptr;
};

void png_sink_write(png_structp png, png_bytep data, std::size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out.insert(sink->out.end(), data, data + n);
}
// Nothing is buffered here, but the function must exist: given a null flush, libpng uses its
// default, which takes the io pointer for a FILE.
void png_sink_flush(png_structp) {}

// Writes the image in the order libpng needs: header, palette and transparency are set first,
// since png_write_info puts them ahead of the pixel data.
void png_steps(png_structp png, png_infop info, PngSink* sink) {
  const PngSpec& s = *sink->spec;
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (!s.palette.empty()) {
    // The palette is a flat list of RGB bytes, so 6 bytes make 2 colours.
    std::vector<png_color> colors(s.palette.size() / 3);
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = {s.palette[3 * i], s.palette[3 * i + 1], s.palette[3 * i + 2]};
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  // Transparency comes in two forms: trns holds one alpha per palette entry, trns_color a single
  // colour key with one grey value or three RGB values. If both are given, trns wins.
  if (!s.trns.empty()) {
    png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  } else if (!s.trns_color.empty()) {
    png_color_16 key{};
    if (s.trns_color.size() == 1) key.gray = s.trns_color[0];
    else {
      key.red = s.trns_color[0];
      key.green = s.trns_color[1];
      key.blue = s.trns_color[2];
    }
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (sink->exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(sink->exif->size()), const_cast<png_bytep>(sink->exif->data()));
  png_write_info(png, info);
  // libpng works out the packed row size, and rows must follow it: 3 pixels of 4 bits take 12
  // bits, so each row starts on a new 2-byte step.
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Gives 7 passes for Adam7 and 1 otherwise. Every pass is handed all the full rows, and libpng
  // picks out the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < s.height; ++y) png_write_row(png, s.rows.data() + y * row_bytes);
  }
  png_write_end(png, nullptr);
}

bool run_png_writer(PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error inside libpng jumps back to this point. png and info are set before it and not
  // changed until they are destroyed, so their values are still valid after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_steps(png, info, sink);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Bytes make_png(const PngSpec& spec) {
  PngSink sink;
  sink.spec = &spec;
  if (!run_png_writer(&sink)) throw std::runtime_error("libpng could not write the fixture");
  return sink.out;
}

// An eXIf chunk starts directly at the byte-order mark, so exif_block output fits here when made
// without its prefix.
Bytes make_png_with_exif(const PngSpec& spec, const Bytes& exif) {
  PngSink sink;
  sink.spec = &spec;
  sink.exif = &exif;
  if (!run_png_writer(&sink)) throw std::runtime_error("libpng could not write the fixture");
  return sink.out;
}

std::vector<std::string> png_chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  // Skips the 8-byte signature. Each chunk then has 4 bytes of length, 4 of type, the data and 4
  // of CRC, hence the 12 below: an IHDR at 8 with 13 data bytes puts the next chunk at 33. CRCs
  // are not checked.
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[pos]} << 24 | std::uint32_t{png[pos + 1]} << 16 |
                                 std::uint32_t{png[pos + 2]} << 8 | png[pos + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    pos += 12 + std::size_t{length};
  }
  return types;
}

// ---- JPEG ------------------------------------------------------------------------------------

Bytes make_jpeg(std::uint32_t width, std::uint32_t height, int components, const Bytes& samples, int quality,
                bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler must be in place before jpeg_create_compress, which may already report
  // through it. The standard handler ends the program on a fatal error, so this function does not
  // throw for one.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and leaves it to the caller, who frees
  // it with free after copying.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // One component means grey and three mean RGB; any other count is taken as CMYK. This must be
  // set before jpeg_set_defaults, which derives the file's colour space from it.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, so the row pointer moves on by itself.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + std::size_t{cinfo.next_scanline} * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Puts an APP1 segment straight after the 2-byte start marker, where EXIF readers expect it. The
// input must therefore be a complete JPEG of at least those two bytes.
Bytes insert_app1(const Bytes& jpeg, const Bytes& payload) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xff);
  out.push_back(0xe1);
  // The length field counts its own two bytes: a 44-byte payload is written as 46, or 00 2e. It
  // has 16 bits, so the payload may hold at most 65533 bytes.
  const std::size_t length = payload.size() + 2;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Builds a minimal TIFF structure in either byte order: 8 bytes of header, a 2-byte count, two
// 12-byte entries and a 4-byte link, 38 bytes in all or 44 with the prefix a JPEG segment needs.
// The orientation is written as given, so invalid values can be produced too.
Bytes exif_block(std::uint16_t orientation, bool big_endian, bool with_prefix) {
  Bytes b;
  // The explicit length keeps the two NUL bytes, which a plain literal would lose.
  if (with_prefix) append(b, std::string_view("Exif\0\0", 6));
  const auto u16 = [&](std::uint16_t v) {
    if (big_endian) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    } else {
      put_le16(b, v);
    }
  };
  const auto u32 = [&](std::uint32_t v) {
    if (big_endian) put_be32(b, v);
    else put_le32(b, v);
  };
  append(b, big_endian ? "MM" : "II");
  u16(42);
  u32(8);  // first IFD right after the header
  u16(2);  // two entries: a decoy tag, then orientation
  u16(0x010f);  // Make, ASCII, 4 bytes inline
  u16(2);
  u32(4);
  append(b, std::string_view("abc\0", 4));
  u16(0x0112);
  u16(3);
  u32(1);
  // A 16-bit value fills the first two bytes of the 4-byte value field in both byte orders, so the
  // zero padding follows it even for big-endian.
  u16(orientation);
  u16(0);
  u32(0);  // no next IFD
  return b;
}

// ---- GIF -------------------------------------------------------------------------------------

namespace {
// Returning n tells giflib that all bytes were taken; a smaller number would count as a write
// error.
int gif_sink(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}
}  // namespace

Bytes make_gif(const GifSpec& spec) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_sink, &error);
  if (!gif) throw std::runtime_error("giflib could not open a writer");
  const int colors = static_cast<int>(spec.palette.size() / 3);
  std::vector<GifColorType> table(static_cast<std::size_t>(colors));
  for (int i = 0; i < colors; ++i) table[i] = {spec.palette[3 * i], spec.palette[3 * i + 1], spec.palette[3 * i + 2]};
  // giflib accepts only power-of-two colour counts from 2 to 256, so the palette must have such a
  // size.
  ColorMapObject* map = GifMakeMapObject(colors, table.data());
  // Transparency uses an 89a extension. The version has to be chosen before the screen descriptor,
  // since the file signature is written along with it.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, spec.screen_w, spec.screen_h, 8, 0, map) == GIF_OK;
  // Writes the same picture 1 + extra_frames times, so 0 gives a still image.
  for (int frame = 0; ok && frame <= spec.extra_frames; ++frame) {
    // A negative index means no transparency. The control extension applies to the next image
    // only, so it is repeated before each frame.
    if (spec.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = spec.transparent;
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      GifByteType ext[4];
      const auto n = EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, spec.left, spec.top, spec.width, spec.height, spec.interlaced, nullptr) == GIF_OK;
    std::vector<int> order;
    if (spec.interlaced) {
      // giflib stores lines in the order it receives them, so the interlaced order is made here.
      // For height 10 the rows go out as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int r = start[p]; r < spec.height; r += step[p]) order.push_back(r);
    } else {
      for (int r = 0; r < spec.height; ++r) order.push_back(r);
    }
    for (int r : order) {
      auto* row = const_cast<GifPixelType*>(spec.indices.data() + std::size_t(r) * spec.width);
      ok = ok && EGifPutLine(gif, row, spec.width) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  // Closing writes the trailer, so out is complete only after this. The check for failure comes
  // later still, once the map and the writer are released.
  EGifCloseFile(gif, &error);
  if (!ok) throw std::runtime_error("giflib could not write the fixture");
  return out;
}

// ---- WebP ------------------------------------------------------------------------------------

Bytes make_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  std::uint8_t* out = nullptr;
  // libwebp returns 0 and a null buffer on failure, which gives an empty result here instead of an
  // exception. With its default settings the RGB values under fully transparent pixels may change.
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(width * 4), &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

Bytes make_webp_lossy_rgb(std::uint32_t width, std::uint32_t height, const Bytes& rgb) {
  std::uint8_t* out = nullptr;
  // Lossy at quality 90, so decoded pixels come close to the input but need not equal it.
  const std::size_t size = WebPEncodeRGB(rgb.data(), static_cast<int>(width), static_cast<int>(height),
                                         static_cast<int>(width * 3), 90.0f, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Rebuilds a simple WebP as an extended one: a VP8X header chunk, the original image chunk
// unchanged, then the EXIF chunk. width and height must be those of the image.
Bytes webp_with_exif(const Bytes& simple, std::uint32_t width, std::uint32_t height, const Bytes& exif) {
  // The simple file is "RIFF", size, "WEBP" and one image chunk.
  const Bytes image_chunk(simple.begin() + 12, simple.end());
  Bytes body;
  append(body, "WEBP");
  append(body, "VP8X");
  put_le32(body, 10);
  body.push_back(0x08);  // EXIF present
  body.insert(body.end(), {0, 0, 0});
  // The canvas size is stored as 24-bit little-endian values less one: a width of 300 becomes 299,
  // or 2b 01 00.
  for (std::uint32_t v : {width - 1, height - 1}) {
    body.push_back(static_cast<std::uint8_t>(v));
    body.push_back(static_cast<std::uint8_t>(v >> 8));
    body.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  body.insert(body.end(), image_chunk.begin(), image_chunk.end());
  append(body, "EXIF");
  put_le32(body, static_cast<std::uint32_t>(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  // RIFF chunks start at even offsets. The pad byte is not part of the chunk size above, but it
  // does count in the RIFF size below.
  if (exif.size() % 2) body.push_back(0);
  Bytes out;
  append(out, "RIFF");
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- TIFF ------------------------------------------------------------------------------------

Bytes make_tiff(const TiffSpec& s, const std::filesystem::path& scratch) {
  // The number gives each call in this process its own file name. The scratch folder must exist,
  // and the file stays in it afterwards.
  static int counter = 0;
  const auto path = scratch / ("fixture" + std::to_string(++counter) + ".tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("libtiff could not create the fixture");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sample_format);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  if (s.extra_alpha) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // Zero leaves the tag out altogether, so a reader has to fall back on its default.
  if (s.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  if (!s.colormap.empty()) {
    // The map is three planes of 16-bit values, all reds, then all greens, then all blues, unlike
    // the interleaved PNG and GIF palettes.
    const std::size_t n = s.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n, s.colormap.data() + 2 * n);
  }
  // Rows are padded to whole bytes: 10 one-bit pixels need (10 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (std::size_t{s.width} * s.samples * s.bits + 7) / 8;
  bool ok = true;
  if (s.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    // Whole bytes per pixel, so the tiled form is for pixels that fill them: 3 samples of 8 bits
    // give 3.
    const std::size_t px = std::size_t{s.samples} * s.bits / 8;
    std::vector<std::uint8_t> tile(16 * 16 * px);
    for (std::uint32_t ty = 0; ty < s.height; ty += 16) {
      for (std::uint32_t tx = 0; tx < s.width; tx += 16) {
        // Tiles at the right and bottom edges are written in full size, with zeros outside the
        // image. An image 20 wide uses just 4 columns of its second tile; without the clearing the
        // rest would repeat the previous tile.
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t y = 0; y < 16 && ty + y < s.height; ++y)
          for (std::uint32_t x = 0; x < 16 && tx + x < s.width; ++x)
            std::memcpy(&tile[(y * 16 + x) * px], &s.samples_data[(ty + y) * row_bytes + (tx + x) * px], px);
        ok = ok && TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
      }
    }
  } else {
    // Two rows per strip make even small images span several strips: 5 rows take 3.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    for (std::uint32_t y = 0; y < s.height; ++y) {
      ok = ok && TIFFWriteScanline(tif, const_cast<std::uint8_t*>(s.samples_data.data() + y * row_bytes), y, 0) >= 0;
    }
  }
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  if (!ok) throw std::runtime_error("libtiff could not write the fixture");
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- By hand ---------------------------------------------------------------------------------

namespace {
// The 40-byte header shared by BMP and icon images. height_field is separate from the real height
// because an icon stores twice its height; a positive value means the bottom row comes first.
void dib_header(Bytes& b, std::uint32_t width, std::uint32_t height_field, int bits, std::uint32_t image_size) {
  put_le32(b, 40);
  put_le32(b, width);
  put_le32(b, height_field);
  put_le16(b, 1);
  put_le16(b, static_cast<std::uint16_t>(bits));
  put_le32(b, 0);  // BI_RGB
  put_le32(b, image_size);
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, 0);
  put_le32(b, 0);
}

// Turns top-down RGB or RGBA into bottom-up BGR or BGRA. bits must be 24 or 32, since three or
// four bytes are read per pixel.
void bgr_rows(Bytes& b, std::uint32_t width, std::uint32_t height, int bits, const Bytes& pixels) {
  const int in_px = bits / 8;
  // Rows are padded to 4 bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 = 12, which is 9 bytes
  // of colour and 3 of zeros.
  const std::size_t stride = (std::size_t{width} * bits + 31) / 32 * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint32_t y = height - 1 - r;  // bottom-up
    const std::size_t start = b.size();
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * in_px];
      b.push_back(p[2]);
      b.push_back(p[1]);
      b.push_back(p[0]);
      if (in_px == 4) b.push_back(p[3]);
    }
    b.resize(start + stride, 0);
  }
}
}  // namespace

Bytes make_bmp(std::uint32_t width, std::uint32_t height, int bits, const Bytes& pixels) {
  Bytes body;
  const std::size_t stride = (std::size_t{width} * bits + 31) / 32 * 4;
  dib_header(body, width, height, bits, static_cast<std::uint32_t>(stride * height));
  bgr_rows(body, width, height, bits, pixels);
  Bytes out;
  append(out, "BM");
  // The file header is 14 bytes. A 2 × 2 image at 24 bits has a stride of 8, so the body is 40 +
  // 16 and the size written is 70.
  put_le32(out, static_cast<std::uint32_t>(14 + body.size()));
  put_le32(out, 0);
  put_le32(out, 14 + 40);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Makes the icon form of a bitmap: no file header, the colour rows, then a 1-bit mask in the same
// bottom-up order. The doubled height covers both parts.
Bytes make_icon_dib(std::uint32_t width, std::uint32_t height, const Bytes& rgb, const std::vector<bool>& transparent) {
  Bytes b;
  dib_header(b, width, height * 2, 24, 0);
  bgr_rows(b, width, height, 24, rgb);
  const std::size_t mask_stride = (std::size_t{width} + 31) / 32 * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint32_t y = height - 1 - r;
    Bytes row(mask_stride, 0);
    for (std::uint32_t x = 0; x < width; ++x) {
      // The leftmost pixel is the highest bit, and a set bit means transparent: x = 10 sets 0x20
      // in byte 1.
      if (transparent[std::size_t{y} * width + x]) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

Bytes make_ico(const Bytes& entry, std::uint8_t dir_w, std::uint8_t dir_h, std::uint16_t bits) {
  // A 1 × 1 dummy entry first (pointing at the same data), then the real one: the reader must
  // pick the larger.
  Bytes out = {0, 0, 1, 0};
  put_le16(out, 2);
  // The data starts after the 6-byte header and two 16-byte directory entries, at 38.
  const std::uint32_t offset = 6 + 2 * 16;
  for (int i = 0; i < 2; ++i) {
    // Sizes have one byte each in the directory; the format uses 0 for 256.
    out.push_back(i == 0 ? 1 : dir_w);
    out.push_back(i == 0 ? 1 : dir_h);
    out.push_back(0);
    out.push_back(0);
    put_le16(out, 1);
    put_le16(out, i == 0 ? 1 : bits);
    put_le32(out, static_cast<std::uint32_t>(entry.size()));
    put_le32(out, offset);
  }
  out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// The 8-byte magic, both dimensions and then 16-bit RGBA samples, all big-endian: a 2 × 1 image
// takes 16 + 16 = 32 bytes.
Bytes make_farbfeld(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& rgba) {
  Bytes out = bytes_of("farbfeld");
  put_be32(out, width);
  put_be32(out, height);
  for (std::uint16_t v : rgba) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Bytes make_exr_header(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool alpha) {
  Bytes out = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
  // An attribute is its name and type, each ended by a NUL, then the value's size and the value.
  const auto attribute = [&](std::string_view name, std::string_view type, const Bytes& value) {
    append(out, name);
    out.push_back(0);
    append(out, type);
    out.push_back(0);
    put_le32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  Bytes channels;
  // OpenEXR keeps channels in alphabetical order, hence A, B, G, R.
  for (std::string_view c : alpha ? std::vector<std::string_view>{"A", "B", "G", "R"}
                                  : std::vector<std::string_view>{"B", "G", "R"}) {
    append(channels, c);
    channels.push_back(0);
    put_le32(channels, 1);  // HALF
    put_le32(channels, 0);  // pLinear and reserved
    // Horizontal and vertical sampling of 1: the channel has a value for every pixel.
    put_le32(channels, 1);
    put_le32(channels, 1);
  }
  // An empty name ends the list, so the RGB value is 3 * 18 + 1 = 55 bytes long.
  channels.push_back(0);
  attribute("channels", "chlist", channels);
  attribute("compression", "compression", Bytes{0});
  Bytes window;
  // Both corners are inclusive: 0, 0, 3, 1 describes 4 × 2 pixels. Negative corners keep their
  // two's complement bits through the cast.
  for (std::int32_t v : {x0, y0, x1, y1}) put_le32(window, static_cast<std::uint32_t>(v));
  attribute("dataWindow", "box2i", window);
  attribute("displayWindow", "box2i", window);
  out.push_back(0);  // end of header
  // An offset table and a scan line block would follow; the reader never goes there.
  put_le32(out, 0);
  put_le32(out, 0);
  return out;
}

Bytes make_hdr(std::uint32_t width, std::uint32_t height, const Bytes& rgbe) {
  // The blank line ends the header. The resolution line means rows from top to bottom and pixels
  // from left to right, so "-Y 2 +X 3" expects 24 bytes of pixels.
  Bytes out = bytes_of("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                       std::to_string(width) + "\n");
  out.insert(out.end(), rgbe.begin(), rgbe.end());  // flat RGBE: rows under 8 pixels are never RLE
  return out;
}

std::vector<std::uint16_t> samples16(const Image& image) {
  std::vector<std::uint16_t> out(image.data.size() / 2);
  // Copies instead of casting the pointer, since the bytes need not be aligned for 16-bit access.
  // Values are taken in the machine's own byte order, and an odd last byte is ignored.
  std::memcpy(out.data(), image.data.data(), out.size() * 2);
  return out;
}

}  // namespace tova::image::fixtures
