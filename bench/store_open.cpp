// Record store benchmarks.
//
// BM_OpenExistingStore: open_storage on a store holding 100,000 image records with empty AI tables,
// warm file cache; each open verifies the canonical schema and rebuilds the capture triggers.
// Target: under 100 ms.
//
// BM_InsertImageRecords/full vs /canonical: 10,000 image-record INSERTs in transactions of 100
// rows; "full" runs them through run_write_transaction on the migrated schema (capture triggers
// and write context), "canonical" through plain BEGIN IMMEDIATE/COMMIT on the canonical schema
// with the same pragmas. Target: the full rate is at least half the canonical rate.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/db.h"
#include "storage/store.h"
#include "storage/schema.h"

namespace {

using namespace tova;

constexpr int kStoredRecords = 100'000;
constexpr int kInsertedRecords = 10'000;
constexpr int kRowsPerTransaction = 100;

std::filesystem::path make_scratch(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("tovaline-bench-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void check(const Result<Unit, StorageError>& r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::abort();
  }
}

constexpr const char* kInsertSql =
    "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
    "VALUES(?1,?2,?3,?4,?2,?2)";

Result<Unit, StorageError> insert_rows(const db::Connection& conn, int first, int count) {
  TOVA_TRY(auto stmt, conn.prepare(kInsertSql));
  for (int i = first; i < first + count; ++i) {
    stmt.reset();
    TOVA_CHECK(stmt.bind(1, "bench-" + std::to_string(i)));
    TOVA_CHECK(stmt.bind(2, std::int64_t{1'700'000'000'000} + i));
    TOVA_CHECK(stmt.bind(3, "recognised text of image " + std::to_string(i) + " with a few more words"));
    TOVA_CHECK(stmt.bind(4, std::int64_t{i} + 1));
    auto r = stmt.run();
    if (!r) return err(std::move(r).error());
  }
  return Unit{};
}

struct RemovedAtExit {
  std::filesystem::path dir;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A store with 100,000 image records and empty AI tables, made once.
const std::filesystem::path& populated_store() {
  static const RemovedAtExit store{[] {
    auto d = make_scratch("open");
    auto storage = open_storage(d);
    if (!storage) std::abort();
    for (int first = 0; first < kStoredRecords; first += 10'000) {
      check(run_write_transaction(**storage,
                                  [&](db::Connection& conn) { return insert_rows(conn, first, 10'000); }),
            "populate");
    }
    // The inserts ran without AI context; they leave field heads, which this case wants empty.
    check((*storage)->writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes;"), "clear");
    return d;
  }()};
  return store.dir;
}

void BM_OpenExistingStore(benchmark::State& state) {
  const auto& dir = populated_store();
  {
    auto warm = open_storage(dir);  // warm the file cache
    if (!warm) std::abort();
  }
  for (auto _ : state) {
    auto storage = open_storage(dir);
    if (!storage) {
      state.SkipWithError(storage.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(storage);
    // Closing (the final checkpoint of the WAL) is not part of the open.
    state.PauseTiming();
    storage->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The canonical schema alone, with the writer pragmas of open_storage.
db::Connection open_canonical(const std::filesystem::path& dir) {
  auto conn = db::Connection::open((dir / kDatabaseFileName).native(), db::Connection::OpenMode::ReadWriteCreate);
  if (!conn) std::abort();
  check(conn->set_busy_timeout_ms(5000), "timeout");
  check(conn->execute_batch("PRAGMA foreign_keys = 1; PRAGMA recursive_triggers = 1; PRAGMA journal_mode = 'WAL';"
                            "PRAGMA synchronous = 'FULL'; PRAGMA temp_store = 'MEMORY';"
                            "PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 67108864;"),
        "pragmas");
  for (auto batch : canonical_schema_batches()) check(conn->execute_batch(batch), "batch");
  check(conn->pragma_update("user_version", 7), "version");
  return std::move(conn).value();
}

void BM_InsertImageRecords_Full(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_scratch("full");
    auto storage = open_storage(dir);
    if (!storage) std::abort();
    state.ResumeTiming();
    for (int first = 0; first < kInsertedRecords; first += kRowsPerTransaction) {
      check(run_write_transaction(**storage,
                                  [&](db::Connection& conn) { return insert_rows(conn, first, kRowsPerTransaction); }),
            "insert");
    }
    state.PauseTiming();
    storage->reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertedRecords);
}
BENCHMARK(BM_InsertImageRecords_Full)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InsertImageRecords_Canonical(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_scratch("canonical");
    auto conn = std::make_unique<db::Connection>(open_canonical(dir));
    state.ResumeTiming();
    for (int first = 0; first < kInsertedRecords; first += kRowsPerTransaction) {
      check(conn->execute_batch("BEGIN IMMEDIATE"), "begin");
      check(insert_rows(*conn, first, kRowsPerTransaction), "insert");
      check(conn->execute_batch("COMMIT"), "commit");
    }
    state.PauseTiming();
    conn.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kInsertedRecords);
}
BENCHMARK(BM_InsertImageRecords_Canonical)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
