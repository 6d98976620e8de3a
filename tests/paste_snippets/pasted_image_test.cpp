// Pasted images to PNG: the size limits at their boundaries (from the header, before any pixel
// buffer), the colour types kept or refused, the capped output buffer, the user's own limit, and
// the one-file image of a clipboard file list.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "image_codec/image_codec.h"
#include "paste_snippets/pasted_image.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;
using image::ColorType;
using image::Format;

// Feeds small images, built in memory or in a scratch folder, to the paste conversion and checks
// either the PNG that comes back or the exact error text. convert() wraps bytes and a format for
// encode_pasted_image, and decode_png() turns a result back into pixels, so tests compare images
// and not encoded bytes. Size refusals and processing errors are told apart by their text: this
// constant marks a limit, the prefix "Failed to process pasted image: " a decoder or encoder
// error. Inputs with an acceptable header but broken pixel data show which step refused them.
constexpr std::string_view kLimit = "__PASTE_IMAGE_SYSTEM_LIMIT__";

// The length field counts the data alone, while the CRC covers type and data, which is why those
// two are joined in body first. An empty IEND therefore has length 0 but still a CRC over its four
// type bytes.
void put_chunk(fx::Bytes& out, std::string_view type, const fx::Bytes& data) {
  fx::put_be32(out, static_cast<std::uint32_t>(data.size()));
  fx::Bytes body = fx::bytes_of(type);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  fx::put_be32(out, fx::crc32(body.data(), body.size()));
}

// A PNG whose header declares the size and whose pixel data is broken: it can only fail after
// the header was judged.
fx::Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth = 8,
                          std::uint8_t color_type = 0) {
  fx::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  fx::Bytes header;
  fx::put_be32(header, width);
  fx::put_be32(header, height);
  // Bit depth and colour type are followed by three method bytes, all 0. With the two 4-byte sizes
  // this makes the 13 data bytes PNG requires of IHDR.
  header.insert(header.end(), {bit_depth, color_type, 0, 0, 0});
  put_chunk(out, "IHDR", header);
  // Length and CRC of this chunk are right, so a decoder gets as far as the compressed stream and
  // fails there.
  put_chunk(out, "IDAT", {0x78, 0x01, 0xFF});
  put_chunk(out, "IEND", {});
  return out;
}

// Same size and seed give the same bytes, and a shorter run is the start of a longer one:
// noise(15) equals the first 15 bytes of noise(60). The 32-bit state wraps by unsigned arithmetic.
// The top byte is taken because the low bits of such a generator repeat after short periods.
fx::Bytes noise(std::size_t size, std::uint32_t seed = 7) {
  fx::Bytes out(size);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// The format is the caller's claim about the bytes; nothing is guessed here.
Result<std::vector<std::uint8_t>> convert(const fx::Bytes& bytes, Format format) {
  return encode_pasted_image(PastedImageReader{bytes, format});
}

// A failed decode is recorded without ending the test, and an empty image is returned so that
// callers can go on reading its fields.
image::Image decode_png(const std::vector<std::uint8_t>& png) {
  auto decoded = image::decode(png, Format::Png);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().text);
  return decoded.ok() ? *decoded : image::Image{};
}

