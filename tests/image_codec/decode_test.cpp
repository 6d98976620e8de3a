// Format detection, every decoder's colour type and pixels, limits from the header, and the
// behaviour on truncated or damaged input.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <random>

#include "support/container_fixtures.h"
#include "support/image_fixtures.h"
#include "image_codec/image_codec.h"
#include "support/scratch.h"

namespace tova::image {
namespace {

using namespace fixtures;

// Builds w * h * channels bytes of a fixed pattern. Despite the name, channels can be any byte
// count per pixel: the TIFF cases pass 6 for 16-bit RGB, for example.
Bytes rgb_ramp(std::uint32_t w, std::uint32_t h, int channels) {
  Bytes out;
  // The samples run 11, 48, 85, 122 and so on, wrapping at 256. Because 37 is odd, a value repeats
  // only after 256 samples, so swapped channels or shifted rows show up in a comparison.
  for (std::uint32_t i = 0; i < w * h * channels; ++i) out.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return out;
}

// Decodes with the default limits and checks colour type, size and buffer length, then checks that
// read_info reports the same from the same bytes. It returns a value, so it has to use EXPECT_
// macros: the fatal ASSERT_ ones compile only in functions returning void.
Image expect_decoded(const Bytes& bytes, Format format, ColorType color, std::uint32_t w, std::uint32_t h) {
  auto image = decode(bytes, format);
  EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().text);
  // A failed decode yields a default Image, so a caller that compares the pixels fails there as
  // well.
  if (!image) return {};
  EXPECT_EQ(image->color, color);
  EXPECT_EQ(image->width, w);
  EXPECT_EQ(image->height, h);
  // The buffer is tightly packed, with no row padding: 3x2 in Rgb8 is 18 bytes. Widening w first
  // keeps the product from being computed in 32 bits.
  EXPECT_EQ(image->data.size(), std::size_t{w} * h * bytes_per_pixel(color));
  const auto info = read_info(bytes, format);
  EXPECT_TRUE(info.ok());
  if (info) {
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
    EXPECT_EQ(info->color, color);
  }
  return std::move(image).value();
}

// Guards the signatures and their order. Several rows are a valid signature with its last byte
// missing, which must give no match rather than a match on the part that is there.
TEST(SignatureTable, FirstMatchWinsAndShortInputsDoNotMatch) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    // nullopt means that no signature may match.
    std::optional<Format> format;
  };
  // The sv suffix keeps the literal's full length, so embedded zero bytes count; a plain C string
  // would end at the first one. The break in "\x1c" "ftypavif" is needed because f is a hex digit
  // and would otherwise join the escape. The two WebP rows differ in the four bytes after RIFF,
  // which must not affect the match.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"sv, Format::Png},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},
      {"\xff\xd8\xff"sv, Format::Jpeg},
      {"\xff\xd8"sv, std::nullopt},
      {"GIF89a"sv, Format::Gif},
      {"GIF87a"sv, Format::Gif},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\x24\0\0\0WEBPVP8L"sv, Format::WebP},
      {"RIFF\xff\xff\xff\xffWEBP"sv, Format::WebP},
      {"RIFF\x24\0\0\0WEB"sv, std::nullopt},
      {"RIFF\x24\0\0\0AVI "sv, std::nullopt},
      {"MM\0*"sv, Format::Tiff},
      {"II*\0"sv, Format::Tiff},
      {"II*"sv, std::nullopt},
      {"DDS "sv, Format::Dds},
      {"BM"sv, Format::Bmp},
      {"B"sv, std::nullopt},
      {"\0\0\1\0"sv, Format::Ico},
      {"#?RADIANCE\n"sv, Format::Hdr},
      {"#?RADIANC"sv, std::nullopt},
      {"\0\0\0\x1c" "ftypavif"sv, Format::Avif},
      {"\0\0\0\x1c" "ftypavis"sv, std::nullopt},
      // An AVIF whose first box is 256 bytes long starts like an icon: ICO comes first.
      {"\0\0\1\0" "ftypavif"sv, Format::Ico},
      {"\x76\x2f\x31\x01"sv, Format::OpenExr},
      {"qoif"sv, Format::Qoi},
      {"P1"sv, Format::Pnm},
      {"P4\n"sv, Format::Pnm},
      {"P7"sv, Format::Pnm},
      {"P0"sv, std::nullopt},
      {"P8"sv, std::nullopt},
      {"farbfeld"sv, Format::Farbfeld},
      {"farbfel"sv, std::nullopt},
      {""sv, std::nullopt},
      // TGA has no signature.
      {"\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\x20"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes bytes = bytes_of(c.bytes);
    // PrintToString escapes unprintable bytes, so a failing row can still be identified in the
    // output.
    EXPECT_EQ(guess_format(bytes), c.format) << ::testing::PrintToString(c.bytes);
  }
  // The spelling matters beyond this table: the same names appear inside the error texts that
  // later tests compare in full.
  const std::pair<Format, std::string_view> names[] = {
      {Format::Png, "Png"}, {Format::Jpeg, "Jpeg"},       {Format::Gif, "Gif"},   {Format::WebP, "WebP"},
      {Format::Tiff, "Tiff"}, {Format::Dds, "Dds"},       {Format::Bmp, "Bmp"},   {Format::Ico, "Ico"},
      {Format::Hdr, "Hdr"}, {Format::Avif, "Avif"},       {Format::OpenExr, "OpenExr"}, {Format::Qoi, "Qoi"},
      {Format::Pnm, "Pnm"}, {Format::Farbfeld, "Farbfeld"}, {Format::Tga, "Tga"}};
  for (const auto& [format, name] : names) EXPECT_EQ(format_name(format), name);
}

