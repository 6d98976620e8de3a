// What reading the AI-access configuration costs a request once it is cached (an endpoint call
// reads it up to three times): load_automation_settings on a warm cache, which still resolves the
// configuration folder (reading "config_dir.txt") and compares it with the cached one. HOME points
// into a scratch folder holding a full set of the three files.
//
// BM_WarmLoad/default: no "config_dir.txt", the default folder in force.
// BM_WarmLoad/pointer: "config_dir.txt" names another folder.
// Each call is timed on its own; counters median_ns, p99_ns, max_ns (target: median ≤ 20 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/state/lock.h"
#include "bench_support.h"
#include "percentiles.h"

namespace {

using namespace tova;
using namespace tova::automation;
using tova::bench::die;
using tova::bench::make_scratch;

// A configuration with every file's parts filled, so the first (cold) load reads real files.
Config sample_config() {
  Config c;
  c.ai_enabled = true;
  c.token = std::string(64, 'f');
  c.permissions.images = true;
  c.permissions.paste = true;
  c.permissions.read_text = {true, true};
  c.permissions.read_notes = true;
  c.record_filter.excluded_tag_ids.assign(200, "tag-0123456789");
  c.record_filter.excluded_reference_folders = {"/home/u/private/", "/srv/secret/"};
  c.allowed_folders = {"/home/u/Documents"};
  return c;
}

void run(benchmark::State& state, bool pointer) {
  const std::filesystem::path home = make_scratch(pointer ? "automation-pointer" : "automation-default");
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::path dir = home / ".pelkaro";
  std::filesystem::create_directories(dir);
  if (pointer) {
    const std::filesystem::path target = home / "elsewhere";
    std::ofstream(dir / "config_dir.txt") << target.string() << "\n";
    dir = target;
  }
  if (!write_automation_config(sample_config(), dir)) die("could not write the settings files");

  AutomationState automation;
  auto locked = lock_automation_state(automation);
  if (!locked) die("could not lock the automation state");
  auto cold = load_automation_settings(*locked);
  if (!cold || !(**cold == sample_config())) die("the cold load did not read the files written");

  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto config = load_automation_settings(*locked);
    const auto end = std::chrono::steady_clock::now();
    if (!config) die("a warm load failed");
    benchmark::DoNotOptimize(config);
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  report_percentiles(state, ns);
}

void BM_WarmLoad_default(benchmark::State& state) { run(state, false); }
void BM_WarmLoad_pointer(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_WarmLoad_default)->Name("BM_WarmLoad/default");
BENCHMARK(BM_WarmLoad_pointer)->Name("BM_WarmLoad/pointer");

}  // namespace

BENCHMARK_MAIN();
