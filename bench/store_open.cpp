// Record store benchmarks.
//
// BM_OpenExistingStore: open_storage on a store holding 100,000 image records with empty AI tables,
// warm file cache; each open verifies the canonical schema and compares the capture triggers
// with the file's. Target: under 100 ms.
//
// BM_OpenEmptyStore: open_storage on an existing empty store, warm file cache (the start of a new
// installation's second run). No target; the schema work every open does is most of it.
//
// BM_ConnectionMemory/<empty|records>: what SQLite holds for the store's connections, as counters
// (KiB, from sqlite3_db_status and sqlite3_memory_used), right after open_storage (*_open) and after
// the History list's first page was read (*_page): for the writer and for the read connections
// together (schema, page cache, prepared statements, lookaside slots in use), the read connections
// open, and all of SQLite's heap. "records" is the record-pages benchmark's store (100,000 records
// of each kind). No target; it shows what one more connection costs.
//
// BM_InsertImageRecords/full vs /canonical: 10,000 image-record INSERTs in transactions of 100
// rows; "full" runs them through run_write_transaction on the migrated schema (capture triggers
// and write context), "canonical" through plain BEGIN IMMEDIATE/COMMIT on the canonical schema
// with the same pragmas. Target: the full rate is at least half the canonical rate.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "record_pages_data.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_first.h"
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

// Opens the store in `dir` until the time is up; closing (the final checkpoint of the WAL) is not
// part of the open.
void time_store_opens(benchmark::State& state, const std::filesystem::path& dir) {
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
    state.PauseTiming();
    storage->reset();
    state.ResumeTiming();
  }
}

void BM_OpenExistingStore(benchmark::State& state) { time_store_opens(state, populated_store()); }
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const std::filesystem::path& empty_store() {
  static const std::filesystem::path dir = [] {
    auto d = tova::bench::make_scratch("open-empty");
    tova::bench::must(open_storage(d), "create");
    return d;
  }();
  return dir;
}

void BM_OpenEmptyStore(benchmark::State& state) { time_store_opens(state, empty_store()); }
BENCHMARK(BM_OpenEmptyStore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------------------------------------
// What the connections hold

struct ConnectionUse {
  double schema_kib = 0, cache_kib = 0, stmt_kib = 0, lookaside_slots = 0;
  void add(sqlite3* db) {
    auto status = [db](int op) {
      int current = 0, high = 0;
      if (sqlite3_db_status(db, op, &current, &high, 0) != SQLITE_OK) std::abort();
      return static_cast<double>(current);
    };
    schema_kib += status(SQLITE_DBSTATUS_SCHEMA_USED) / 1024;
    cache_kib += status(SQLITE_DBSTATUS_CACHE_USED) / 1024;
    stmt_kib += status(SQLITE_DBSTATUS_STMT_USED) / 1024;
    lookaside_slots += status(SQLITE_DBSTATUS_LOOKASIDE_USED);
  }
};

void count_connection_use(benchmark::State& state, Storage& storage, const std::string& when) {
  ConnectionUse writer, readers;
  {
    auto guard = tova::bench::must(lock_writer_connection(storage), "writer");
    writer.add(guard->handle());
  }
  double open = 0;
  for (auto& entry : storage.read_pool()) {
    PoisonLock lock(entry->mutex);
    if (!entry->conn.handle()) continue;  // not opened (yet)
    readers.add(entry->conn.handle());
    ++open;
  }
  auto put = [&](const std::string& who, const ConnectionUse& use) {
    state.counters[who + "_schema_kib_" + when] = use.schema_kib;
    state.counters[who + "_cache_kib_" + when] = use.cache_kib;
    state.counters[who + "_stmt_kib_" + when] = use.stmt_kib;
    state.counters[who + "_lookaside_slots_" + when] = use.lookaside_slots;
  };
  put("writer", writer);
  put("readers", readers);
  state.counters["readers_open_" + when] = open;
  state.counters["sqlite_heap_kib_" + when] = static_cast<double>(sqlite3_memory_used()) / 1024;
}

void measure_connection_memory(benchmark::State& state, const std::filesystem::path& dir) {
  {
    auto warm = open_storage(dir);
    if (!warm) std::abort();
  }
  for (auto _ : state) {
    const double before = static_cast<double>(sqlite3_memory_used()) / 1024;
    auto storage = tova::bench::must(open_storage(dir), "open");
    count_connection_use(state, *storage, "open");
    const auto query = tova::bench::must(
        prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt, 50), "prepare");
    auto page = tova::bench::must(build_pinned_first_page(query, std::nullopt, *storage), "first page");
    benchmark::DoNotOptimize(page);
    count_connection_use(state, *storage, "page");
    state.counters["sqlite_heap_kib_before"] = before;
  }
}

void BM_ConnectionMemory_Empty(benchmark::State& state) { measure_connection_memory(state, empty_store()); }
BENCHMARK(BM_ConnectionMemory_Empty)->Name("BM_ConnectionMemory/empty")->Iterations(1);

void BM_ConnectionMemory_Records(benchmark::State& state) {
  static tova::bench::BenchStore store;
  if (store.dir.empty()) {
    tova::bench::seed_record_pages_store(store, "open-records");
    store.state.reset();  // only the folder is used
  }
  measure_connection_memory(state, store.dir);
}
BENCHMARK(BM_ConnectionMemory_Records)->Name("BM_ConnectionMemory/records")->Iterations(1);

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

// SQLite keeps no count of its heap unless asked before it starts (the library is built without
// it, the count costs every allocation a lock); the connection-memory figures read that count.
int main(int argc, char** argv) {
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
