#include "ocr_engine/det/det_input.h"

#include <gtest/gtest.h>

#include "ocr_engine/test_pool.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace tova::ocr {
namespace {

using testing::RecordingPool;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(gen));
  return v;
}

DetPreprocessParams params_with(std::string mode, std::uint32_t limit) {
  DetPreprocessParams p;
  p.side_limit_mode = std::move(mode);
  p.limit_side_len = limit;
  return p;
}

struct SizeCase {
  const char* mode;
  std::uint32_t limit;
  std::uint32_t w, h;
  std::uint32_t want_w, want_h;
};

TEST(DetectorInputSize, RoundsToMultiplesOf32ByMode) {
  const SizeCase cases[] = {
      {"max", 960, 100, 50, 96, 64},       // 3.125 → 3, 1.5625 → 2
      {"max", 960, 48, 80, 64, 64},        // 1.5 → 2, 2.5 → 2 (ties to even)
      {"max", 960, 16, 112, 32, 128},      // 0.5 → 0 → 32; 3.5 → 4
      {"max", 960, 4000, 3000, 960, 704},  // ratio 0.24: 30 and 22.5 → 22
      {"max", 960, 1, 1, 32, 32},
      {"max", 960, 900, 500, 896, 512},  // inside the limit: only rounded
      {"max", 960, 1000, 500, 960, 480},
      {"min", 736, 1, 1, 736, 736},
      {"min", 736, 100, 50, 1472, 736},  // ratio 14.72
      {"min", 736, 2000, 1000, 1984, 992},  // short side above the limit: never shrinks; 62.5 → 62
      {"MAX", 736, 100, 50, 1472, 736},     // not exactly "max": the short-side rule
      {"max ", 736, 100, 50, 1472, 736},
      {"", 736, 800, 900, 800, 896},
  };
  for (const auto& c : cases) {
    auto got = detector_input_size(c.w, c.h, params_with(c.mode, c.limit));
    ASSERT_TRUE(got.ok()) << c.mode << " " << c.w << "x" << c.h;
    EXPECT_EQ(got.value(), (DetInputSize{c.want_w, c.want_h})) << "'" << c.mode << "' " << c.limit << " " << c.w
                                                               << "x" << c.h << " gave " << got->width << "x"
                                                               << got->height;
  }
}

TEST(DetectorInputSize, ZeroSideIsInvalidImage) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 10}, {10, 0}, {0, 0}}) {
    auto got = detector_input_size(w, h, params_with("max", 960));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, DetInputErrorKind::InvalidImage);
    EXPECT_EQ(got.error().message, "detector image width/height cannot be zero");
  }
}

struct ResizeErrorCase {
  std::uint32_t sw, sh, dw, dh;
  std::size_t len;
  const char* message;
};

TEST(ResizeBgrBilinear, RejectsBadSizesInOrder) {
  const ResizeErrorCase cases[] = {
      {0, 4, 0, 0, 0, "source width/height must be greater than zero"},
      {4, 0, 2, 2, 0, "source width/height must be greater than zero"},
      {4, 4, 0, 2, 5, "destination width/height must be greater than zero"},
      {4, 4, 2, 0, 48, "destination width/height must be greater than zero"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 2, 2, 12, "source size overflow"},
      {4, 2, 2, 2, 23, "invalid source BGR length: expected 24, got 23"},
      {4, 2, 4, 2, 25, "invalid source BGR length: expected 24, got 25"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(c.len, 7);
    std::vector<std::uint8_t> out{1, 2, 3};
    ResizeScratch scratch;
    auto got = resize_bgr_bilinear(src, c.sw, c.sh, c.dw, c.dh, out, scratch);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().kind, DetInputErrorKind::InvalidImage);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << "output touched on error";
  }
}

