// The PNG encoder (round trips, determinism, chunk set, limits, refused float images), raw
// buffers, and the pixel hash.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>

#include "support/image_fixtures.h"
#include "image_codec/image_codec.h"

namespace tova::image {
namespace {

using namespace fixtures;

// Sizes the buffer to exactly w × h × bytes per pixel, so an image from here passes the encoder's
// length check until a test changes it. The float types get the same byte pattern, which means
// nothing as numbers; that is enough for the refusal tests.
Image make_image(std::uint32_t w, std::uint32_t h, ColorType color) {
  Image image{w, h, color, {}};
  image.data.resize(std::size_t{w} * h * bytes_per_pixel(color));
  // The cast keeps the low eight bits: i = 9 gives 264, stored as 8. As 29 is odd, 256 bytes pass
  // before the pattern repeats, so swapped channels or shifted rows show up in a comparison.
  for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return image;
}

// The integer types that must survive a round trip. Rgb32F and Rgba32F are left out because the
// encoder refuses them, which RefusalsAndOutputLimit checks.
constexpr ColorType kWritable[] = {ColorType::L8,  ColorType::La8,  ColorType::Rgb8,  ColorType::Rgba8,
                                   ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16};

TEST(EncodePng, RoundTripsEveryWritableColourTypeWithOnlyCriticalChunks) {
  for (const ColorType color : kWritable) {
    SCOPED_TRACE(static_cast<int>(color));
    const Image image = make_image(7, 5, color);
    const auto png = encode_png(image);
    // ASSERT leaves the test here on failure, before *png is dereferenced. The streamed error text
    // is evaluated only when the check fails, so error() is not called on a good result.
    ASSERT_TRUE(png.ok()) << png.error().text;
    const auto back = decode(*png, Format::Png);
    ASSERT_TRUE(back.ok()) << back.error().text;
    // Without this check a decoder could return another layout of the same size. For 16-bit types
    // the data comparison cannot reveal a wrong byte order in the file, since two matching
    // mistakes cancel out; the next test covers that.
    EXPECT_EQ(back->color, color);
    EXPECT_EQ(back->width, 7u);
    EXPECT_EQ(back->data, image.data);
    // IDAT may occur more than once, so the types are checked one by one and not against a fixed
    // list. The two checks after the loop pin the order at both ends.
    for (const auto& type : png_chunk_types(*png)) {
      EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    }
    EXPECT_EQ(png_chunk_types(*png).front(), "IHDR");
    EXPECT_EQ(png_chunk_types(*png).back(), "IEND");
  }
}

TEST(EncodePng, SixteenBitSamplesAreWrittenBigEndian) {
  Image image{1, 1, ColorType::L16, {}};
  // The two bytes differ, so their order is visible. On a little-endian host the buffer holds 02
  // 01, and finding 01 02 in the file proves that the encoder swapped them.
  const std::uint16_t value = 0x0102;
  image.data.resize(2);
  std::memcpy(image.data.data(), &value, 2);
  // Level 0 stores the filtered row as it is, so the sample bytes appear in the file.
  const auto png = encode_png(image, PngOptions{.zlib_level = 0});
  // With a single pixel there is no left or upper neighbour, so whichever PNG filter the encoder
  // picks leaves the sample bytes unchanged.
  ASSERT_TRUE(png.ok());
  const Bytes big = {0x01, 0x02};
  // The search starts after the 8-byte signature and the 25-byte IHDR chunk (4 length, 4 type, 13
  // data, 4 CRC), so header fields cannot produce a match.
  EXPECT_NE(std::search(png->begin() + 33, png->end(), big.begin(), big.end()), png->end());
  EXPECT_EQ(samples16(*decode(*png, Format::Png)), std::vector<std::uint16_t>{0x0102});
}

TEST(EncodePng, SamePixelsGiveTheSameBytes) {
  const Image image = make_image(64, 48, ColorType::Rgba8);
  const auto first = encode_png(image);
  // The copy owns a separate buffer, so output that depended on an address or on leftover memory
  // could differ here.
  const Image copy = image;  // another allocation
  const auto second = encode_png(copy);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);