TEST(Decode, RecognisedButRefusedFormats) {
  // The explicit lengths carry the zero bytes along: 14 is the 4-byte qoif tag, two 4-byte sizes
  // and 2 more bytes. Each input is little more than a signature, so the refusal must come from
  // the format and not from damaged data.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view("qoif\0\0\0\2\0\0\0\2\4\0", 14), "The image format Qoi is not supported"},
      {std::string_view("\0\0\0\x1c" "ftypavif\0\0\0\0", 16), "The image format Avif is not supported"},
      {std::string_view("DDS \x7c\0\0\0", 8), "The image format Dds is not supported"},
  };
  for (const auto& [input, text] : cases) {
    const auto decoded = decode_any(bytes_of(input));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(decoded.error().text, text);
    // Reading the header is refused too. The dereference relies on each case starting with a
    // signature that guess_format knows; a new row without one would dereference an empty
    // optional.
    EXPECT_FALSE(read_info(bytes_of(input), *guess_format(bytes_of(input))).ok());
  }
  // Input without a known signature has the same error kind as a refused format, so only the text
  // tells the two apart.
  const auto unknown = decode_any(bytes_of("hello"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(unknown.error().text, kFormatNotDeterminedText);
}

// ---- PNG -------------------------------------------------------------------------------------

TEST(DecodePng, ColourTypesAfterExpansion) {
  // 8-bit layouts stay as they are.
  struct Plain {
    int png_color;
    int channels;
    ColorType color;
  };
  for (const Plain& p : {Plain{PNG_COLOR_TYPE_GRAY, 1, ColorType::L8}, Plain{PNG_COLOR_TYPE_GRAY_ALPHA, 2, ColorType::La8},
                         Plain{PNG_COLOR_TYPE_RGB, 3, ColorType::Rgb8}, Plain{PNG_COLOR_TYPE_RGB_ALPHA, 4, ColorType::Rgba8}}) {
    // The rows go in and must come out byte for byte, since these layouts need no expansion.
    PngSpec spec{.width = 3, .height = 2, .color_type = p.png_color, .bit_depth = 8, .rows = rgb_ramp(3, 2, p.channels)};
    const Image image = expect_decoded(make_png(spec), Format::Png, p.color, 3, 2);
    EXPECT_EQ(image.data, spec.rows);
  }

  // A palette becomes RGB, or RGBA with tRNS.
  PngSpec palette{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8,
                  .palette = {10, 20, 30, 200, 100, 50}, .rows = {1, 0}};
  // The indices are {1, 0}, so entry 1 (200, 100, 50) comes first. Using them in reverse order
  // shows that the lookup happens, as copying the palette straight through would give the opposite
  // order.
  EXPECT_EQ(expect_decoded(make_png(palette), Format::Png, ColorType::Rgb8, 2, 1).data, (Bytes{200, 100, 50, 10, 20, 30}));
  // tRNS holds one alpha per palette entry: entry 0 becomes 0 and entry 1 becomes 128. The fully
  // transparent pixel still keeps its colour, 10, 20, 30.
  palette.trns = {0, 128};
  EXPECT_EQ(expect_decoded(make_png(palette), Format::Png, ColorType::Rgba8, 2, 1).data,
            (Bytes{200, 100, 50, 128, 10, 20, 30, 0}));

  // Grey below 8 bits is widened to the full range.
  PngSpec bits1{.width = 3, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1, .rows = {0b10100000}};
  // The top three bits are 1, 0, 1 and the other five are row padding. Widening turns 1 into 255,
  // not into 1.
  EXPECT_EQ(expect_decoded(make_png(bits1), Format::Png, ColorType::L8, 3, 1).data, (Bytes{255, 0, 255}));
  PngSpec bits4{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 4, .rows = {0x5f}};
  // One byte holds two pixels, high half first. Each 4-bit value is multiplied by 17, so 5 becomes
  // 0x55 and 15 becomes 0xff.
  EXPECT_EQ(expect_decoded(make_png(bits4), Format::Png, ColorType::L8, 2, 1).data, (Bytes{0x55, 0xff}));

  // A grey tRNS key becomes an alpha channel.
  PngSpec grey_key{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .trns_color = {7}, .rows = {7, 9}};
  // The pixel equal to the key, 7, gets alpha 0 and keeps its grey value; 9 differs from the key
  // and gets 255.
  EXPECT_EQ(expect_decoded(make_png(grey_key), Format::Png, ColorType::La8, 2, 1).data, (Bytes{7, 0, 9, 255}));
}

TEST(DecodePng, SixteenBitSamplesAreNativeAndKeyedAlphaExpands) {
  // PNG stores 16-bit samples with the high byte first, so the bytes 0x12, 0x34 must read back as
  // the native value 0x1234 on any host.
  PngSpec grey{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16, .rows = {0x12, 0x34, 0xfe, 0xdc}};
  EXPECT_EQ(samples16(expect_decoded(make_png(grey), Format::Png, ColorType::L16, 2, 1)),
            (std::vector<std::uint16_t>{0x1234, 0xfedc}));

  // The key matches only when all three samples agree. The first pixel is exactly (1, 2, 3) and
  // gets alpha 0; the second gets the full 16-bit alpha 0xffff, not 255.
  PngSpec rgb{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 16, .trns_color = {1, 2, 3},
              .rows = {0, 1, 0, 2, 0, 3, 0xff, 0xff, 0x80, 0x00, 0x00, 0x01}};
  EXPECT_EQ(samples16(expect_decoded(make_png(rgb), Format::Png, ColorType::Rgba16, 2, 1)),
            (std::vector<std::uint16_t>{1, 2, 3, 0, 0xffff, 0x8000, 1, 0xffff}));
}

TEST(DecodePng, InterlacedGivesTheSamePixels) {
  // Adam7 interlacing repeats every 8 pixels. A width of 9 crosses that boundary, and at 9x7 none
  // of the seven passes is empty.
  PngSpec spec{.width = 9, .height = 7, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = rgb_ramp(9, 7, 3)};
  const Image plain = expect_decoded(make_png(spec), Format::Png, ColorType::Rgb8, 9, 7);
  // The interlace flag is the one thing that changes between the two files, so a difference in
  // pixels can come only from putting the passes together.
  spec.interlaced = true;
  EXPECT_EQ(expect_decoded(make_png(spec), Format::Png, ColorType::Rgb8, 9, 7).data, plain.data);
}

// ---- JPEG ------------------------------------------------------------------------------------

void expect_near_uniform(const Image& image, const Bytes& expected, int tolerance) {
  // The expected bytes are one pixel, and their count gives the channel number, so the list must
  // not be empty. An image without data would pass the loop untested; the size check in
  // expect_decoded covers that.
  const std::size_t channels = expected.size();
  for (std::size_t i = 0; i < image.data.size(); ++i) {
    // The fatal form stops at the first bad sample and leaves only this helper, so a wrong image
    // gives one message and the calling test goes on.
    ASSERT_NEAR(image.data[i], expected[i % channels], tolerance) << "sample " << i;
  }
}

TEST(DecodeJpeg, GreyStaysGreyRgbAndCmykBecomeRgb) {
  // JPEG is lossy, so the tests use flat colours, which leave no edges to ring or blur, and allow
  // a few levels of rounding.
  const Bytes grey(16 * 8, 128);
  expect_near_uniform(expect_decoded(make_jpeg(16, 8, 1, grey), Format::Jpeg, ColorType::L8, 16, 8), {128}, 1);

  Bytes rgb;
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 100, 50});
  expect_near_uniform(expect_decoded(make_jpeg(16, 8, 3, rgb), Format::Jpeg, ColorType::Rgb8, 16, 8), {200, 100, 50}, 3);
  // The same pixels as a progressive file must decode to the same colour within the same
  // tolerance.
  expect_near_uniform(expect_decoded(make_jpeg(16, 8, 3, rgb, 95, true), Format::Jpeg, ColorType::Rgb8, 16, 8),
                      {200, 100, 50}, 3);

  // libjpeg marks CMYK with an Adobe segment, whose samples are inverted (255 = no ink): full
  // cyan-channel value and full key give red.
  Bytes cmyk;
  // With inverted samples, each output channel is the colour sample times the key divided by 255.
  // Red is 255 * 255 / 255 = 255, while green and blue are 0.
  for (int i = 0; i < 16 * 8; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  expect_near_uniform(expect_decoded(make_jpeg(16, 8, 4, cmyk), Format::Jpeg, ColorType::Rgb8, 16, 8), {255, 0, 0}, 4);
  Bytes grey_cmyk;
  // Full colour samples with a key of 128 give 255 * 128 / 255 = 128 in each channel. This shows
  // that the key scales the result, which the previous case with its full key cannot show.
  for (int i = 0; i < 16 * 8; ++i) grey_cmyk.insert(grey_cmyk.end(), {255, 255, 255, 128});
  expect_near_uniform(expect_decoded(make_jpeg(16, 8, 4, grey_cmyk), Format::Jpeg, ColorType::Rgb8, 16, 8),
                      {128, 128, 128}, 4);
}

