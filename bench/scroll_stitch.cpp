// The scrolling-capture stitcher on full-HD frames, no display needed.
//
// BM_ScrollStitch: 60 frames of 1920 × 1080 cut from a textured page under a fixed 60-row header
// and footer, each 120 rows further down than the one before, each pushed twice as a still view
// arrives from the stream (the first push stages the scroll, the second confirms and appends it),
// then the composition of the tall image. Weighed against a bare bound per push: a memcmp with
// the previous frame plus a memcpy of the frame (what any consumer of the stream pays at least).
// Frames are cut from the page outside the timed parts. Counters (medians over the iterations):
// ms_per_frame (both pushes of a frame plus its share of the composition), bare_ms_per_frame
// (two bare pushes), compose_ms, and ratio = ms_per_frame / bare_ms_per_frame.
// Targets: ratio ≤ 12 and ms_per_frame < 66 (15 frames a second).
//
// The first iteration's image is compared with the page's rows, so a wrong stitch stops the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "scroll_capture/stitch_test_page.h"
#include "scroll_capture/stitcher.h"

namespace {

using tova::bench::die;
using tova::scroll::PushKind;
using tova::scroll::RgbaFrame;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kBand = 60;
constexpr std::uint32_t kStep = 120;
constexpr std::uint32_t kFrames = 60;

double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const tova::scroll::stitch_testing::StitchPage& bench_page() {
  static const auto page = tova::scroll::stitch_testing::make_stitch_page(
      kWidth, (kFrames - 1) * kStep + kHeight - 2 * kBand, kBand, kBand);
  return page;
}

// The stitcher as the frame loop configures it for a 1920 × 1080 region.
tova::scroll::StitchConfig bench_config() {
  tova::scroll::StitchConfig config;
  config.max_output_height = std::max(kHeight, std::min(48'000'000U / kWidth, 32'768U));
  return config;
}

void run_scroll_stitch(benchmark::State& state) {
  const auto& page = bench_page();
  std::vector<double> stitch_ms, bare_ms, compose_ms;
  bool checked = false;
  RgbaFrame last_pushed = page.frame_at(kStep, kHeight);
  for (auto _ : state) {
    auto stitcher = tova::scroll::create_scroll_stitcher(bench_config());
    std::chrono::steady_clock::duration stitching{}, bare{};
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      RgbaFrame first = page.frame_at(i * kStep, kHeight), second = first;
      const RgbaFrame bare_frame = first;
      // The bare bound of the same two pushes: each compares with the frame pushed before it (the
      // second with an equal frame, a full scan) and keeps a copy of its own.
      const auto b0 = std::chrono::steady_clock::now();
      for (int push = 0; push < 2; ++push) {
        benchmark::DoNotOptimize(std::memcmp(bare_frame.pixels.data(), last_pushed.pixels.data(), last_pushed.pixels.size()));
        std::memcpy(last_pushed.pixels.data(), bare_frame.pixels.data(), bare_frame.pixels.size());
        benchmark::ClobberMemory();
      }
      bare += std::chrono::steady_clock::now() - b0;

      const auto t0 = std::chrono::steady_clock::now();
      const auto staged = stitcher.push_frame(std::move(first));
      const auto appended = stitcher.push_frame(std::move(second));
      stitching += std::chrono::steady_clock::now() - t0;
      const PushKind want_first = i == 0 ? PushKind::FirstFrame : PushKind::CandidateStaged;
      const PushKind want_second = i == 0 ? PushKind::Unchanged : PushKind::Appended;
      if (staged.kind != want_first || appended.kind != want_second)
        die("frame " + std::to_string(i) + ": outcomes " + std::to_string(int(staged.kind)) + ", " +
            std::to_string(int(appended.kind)));
    }
    const auto c0 = std::chrono::steady_clock::now();
    auto image = tova::scroll::compose_stitched_image(stitcher);
    const auto c1 = std::chrono::steady_clock::now();
    if (!image) die("composition: " + image.error());
    benchmark::DoNotOptimize(image->pixels.data());
    if (!checked) {
      if (!tova::scroll::stitch_testing::same_bytes(*image, page.expected(0, (kFrames - 1) * kStep, kHeight)))
        die("the stitched image differs from the page");
      checked = true;
    }
    const double compose = std::chrono::duration<double, std::milli>(c1 - c0).count();
    const double total = std::chrono::duration<double, std::milli>(stitching).count() + compose;
    stitch_ms.push_back(total / kFrames);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(bare).count() / kFrames);
    compose_ms.push_back(compose);
    state.SetIterationTime(total / 1000.0);
  }
  const double stitch = bench_median(stitch_ms), plain = bench_median(bare_ms);
  state.counters["ms_per_frame"] = stitch;
  state.counters["bare_ms_per_frame"] = plain;
  state.counters["compose_ms"] = bench_median(compose_ms);
  state.counters["ratio"] = stitch / plain;
}

}  // namespace

int main(int argc, char** argv) {
  bench_page();
  benchmark::RegisterBenchmark("BM_ScrollStitch", run_scroll_stitch)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
