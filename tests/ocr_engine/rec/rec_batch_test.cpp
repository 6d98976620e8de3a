#include "ocr_engine/rec/rec_batch.h"

#include <gtest/gtest.h>

#include "ocr_engine/test_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tova::ocr {
namespace {

using testing::RecordingPool;

// Channels, height and minimum width of a slot. A batch may be wider than 320 but not narrower, so
// a width to height ratio below 320 / 48, about 6.67, makes no difference to the tensor's size.
const std::array<std::size_t, 3> kShape{3, 48, 320};

ColorImage uniform_crop(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> bgr,
                        ChannelOrder order = ChannelOrder::Bgr) {
  ColorImage img;
  img.width = w;
  img.height = h;
  img.order = order;
  // The colour is passed as blue, green, red whatever the order, so an RGB crop needs its outer
  // bytes swapped to show the same colour.
  if (order == ChannelOrder::Rgb) std::swap(bgr[0], bgr[2]);
  img.data.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.data.size(); i += 3) std::copy(bgr.begin(), bgr.end(), img.data.begin() + i);
  return img;
}

ColorImage random_crop(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // The generator's sequence is fixed by the standard but the distribution's is not, so the bytes
  // repeat for a seed within one standard library and may differ in another. Tests must compare
  // with the crop itself, not with stored values.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  ColorImage img;
  img.width = w;
  img.height = h;
  img.data.resize(static_cast<std::size_t>(w) * h * 3);
  // The distribution draws int because the standard does not allow it to be instantiated for byte
  // types.
  for (auto& b : img.data) b = static_cast<std::uint8_t>(dist(gen));
  return img;
}

// The slot tests lean on two properties of this table. It rises strictly, so a float can be traced
// back to exactly one byte, which is how RecordingRunner recovers a crop's index. It also steps
// over zero between bytes 127 and 128, so 0.0 in a tensor can only be padding and not a pixel.
TEST(RecByteToFloat, MapsBytesOntoMinusOneToOne) {
  const auto& t = rec_byte_to_float();
  EXPECT_EQ(t[0], -1.0f);
  EXPECT_EQ(t[127], -0.0039215087890625f);
  EXPECT_EQ(t[128], 0.003921627998352051f);
  EXPECT_EQ(t[255], 1.0f);
  for (std::size_t i = 1; i < 256; ++i) EXPECT_LT(t[i - 1], t[i]) << i;
}

TEST(RecDestWidth, WidthsAndChecksInOrder) {
  struct Case {
    std::array<std::size_t, 3> shape;
    double ratio;
    std::size_t want_width;  // 0: an error is expected
    const char* want_error;
  };
  // The width is the larger of the shape's minimum and height * ratio cut to a whole number: 48 *
  // 10 = 480, while 48 * 2 = 96 is raised to 320. A row that breaks several rules shows the order
  // of the checks: channels, then height, then ratio. Only a minimum of 0 lets the width itself
  // come out as zero.
  const Case cases[] = {
      {{3, 48, 320}, 10.0, 480, ""},
      {{3, 48, 320}, 320.0 / 48.0, 320, ""},
      {{3, 48, 320}, 2.0, 320, ""},
      {{3, 48, 320}, 6.99, 335, ""},  // 335.52 truncated
      {{3, 32, 0}, 0.5, 16, ""},
      {{1, 0, 320}, 0.0, 0, "invalid configuration: rec_image_shape[0] must be 3, got 1"},
      {{3, 0, 320}, 0.0, 0, "invalid configuration: rec_image_shape[1] must be greater than zero"},
      {{3, 48, 320}, 0.0, 0, "invalid input: max_wh_ratio must be greater than zero, got 0"},
      {{3, 48, 320}, -1.5, 0, "invalid input: max_wh_ratio must be greater than zero, got -1.5"},
      {{3, 48, 0}, 0.01, 0, "invalid input: computed destination width is zero (img_height=48, max_wh_ratio=0.01)"},
      {{3, 48, 0}, 0.0000001, 0,
       "invalid input: computed destination width is zero (img_height=48, max_wh_ratio=0.0000001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    const auto got = rec_dest_width(c.shape, c.ratio);
    if (c.want_width == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, (std::array<std::size_t, 3>{3, c.shape[1], c.want_width}));
    }
  }
}