TEST(PastedImageSize, HeaderLimitsHoldAtTheirBoundaries) {
  struct Case {
    const char* name;
    image::Info info;
    bool refused;
  };
  // Each row crosses one limit only. 32768 x 4096 is 134,217,728 pixels; 40000 x 10 is far below
  // that and fails on its width alone. Rgba16 takes 8 bytes a pixel, so 32768 x 2048 is exactly
  // 536,870,912 bytes, and one more row adds 262,144. Rgb32F takes 12: 16384 x 2731 is 536,936,448
  // bytes, while 2730 rows would still fit.
  const Case cases[] = {
      {"32768 x 4096 is exactly the pixel limit", {32768, 4096, ColorType::L8}, false},
      {"32768 x 4097 is one row over it", {32768, 4097, ColorType::L8}, true},
      {"width above 32768", {40000, 10, ColorType::L8}, true},
      {"height above 32768", {1, 32769, ColorType::L8}, true},
      {"zero width", {0, 10, ColorType::L8}, true},
      {"zero height", {10, 0, ColorType::L8}, true},
      {"1 x 1", {1, 1, ColorType::Rgba16}, false},
      {"decoded size exactly 512 MiB", {32768, 2048, ColorType::Rgba16}, false},
      {"decoded size one row over 512 MiB", {32768, 2049, ColorType::Rgba16}, true},
      {"float samples over 512 MiB", {16384, 2731, ColorType::Rgb32F}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional holds the refusal text; empty means the size is accepted.
    const auto refused = check_pasted_image_size(c.info);
    EXPECT_EQ(refused.has_value(), c.refused);
    if (refused) EXPECT_EQ(*refused, kLimit);
  }
}

// None of these inputs has usable pixel data. Had decoding been tried first, the error would carry
// the processing prefix, so getting exactly kLimit shows that the header was judged before.
TEST(EncodePastedImage, SizeLimitsAreJudgedFromTheHeader) {
  struct Case {
    const char* name;
    fx::Bytes bytes;
    Format format;
  };
  const Case cases[] = {
      {"32768 x 4097 pixels", png_header_only(32768, 4097), Format::Png},
      {"40000 x 10 pixels", png_header_only(40000, 10), Format::Png},
      {"16-bit RGBA decoding to more than 512 MiB", png_header_only(32768, 2049, 16, 6), Format::Png},
      {"0 x 10 pixels", fx::bytes_of("P5\n0 10\n255\n"), Format::Pnm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto png = convert(c.bytes, c.format);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), kLimit);
  }
}

TEST(EncodePastedImage, AnImageAtThePixelLimitPassesTheSizeCheck) {
  // The header passes; only its broken pixel data fails, as a processing error and not a limit.
  const auto png = convert(png_header_only(32768, 4096), Format::Png);
  // A search with rfind from position 0 can match only at the start, which makes it a prefix test.
  // The decoder's own wording after the prefix is left open.
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().rfind("Failed to process pasted image: Format error decoding Png: ", 0), 0u) << png.error();
}

TEST(EncodePastedImage, KeepsTheColourTypeAndBitDepth) {
  struct Case {
    const char* name;
    fx::PngSpec spec;
    ColorType color;
  };
  // Row data must fill 5 x 3 pixels exactly: 15 bytes at one byte a pixel, 60 for four 8-bit or
  // two 16-bit channels, 120 for four 16-bit channels.
  const Case cases[] = {
      {"8-bit grey", {.width = 5, .height = 3, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = noise(15)},
       ColorType::L8},
      {"8-bit RGBA", {.width = 5, .height = 3, .color_type = PNG_COLOR_TYPE_RGBA, .bit_depth = 8, .rows = noise(60)},
       ColorType::Rgba8},
      {"16-bit grey with alpha",
       {.width = 5, .height = 3, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 16, .rows = noise(60)},
       ColorType::La16},
      {"16-bit RGBA", {.width = 5, .height = 3, .color_type = PNG_COLOR_TYPE_RGBA, .bit_depth = 16, .rows = noise(120)},
       ColorType::Rgba16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fx::Bytes source = fx::make_png(c.spec);
    const auto png = convert(source, Format::Png);
    ASSERT_TRUE(png.ok()) << png.error();
    const image::Image out = decode_png(*png);
    EXPECT_EQ(out.color, c.color);
    EXPECT_EQ(out.width, 5u);
    EXPECT_EQ(out.height, 3u);
    // Pixels are compared, since two encoders may compress the same image differently. The depth
    // is then read from the raw file: 8 signature bytes, 4 of length, 4 of type, 4 of width and 4
    // of height put it at index 24.
    EXPECT_EQ(out.data, decode_png(source).data);
    // IHDR: bit depth at byte 24.
    EXPECT_EQ((*png)[24], c.spec.bit_depth);
  }
}

TEST(EncodePastedImage, OtherFormatsBecomePng) {
  const fx::Bytes rgb = noise(4 * 3 * 3);
  const fx::Bytes jpeg = fx::make_jpeg(4, 3, 3, rgb);
  const auto from_jpeg = convert(jpeg, Format::Jpeg);
  ASSERT_TRUE(from_jpeg.ok()) << from_jpeg.error();
  EXPECT_EQ(image::guess_format(*from_jpeg), Format::Png);
  // JPEG is lossy, so the colour type is checked here and not the samples.
  EXPECT_EQ(decode_png(*from_jpeg).color, ColorType::Rgb8);

  const auto from_bmp = convert(fx::make_bmp(4, 3, 24, rgb), Format::Bmp);
  ASSERT_TRUE(from_bmp.ok()) << from_bmp.error();
  // BMP is lossless, so the samples must return exactly, in the order they were given to the
  // fixture.
  EXPECT_EQ(decode_png(*from_bmp).data, rgb);
}

TEST(EncodePastedImage, FloatSamplesAndBrokenDataAreProcessingErrors) {
  // PNG has no floating-point samples. The HDR input decodes, and the refusal comes from the
  // encoder, naming the colour type.
  const auto hdr = convert(fx::make_hdr(2, 1, {128, 64, 32, 129, 0, 0, 0, 0}), Format::Hdr);
  ASSERT_FALSE(hdr.ok());
  EXPECT_EQ(hdr.error(),
            "Failed to process pasted image: The encoder or decoder for Png does not support the color type `Rgb32F`");

  // The PNG signature is intact and only what follows is broken, so the bytes agree with the
  // format passed in.
  const auto broken = convert(fx::bytes_of("\x89PNG\r\n\x1a\nnot a png at all"), Format::Png);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("Failed to process pasted image: ", 0), 0u);
  EXPECT_NE(broken.error(), kLimit);
}