TEST(ResizeBgrBilinear, SameSizeIsAPlainCopy) {
  auto src = random_bytes(7 * 5 * 3, 1);
  std::vector<std::uint8_t> out(999, 0);
  ResizeScratch scratch;
  ASSERT_TRUE(resize_bgr_bilinear(src, 7, 5, 7, 5, out, scratch).ok());
  EXPECT_EQ(out, src);
  // A copy builds no coefficient tables.
  EXPECT_TRUE(scratch.col_index.empty());
  EXPECT_TRUE(scratch.row_index.empty());
}

// Halving samples every destination pixel as the average of a 2×2 block, rounded half up.
TEST(ResizeBgrBilinear, HalvingAveragesTwoByTwoBlocks) {
  // 4×2 source → 2×1; blue, green and red carry different blocks.
  // Block sums per channel: left {0+0+0+1, 0+1+1+1, 255*4}, right {1+1+0+0, 10+20+30+41, 3+3+3+3}.
  const std::uint8_t src[] = {
      // row 0: x0 x1 x2 x3
      0, 0, 255, 0, 1, 255, 1, 10, 3, 1, 20, 3,
      // row 1
      0, 1, 255, 1, 1, 255, 0, 30, 3, 0, 41, 3,
  };
  std::vector<std::uint8_t> out;
  ResizeScratch scratch;
  ASSERT_TRUE(resize_bgr_bilinear(src, 4, 2, 2, 1, out, scratch).ok());
  // (sum + 2) >> 2: 1 → 0, 3 → 1, 1020 → 255, 2 → 1, 101 → 25, 12 → 3.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 255, 1, 25, 3}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(scratch.col_weight[i], 1024) << i;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(scratch.row_weight[i], 1024) << i;
}

