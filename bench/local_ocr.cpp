// Local recognition of the committed 1920 × 1080 screenshot (about 60 text lines) with the service's
// engine and settings, warm (one untimed run first).
//
// BM_LocalOcr: run_local_ocr from the image bytes to the result's JSON text, against the sum of the
//   runtime's session runs inside the same call. Counters: total_ms and model_ms (medians),
//   overhead_pct (median of the per-call (total − model) / model), lines, cores. Targets:
//   overhead ≤ 10 %; total at most the peer's median (scripts/bench_local_ocr.sh runs the peer).
// BM_LocalOcrTall/N: the same screenshot stacked N times (1920 × 1080·N, N = 1, 4, 10), as a
//   tall scroll capture is, through run_local_ocr. Counters (medians): total_ms, ms_per_screen,
//   lines, lines_per_screen. Target: time grows linearly with the height (ms_per_screen of 4 and
//   10 screens within about 1.5 times that of one), and every screen keeps its lines.
// BM_LocalOcrStages: where the time goes (diagnosis, no target). Counters (medians): decode_ms,
//   det_model_ms, det_rest_ms (detector input and boxes), rec_model_ms, rec_rest_ms (crops,
//   batches and decoding of the recognition side).
//
// Options of its own, taken before the benchmark library's:
//   --resource-dir=DIR  where ocr/ppocrv6-small and the runtime library are looked up (default: the
//                       resources folder beside the built tovaline executable);
//   --image=FILE        the image (default: bench/fixtures/screenshot_1080p.png);
//   --text-out=FILE     writes the recognised lines of the last timed call there, one a line;
//   --runs=N            timed calls (default 10);
//   --intra-threads=N   diagnosis only: rebuilds the engine with N intra-op threads per session
//                       instead of the service's 6 (for runs on few cores).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "image_codec/image_codec.h"
#include "core/processors.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/recognition.h"
#include "local_ocr/service.h"
#include "ocr_engine/pipeline/image_load.h"
#include "ocr_engine/pipeline/pipeline.h"
#include "ocr_engine/pipeline/sessions.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using tova::bench::option_value;
using tova::bench::take_own_options;
namespace fs = std::filesystem;

struct Options {
  fs::path resource_dir = fs::path(TOVALINE_EXE).parent_path() / "resources";
  fs::path image = fs::path(__FILE__).parent_path() / "fixtures" / "screenshot_1080p.png";
  std::optional<fs::path> text_out;
  int runs = 10;
  std::optional<int> intra_threads;
};

Options& options() {
  static Options o;
  return o;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot open " + p.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) die("cannot read " + p.string());
  return bytes;
}

// The service's state, initialised as the initialise command does it.
LocalOcrState& engine() {
  static LocalOcrState* state = [] {
    auto* s = new LocalOcrState;  // kept to the end: the runtime outlives every run
    const auto paths = must(resolve_local_ocr_resources(options().resource_dir), "resolving the local OCR resources");
    must(run_local_ocr_initialization(paths, *s->runtime, *s->status, *s->init_lock), "initialising local OCR");
    if (const auto intra = options().intra_threads) {
      // A diagnosis run only: the service's engine rebuilt with another intra-op thread count.
      auto config = build_local_ocr_config(paths);
      config.det.runtime.intra_threads = std::size_t(*intra);
      config.rec.runtime.intra_threads = std::size_t(*intra);
      auto pipeline = ocr::build_ocr_pipeline(std::move(config));
      if (!pipeline) die("rebuilding the engine: " + pipeline.error().text());
      s->runtime->slot->pipeline.reset();
      s->runtime->slot->pipeline.emplace(std::move(pipeline).value());
    }
    return s;
  }();
  return *state;
}

// The processors this process may run on, as nproc counts them (a taskset narrows them).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timed {
  double total_ms = 0;
  double model_ms = 0;
  LocalOcrResult result;
};

// One request as the commands make it: a fresh cancellation handle and an owned copy of the bytes,
// both prepared before the clock starts.
Timed recognise_once(LocalOcrState& state, const std::vector<std::uint8_t>& image) {
  OcrCancellationRegistry registry;
  auto handle = register_ocr_request(registry, "bench");
  std::vector<std::uint8_t> bytes = image;
  const std::uint64_t model0 = ocr::session_run_nanoseconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto result = run_local_ocr(*state.runtime, std::move(bytes), handle);
  std::string json;
  if (result) json = serialize_local_ocr_result(*result);
  const auto t1 = std::chrono::steady_clock::now();
  const std::uint64_t model1 = ocr::session_run_nanoseconds();
  forget_ocr_request(registry, "bench");
  if (!result) die("run_local_ocr: " + result.error());
  benchmark::DoNotOptimize(json.data());
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), double(model1 - model0) / 1e6,
          std::move(result).value()};
}

void run_local(benchmark::State& state) {
  LocalOcrState& s = engine();
  const std::vector<std::uint8_t> image = read_file(options().image);
  Timed last = recognise_once(s, image);  // warm-up, untimed
  std::vector<double> total, model, overhead;
  for (auto _ : state) {
    last = recognise_once(s, image);
    total.push_back(last.total_ms);
    model.push_back(last.model_ms);
    overhead.push_back(100.0 * (last.total_ms - last.model_ms) / last.model_ms);
    state.SetIterationTime(last.total_ms / 1e3);
  }
  state.counters["total_ms"] = median(total);
  state.counters["model_ms"] = median(model);
  state.counters["overhead_pct"] = median(overhead);
  state.counters["lines"] = double(last.result.blocks.size());
  state.counters["cores"] = double(usable_processors());
  // The count the sessions run with: the configured one held to the usable processors.
  state.counters["intra_threads"] = double(threads_for(options().intra_threads.value_or(6)));
  if (options().text_out) {
    std::ofstream out(*options().text_out, std::ios::binary | std::ios::trunc);
    for (const auto& line : join_block_texts(last.result.blocks)) out << line << '\n';
    if (!out) die("cannot write " + options().text_out->string());
  }
}

