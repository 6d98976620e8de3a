// Importing files as path references through the body the command runs: each pass imports 100 new
// small files (200 to 300 bytes, in a folder of their own) into one store under the default
// settings, which grows by 100 references a pass. Counters: median_ns (the p50 of one import of
// 100 files), p99_ns, max_ns (no target; reported in the closing note).
//
// BM_Import100/backups_off: save and promotion per file.
// BM_Import100/backups_on: save, a verified backup copy into the data folder, and promotion.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "path_references/file_import.h"
#include "percentiles.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;

constexpr int kFilesPerImport = 100;

struct Library {
  Library() {
    dir = make_scratch("path-reference-import");
    set_config_dir_override(dir / "config");
    install_retention_settings_reader();
    state = std::make_unique<StorageState>(must(open_storage(dir / "data"), "open store"));
  }
  ~Library() {
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<StorageState> state;
  int folders = 0;
};

Library& library() {
  static Library lib;
  return lib;
}

void pin_backups(bool on) {
  AppSettings settings;
  settings.path_ref_also_backup = on;
  PinnedSettingsWriteLock lock;
  lock.pin(std::move(settings));
}

std::vector<std::string> new_files(Library& lib) {
  const std::filesystem::path folder = lib.dir / "files" / std::to_string(lib.folders++);
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < kFilesPerImport; ++i) {
    const std::filesystem::path p = folder / fmt::format("file-{}.txt", i);
    std::ofstream(p, std::ios::binary) << std::string(200 + i, static_cast<char>('a' + i % 26)) << lib.folders;
    paths.push_back(p.string());
  }
  return paths;
}

void BM_Import100(benchmark::State& state, bool backups) {
  Library& lib = library();
  pin_backups(backups);
  std::vector<double> ns;
  for (auto _ : state) {
    state.PauseTiming();
    const auto paths = new_files(lib);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = import_path_reference_files(*lib.state, nullptr, paths);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    if (!result) die("import: " + result.error());
    if (result->count != kFilesPerImport || !result->failed.empty() || result->reused)
      die(fmt::format("import: {} of {} files", result->count, kFilesPerImport));
  }
  report_percentiles(state, ns);
  PinnedSettingsWriteLock lock;
  lock.clear();
}

BENCHMARK_CAPTURE(BM_Import100, backups_off, false)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import100, backups_on, true)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
