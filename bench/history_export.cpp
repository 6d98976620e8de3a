// The history export archive against Info-ZIP on the same files: one store of 10,000 image records,
// each with its own managed PNG of 4 to 64 KiB (a PNG signature followed by pseudo-random bytes,
// incompressible like real PNG data). Every file is read once before the runs, so all three cases
// start from the page cache; each run writes a fresh archive beside the store.
//
// BM_ExportHistoryZip: write_history_export_archive (the body of export_history_zip) for every image
//   record: snapshot, copies, documents, fsync and rename.
// BM_InfoZip3: `zip -r -q -3` of the same files, then `sync` of the archive.
// BM_InfoZip: `zip -r -q` (its default level 6), then `sync` of the archive.
//
// Target: BM_ExportHistoryZip ≤ 1.25 × BM_InfoZip3. The ratios of the best runs are printed after
// the table.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "history_export/export.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::must;

constexpr int kRecords = 10'000;
constexpr int kIterations = 3;

std::map<std::string, double> best_seconds;

void note(const std::string& name, double seconds) {
  auto [it, inserted] = best_seconds.emplace(name, seconds);
  if (!inserted) it->second = std::min(it->second, seconds);
}

std::string relative_png(int i) { return fmt::format("assets/ocr/{:03d}/shot-{:05d}.png", i / 100, i); }

// 4 KiB to 64 KiB, spread over the range.
std::size_t png_size(int i) { return 4096 + static_cast<std::size_t>(i) * 7919 % (60 * 1024 + 1); }

void write_png(const std::filesystem::path& path, std::size_t bytes, std::uint64_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::string data(bytes, '\0');
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::copy(signature, signature + 8, data.begin());
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t k = 8; k < bytes; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[k] = static_cast<char>(x >> 24);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::unique_ptr<BenchStore> the_store;

BenchStore& store() {
  if (!the_store) {
    the_store = std::make_unique<BenchStore>();
    BenchStore* st = the_store.get();
    tova::bench::seed_bench_store(*st, "history-export", [&](Storage& storage, std::int64_t) {
      const auto dir = *storage.data_directory();
      for (int i = 0; i < kRecords; ++i) write_png(dir / relative_png(i), png_size(i), static_cast<std::uint64_t>(i) + 1);
      must(run_write_transaction(storage, [](db::Connection& conn) -> Result<Unit, StorageError> {
        for (int i = 0; i < kRecords; ++i) {
          TOVA_CHECK(conn.execute("INSERT INTO assets(kind, byte_size, created_at_ms) VALUES ('image', ?1, 1)",
                                  {db::SqlValue(static_cast<std::int64_t>(png_size(i)))}));
          TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, ?3)",
                                  {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(relative_png(i)),
                                   db::SqlValue(static_cast<std::int64_t>(png_size(i)))}));
          const std::int64_t t = 1'700'000'000'000 + i;
          TOVA_CHECK(conn.execute(
              "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
              "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?2, '{}', ?2, ?2)",
              {db::SqlValue(fmt::format("img-{:05d}", i)), db::SqlValue(t), db::SqlValue(fmt::format("text {}", i)),
               db::SqlValue(conn.last_insert_rowid())}));
        }
        return Unit{};
      }), "seed");
    });
    for (int i = 0; i < kRecords; ++i) tova::bench::warm(st->dir / relative_png(i));
  }
  return *the_store;
}

std::filesystem::path output(const char* name) { return store().dir / name; }

void remove_output(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void BM_ExportHistoryZip(benchmark::State& state) {
  BenchStore& s = store();
  ExportFilter filter;
  filter.kinds = {RecordKind::Ocr};
  filter.scopes = {ExportScope::History};
  const auto dest = output("bench-export.zip");
  for (auto _ : state) {
    state.PauseTiming();
    remove_output(dest);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto summary = must(write_history_export_archive(*s.state, filter, dest.string(), "en_US"), "export");
    note("export", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (summary.files != kRecords) tova::bench::die("export left files out");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dest));
}

void run_info_zip(benchmark::State& state, const char* level, const char* name) {
  const auto dest = output(name);
  const std::string command =
      fmt::format("cd '{}' && zip -r -q {} '{}' assets/ocr && sync '{}'", store().dir.string(), level, dest.string(),
                  dest.string());
  for (auto _ : state) {
    state.PauseTiming();
    remove_output(dest);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) tova::bench::die("zip failed: " + command);
    note(name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dest));
}

void BM_InfoZip3(benchmark::State& state) { run_info_zip(state, "-3", "info-zip-3.zip"); }
void BM_InfoZip(benchmark::State& state) { run_info_zip(state, "", "info-zip-6.zip"); }

BENCHMARK(BM_ExportHistoryZip)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoZip3)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InfoZip)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  store();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto find = [](const char* name) {
    auto it = best_seconds.find(name);
    return it == best_seconds.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  };
  const double ours = find("export");
  std::printf("best runs: export %.3f s, zip -3 + sync %.3f s, zip + sync %.3f s\n", ours, find("info-zip-3.zip"),
              find("info-zip-6.zip"));
  std::printf("export / (zip -r -q -3 + sync) = %.3f (target <= 1.25)\n", ours / find("info-zip-3.zip"));
  std::printf("export / (zip -r -q + sync) = %.3f\n", ours / find("info-zip-6.zip"));
  the_store.reset();  // removes the scratch folder with its archives
  return 0;
}