// ---- GIF -------------------------------------------------------------------------------------

TEST(DecodeGif, FirstFrameOnTransparentCanvas) {
  // The 3x2 frame sits at (1, 1) on a 4x3 canvas. Canvas row 1 gets indices 0, 1, 2 in columns 1
  // to 3, and row 2 gets 3, 2, 1. The decoded size is the canvas, not the frame.
  GifSpec spec{.screen_w = 4, .screen_h = 3, .left = 1, .top = 1, .width = 3, .height = 2,
               .palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, .indices = {0, 1, 2, 3, 2, 1}, .transparent = 3};
  const Image image = expect_decoded(make_gif(spec), Format::Gif, ColorType::Rgba8, 4, 3);
  const Bytes clear = {0, 0, 0, 0};
  // Copies one pixel's four bytes. The first 4 is the canvas width and the other two are bytes per
  // pixel, so (3, 2) starts at (2 * 4 + 3) * 4 = 44, the last pixel of 48 bytes.
  const auto px = [&](int x, int y) { return Bytes(image.data.begin() + (y * 4 + x) * 4, image.data.begin() + (y * 4 + x) * 4 + 4); };
  // Row 0 and column 0 lie outside the frame and must stay transparent black.
  EXPECT_EQ(px(0, 0), clear);
  EXPECT_EQ(px(0, 1), clear);
  EXPECT_EQ(px(1, 1), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(px(3, 1), (Bytes{0, 0, 255, 255}));
  // The canvas shows through here: the colour of palette entry 3 (9, 9, 9) must not be copied with
  // alpha 0.
  EXPECT_EQ(px(1, 2), clear);  // the transparent index
  EXPECT_EQ(px(3, 2), (Bytes{0, 255, 0, 255}));

  // Interlaced rows land where they belong; later frames are not read.
  GifSpec tall{.screen_w = 1, .screen_h = 10, .width = 1, .height = 10, .palette = {}, .indices = {}, .interlaced = true,
               .extra_frames = 2};
  // GIF colour tables have a power-of-two number of entries, so ten rows need 16. Entry i has red
  // i * 10, at most 150, which lets a pixel's red value name its index.
  for (int i = 0; i < 16; ++i) tall.palette.insert(tall.palette.end(), {static_cast<std::uint8_t>(i * 10), 0, 0});
  for (int i = 0; i < 10; ++i) tall.indices.push_back(static_cast<std::uint8_t>(i));
  const Image rows = expect_decoded(make_gif(tall), Format::Gif, ColorType::Rgba8, 1, 10);
  // Ten rows fill all four interlace passes, stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. A
  // reader that kept the stored order would show 80 in row 1 instead of 10.
  for (int y = 0; y < 10; ++y) EXPECT_EQ(rows.data[y * 4], y * 10) << "row " << y;
}

// ---- WebP ------------------------------------------------------------------------------------

TEST(DecodeWebP, AlphaDecidesTheColourType) {
  // The alpha samples of this ramp are 122, 14, 162 and so on. All are even and none is 0, so no
  // pixel is fully opaque or fully transparent, and the lossless round trip can be compared
  // exactly.
  Bytes rgba = rgb_ramp(5, 3, 4);
  EXPECT_EQ(expect_decoded(make_webp_lossless(5, 3, rgba), Format::WebP, ColorType::Rgba8, 5, 3).data, rgba);

  // With every alpha at 255 the image must come out as Rgb8, and read_info has to report that as
  // well, since expect_decoded compares both.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  Bytes rgb;
  // The expected pixels are the same ramp with every fourth byte, the alpha, left out.
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3) rgb.push_back(rgba[i]);
  }
  EXPECT_EQ(expect_decoded(make_webp_lossless(5, 3, rgba), Format::WebP, ColorType::Rgb8, 5, 3).data, rgb);

  Bytes flat;
  // Lossy WebP stores colour at reduced resolution, so a flat colour keeps the comparison to a few
  // levels of rounding.
  for (int i = 0; i < 16 * 16; ++i) flat.insert(flat.end(), {40, 160, 220});
  expect_near_uniform(expect_decoded(make_webp_lossy_rgb(16, 16, flat), Format::WebP, ColorType::Rgb8, 16, 16),
                      {40, 160, 220}, 4);
}

// ---- TIFF ------------------------------------------------------------------------------------

