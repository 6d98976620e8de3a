// The file cleanup list over a store of 10,000 managed asset files, each a real file of 1–4 KiB in
// one of 100 month-like folders: 9,000 are the images of live image records, 1,000 are cleanup
// files (500 retained, 500 queued for the collector). Each case calls the command's work in process
// (the scan, the filters and the page) and encodes the reply. Counters: median_ns (the p50),
// p99_ns, max_ns, after one untimed warm-up call.
//
// BM_QueryCleanupFiles/first_page: the default query (first 100 items, every kind).
// BM_QueryCleanupFiles/search: a search that matches a tenth of the files, page of 100.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "cleanup/file_operations.h"
#include "core/json_record.h"
#include "percentiles.h"
#include "storage/assets_fs.h"
#include "storage/db.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::must;

constexpr int kFiles = 10'000;
constexpr int kCleanupEvery = 10;  // one file in ten is a cleanup file
constexpr int kCallsPerCase = 30;

std::string relative_of(int i) { return fmt::format("assets/ocr/{:02d}/file-{:05d}.png", i % 100, i); }

Result<Unit, StorageError> populate(const db::Connection& conn, const std::filesystem::path& dir) {
  TOVA_TRY(auto asset, conn.prepare("INSERT INTO assets(kind, created_at_ms) VALUES ('image', 1)"));
  TOVA_TRY(auto file, conn.prepare("INSERT INTO asset_files(asset_pk, managed_path, byte_size, sha256, retained_at_ms, "
                                   "retained_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TOVA_TRY(auto queue,
           conn.prepare(
               "INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, "
               "expected_byte_size, eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, 1, 1, 1)"));
  TOVA_TRY(auto record, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, "
                                     "created_at_ms, updated_at_ms) VALUES (?1, ?2, '', ?3, ?2, ?2, ?2)"));
  for (int i = 0; i < kFiles; ++i) {
    const std::string relative = relative_of(i);
    const std::string content(1024 + (i % 4) * 1024, static_cast<char>('a' + i % 26));
    const auto path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const std::string sha = tova::sha256_hex_of(content + std::to_string(i));

    asset.reset();
    TOVA_CHECK(asset.run());
    const std::int64_t asset_pk = conn.last_insert_rowid();
    const bool cleanup = i % kCleanupEvery == 0;
    const bool retained = cleanup && (i / kCleanupEvery) % 2 == 0;
    file.reset();
    TOVA_CHECK(file.bind(1, asset_pk));
    TOVA_CHECK(file.bind(2, relative));
    TOVA_CHECK(file.bind(3, static_cast<std::int64_t>(content.size())));
    TOVA_CHECK(file.bind(4, sha));
    TOVA_CHECK(retained ? file.bind(5, std::int64_t{1}) : file.bind(5, nullptr));
    TOVA_CHECK(retained ? file.bind(6, "bench") : file.bind(6, nullptr));
    TOVA_CHECK(file.run());
    const std::int64_t file_pk = conn.last_insert_rowid();
    if (cleanup && !retained) {
      queue.reset();
      TOVA_CHECK(queue.bind(1, file_pk));
      TOVA_CHECK(queue.bind(2, relative));
      TOVA_CHECK(queue.bind(3, sha));
      TOVA_CHECK(queue.bind(4, static_cast<std::int64_t>(content.size())));
      TOVA_CHECK(queue.run());
    } else if (!cleanup) {
      record.reset();
      TOVA_CHECK(record.bind(1, fmt::format("bench-{:05d}", i)));
      TOVA_CHECK(record.bind(2, std::int64_t{1'600'000'000'000} + i));
      TOVA_CHECK(record.bind(3, file_pk));
      TOVA_CHECK(record.run());
    }
  }
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    store.dir = tova::bench::make_scratch("cleanup-files");
    auto storage = must(open_storage(store.dir), "open");
    must(run_write_transaction(*storage, [&](db::Connection& conn) { return populate(conn, store.dir); }), "populate");
    must(storage->writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
    store.storage = storage.get();
    store.state = std::make_unique<StorageState>(std::move(storage));
    // One call before any timing: the first one of the process also reads the database and the
    // file metadata into the caches.
    must(query_cleanup_files(*store.storage, CleanupFilesQuery{}), "warm-up");
    return true;
  }();
  (void)filled;
  return store;
}

void run_case(benchmark::State& state, const CleanupFilesQuery& query) {
  const StorageState& storage_state = *bench_store().state;  // seeded before any timing
  CleanupFilePage last;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto guard = must(read_storage_state(storage_state), "read guard");
    last = must(query_cleanup_files(*guard, query), "query");
    benchmark::DoNotOptimize(json::encode_text(last));
  });
  if (last.unavailable != 0) tova::bench::die("a cleanup file failed its verification");
  state.counters["total"] = static_cast<double>(last.total);
  state.counters["page"] = static_cast<double>(last.items.size());
}

void BM_QueryCleanupFiles_first_page(benchmark::State& state) { run_case(state, CleanupFilesQuery{}); }
BENCHMARK(BM_QueryCleanupFiles_first_page)
    ->Name("BM_QueryCleanupFiles/first_page")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_QueryCleanupFiles_search(benchmark::State& state) {
  CleanupFilesQuery query;
  query.search = "  /0";  // folders 00–09: a tenth of the files
  run_case(state, query);
}
BENCHMARK(BM_QueryCleanupFiles_search)
    ->Name("BM_QueryCleanupFiles/search")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
