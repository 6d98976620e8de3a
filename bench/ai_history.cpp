// The AI operation history's costs, in process on a scratch store.
//
//   build-*/bench_ai_history [--benchmark_filter=...]
//
// BM_AiWriteScope/<visible records>/<way>: one AI write changing one paste item, begin to commit,
// with 1,000 or 100,000 visible paste items; way 0 judges the scope on the read snapshot taken at
// begin (the store's way), way 1 copies every visible record into ai_write_scope first (the way of
// a store without a read pool). The snapshot's time should not grow with the library.
//
// On one store of 10,000 AI operations of three paste text edits each, made through the capture
// triggers (so with their field heads), plus one operation of 10,000 edits:
//   BM_HistoryFirstPage       list_ai_operation_history's first page, empty filter (target p50 <= 30 ms)
//   BM_HistoryPendingDeepPage statuses ["pending"], offset 9,980
//   BM_OperationDetail        the detail of the operation of 10,000 changes
//   BM_UndoOperation          an undo of one operation of 1,000 changes (the operation is made again,
//                             untimed, before each undo)
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ai_history/detail.h"
#include "ai_history/filter.h"
#include "ai_history/history_list.h"
#include "ai_history/resolve.h"
#include "automation/config/model.h"
#include "automation/library/write_scope.h"
#include "bench_support.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

using namespace tova;

namespace {

// A store whose every paste item is visible to the AI under the default record filter.
struct ScopeStore {
  std::unique_ptr<Storage> storage;
  AiWriteScope scope;
  std::int64_t round = 0;
};

Result<Unit, StorageError> seed_paste_items(Storage& storage, std::int64_t count) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(conn.execute("INSERT INTO assets(kind, content_sha256, created_at_ms) VALUES ('image', NULL, 1)"));
    const std::int64_t asset = conn.last_insert_rowid();
    TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, 'assets/paste/bench.txt')",
                            {db::SqlValue(asset)}));
    const std::int64_t file = conn.last_insert_rowid();
    TOVA_CHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?2) "
        "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,byte_size,line_count,modified_at_ms) "
        "SELECT 'p-' || i,'text','text ' || i,?1,'p.txt',6,1,1000+i FROM n",
        {db::SqlValue(file), db::SqlValue(count)}));
    return Unit{};
  });
}

ScopeStore& scope_store(std::int64_t visible) {
  static std::map<std::int64_t, ScopeStore> stores;
  auto found = stores.find(visible);
  if (found != stores.end()) return found->second;
  ScopeStore& s = stores[visible];
  StorageOpenOptions options;
  options.synchronous_full = false;
  s.storage = bench::must(open_storage(bench::make_scratch("ai-scope-" + std::to_string(visible)), options), "open");
  if (s.storage->read_pool_size() == 0) bench::die("the store has no read pool");
  bench::must(seed_paste_items(*s.storage, visible), "seed");
  bench::must(run_write_transaction(*s.storage,
                                    [](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                      return conn.execute(
                                          "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,"
                                          "created_at_ms,state) VALUES('bench-op','t','T','edit_paste_text','fp',1,"
                                          "'running')");
                                    }),
              "operation");
  automation::Config config;
  config.permissions.images = config.permissions.paste = config.permissions.references = true;
  s.scope = automation::ai_write_scope_of(config);
  return s;
}

void BM_AiWriteScope(benchmark::State& state) {
  const std::int64_t visible = state.range(0);
  const bool copy = state.range(1) != 0;
  ScopeStore& s = scope_store(visible);
  AiWriteContext context;
  context.source = kWriteSourceAi;
  context.operation_id = "bench-op";
  context.scope = s.scope;
  AiWriteContextGuard guard(std::move(context));
  std::optional<detail::AiScopeCopyForced> forced;
  if (copy) forced.emplace();
  const std::string target = "p-" + std::to_string(visible / 2);
  for (auto _ : state) {
    const std::string text = "edited " + std::to_string(++s.round);
    bench::must(run_write_transaction(*s.storage,
                                      [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                        return conn.execute("UPDATE paste_items SET text_content=?1 WHERE id=?2",
                                                            {db::SqlValue(text), db::SqlValue(target)});
                                      }),
                "AI write");
  }
  state.SetLabel(copy ? "copy of every visible record" : "snapshot at begin");
}