TEST(DecodeTiff, StoredLayoutsAndTheRgbaConverter) {
  // make_tiff gets this directory's path on each call, so the object has to live until the last
  // file is made.
  tova::testing::ScratchDir dir;
  struct Case {
    const char* name;
    TiffSpec spec;
    ColorType color;
  };
  // Completes a spec with its size and a matching ramp. samples * bits / 8 is bytes per pixel:
  // 16-bit RGB has 3 * 16 / 8 = 6, so 3x5 needs 90 bytes. Changing the size of a case without
  // going through here would leave the data at the wrong length.
  const auto with = [](TiffSpec s, std::uint32_t w, std::uint32_t h) {
    s.width = w;
    s.height = h;
    s.samples_data = rgb_ramp(w, h, s.samples * s.bits / 8);
    return s;
  };
  // These layouts are returned as stored, without conversion to RGBA. TIFF tile sides are
  // multiples of 16, so the 20x18 tiled case has partly filled tiles at the right and bottom,
  // whose padding must not reach the output.
  std::vector<Case> cases = {
      {"grey 8", with({.samples = 1, .bits = 8, .photometric = PHOTOMETRIC_MINISBLACK}, 3, 5), ColorType::L8},
      {"grey 16", with({.samples = 1, .bits = 16, .photometric = PHOTOMETRIC_MINISBLACK}, 3, 5), ColorType::L16},
      {"grey alpha 8", with({.samples = 2, .bits = 8, .photometric = PHOTOMETRIC_MINISBLACK, .extra_alpha = true}, 3, 5),
       ColorType::La8},
      {"grey alpha 16", with({.samples = 2, .bits = 16, .photometric = PHOTOMETRIC_MINISBLACK, .extra_alpha = true}, 3, 5),
       ColorType::La16},
      {"rgb 8", with({.samples = 3, .bits = 8, .photometric = PHOTOMETRIC_RGB}, 3, 5), ColorType::Rgb8},
      {"rgb 8 lzw", with({.samples = 3, .bits = 8, .photometric = PHOTOMETRIC_RGB, .compression = COMPRESSION_LZW}, 7, 5),
       ColorType::Rgb8},
      {"rgba 8", with({.samples = 4, .bits = 8, .photometric = PHOTOMETRIC_RGB, .extra_alpha = true}, 3, 5), ColorType::Rgba8},
      {"rgb 16", with({.samples = 3, .bits = 16, .photometric = PHOTOMETRIC_RGB}, 3, 5), ColorType::Rgb16},
      {"rgba 16", with({.samples = 4, .bits = 16, .photometric = PHOTOMETRIC_RGB, .extra_alpha = true}, 3, 5),
       ColorType::Rgba16},
      {"rgb 8 tiled", with({.samples = 3, .bits = 8, .photometric = PHOTOMETRIC_RGB, .tiled = true}, 20, 18), ColorType::Rgb8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = expect_decoded(make_tiff(c.spec, dir.path()), Format::Tiff, c.color, c.spec.width, c.spec.height);
    EXPECT_EQ(image.data, c.spec.samples_data);  // native-endian samples, as written
  }

  // Floating point stays float.
  for (const std::uint16_t samples : {3, 4}) {
    TiffSpec f{.width = 2, .height = 1, .samples = samples, .bits = 32, .photometric = PHOTOMETRIC_RGB,
               .sample_format = SAMPLEFORMAT_IEEEFP, .extra_alpha = samples == 4};
    std::vector<float> values;
    // The values start at -0.5 and go up in steps of 0.25, which reaches 1.25 with four samples.
    // They lie partly outside 0 to 1, so clamping would show, and binary floats hold them exactly.
    for (int i = 0; i < 2 * samples; ++i) values.push_back(0.25f * i - 0.5f);
    f.samples_data.resize(values.size() * 4);
    // Both sides are compared as raw bytes, so the floats must pass through bit for bit.
    std::memcpy(f.samples_data.data(), values.data(), f.samples_data.size());
    const Image image = expect_decoded(make_tiff(f, dir.path()), Format::Tiff,
                                       samples == 3 ? ColorType::Rgb32F : ColorType::Rgba32F, 2, 1);
    EXPECT_EQ(image.data, f.samples_data);
  }

  // A palette and MINISWHITE go through the converter to RGBA8.
  TiffSpec palette{.width = 2, .height = 1, .samples = 1, .bits = 8, .photometric = PHOTOMETRIC_PALETTE, .samples_data = {1, 0}};
  // A TIFF colour map lists all 256 reds, then all greens, then all blues, each as 16 bits. Entry
  // n therefore has its red at n and its green at 256 + n.
  palette.colormap.assign(3 * 256, 0);
  palette.colormap[1] = 0xffff;        // red of entry 1
  palette.colormap[256 + 0] = 0x8080;  // green of entry 0
  // The pixels are {1, 0}: entry 1 is red, entry 0 is half green. The 16-bit 0x8080 reduces to
  // 128, and the alpha is filled in as 255.
  EXPECT_EQ(expect_decoded(make_tiff(palette, dir.path()), Format::Tiff, ColorType::Rgba8, 2, 1).data,
            (Bytes{255, 0, 0, 255, 0, 128, 0, 255}));
  TiffSpec white{.width = 2, .height = 1, .samples = 1, .bits = 8, .photometric = PHOTOMETRIC_MINISWHITE, .samples_data = {0, 200}};
  // With MINISWHITE, 0 is white, so each sample is inverted: 0 becomes 255 and 200 becomes 55.
  EXPECT_EQ(expect_decoded(make_tiff(white, dir.path()), Format::Tiff, ColorType::Rgba8, 2, 1).data,
            (Bytes{255, 255, 255, 255, 55, 55, 55, 255}));
}

// ---- stb formats -----------------------------------------------------------------------------

Bytes make_tga(std::uint16_t w, std::uint16_t h, const Bytes& rgb) {
  // The third byte, 2, selects uncompressed true colour. These 12 bytes, two 16-bit sizes, the
  // depth and the descriptor make up the 18-byte TGA header.
  Bytes out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_le16(out, w);
  put_le16(out, h);
  out.push_back(24);
  out.push_back(0x20);  // top-left origin
  // TGA stores blue first, so each triple is reversed. The input length must be a multiple of 3,
  // or the last step would read past its end.
  for (std::size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
  return out;
}

// An 8-bit palette BMP, bottom-up, with `entries` BGRA palette entries.
Bytes make_palette_bmp(std::uint32_t w, std::uint32_t h, const Bytes& bgra_palette, const Bytes& indices) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 3 gives a stride of 4, and 9 gives
  // 12.
  const std::uint32_t stride = (w + 3) / 4 * 4;
  // The pixels follow the 14-byte file header, the 40-byte info header and the palette; with two
  // palette entries that is 14 + 40 + 8 = 62.
  const auto offset = static_cast<std::uint32_t>(14 + 40 + bgra_palette.size());
  Bytes out = bytes_of("BM");
  put_le32(out, offset + stride * h);
  put_le32(out, 0);
  put_le32(out, offset);
  // The info header starts with its own size, 40. The positive height is what marks the rows as
  // bottom-up.
  for (std::uint32_t v : {40u, w, h}) put_le32(out, v);
  put_le16(out, 1);
  put_le16(out, 8);
  // In order: no compression, the size of the pixel data, two resolutions left at 0, the number of
  // palette entries, and 0 for the important colours. The entry count tells a reader how long the
  // palette is.
  for (std::uint32_t v : {0u, stride * h, 0u, 0u, static_cast<std::uint32_t>(bgra_palette.size() / 4), 0u}) put_le32(out, v);
  out.insert(out.end(), bgra_palette.begin(), bgra_palette.end());
  for (std::uint32_t r = 0; r < h; ++r) {
    // The last image row is written first, to match the bottom-up order.
    const std::uint32_t y = h - 1 - r;
    // Columns from w up to the stride are padding and are written as 0; without the x < w test
    // they would be read from the next row or past the end of indices.
    for (std::uint32_t x = 0; x < stride; ++x) out.push_back(x < w ? indices[y * w + x] : 0);
  }
  return out;
}

TEST(DecodeStb, PaletteIndicesAreCheckedAgainstThePalette) {
  const Bytes palette = {30, 20, 10, 0, 60, 50, 40, 0};  // BGRA: (10,20,30) and (40,50,60)
  EXPECT_EQ(expect_decoded(make_palette_bmp(3, 1, palette, {1, 0, 1}), Format::Bmp, ColorType::Rgb8, 3, 1).data,
            (Bytes{40, 50, 60, 10, 20, 30, 40, 50, 60}));
  // An index past the two entries would make stb read memory it never wrote.
  const auto past = decode(make_palette_bmp(3, 1, palette, {1, 0, 2}), Format::Bmp);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text, "Format error decoding Bmp: palette index out of range");
  // So would a pixel-data offset inside the headers (no palette at all).
  Bytes no_palette = make_palette_bmp(3, 1, palette, {1, 0, 1});
  // Byte 10 is the low byte of the pixel-data offset, after the 2-byte tag, the file size and a
  // reserved field. The offset 62 fits in that byte, so clearing it makes the whole offset 0, the
  // start of the file.
  no_palette[10] = 0;
  EXPECT_FALSE(decode(no_palette, Format::Bmp).ok());
}

