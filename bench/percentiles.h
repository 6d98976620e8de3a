// Per-call timings of a benchmark reported as counters: median, 99th percentile and maximum.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void report_percentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["max_ns"] = ns.back();
}
