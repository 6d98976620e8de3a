// The outgoing collection of a LAN session over a bulk of pending records.
//
// BM_LanCollectPending/rows:N: a scratch record store with the session's change tracking
// installed; N text paste items are saved as the paste command saves them (outside the timing),
// which leaves N pending rows in the tracking tables; one iteration is the exchange's collection
// of them in its write transaction (prepare_outgoing_exchange), after which the tables are empty.
// Counters: rows (collected per iteration), changes (changes it produced), rows_per_s. With ledger:1
// the store keeps the ledger of synced records a session keeps (each snippet's save noted by its
// triggers, each collected change stamped from it); ledger:0 is the collection alone.
// BM_LanCollectInLibrary compares the collection of 1,000 pending items in libraries of 1,000 and
// 100,000 items.
// The rig script tests/lan_sync/rig/bench_lan_bulk_exchange.sh weighs the exchange between two
// bridges end to end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "bench_support.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "paste_snippets/text_snippets.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using tova::bench::must;

SyncScope paste_scope() {
  SyncScope scope;
  scope.paste = scope.paste_text = scope.paste_favorites = true;
  return scope;
}

// The outgoing selection's collection over the bare tracking and tables: the bench installs the
// tracking of its one session itself and gives its session these parts.
class SelectionParts final : public BareStorageSessionParts {
 public:
  Result<OutgoingCollection, StorageError> collect_outgoing(SelectionState& working, const SyncScope& rule,
                                                            std::set<std::string> pending_images,
                                                            const SyncStorageSession& session, const Storage& storage,
                                                            const db::Connection& conn) const override {
    return collect_selected_outgoing_changes(working, rule, std::move(pending_images), session, storage, conn);
  }
};

// The collection bound, saves keeping everything (the count limits would archive the bulk), and a
// scratch store.
std::shared_ptr<StorageState> open_collect_store(const char* name) {
  set_retention_settings_reader([]() -> Result<RetentionSettingsKeys, std::string> {
    RetentionSettingsKeys keys;
    keys.history_retention_mode = "keep";
    return keys;
  });
  return std::make_shared<StorageState>(must(open_storage(tova::bench::make_scratch(name) / "data"), "open the store"));
}

void BM_LanCollectPending(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(state.range(0));
  auto storage = open_collect_store("lan-collect");
  std::shared_ptr<SyncStorageSession> session = must(install_session_change_tracking(*storage, "bench"), "tracking");
  session->parts = std::make_shared<const SelectionParts>();
  if (state.range(1) != 0) {
    auto guard = must(read_storage_state(*storage), "the store");
    must(run_write_transaction(*guard,
                               [](db::Connection& conn) -> Result<Unit, StorageError> {
                                 TOVA_CHECK(ensure_sync_ledger(conn));
                                 return set_ledger_identity(
                                     conn, LedgerIdentity{std::string(32, 'a'), "bench", true});
                               }),
         "the ledger");
  }
  const TextSnippetSaveContext context{nullptr, nullptr};
  std::int64_t round = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < rows; ++i)
      must(run_save_text_snippet(*storage, context, "bulk " + std::to_string(round) + "-" + std::to_string(i)),
           "save a paste item");
    ++round;
    state.ResumeTiming();
    auto guard = must(write_storage_state(*storage), "the store");
    OutgoingExchange out = must(prepare_outgoing_exchange(*session, *guard, paste_scope()), "collect");
    changes = out.changes.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LanCollectPending)
    ->ArgNames({"rows", "ledger"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// BM_LanCollectInLibrary/library:N: the same collection of 1,000 pending paste items in a store
// that already holds N paste items from before the session (seeded by SQL); its cost must not
// grow with N.
void BM_LanCollectInLibrary(benchmark::State& state) {
  const auto library = static_cast<std::int64_t>(state.range(0));
  constexpr std::int64_t kPending = 1'000;
  auto storage = open_collect_store("lan-collect-library");
  {
    auto guard = must(read_storage_state(*storage), "the store");
    must(run_write_transaction(*guard,
                               [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                 const std::string numbers =
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                     std::to_string(library) + ") ";
                                 TOVA_CHECK(conn.execute_batch(
                                     numbers + "INSERT INTO assets (asset_pk, kind, created_at_ms) SELECT i, 'file', 1 FROM n;"));
                                 TOVA_CHECK(conn.execute_batch(numbers +
                                                               "INSERT INTO asset_files (asset_file_pk, asset_pk, managed_path) "
                                                               "SELECT i, i, 'assets/paste/seed/' || i || '.txt' FROM n;"));
                                 TOVA_CHECK(conn.execute_batch(
                                     numbers +
                                     "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
                                     "SELECT 'seed-' || i, 'text', 'seed ' || i, i, 'seed.txt', i FROM n;"));
                                 return Unit{};
                               }),
         "seed the library");
  }
  std::shared_ptr<SyncStorageSession> session = must(install_session_change_tracking(*storage, "bench"), "tracking");
  session->parts = std::make_shared<const SelectionParts>();
  const TextSnippetSaveContext context{nullptr, nullptr};
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < kPending; ++i)
      must(run_save_text_snippet(*storage, context, "pending " + std::to_string(round) + "-" + std::to_string(i)),
           "save a paste item");
    ++round;
    state.ResumeTiming();
    auto guard = must(write_storage_state(*storage), "the store");
    OutgoingExchange out = must(prepare_outgoing_exchange(*session, *guard, paste_scope()), "collect");
    benchmark::DoNotOptimize(out);
  }
  state.counters["library"] = static_cast<double>(library);
  state.counters["pending"] = static_cast<double>(kPending);
}

BENCHMARK(BM_LanCollectInLibrary)
    ->ArgName("library")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
