// Path reference pages through the command body with the real item loader, on stores of 10,000 and
// 100,000 references (10% archived, 200 pinned in the history scope, 5% tagged, a tenth with a
// backup, a fifth collected from the clipboard, 2% favourites, 3% imported again, 1% restored, 1%
// with a note). Pages of 100; each case times 50 pages. Counters: median_ns (the p50), p99_ns,
// max_ns, and items_per_page.
//
// BM_PathRefPage/<size>/<case>: the answer of query_active_path_references as the UI receives it
//   (count, key rows, item loads, note excerpts, serialisation to text). Cases: first (no cursor),
//   deep (cursors in the second half of the list), search (a 3-character search, "p07"), clipboard
//   (tag "system:clipboard"), each at random cursors of its own list.
// BM_PathRefKeyRows/<size>/<case>: the page's key-row statement alone on one read connection at the
//   same cursors. Target at 10,000: BM_PathRefPage p50 at most 10 ms above this p50.
// BM_PathRefCount/<size>/<case>: the page's count statement alone (part of those 10 ms).
// BM_PathRefItems/<size>: the rest of those 10 ms for pages of 100 keys: the rows read again, the
//   item loads and the serialisation.
// BM_PathRefPinnedNext/<size>: pinned-first pages after random cursors of the cached ordering.
//   Target: p50 ≤ 10 ms.
// At 100,000 the activity-time order sorts every row for each page: figures reported, no target.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base64.h"
#include "core/json.h"
#include "percentiles.h"
#include "records/record_pages/active_cursor.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/path_ref_pages.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::must;
using tova::bench::seed_bench_store;

constexpr std::uint32_t kPageSize = 100;
constexpr int kPagesPerCase = 50;
// Divided into the row count to get the spacing of pins, so a seeded store needs at least this
// many rows.
constexpr int kPinned = 200;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

// Membership follows from the row number alone, so every run seeds the same mix. The groups
// overlap: i % 20 == 7 implies i % 5 == 2, so each tagged row is also a clipboard row, and each
// restored row (i % 100 == 11) also has a backup (i % 10 == 1). Changing one remainder can change
// how the groups combine.
bool archived(int i) { return i % 10 == 3; }
bool tagged(int i) { return i % 20 == 7; }
bool backed_up(int i) { return i % 10 == 1; }
bool clipboard(int i) { return i % 5 == 2; }
bool favourite(int i) { return i % 50 == 9; }
bool reimported(int i) { return i % 33 == 4; }
bool restored(int i) { return i % 100 == 11; }
bool noted(int i) { return i % 100 == 13; }

// Row 3 becomes "ref-000003" and row 2 becomes "clipboard-file-4242-1700000000002-2". The row
// number is part of both forms, which keeps ids unique. Activity and note rows refer to this text,
// while tags and pins use the integer key.
std::string id_of(int i) {
  return clipboard(i) ? fmt::format("clipboard-file-4242-{}-{}", kBaseTime + i, i) : fmt::format("ref-{:06d}", i);
}

// Optional keys are set only for rows of their group, so most objects hold just the modification
// time. Row 9, a favourite, gets sourceModifiedAtMs 1699999999991 and favoriteAtMs 1700000000027.
// Modification times fall as i rises, the opposite direction to the creation times.
std::string unknown_json_of(int i) {
  json::Object o;
  o.set("sourceModifiedAtMs", json::Value(static_cast<std::uint64_t>(kBaseTime - i)));
  if (clipboard(i)) o.set("clipboard_collection", json::Value(json::Object{{"source", json::Value("bench")}}));
  if (favourite(i)) o.set("favoriteAtMs", json::Value(static_cast<std::uint64_t>(kBaseTime + 3 * i)));
  if (reimported(i)) o.set("lastImportedAtMs", json::Value(static_cast<std::uint64_t>(kBaseTime + 5 * i)));
  return json::to_compact(json::Value(std::move(o)));
}

// One row of a prepared insert.
Result<Unit, StorageError> insert_row(db::Statement& stmt, const std::vector<db::SqlValue>& values) {
  // The same statement serves many rows, and SQLite refuses new bindings on one that has been
  // stepped and not reset.
  stmt.reset();
  TOVA_CHECK(stmt.bind_all(values));
  TOVA_CHECK(stmt.run());
  return Unit{};
}