// Upscaling 2×2 → 4×4: row −1 clamps to row 0 (first row = row 0 only), the last column repeats
// the last source column with weight 0 on its second tap, the last row reads the last source row.
TEST(ResizeBgrBilinear, UpscalingClampsAtTheBorders) {
  // Blue: (0, 100 / 200, 40); green constant 255; red constant 9.
  const std::uint8_t src[] = {0, 255, 9, 100, 255, 9, 200, 255, 9, 40, 255, 9};
  std::vector<std::uint8_t> out;
  ResizeScratch scratch;
  ASSERT_TRUE(resize_bgr_bilinear(src, 2, 2, 4, 4, out, scratch).ok());
  const std::uint8_t blue[4][4] = {
      {0, 25, 75, 100},
      {50, 59, 76, 85},
      {150, 126, 79, 55},
      {200, 160, 80, 40},
  };
  ASSERT_EQ(out.size(), 48u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      std::size_t p = (y * 4 + x) * 3;
      EXPECT_EQ(out[p], blue[y][x]) << "blue at " << x << "," << y;
      EXPECT_EQ(out[p + 1], 255) << "green at " << x << "," << y;
      EXPECT_EQ(out[p + 2], 9) << "red at " << x << "," << y;
    }
  EXPECT_EQ(scratch.col_index, (std::vector<std::int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(scratch.col_weight, (std::vector<std::int16_t>{2048, 0, 1536, 512, 512, 1536, 2048, 0}));
  EXPECT_EQ(scratch.row_index, (std::vector<std::int32_t>{-1, 0, 0, 1}));
  EXPECT_EQ(scratch.row_weight, (std::vector<std::int16_t>{512, 1536, 1536, 512, 512, 1536, 1536, 512}));
}

TEST(ResizeBgrBilinear, ScratchTablesShrinkToTheNewSize) {
  auto src = random_bytes(40 * 30 * 3, 2);
  std::vector<std::uint8_t> out;
  ResizeScratch scratch;
  ASSERT_TRUE(resize_bgr_bilinear(src, 40, 30, 64, 48, out, scratch).ok());
  std::vector<std::uint8_t> reused_out = out;
  ASSERT_TRUE(resize_bgr_bilinear(src, 40, 30, 13, 7, reused_out, scratch).ok());
  EXPECT_EQ(reused_out.size(), 13u * 7 * 3);
  EXPECT_EQ(scratch.col_index.size(), 13u);
  EXPECT_EQ(scratch.row_weight.size(), 14u);
  std::vector<std::uint8_t> fresh_out;
  ResizeScratch fresh;
  ASSERT_TRUE(resize_bgr_bilinear(src, 40, 30, 13, 7, fresh_out, fresh).ok());
  EXPECT_EQ(reused_out, fresh_out);
}

struct ParallelCase {
  std::uint32_t sw, sh, dw, dh;
  std::size_t threads;
  bool uses_pool;
};

// The pool is used only from 393216 destination pixels with two or more threads, and gives the
// same bytes as one thread, whatever the chunking.
TEST(ResizeBgrBilinear, PoolOnlyAboveThresholdAndSameBytes) {
  const ParallelCase cases[] = {
      {1000, 700, 768, 512, 4, true},    // exactly 393216
      {1000, 700, 767, 512, 4, false},   // one column short
      {1000, 700, 768, 512, 1, false},   // one thread
      {300, 200, 1001, 701, 3, true},    // upscaling, rows not a multiple of the chunk
      {2000, 900, 640, 1000, 32, true},  // chunks held at 64 rows
  };
  for (const auto& c : cases) {
    auto src = random_bytes(static_cast<std::size_t>(c.sw) * c.sh * 3, c.dw);
    std::vector<std::uint8_t> serial;
    ResizeScratch s1;
    ASSERT_TRUE(resize_bgr_bilinear(src, c.sw, c.sh, c.dw, c.dh, serial, s1).ok());
    RecordingPool pool(c.threads);
    std::vector<std::uint8_t> parallel;
    ResizeScratch s2;
    ASSERT_TRUE(resize_bgr_bilinear(src, c.sw, c.sh, c.dw, c.dh, parallel, s2, &pool).ok());
    EXPECT_EQ(pool.calls.load(), c.uses_pool ? 1 : 0) << c.dw << "x" << c.dh << " threads " << c.threads;
    EXPECT_TRUE(serial == parallel) << c.dw << "x" << c.dh << " threads " << c.threads;
  }
}

TEST(ResizeBgrBilinear, ConstantImageStaysConstant) {
  for (std::uint8_t v : {0, 1, 128, 254, 255}) {
    std::vector<std::uint8_t> src(37 * 23 * 3, v);
    for (auto [dw, dh] : {std::pair<std::uint32_t, std::uint32_t>{96, 64}, {5, 3}, {37, 64}, {1, 1}}) {
      std::vector<std::uint8_t> out;
      ResizeScratch scratch;
      ASSERT_TRUE(resize_bgr_bilinear(src, 37, 23, dw, dh, out, scratch).ok());
      ASSERT_EQ(out.size(), static_cast<std::size_t>(dw) * dh * 3);
      for (auto b : out) ASSERT_EQ(b, v) << int(v) << " → " << dw << "x" << dh;
    }
  }
}

DetImage image_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data, DetChannelOrder order) {
  DetImage image;
  image.width = w;
  image.height = h;
  image.data = std::move(data);
  image.order = order;
  return image;
}

// A 32×32 image is already the detector size, so the tensor is the normalised bytes, planar,
// blue plane first.
TEST(PrepareDetectorInput, PlanesBlueFirstWithNormalisedValues) {
  std::vector<std::uint8_t> bgr(32 * 32 * 3);
  for (std::size_t p = 0; p < 32 * 32; ++p) {
    bgr[p * 3] = static_cast<std::uint8_t>(p % 256);          // blue
    bgr[p * 3 + 1] = static_cast<std::uint8_t>(255 - p % 256);  // green
    bgr[p * 3 + 2] = static_cast<std::uint8_t>((p * 7) % 256);  // red
  }
  DetPreprocessParams params = params_with("max", 960);
  params.norm_mean = {0.485f, 0.456f, 0.406f};
  params.norm_std = {0.229f, 0.224f, 0.225f};
  DetInputBuffers buffers;
  auto view = prepare_detector_input(image_of(32, 32, bgr, DetChannelOrder::Bgr), params, buffers);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ(view->shape(), (std::array<std::int64_t, 4>{1, 3, 32, 32}));
  ASSERT_EQ(view->data.size(), 3u * 32 * 32);
  EXPECT_EQ(view->data.data(), buffers.tensor.data());
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t p = 0; p < 32 * 32; ++p) {
      float want = (bgr[p * 3 + c] / 255.0f - params.norm_mean[c]) / params.norm_std[c];
      ASSERT_NEAR(view->data[c * 1024 + p], want, 2e-6f) << "plane " << c << " pixel " << p;
    }
  // The ends of the value range, blue plane: v = 0 gives −mean/std exactly.
  EXPECT_EQ(view->data[0], -0.485f / 0.229f);
  EXPECT_NEAR(view->data[255], (1.0f - 0.485f) / 0.229f, 2e-6f);
}