// Value of channel c, row y, column x in one slot of width `wb`.
float slot_at(std::span<const float> slot, std::size_t wb, std::size_t c, std::size_t y, std::size_t x) {
  // Planes lie one after another, each 48 rows of wb floats. With wb = 320, channel 2, row 1,
  // column 5 is at 2 * 15360 + 320 + 5 = 31045.
  return slot[c * 48 * wb + y * wb + x];
}

TEST(FillRecSlot, WritesResizedCropAndZeroPadding) {
  struct Case {
    const char* name;
    ColorImage crop;
    double ratio;
    std::size_t wb;
    std::size_t filled;  // rw
  };
  // filled is ceil(48 * width / height), capped at the batch width. For 30 x 7 that is 205.7
  // rounded up to 206; 500 x 48 would need 500 columns and is squeezed into 320. Columns from
  // filled onwards must be zero.
  const Case cases[] = {
      {"96 x 48 in a batch of ratio 10", random_crop(96, 48, 5), 10.0, 480, 96},
      {"30 x 7 widened to ceil(48 * 30 / 7)", uniform_crop(30, 7, {255, 0, 128}), 320.0 / 48.0, 320, 206},
      {"wider than the batch width is squeezed", uniform_crop(500, 48, {1, 2, 3}), 320.0 / 48.0, 320, 320},
  };
  const auto& t = rec_byte_to_float();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> slot(3 * 48 * c.wb, 7.0f);  // stale values must not survive
    std::vector<std::uint8_t> resized;
    ResizeScratch scratch;
    auto ok = fill_rec_slot(c.crop, kShape, slot, c.ratio, resized, scratch);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    for (std::size_t ch = 0; ch < 3; ++ch)
      for (std::size_t y = 0; y < 48; ++y)
        for (std::size_t x = 0; x < c.wb; ++x) {
          const float got = slot_at(slot, c.wb, ch, y, x);
          if (x >= c.filled) {
            ASSERT_EQ(got, 0.0f) << ch << "," << y << "," << x;
          } else if (c.crop.height == 48 && c.crop.width == c.filled) {  // same size: the bytes themselves
            ASSERT_EQ(got, t[c.crop.data[(y * c.crop.width + x) * 3 + ch]]) << ch << "," << y << "," << x;
          } else {  // a uniform crop stays uniform through the resize
            ASSERT_EQ(got, t[c.crop.data[ch]]) << ch << "," << y << "," << x;
          }
        }
  }
}

TEST(FillRecSlot, RefusesBadSlotsAndRatios) {
  const ColorImage crop = uniform_crop(30, 7, {9, 9, 9});
  std::vector<std::uint8_t> resized;
  ResizeScratch scratch;
  struct Case {
    std::size_t slot_len;
    double ratio;
    const char* want;
  };
  // A slot must hold exactly 3 * 48 * 320 = 46080 floats, so one too few and one too many are both
  // refused. The checks come before the first write, which is why the 5.0 fill has to survive.
  const Case cases[] = {
      {46079, 320.0 / 48.0, "invalid input: rec destination slice size mismatch: expected 46080, got 46079"},
      {46081, 320.0 / 48.0, "invalid input: rec destination slice size mismatch: expected 46080, got 46081"},
      {46080, 0.0, "invalid input: max_wh_ratio must be greater than zero, got 0"},
  };
  for (const auto& c : cases) {
    std::vector<float> slot(c.slot_len, 5.0f);
    auto got = fill_rec_slot(crop, kShape, slot, c.ratio, resized, scratch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](float v) { return v == 5.0f; }));  // untouched
  }
  ColorImage broken = crop;
  broken.data.pop_back();
  std::vector<float> slot(46080);
  auto got = fill_rec_slot(broken, kShape, slot, 320.0 / 48.0, resized, scratch);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), OcrEngineErrorKind::InvalidImage);
}