TEST(DecodeStb, BmpTgaAndHdr) {
  // A row of three 24-bit pixels is 9 bytes and is padded to 12 in a BMP, so an exact match also
  // shows that the padding is dropped.
  const Bytes rgb = rgb_ramp(3, 2, 3);
  EXPECT_EQ(expect_decoded(make_bmp(3, 2, 24, rgb), Format::Bmp, ColorType::Rgb8, 3, 2).data, rgb);
  const Bytes rgba = rgb_ramp(3, 2, 4);
  EXPECT_EQ(expect_decoded(make_bmp(3, 2, 32, rgba), Format::Bmp, ColorType::Rgba8, 3, 2).data, rgba);

  // TGA is read only when named.
  const Bytes tga = make_tga(3, 2, rgb);
  // guess_format finds nothing here, so a caller must pass Format::Tga for such a file to be
  // decoded.
  EXPECT_FALSE(guess_format(tga).has_value());
  EXPECT_EQ(expect_decoded(tga, Format::Tga, ColorType::Rgb8, 3, 2).data, rgb);

  // RGBE (128, 64, 32, exponent 129) is (1.0, 0.5, 0.25).
  const Image hdr = expect_decoded(make_hdr(2, 1, {128, 64, 32, 129, 0, 0, 0, 0}), Format::Hdr, ColorType::Rgb32F, 2, 1);
  std::vector<float> values(6);
  // The image data is a byte buffer, so the six floats (24 bytes) are copied out rather than read
  // through a cast pointer.
  std::memcpy(values.data(), hdr.data.data(), 24);
  EXPECT_EQ(values, (std::vector<float>{1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
}

// ---- Our own readers -------------------------------------------------------------------------

TEST(DecodeIco, LargestEntryAsPngOrMaskedBitmap) {
  // An icon entry can be a complete PNG file, whose RGBA pixels are returned unchanged, alpha
  // included.
  PngSpec png{.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8, .rows = rgb_ramp(2, 2, 4)};
  EXPECT_EQ(expect_decoded(make_ico(make_png(png), 2, 2, 32), Format::Ico, ColorType::Rgba8, 2, 2).data, png.rows);

  const Bytes rgb = rgb_ramp(3, 2, 3);
  // The 24-bit bitmap has no alpha of its own: the flags are the icon's mask, where true makes a
  // pixel transparent. Even so the result is Rgba8.
  const Image icon = expect_decoded(make_ico(make_icon_dib(3, 2, rgb, {false, true, false, false, false, true}), 3, 2, 24),
                                    Format::Ico, ColorType::Rgba8, 3, 2);
  for (int p = 0; p < 6; ++p) {
    // The decoded pixel starts at p * 4 and the source pixel at p * 3. Colours are compared for
    // the masked pixels 1 and 5 too, so masking may change only the alpha.
    EXPECT_EQ(Bytes(icon.data.begin() + p * 4, icon.data.begin() + p * 4 + 3), Bytes(rgb.begin() + p * 3, rgb.begin() + p * 3 + 3));
    EXPECT_EQ(icon.data[p * 4 + 3], (p == 1 || p == 5) ? 0 : 255) << "pixel " << p;
  }
}

TEST(DecodeFarbfeld, SixteenBitRgba) {
  // Farbfeld stores samples with the high byte first. Values such as 0x0102 and 0xfffe read
  // differently when their bytes are swapped, so a missing conversion would be seen.
  const std::vector<std::uint16_t> rgba = {0x0102, 0xfffe, 0, 0x8000, 1, 2, 3, 4};
  EXPECT_EQ(samples16(expect_decoded(make_farbfeld(2, 1, rgba), Format::Farbfeld, ColorType::Rgba16, 2, 1)), rgba);
}

TEST(DecodePnm, EveryFormAndScaling) {
  struct Case {
    std::string_view text;
    ColorType color;
    std::uint32_t w, h;
    // Eight-bit results are widened to this type so that one table can serve both depths.
    std::vector<std::uint16_t> samples;  // 8- or 16-bit values as decoded
  };
  using namespace std::string_view_literals;
  // In P1 and P4 a 1 is black, so bits are inverted: 0xa0 0x40 gives 0, 255, 0 and so on, and the
  // last six bits are padding. In the P7 black-and-white form 1 is white. Other samples scale to
  // the full range and round to nearest: 5 of 15 gives 85, 50 of 100 gives 128, and 500 of 1000
  // gives 32768. A maximum above 255 selects 16-bit output.
  const Case cases[] = {
      {"P1\n# a comment\n2 2\n0 1\n1 0\n"sv, ColorType::L8, 2, 2, {255, 0, 0, 255}},
      {"P1 3 1 011"sv, ColorType::L8, 3, 1, {255, 0, 0}},
      {"P2 2 1 255 0 200"sv, ColorType::L8, 2, 1, {0, 200}},
      {"P2 3 1 15 15 5 0"sv, ColorType::L8, 3, 1, {255, 85, 0}},
      {"P2 2 1 1000 1000 500"sv, ColorType::L16, 2, 1, {65535, 32768}},
      {"P3 1 1 255 1 2 3"sv, ColorType::Rgb8, 1, 1, {1, 2, 3}},
      {"P4 10 1\n\xa0\x40"sv, ColorType::L8, 10, 1, {0, 255, 0, 255, 255, 255, 255, 255, 255, 0}},
      {"P5 2 1 255\n\x07\xf0"sv, ColorType::L8, 2, 1, {7, 240}},
      {"P5 2 1 65535\n\x12\x34\xff\xff"sv, ColorType::L16, 2, 1, {0x1234, 0xffff}},
      {"P5 1 1 1023\n\x03\xff"sv, ColorType::L16, 1, 1, {65535}},
      {"P6 1 1 255\n\x01\x02\x03"sv, ColorType::Rgb8, 1, 1, {1, 2, 3}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x01\x02\x03\x04"sv, ColorType::La8, 2,
       1, {1, 2, 3, 4}},
      {"P7\n# c\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x00\x01\x00\x02\x00\x03\xff\xff"sv,
       ColorType::Rgba16, 1, 1, {1, 2, 3, 65535}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01"sv, ColorType::L8, 2, 1, {0, 255}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 100\nTUPLTYPE RGB\nENDHDR\n\x64\x32\x00"sv, ColorType::Rgb8, 1, 1, {255, 128, 0}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x09"sv, ColorType::L8, 1, 1, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const Image image = expect_decoded(bytes_of(c.text), Format::Pnm, c.color, c.w, c.h);
    std::vector<std::uint16_t> got;
    // Bytes per pixel divided by channels is the sample size. At 2, as for Rgba16 (8 / 4), the
    // buffer is read as 16-bit values; otherwise each byte is widened.
    if (bytes_per_pixel(c.color) / channel_count(c.color) == 2) got = samples16(image);
    else got.assign(image.data.begin(), image.data.end());
    EXPECT_EQ(got, c.samples);
  }

  // Each input breaks one rule, and the text must name it. Of three announced samples, two present
  // give "invalid or missing sample" while one gives "image data is truncated". The width
  // 99999999999 does not fit in 32 bits. A P7 header needs TUPLTYPE even when DEPTH alone would
  // suggest RGB.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"P2 2 1 15 16 0"sv, "sample is above the maximum value"},
      {"P2 1 1 0 0"sv, "maximum value must be 1 to 65535"},
      {"P5 2 2 255\n\x01\x02\x03"sv, "image data is truncated"},
      {"P2 3 1 255 1 2"sv, "invalid or missing sample"},
      {"P2 3 1 255 1"sv, "image data is truncated"},
      {"P5 99999999999 1 255\n"sv, "invalid width or height"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03"sv, "header lacks TUPLTYPE"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02"sv, "DEPTH 2 does not fit TUPLTYPE RGB"},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n"sv, "header has no ENDHDR"},
  };
  // The kind must be Decoding, not Unsupported or Limits, and the reason follows the common prefix
  // that carries the format's name.
  for (const auto& [text, why] : bad) {
    const auto decoded = decode(bytes_of(text), Format::Pnm);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().kind, ErrorKind::Decoding) << text;
    EXPECT_EQ(decoded.error().text, "Format error decoding Pnm: " + std::string(why));
  }
}

TEST(DecodeOpenExr, HeaderGivesTheSizeButPixelsAreRefused) {
  // The window corners are inclusive and may be negative: the width is 97 - (-2) + 1 = 100 and the
  // height 59 - 10 + 1 = 50. Reading only the far corner would give a wrong size.
  const Bytes rgba = make_exr_header(-2, 10, 97, 59, true);
  ASSERT_EQ(guess_format(rgba), Format::OpenExr);
  const auto info = read_info(rgba, Format::OpenExr);
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->width, 100u);
  EXPECT_EQ(info->height, 50u);
  EXPECT_EQ(info->color, ColorType::Rgba32F);
  // The last argument decides whether there is an alpha channel. A window from (0, 0) to (0, 0) is
  // a valid single pixel.
  EXPECT_EQ(read_info(make_exr_header(0, 0, 0, 0, false), Format::OpenExr)->color, ColorType::Rgb32F);

  const auto decoded = decode(rgba, Format::OpenExr);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(decoded.error().text, "The image format OpenExr is not supported");

  // The header limits still come first.
  const auto limited = decode(rgba, Format::OpenExr, Limits{.max_width = 99});
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(limited.error().is_limit());

  // A window from x = 5 to x = 4 would have a width of 4 - 5 + 1 = 0 and is an error, not an empty
  // image.
  EXPECT_FALSE(read_info(make_exr_header(5, 0, 4, 0, true), Format::OpenExr).ok());  // inverted window
}

// ---- Limits ----------------------------------------------------------------------------------

// Replaces the size in a JPEG's SOF0 segment.
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  // The search starts after the two-byte start marker, and the bound keeps i + 8 inside the
  // buffer. Only a baseline file has the ff c0 marker; a progressive one uses ff c2 and would end
  // in the failure below.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      // After the 2-byte marker come a 2-byte length and 1 byte of precision, so the height is at
      // offset 5 and the width at 7, each with the high byte first.
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  // The failure is not fatal, because the function returns a value; the caller gets the file with
  // its size unchanged.
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

TEST(Limits, HugeJpegIsRefusedFromItsHeader) {
  // A real 8x8 file is patched to claim 20000x20000, so the header parses normally although the
  // data for such an image is not there.
  const Bytes jpeg = with_jpeg_size(make_jpeg(8, 8, 3, Bytes(8 * 8 * 3, 90)), 20000, 20000);
  const auto info = read_info(jpeg, Format::Jpeg);
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->width, 20000u);
  // 20000 * 20000 * 3 bytes, worked out from the header alone.
  EXPECT_EQ(info->decoded_bytes(), 1'200'000'000u);
  // Only the allocation is limited, to 512 MiB, so the refusal has to come from the byte count and
  // not from the sides.
  const auto decoded = decode(jpeg, Format::Jpeg, Limits{.max_alloc = 536'870'912});
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, ErrorKind::Limits);
  EXPECT_EQ(decoded.error().text, "Memory limit exceeded");
  // Any further text is dropped on this path: a limit error turns into the fixed marker for pasted
  // images.
  EXPECT_EQ(pasted_image_error(decoded.error()), kPasteImageSystemLimit);
}