// The image stacked `screens` times, one copy under the other, as a PNG.
std::vector<std::uint8_t> stacked(const std::vector<std::uint8_t>& png, int screens) {
  auto decoded = image::decode_any(png);
  if (!decoded) die("decoding the image: " + decoded.error().text);
  const image::Image& one = decoded.value();
  image::Image tall{one.width, one.height * std::uint32_t(screens), one.color, {}};
  tall.data.reserve(one.data.size() * std::size_t(screens));
  for (int i = 0; i < screens; ++i) tall.data.insert(tall.data.end(), one.data.begin(), one.data.end());
  auto encoded = image::encode_png(tall);
  if (!encoded) die("encoding the stacked image: " + encoded.error().text);
  return std::move(encoded).value();
}

void run_tall(benchmark::State& state) {
  LocalOcrState& s = engine();
  const int screens = int(state.range(0));
  const std::vector<std::uint8_t> image = stacked(read_file(options().image), screens);
  Timed last = recognise_once(s, image);  // warm-up, untimed
  std::vector<double> total;
  for (auto _ : state) {
    last = recognise_once(s, image);
    total.push_back(last.total_ms);
    state.SetIterationTime(last.total_ms / 1e3);
  }
  state.counters["total_ms"] = median(total);
  state.counters["ms_per_screen"] = median(total) / screens;
  state.counters["lines"] = double(last.result.blocks.size());
  state.counters["lines_per_screen"] = double(last.result.blocks.size()) / screens;
}

int positive(const std::string& text, const char* name) {
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || n < 1) die(std::string(name) + " needs a positive whole number, got " + text);
  return n;
}

// Where the time outside the model goes, from the engine's own entry points on the same image:
// the decode alone, a detection-only run (decode, detector input, detector, boxes) and the full run,
// each split into model time and the rest. The rest of the recognition side (crops, batches, CTC)
// is the full run's rest less the detection-only run's rest.
void run_stages(benchmark::State& state) {
  LocalOcrState& s = engine();
  const std::vector<std::uint8_t> image = read_file(options().image);
  ocr::OcrPipeline& pipeline = *s.runtime->slot->pipeline;  // the bench is the only user
  auto timed = [&](auto&& body) {
    const std::uint64_t m0 = ocr::session_run_nanoseconds();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    return std::pair{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                     double(ocr::session_run_nanoseconds() - m0) / 1e6};
  };
  auto decode = [&] {
    auto img = ocr::load_oriented_image(std::span<const std::uint8_t>(image));
    if (!img) die("decode: " + img.error().text());
    benchmark::DoNotOptimize(img->data.data());
  };
  auto run_with = [&](bool recognition) {
    return [&pipeline, &image, recognition] {
      auto o = local_ocr_run_options();
      o.run_recognition = recognition;
      auto out = ocr::run_ocr(pipeline, image, o, nullptr);
      if (!out) die("run_ocr: " + out.error().text());
      benchmark::DoNotOptimize(out->boxes.data());
    };
  };
  const auto det_only = run_with(false), full = run_with(true);
  det_only();
  full();  // warm-up, untimed
  std::vector<double> dec, det_rest, det_model, rec_rest, rec_model;
  for (auto _ : state) {
    const auto [d, dm] = timed(decode);
    const auto [t_det, m_det] = timed(det_only);
    const auto [t_full, m_full] = timed(full);
    dec.push_back(d);
    det_model.push_back(m_det);
    det_rest.push_back(t_det - m_det - d);
    rec_model.push_back(m_full - m_det);
    rec_rest.push_back((t_full - m_full) - (t_det - m_det));
    state.SetIterationTime((d + t_det + t_full) / 1e3);
  }
  state.counters["decode_ms"] = median(dec);
  state.counters["det_model_ms"] = median(det_model);
  state.counters["det_rest_ms"] = median(det_rest);
  state.counters["rec_model_ms"] = median(rec_model);
  state.counters["rec_rest_ms"] = median(rec_rest);
}

// Takes this program's own options out of argv, leaving the rest to the benchmark library.
void take_options(int& argc, char** argv) {
  take_own_options(argc, argv, [](std::string_view arg) {
    if (auto v = option_value(arg, "--resource-dir=")) options().resource_dir = fs::absolute(*v);
    else if (auto v = option_value(arg, "--image=")) options().image = *v;
    else if (auto v = option_value(arg, "--text-out=")) options().text_out = *v;
    else if (auto v = option_value(arg, "--runs=")) options().runs = positive(*v, "--runs");
    else if (auto v = option_value(arg, "--intra-threads=")) options().intra_threads = positive(*v, "--intra-threads");
    else return false;
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  take_options(argc, argv);
  benchmark::RegisterBenchmark("BM_LocalOcr", run_local)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(options().runs);
  benchmark::RegisterBenchmark("BM_LocalOcrTall", run_tall)
      ->Arg(1)
      ->Arg(4)
      ->Arg(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(options().runs);
  benchmark::RegisterBenchmark("BM_LocalOcrStages", run_stages)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(options().runs);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
