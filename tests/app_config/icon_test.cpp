/*
 * Pins the two forms of the application icon. The raw RGBA image is checked by its size and a few
 * sampled pixels, the PNG only by its header fields, without decoding it.
 */
#include "app_config/icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace tova {
namespace {

// Rows run from the top with 4 bytes per pixel, so (40, 256) starts at (256 * 512 + 40) * 4 =
// 524448. Nothing checks the range: x and y must lie inside the image.
std::array<std::uint8_t, 4> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.pixel_width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(ApplicationIcon, IsA512SquareWithTransparentCornersAndTheThreeColours) {
  const Image& icon = application_icon();
  ASSERT_EQ(icon.pixel_width, 512u);
  ASSERT_EQ(icon.pixel_height, 512u);
  ASSERT_EQ(icon.pixels.size(), 1'048'576u);
  // Referenced in place: every call sees the same bytes.
  EXPECT_EQ(application_icon().pixels.data(), icon.pixels.data());

  for (auto [x, y] : std::array<std::pair<std::uint32_t, std::uint32_t>, 4>{{{0, 0}, {511, 0}, {0, 511}, {511, 511}}}) {
    EXPECT_EQ(pixel(icon, x, y)[3], 0) << x << "," << y;
  }
  using Rgba = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(icon, 256, 256), (Rgba{227, 171, 44, 255}));  // amber at the centre
  EXPECT_EQ(pixel(icon, 40, 256), (Rgba{29, 49, 33, 255}));      // dark green ground
  EXPECT_EQ(pixel(icon, 150, 256), (Rgba{244, 245, 240, 255}));  // off-white ring
}

TEST(ApplicationIcon, PngIsTheTraysSmallerDrawing) {
  const auto png = application_icon_png();
  // The signature (8 bytes) and the whole IHDR chunk (4 + 4 + 13 + 4) make 33 bytes, so the reads
  // below stay in bounds.
  ASSERT_GT(png.size(), 33u);
  // The literal contains null bytes, hence memcmp with an explicit 16: signature, chunk length 13,
  // chunk type.
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), 0);
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
  };
  EXPECT_EQ(be32(16), 128u);
  EXPECT_EQ(be32(20), 128u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
}  // namespace tova
