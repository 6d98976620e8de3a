// The embedded front end's costs: a lookup that misses (one hash, one slot, one comparison; the
// counter allocs_per_miss shows it allocates nothing), and serving the largest file against a
// one-shot BrotliDecoderDecompress of its stream into a buffer of the known size (target: serving
// takes at most 1.5 times as long; the counter serve_over_oneshot gives the ratio).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app_config/security.h"
#include "app_config/web_assets.h"

namespace {
// Counts calls to the global operator new. The anonymous namespace closes right after it because
// replacement allocation operators must be declared at global scope.
std::atomic<std::uint64_t> g_allocations{0};
}

// Every allocation of the program is counted.
void* operator new(std::size_t size) {
  // Relaxed order is enough, since only the total is read and no other data depends on it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Steady = std::chrono::steady_clock;

// entry points into the embedded table and owns nothing; decoded_size is the length after
// decompression.
struct Largest {
  const tova::WebAssetEntry* entry = nullptr;
  std::size_t decoded_size = 0;
};

// The first call looks up every entry to learn its decoded size; later calls return the stored
// result. The benchmarks call it before their loops, so that scan is not timed.
const Largest& largest() {
  static const Largest found = [] {
    Largest l;
    for (const auto& e : tova::embedded_web_assets().entries) {
      const auto bytes = tova::embedded_web_assets().lookup(e.path_view());
      // The strict comparison keeps the first of equally large files: sizes 10, 40, 40 give the
      // second entry. Empty files are never chosen, so entry stays null if nothing else decodes.
      if (bytes && bytes->size() > l.decoded_size) l = {&e, bytes->size()};
    }
    if (!l.entry) std::abort();
    std::fprintf(stderr, "largest file: %.*s, %zu bytes from a %llu-byte stream\n",
                 static_cast<int>(l.entry->path_length), l.entry->path, l.decoded_size,
                 static_cast<unsigned long long>(l.entry->data_length));
    return l;
  }();
  return found;
}

void BM_LookupMiss(benchmark::State& state) {
  const tova::WebAssetTable& table = tova::embedded_web_assets();
  const std::string key = "/assets/not-in-the-table-12345678.js";
  // Read after the key is built, so the string's own allocation is not counted.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto result = table.lookup(key);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocs_per_miss"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupMiss);

void BM_ServeLargest(benchmark::State& state) {
  const auto policy = tova::main_security_policy();
  const std::string path(largest().entry->path_view());
  for (auto _ : state) {
    auto response = tova::serve_asset(tova::embedded_web_assets(), policy, path);
    // A body of another length would mean something other than the whole file was timed.
    if (response.body.size() != largest().decoded_size) std::abort();
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ServeLargest)->Unit(benchmark::kMillisecond);

void BM_LookupLargest(benchmark::State& state) {
  const std::string path(largest().entry->path_view());
  for (auto _ : state) {
    auto bytes = tova::embedded_web_assets().lookup(path);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LookupLargest)->Unit(benchmark::kMillisecond);

void BM_OneShotDecompressLargest(benchmark::State& state) {
  const Largest& l = largest();
  std::vector<std::uint8_t> out(l.decoded_size);
  for (auto _ : state) {
    // The decoder takes the buffer's capacity in size and overwrites it with the decoded length,
    // so it is set again for each call.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(l.entry->data_length, l.entry->data, &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OneShotDecompressLargest)->Unit(benchmark::kMillisecond);

// Both, alternating in one run so they see the same machine load; the ratio of their medians.
void BM_ServeOverOneShot(benchmark::State& state) {
  const Largest& l = largest();
  const auto policy = tova::main_security_policy();
  const std::string path(l.entry->path_view());
  std::vector<std::uint8_t> out(l.decoded_size);
  std::vector<double> serve_ns, oneshot_ns;
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto response = tova::serve_asset(tova::embedded_web_assets(), policy, path);
    benchmark::DoNotOptimize(response);
    auto t1 = Steady::now();
    std::size_t size = out.size();
    BrotliDecoderDecompress(l.entry->data_length, l.entry->data, &size, out.data());
    benchmark::DoNotOptimize(out.data());
    // response is still alive here, so freeing it falls into neither figure.
    auto t2 = Steady::now();
    serve_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    oneshot_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    // Partly reorders v, which must not be empty. With 60 samples it picks index 30, the upper of
    // the two middle values.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double serve = median(serve_ns), oneshot = median(oneshot_ns);
  state.counters["serve_ms"] = serve / 1e6;
  state.counters["oneshot_ms"] = oneshot / 1e6;
  // Medians of 3 ms and 2 ms give 1.5, just on the target.
  state.counters["serve_over_oneshot"] = serve / oneshot;
}
BENCHMARK(BM_ServeOverOneShot)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