// Exact values: byte × (1/255 as f32) / std, then + (−mean / std), each rounded to single.
TEST(PrepareDetectorInput, MultiplyThenAddInSinglePrecision) {
  std::vector<std::uint8_t> bgr(32 * 32 * 3, 0);
  const std::uint8_t probes[] = {0, 1, 51, 127, 128, 200, 255};
  for (std::size_t i = 0; i < std::size(probes); ++i) bgr[i * 3] = bgr[i * 3 + 1] = bgr[i * 3 + 2] = probes[i];
  DetPreprocessParams params = params_with("max", 960);  // engine defaults: mean 0.5, std 0.5
  DetInputBuffers buffers;
  auto view = prepare_detector_input(image_of(32, 32, bgr, DetChannelOrder::Bgr), params, buffers);
  ASSERT_TRUE(view.ok());
  // scale = 0.003921569f / 0.5f, offset = −1; each value is the product rounded to single, then
  // the sum rounded to single (not the exact (v/255 − 0.5)/0.5, nor a fused multiply-add).
  const float want[] = {-1.0f, -0.9921568632125854f, -0.5999999642372131f, -0.0039215087890625f,
                        0.003921627998352051f, 0.5686275959014893f, 1.0f};
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    EXPECT_EQ(view->data[i], want[i]) << int(probes[i]);
    EXPECT_EQ(view->data[1024 + i], view->data[i]);
    EXPECT_EQ(view->data[2048 + i], view->data[i]);
  }
}

TEST(PrepareDetectorInput, RgbTaggedImageMatchesSwappedBgr) {
  const std::uint32_t w = 45, h = 29;  // enlarged by the short-side rule, so the bytes are interpolated
  auto rgb = random_bytes(w * h * 3, 3);
  auto bgr = rgb;
  for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  DetPreprocessParams params = params_with("min", 64);
  params.norm_mean = {0.1f, 0.5f, 0.9f};
  params.norm_std = {0.2f, 0.3f, 0.4f};
  DetInputBuffers a, b;
  auto from_rgb = prepare_detector_input(image_of(w, h, rgb, DetChannelOrder::Rgb), params, a);
  auto from_bgr = prepare_detector_input(image_of(w, h, bgr, DetChannelOrder::Bgr), params, b);
  ASSERT_TRUE(from_rgb.ok());
  ASSERT_TRUE(from_bgr.ok());
  EXPECT_EQ(from_rgb->width, from_bgr->width);
  EXPECT_EQ(from_rgb->height, from_bgr->height);
  ASSERT_EQ(a.tensor.size(), b.tensor.size());
  EXPECT_EQ(std::memcmp(a.tensor.data(), b.tensor.data(), a.tensor.size() * sizeof(float)), 0);
  EXPECT_EQ(a.resized, b.resized);
}

