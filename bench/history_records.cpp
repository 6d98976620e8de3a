// Image history list benchmarks through the bodies the commands run, with the history records'
// own item loaders (hydration reads tags, the annotation flag, the restore time and checks the
// image file). One store of 100,000 image records: 1-3 versions each, a tenth with a small PNG
// asset on disk, notes on 2,000, tags on 5%, 10% archived over six months, 2% favourites and 500
// history pins. Pages of 50. Counters: median_ns (the p50), p99_ns, max_ns.
//
// BM_ActiveHistory/<first|deep>/<versions|no_versions>: query_active_history, the first page and
//   200 random depths by keyset cursor. Target: p50 ≤ 5 ms.
// BM_ActiveHistory/first_cold: the first page with an empty page cache, so the list is counted
//   again (later pages of an unchanged list take the cached count) (no target).
// BM_ActiveHistory/deep/no_versions_id_items, BM_OcrArchive/id_items: the same bodies with an
//   item of the id alone, to tell the body's reads from the hydration's (no target).
// BM_BareActive/deep: a bare keyset statement over the same positions reading the same 50 rows
//   and their versions (the ratio's denominator).
// BM_FavoriteHistory / BM_BareFavorite: every favourite page by cursor. Target: p50 ≤ 5 ms.
// BM_FavoriteHistory/first_cold: the first favourite page with an empty page cache, which reads
//   the list's keys (a full scan: the favourite time has no index) (no target).
// BM_OcrArchive / BM_BareArchive: every archive page by cursor. Target: p50 ≤ 5 ms.
// BM_PinnedFirst/first: the first pinned-first page with an empty page cache (no target).
// BM_PinnedFirst/next: the following pages, cut from the cached ordering. Target: p50 ≤ 5 ms.
// BM_DisplayIndices/<warm|cold>: 50 ids, after the list's pinned-first page or with an empty
//   cache (no target).
// BM_Search3/<active|archive>: pages of a 3-character search. Target: p50 ≤ 30 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "percentiles.h"
#include "records/history/history_dto.h"
#include "records/record_pages/active_cursor.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/archive_pages.h"
#include "records/record_pages/display_indices.h"
#include "records/record_pages/favorite_history.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/statements.h"
#include "storage/db.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using tova::bench::make_scratch;
using tova::bench::BenchStore;

constexpr int kRecords = 100'000;
constexpr int kPagesPerCase = 200;
constexpr std::uint32_t kPageSize = 50;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

// A 1x1 PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
    0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

bool archived(int i) { return i % 10 == 0; }
bool favourite(int i) { return i % 50 == 5; }
bool with_image(int i) { return i % 10 == 1; }
std::string topic(int i) { return fmt::format("topic{:03d}", i % 500); }
std::string image_path(int i) { return fmt::format("assets/images/b{:02d}/img-{:06d}.png", i % 100, i); }

