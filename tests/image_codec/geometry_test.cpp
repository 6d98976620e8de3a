// Orientation (reading the tag from each container, the eight transforms), fitting and resizing.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>

#include "support/image_fixtures.h"
#include "image_codec/image_codec.h"
#include "support/scratch.h"

namespace tova::image {
namespace {

using namespace fixtures;

TEST(Orientation, EightTransformsOfALabelledImage) {
  // 3 × 2 image, one grey sample per pixel:  1 2 3
  //                                          4 5 6
  const Image source{3, 2, ColorType::L8, {1, 2, 3, 4, 5, 6}};
  // Expected size and pixels for one tag value. Orientations 5 to 8 swap width and height.
  struct Case {
    std::uint16_t orientation;
    std::uint32_t w, h;
    Bytes pixels;
  };
  // For orientation 6 the left column, read upwards, becomes the first row: 4 1, then 5 2, then 6
  // 3. The tags 0 and 9 lie outside 1 to 8 and must leave the image as it is.
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}},  {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},  {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},  {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const Image out = apply_orientation(source, c.orientation);
    EXPECT_EQ(out.width, c.w) << c.orientation;
    EXPECT_EQ(out.height, c.h) << c.orientation;
    EXPECT_EQ(out.data, c.pixels) << c.orientation;
  }
  // Multi-byte pixels move whole.
  const Image rgb{2, 1, ColorType::Rgb16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  // A pixel is 6 bytes here. Orientation 6 turns the row of two into a column with the left pixel
  // on top, so the byte order stays. Orientation 2 swaps the two 6-byte groups without reversing
  // the bytes inside them.
  EXPECT_EQ(apply_orientation(rgb, 6).data, rgb.data);
  EXPECT_EQ(apply_orientation(rgb, 2).data, (Bytes{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));
}

TEST(Orientation, JpegExifQuarterTurnMakesAWideImageTall) {
  Bytes rgb;
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {90, 90, 90});
  const Bytes plain = make_jpeg(16, 8, 3, rgb);
  EXPECT_EQ(read_orientation(plain, Format::Jpeg), 1);
  // EXIF data may be stored in either byte order, and the tag must read as 6 in both.
  for (const bool big_endian : {false, true}) {
    const Bytes jpeg = insert_app1(plain, exif_block(6, big_endian));
    ASSERT_EQ(read_orientation(jpeg, Format::Jpeg), 6);
    auto image = decode(jpeg, Format::Jpeg);
    ASSERT_TRUE(image.ok()) << image.error().text;
    // Moving out of image is fine because the orientation is read from the file bytes, so the
    // order in which the two arguments are evaluated does not matter.
    const Image upright = apply_orientation(std::move(image).value(), read_orientation(jpeg, Format::Jpeg));
    EXPECT_EQ(upright.width, 8u);
    EXPECT_EQ(upright.height, 16u);
  }
  // Out-of-range values and damaged blocks read as 1, at every cut of the file.
  EXPECT_EQ(read_orientation(insert_app1(plain, exif_block(9, false)), Format::Jpeg), 1);
  const Bytes tagged = insert_app1(plain, exif_block(8, true));
  // A prefix either lacks some part of the tag and reads as 1, or already holds it and reads as 8.
  // Any other value would mean that a partial block was interpreted.
  for (std::size_t n = 0; n < 80; ++n) {
    const auto o = read_orientation(Bytes(tagged.begin(), tagged.begin() + n), Format::Jpeg);
    EXPECT_TRUE(o == 1 || o == 8) << n;
  }
}

TEST(Orientation, PngTiffAndWebPCarryItToo) {
  const PngSpec spec{.width = 2, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8, .rows = {1, 2}};
  EXPECT_EQ(read_orientation(make_png(spec), Format::Png), 1);
  EXPECT_EQ(read_orientation(make_png_with_exif(spec, exif_block(3, false, false)), Format::Png), 3);

  tova::testing::ScratchDir dir;
  // Not const, because the same description is written a second time with another orientation.
  TiffSpec tiff{.width = 2, .height = 1, .samples = 1, .bits = 8, .photometric = PHOTOMETRIC_MINISBLACK, .orientation = 5,
                .samples_data = {1, 2}};
  const Bytes tagged_tiff = make_tiff(tiff, dir.path());
  EXPECT_EQ(read_orientation(tagged_tiff, Format::Tiff), 5);
  // The stored rows come back as stored: the tag is applied by apply_orientation only.
  EXPECT_EQ(decode(tagged_tiff, Format::Tiff)->data, (Bytes{1, 2}));
  // TIFF orientations start at 1, so a stored 0 is out of range and reads as the default.
  tiff.orientation = 0;
  EXPECT_EQ(read_orientation(make_tiff(tiff, dir.path()), Format::Tiff), 1);

  const Bytes rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  const Bytes simple = make_webp_lossless(2, 1, rgba);
  EXPECT_EQ(read_orientation(simple, Format::WebP), 1);
  const Bytes extended = webp_with_exif(simple, 2, 1, exif_block(7, true, false));
  EXPECT_EQ(read_orientation(extended, Format::WebP), 7);
  const auto decoded = decode(extended, Format::WebP);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  // Both source pixels are opaque, and the decoded image has three bytes per pixel: no alpha
  // channel comes back.
  EXPECT_EQ(decoded->data, (Bytes{1, 2, 3, 4, 5, 6}));

  // Formats without a tag.
  EXPECT_EQ(read_orientation(make_bmp(1, 1, 24, {1, 2, 3}), Format::Bmp), 1);
}

TEST(FitWithin, RatiosRoundHalfAwayFromZeroAndNeverZero) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, out_w, out_h;
  };
  // One ratio serves both sides: 4000 × 3000 into 144 × 144 uses 0.036 and gives 144 × 108. Small
  // images are enlarged, as 100 × 50 becomes 144 × 72. For 1 × 1000 the width would be 0.144,
  // which is raised to 1.
  const Case cases[] = {
      {4000, 3000, 144, 144, 144, 108}, {100, 50, 144, 144, 144, 72}, {1, 1000, 144, 144, 1, 144},
      {72, 36, 144, 144, 144, 72},      {1000, 1, 144, 144, 144, 1},  {145, 145, 144, 144, 144, 144},
      {100, 5, 50, 50, 50, 3},          // 2.5 rounds up
      {1, 1, 144, 144, 144, 144},       {3000, 4000, 144, 144, 108, 144},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.max_w, c.max_h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

// Repeats one pixel over the whole image. T must match the sample size of the colour type and the
// list must hold one value per channel, since neither is checked. Samples are appended as raw
// object bytes and so stay in host order.
template <typename T>
Image uniform(std::uint32_t w, std::uint32_t h, ColorType color, std::initializer_list<T> pixel) {
  Image image{w, h, color, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    for (T v : pixel) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      image.data.insert(image.data.end(), p, p + sizeof(T));
    }
  }
  return image;
}

