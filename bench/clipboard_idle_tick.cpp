// The collection worker's tick when nothing changed: one change-count read and nothing more.
// BM_IdleTick/twin: on the in-memory pasteboard (target: median ≤ 50 µs).
// BM_IdleTick/xvfb: on the X11 pasteboard under Xvfb (target: median ≤ 150 µs).
// BM_IdleWorkerCpu: the running worker thread left alone for 3 s with collection on (ten ticks a
//   second); counter cpu_share_percent is the process CPU time over the wall time (target < 0.2 %).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "bench_support.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/worker.h"
#include "commands/managed_state.h"
#include "percentiles.h"
#include "platform/clipboard_host.h"
#include "platform/memory_clipboard_host.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/xvfb.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::make_scratch;
using tova::bench::must;

struct Setup {
  BenchStore store;
  StateRegistry states;
  std::shared_ptr<ClipboardCollector> collector;
};

std::unique_ptr<Setup> make_setup() {
  auto s = std::make_unique<Setup>();
  s->store.dir = make_scratch("clipboard-tick");
  set_config_dir_override(s->store.dir);
  auto opened = must(open_storage(s->store.dir), "open store");
  s->store.state = std::make_unique<StorageState>(std::move(opened));
  s->collector = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
  CollectionConfig config;
  config.enabled = config.text = config.images = config.files = true;
  s->collector->replace_config(config);
  s->states.manage(s->collector);
  s->states.manage(std::shared_ptr<StorageState>(s->store.state.get(), [](StorageState*) {}));
  return s;
}

void run_idle_ticks(benchmark::State& state) {
  auto setup = make_setup();
  setup->collector->set_baseline(must(current_clipboard_sequence(), "change count"));
  CollectionWorker worker(setup->states);
  run_collection_tick(worker);  // the first tick takes the baseline and the day
  time_each_call(state, 2000, [&](std::size_t) { run_collection_tick(worker); });
}

void BM_IdleTickTwin(benchmark::State& state) {
  install_clipboard_host(std::make_shared<MemoryClipboardHost>());
  run_idle_ticks(state);
}

void BM_IdleTickXvfb(benchmark::State& state) {
  const auto& display = testing::shared_x_display();
  if (!display.error.empty()) tova::bench::die("Xvfb: " + display.error);
  install_clipboard_host(make_system_clipboard_host());
  run_idle_ticks(state);
  install_clipboard_host(std::make_shared<MemoryClipboardHost>());
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleWorkerCpu(benchmark::State& state) {
  install_clipboard_host(std::make_shared<MemoryClipboardHost>());
  auto setup = make_setup();
  for (auto _ : state) {
    if (!start_collection_worker(setup->states)) tova::bench::die("the worker did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past its first ticks
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
    setup->collector->shutdown = true;
    (void)setup->collector->wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

BENCHMARK(BM_IdleTickTwin)->Name("BM_IdleTick/twin")->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTickXvfb)->Name("BM_IdleTick/xvfb")->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleWorkerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