  // Metadata of the source never reaches the output: a PNG with eXIf re-encodes like one without.
  const PngSpec spec{.width = 3, .height = 2, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = Bytes(18, 77)};
  const auto plain = encode_png(*decode(make_png(spec), Format::Png));
  // Orientation 6 would turn the 3 × 2 image into 2 × 3 if decoding applied it. Equal files
  // therefore show both that the tag is dropped and that the pixels are not turned.
  const auto tagged = encode_png(*decode(make_png_with_exif(spec, exif_block(6, false, false)), Format::Png));
  ASSERT_TRUE(plain.ok() && tagged.ok());
  EXPECT_EQ(*plain, *tagged);
}

TEST(EncodePng, RefusalsAndOutputLimit) {
  for (const ColorType color : {ColorType::Rgb32F, ColorType::Rgba32F}) {
    // The buffer has the right length for the float type, so the refusal can only concern the
    // colour type.
    const auto png = encode_png(make_image(2, 2, color));
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(png.error().text, std::string("The encoder or decoder for Png does not support the color type `") +
                                    (color == ColorType::Rgb32F ? "Rgb32F" : "Rgba32F") + "`");
  }

  Image broken = make_image(2, 2, ColorType::Rgb8);
  // 2 × 2 Rgb8 needs 12 bytes; with 11 the encoder must report a parameter error and not read past
  // the end.
  broken.data.pop_back();
  EXPECT_EQ(encode_png(broken).error().kind, ErrorKind::Parameter);

  const Image image = make_image(32, 32, ColorType::Rgb8);
  const auto full = encode_png(image);
  ASSERT_TRUE(full.ok());
  // The limit is inclusive: a file of exactly max_output bytes passes and one byte less fails. The
  // size is measured first because compressed length can differ between zlib builds.
  const auto exact = encode_png(image, PngOptions{.max_output = full->size()});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, *full);
  const auto over = encode_png(image, PngOptions{.max_output = full->size() - 1});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::Limits);
  // Going over the limit has to reach the user as the system-limit paste error, so the mapping is
  // checked on the real error and not on a constructed one.
  EXPECT_EQ(pasted_image_error(over.error()), kPasteImageSystemLimit);
}

TEST(ImageFromRawBuffer, LengthCheckAndSameOutputAsTheEncoder) {
  const Image image = make_image(2, 2, ColorType::Rgb8);
  // The buffer is 2 × 2 × 3 = 12 bytes. Equality with encode_png means raw buffers need no
  // separate tests of the PNG they produce.
  const auto png = image_from_raw_buffer(image.data, 2, 2, ColorType::Rgb8);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(*png, *encode_png(image));

  const Bytes short_buffer(11, 0);
  const auto wrong = image_from_raw_buffer(short_buffer, 2, 2, ColorType::Rgb8);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Parameter);
  EXPECT_EQ(wrong.error().text, "Invalid buffer length: expected 12 got 11 for 2x2 image");
  // One Rgba16 pixel takes 4 × 2 = 8 bytes. Here the buffer is too long, while the case above is
  // too short, so the check must be for equality and not for a minimum.
  EXPECT_EQ(image_from_raw_buffer(Bytes(17, 0), 1, 1, ColorType::Rgba16).error().text,
            "Invalid buffer length: expected 8 got 17 for 1x1 image");

  // 12 bytes is the correct length for one Rgb32F pixel (3 × 4), so the length check passes and
  // the colour type decides.
  const auto f = image_from_raw_buffer(Bytes(12, 0), 1, 1, ColorType::Rgb32F);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text, "The encoder or decoder for Png does not support the color type `Rgb32F`");

  // 16-bit samples are taken native-endian.
  std::vector<std::uint16_t> wide = {0x1234, 0xabcd};
  Bytes raw(4);
  // Copies the words in host order, as a caller would pass them. The encoder turns them big-endian
  // for the file and decode turns them back, so the values match on any host.
  std::memcpy(raw.data(), wide.data(), 4);
  const auto la = image_from_raw_buffer(raw, 1, 1, ColorType::La16);
  ASSERT_TRUE(la.ok());
  EXPECT_EQ(samples16(*decode(*la, Format::Png)), wide);
}

// ---- Pixel hash ------------------------------------------------------------------------------