Result<Unit, StorageError> populate_chunk(const db::Connection& conn, int first, int count) {
  TOVA_TRY(auto asset, conn.prepare("INSERT INTO assets(kind, content_sha256, media_type, byte_size, created_at_ms) "
                                    "VALUES ('image', ?1, 'image/png', ?2, 1)"));
  TOVA_TRY(auto file, conn.prepare("INSERT INTO asset_files(asset_pk, managed_path, byte_size, sha256) "
                                   "VALUES (?1, ?2, ?3, ?4)"));
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, "
                                  "archived_month, sort_key, unknown_json, created_at_ms, updated_at_ms) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?2, ?2)"));
  TOVA_TRY(auto ver, conn.prepare("INSERT INTO ocr_versions(id, record_pk, ordinal, result, engine, timestamp_ms) "
                                  "VALUES (?1, ?2, ?3, ?4, 'bench', ?5)"));
  for (int i = first; i < first + count; ++i) {
    const std::int64_t t = kBaseTime + std::int64_t{i} * 1000;
    std::optional<std::int64_t> file_pk;
    if (with_image(i)) {
      // Distinct content hash per asset (the index is unique); the file check goes by metadata.
      const std::string sha = fmt::format("{:064x}", i);
      asset.reset();
      TOVA_CHECK(asset.bind(1, sha));
      TOVA_CHECK(asset.bind(2, std::int64_t{sizeof kPng}));
      TOVA_CHECK(asset.run());
      file.reset();
      TOVA_CHECK(file.bind(1, conn.last_insert_rowid()));
      TOVA_CHECK(file.bind(2, image_path(i)));
      TOVA_CHECK(file.bind(3, std::int64_t{sizeof kPng}));
      TOVA_CHECK(file.bind(4, sha));
      TOVA_CHECK(file.run());
      file_pk = conn.last_insert_rowid();
    }
    const std::optional<std::string> month =
        archived(i) ? std::optional<std::string>(fmt::format("2024-{:02d}", (i / 10) % 6 + 1)) : std::nullopt;
    img.reset();
    TOVA_CHECK(img.bind(1, fmt::format("img-{:06d}", i)));
    TOVA_CHECK(img.bind(2, t));
    TOVA_CHECK(img.bind(3, fmt::format("recognised text of image {} about {} with a few more words", i, topic(i))));
    TOVA_CHECK(img.bind(4, file_pk));
    TOVA_CHECK(img.bind(5, month));
    TOVA_CHECK(img.bind(6, std::int64_t{i} + 1));
    TOVA_CHECK(img.bind(7, favourite(i) ? fmt::format(R"({{"favoriteAtMs":{}}})", kBaseTime + i * 7)
                                        : std::string("{}")));
    TOVA_CHECK(img.run());
    const std::int64_t record_pk = conn.last_insert_rowid();
    for (int v = 0; v < 1 + i % 3; ++v) {
      ver.reset();
      TOVA_CHECK(ver.bind(1, fmt::format("ver-{:06d}-{}", i, v)));
      TOVA_CHECK(ver.bind(2, record_pk));
      TOVA_CHECK(ver.bind(3, std::int64_t{v}));
      TOVA_CHECK(ver.bind(4, fmt::format("version {} of image {} about {}", v, i, topic(i))));
      TOVA_CHECK(ver.bind(5, t + v));
      TOVA_CHECK(ver.run());
    }
  }
  return Unit{};
}