// Both crops show the same picture, so their slots must match value for value: the channel order
// is resolved while filling. If the first and last planes were equal, a missed swap would go
// unnoticed, hence the last check.
TEST(FillRecSlot, RgbCropMatchesItsBgrTwin) {
  ColorImage bgr = random_crop(61, 17, 11);
  ColorImage rgb = bgr;
  rgb.order = ChannelOrder::Rgb;
  for (std::size_t i = 0; i < rgb.data.size(); i += 3) std::swap(rgb.data[i], rgb.data[i + 2]);
  std::vector<float> a(46080), b(46080);
  std::vector<std::uint8_t> resized;
  ResizeScratch scratch;
  ASSERT_TRUE(fill_rec_slot(bgr, kShape, a, 320.0 / 48.0, resized, scratch).ok());
  ASSERT_TRUE(fill_rec_slot(rgb, kShape, b, 320.0 / 48.0, resized, scratch).ok());
  EXPECT_EQ(a, b);
  EXPECT_NE(slot_at(a, 320, 0, 0, 0), slot_at(a, 320, 2, 0, 0));  // the planes are really distinct
}

// A recogniser stand-in: each crop is uniform with its box index in the blue byte, so a slot names
// its crop. Records what it is given and answers one line per slot.
struct RecordingRunner {
  std::vector<std::array<std::int64_t, 4>> shapes;
  std::vector<std::vector<int>> batches;   // crop ids per batch, in slot order
  std::vector<std::vector<float>> tensors;
  bool padding_clean = true;
  // Used together with shorter, which chooses whether the difference is taken away or added. When
  // taking away, it must not exceed the batch size, or the unsigned subtraction wraps.
  std::size_t line_delta = 0;  // answer k + delta lines when set
  bool shorter = false;

  OcrResult<std::vector<CtcDecodedLine>> operator()(std::span<const float> tensor, std::array<std::int64_t, 4> shape) {
    shapes.push_back(shape);
    // The values are copied because the span points into a buffer that the next batch may
    // overwrite.
    tensors.emplace_back(tensor.begin(), tensor.end());
    const std::size_t k = static_cast<std::size_t>(shape[0]);
    const std::size_t h = static_cast<std::size_t>(shape[2]);
    const std::size_t w = static_cast<std::size_t>(shape[3]);
    const std::size_t sample = 3 * h * w;
    EXPECT_EQ(tensor.size(), k * sample);
    const auto& t = rec_byte_to_float();
    std::vector<int> ids;
    std::vector<CtcDecodedLine> lines;
    for (std::size_t j = 0; j < k; ++j) {
      const float first = tensor[j * sample];
      // Exact float comparison works because slot values come straight from the table. The first
      // float of a slot is the blue byte of the crop's top left pixel, so a crop filled with (4,
      // 0, 200) gives id 4. A value that isn't in the table would give 256.
      const int id = static_cast<int>(std::find(t.begin(), t.end(), first) - t.begin());
      ids.push_back(id);
      lines.push_back({"crop" + std::to_string(id), static_cast<float>(id) / 10.0f});
      // The last column of the last row of the red plane: padding (0.0) unless the crop fills the
      // whole width, then its red byte 200.
      const float last = tensor[j * sample + sample - 1];
      if (last != 0.0f && last != t[200]) padding_clean = false;
    }
    batches.push_back(ids);
    if (shorter) lines.resize(k - line_delta);
    else lines.resize(k + line_delta, CtcDecodedLine{"extra", 1.0f});
    return lines;
  }
};

RecBatchRunner as_runner(RecordingRunner& r) {
  // Holding the runner by reference lets its records reach the caller's object, which must outlive
  // the returned function.
  return [&r](std::span<const float> tensor, std::array<std::int64_t, 4> shape) { return r(tensor, shape); };
}

// Seven crops 48 rows high; widths in box order; crop i is uniform (i, 0, 200).
std::vector<ColorImage> seven_crops() {
  const std::uint32_t widths[] = {100, 480, 50, 200, 150, 300, 250};
  std::vector<ColorImage> crops;
  for (std::size_t i = 0; i < 7; ++i) crops.push_back(uniform_crop(widths[i], 48, {static_cast<std::uint8_t>(i), 0, 200}));
  return crops;
}