// Fills every table for `count` rows inside the caller's transaction and returns at the first
// failing statement. Each insert that others depend on comes first: the tag and the asset once,
// then for each row its backup file, the reference, and whatever points at the reference.
Result<Unit, StorageError> seed_references(const db::Connection& conn, int count) {
  TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-bench', 'Bench', 'bench')"));
  // The connection remembers only the latest insert, so the key is read before the next one runs.
  const std::int64_t tag_pk = conn.last_insert_rowid();
  TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES ('file', 1)"));
  const std::int64_t asset_pk = conn.last_insert_rowid();
  // The statements are prepared once here and only bound again in the loop, which spares parsing
  // SQL for up to 100,000 rows.
  TOVA_TRY(auto backup, conn.prepare("INSERT INTO asset_files(asset_pk, managed_path, role, byte_size) "
                                     "VALUES (?1, ?2, 'path_reference_backup', 100)"));
  TOVA_TRY(auto ref, conn.prepare("INSERT INTO path_references(id, original_path, backup_asset_file_pk, filename, "
                                  "byte_size, created_at_ms, archived_month, unknown_json) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  TOVA_TRY(auto tag, conn.prepare("INSERT INTO path_reference_tags(path_ref_pk, tag_pk) VALUES (?1, ?2)"));
  TOVA_TRY(auto pin, conn.prepare("INSERT INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) "
                                  "VALUES (?1, ?2, ?3)"));
  // If an activity row already exists for the reference, only its two restore columns are
  // overwritten and its creation time stays.
  TOVA_TRY(auto activity,
           conn.prepare("INSERT INTO record_activity(kind, record_id, created_at_ms, restored_at_ms, "
                        "restore_order) VALUES ('path_ref', ?1, ?2, ?3, ?4) ON CONFLICT(kind, record_id) DO UPDATE "
                        "SET restored_at_ms = excluded.restored_at_ms, "
                        "restore_order = excluded.restore_order"));
  TOVA_TRY(auto note, conn.prepare("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
                                   "VALUES ('path_ref', ?1, ?2, 1, 1)"));
  // 10,000 rows give a pin at every 50th row and 100,000 at every 500th, 200 pins either way. A
  // count below 200 would make this 0 and the remainder in the loop undefined.
  const int pin_every = count / kPinned;
  for (int i = 0; i < count; ++i) {
    // Stays empty for rows without a backup, which then store NULL as their backup key.
    std::optional<std::int64_t> backup_pk;
    if (backed_up(i)) {
      TOVA_CHECK(
          insert_row(backup, {db::SqlValue(asset_pk),
                              db::SqlValue(fmt::format("assets/path/2024/{:02d}/copy-{:06d}.dat", i % 12 + 1, i))}));
      backup_pk = conn.last_insert_rowid();
    }
    const std::string id = id_of(i);
    // The folder number is i % 200, so the paths containing "p07" are those in p070 to p079: 10
    // folders of 200, or 500 rows of 10,000 before archived ones are taken into account. The file
    // name itself never contains that text.
    const std::string name = fmt::format("file-{:06d}.dat", i);
    TOVA_CHECK(
        insert_row(ref, {db::SqlValue(id), db::SqlValue(fmt::format("/home/user/projects/p{:03d}/{}", i % 200, name)),
                         backup_pk ? db::SqlValue(*backup_pk) : db::SqlValue(nullptr), db::SqlValue(name),
                         db::SqlValue(static_cast<std::int64_t>(1000 + i)), db::SqlValue(kBaseTime + 1000LL * i),
                         archived(i) ? db::SqlValue(fmt::format("2024-{:02d}", i % 12 + 1)) : db::SqlValue(nullptr),
                         db::SqlValue(unknown_json_of(i))}));
    // Read before the tag, pin, activity and note inserts, which would replace the connection's
    // last row id.
    const std::int64_t pk = conn.last_insert_rowid();
    if (tagged(i)) {
      TOVA_CHECK(insert_row(tag, {db::SqlValue(pk), db::SqlValue(tag_pk)}));
    }
    // The row number serves as the position, so positions rise with gaps: 0, 50, 100 and so on in
    // the smaller store.
    if (i % pin_every == 0) {
      TOVA_CHECK(
          insert_row(pin, {db::SqlValue(pk), db::SqlValue(static_cast<std::int64_t>(i)), db::SqlValue(kBaseTime)}));
    }
    // Restore times lie past every creation time. With 10,000 rows the newest creation is
    // kBaseTime + 9,999,000, while row 11 is restored at kBaseTime + 10,000,011.
    if (restored(i)) {
      TOVA_CHECK(insert_row(
          activity, {db::SqlValue(id), db::SqlValue(kBaseTime + 1000LL * i),
                     db::SqlValue(kBaseTime + 1000LL * count + i), db::SqlValue(static_cast<std::int64_t>(i))}));
    }
    if (noted(i)) {
      TOVA_CHECK(insert_row(note, {db::SqlValue(id), db::SqlValue(fmt::format("note of p07 number {}", i))}));
    }
  }
  return Unit{};
}

// Seeds a store the first time its size is asked for and hands the same one to every later case.
// The map owns the stores through pointers until the program ends, so returned references stay
// valid when another size is added.
BenchStore& store_of(int count) {
  static std::map<int, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[count];
  if (!slot) {
    slot = std::make_unique<BenchStore>();
    seed_bench_store(*slot, fmt::format("path-pages-{}", count), [count](Storage& st, std::int64_t) {
      // One transaction covers all rows, so seeding pays for a single commit.
      must(run_write_transaction(st, [count](db::Connection& conn) { return seed_references(conn, count); }), "seed");
    });
  }
  return *slot;
}

// The filters of one list and the part of it where its cursors may lie; the flags affect only how
// positions are chosen, not the query.
struct Case {
  std::string name;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tags;
  bool deep_only = false;   // cursors in the second half of the list only
  bool first_only = false;  // no cursor
};

// The order matters: run_items_case takes index 1, the deep case, and run_pinned_next_case takes
// the front, which has no filters. Registered benchmarks also keep references to these elements,
// so the list has to stay static and unchanged.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"first", std::nullopt, std::nullopt, false, true},
      {"deep", std::nullopt, std::nullopt, true, false},
      {"search", std::string("p07"), std::nullopt, false, false},
      {"clipboard", std::nullopt, std::vector<std::string>{"system:clipboard"}, false, false},
  };
  return all;
}

