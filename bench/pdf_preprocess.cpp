// Page preprocessing on a letter page at 300 dpi (2550 × 3300 RGBA, white with rows of dark
// glyph-like marks and mild noise, like a rendered scan).
//
// BM_PreprocessStep/<step>: one operation on the page (gray conversion from RGBA; equalisation,
//   median, adaptive threshold and Otsu on the gray page). Counter: time_per_pixel.
// BM_PreprocessPagePng/<options>: the PNG in, the PNG out, for the gray page alone and for every
//   option on, beside BM_PreprocessBareCodec (the decode and the gray PNG encode with nothing in
//   between), so the operations' share of a call shows. No target: linear time is the point.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "image_codec/image_codec.h"
#include "pdf_workspace/preprocess.h"

namespace {

using namespace tova;
using namespace tova::pdf_workspace;

constexpr std::uint32_t kPageWidth = 2550;
constexpr std::uint32_t kPageHeight = 3300;

const image::Image& bench_page() {
  static const image::Image page = [] {
    image::Image p{kPageWidth, kPageHeight, image::ColorType::Rgba8,
                   std::vector<std::uint8_t>(std::size_t{kPageWidth} * kPageHeight * 4, 255)};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (std::uint32_t y = 0; y < kPageHeight; ++y)
      for (std::uint32_t x = 0; x < kPageWidth; ++x) {
        // Lines of 40 px every 60 px inside the margins; marks 18 px wide with 8 px gaps.
        const bool in_text = x > 300 && x < kPageWidth - 300 && y > 300 && y < kPageHeight - 300 && (y % 60) < 40 &&
                             (x % 26) < 18 && ((x / 26 + y / 60) % 7) != 0;
        const int base = in_text ? 30 : 245;
        std::uint8_t* px = p.data.data() + (std::size_t{y} * kPageWidth + x) * 4;
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
      }
    return p;
  }();
  return page;
}

const image::Image& bench_gray_page() {
  static const image::Image gray = gray_bt709(bench_page());
  return gray;
}

const std::vector<std::uint8_t>& bench_page_png() {
  static const std::vector<std::uint8_t> png = [] {
    auto r = image::encode_png(bench_page());
    if (!r) std::abort();
    return *r;
  }();
  return png;
}

void BM_PreprocessStep(benchmark::State& state) {
  const int step = static_cast<int>(state.range(0));
  const image::Image& gray = bench_gray_page();
  for (auto _ : state) {
    if (step == 0) {
      benchmark::DoNotOptimize(gray_bt709(bench_page()));
      continue;
    }
    if (step == 2) {
      benchmark::DoNotOptimize(median_3x3_gray(gray));
      continue;
    }
    state.PauseTiming();
    image::Image work = gray;
    state.ResumeTiming();
    if (step == 1) equalize_gray_histogram(work);
    if (step == 3) adaptive_mean_threshold_gray(work);
    if (step == 4) otsu_threshold_gray(work);
    benchmark::DoNotOptimize(work.data.data());
  }
  static const char* const names[] = {"gray", "equalize", "median", "adaptive", "otsu"};
  state.SetLabel(names[step]);
  // Seconds per pixel (shown with its SI prefix, "n" for nanoseconds).
  state.counters["time_per_pixel"] = benchmark::Counter(
      double(kPageWidth) * kPageHeight, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreprocessStep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_PreprocessPagePng(benchmark::State& state) {
  const PreprocessOptions options =
      state.range(0) == 0 ? PreprocessOptions{true, false, false, false, false} : PreprocessOptions{true, true, true, true, true};
  const auto& png = bench_page_png();
  for (auto _ : state) {
    auto out = preprocess_page_png(png, options);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(preprocess_options_text(options));
}
BENCHMARK(BM_PreprocessPagePng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PreprocessBareCodec(benchmark::State& state) {
  const auto& png = bench_page_png();
  for (auto _ : state) {
    auto decoded = image::decode(png, image::Format::Png);
    if (!decoded) std::abort();
    // The same gray pixels the preprocessed page would carry, without computing them.
    image::Image gray{decoded->width, decoded->height, image::ColorType::L8, bench_gray_page().data};
    auto out = image::encode_png(gray);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PreprocessBareCodec)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