TEST(CappedImageBuffer, AWriteOverTheCapWritesNothingAndSetsTheFlag) {
  CappedImageBuffer buffer(10);
  const fx::Bytes six(6, 1), four(4, 2), one(1, 3);
  EXPECT_FALSE(buffer.write(six).has_value());
  // 6 + 5 would make 11 against a cap of 10. The write is refused as a whole: no partial copy of
  // the 4 bytes that would fit.
  const auto refused = buffer.write(fx::Bytes(5, 9));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, kLimit);
  EXPECT_TRUE(buffer.cap_hit());
  EXPECT_EQ(buffer.bytes(), six);
  // Exactly up to the cap still fits; one byte more does not.
  EXPECT_FALSE(buffer.write(four).has_value());
  // A refusal does not close the buffer: the 4-byte write after it was accepted and filled it to 6
  // + 4 = 10.
  EXPECT_EQ(buffer.bytes().size(), 10u);
  EXPECT_TRUE(buffer.write(one).has_value());
  EXPECT_EQ(buffer.bytes().size(), 10u);
}

TEST(CappedImageBuffer, TheOutputCapIsTheLimitWhateverTheEncoderSays) {
  const fx::PngSpec spec{.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_RGBA, .bit_depth = 8,
                         .rows = noise(64 * 64 * 4)};
  const fx::Bytes source = fx::make_png(spec);
  // An ordinary run measures the output, and its size then serves as the cap. This relies on the
  // encoder giving the same bytes for the same input.
  const auto full = convert(source, Format::Png);
  ASSERT_TRUE(full.ok()) << full.error();

  CappedImageBuffer exact(full->size());
  ASSERT_TRUE(encode_pasted_image_into(PastedImageReader{source, Format::Png}, exact).ok());
  EXPECT_FALSE(exact.cap_hit());
  EXPECT_EQ(exact.bytes(), *full);

  CappedImageBuffer short_by_one(full->size() - 1);
  const auto over = encode_pasted_image_into(PastedImageReader{source, Format::Png}, short_by_one);
  ASSERT_FALSE(over.ok());
  // The buffer refuses a write in the middle of encoding, yet the caller must see the limit text
  // and not the encoder's report of a failed write.
  EXPECT_EQ(over.error(), kLimit);
  EXPECT_TRUE(short_by_one.cap_hit());
  EXPECT_LE(short_by_one.bytes().size(), full->size() - 1);
}