// libjpeg gets what the output buffer leaves of the limit: a progressive file needs its whole
// coefficient buffer besides the output.
TEST(Limits, JpegLibraryIsToldTheRemainingBudget) {
  const Bytes progressive = make_jpeg(256, 256, 3, Bytes(256 * 256 * 3, 77), 90, true);
  // The output alone takes 196,608 bytes. Using exactly that as the limit leaves nothing for the
  // library's own buffers.
  const std::uint64_t output = 256 * 256 * 3;
  const auto tight = decode(progressive, Format::Jpeg, Limits{.max_alloc = output});
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error().kind, ErrorKind::Limits);
  EXPECT_EQ(tight.error().text, "Memory limit exceeded");
  // One MiB on top of the output is enough for the coefficients, so the refusal above comes from
  // the budget and not from the file.
  EXPECT_TRUE(decode(progressive, Format::Jpeg, Limits{.max_alloc = output + (1 << 20)}).ok());
  // A baseline file streams: the output buffer is all it needs.
  EXPECT_TRUE(decode(make_jpeg(256, 256, 3, Bytes(256 * 256 * 3, 77)), Format::Jpeg, Limits{.max_alloc = output}).ok());
}

TEST(Limits, WidePngIsRefusedFromItsHeader) {
  Bytes png = make_png({.width = 1, .height = 10, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = Bytes(10, 0)});
  // The width is at offset 16, after the 8-byte signature and the chunk's 4-byte length and 4-byte
  // type. 40000 is 0x9c40, stored with the high byte first.
  png[16] = 0;  // width 40000, CRC recomputed so only the limit can refuse it
  png[17] = 0;
  png[18] = 0x9c;
  png[19] = 0x40;
  // A PNG checksum covers the chunk type and data but not the length: 4 + 13 = 17 bytes from
  // offset 12. It is stored right behind them, at 29, high byte first.
  const std::uint32_t crc = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  ASSERT_EQ(read_info(png, Format::Png)->width, 40000u);
  const Limits limits{.max_width = 32768, .max_height = 32768, .max_alloc = 536'870'912};
  // Both ways into the header must refuse alike. The lambda turns the read_info result into an
  // ImageResult<Image> so that the two fit in one list; a success becomes an empty Image, which
  // the ok() check then reports.
  for (const auto& result : {decode(png, Format::Png, limits), [&] {
         auto info = read_info(png, Format::Png, limits);
         return info ? ImageResult<Image>(Image{}) : ImageResult<Image>(err(info.error()));
       }()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Limits);
    EXPECT_EQ(result.error().text, "Image dimensions exceed the limit");
  }
}