TEST(RecognizeInBatches, NoCropsRunsNothing) {
  RecordingRunner runner;
  std::vector<float> buffer;
  const auto got = recognize_in_batches({}, kShape, 6, buffer, nullptr, as_runner(runner));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(runner.shapes.empty());
}

TEST(RecognizeInBatches, SevenCropsAreCutWhereTheirWidthsPartAndComeBackInBoxOrder) {
  RecordingPool pool;
  RecordingRunner runner;
  std::vector<float> buffer(1'000'000, 9.0f);  // stale contents of an earlier run
  // At 48 rows a crop needs its own width plus 48 columns of margin. The 250-column crop needs 298
  // and still fits in 320, so the five narrowest cost no extra columns together, and the limit of
  // 6 is not what ends the first batch.
  const auto got = recognize_in_batches(seven_crops(), kShape, 6, buffer, &pool, as_runner(runner));
  ASSERT_TRUE(got.ok()) << got.error().text();

  // The five crops of 50 … 250 columns fit the minimum width with their margin; the 300-column
  // crop needs 348 and the 480-column one 528, so each runs alone rather than widen the others.
  ASSERT_EQ(runner.shapes.size(), 3u);
  EXPECT_EQ(runner.shapes[0], (std::array<std::int64_t, 4>{5, 3, 48, 320}));
  EXPECT_EQ(runner.shapes[1], (std::array<std::int64_t, 4>{1, 3, 48, 348}));
  EXPECT_EQ(runner.shapes[2], (std::array<std::int64_t, 4>{1, 3, 48, 528}));
  EXPECT_EQ(runner.batches[0], (std::vector<int>{2, 0, 4, 3, 6}));  // ascending width
  EXPECT_EQ(runner.batches[1], (std::vector<int>{5}));
  EXPECT_EQ(runner.batches[2], (std::vector<int>{1}));
  EXPECT_TRUE(runner.padding_clean);
  // 3 * 48 * 528 = 76032 floats: the buffer shrinks from its million stale values, and the tensor
  // handed over has no leftover tail.
  EXPECT_EQ(buffer.size(), 3u * 48 * 528);  // sized to the last batch
  EXPECT_EQ(pool.uses.size(), 1u);          // batches of one are filled on the calling thread

  ASSERT_EQ(got->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE((*got)[i].has_value()) << i;
    EXPECT_EQ((*got)[i]->text, "crop" + std::to_string(i));
    EXPECT_EQ((*got)[i]->score, static_cast<float>(i) / 10.0f);
  }
}

// Thirty crops of terminal-like widths in shuffled box order; crop i is uniform (i, 0, 200).
std::vector<ColorImage> thirty_crops() {
  // The fixed seed makes two calls return the same crops, which the test comparing a run batch by
  // batch with one running batches at once depends on. The index must fit in the blue byte, so a
  // list could hold at most 256 crops.
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> width(20, 900);
  std::vector<ColorImage> crops;
  for (std::size_t i = 0; i < 30; ++i) crops.push_back(uniform_crop(width(gen), 24, {static_cast<std::uint8_t>(i), 0, 200}));
  return crops;
}

TEST(RecognizeInBatches, MixedWidthsInAnyBoxOrderComeBackToTheirBoxes) {
  // Terminal-like lines of very different lengths, shuffled: every line returns to its own box and
  // no batch is wider than its widest crop needs.
  const std::vector<ColorImage> crops = thirty_crops();
  RecordingRunner runner;
  std::vector<float> buffer;
  const auto got = recognize_in_batches(crops, kShape, 6, buffer, nullptr, as_runner(runner));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) EXPECT_EQ((*got)[i]->text, "crop" + std::to_string(i));
  std::size_t seen = 0;
  for (std::size_t b = 0; b < runner.batches.size(); ++b) {
    ASSERT_LE(runner.batches[b].size(), 6u);
    std::uint32_t widest = 0;
    for (int id : runner.batches[b]) widest = std::max(widest, crops[static_cast<std::size_t>(id)].width);
    // Crops are 24 rows: 48-row columns are twice their width, plus a margin of 48.
    EXPECT_EQ(runner.shapes[b][3], std::max<std::int64_t>(320, 2 * std::int64_t{widest} + 48)) << b;
    seen += runner.batches[b].size();
  }
  EXPECT_EQ(seen, crops.size());
}

