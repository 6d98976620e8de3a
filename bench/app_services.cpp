// The update check's evaluation on a manifest near the body limit: about 1 MiB holding 3,000
// release notes, every one of them newer than the application and none past the latest, so an
// update is available and all 3,000 are decoded, checked for repeats, sorted and kept. Weighed
// against the JSON module's plain parse of the same bytes (target: at most twice as long; the
// counter evaluate_over_parse gives the ratio of the medians, both timed alternately in one run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_service_commands/update_fetch.h"
#include "app_services/update_manifest.h"
#include "core/json.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace tova;

constexpr int kNotes = 3000;

// Versions 1.1.0 to 1.3000.0 written in a shuffled order (the evaluation sorts them), two notes
// each, the texts sized so the whole document comes to just under 1 MiB.
const std::string& manifest() {
  static const std::string text = [] {
    std::vector<int> order(kNotes);
    for (int i = 0; i < kNotes; ++i) order[i] = i + 1;
    std::uint32_t state = 2463534242u;
    for (int i = kNotes - 1; i > 0; --i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::swap(order[i], order[state % static_cast<std::uint32_t>(i + 1)]);
    }
    const std::string filler(74, 'x');
    std::string out = R"({"schemaVersion":2,"language":"en","platforms":{")" + std::string(app_service_commands::kUpdatePlatformKey) +
                      R"(":{"version":"1.3000.0","url":"https://updates.example.org/get/1.3000.0"}},"releases":[)";
    for (int i = 0; i < kNotes; ++i) {
      const std::string v = "1." + std::to_string(order[i]) + ".0";
      if (i) out += ',';
      out += R"({"version":")" + v + R"(","date":"2026-03-14","dateLabel":"March 14, 2026","summary":"Release )" + v +
             R"( with fixes","notes":[{"title":"Faster search","text":"Search )" + filler +
             R"("},{"title":"Fixes","text":"Fixed )" + filler + R"("}]})";
    }
    out += "]}";
    if (out.size() > app_service_commands::kMaxManifestBytes) {
      std::fprintf(stderr, "the manifest is %zu bytes, over the limit\n", out.size());
      std::abort();
    }
    std::fprintf(stderr, "manifest: %zu bytes, %d release notes\n", out.size(), kNotes);
    return out;
  }();
  return text;
}

void evaluate_once() {
  auto result = evaluate_update_manifest(manifest(), app_service_commands::kUpdatePlatformKey, "1.0.0",
                                         UpdateLanguage::En, &app_service_commands::accept_update_address);
  if (!result || !result->update_available || result->releases.size() != kNotes || !result->notes_complete)
    std::abort();
  benchmark::DoNotOptimize(result);
}

void parse_once() {
  auto parsed = json::parse(manifest());
  if (!parsed) std::abort();
  benchmark::DoNotOptimize(parsed);
}

void BM_EvaluateManifest(benchmark::State& state) {
  for (auto _ : state) evaluate_once();
}
BENCHMARK(BM_EvaluateManifest)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) parse_once();
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_EvaluateOverParse(benchmark::State& state) {
  std::vector<double> evaluate_ns, parse_ns;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    evaluate_once();
    const auto t1 = Steady::now();
    parse_once();
    const auto t2 = Steady::now();
    evaluate_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    parse_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double evaluate = median(evaluate_ns), parse = median(parse_ns);
  state.counters["evaluate_ms"] = evaluate / 1e6;
  state.counters["parse_ms"] = parse / 1e6;
  state.counters["evaluate_over_parse"] = evaluate / parse;
}
BENCHMARK(BM_EvaluateOverParse)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
