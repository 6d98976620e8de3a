// What the access check costs the web-view shell per plug-in call: AccessAuthority::grants_for_call
// on this program's table for a typical hit from "main", a hit from a scroll-capture window (twelve
// patterns to try) and a refusal (the denied key). Each call is timed on its own; the median, 99th
// percentile and maximum are reported as counters (target: median under 1 µs).
#include "app_config/access_table.h"

#include <benchmark/benchmark.h>

#include "percentiles.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

const tova::AccessAuthority& authority() {
  static const tova::AccessAuthority* a = [] {
    auto manifests = tova::build_manifests();
    auto table = tova::resolve_capabilities(manifests, tova::main_capabilities());
    if (!table) std::abort();
    return new tova::AccessAuthority(std::move(manifests), std::move(*table));
  }();
  return *a;
}

void run(benchmark::State& state, std::string_view key, std::string_view window, bool expect_grants) {
  const auto& a = authority();
  const auto origin = tova::CallOrigin::local();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Steady::now();
    auto grants = a.grants_for_call(key, window, window, origin);
    const auto end = Steady::now();
    if (grants.has_value() != expect_grants) std::abort();
    benchmark::DoNotOptimize(grants);
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, ns);
}

void BM_MainWindowHit(benchmark::State& state) { run(state, "plugin:window|start_dragging", "main", true); }
void BM_ScrollCaptureHit(benchmark::State& state) {
  run(state, "plugin:window|is_maximized", "scroll-capture-selector-scroll-3", true);
}
void BM_Refusal(benchmark::State& state) { run(state, "plugin:webview|internal_toggle_devtools", "main", false); }

BENCHMARK(BM_MainWindowHit);
BENCHMARK(BM_ScrollCaptureHit);
BENCHMARK(BM_Refusal);

}  // namespace

BENCHMARK_MAIN();