TEST(RecognizeInBatches, PoolFillsTheSameTensorsAsOneThread) {
  RecordingRunner alone, shared;
  RecordingPool pool;
  std::vector<float> buffer_a, buffer_b;
  ASSERT_TRUE(recognize_in_batches(seven_crops(), kShape, 6, buffer_a, nullptr, as_runner(alone)).ok());
  ASSERT_TRUE(recognize_in_batches(seven_crops(), kShape, 6, buffer_b, &pool, as_runner(shared)).ok());
  EXPECT_EQ(alone.tensors, shared.tensors);
}

TEST(RecognizeInBatches, EqualRatiosKeepBoxOrder) {
  // Ratios 2, 2, 1, 2, 2: the square crop sorts first, the others stay in box order.
  const std::uint32_t sizes[][2] = {{96, 48}, {48, 24}, {30, 30}, {192, 96}, {96, 48}};
  std::vector<ColorImage> crops;
  for (std::size_t i = 0; i < 5; ++i)
    crops.push_back(uniform_crop(sizes[i][0], sizes[i][1], {static_cast<std::uint8_t>(i), 0, 200}));
  RecordingRunner runner;
  std::vector<float> buffer;
  const auto got = recognize_in_batches(crops, kShape, 2, buffer, nullptr, as_runner(runner));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // All ratios are far below the minimum, so every batch is 320 wide and only the order and the
  // limit of two decide the cut. Crop 2 has ratio 1 and leads; the rest tie at 2 and must keep the
  // order 0, 1, 3, 4, which an unstable sort would not guarantee.
  EXPECT_EQ(runner.batches, (std::vector<std::vector<int>>{{2, 0}, {1, 3}, {4}}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*got)[i]->text, "crop" + std::to_string(i));
}

TEST(RecognizeInBatches, RunnerAnsweringAnotherLineCountFailsTheRun) {
  struct Case {
    bool shorter;
    std::size_t delta;
    const char* want;
  };
  const Case cases[] = {
      {true, 1, "decoding failed: recognizer returned 4 lines for a batch of 5 images"},
      {false, 1, "decoding failed: recognizer returned 6 lines for a batch of 5 images"},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    runner.shorter = c.shorter;
    runner.line_delta = c.delta;
    std::vector<float> buffer;
    const auto got = recognize_in_batches(seven_crops(), kShape, 6, buffer, nullptr, as_runner(runner));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    // The count is checked per batch, before the next one starts, since a wrong count leaves no
    // way to tell which line belongs to which crop.
    EXPECT_EQ(runner.shapes.size(), 1u);  // stopped at the first batch
  }
}

TEST(RecognizeInBatches, ErrorsOfTheRunnerAndOfASlotEndTheRun) {
  std::vector<float> buffer;
  int calls = 0;
  const RecBatchRunner failing = [&calls](std::span<const float>, std::array<std::int64_t, 4> shape)
      -> OcrResult<std::vector<CtcDecodedLine>> {
    // The first batch succeeds and the second fails, so the run already holds finished lines when
    // the error arrives.
    if (++calls == 2) return err(OcrEngineError::onnx_runtime("run failed"));
    return std::vector<CtcDecodedLine>(static_cast<std::size_t>(shape[0]));
  };
  auto got = recognize_in_batches(seven_crops(), kShape, 6, buffer, nullptr, failing);
  ASSERT_FALSE(got.ok());  // the first batch's lines are dropped with the run
  EXPECT_EQ(got.error().kind(), OcrEngineErrorKind::OnnxRuntime);
  EXPECT_EQ(got.error().message(), "run failed");

  auto crops = seven_crops();
  // Crop 3 is 200 columns wide and belongs to the first batch, so filling fails before the runner
  // is called at all.
  crops[3].data.pop_back();  // a crop whose bytes do not match its size
  RecordingRunner runner;
  RecordingPool pool;
  got = recognize_in_batches(crops, kShape, 6, buffer, &pool, as_runner(runner));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), OcrEngineErrorKind::InvalidImage);
  EXPECT_TRUE(runner.shapes.empty());
}