// Every decoder applies the same limits from its header: one pixel narrower, one byte less.
TEST(Limits, EveryDecoderChecksWidthHeightAndAllocation) {
  tova::testing::ScratchDir dir;
  const Bytes rgb = rgb_ramp(6, 4, 3);
  const Bytes rgba = rgb_ramp(6, 4, 4);
  std::vector<std::uint16_t> ff(6 * 4 * 4, 7);
  // All inputs are 6x4, so the same side limits fit every format. OpenExr is not in the list
  // because its pixels are never decoded, so the last check here could not pass.
  std::vector<std::pair<Format, Bytes>> inputs = {
      {Format::Png, make_png({.width = 6, .height = 4, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = rgb})},
      {Format::Jpeg, make_jpeg(6, 4, 3, rgb)},
      {Format::Gif, make_gif({.screen_w = 6, .screen_h = 4, .width = 6, .height = 4, .palette = {0, 0, 0, 255, 255, 255},
                              .indices = Bytes(24, 1)})},
      {Format::WebP, make_webp_lossless(6, 4, rgba)},
      {Format::Tiff, make_tiff({.width = 6, .height = 4, .samples = 3, .bits = 8, .photometric = PHOTOMETRIC_RGB,
                                .samples_data = rgb},
                               dir.path())},
      {Format::Bmp, make_bmp(6, 4, 24, rgb)},
      {Format::Tga, make_tga(6, 4, rgb)},
      {Format::Hdr, make_hdr(6, 4, Bytes(6 * 4 * 4, 128))},
      {Format::Ico, make_ico(make_icon_dib(6, 4, rgb, std::vector<bool>(24, false)), 6, 4, 24)},
      {Format::Pnm, bytes_of("P6 6 4 255\n" + std::string(rgb.begin(), rgb.end()))},
      {Format::Farbfeld, make_farbfeld(6, 4, ff)},
  };
  for (const auto& [format, bytes] : inputs) {
    SCOPED_TRACE(std::string(format_name(format)));
    const auto info = read_info(bytes, format);
    ASSERT_TRUE(info.ok()) << info.error().text;
    ASSERT_EQ(info->width, 6u);
    ASSERT_EQ(info->height, 4u);
    // Each Limits sets a single field, so a refusal can be traced to that one check.
    const Limits narrow{.max_width = 5};
    const Limits low{.max_height = 3};
    // One byte less than the decoded size of this format's own colour type: 71 for an Rgb8 image,
    // 95 for an Rgba8 one.
    const Limits tight{.max_alloc = info->decoded_bytes() - 1};
    for (const Limits& limits : {narrow, low}) {
      const auto decoded = decode(bytes, format, limits);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().text, "Image dimensions exceed the limit");
      EXPECT_FALSE(read_info(bytes, format, limits).ok());
    }
    const auto decoded = decode(bytes, format, tight);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, ErrorKind::Limits);
    EXPECT_EQ(decoded.error().text, "Memory limit exceeded");
    // Exactly at the limits it decodes.
    const auto exact = decode(bytes, format, Limits{.max_width = 6, .max_height = 4, .max_alloc = info->decoded_bytes()});
    // Limits are inclusive: a side or a size equal to its limit is accepted.
    EXPECT_TRUE(exact.ok()) << exact.error().text;
  }
}

// ---- The shared decode bounds ----------------------------------------------------------------

// The bounds every outside image meets, at their edges, and a path's own limits only tightening them.
TEST(DecodeBounds, EdgesOfTheSharedCheckAndTighterOwnLimits) {
  constexpr std::string_view kDimensions = "Image dimensions exceed the limit";
  constexpr std::string_view kMemory = "Memory limit exceeded";
  struct Case {
    Info info;
    Limits own;
    std::string_view refusal;  // empty: within bounds
  };
  // Three bounds are at work: 32768 per side, 134,217,728 pixels and 536,870,912 bytes. 32768x4097
  // has valid sides but too many pixels, which counts as a dimension error. 8192x8193 in Rgba16
  // has few enough pixels, but 8192 * 8193 * 8 = 536,936,448 bytes is too much memory. An empty
  // image passes.
  const Case cases[] = {
      {{32768, 4096, ColorType::L8}, {}, ""},  // exactly 134,217,728 pixels
      {{32768, 4097, ColorType::L8}, {}, kDimensions},
      {{4097, 32768, ColorType::L8}, {}, kDimensions},
      {{32769, 1, ColorType::L8}, {}, kDimensions},
      {{1, 32769, ColorType::L8}, {}, kDimensions},
      {{1, 100'000'000, ColorType::Rgb8}, {}, kDimensions},
      {{16384, 8192, ColorType::Rgba8}, {}, ""},  // exactly 536,870,912 bytes
      {{8192, 8193, ColorType::Rgba16}, {}, kMemory},
      {{16384, 8192, ColorType::Rgba16}, {}, kMemory},
      {{0, 0, ColorType::Rgba8}, {}, ""},
      // A path's own limits tighten the bounds ...
      {{101, 1, ColorType::L8}, {.max_width = 100}, kDimensions},
      {{1, 101, ColorType::L8}, {.max_height = 100}, kDimensions},
      {{4, 1, ColorType::Rgba8}, {.max_alloc = 15}, kMemory},
      {{4, 1, ColorType::Rgba8}, {.max_alloc = 16}, ""},
      // ... and never loosen them.
      {{40000, 1, ColorType::L8}, {.max_width = 65536, .max_height = 65536}, kDimensions},
      {{8192, 8193, ColorType::Rgba16}, {.max_alloc = std::uint64_t{1} << 40}, kMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.info.width << "x" << c.info.height);
    const auto refused = check_decode_bounds(c.info, c.own);
    if (c.refusal.empty()) {
      // A streamed message is evaluated only when the expectation fails, so refused is not
      // dereferenced while it is empty.
      EXPECT_FALSE(refused) << refused->text;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ErrorKind::Limits);
    EXPECT_EQ(refused->text, c.refusal);
  }
  // Each field becomes the smaller of the caller's value and the shared bound: 100 stays, the
  // height left unset becomes kDecodeMaxSide, and the oversized allocation drops to
  // kDecodeMaxBytes.
  const Limits bounds = within_decode_bounds({.max_width = 100, .max_alloc = std::uint64_t{1} << 40});
  EXPECT_EQ(bounds.max_width, 100u);
  EXPECT_EQ(bounds.max_height, kDecodeMaxSide);
  EXPECT_EQ(bounds.max_alloc, kDecodeMaxBytes);
}