TEST(PixelHash, KnownBytesAndConversions) {
  // SHA-256 of "imagepixels" 00, 02 00 00 00, 01 00 00 00, 01 02 03 04 05 06 07 08.
  const Image two{2, 1, ColorType::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Comparing with a literal, not with a second computed hash, makes a change of prefix, field
  // order or integer byte order fail the test.
  EXPECT_EQ(pixel_hash_of(two), "4243dd6c7071d94ec562aa5671aaa7ff18820258398fa87b5721a99bc5de9ae1");
  // ... "imagepixels" 00, 01 00 00 00, 01 00 00 00, 09 09 09 ff: one grey pixel 9.
  const std::string grey9 = "0e66dc71c07f42bec282ef476cc7c450977b58b920a8f4d0ffae487184bc888f";
  // Grey is spread over R, G and B, and a missing alpha becomes 255. All three layouts therefore
  // turn into 09 09 09 ff before hashing and share one digest.
  EXPECT_EQ(pixel_hash_of(Image{1, 1, ColorType::L8, {9}}), grey9);
  EXPECT_EQ(pixel_hash_of(Image{1, 1, ColorType::Rgb8, {9, 9, 9}}), grey9);
  EXPECT_EQ(pixel_hash_of(Image{1, 1, ColorType::La8, {9, 255}}), grey9);

  // 16-bit → (v + 128) / 257; float clamped to [0, 1] and rounded.
  Image wide{5, 1, ColorType::L16, {}};
  // Values on both sides of a rounding step: (128 + 128) / 257 = 0 but (129 + 128) / 257 = 1, and
  // 65406 gives 65534 / 257 = 254. For 65535 the sum is 65663, which no longer fits 16 bits, so it
  // must be formed in a wider type.
  const std::uint16_t values[] = {128, 129, 32896, 65406, 65535};
  wide.data.resize(10);
  std::memcpy(wide.data.data(), values, 10);
  const Image narrow = to_rgba8(wide);
  EXPECT_EQ(narrow.data, (Bytes{0, 0, 0, 255, 1, 1, 1, 255, 128, 128, 128, 255, 254, 254, 254, 255, 255, 255, 255, 255}));
  Image floats{1, 1, ColorType::Rgba32F, {}};
  // -1 clamps to 0 and 2 clamps to 1, giving 0 and 255. 0.5 × 255 = 127.5 rounds up to 128, and
  // alpha follows the same rule: 0.2 × 255 = 51.
  const float f[] = {-1.0f, 0.5f, 2.0f, 0.2f};
  floats.data.resize(16);
  std::memcpy(floats.data.data(), f, 16);
  EXPECT_EQ(to_rgba8(floats).data, (Bytes{0, 128, 255, 51}));
}

TEST(PixelHash, SamePixelsInAnyFileGiveTheSameHash) {
  const Bytes rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  const Bytes png = make_png({.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = rgb});
  const Bytes bmp = make_bmp(2, 2, 24, rgb);
  const auto from_png = pixel_hash(png);
  ASSERT_TRUE(from_png.has_value());
  // Equal hashes need both decoders to deliver the same top-down RGB pixels, whatever row and
  // channel order the container uses.
  EXPECT_EQ(pixel_hash(bmp), from_png);
  EXPECT_EQ(*from_png, pixel_hash_of(Image{2, 2, ColorType::Rgb8, rgb}));

  // A palette with tRNS hashes like the RGBA it expands to; orientation is not applied.
  const Bytes indexed = make_png({.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8,
                                  .palette = {1, 2, 3, 4, 5, 6}, .trns = {9}, .rows = {0, 1}});
  // tRNS has one entry, so index 0 gets alpha 9 and index 1, which has none, gets 255.
  EXPECT_EQ(pixel_hash(indexed), pixel_hash_of(Image{2, 1, ColorType::Rgba8, {1, 2, 3, 9, 4, 5, 6, 255}}));
  const PngSpec spec{.width = 2, .height = 2, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = rgb};
  // Orientation 6 keeps a 2 × 2 image the same size but moves its pixels, so an applied tag would
  // change the hash.
  EXPECT_EQ(pixel_hash(make_png_with_exif(spec, exif_block(6, true, false))), from_png);
}

TEST(PixelHash, SizeGates) {
  EXPECT_FALSE(pixel_hash({}).has_value());
  EXPECT_FALSE(pixel_hash(bytes_of("not an image")).has_value());
  EXPECT_FALSE(pixel_hash(bytes_of("qoif\0\0\0\1\0\0\0\1\4\0")).has_value());

  // A header declaring width × height × 4 above 134,217,728 bytes, or a side above 16,384, is
  // refused before decoding: the data after it does not matter.
  const auto declared = [](std::uint32_t w, std::uint32_t h) {
    Bytes png = make_png({.width = 1, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = {0}});
    for (int i = 0; i < 4; ++i) {
      // IHDR data starts at offset 16, after the signature, length and type. Width fills bytes 16
      // to 19 and height 20 to 23, both big-endian.
      png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
      png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored
    // at 29. Without a new one the file could be refused for its checksum and not for its size.
    const std::uint32_t crc = crc32(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
  };
  // One past the side limit, although the pixels would take just 65,540 bytes.
  EXPECT_FALSE(pixel_hash(declared(16385, 1)).has_value());
  // Both sides are within the limit, but 16384 × 2049 × 4 = 134,283,264 bytes. A height of 2048
  // would land exactly on the byte limit.
  EXPECT_FALSE(pixel_hash(declared(16384, 2049)).has_value());

  // More than 64 MiB of input is not hashed even when it starts with a valid image.
  Bytes big = make_png({.width = 1, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = {0}});
  // Shows that the small image hashes by itself, so the refusal after the resize comes from the
  // length alone.
  ASSERT_TRUE(pixel_hash(big).has_value());
  big.resize(67'108'865);
  EXPECT_FALSE(pixel_hash(big).has_value());
  // Exactly 64 MiB is still accepted. The zero bytes that resize put after IEND must not stop the
  // image from decoding.
  big.resize(67'108'864);
  EXPECT_TRUE(pixel_hash(big).has_value());
}

}  // namespace
}  // namespace tova::image