TEST(RecognizeInBatches, BatchesRunAtOnceGiveWhatTheyGiveOneByOne) {
  RecordingRunner alone;
  std::vector<float> buffer;
  const auto want = recognize_in_batches(thirty_crops(), kShape, 6, buffer, nullptr, as_runner(alone));
  ASSERT_TRUE(want.ok()) << want.error().text();
  ASSERT_GT(alone.batches.size(), 2u);

  // The same runner behind a lock, which also holds its first call until a second one is running,
  // so that the test sees two batches at once whenever they can be.
  std::mutex lock;
  RecordingRunner shared;
  std::atomic<int> in_flight{0}, most{0}, calls{0};
  const RecBatchRunner runner = [&](std::span<const float> tensor, std::array<std::int64_t, 4> shape) {
    // The call counts itself before it takes the lock. Counted inside the lock, in_flight could
    // not rise above 1 and overlapping batches would go unseen.
    const int now = ++in_flight;
    // Raises most to now unless another thread has already stored as much. A failed exchange
    // reloads seen, so the loop either tries again with the newer value or ends.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Only one call sees 0 here and waits. The wait is bounded to 2000 naps of a millisecond, so
    // if no second batch starts, the test goes on and fails on most instead of hanging.
    if (calls++ == 0)
      for (int i = 0; i < 2000 && most.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OcrResult<std::vector<CtcDecodedLine>> lines = [&] {
      std::lock_guard hold(lock);
      return shared(tensor, shape);
    }();
    --in_flight;
    return lines;
  };
  RecordingPool pool(2);
  // Three batches may run at once but the pool has two workers, so the smaller number decides and
  // most must be exactly 2.
  const auto got = recognize_in_batches(thirty_crops(), kShape, 6, buffer, &pool, runner, 3);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(most.load(), 2);  // at most the pool's workers
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i]->text, (*want)[i]->text) << i;
    EXPECT_EQ((*got)[i]->score, (*want)[i]->score) << i;
  }
  // The same batches; the widest among the first two started.
  auto sorted = [](std::vector<std::vector<int>> batches) {
    std::sort(batches.begin(), batches.end());
    return batches;
  };
  EXPECT_EQ(sorted(shared.batches), sorted(alone.batches));
  ASSERT_GE(shared.shapes.size(), 2u);
  EXPECT_TRUE(shared.shapes[0] == alone.shapes.back() || shared.shapes[1] == alone.shapes.back());
  EXPECT_TRUE(shared.padding_clean);
}

TEST(RecognizeInBatches, AFailureOfABatchRunAtOnceFailsTheWholeRun) {
  // Every batch holding crop 5 fails; the others answer. Whatever ran, nothing is returned.
  const RecBatchRunner runner = [](std::span<const float> tensor, std::array<std::int64_t, 4> shape)
      -> OcrResult<std::vector<CtcDecodedLine>> {
    const std::size_t k = static_cast<std::size_t>(shape[0]);
    const std::size_t sample = 3 * static_cast<std::size_t>(shape[2] * shape[3]);
    for (std::size_t j = 0; j < k; ++j)
      if (tensor[j * sample] == rec_byte_to_float()[5]) return err(OcrEngineError::onnx_runtime("run failed"));
    return std::vector<CtcDecodedLine>(k);
  };
  RecordingPool pool(2);
  std::vector<float> buffer;
  const auto got = recognize_in_batches(thirty_crops(), kShape, 6, buffer, &pool, runner, 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), OcrEngineErrorKind::OnnxRuntime);
  EXPECT_EQ(got.error().message(), "run failed");
}

TEST(RecBatchRatio, WidestCropPlusASquareOfPaddingAtLeastTheMinimum) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> keys;
    std::vector<std::size_t> group;
    double want;
  };
  // group holds indexes into keys and may be in any order: {2, 0, 1} still finds 30.5 and yields
  // 31.5. Adding 1 to a ratio adds one slot height, 48 columns.
  const Case cases[] = {
      {{2.0, 3.0}, {0, 1}, 320.0 / 48.0},  // 4 stays below the minimum 6.67
      {{6.0, 2.0}, {0, 1}, 7.0},           // a 288-column crop still gets its 48 columns of margin
      {{20.0, 30.5, 25.0}, {2, 0, 1}, 31.5},
      {{nan, 12.0}, {0, 1}, 13.0},  // NaN is ignored
      {{nan}, {0}, 320.0 / 48.0},
  };
  for (const auto& c : cases) EXPECT_EQ(rec_batch_ratio(kShape, c.group, c.keys), c.want);
}