Result<Unit, StorageError> populate_extras(const db::Connection& conn) {
  for (int t = 0; t < 20; ++t)
    TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, ?2)",
                            {db::SqlValue(fmt::format("tag-{:02d}", t)), db::SqlValue(fmt::format("tag {}", t))}));
  // 500 live records pinned in the history scope.
  TOVA_CHECK(conn.execute("INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, "
                          "row_number() OVER (ORDER BY record_pk), 1 FROM ocr_records WHERE archived_month IS NULL "
                          "AND record_pk % 97 = 3 ORDER BY record_pk LIMIT 500"));
  // 5% tagged.
  TOVA_CHECK(conn.execute("INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, "
                          "(SELECT tag_pk FROM tags WHERE id = printf('tag-%02d', (record_pk / 20) % 20)) "
                          "FROM ocr_records WHERE record_pk % 20 = 3"));
  // 2,000 notes.
  TOVA_CHECK(conn.execute("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
                          "SELECT 'ocr', id, 'a note on ' || id || ' about topic' || printf('%03d', record_pk % 500), "
                          "1, 1 FROM ocr_records WHERE record_pk % 50 = 7"));
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    BenchStore& s = store;
    s.dir = make_scratch("history");
    for (int i = 0; i < kRecords; ++i) {
      if (!with_image(i)) continue;
      const auto path = s.dir / image_path(i);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    }
    auto storage = must(open_storage(s.dir), "open");
    Storage& st = *storage;
    for (int first = 0; first < kRecords; first += 10'000)
      must(run_write_transaction(st, [&](db::Connection& conn) { return populate_chunk(conn, first, 10'000); }),
           "populate");
    must(run_write_transaction(st, [](db::Connection& conn) { return populate_extras(conn); }), "extras");
    must(st.writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
    s.storage = storage.get();
    s.state = std::make_unique<StorageState>(std::move(storage));
    return true;
  }();
  (void)filled;
  return store;
}

// The loaders the history commands hand to the bodies.
HistoryItemLoaders history_loaders() { return HistoryItemLoaders{&hydrate_history_record_item, &history_record_dto_item}; }

template <typename F>
void time_calls(benchmark::State& state, std::size_t count, F&& call) {
  bench_store();  // seeded outside the timings
  time_each_call(state, count, std::forward<F>(call));
}

void clear_page_cache() { must(lock_record_page_cache(*bench_store().storage), "cache")->entries.clear(); }

// For attribution only: an item of the id alone, so the body's own reads can be told from the
// hydration's.
Result<json::Value, StorageError> id_item(Storage&, OcrRecordRow row) {
  json::Object o;
  o.set("id", json::Value(row.id));
  o.set("privacyReviewPending", json::Value(false));
  return json::Value(std::move(o));
}
bool g_light_items = false;

HistoryPage active_page(const std::optional<std::string>& cursor, bool versions, bool pinned,
                        std::optional<std::string> search = {}) {
  ActiveHistoryArgs a;
  a.search = std::move(search);
  a.pinned_first = pinned;
  a.cursor = cursor;
  a.limit = kPageSize;
  a.include_versions = versions;
  HistoryItemLoaders loaders = history_loaders();
  if (g_light_items) loaders.hydrate = id_item;
  return must(query_active_history_page(*bench_store().state, a, loaders), "active page");
}

// Every key row of the plain active list in list order, and random positions in it.
std::vector<PageKeyRow> active_key_rows() {
  auto q = must(prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt, kPageSize),
                "prepare");
  q.limit = 1'000'000;
  q.cursor.reset();
  const auto st = must(ocr_page_sql(q, PageStatementMode::KeyRows), "key rows sql");
  auto guard = must(lock_read_connection(*bench_store().storage), "lock");
  return must(collect_page_key_rows(*guard, st), "key rows");
}

std::vector<std::size_t> random_depths(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(1, n - kPageSize - 1);
  std::vector<std::size_t> out;
  for (int i = 0; i < kPagesPerCase; ++i) out.push_back(pick(rng));
  return out;
}

void run_active_case(benchmark::State& state, bool deep, bool versions) {
  std::vector<std::optional<std::string>> cursors(kPagesPerCase);
  if (deep) {
    const auto q = must(prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt,
                                                   kPageSize),
                        "prepare");
    const auto rows = active_key_rows();
    const auto depths = random_depths(rows.size());
    for (std::size_t i = 0; i < depths.size(); ++i) {
      const PageKeyRow& r = rows[depths[i] - 1];
      cursors[i] = must(encode_active_cursor({1, q.kind, q.query_hash, r.sort_value, r.primary_key}), "cursor");
    }
  }
  std::size_t items = 0;
  time_calls(state, cursors.size(), [&](std::size_t i) {
    auto page = active_page(cursors[i], versions, false);
    items += page.items.size();
  });
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(cursors.size());
}

// The bare statements: 50 full rows on the list's index after a position, then their versions.
constexpr const char* kRecordColumns =
    "record_pk, id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
    "image_asset_file_pk, archived_month, sort_key, row_version, unknown_json";

std::size_t read_rows_and_versions(const db::Connection& conn, db::Statement& rows, std::int64_t* last_sort,
                                   std::int64_t* last_pk) {
  std::vector<std::int64_t> pks;
  while (must(rows.step(), "step")) {
    const std::int64_t pk = must(rows.get_i64(0), "pk");
    benchmark::DoNotOptimize(must(rows.get_text(1), "id"));
    benchmark::DoNotOptimize(must(rows.get_text(3), "result"));
    benchmark::DoNotOptimize(must(rows.get_text(13), "json"));
    if (last_sort) *last_sort = must(rows.get_i64(14), "sort");
    if (last_pk) *last_pk = pk;
    pks.push_back(pk);
  }
  auto ver = must(conn.prepare("SELECT id, result, prompt_name, prompt_text, timestamp_ms, engine, model, unknown_json "
                               "FROM ocr_versions WHERE record_pk = ?1 ORDER BY timestamp_ms DESC, version_pk DESC"),
                  "versions");
  for (std::int64_t pk : pks) {
    ver.reset();
    must(ver.bind(1, pk), "bind");
    while (must(ver.step(), "step")) benchmark::DoNotOptimize(must(ver.get_text(1), "ver"));
  }
  return pks.size();
}

void run_bare_active(benchmark::State& state) {
  const auto rows = active_key_rows();
  const auto depths = random_depths(rows.size());
  Storage& st = *bench_store().storage;
  const std::string sql = fmt::format(
      "SELECT {}, sort_key FROM ocr_records INDEXED BY idx_ocr_active_time WHERE archived_month IS NULL AND "
      "deleted_at_ms IS NULL AND (sort_key, record_pk) < (?1, ?2) ORDER BY sort_key DESC, record_pk DESC LIMIT 50",
      kRecordColumns);
  time_calls(state, depths.size(), [&](std::size_t i) {
    auto guard = must(lock_read_connection(st), "lock");
    auto stmt = must(guard->prepare(sql), "prepare");
    must(stmt.bind(1, rows[depths[i] - 1].sort_value), "bind");
    must(stmt.bind(2, rows[depths[i] - 1].primary_key), "bind");
    read_rows_and_versions(*guard, stmt, nullptr, nullptr);
  });
}

// Walks a list page by page through its cursor, timing each page; starts again at the end.
template <typename Page>
void run_walk(benchmark::State& state, std::size_t pages, Page&& page) {
  std::optional<std::string> cursor;
  std::size_t items = 0;
  time_calls(state, pages, [&](std::size_t) {
    HistoryPage p = page(cursor);
    items += p.items.size();
    cursor = p.next_cursor;
  });
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(pages);
}

// The same walk over a bare keyset statement on (sort value, pk) descending.
void run_bare_walk(benchmark::State& state, std::size_t pages, const std::string& first_sql,
                   const std::string& next_sql) {
  Storage& st = *bench_store().storage;
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  std::size_t items = 0;
  time_calls(state, pages, [&](std::size_t) {
    auto guard = must(lock_read_connection(st), "lock");
    auto stmt = must(guard->prepare(after ? next_sql : first_sql), "prepare");
    if (after) {
      must(stmt.bind(1, after->first), "bind");
      must(stmt.bind(2, after->second), "bind");
    }
    std::int64_t sort = 0, pk = 0;
    const std::size_t n = read_rows_and_versions(*guard, stmt, &sort, &pk);
    items += n;
    // A short page is the last: start again, as the bodies' walks do when no cursor follows.
    if (n == kPageSize) after = std::make_pair(sort, pk);
    else after.reset();
  });
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(pages);
}

HistoryPage favorite_page(const std::optional<std::string>& cursor) {
  FavoriteHistoryArgs a;
  a.cursor = cursor;
  a.limit = kPageSize;
  return must(build_favorite_history_page(*bench_store().state, a, history_loaders().hydrate), "favorite page");
}

HistoryPage archive_page(const std::optional<std::string>& cursor, std::optional<std::string> search = {}) {
  ArchivePageRequest r;
  r.cursor = cursor;
  r.limit = kPageSize;
  r.search = std::move(search);
  return must(query_ocr_archive_page(*bench_store().storage, r, g_light_items ? id_item : history_loaders().hydrate),
              "archive page");
}

std::string bare_sql(std::string_view where, std::string_view sort, bool keyset) {
  return fmt::format("SELECT {0}, {1} AS s FROM ocr_records WHERE deleted_at_ms IS NULL AND {2}{3} "
                     "ORDER BY s DESC, record_pk DESC LIMIT 50",
                     kRecordColumns, sort, where, keyset ? fmt::format(" AND ({}, record_pk) < (?1, ?2)", sort) : "");
}

void run_pinned_first(benchmark::State& state) {
  std::vector<double> ns;
  for (auto _ : state) {
    clear_page_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto page = active_page(std::nullopt, true, true);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    state.counters["total"] = static_cast<double>(page.total);
  }
  report_percentiles(state, ns);
}

void run_pinned_next(benchmark::State& state) {
  std::optional<std::string> cursor = active_page(std::nullopt, true, true).next_cursor;  // fills the cache
  std::size_t items = 0;
  time_calls(state, kPagesPerCase, [&](std::size_t) {
    auto page = active_page(cursor, true, true);
    items += page.items.size();
    cursor = page.next_cursor;
  });
  state.counters["items_per_page"] = static_cast<double>(items) / kPagesPerCase;
}

void run_display_indices(benchmark::State& state, bool cold) {
  const auto command_query =
      must(prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt),
           "prepare");
  const auto filter = must(ocr_page_sql(command_query, PageStatementMode::HistoryCount), "filter");
  const auto rows = active_key_rows();
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, rows.size() - 1);
  std::vector<std::vector<std::string>> id_sets;
  for (int p = 0; p < (cold ? 11 : kPagesPerCase); ++p) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(rows[pick(rng)].id);
    id_sets.push_back(std::move(ids));
  }
  if (!cold) active_page(std::nullopt, false, true);  // what the list's pinned-first page leaves cached
  Storage& st = *bench_store().storage;
  time_calls(state, id_sets.size(), [&](std::size_t i) {
    if (cold) clear_page_cache();
    auto indices = must(query_display_indices(st, "history", filter, "r.sort_key", id_sets[i]), "indices");
    if (indices.empty()) die("no display indices");
    benchmark::DoNotOptimize(indices);
  });
}