// Cursors carry the kind and hash of the query built here, so the search, tags and limit have to
// agree with the arguments the page cases send.
ActivePageQuery prepared(const Case& c) {
  return must(prepare_history_page_query(page_kind::kPathRef, c.search, c.tags, false, false, std::nullopt, kPageSize),
              "prepare");
}

// The positions the case pages start after: none for the first page, else random rows of its list.
std::vector<std::optional<PageKeyRow>> positions(Storage& st, const Case& c) {
  // 50 empty entries, so the first page is timed as often as the others.
  if (c.first_only) return std::vector<std::optional<PageKeyRow>>(kPagesPerCase);
  ActivePageQuery everything = prepared(c);
  everything.limit = 1'000'000;  // the whole list in one statement (not reachable through the API)
  const auto statement = must(path_ref_page_sql(everything, PageStatementMode::KeyRows), "list");
  auto guard = must(lock_read_connection(st), "lock");
  const auto rows = must(collect_page_key_rows(*guard, statement), "list rows");
  // More than 100 rows are needed for a full page to follow a cursor, and for the range below to
  // be valid. The deep case needs at least 199, since its lower bound is half the list.
  if (rows.size() <= kPageSize) die(c.name + ": list too short");
  // The fixed seed gives the same positions on every call for the same list, which is what lets
  // the page and key-row cases be compared.
  std::mt19937 rng(17);
  const std::size_t low = c.deep_only ? rows.size() / 2 : 1;
  // The number drawn is how many rows come before the page. In a list of 500 the largest draw is
  // 400: the cursor is rows[399] and the page is rows 400 to 499, still full.
  std::uniform_int_distribution<std::size_t> pick(low, rows.size() - kPageSize);
  std::vector<std::optional<PageKeyRow>> out;
  for (int i = 0; i < kPagesPerCase; ++i) out.emplace_back(rows[pick(rng) - 1]);
  return out;
}