TEST(PrepareDetectorInput, ResizesToTheDetectorSize) {
  auto bgr = random_bytes(100 * 50 * 3, 4);
  DetInputBuffers buffers;
  auto view = prepare_detector_input(image_of(100, 50, bgr, DetChannelOrder::Bgr), params_with("max", 960), buffers);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->width, 96u);
  EXPECT_EQ(view->height, 64u);
  std::vector<std::uint8_t> direct;
  ResizeScratch scratch;
  ASSERT_TRUE(resize_bgr_bilinear(bgr, 100, 50, 96, 64, direct, scratch).ok());
  EXPECT_EQ(buffers.resized, direct);
  ASSERT_EQ(view->data.size(), 3u * 96 * 64);
  // Pixel (5, 7), red plane.
  std::size_t p = 7 * 96 + 5;
  EXPECT_NEAR(view->data[2 * 96 * 64 + p], (direct[p * 3 + 2] / 255.0f - 0.5f) / 0.5f, 1e-6f);
}

TEST(PrepareDetectorInput, ErrorsCarryTheirKindAndLeaveBuffersUsable) {
  DetInputBuffers buffers;
  auto zero = prepare_detector_input(image_of(0, 5, {}, DetChannelOrder::Bgr), params_with("max", 960), buffers);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, DetInputErrorKind::InvalidImage);
  EXPECT_EQ(zero.error().message, "detector image width/height cannot be zero");

  // A pixel buffer that does not match the size: the resize's error, unchanged.
  auto short_data =
      prepare_detector_input(image_of(10, 10, std::vector<std::uint8_t>(299, 1), DetChannelOrder::Rgb),
                             params_with("max", 960), buffers);
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error().kind, DetInputErrorKind::InvalidImage);
  EXPECT_EQ(short_data.error().message, "invalid source BGR length: expected 300, got 299");

  auto good = prepare_detector_input(image_of(10, 10, std::vector<std::uint8_t>(300, 255), DetChannelOrder::Bgr),
                                     params_with("max", 960), buffers);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->data.size(), 3u * 32 * 32);
  for (float v : good->data) ASSERT_FLOAT_EQ(v, 1.0f);
}

struct PrepareParallelCase {
  std::uint32_t w, h;
  std::size_t threads;
  int pool_calls;  // resize and normalisation each count once when they use the pool
};

TEST(PrepareDetectorInput, PoolOnlyAboveThresholdsAndSameTensor) {
  const PrepareParallelCase cases[] = {
      {512, 512, 4, 1},   // copied, normalisation at exactly 262144 pixels
      {512, 480, 4, 0},   // below both thresholds
      {1024, 384, 4, 2},  // 393216 pixels, resized from a smaller image: both
      {1024, 384, 1, 0},  // one thread
  };
  for (const auto& c : cases) {
    // With ratio 1 the sides only round to multiples of 32: a source one column narrower than the
    // detector width is resized, an exact one is copied.
    std::uint32_t src_w = c.pool_calls == 2 ? c.w - 1 : c.w;
    auto bgr = random_bytes(static_cast<std::size_t>(src_w) * c.h * 3, c.w + c.h);
    DetPreprocessParams params = params_with("max", 4096);
    DetInputBuffers serial, parallel;
    auto a = prepare_detector_input(image_of(src_w, c.h, bgr, DetChannelOrder::Bgr), params, serial);
    RecordingPool pool(c.threads);
    auto b = prepare_detector_input(image_of(src_w, c.h, bgr, DetChannelOrder::Bgr), params, parallel, &pool);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->width, c.w);
    EXPECT_EQ(a->height, c.h);
    EXPECT_EQ(pool.calls.load(), c.pool_calls) << c.w << "x" << c.h << " threads " << c.threads;
    ASSERT_EQ(serial.tensor.size(), parallel.tensor.size());
    EXPECT_EQ(std::memcmp(serial.tensor.data(), parallel.tensor.data(), serial.tensor.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace tova::ocr
