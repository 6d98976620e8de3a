/*
 * Checks page preprocessing from the option flags to the finished gray PNG. Option tests fix the
 * accepted JSON, its error texts and the names built from the flags. Operation tests use small
 * images worked out by hand, and for the median and the adaptive threshold also compare random
 * images with slow reference versions written here. Page tests run the steps together and check
 * that denoising comes before thresholding. Gray images are one byte per pixel, row by row, and
 * random ones take fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "image_codec/image_codec.h"
#include "pdf_workspace/preprocess.h"

namespace tova::pdf_workspace {
namespace {

// Nothing here checks that levels holds width × height bytes; the caller must get that right.
image::Image preprocess_test_gray(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> levels) {
  return image::Image{width, height, image::ColorType::L8, std::move(levels)};
}

image::Image preprocess_test_uniform(std::uint32_t width, std::uint32_t height, std::uint8_t level) {
  return preprocess_test_gray(width, height, std::vector<std::uint8_t>(std::size_t{width} * height, level));
}

image::Image preprocess_test_random(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // The C++ standard fixes the output of mt19937 for a given seed, while distributions may differ
  // between libraries. Taking the low byte directly gives the same image everywhere.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> levels(std::size_t{width} * height);
  for (auto& v : levels) v = static_cast<std::uint8_t>(random() & 0xFF);
  return preprocess_test_gray(width, height, std::move(levels));
}

std::vector<std::uint8_t> preprocess_test_png(const image::Image& image) {
  auto png = image::encode_png(image);
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. After
  // a failure the caller carries on with an empty vector.
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : std::vector<std::uint8_t>{};
}

// ---------------------------------------------------------------------------------------------
// Options and the names they give

TEST(PdfPreprocessOptions, DecodesObjectAndArrayFormsAlike) {
  const PreprocessOptions expected{true, false, true, true, false};
  // The keys come in another order than the fields, so they must be matched by name, and the
  // unknown key `extra` must be skipped.
  auto object = json::decode_text<PreprocessOptions>(
      R"({"contrast":false,"denoise":true,"grayscale":true,"binarize":false,"adaptive_threshold":true,"extra":1})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(*object, expected);
  // Without keys the position decides: grayscale, binarize, adaptive_threshold, denoise, contrast.
  auto array = json::decode_text<PreprocessOptions>("[true,false,true,true,false]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, expected);
}

TEST(PdfPreprocessOptions, RefusesWhatTheArgumentsMayNotBe) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The decoder is strict: an absent flag gets no default, a repeated one is refused, and 1, null
  // or "true" do not pass for a boolean. An array needs exactly five elements.
  const Case cases[] = {
      {R"({"grayscale":true,"binarize":false,"adaptive_threshold":true,"contrast":false})", "missing field `denoise`"},
      {R"({"grayscale":true,"binarize":false,"adaptive_threshold":true,"denoise":true,"denoise":false,"contrast":false})",
       "duplicate field `denoise`"},
      {R"({"grayscale":true,"binarize":false,"adaptive_threshold":true,"denoise":true,"contrast":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"grayscale":null,"binarize":false,"adaptive_threshold":true,"denoise":true,"contrast":false})",
       "invalid type: null, expected a boolean"},
      {"[true,false,true,true]", "invalid length 4, expected struct PreprocessOptions with 5 elements"},
      {"[true,false,true,true,false,true]", "invalid length 6, expected fewer elements in array"},
      {"[true,false,\"true\",true,false]", "invalid type: string \"true\", expected a boolean"},
      {"\"g1-b0-a0-d0-c0\"", "invalid type: string \"g1-b0-a0-d0-c0\", expected struct PreprocessOptions"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<PreprocessOptions>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(PdfPreprocessOptions, NamesTheSlotAndTheVariant) {
  const PreprocessOptions mixed{true, false, true, true, false};
  EXPECT_EQ(preprocess_options_text(mixed), "g1-b0-a1-d1-c0");
  EXPECT_EQ(preprocess_variant_key(mixed), "grayscale=1;binarize=0;adaptive_threshold=1;denoise=1;contrast=0");
  // The page number is padded to at least five digits, so 3 becomes 00003, while the largest
  // 32-bit value below keeps all ten of its digits.
  EXPECT_EQ(preprocess_slot_file_name(3, mixed), "page-00003-g1-b0-a1-d1-c0.png");
  EXPECT_EQ(preprocess_slot_file_name(3, PreprocessOptions{}), "page-00003-g0-b0-a0-d0-c0.png");
  EXPECT_EQ(preprocess_slot_file_name(4294967295u, PreprocessOptions{false, false, false, false, true}),
            "page-4294967295-g0-b0-a0-d0-c1.png");
  // Both thresholds on give the adaptive pixels but an entry of their own.
  EXPECT_EQ(preprocess_variant_key({false, true, true, false, false}),
            "grayscale=0;binarize=1;adaptive_threshold=1;denoise=0;contrast=0");
  EXPECT_EQ(preprocess_variant_key({false, false, true, false, false}),
            "grayscale=0;binarize=0;adaptive_threshold=1;denoise=0;contrast=0");
  EXPECT_TRUE(preprocess_copies_page(PreprocessOptions{}));
  for (int i = 0; i < 5; ++i) {
    // A fresh object each round keeps the flags from adding up: at i = 2 adaptive_threshold alone
    // is set. Any single flag must rule out a plain copy.
    PreprocessOptions one;
    bool* flags[] = {&one.grayscale, &one.binarize, &one.adaptive_threshold, &one.denoise, &one.contrast};
    *flags[i] = true;
    EXPECT_FALSE(preprocess_copies_page(one)) << i;
  }
}

TEST(PdfPreprocessOptions, CacheInfoKeepsItsKeyOrder) {
  // Comparing compact text rather than decoded values makes the order of the keys part of the
  // check.
  EXPECT_EQ(json::to_compact(preprocess_cache_info_json({true, false, true, true, false}, 2550, 3300)),
            R"({"options":{"grayscale":true,"binarize":false,"adaptive_threshold":true,"denoise":true,)"
            R"("contrast":false},"width":2550,"height":3300})");
}

// ---------------------------------------------------------------------------------------------
// Image operations

TEST(PdfPreprocessGray, WeighsChannelsByBt709AndRoundsToNearest) {
  struct Pixel {
    std::uint8_t r, g, b, a;
    std::uint8_t gray;
  };
  // The expected levels follow 0.2126 R + 0.7152 G + 0.0722 B. The weights add up to 1, so equal
  // channels such as 128, 128, 128 keep their level.
  const Pixel pixels[] = {
      {255, 255, 255, 0, 255},  // alpha is dropped, not composited
      {0, 0, 0, 255, 0},
      {255, 0, 0, 255, 54},    // 54.213
      {0, 255, 0, 255, 182},   // 182.376
      {0, 0, 255, 255, 18},    // 18.411
      {0, 0, 7, 255, 1},       // 0.5054: rounded, not cut
      {0, 0, 6, 255, 0},       // 0.4332
      {3, 0, 0, 255, 1},       // 0.6378
      {128, 128, 128, 255, 128},
      {10, 200, 30, 255, 147},  // 2.126 + 143.04 + 2.166 = 147.332
  };
  image::Image rgba{static_cast<std::uint32_t>(std::size(pixels)), 1, image::ColorType::Rgba8, {}};
  for (const auto& p : pixels) rgba.data.insert(rgba.data.end(), {p.r, p.g, p.b, p.a});
  const image::Image gray = gray_bt709(rgba);
  ASSERT_EQ(gray.color, image::ColorType::L8);
  ASSERT_EQ(gray.data.size(), std::size(pixels));
  for (std::size_t i = 0; i < std::size(pixels); ++i) EXPECT_EQ(gray.data[i], pixels[i].gray) << i;

  // Other colour types are read as RGBA first: a gray page keeps its levels.
  const image::Image already = preprocess_test_random(17, 3, 1);
  EXPECT_EQ(gray_bt709(already).data, already.data);
}

TEST(PdfPreprocessContrast, EqualisesByTheCumulativeCount) {
  image::Image gray = preprocess_test_gray(4, 1, {30, 10, 20, 10});
  // Works in place: level v becomes 255 × C(v) / N, where C(v) counts the pixels at or below v.
  equalize_gray_histogram(gray);
  // C(10) = 2, C(20) = 3, C(30) = 4 of N = 4: 127.5, 191.25 and 255, cut.
  EXPECT_EQ(gray.data, (std::vector<std::uint8_t>{255, 127, 191, 127}));

  image::Image flat = preprocess_test_uniform(5, 2, 0);
  // With a single level C equals N, so even an all-black page becomes white.
  equalize_gray_histogram(flat);
  EXPECT_EQ(flat.data, std::vector<std::uint8_t>(10, 255));

  // 255 × 1 / 3 is 85 exactly, 255 × 2 / 3 is 170.
  image::Image thirds = preprocess_test_gray(3, 1, {200, 0, 100});
  // Exact quotients must survive the cut: a value computed a hair under 85 or 170 would come out
  // as 84 or 169.
  equalize_gray_histogram(thirds);
  EXPECT_EQ(thirds.data, (std::vector<std::uint8_t>{255, 85, 170}));
}

// Reference median, straight from the definition: clamping repeats the edge pixels, so the block
// has nine values at every position.
std::uint8_t preprocess_test_median_at(const image::Image& g, int x, int y) {
  std::vector<std::uint8_t> block;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      // Signed, because x + dx reaches -1 at the left edge; unsigned arithmetic would wrap and
      // clamp to the right edge instead.
      const int cx = std::clamp(x + dx, 0, static_cast<int>(g.width) - 1);
      const int cy = std::clamp(y + dy, 0, static_cast<int>(g.height) - 1);
      block.push_back(g.data[static_cast<std::size_t>(cy) * g.width + cx]);
    }
  // Index 4 of nine has four values on each side; nth_element puts the median there without a full
  // sort.
  std::nth_element(block.begin(), block.begin() + 4, block.end());
  return block[4];
}

TEST(PdfPreprocessDenoise, TakesTheMedianWithClampedEdges) {
  const image::Image ramp = preprocess_test_gray(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Corner (0, 0): {1,1,2, 1,1,2, 4,4,5} → 2; corner (2, 2): {5,6,6, 8,9,9, 8,9,9} → 8;
  // edge (1, 0): {1,2,3, 1,2,3, 4,5,6} → 3; edge (0, 1): {1,1,2, 4,4,5, 7,7,8} → 4.
  EXPECT_EQ(median_3x3_gray(ramp).data, (std::vector<std::uint8_t>{2, 3, 3, 4, 5, 6, 7, 7, 8}));

  image::Image salt = preprocess_test_uniform(6, 5, 40);
  salt.data[2 * 6 + 3] = 255;
  salt.data[0] = 0;  // a corner's clamped block holds it four times: still outvoted
  EXPECT_EQ(median_3x3_gray(salt).data, std::vector<std::uint8_t>(30, 40));

  EXPECT_EQ(median_3x3_gray(preprocess_test_gray(1, 1, {77})).data, std::vector<std::uint8_t>{77});
}

TEST(PdfPreprocessDenoise, MatchesTheNineValueMedianEverywhere) {
  // One-pixel columns and rows make one direction all edge, 2 × 2 has no pixel with a full block,
  // and 40 × 33 is mostly interior.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 9}, {9, 1}, {2, 2}, {7, 5}, {40, 33}};
  std::uint32_t seed = 10;
  for (const auto& [w, h] : sizes) {
    const image::Image g = preprocess_test_random(w, h, seed++);
    const image::Image out = median_3x3_gray(g);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(out.data[std::size_t{y} * w + x], preprocess_test_median_at(g, x, y))
            << w << "x" << h << " at " << x << "," << y;
  }
}

// Reference threshold over a block of up to 25 × 25 pixels. Positions outside the image are left
// out, not repeated as in the median, so the divisor is the count of pixels really summed.
std::uint8_t preprocess_test_adaptive_at(const image::Image& g, int x, int y) {
  std::uint64_t sum = 0, count = 0;
  for (int cy = std::max(0, y - 12); cy <= std::min<int>(g.height - 1, y + 12); ++cy)
    for (int cx = std::max(0, x - 12); cx <= std::min<int>(g.width - 1, x + 12); ++cx) {
      sum += g.data[static_cast<std::size_t>(cy) * g.width + cx];
      ++count;
    }
  // Integer division floors the mean. The signed type matters next: a mean of 6 gives the limit
  // -4, which unsigned arithmetic would turn into a huge number and so a black pixel.
  const int mean = static_cast<int>(sum / count);
  return g.data[static_cast<std::size_t>(y) * g.width + x] >= mean - 10 ? 255 : 0;
}

TEST(PdfPreprocessAdaptive, UniformAreasTurnWhite) {
  // Each pixel equals its mean and so passes the limit of mean - 10, even at level 0. The 30 × 31
  // size has both clipped and full blocks.
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{255}}) {
    image::Image flat = preprocess_test_uniform(30, 31, level);
    adaptive_mean_threshold_gray(flat);
    EXPECT_EQ(flat.data, std::vector<std::uint8_t>(30 * 31, 255)) << int(level);
  }
}

TEST(PdfPreprocessAdaptive, BlackensOnlyPixelsMoreThanTenBelowTheFlooredMean) {
  // One pixel in a field of 100: its full block's mean is floor((624 × 100 + v) / 625) = 99, so 89
  // (exactly the mean minus 10) stays white and 88 turns black. A rounded mean (100) would
  // blacken 89.
  for (const auto& [level, expected] : {std::pair<std::uint8_t, std::uint8_t>{89, 255}, {88, 0}}) {
    image::Image g = preprocess_test_uniform(40, 40, 100);
    // Row 20, column 20 of 40 keeps the block, 8 to 32 each way, fully inside.
    g.data[20 * 40 + 20] = level;
    adaptive_mean_threshold_gray(g);
    std::vector<std::uint8_t> white(40 * 40, 255);
    white[20 * 40 + 20] = expected;
    EXPECT_EQ(g.data, white) << int(level);
  }
}

TEST(PdfPreprocessAdaptive, ClipsTheBlockAtTheEdges) {
  // One row: 15 black pixels, then 15 at 100. Pixel 3 sees columns 0..15 (one at 100: mean 6) and
  // stays white; pixel 4 sees 0..16 (two: mean 11) and turns black. A block counted as 25 pixels
  // would leave pixel 4 white (mean 8).
  std::vector<std::uint8_t> row(30, 0);
  std::fill(row.begin() + 15, row.end(), 100);
  image::Image g = preprocess_test_gray(30, 1, row);
  adaptive_mean_threshold_gray(g);
  std::vector<std::uint8_t> expected(30, 255);
  // Pixels 4 to 14 turn black: the mean rises up to 12 × 100 / 25 = 48 at pixel 14. From 15 on,
  // the level 100 is not below any mean.
  std::fill(expected.begin() + 4, expected.begin() + 15, 0);
  EXPECT_EQ(g.data, expected);

  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {5, 3}, {3, 40}, {30, 27}, {64, 50}};
  std::uint32_t seed = 20;
  for (const auto& [w, h] : sizes) {
    const image::Image source = preprocess_test_random(w, h, seed++);
    // The threshold rewrites its argument, so the reference must read an untouched source.
    image::Image out = source;
    adaptive_mean_threshold_gray(out);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(out.data[std::size_t{y} * w + x], preprocess_test_adaptive_at(source, x, y))
            << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(PdfPreprocessOtsu, ChoosesTheFirstHighestScore) {
  struct Case {
    std::vector<std::uint8_t> levels;
    // The highest level that still turns black: pixels above it become 255, the rest 0.
    std::uint8_t level;
    std::vector<std::uint8_t> binary;
  };
  // A level t is scored as n0 × n1 × (m1 - m0)², from the pixel counts and mean levels of its two
  // sides. In {200, 10} each t from 10 to 199 splits the pixels alike, and the first of them, 10,
  // is taken.
  const Case cases[] = {
      // t = 0 and t = 100 both score 2 × 150² = 45000 (as does every level between): the first wins.
      {{0, 100, 200}, 0, {0, 255, 255}},
      // t = 0: 2 × 2 × 152.5² = 93025; t = 50: 3 × 1 × (255 − 50/3)² ≈ 170408.
      {{0, 0, 50, 255}, 50, {0, 0, 0, 255}},
      {{200, 10}, 10, {255, 0}},
      // One level: nothing is scored, t = 0.
      {{0, 0, 0}, 0, {0, 0, 0}},
      {{7, 7, 7, 7}, 0, {255, 255, 255, 255}},
      {{255}, 0, {255}},
  };
  for (const auto& c : cases) {
    image::Image g = preprocess_test_gray(static_cast<std::uint32_t>(c.levels.size()), 1, c.levels);
    EXPECT_EQ(otsu_level(g), c.level) << int(c.levels[0]);
    otsu_threshold_gray(g);
    EXPECT_EQ(g.data, c.binary) << int(c.levels[0]);
  }
}

// ---------------------------------------------------------------------------------------------
// The whole page

TEST(PdfPreprocessPage, RunsTheOperationsInTheirFixedOrder) {
  // A salt pixel on 100: the median removes it before Otsu sees it (uniform, t = 0, all white);
  // thresholded first it would leave t = 100 and a black page.
  image::Image salt = preprocess_test_uniform(5, 5, 100);
  salt.data[12] = 255;
  EXPECT_EQ(preprocess_gray_page(salt, {false, true, false, true, false}).data, std::vector<std::uint8_t>(25, 255));

  // Adaptive wins over binarize.
  const image::Image page = preprocess_test_random(33, 29, 5);
  EXPECT_EQ(preprocess_gray_page(page, {false, true, true, false, false}).data,
            preprocess_gray_page(page, {false, false, true, false, false}).data);
  // Guards the check above: if both thresholds gave the same pixels on this page, the equality
  // would not tell which one ran.
  EXPECT_NE(preprocess_gray_page(page, {false, true, true, false, false}).data,
            preprocess_gray_page(page, {false, true, false, false, false}).data);
}

TEST(PdfPreprocessPage, CopiesTheBytesWhenNothingIsChosen) {
  // Not even a PNG: with every option false nothing is decoded.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 250, 0, 9};
  auto copy = preprocess_page_png(bytes, PreprocessOptions{});
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, bytes);

  // With one option on, the same bytes must be decoded, and that fails. rfind at position 0 tests
  // for the prefix; the size check asks for some detail after it.
  auto refused = preprocess_page_png(bytes, {false, false, false, false, true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("读取页面图片失败：", 0), 0u) << refused.error();
  EXPECT_GT(refused.error().size(), std::string("读取页面图片失败：").size());
}

TEST(PdfPreprocessPage, WritesAGrayPngOfTheSameSize) {
  image::Image rgba{3, 2, image::ColorType::Rgba8, {}};
  const std::uint8_t colours[][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                     {0, 0, 0, 255},   {255, 255, 255, 255}, {128, 128, 128, 0}};
  for (const auto& c : colours) rgba.data.insert(rgba.data.end(), c, c + 4);
  const std::vector<std::uint8_t> page = preprocess_test_png(rgba);

  // Contrast alone still gives gray: levels 54, 182, 18, 0, 255, 128 equalised over six pixels.
  auto png = preprocess_page_png(page, {false, false, false, false, true});
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = image::decode(*png, image::Format::Png);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->color, image::ColorType::L8);
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  // Sorted, the levels are 0, 18, 54, 128, 182, 255. The first pixel, 54, has C = 3: 255 × 3 / 6 =
  // 127.5, cut to 127; the second, 182, has C = 5: 212.5, cut to 212.
  EXPECT_EQ(decoded->data, (std::vector<std::uint8_t>{127, 212, 85, 42, 255, 170}));
  // The page encoder's settings: fast deflate, adaptive filters.
  EXPECT_EQ(*png, preprocess_test_png(*decoded));
}

// Refuses every write with a text, which must surface behind the prefix in the test below.
struct PreprocessTestRefusingSink : image::ByteSink {
  std::optional<std::string> write(std::span<const std::uint8_t>) override { return std::string("disk full"); }
};

TEST(PdfPreprocessPage, NamesAFailedWrite) {
  PreprocessTestRefusingSink sink;
  auto written = write_preprocessed_png(preprocess_test_uniform(4, 4, 9), sink);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "写入预处理 PNG 失败：disk full");
}

}  // namespace
}  // namespace tova::pdf_workspace