void register_all() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  for (bool deep : {false, true})
    for (bool versions : {true, false})
      ms(benchmark::RegisterBenchmark(
          fmt::format("BM_ActiveHistory/{}/{}", deep ? "deep" : "first", versions ? "versions" : "no_versions").c_str(),
          [deep, versions](benchmark::State& s) { run_active_case(s, deep, versions); }));
  ms(benchmark::RegisterBenchmark("BM_ActiveHistory/first_cold", [](benchmark::State& s) {
    time_calls(s, 51, [&](std::size_t) {
      clear_page_cache();
      benchmark::DoNotOptimize(active_page(std::nullopt, true, false));
    });
  }));
  ms(benchmark::RegisterBenchmark("BM_ActiveHistory/deep/no_versions_id_items", [](benchmark::State& s) {
    g_light_items = true;
    run_active_case(s, true, false);
    g_light_items = false;
  }));
  ms(benchmark::RegisterBenchmark("BM_BareActive/deep", [](benchmark::State& s) { run_bare_active(s); }));
  ms(benchmark::RegisterBenchmark("BM_FavoriteHistory", [](benchmark::State& s) { run_walk(s, kPagesPerCase, favorite_page); }));
  ms(benchmark::RegisterBenchmark("BM_FavoriteHistory/first_cold", [](benchmark::State& s) {
    time_calls(s, 11, [&](std::size_t) {
      clear_page_cache();
      benchmark::DoNotOptimize(favorite_page(std::nullopt));
    });
  }));
  ms(benchmark::RegisterBenchmark("BM_BareFavorite", [](benchmark::State& s) {
    const std::string sort = "CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER)";
    const std::string where = sort + " > 0";
    run_bare_walk(s, kPagesPerCase, bare_sql(where, sort, false), bare_sql(where, sort, true));
  }));
  ms(benchmark::RegisterBenchmark("BM_OcrArchive", [](benchmark::State& s) {
    run_walk(s, kPagesPerCase, [](const std::optional<std::string>& c) { return archive_page(c); });
  }));
  ms(benchmark::RegisterBenchmark("BM_OcrArchive/id_items", [](benchmark::State& s) {
    g_light_items = true;
    run_walk(s, kPagesPerCase, [](const std::optional<std::string>& c) { return archive_page(c); });
    g_light_items = false;
  }));
  ms(benchmark::RegisterBenchmark("BM_BareArchive", [](benchmark::State& s) {
    run_bare_walk(s, kPagesPerCase, bare_sql("archived_month IS NOT NULL", "sort_key", false),
                  bare_sql("archived_month IS NOT NULL", "sort_key", true));
  }));
  benchmark::RegisterBenchmark("BM_PinnedFirst/first", [](benchmark::State& s) { run_pinned_first(s); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  ms(benchmark::RegisterBenchmark("BM_PinnedFirst/next", [](benchmark::State& s) { run_pinned_next(s); }));
  ms(benchmark::RegisterBenchmark("BM_DisplayIndices/warm", [](benchmark::State& s) { run_display_indices(s, false); }));
  ms(benchmark::RegisterBenchmark("BM_DisplayIndices/cold", [](benchmark::State& s) { run_display_indices(s, true); }));
  ms(benchmark::RegisterBenchmark("BM_Search3/active", [](benchmark::State& s) {
    run_walk(s, 50, [](const std::optional<std::string>& c) { return active_page(c, true, false, "c04"); });
  }));
  ms(benchmark::RegisterBenchmark("BM_Search3/archive", [](benchmark::State& s) {
    run_walk(s, 50, [](const std::optional<std::string>& c) { return archive_page(c, "c04"); });
  }));
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