TEST(ResizeBox, OutputSizeAndUniformColourStaysUniform) {
  // 37 and 23 are not multiples of the smaller targets 10 and 6, so source boxes split pixels.
  // Together the targets cover shrinking, enlarging to 144 × 90 and reduction to a single pixel.
  const Image sources[] = {
      uniform<std::uint8_t>(37, 23, ColorType::Rgba8, {200, 100, 50, 180}),
      uniform<std::uint8_t>(37, 23, ColorType::La8, {77, 255}),
      uniform<std::uint8_t>(37, 23, ColorType::Rgb8, {1, 2, 250}),
      uniform<std::uint16_t>(37, 23, ColorType::L16, {54321}),
      uniform<std::uint16_t>(37, 23, ColorType::Rgba16, {1000, 20000, 65535, 65535}),
      uniform<float>(37, 23, ColorType::Rgb32F, {0.25f, 1.5f, 0.0f}),
  };
  for (const Image& source : sources) {
    for (const auto& [w, h] : {std::pair{10u, 6u}, std::pair{144u, 90u}, std::pair{1u, 1u}}) {
      const Image out = resize_box(source, w, h);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      ASSERT_EQ(out.color, source.color);
      const std::size_t px = bytes_per_pixel(source.color);
      ASSERT_EQ(out.data.size(), std::size_t{w} * h * px);
      const bool is_float = source.color == ColorType::Rgb32F;
      // Steps by whole pixels, so edges and corners are checked as well as the interior.
      for (std::size_t i = 0; i < out.data.size(); i += px) {
        if (is_float) {
          // Float weights need not sum to exactly one.
          float got[3], want[3];
          // The pixels live in a byte vector, so memcpy is the well-defined way to read them as
          // floats; 12 bytes are three of them.
          std::memcpy(got, out.data.data() + i, 12);
          std::memcpy(want, source.data.data(), 12);
          for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 1e-5) << w << "x" << h << ", pixel " << i / px;
        } else {
          // Integer formats must match exactly. Rounding may not shift a sample even by one,
          // including the colours of the pixel whose alpha is 180.
          ASSERT_EQ(0, std::memcmp(out.data.data() + i, source.data.data(), px))
              << "colour type " << static_cast<int>(source.color) << " at " << w << "x" << h << ", pixel " << i / px;
        }
      }
    }
  }
}

TEST(ResizeBox, AveragesNeighbours) {
  // Two columns, black and white, halved: grey.
  const Image image{2, 1, ColorType::L8, {0, 254}};
  const Image out = resize_box(image, 1, 1);
  // The mean of 0 and 254 is 127; the tolerance of 1 leaves room for rounding in the weights.
  EXPECT_NEAR(out.data[0], 127, 1);
}

}  // namespace
}  // namespace tova::image
