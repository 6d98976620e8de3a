// Per-call timings of a benchmark reported as counters: median, 99th percentile and maximum.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

inline void report_percentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["max_ns"] = ns.back();
}

// Times each of `count` calls `call(0)` … `call(count - 1)` on every pass and reports the percentiles
// of the last pass.
template <typename F>
void time_each_call(benchmark::State& state, std::size_t count, F&& call) {
  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call(i);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  report_percentiles(state, ns);
}
