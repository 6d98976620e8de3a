// What the in-app assistant's own steps cost, one section per step; each call is timed on its own
// and the median, 99th percentile and maximum are reported as counters (median_ns, p99_ns, max_ns).
//
// BM_SearchAppGuide/mixed_300: search_app_guide with a 300-character query that mixes Chinese and
// English, the longest one accepted, so that the terms reach their limit of 32 and every entry is
// lowered and scanned for each (target: median ≤ 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/app_guide/guide.h"
#include "bench_support.h"
#include "core/json.h"
#include "percentiles.h"

namespace {

using namespace tova;
using tova::ai_assistant::search_app_guide;
using tova::bench::die;
using Steady = std::chrono::steady_clock;

// Runs `call` once per benchmark iteration, timing each call on its own.
template <typename F>
void time_calls(benchmark::State& state, F&& call) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Steady::now();
    call();
    const auto end = Steady::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, ns);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The app guide search

// A user's question as it might reach the tool, repeated and cut to exactly `chars` characters.
std::string mixed_query(std::size_t chars) {
  const std::string_view phrase = "截图后怎么自动复制 OCR 识别的文字到剪贴板？screenshot copy markdown, 快捷键 shortcut 冲突；";
  std::string out;
  while (char_count(out) < chars) {
    for (std::size_t i = 0; i < phrase.size() && char_count(out) < chars;) {
      std::size_t len = 1;
      while (i + len < phrase.size() && (static_cast<unsigned char>(phrase[i + len]) & 0xC0) == 0x80) ++len;
      out.append(phrase.substr(i, len));
      i += len;
    }
  }
  return out;
}

void BM_SearchAppGuide_mixed_300(benchmark::State& state) {
  const std::string query = mixed_query(300);
  if (char_count(query) != 300) die("the query is not 300 characters long");
  json::Object args;
  args.append("query", query);
  const json::Value arguments(std::move(args));
  {
    auto first = search_app_guide(arguments);
    if (!first) die("search_app_guide refused the query: " + first.error());
    if (first->get("items")->as_array().empty()) die("search_app_guide answered no items");
  }
  time_calls(state, [&] {
    auto result = search_app_guide(arguments);
    benchmark::DoNotOptimize(result);
  });
}

BENCHMARK(BM_SearchAppGuide_mixed_300)->Name("BM_SearchAppGuide/mixed_300");

}  // namespace

BENCHMARK_MAIN();