TEST(PasteImageLimits, TheCustomLimitHoldsAtItsBoundary) {
  struct Case {
    std::uint32_t mb;
    std::uint64_t bytes;
  };
  // The setting is clamped to 1 to 512 MiB: 0 counts as 1, 600 as 512, and 10 gives 10 x 1,048,576
  // bytes.
  for (const Case c : {Case{0, 1'048'576}, Case{1, 1'048'576}, Case{10, 10'485'760}, Case{512, 536'870'912},
                       Case{600, 536'870'912}}) {
    SCOPED_TRACE(c.mb);
    EXPECT_EQ(paste_image_custom_limit_bytes(c.mb), c.bytes);
  }

  const std::vector<std::uint8_t> at_limit(1'048'576, 1);
  const std::vector<std::uint8_t> over_limit(1'048'577, 1);
  auto kept = check_paste_image_limits(true, 1, at_limit);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(**kept, at_limit);
  // A setting of 0 is raised to 1 MiB, so 1,048,577 bytes are one too many. The user's limit has
  // an error text of its own, different from kLimit.
  auto refused = check_paste_image_limits(true, 0, over_limit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "__PASTE_IMAGE_CUSTOM_LIMIT__");
  // Switched off, the user's limit does not count.
  EXPECT_TRUE(check_paste_image_limits(false, 1, over_limit).ok());
  // No image is not an error: the empty optional passes through.
  auto none = check_paste_image_limits(true, 1, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

class ImageFromSingleFile : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const fx::Bytes& bytes) {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before its path is returned.
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  testing::ScratchDir dir_;
};

TEST_F(ImageFromSingleFile, ConvertsOnlyOnePngJpegTiffOrBmpFile) {
  const fx::Bytes rgb = noise(4 * 3 * 3);
  const fx::Bytes png = fx::make_png({.width = 4, .height = 3, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8,
                                      .rows = rgb});
  const fs::path jpeg = put("photo.jpeg", fx::make_jpeg(4, 3, 3, rgb));
  // The content decides over the name.
  const fs::path png_named_jpg = put("really-a-png.jpg", png);
  const fs::path gif = put("anim.gif", fx::make_gif({.palette = {0, 0, 0, 255, 255, 255}, .indices = {1}}));
  const fs::path text = put("notes.txt", fx::bytes_of("plain words"));
  // A directory with an image extension must not be taken for an image.
  fs::create_directory(dir_.path() / "folder.png");

  auto from_jpeg = image_from_single_file({jpeg.string()});
  ASSERT_TRUE(from_jpeg.ok()) << from_jpeg.error();
  ASSERT_TRUE(from_jpeg->has_value());
  EXPECT_EQ(decode_png(**from_jpeg).width, 4u);

  auto from_png = image_from_single_file({png_named_jpg.string()});
  ASSERT_TRUE(from_png.ok()) << from_png.error();
  ASSERT_TRUE(from_png->has_value());
  EXPECT_EQ(decode_png(**from_png).data, rgb);

  // These lists give success with an empty optional, which callers must tell apart from an error:
  // there is simply no single image to convert.
  for (const auto& files : std::vector<std::vector<std::string>>{
           {}, {jpeg.string(), png_named_jpg.string()}, {gif.string()}, {text.string()},
           {(dir_.path() / "folder.png").string()}}) {
    SCOPED_TRACE(files.empty() ? "no file" : files.front());
    auto none = image_from_single_file(files);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(ImageFromSingleFile, UnreadableOversizedAndBrokenFilesFail) {
  auto missing = image_from_single_file({(dir_.path() / "gone.png").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read selected image: No such file or directory (os error 2)");

  // Refused from its size alone: a sparse file one byte over 512 MiB is never read.
  const fs::path big = put("huge.png", png_header_only(1, 1));
  // Extending with truncate leaves a hole instead of writing data. The header declares 1 x 1
  // pixels, so the limit error can come only from the file size of 512 MiB + 1.
  ASSERT_EQ(::truncate(big.c_str(), 536'870'913), 0);
  auto over = image_from_single_file({big.string()});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kLimit);

  // Content that names no format is taken by its extension, then fails to decode.
  const fs::path broken = put("broken.png", fx::bytes_of("definitely not an image"));
  auto failed = image_from_single_file({broken.string()});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to process pasted image: ", 0), 0u) << failed.error();

  // A 32-bit float TIFF decodes but the encoder refuses its samples.
  fx::TiffSpec tiff{.width = 2, .height = 1, .samples = 3, .bits = 32, .photometric = 2, .sample_format = 3};
  // Two pixels of three 4-byte floats take 24 bytes, the size of values; the vector must have that
  // room before the copy.
  tiff.samples_data.resize(2 * 3 * 4);
  const float values[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::memcpy(tiff.samples_data.data(), values, sizeof values);
  const fs::path float_tiff = put("float.tif", fx::make_tiff(tiff, dir_.path()));
  auto refused = image_from_single_file({float_tiff.string()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Failed to process pasted image: The encoder or decoder for Png does not support the color type `Rgb32F`");
}

}  // namespace
}  // namespace tova