// Files of a few dozen bytes whose headers claim a raster of gigabytes (the formats whose readers
// do not first check that the data is there): refused from the header, where a plain decode
// without limits would first allocate the raster, and a small image of each still decodes.
TEST(DecodeBounds, HostileHeadersAreRefusedBeforeAnyPixelBuffer) {
  const Bytes tall_png = png_claiming(1, 100'000'000, PNG_COLOR_TYPE_RGB, 8);
  // Shows how little input is needed: under 80 bytes claim 100,000,000 rows.
  EXPECT_LT(tall_png.size(), 80u);
  const struct {
    std::string_view name;
    Bytes hostile;
    // The counterpart of the same format, which keeps the test from passing when a format is
    // refused outright.
    Bytes small;
    Format format;
  } cases[] = {
      {"PNG 1x100000000 RGB", tall_png, make_png({.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_RGB,
                                                  .bit_depth = 8, .rows = Bytes(2 * 7, 0)}),
       Format::Png},
      {"PNG 20000x20000 grey", png_claiming(20000, 20000, PNG_COLOR_TYPE_GRAY, 8),
       make_png({.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = Bytes(2 * 3, 0)}),
       Format::Png},
      {"JPEG 60000x60000", with_jpeg_size(make_jpeg(8, 8, 3, Bytes(8 * 8 * 3, 90)), 60000, 60000),
       make_jpeg(8, 8, 3, Bytes(8 * 8 * 3, 90)), Format::Jpeg},
      {"GIF screen 60000x60000", make_gif({.screen_w = 60000, .screen_h = 60000, .palette = {0, 0, 0, 255, 255, 255},
                                          .indices = {1}}),
       make_gif({.screen_w = 2, .screen_h = 1, .palette = {0, 0, 0, 255, 255, 255}, .indices = {1}}), Format::Gif},
  };
  // Most of these break the side bound, but 20000x20000 has valid sides and fails on its
  // 400,000,000 pixels.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The header alone reads: only the bounds can refuse it.
    ASSERT_TRUE(read_info(c.hostile, c.format).ok());
    // The bounds must hold both when the caller names the format and when it is guessed from the
    // bytes.
    for (const auto& result : {decode_bounded(c.hostile, c.format), decode_any_bounded(c.hostile)}) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, ErrorKind::Limits);
      EXPECT_EQ(result.error().text, "Image dimensions exceed the limit");
    }
    // The bounded header read has to refuse what the plain read_info above accepted.
    const auto info = read_bounded_info(c.hostile, c.format);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text, "Image dimensions exceed the limit");
    const auto small = decode_bounded(c.small, c.format);
    EXPECT_TRUE(small.ok()) << small.error().text;
  }
  // Within bounds, the tall PNG's decode fails only because its data runs out.
  const Bytes short_png = png_claiming(1, 1000, PNG_COLOR_TYPE_RGB, 8);
  // A 1x1000 image passes the bounds, so decoding gets as far as the missing data. The kind
  // Decoding shows that the failure did not come from the limits.
  const auto cut = decode_bounded(short_png, Format::Png);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Decoding);
}

TEST(PastedImageError, LimitMarkerOrLibraryText) {
  // The marker is spelled out here instead of using its constant, so a change to the constant's
  // value fails this test. The error's own text does not appear in the result.
  EXPECT_EQ(pasted_image_error(Error{ErrorKind::Limits, "Memory limit exceeded"}), "__PASTE_IMAGE_SYSTEM_LIMIT__");
  EXPECT_EQ(pasted_image_error(Error{ErrorKind::Decoding, "Format error decoding Png: bad"}),
            "Failed to process pasted image: Format error decoding Png: bad");
}

// ---- Damaged input ---------------------------------------------------------------------------

// Every prefix of a valid file either fails or decodes to exactly the full file's pixels (a file
// cut only after its image data); and random damage never crashes, and whatever decodes has a
// consistent buffer.
TEST(Malformed, TruncatedAndDamagedInputsGiveErrors) {
  tova::testing::ScratchDir dir;
  // At a width of 9, an RGB row is 27 bytes, so the BMP also needs row padding.
  const Bytes rgb = rgb_ramp(9, 7, 3);
  const Bytes rgba = rgb_ramp(9, 7, 4);
  std::vector<std::pair<Format, Bytes>> inputs = {
      {Format::Png, make_png({.width = 9, .height = 7, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = rgb})},
      {Format::Jpeg, make_jpeg(9, 7, 3, rgb)},
      {Format::Jpeg, make_jpeg(9, 7, 3, rgb, 90, true)},
      {Format::Gif, make_gif({.screen_w = 9, .screen_h = 7, .width = 9, .height = 7, .palette = {0, 0, 0, 255, 255, 255},
                              .indices = Bytes(63, 1)})},
      {Format::WebP, make_webp_lossless(9, 7, rgba)},
      {Format::Tiff, make_tiff({.width = 9, .height = 7, .samples = 3, .bits = 8, .photometric = PHOTOMETRIC_RGB,
                                .compression = COMPRESSION_LZW, .samples_data = rgb},
                               dir.path())},
      {Format::Bmp, make_bmp(9, 7, 24, rgb)},
      {Format::Tga, make_tga(9, 7, rgb)},
      {Format::Hdr, make_hdr(9, 7, Bytes(9 * 7 * 4, 130))},
      {Format::Ico, make_ico(make_icon_dib(9, 7, rgb, std::vector<bool>(63, true)), 9, 7, 24)},
      {Format::Pnm, bytes_of("P6 9 7 255\n" + std::string(rgb.begin(), rgb.end()))},
      {Format::Pnm, bytes_of("P7\nWIDTH 9\nHEIGHT 7\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                             std::string(rgba.begin(), rgba.end()))},
      {Format::Farbfeld, make_farbfeld(9, 7, std::vector<std::uint16_t>(9 * 7 * 4, 300))},
      {Format::OpenExr, make_exr_header(0, 0, 8, 6, true)},
  };
  // The fixed seed gives the same damage on every run, so a failure can be repeated. All inputs
  // share one generator, so adding or moving an input changes the damage done to those after it.
  std::mt19937 random(1234);
  for (const auto& [format, bytes] : inputs) {
    SCOPED_TRACE(std::string(format_name(format)));
    const auto full = decode(bytes, format);
    // Only OpenExr may fail on the whole file, as its pixels are not supported. It stays in the
    // list so that its header parser meets the same damage.
    ASSERT_EQ(full.ok(), format != Format::OpenExr) << (full ? "" : full.error().text);
    // Starts with the empty input and stops one byte short of the whole file. Every length gets
    // its own decode, which is affordable because the inputs are small.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The copy holds just the first n bytes, with none of the remaining file behind it for a
      // decoder to use.
      const Bytes prefix(bytes.begin(), bytes.begin() + n);
      const auto cut = decode(prefix, format);
      if (cut.ok()) {
        ASSERT_TRUE(full.ok());
        // Success is allowed only with unchanged pixels, so a decoder that fills missing rows with
        // blanks fails here.
        EXPECT_EQ(cut->data, full->data) << "a prefix of " << n << " bytes decodes to other pixels";
      } else {
        EXPECT_FALSE(cut.error().text.empty());
      }
    }
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = bytes;
      // Replaces one to four bytes. A position may come up twice, and a new value may equal the
      // old one, so some rounds change less than that.
      const int flips = 1 + static_cast<int>(random() % 4);
      // The right side of an assignment is evaluated first, so the new value is drawn before the
      // position. Splitting this line the other way round would change every later round.
      for (int f = 0; f < flips; ++f) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
      // Damage can hit the size fields, so these limits, with 64 MiB for the pixels, keep a round
      // from allocating a huge raster.
      const auto result = decode(damaged, format, Limits{.max_width = 4096, .max_height = 4096, .max_alloc = 1 << 26});
      if (result) {
        // Damaged pixel data may still decode, so the content is not checked; the buffer must only
        // match the size and colour type that the image reports.
        EXPECT_EQ(result->data.size(), std::size_t{result->width} * result->height * bytes_per_pixel(result->color));
      }
    }
  }
}

}  // namespace
}  // namespace tova::image
