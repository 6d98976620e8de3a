/*
 * Checks, byte for byte, how raw buffers, decoded images and encoded files become a BGR image of
 * three bytes per pixel, and which error text each refusal carries. The tests follow the path of
 * the data: the size checks on a raw buffer come first, then the conversion of decoded pixels and
 * the background put under transparent ones, then whole files, where format detection, decoding,
 * turning and conversion work together. Zero sides and short data that turn up in the later stages
 * are expected to give the same texts as the raw size checks, so a change to those checks shows in
 * several tests. The inputs are built in code, and the table-driven tests name the failing row
 * through SCOPED_TRACE.
 */
#include "ocr_engine/pipeline/image_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/image_fixtures.h"

namespace tova::ocr {
namespace {

namespace fx = image::fixtures;
using Bytes = std::vector<std::uint8_t>;

std::string error_text(const OcrResult<ColorImage>& result) {
  return result.ok() ? std::string("<no error>") : result.error().text();
}

// ---- rgb_image_from_raw -------------------------------------------------------------------------

struct RawCase {
  const char* name;
  // The length is the number of bytes handed in, independent of the two sides, so that a row can
  // disagree with itself on purpose.
  std::size_t width, height, length;
  const char* text;
};

TEST(RgbImageFromRaw, RefusesBadSizesInOrder) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The rows separate three limits. With 64-bit sizes, kMax / 2 times 3 already overflows as a
  // pixel count; kMax / 4 times 2 still fits and overflows at the factor of three bytes; 2^32 by 1
  // overflows neither product but does not fit a 32-bit side. The zero check has to come first: a
  // zero width makes the product 0 whatever the height is, so the overflow check would not notice
  // it.
  const RawCase cases[] = {
      {"zero width", 0, 5, 0, "invalid image: image width and height must be greater than zero"},
      {"zero height", 5, 0, 0, "invalid image: image width and height must be greater than zero"},
      {"zero before overflow", 0, kMax, 0, "invalid image: image width and height must be greater than zero"},
      {"product overflows", kMax / 2, 3, 0, "invalid image: image dimensions overflow"},
      {"times three overflows", kMax / 4, 2, 0, "invalid image: image dimensions overflow"},
      {"side beyond 32 bits", std::size_t{1} << 32, 1, 0, "invalid image: image dimensions overflow"},
      {"short buffer", 2, 2, 11, "invalid image: image data size mismatch: expected 12, got 11"},
      {"long buffer", 3, 1, 10, "invalid image: image data size mismatch: expected 9, got 10"},
      {"empty buffer", 1, 1, 0, "invalid image: image data size mismatch: expected 3, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overflow rows use a length of 0, so no huge buffer is allocated; they also show that the
    // dimensions are judged before the buffer length, which would otherwise be reported as a
    // mismatch.
    const auto result = rgb_image_from_raw(c.width, c.height, Bytes(c.length, 7));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), OcrEngineErrorKind::InvalidImage);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(RgbImageFromRaw, KeepsTheBufferAndTagsItBgr) {
  Bytes bytes{1, 2, 3, 4, 5, 6};
  // Taken before the move, since the vector is empty afterwards. Moving a vector passes on its
  // allocation, so an equal address at the end proves that the pixels were not copied on the way.
  const std::uint8_t* storage = bytes.data();
  auto result = rgb_image_from_raw(1, 2, std::move(bytes));
  ASSERT_TRUE(result.ok()) << error_text(result);
  EXPECT_EQ(result->width, 1u);
  EXPECT_EQ(result->height, 2u);
  EXPECT_EQ(result->order, ChannelOrder::Bgr);
  // The bytes keep their order: the function labels the data as BGR and does not swap channels, so
  // the caller must already hold BGR.
  EXPECT_EQ(result->data, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(result->data.data(), storage);  // handed over, not copied
}

// ---- conversion of each decoded pixel format --------------------------------------------------

template <typename T>
Bytes raw_of(const std::vector<T>& samples) {
  // The samples are laid out in the machine's own byte order, which is how the 16-bit and float
  // rows below hand over decoded pixels. Encoded PNG data needs be16_samples instead.
  Bytes out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Nothing here checks that the data fits the sides; the short-buffer test relies on that to build
// an inconsistent image.
image::Image decoded(std::uint32_t w, std::uint32_t h, image::ColorType color, Bytes data) {
  return image::Image{w, h, color, std::move(data)};
}

struct ConvertCase {
  const char* name;
  image::Image input;
  Bytes bgr;
};

TEST(BgrImageFromDecoded, ConvertsEveryNativeFormat) {
  using image::ColorType;
  // Both bytes of 25700 are 0x64, so taking the high byte and dividing by 257 both give 100. The
  // rows therefore do not depend on how the rescale rounds.
  const std::uint16_t k100 = 25700;  // 100 × 257: 100 after any 16-to-8 rescale
  // Worked through for the half-alpha RGBA row: alpha is 128 / 255 = 0.502, so red is 200 × 0.502
  // + 255 × 0.498 = 227, green 177 and blue 127, written as 127, 177, 227. In the 16-bit and float
  // rows an alpha of 0 leaves the colour as it is: there alpha is discarded, not blended. Float
  // samples outside 0 to 1 are clamped, so 2.0 gives 255 and -1.0 gives 0.
  const ConvertCase cases[] = {
      {"grey copied to all channels", decoded(3, 1, ColorType::L8, {0, 77, 255}),
       {0, 0, 0, 77, 77, 77, 255, 255, 255}},
      // (1 − a)·255 + g·a: alpha 128 over grey 0 is 127; alpha 2 over grey 100 is 253.78, rounded up.
      {"grey with alpha onto white", decoded(4, 1, ColorType::La8, {0, 128, 100, 2, 9, 0, 200, 255}),
       {127, 127, 127, 254, 254, 254, 255, 255, 255, 200, 200, 200}},
      {"rgb reversed", decoded(2, 1, ColorType::Rgb8, {1, 2, 3, 4, 5, 6}), {3, 2, 1, 6, 5, 4}},
      // Dark content (mean luminance 118.5) lands on white; each channel blends on its own.
      {"rgba half alpha on white", decoded(1, 1, ColorType::Rgba8, {200, 100, 0, 128}), {127, 177, 227}},
      {"rgba fully transparent is white", decoded(2, 1, ColorType::Rgba8, {10, 20, 30, 0, 250, 250, 250, 0}),
       {255, 255, 255, 255, 255, 255}},
      // Only the opaque white pixel counts for the background: black, so the hidden pixel is 0.
      {"rgba white on transparent", decoded(3, 1, ColorType::Rgba8, {255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 128}),
       {255, 255, 255, 0, 0, 0, 128, 128, 128}},
      {"grey 16 rescaled", decoded(3, 1, ColorType::L16, raw_of<std::uint16_t>({0, k100, 65535})),
       {0, 0, 0, 100, 100, 100, 255, 255, 255}},
      {"grey alpha 16 drops alpha", decoded(1, 1, ColorType::La16, raw_of<std::uint16_t>({k100, 0})), {100, 100, 100}},
      {"rgb 16", decoded(1, 1, ColorType::Rgb16, raw_of<std::uint16_t>({65535, k100, 0})), {0, 100, 255}},
      {"rgba 16 drops alpha", decoded(1, 1, ColorType::Rgba16, raw_of<std::uint16_t>({0, k100, 65535, 0})),
       {255, 100, 0}},
      {"rgb float clamped", decoded(1, 1, ColorType::Rgb32F, raw_of<float>({2.0f, 0.0f, -1.0f})), {0, 0, 255}},
      {"rgba float drops alpha", decoded(1, 1, ColorType::Rgba32F, raw_of<float>({0.0f, 1.0f, 0.0f, 0.0f})),
       {0, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = bgr_image_from_decoded(c.input);
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(result->width, c.input.width);
    EXPECT_EQ(result->height, c.input.height);
    EXPECT_EQ(result->order, ChannelOrder::Bgr);
    EXPECT_EQ(result->data, c.bgr);
  }
}

TEST(BgrImageFromDecoded, RgbBufferIsReorderedWhereItLies) {
  image::Image rgb = decoded(1, 1, image::ColorType::Rgb8, {9, 8, 7});
  const std::uint8_t* storage = rgb.data.data();
  // The image is moved in, because the address comparison below makes sense just when the function
  // works on this very buffer and not on a copy of it.
  const auto result = bgr_image_from_decoded(std::move(rgb));
  ASSERT_TRUE(result.ok()) << error_text(result);
  EXPECT_EQ(result->data, (Bytes{7, 8, 9}));
  EXPECT_EQ(result->data.data(), storage);
}

TEST(BgrImageFromDecoded, ZeroSideAndShortBufferFailThroughTheSizeChecks) {
  const auto empty = bgr_image_from_decoded(decoded(0, 5, image::ColorType::L8, {}));
  EXPECT_EQ(error_text(empty), "invalid image: image width and height must be greater than zero");
  // Four grey samples are needed and three are given. The error speaks of 12 and 9, not 4 and 3,
  // because the samples are tripled first and the size check then sees the BGR buffer.
  const auto short_grey = bgr_image_from_decoded(decoded(2, 2, image::ColorType::L8, {1, 2, 3}));
  EXPECT_EQ(error_text(short_grey), "invalid image: image data size mismatch: expected 12, got 9");
}

struct BackgroundCase {
  const char* name;
  // Four bytes per pixel, without sides, because the mean does not depend on how the pixels are
  // arranged.
  Bytes rgba;
  std::uint8_t background;
};

TEST(RgbaBackground, WhiteUnderDarkContentBlackUnderLight) {
  // The background is chosen by the mean luminance 0.299 R + 0.587 G + 0.114 B of the pixels whose
  // alpha is not 0: 128 or more gives black, less gives white, and so does having no such pixel.
  // The mean is compared unrounded, since 127.5 would otherwise become 128 and turn black. Alpha
  // decides whether a pixel counts, not how much: the pixel with alpha 1 gives 255, while counting
  // its hidden neighbour too would give 127.5 and white.
  const BackgroundCase cases[] = {
      {"no pixels", {}, 255},
      {"all transparent", {255, 255, 255, 0, 255, 255, 255, 0}, 255},
      {"grey 127", {127, 127, 127, 255}, 255},
      {"grey 129", {129, 129, 129, 255}, 0},
      {"mean exactly 128 is light", {4, 210, 31, 255}, 0},  // 1.196 + 123.27 + 3.534
      {"green weighs most", {0, 219, 0, 255}, 0},  // 0.587 × 219 = 128.6
      {"red weighs less", {219, 0, 0, 255}, 255},  // 0.299 × 219 = 65.5
      {"mean of two, 127.5", {0, 0, 0, 255, 255, 255, 255, 255}, 255},
      {"mean of two, 128.5", {2, 2, 2, 255, 255, 255, 255, 255}, 0},
      {"nearly transparent pixels count", {255, 255, 255, 1, 0, 0, 0, 0}, 0},
      {"transparent pixels do not count", {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rgba_background(c.rgba), c.background);
  }
}

// ---- loading encoded files ---------------------------------------------------------------------

// A 4 × 2 grey image whose eight pixels all differ:  a b c d / e f g h.
constexpr std::uint8_t a = 10, b = 20, c = 30, d = 40, e = 50, f = 60, g = 70, h = 80;
const Bytes kSource{a, b, c, d, e, f, g, h};

// The rows are taken as encoded sample bytes. A caller that wants 16-bit samples passes two bytes
// per pixel and raises bit_depth afterwards.
fx::PngSpec grey_png(std::uint32_t w, std::uint32_t hgt, Bytes rows) {
  fx::PngSpec spec;
  spec.width = w;
  spec.height = hgt;
  spec.color_type = 0;  // grey
  spec.bit_depth = 8;
  spec.rows = std::move(rows);
  return spec;
}

// With three equal channels the expected bytes do not depend on the channel order, so the
// orientation rows test pixel positions alone.
Bytes grey_to_bgr(const Bytes& grey) {
  Bytes out;
  for (std::uint8_t v : grey) out.insert(out.end(), {v, v, v});
  return out;
}

struct OrientationCase {
  const char* name;
  Bytes exif;  // the eXIf chunk's TIFF-structured block; empty: no chunk
  // The sides after turning; orientations 5 to 8 swap them, so 4 × 2 becomes 2 × 4.
  std::uint32_t width, height;
  Bytes grey;  // the expected rows
};

TEST(LoadOrientedImage, TurnsPngUprightByItsExifOrientation) {
  // Built from orientation 6, so a reader that still honoured the damaged block would return a 2 ×
  // 4 image and fail the row.
  Bytes damaged = fx::exif_block(6, false, false);
  damaged.resize(14);  // the directory is cut off before the orientation entry
  const OrientationCase cases[] = {
      {"no exif", {}, 4, 2, kSource},
      {"1 unchanged", fx::exif_block(1, false, false), 4, 2, kSource},
      {"2 mirror left-right", fx::exif_block(2, true, false), 4, 2, {d, c, b, a, h, g, f, e}},
      {"3 rotate 180", fx::exif_block(3, false, false), 4, 2, {h, g, f, e, d, c, b, a}},
      {"4 mirror top-bottom", fx::exif_block(4, true, false), 4, 2, {e, f, g, h, a, b, c, d}},
      {"5 transpose", fx::exif_block(5, false, false), 2, 4, {a, e, b, f, c, g, d, h}},
      // The first row holds the first source column read bottom-up.
      {"6 rotate clockwise", fx::exif_block(6, false, false), 2, 4, {e, a, f, b, g, c, h, d}},
      {"6 big-endian block", fx::exif_block(6, true, false), 2, 4, {e, a, f, b, g, c, h, d}},
      {"7 transverse", fx::exif_block(7, true, false), 2, 4, {h, d, g, c, f, b, e, a}},
      {"8 rotate counter-clockwise", fx::exif_block(8, false, false), 2, 4, {d, h, c, g, b, f, a, e}},
      {"0 ignored", fx::exif_block(0, false, false), 4, 2, kSource},
      {"9 ignored", fx::exif_block(9, false, false), 4, 2, kSource},
      {"damaged block ignored", damaged, 4, 2, kSource},
  };
  for (const auto& oc : cases) {
    SCOPED_TRACE(oc.name);
    const auto spec = grey_png(4, 2, kSource);
    const Bytes png = oc.exif.empty() ? fx::make_png(spec) : fx::make_png_with_exif(spec, oc.exif);
    // The span form and the vector form are both run on the same file. The vector form gets its
    // own copy, which leaves the bytes behind the span untouched.
    const auto borrowed = load_oriented_image(std::span<const std::uint8_t>(png));
    const auto result = load_oriented_image(Bytes(png));
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(result->width, oc.width);
    EXPECT_EQ(result->height, oc.height);
    EXPECT_EQ(result->order, ChannelOrder::Bgr);
    EXPECT_EQ(result->data, grey_to_bgr(oc.grey));
    ASSERT_TRUE(borrowed.ok()) << error_text(borrowed);
    // The height of the span result needs no check of its own: equal width and equal data fix it.
    EXPECT_EQ(borrowed->width, oc.width);
    EXPECT_EQ(borrowed->data, result->data);
  }
}

// The pixel of a 3-byte image at (x, y).
Bytes pixel_at(const ColorImage& image, std::size_t x, std::size_t y) {
  // Rows follow each other without padding, so in an image 8 wide the pixel (1, 2) starts at (2 ×
  // 8 + 1) × 3 = 51. There is no bounds check, which is why the callers assert the sides first.
  const auto* p = &image.data[(y * image.width + x) * 3];
  return Bytes(p, p + 3);
}

TEST(LoadOrientedImage, TurnsJpegUprightByItsExifOrientation) {
  // An asymmetric colour JPEG; the lossy pixels are compared with the same file read without EXIF.
  constexpr std::uint32_t kW = 16, kH = 8;
  // Red grows with x up to 225, green with y up to 210, and blue marks a 4 × 2 block in the top
  // left corner, so a mirrored or wrongly turned picture cannot match.
  Bytes rgb;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      rgb.push_back(static_cast<std::uint8_t>(x * 15));
      rgb.push_back(static_cast<std::uint8_t>(y * 30));
      rgb.push_back(static_cast<std::uint8_t>(x < 4 && y < 2 ? 255 : 0));
    }
  }
  const Bytes jpeg = fx::make_jpeg(kW, kH, 3, rgb);
  const auto upright = load_oriented_image(jpeg);
  ASSERT_TRUE(upright.ok()) << error_text(upright);
  ASSERT_EQ(upright->width, kW);

  struct JpegCase {
    std::uint16_t orientation;
    bool big_endian;
  };
  for (const JpegCase jc : {JpegCase{6, false}, JpegCase{8, true}}) {
    SCOPED_TRACE(jc.orientation);
    // The EXIF segment is added to the finished JPEG, so the picture is not compressed a second
    // time and the pixels can be compared exactly.
    const auto turned = load_oriented_image(fx::insert_app1(jpeg, fx::exif_block(jc.orientation, jc.big_endian)));
    ASSERT_TRUE(turned.ok()) << error_text(turned);
    ASSERT_EQ(turned->width, kH);
    ASSERT_EQ(turned->height, kW);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        // Orientation 6 sends source (x, y) to (7 - y, x), so the top left pixel lands at the top
        // right, (7, 0). Orientation 8 sends it to (y, 15 - x), so the same pixel lands at the
        // bottom left, (0, 15).
        const std::size_t tx = jc.orientation == 6 ? kH - 1 - y : y;
        const std::size_t ty = jc.orientation == 6 ? x : kW - 1 - x;
        ASSERT_EQ(pixel_at(*turned, tx, ty), pixel_at(*upright, x, y)) << "source pixel " << x << "," << y;
      }
    }
  }
}

Bytes be16_samples(std::initializer_list<std::uint16_t> samples) {
  Bytes out;
  // PNG stores 16-bit samples with the high byte first, whatever the machine's byte order: 0x8000
  // becomes 0x80, 0x00.
  for (std::uint16_t s : samples) out.insert(out.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
  return out;
}

struct EncodedCase {
  const char* name;
  Bytes file;
  std::uint32_t width, height;
  Bytes bgr;
};

TEST(LoadOrientedImage, ConvertsEncodedFilesToBgr) {
  fx::PngSpec white_text;  // white strokes on a transparent sheet, one of them half covered
  white_text.width = 3;
  white_text.color_type = 6;
  white_text.rows = {255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 128};

  fx::PngSpec rgba16;
  rgba16.width = 2;
  rgba16.color_type = 6;
  rgba16.bit_depth = 16;
  // The first pixel has alpha 0 and the second about half, yet the expected colours are 255, 100,
  // 0 and 0, 0, 100 unblended, reversed to BGR.
  rgba16.rows = be16_samples({0xffff, 0x6464, 0x0000, 0x0000, 0x0000, 0x0000, 0x6464, 0x8000});

  fx::PngSpec grey16 = grey_png(2, 1, be16_samples({0x0000, 0xffff}));
  // Set after grey_png, which has put 8 there; the four row bytes are then read as two samples.
  grey16.bit_depth = 16;

  fx::PngSpec grey_alpha;
  grey_alpha.width = 2;
  grey_alpha.color_type = 4;
  grey_alpha.rows = {0, 128, 90, 255};

  fx::PngSpec rgb;
  rgb.width = 2;
  rgb.color_type = 2;
  rgb.rows = {1, 2, 3, 250, 128, 0};

  fx::GifSpec gif;  // index 1 is transparent, index 0 dark red
  gif.screen_w = gif.width = 2;
  gif.palette = {100, 0, 0, 255, 255, 255};
  gif.indices = {0, 1};
  gif.transparent = 1;

  const EncodedCase cases[] = {
      {"white text on transparent rgba", fx::make_png(white_text), 3, 1, {255, 255, 255, 0, 0, 0, 128, 128, 128}},
      {"16-bit rgba png drops alpha", fx::make_png(rgba16), 2, 1, {0, 100, 255, 100, 0, 0}},
      {"16-bit grey png", fx::make_png(grey16), 2, 1, {0, 0, 0, 255, 255, 255}},
      {"grey with alpha png onto white", fx::make_png(grey_alpha), 2, 1, {127, 127, 127, 90, 90, 90}},
      {"rgb png reversed", fx::make_png(rgb), 2, 1, {3, 2, 1, 0, 128, 250}},
      {"gif transparency onto white", fx::make_gif(gif), 2, 1, {0, 0, 100, 255, 255, 255}},
      {"bmp", fx::make_bmp(2, 1, 24, {1, 2, 3, 4, 5, 6}), 2, 1, {3, 2, 1, 6, 5, 4}},
  };
  for (const auto& ec : cases) {
    SCOPED_TRACE(ec.name);
    const auto result = load_oriented_image(ec.file);
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(result->width, ec.width);
    EXPECT_EQ(result->height, ec.height);
    EXPECT_EQ(result->order, ChannelOrder::Bgr);
    EXPECT_EQ(result->data, ec.bgr);
  }
}

// A PNG whose header declares `w` × `h` RGBA pixels, with an empty image-data chunk.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length field counts the body alone, while the CRC covers type and body together, so the
  // two are joined before the checksum is taken.
  const auto chunk = [&](std::string_view type, const Bytes& body) {
    fx::put_be32(out, static_cast<std::uint32_t>(body.size()));
    Bytes typed = fx::bytes_of(type);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    fx::put_be32(out, fx::crc32(typed.data(), typed.size()));
  };
  Bytes ihdr;
  fx::put_be32(ihdr, w);
  fx::put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // No pixel data is needed: the refusal must come from the declared size, before any decoding.
  chunk("IDAT", {});
  chunk("IEND", {});
  return out;
}

struct FailureCase {
  const char* name;
  Bytes file;
  std::string text;
};

TEST(LoadOrientedImage, RefusesWhatCannotBeDecoded) {
  const Bytes png = fx::make_png(grey_png(4, 2, kSource));
  Bytes truncated = png;
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the 8 bytes before it.
  truncated.resize(png.size() - 20);  // the image data is cut short
  // The expected text is taken from the decoder itself, so the row checks that its message is
  // passed on and not how it is worded. The assertion guards the error() call in the table.
  const auto truncated_error = image::decode_any(truncated);
  ASSERT_FALSE(truncated_error.ok());

  Bytes dds = fx::bytes_of("DDS ");
  dds.resize(128, 0);

  // The zero-width PNM has a readable header, so its refusal carries the text of the raw size
  // checks and not one of the decoder. The last row declares 20000 × 20000 × 4 bytes, about 1.6
  // GB, in a file of a few dozen bytes.
  const FailureCase cases[] = {
      {"empty", {}, "invalid image: The image format could not be determined"},
      {"not an image", fx::bytes_of("just some text"), "invalid image: The image format could not be determined"},
      {"truncated png", truncated, "invalid image: " + truncated_error.error().text},
      {"dds refused", dds, "invalid image: The image format Dds is not supported"},
      {"openexr pixels refused", fx::make_exr_header(0, 0, 3, 3, true),
       "invalid image: The image format OpenExr is not supported"},
      {"zero-width pnm", fx::bytes_of("P5\n0 5\n255\n"),
       "invalid image: image width and height must be greater than zero"},
      {"over the allocation limit", png_header_only(20000, 20000), "invalid image: Memory limit exceeded"},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    for (const auto& result : {load_oriented_image(fc.file), load_oriented_image(std::span<const std::uint8_t>(fc.file))}) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), OcrEngineErrorKind::InvalidImage);
      EXPECT_EQ(result.error().text(), fc.text);
    }
  }
}

}  // namespace
}  // namespace tova::ocr
