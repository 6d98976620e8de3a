// The image checks of synced changes: formats, the byte, side, pixel and decoded-size limits in
// the order they are tested, the payload's digest and base64, and the PNG snapshot.
#include <gtest/gtest.h>
#include <png.h>

#include <random>

#include "core/base64.h"
#include "core/crypto.h"
#include "image_codec/image_codec.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/model/images.h"
#include "support/container_fixtures.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using image::Format;
using namespace image::fixtures;

// Another kind of error gets a prefix, so it cannot pass for an expected message and the output
// still shows what it was.
std::string message_of(const StorageError& error) {
  const auto* invalid = error.as<StorageError::InvalidData>();
  return invalid ? invalid->message : "not invalid data: " + error.display();
}

// The row data is 5 * 4 pixels * 3 RGB bytes = 60 bytes. Width and height differ, so a decoder
// that swapped them would be noticed.
Bytes small_png() {
  return make_png(PngSpec{.width = 5, .height = 4, .color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .rows = Bytes(60, 120)});
}

SyncImage image_of(const Bytes& bytes) { return make_sync_image(bytes); }

TEST(DecodeSyncImageBytes, FormatsAndLimitsInTheirOrder) {
  testing::ScratchDir scratch;
  const Bytes png = small_png();
  // A PNG ends with the 12-byte IEND chunk, so dropping 20 bytes also takes 8 bytes of the chunk
  // before it.
  Bytes cut_png(png.begin(), png.end() - 20);  // header intact, image data cut
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // empty: decodes
  };
  // The rows follow the order of the checks, and a row's message shows how far its bytes got. The
  // AVIF row holds little more than a file-type box, yet it is refused for its format, so the
  // format is judged before the header. Its length is passed explicitly because the string starts
  // with NUL bytes. 32,768 * 2,049 is 67,141,632 pixels, over 67,108,864; 8,192 * 4,097 * 8 is
  // 268,500,992 bytes, over 268,435,456. Empty input shares the text of the 24 MiB limit.
  const Case cases[] = {
      {"empty", {}, "同步图片超过 24 MiB 限制"},
      {"random bytes", bytes_of("not an image at all"), "同步图片格式无法识别"},
      {"gif", make_gif(GifSpec{.palette = {0, 0, 0, 255, 255, 255}, .indices = {1}}), "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"webp", make_webp_lossless(2, 2, Bytes(16, 1)), "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"avif", bytes_of(std::string_view("\0\0\0\x1c" "ftypavif\0\0\0\0", 16)), "同步图片仅支持 PNG、JPEG、BMP 和 TIFF"},
      {"png signature and garbage", bytes_of("\x89PNG\r\n\x1a\ngarbage garbage garbage"), "同步图片头无效或尺寸过大"},
      {"a side over 32,768 in the header", png_header_only(32'769, 1, PNG_COLOR_TYPE_GRAY, 8), "同步图片头无效或尺寸过大"},
      // Sides in range, but one row past 2^26 pixels: refused before any pixel buffer exists.
      {"32,768 x 2,049", png_header_only(32'768, 2'049, PNG_COLOR_TYPE_GRAY, 8), "同步图片解码尺寸超过支持范围"},
      // Under 2^26 pixels, but 8 bytes each pass 256 MiB.
      {"16-bit RGBA over 256 MiB", png_header_only(8'192, 4'097, PNG_COLOR_TYPE_RGB_ALPHA, 16), "同步图片解码尺寸超过支持范围"},
      // Exactly 2^26 pixels pass the size tests; the pixels themselves are not there.
      {"32,768 x 2,048 header only", png_header_only(32'768, 2'048, PNG_COLOR_TYPE_GRAY, 8), "同步图片无法完整解码"},
      {"cut png", cut_png, "同步图片无法完整解码"},
      {"png", png, ""},
      {"jpeg", make_jpeg(6, 2, 3, Bytes(36, 80)), ""},
      {"bmp", make_bmp(3, 3, 24, Bytes(27, 5)), ""},
      {"tiff", make_tiff(TiffSpec{.width = 2, .height = 3, .samples_data = Bytes(6, 7)}, scratch.path()), ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sync_image_bytes(c.bytes);
    if (c.message.empty()) {
      // ASSERT leaves the whole test, so decoded is not dereferenced after a failure, but the
      // remaining rows are then skipped.
      ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().display();
      EXPECT_FALSE(decoded->pixels.data.empty()) << c.name;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(message_of(decoded.error()), c.message) << c.name;
      // Pins the full text as well: display() puts the data-format prefix in front of the bare
      // message.
      EXPECT_EQ(decoded.error().display(), "数据格式错误：" + c.message) << c.name;
    }
  }
  // The table checks only that pixels exist. Here the unequal sides, 2 by 3, also show that width
  // and height are not swapped.
  const auto tiff = decode_sync_image_bytes(make_tiff(TiffSpec{.width = 2, .height = 3, .samples_data = Bytes(6, 7)}, scratch.path()));
  ASSERT_TRUE(tiff.ok());
  EXPECT_EQ(tiff->format, Format::Tiff);
  EXPECT_EQ(tiff->width, 2u);
  EXPECT_EQ(tiff->height, 3u);
}

TEST(DecodeSyncImageBytes, TwentyFourMiBIsTheLastAcceptedSize) {
  // Bytes after IEND are never read, so a small image padded out measures the byte limit alone.
  Bytes padded = small_png();
  // The constant itself must be accepted; the single byte pushed further down is what tips the
  // input over.
  padded.resize(kMaxSyncImageBytes, 0);
  const auto at_limit = decode_sync_image_bytes(padded);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().display();
  EXPECT_EQ(at_limit->width, 5u);
  padded.push_back(0);
  EXPECT_EQ(message_of(decode_sync_image_bytes(padded).error()), "同步图片超过 24 MiB 限制");
}

TEST(DecodeSyncImageBytes, TheLargestImageDecodesCompletely) {
  // 32,768 x 2,048 RGBA: exactly 2^26 pixels and 256 MiB of pixels.
  Bytes png;
  {
    // All-zero pixels compress far below the file limit. The enclosing block frees this 256 MiB
    // buffer before decoding allocates another of the same size.
    const image::Image big{32'768, 2'048, image::ColorType::Rgba8, Bytes(std::size_t{32'768} * 2'048 * 4, 0)};
    png = image::encode_png(big).value();
  }
  // If the file were over the byte limit, the decode below would fail for that reason and say
  // nothing about the pixel limits.
  ASSERT_LE(png.size(), kMaxSyncImageBytes);
  const auto decoded = decode_sync_image_bytes(png);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->width, 32'768u);
  EXPECT_EQ(decoded->height, 2'048u);
  EXPECT_EQ(decoded->pixels.data.size(), kMaxSyncImageDecodedBytes);
}

TEST(DecodeSyncImagePayload, DigestEncodingAndMatch) {
  const Bytes png = small_png();
  const SyncImage good = image_of(png);
  std::string upper = good.sha256;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unpadded = good.data;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // If the PNG's length were a multiple of three, its base64 would have no "=" to strip and the
  // unpadded case would test a good payload. A change to small_png() can trigger this.
  ASSERT_NE(unpadded, good.data) << "the fixture's base64 needs padding for this case";
  const Bytes other = make_bmp(1, 1, 24, Bytes(3, 1));
  // Its digest in the table is the right one, so the payload passes the digest and base64 checks
  // and is refused by the image check alone.
  const std::string text_of_random = base64::encode(std::string_view("plain words, no image"));

  struct Case {
    const char* name;
    SyncImage image;
    std::string message;
  };
  // Digest form and data length come first, then base64, then the hash, then the image itself.
  // "-_-_" has a valid length and a digest that does not belong to it, yet the encoding error is
  // reported, so decoding precedes hashing. The length limit matches the byte limit: 24 MiB is
  // 25,165,824 bytes, and 25,165,824 / 3 * 4 = 33,554,432 characters.
  const Case cases[] = {
      {"upper-case digest", {upper, good.data}, "同步图片摘要或大小无效"},
      {"short digest", {good.sha256.substr(1), good.data}, "同步图片摘要或大小无效"},
      {"data over 33,554,432 characters", {good.sha256, std::string(kMaxSyncImageDataChars + 1, 'A')}, "同步图片摘要或大小无效"},
      {"unpadded base64", {good.sha256, unpadded}, "同步图片编码无效"},
      {"url-safe alphabet", {good.sha256, "-_-_"}, "同步图片编码无效"},
      {"digest of other bytes", {image_of(other).sha256, good.data}, "同步图片 SHA-256 不匹配"},
      {"matching digest, no image", {sha256_hex_of("plain words, no image"), text_of_random}, "同步图片格式无法识别"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sync_image_payload(c.image);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(message_of(decoded.error()), c.message) << c.name;
  }

  const auto decoded = decode_sync_image_payload(good);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->height, 4u);
  EXPECT_EQ(decoded->format, Format::Png);
  // The payload comes back byte for byte, not re-encoded.
  EXPECT_EQ(sync_image_payload_bytes(good).value(), png);
}

TEST(EncodePngSnapshot, LosslessWithProfileAndOrientation) {
  // 16-bit samples whose two bytes differ, so a little-endian write would read back swapped.
  image::Image wide{3, 2, image::ColorType::Rgba16, {}};
  const std::vector<std::uint16_t> samples = {0x0102, 0xA0B0, 0xFFFE, 0x1234, 0x00FF, 0x8001, 0x7F80, 0x0001,
                                              0x4321, 0xBEEF, 0xCAFE, 0x0F0F, 0x1111, 0x2222, 0x3333, 0x4444,
                                              0x5555, 0x6666, 0x7777, 0x8888, 0x9999, 0xAAAA, 0xBBBB, 0xCCCC};
  // 3 * 2 pixels with four samples each are 24 samples, or 48 bytes. The buffer must have that
  // size before memcpy writes into it; the copy keeps the machine's own byte order.
  wide.data.resize(samples.size() * 2);
  std::memcpy(wide.data.data(), samples.data(), wide.data.size());
  const Bytes icc = minimal_icc_profile();
  const Bytes exif = exif_block(6, false, false);
  const auto png = encode_png_snapshot(wide, icc, exif);
  ASSERT_TRUE(png.ok()) << png.error().display();
  // Offset 24 is the 8-byte signature, the 4-byte chunk length, the 4-byte type, then width and
  // height at 4 bytes each.
  EXPECT_EQ((*png)[24], 16) << "bit depth in IHDR";
  const auto back = image::decode(*png, Format::Png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->color, image::ColorType::Rgba16);
  EXPECT_EQ(samples16(*back), samples);
  EXPECT_EQ(image::read_orientation(*png, Format::Png), 6);
  const auto types = png_chunk_types(*png);
  EXPECT_NE(std::find(types.begin(), types.end(), "iCCP"), types.end());
  // The snapshot is something the sync checks take.
  EXPECT_TRUE(decode_sync_image_bytes(*png).ok());

  // With neither profile nor EXIF the chunk list must be exactly these three, so no metadata chunk
  // is added unasked.
  const auto bare = encode_png_snapshot(image::Image{2, 1, image::ColorType::L8, Bytes{1, 2}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(png_chunk_types(*bare), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(EncodePngSnapshot, RefusalsAndTheTwentyFourMiBCap) {
  const image::Image floats{2, 2, image::ColorType::Rgb32F, Bytes(2 * 2 * 12, 0)};
  EXPECT_EQ(message_of(encode_png_snapshot(floats, std::nullopt, std::nullopt).error()), "无法准备兼容的 PNG 图片传输快照");
  const image::Image rgb{2, 2, image::ColorType::Rgb8, Bytes(12, 3)};
  // A profile that cannot be used makes the snapshot fail; it is not silently dropped.
  const Bytes broken_profile(64, 0x11);
  EXPECT_EQ(message_of(encode_png_snapshot(rgb, broken_profile, std::nullopt).error()), "无法准备兼容的 PNG 图片传输快照");

  // Noise does not compress: 2,600 x 2,600 RGBA is about 26 MiB as PNG.
  image::Image noise{2'600, 2'600, image::ColorType::Rgba8, Bytes(std::size_t{2'600} * 2'600 * 4)};
  // The fixed seed gives the same noise on each run, so the encoded size does not vary.
  std::mt19937 random(7);
  for (auto& b : noise.data) b = static_cast<std::uint8_t>(random());
  const auto over = encode_png_snapshot(noise, std::nullopt, std::nullopt);
  ASSERT_FALSE(over.ok());
  // Going over the cap has its own message, distinct from the general refusal above.
  EXPECT_EQ(message_of(over.error()), kSyncImageTooLargeForRecordText);
}

}  // namespace
}  // namespace tova::lan_sync