// The columns a plan feeds the model plus its fixed cost per run, as plan_rec_batches weighs them.
double plan_cost(const std::vector<RecBatchSpan>& plan, const std::vector<double>& ratios) {
  // A span of two crops whose wider one has ratio 10 gets the ratio 11, thus 528 columns, and
  // costs 2 * 528 plus the fixed amount for a run. The width is read without a check because a
  // batch ratio is at least 320 / 48, so it cannot fail here.
  double cost = 0;
  for (const auto& span : plan) {
    std::vector<std::size_t> group(span.count);
    std::iota(group.begin(), group.end(), span.first);
    const auto width = rec_dest_width(kShape, rec_batch_ratio(kShape, group, ratios));
    cost += static_cast<double>(span.count * (*width)[2] + kRecRunCostColumns);
  }
  return cost;
}

TEST(PlanRecBatches, CutsWhereWidthsPartAndKeepsLikeWidthsTogether) {
  struct Case {
    const char* name;
    std::vector<double> ratios;  // ascending
    std::size_t batch_num;
    std::vector<RecBatchSpan> want;
  };
  // Each span is a first index and a count. Five crops of ratio 2 and one of 30 cost 5 * 320 +
  // 1488 = 3088 columns apart but 6 * 1488 = 8928 together, so the long one is split off. Near 20,
  // a split saves at most 19 columns a crop, less than another run costs. Where all crops take the
  // minimum width, several cuts cost the same, and the expected plan fills the earlier batches
  // first.
  const Case cases[] = {
      {"none", {}, 6, {}},
      {"narrow crops batch in full groups", {1, 1, 2, 2, 3, 3, 4}, 6, {{0, 6}, {6, 1}}},
      {"narrow crops, batches of two", {1, 1, 1, 1, 1}, 2, {{0, 2}, {2, 2}, {4, 1}}},
      {"a long line runs alone", {2, 2, 2, 2, 2, 30}, 6, {{0, 5}, {5, 1}}},
      {"lines within a few columns of each other stay together", {20, 20.1, 20.2, 20.2, 20.3, 20.4}, 6, {{0, 6}}},
      {"two clusters of lengths", {10, 10.2, 10.4, 25, 25.1, 25.3}, 6, {{0, 3}, {3, 3}}},
      {"a NaN counts as the minimum width", {1, 2, std::nan("")}, 6, {{0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_rec_batches(c.ratios, kShape, c.batch_num), c.want);
  }
}

// Fixed groups of batch_num are themselves a permitted plan, so a planner that picks the cheapest
// cut cannot cost more than they do. The spans must follow each other without gap or overlap and
// end at n; n can be 0, which has to give an empty plan. The ratios are sorted first because the
// planner takes them ascending.
TEST(PlanRecBatches, CoversEveryCropInOrderAndNeverCostsMoreThanFixedGroups) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> ratio(0.5, 60.0);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = gen() % 40;
    const std::size_t batch_num = 1 + gen() % 8;
    std::vector<double> ratios(n);
    for (auto& r : ratios) r = ratio(gen);
    std::sort(ratios.begin(), ratios.end());
    const auto plan = plan_rec_batches(ratios, kShape, batch_num);
    std::size_t next = 0;
    for (const auto& span : plan) {
      ASSERT_EQ(span.first, next);
      ASSERT_GE(span.count, 1u);
      ASSERT_LE(span.count, batch_num);
      next += span.count;
    }
    ASSERT_EQ(next, n);
    std::vector<RecBatchSpan> fixed;
    for (std::size_t i = 0; i < n; i += batch_num) fixed.push_back({i, std::min(batch_num, n - i)});
    EXPECT_LE(plan_cost(plan, ratios), plan_cost(fixed, ratios)) << round;
  }
}

}  // namespace
}  // namespace tova::ocr