// Times the whole answer for each cursor. Choosing positions and encoding cursors happen
// beforehand, so the samples hold only the query, the loads and the serialisation.
void run_page_case(benchmark::State& state, int count, const Case& c) {
  BenchStore& store = store_of(count);
  const ActivePageQuery q = prepared(c);
  std::vector<std::optional<std::string>> cursors;
  for (const auto& at : positions(*store.storage, c)) {
    if (!at) {
      cursors.emplace_back();
      continue;
    }
    // The position is the sort value together with the primary key, so rows with equal times still
    // have a definite successor.
    cursors.push_back(must(encode_active_cursor({1, q.kind, q.query_hash, at->sort_value, at->primary_key}), "cursor"));
  }
  const PathReferenceItemsLoader loader = path_reference_items_loader();
  std::size_t items = 0;
  std::size_t bytes = 0;
  time_each_call(state, cursors.size(), [&](std::size_t i) {
    ActivePathReferencePageArgs args;
    args.search = c.search;
    args.tag_ids = c.tags;
    args.cursor = cursors[i];
    args.limit = kPageSize;
    auto page = query_active_path_reference_page(*store.state, args, loader);
    // A failed page ends the run, as its time would otherwise count as a fast sample.
    if (!page) die("page: " + page.error());
    const std::string text = json::to_compact(serialize_history_page(*page));
    items += page->items.size();
    // Using the size also keeps the serialised text from being an unused result.
    bytes += text.size();
  });
  // An average over the cursors, which holds because the case is registered for one iteration.
  // Anything below 100 means that some pages were short.
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(cursors.size());
  state.counters["bytes_per_page"] = static_cast<double>(bytes) / static_cast<double>(cursors.size());
}

// Builds every statement first and takes the read connection once, so neither SQL generation nor
// locking is part of a sample.
void run_key_rows_case(benchmark::State& state, int count, const Case& c) {
  BenchStore& store = store_of(count);
  const ActivePageQuery q = prepared(c);
  std::vector<PageStatement> statements;
  for (const auto& at : positions(*store.storage, c)) {
    ActivePageQuery page_query = q;
    // Without a position the query keeps no cursor and the statement reads from the top of the
    // list.
    if (at) page_query.cursor = ActiveCursorPosition{at->sort_value, at->primary_key};
    statements.push_back(must(path_ref_page_sql(page_query, PageStatementMode::KeyRows), "key rows"));
  }
  auto guard = must(lock_read_connection(*store.storage), "lock");
  time_each_call(state, statements.size(), [&](std::size_t i) {
    auto keys = must(collect_page_key_rows(*guard, statements[i]), "keys");
    // Nothing else reads the rows, so this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(keys);
  });
}

// The page's count statement alone, the other statement a keyset page runs.
void run_count_case(benchmark::State& state, int count, const Case& c) {
  BenchStore& store = store_of(count);
  // The total does not depend on the cursor, so one statement stands for all pages and is simply
  // run 50 times.
  const PageStatement statement = must(path_ref_page_sql(prepared(c), PageStatementMode::Count), "count");
  auto guard = must(lock_read_connection(*store.storage), "lock");
  time_each_call(state, kPagesPerCase, [&](std::size_t) {
    auto n = must((*guard).query_i64(statement.sql, statement.params), "count");
    benchmark::DoNotOptimize(n);
  });
}

// What a page adds to its two statements for 100 keys: the rows read again, the item loads and the
// serialisation.
void run_items_case(benchmark::State& state, int count) {
  BenchStore& store = store_of(count);
  // The deep case always has cursors, which the dereference of each position below relies on; the
  // first case would give empty ones.
  const Case& c = cases()[1];
  const ActivePageQuery q = prepared(c);
  std::vector<std::vector<std::string>> pages;
  {
    ActivePageQuery everything = q;
    // The whole list is read so that each position can be turned into the ids of the page after
    // it.
    everything.limit = 1'000'000;
    const auto statement = must(path_ref_page_sql(everything, PageStatementMode::KeyRows), "list");
    auto guard = must(lock_read_connection(*store.storage), "lock");
    const auto rows = must(collect_page_key_rows(*guard, statement), "list rows");
    for (const auto& at : positions(*store.storage, c)) {
      std::vector<std::string> ids;
      // Finds the cursor's row by comparing from the top. This is linear, but it runs before the
      // timing.
      std::size_t start = 0;
      while (start < rows.size() && !(rows[start] == *at)) ++start;
      // Starts one past the cursor's row, which belongs to the page before. A cursor at index
      // 6,000 gives the ids at 6,001 to 6,100.
      for (std::size_t i = start + 1; i < rows.size() && ids.size() < kPageSize; ++i) ids.push_back(rows[i].id);
      pages.push_back(std::move(ids));
    }
  }
  const PathReferenceItemsLoader loader = path_reference_items_loader();
  time_each_call(state, pages.size(), [&](std::size_t i) {
    auto rows = must(reread_listed_path_references(*store.storage, q, false, pages[i]), "reread");
    // Only the items are filled in, so the serialisation covers them and leaves the other fields
    // at their defaults.
    HistoryPage page;
    page.items = must(loader(*store.storage, std::move(rows)), "items");
    const std::string text = json::to_compact(serialize_history_page(page));
    benchmark::DoNotOptimize(text);
  });
}

