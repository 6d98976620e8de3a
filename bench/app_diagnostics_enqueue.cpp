// What logging costs its callers: one application error event offered to the sink (distinct repeat
// keys, so suppression never short-cuts it), and one capture event recorded, both with their
// writer threads running against a real log folder. Each call is timed on its own; the median,
// 99th percentile and maximum are reported as counters (target: median under 5 µs).
#include <benchmark/benchmark.h>

#include "percentiles.h"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

fs::path scratch_folder() {
  std::string tmpl = (fs::temp_directory_path() / "tovaline-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_AppEventEnqueue(benchmark::State& state) {
  const fs::path folder = scratch_folder();
  auto app = tova::AppDiagnostics::create(true, 14);
  if (!tova::initialize_app_diagnostics_writer(*app, folder / "logs").ok()) std::abort();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::int32_t key = 0;
  std::uint64_t queued = 0;
  for (auto _ : state) {
    // Keep the bounded queue from filling, so that every timed call takes the queuing path.
    if (app->counters().queued.load(std::memory_order_relaxed) > 96) {
      state.PauseTiming();
      while (app->counters().queued.load() > 8) std::this_thread::yield();
      state.ResumeTiming();
    }
    tova::AppDiagnosticInput input;
    input.operation = static_cast<tova::AppDiagnosticOperation>(key % 32);
    input.error_kind = tova::AppDiagnosticErrorKind::Timeout;
    input.os_code = key++;  // a new repeat key every time
    input.duration_ms = 12;
    const auto start = Steady::now();
    const bool ok = tova::submit_app_diagnostic_event(*app, input, tova::AppDiagnosticSource::Backend, std::nullopt);
    const auto end = Steady::now();
    benchmark::DoNotOptimize(ok);
    queued += ok;
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, ns);
  state.counters["queued"] = static_cast<double>(queued);
  tova::shutdown_app_diagnostics_writer(*app);
  app.reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_AppEventEnqueue)->Iterations(200'000)->Unit(benchmark::kMicrosecond);

void BM_CaptureEventRecord(benchmark::State& state) {
  const fs::path folder = scratch_folder();
  auto capture = tova::diag::CaptureDiagnostics::create(true, 14);
  tova::diag::start_capture_log_writer(*capture, folder / "logs");
  const std::string id =
      tova::diag::begin_capture_session(*capture, tova::diag::CaptureMode::Region, {}, {}, false, {}).capture_id;
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::uint64_t queued = 0;
  for (auto _ : state) {
    if (capture->log_queue()->queue_depth.load(std::memory_order_relaxed) > 384) {
      state.PauseTiming();
      while (capture->log_queue()->queue_depth.load() > 16) std::this_thread::yield();
      state.ResumeTiming();
    }
    tova::diag::CaptureEvent event;
    event.capture_id = id;
    event.details.stage = tova::diag::CaptureStage::PreviewUpdated;
    event.details.outcome = tova::diag::CaptureOutcome::Success;
    event.details.elapsed_ms = 42;
    event.details.window_visible = true;
    const auto start = Steady::now();
    const bool ok = tova::diag::record_capture_event(*capture, tova::diag::CaptureEventSource::Frontend, std::move(event),
                                                     std::nullopt);
    const auto end = Steady::now();
    benchmark::DoNotOptimize(ok);
    queued += ok;
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, ns);
  state.counters["queued"] = static_cast<double>(queued);
  tova::diag::stop_capture_log_writer(*capture);
  capture.reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_CaptureEventRecord)->Iterations(200'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
