// Collecting a copy under Xvfb with 10,000 paste items already stored.
// BM_Collect/copy_to_commit: xclip takes CLIPBOARD with a short text; the time until the running
//   collection worker has committed its paste item (target: p95 ≤ 150 ms). Counters p50_ns,
//   p95_ns, max_ns.
// BM_Collect/save_alone: the save of a short text by itself (no target).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/saving/save_content.h"
#include "clipboard_collection/worker.h"
#include "commands/managed_state.h"
#include "platform/clipboard_host.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/xvfb.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;
using Clock = std::chrono::steady_clock;

constexpr int kSeeded = 10'000;
constexpr int kCopies = 40;

// The scratch store with its seeded items and the collector; removed when the program ends.
struct Library {
  Library() {
    store.dir = make_scratch("clipboard-collect");
    set_config_dir_override(store.dir);
    {
      // The default settings keep every paste item (no count limit for them).
      PinnedSettingsWriteLock lock;
      lock.pin(default_settings());
    }
    install_retention_settings_reader();
    store.state = std::make_unique<StorageState>(must(open_storage(store.dir), "open store"));
    auto guard = must(read_storage_state(*store.state), "storage guard");
    for (int i = 0; i < kSeeded; ++i)
      must(save_collected_content(*guard, CollectedText{"seeded item " + std::to_string(i)}, std::nullopt), "seed");
    collector = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    CollectionConfig config;
    config.enabled = config.text = config.images = config.files = true;
    collector->replace_config(config);
    states.manage(collector);
    states.manage(std::shared_ptr<StorageState>(store.state.get(), [](StorageState*) {}));
  }
  tova::bench::BenchStore store;
  StateRegistry states;
  std::shared_ptr<ClipboardCollector> collector;
};

Library& library() {
  static Library lib;
  return lib;
}

std::int64_t paste_count(Library& lib) {
  auto guard = must(read_storage_state(*lib.store.state), "storage guard");
  auto conn = must(lock_read_connection(*guard), "connection");
  return must(conn->query_i64("SELECT count(*) FROM paste_items"), "count");
}

pid_t copy_with_xclip(const std::filesystem::path& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void report(benchmark::State& state, std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p95_ns"] = ns[ns.size() * 95 / 100];
  state.counters["max_ns"] = ns.back();
}

void BM_CopyToCommit(benchmark::State& state) {
  const auto& display = testing::shared_x_display();
  if (!display.error.empty()) die("Xvfb: " + display.error);
  install_clipboard_host(make_system_clipboard_host());
  Library& lib = library();
  if (!start_collection_worker(lib.states)) die("the worker did not start");
  std::vector<double> ns;
  for (auto _ : state) {
    for (int i = 0; i < kCopies; ++i) {
      const auto file = lib.store.dir / ("copy-" + std::to_string(i) + ".txt");
      std::ofstream(file) << "copied text " << i;
      const std::int64_t before = paste_count(lib);
      const auto t0 = Clock::now();
      const pid_t pid = copy_with_xclip(file);
      while (paste_count(lib) == before) {
        if (Clock::now() - t0 > std::chrono::seconds(10)) die("the copy was not collected");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the loss of ownership is a change too
    }
  }
  lib.collector->shutdown = true;
  (void)lib.collector->wake();
  report(state, std::move(ns));
}

void BM_SaveAlone(benchmark::State& state) {
  Library& lib = library();
  std::vector<double> ns;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto guard = must(read_storage_state(*lib.store.state), "storage guard");
      const auto t0 = Clock::now();
      must(save_collected_content(*guard, CollectedText{"saved alone " + std::to_string(i)}, std::nullopt), "save");
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  report(state, std::move(ns));
}

BENCHMARK(BM_CopyToCommit)->Name("BM_Collect/copy_to_commit")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAlone)->Name("BM_Collect/save_alone")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