BENCHMARK(BM_AiWriteScope)
    ->ArgNames({"visible", "copy"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The history.

constexpr std::int64_t kOperations = 10000;
constexpr std::int64_t kChangesEach = 3;
constexpr std::int64_t kDetailChanges = 10000;
constexpr std::int64_t kUndoChanges = 1000;

struct HistoryStore {
  std::unique_ptr<Storage> storage;
  AiWriteScope scope;
  std::int64_t next_op = 0;
  std::int64_t round = 0;
};

// One completed operation whose AI write edits the text of paste items p-<first> .. p-<first+count-1>.
void make_operation(HistoryStore& h, const std::string& id, std::int64_t first, std::int64_t count) {
  bench::must(run_write_transaction(*h.storage,
                                    [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                      return conn.execute(
                                          "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,"
                                          "created_at_ms,ended_at_ms,state) VALUES(?1,'task','Task',"
                                          "'edit_paste_text','fp',?2,?2,'completed')",
                                          {db::SqlValue(id), db::SqlValue(1000 + h.next_op)});
                                    }),
              "operation row");
  ++h.next_op;
  AiWriteContext context;
  context.source = kWriteSourceAi;
  context.operation_id = id;
  context.scope = h.scope;
  AiWriteContextGuard guard(std::move(context));
  const std::string text = "edit " + std::to_string(++h.round);
  bench::must(run_write_transaction(*h.storage,
                                    [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                      return conn.execute(
                                          "UPDATE paste_items SET text_content=?1 || ' ' || id WHERE item_pk "
                                          "BETWEEN ?2 AND ?3",
                                          {db::SqlValue(text), db::SqlValue(first),
                                           db::SqlValue(first + count - 1)});
                                    }),
              "AI edits");
}

HistoryStore& history_store() {
  static HistoryStore* h = [] {
    auto* store = new HistoryStore();
    StorageOpenOptions options;
    options.synchronous_full = false;
    store->storage = bench::must(open_storage(bench::make_scratch("ai-history"), options), "open");
    bench::must(seed_paste_items(*store->storage, kOperations * kChangesEach), "seed");
    automation::Config config;
    config.permissions.images = config.permissions.paste = config.permissions.references = true;
    store->scope = automation::ai_write_scope_of(config);
    // The operation of 10,000 changes first, so that the list's pages hold the 10,000 small ones.
    make_operation(*store, "detail-op", 1, kDetailChanges);
    for (std::int64_t i = 0; i < kOperations; ++i)
      make_operation(*store, "op-" + std::to_string(i), 1 + i * kChangesEach, kChangesEach);
    return store;
  }();
  return *h;
}

void time_page(benchmark::State& state, const ai_history::HistoryFilter& filter) {
  HistoryStore& h = history_store();
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = bench::must(ai_history::load_ai_operation_history_page(*h.storage, filter), "history page");
    items = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_HistoryFirstPage(benchmark::State& state) { time_page(state, ai_history::HistoryFilter{}); }

void BM_HistoryPendingDeepPage(benchmark::State& state) {
  ai_history::HistoryFilter filter;
  filter.statuses = {"pending"};
  filter.offset = 9980;
  time_page(state, filter);
}

void BM_OperationDetail(benchmark::State& state) {
  HistoryStore& h = history_store();
  std::size_t changes = 0;
  for (auto _ : state) {
    auto detail = bench::must(run_read_transaction(*h.storage,
                                                   [](db::Connection& conn) {
                                                     return ai_history::load_ai_operation_detail(
                                                         conn, "detail-op", false, ai_history::kDetailTextBudget);
                                                   }),
                              "detail");
    if (const json::Value* list = detail.get("changes"); list && list->is_array()) changes = list->as_array().size();
    benchmark::DoNotOptimize(detail);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

void BM_UndoOperation(benchmark::State& state) {
  HistoryStore& h = history_store();
  std::int64_t undone = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "undo-op-" + std::to_string(h.next_op);
    // Items beyond the 10,000 of the detail, so the detail's operation stays as it is.
    make_operation(h, id, kDetailChanges + 1, kUndoChanges);
    ai_history::ResolveRequest request;
    request.operation_ids = {id};
    request.action = "undo";
    state.ResumeTiming();
    undone = bench::must(ai_history::resolve_ai_changes(*h.storage, request), "undo").changed;
  }
  state.counters["changed"] = static_cast<double>(undone);
}

BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryPendingDeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OperationDetail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoOperation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