// Takes rows out of the cached ordering, writes cursors in the form the pinned list uses, and
// times the pages that follow them through the command body.
void run_pinned_next_case(benchmark::State& state, int count) {
  BenchStore& store = store_of(count);
  const ActivePageQuery q = prepared(cases().front());
  // The first page builds and caches the ordering, as the list's first request does.
  const auto first = must(build_pinned_first_page(q, std::nullopt, *store.storage), "ordering");
  std::mt19937 rng(23);
  // The same range as in positions(): at least one row before the page and a full 100 after the
  // cursor.
  std::uniform_int_distribution<std::size_t> pick(1, first.total - kPageSize);
  const auto params = must(pinned_first_params(q.kind), "params");
  const PageStatement base = must(path_ref_page_sql(q, params.base_mode), "base");
  const auto order =
      must(cached_pinned_order(*store.storage, params.record_kind, params.scope, params.sort_expression, base),
           "cached ordering");
  std::vector<std::string> cursors;
  for (int i = 0; i < kPagesPerCase; ++i) {
    const PinnedOrderRow& r = (*order)[pick(rng) - 1];
    // The text ties the cursor to its scope and query hash; the other four values, from pin
    // position to primary key, place the row within the ordering.
    const PinnedCursor c{fmt::format("pins-v4:{}:{}", params.scope, q.query_hash), r.pin_position, r.stamp,
                         r.restoration, r.pk};
    // The URL-safe alphabet is part of the cursor's format, so it has to be kept together with the
    // written form.
    cursors.push_back(base64::encode(write_pinned_cursor(c), base64::Alphabet::UrlSafe));
  }
  const PathReferenceItemsLoader loader = path_reference_items_loader();
  std::size_t items = 0;
  time_each_call(state, cursors.size(), [&](std::size_t i) {
    // Search and tags stay unset to match the unfiltered query whose hash is in the cursors.
    ActivePathReferencePageArgs args;
    args.pinned_first = true;
    args.cursor = cursors[i];
    args.limit = kPageSize;
    auto page = query_active_path_reference_page(*store.state, args, loader);
    if (!page) die("pinned page: " + page.error());
    const std::string text = json::to_compact(serialize_history_page(*page));
    benchmark::DoNotOptimize(text);
    items += page->items.size();
  });
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(cursors.size());
}

void register_all() {
  // One iteration is enough because time_each_call makes the calls itself; more would inflate the
  // per-page averages, whose sums run over the whole case.
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  for (const int count : {10'000, 100'000}) {
    // A reference into the static list, so capturing it in the callbacks, which run much later,
    // leaves nothing dangling.
    for (const Case& c : cases()) {
      ms(benchmark::RegisterBenchmark(fmt::format("BM_PathRefPage/{}/{}", count, c.name).c_str(),
                                      [count, &c](benchmark::State& s) { run_page_case(s, count, c); }));
      ms(benchmark::RegisterBenchmark(fmt::format("BM_PathRefKeyRows/{}/{}", count, c.name).c_str(),
                                      [count, &c](benchmark::State& s) { run_key_rows_case(s, count, c); }));
      // The deep case has the same filters as the first one and would count the same rows again.
      if (!c.deep_only)
        ms(benchmark::RegisterBenchmark(fmt::format("BM_PathRefCount/{}/{}", count, c.name).c_str(),
                                        [count, &c](benchmark::State& s) { run_count_case(s, count, c); }));
    }
    ms(benchmark::RegisterBenchmark(fmt::format("BM_PathRefItems/{}", count).c_str(),
                                    [count](benchmark::State& s) { run_items_case(s, count); }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_PathRefPinnedNext/{}", count).c_str(),
                                    [count](benchmark::State& s) { run_pinned_next_case(s, count); }));
  }
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

// Registration opens no store. Each is seeded when the first case of its size runs, so a filter
// that selects only the 10,000 cases never builds the larger one.
BENCHMARK_MAIN();
