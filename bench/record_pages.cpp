// Record page benchmarks, on one store of 100,000 image records, 100,000 paste items and 100,000
// path references (10% archived, 500 pinned per scope, 5% tagged, 2,000 notes, 200 groups). Each
// case times 200 pages of 50 at random depths; the item loaders read every row with the store's
// fetchers, so the per-item reads count. Counters: median_ns (the p50), p99_ns, max_ns.
//
// BM_KeysetPage/<kind>: the plain image and paste pages and the path reference keyset page.
//   Target: p50 ≤ 5 ms where an index serves the order; where the statement sorts the whole scope
//   (the paste and path reference activity-time orders), at most 1.2× BM_BareKeyRows/<kind>, the
//   key-row statement alone on the same cursors.
// BM_PinnedCachedPage/<kind>: pinned-first pages cut from the cached ordering. Target: ≤ 5 ms.
// BM_FilteredPage/<kind>/<filter>: a tag, archived included, only favourites. Target: ≤ 30 ms.
// BM_FullTextSearch/<kind>: a search of 8 characters. Target: ≤ 30 ms.
// BM_DisplayIndices: 50 image ids of the history list, after that list's pinned-first page.
//   Target: ≤ 30 ms. BM_DisplayIndicesCold: the same with an empty page cache. Target: ≤ 50 ms.
// BM_PinnedCacheMiss/<kind>: the first pinned-first page with an empty page cache, as after any
//   write, read from the list keys. Target: ≤ 50 ms. Counter weight_bytes is the cache weight of
//   the list's whole ordering, which that page no longer reads (lists with a search or tags do).
// BM_PinnedOrderingMiss/<kind>: the same page cut from the ordering of the whole list, the form of
//   the lists with a search or a tag filter (no target).
// BM_PinnedFirstPageFreshStorage/<kind>: the first pinned-first page in a Storage opened just before it
//   (nothing cached). Target: ≤ 50 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "bench_support.h"
#include "record_pages_data.h"
#include "percentiles.h"
#include "records/record_pages/active_cursor.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/display_indices.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/paste_pages.h"
#include "records/record_pages/path_ref_pages.h"
#include "records/record_pages/pinned_first.h"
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
using tova::bench::seed_record_pages_store;

constexpr int kPagesPerCase = 200;
constexpr std::uint32_t kPageSize = 50;

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    seed_record_pages_store(store, "pages");
    return true;
  }();
  (void)filled;
  return store;
}

// The loaders of the owners, reduced to what a list shows: every item was read with the store's
// fetcher by the body; these add the fields the bodies touch.
Result<json::Value, StorageError> paste_item(Storage&, PasteItemRow row) {
  json::Object o;
  o.set("id", json::Value(row.id));
  o.set("preview", json::Value(row.text_content.value_or(row.filename).substr(0, 120)));
  o.set("privacyReviewPending", json::Value(false));
  return json::Value(std::move(o));
}
Result<std::vector<json::Value>, StorageError> path_items(Storage&, std::vector<PathReferenceRow> rows) {
  std::vector<json::Value> items;
  for (auto& row : rows) {
    json::Object o;
    o.set("id", json::Value(row.id));
    o.set("original_path", json::Value(row.original_path));
    o.set("privacyReviewPending", json::Value(false));
    items.emplace_back(std::move(o));
  }
  return items;
}
Result<json::Value, StorageError> image_item(Storage&, OcrRecordRow row) {
  json::Object o;
  o.set("id", json::Value(row.id));
  o.set("result", json::Value(row.result));
  o.set("privacyReviewPending", json::Value(false));
  return json::Value(std::move(o));
}
HistoryItemLoaders image_loaders() {
  HistoryItemLoaders l;
  l.hydrate = image_item;
  l.build_dto = [](const OcrRecordRow& r, std::vector<std::string>, std::vector<OcrVersionRow>, bool,
                   std::optional<std::int64_t>) -> Result<json::Value, StorageError> {
    json::Object o;
    o.set("id", json::Value(r.id));
    o.set("privacyReviewPending", json::Value(false));
    return json::Value(std::move(o));
  };
  return l;
}

// Every key row of a list, in list order: the positions the random cursors are taken from.
std::vector<PageKeyRow> all_key_rows(const PageStatement& statement) {
  auto guard = must(lock_read_connection(*bench_store().storage), "lock");
  return must(collect_page_key_rows(*guard, statement), "all key rows");
}

ActivePageQuery prepared(std::string_view kind, std::optional<std::string> search = {},
                         std::optional<std::vector<std::string>> tags = {}, bool only_favorites = false) {
  return must(prepare_history_page_query(kind, search, tags, only_favorites, false, std::nullopt, kPageSize),
              "prepare");
}

PageStatement key_rows_statement(const ActivePageQuery& q) {
  ActivePageQuery everything = q;
  everything.limit = 1'000'000;  // one statement for the whole list (not reachable through the API)
  everything.cursor.reset();
  if (q.kind.starts_with("paste")) {
    if (q.kind == "paste" && q.tag_ids.empty() && !q.only_favorites) return must(plain_paste_statements(everything), "plain").rows;
    return must(paste_page_sql(everything, PageStatementMode::KeyRows), "paste sql");
  }
  if (q.kind.starts_with("path")) return must(path_ref_page_sql(everything, PageStatementMode::KeyRows), "path sql");
  return must(ocr_page_sql(everything, PageStatementMode::KeyRows), "ocr sql");
}

// Random positions in a list of n rows, the same for every run of a case.
std::vector<std::size_t> random_depths(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> out;
  if (n <= kPageSize) return std::vector<std::size_t>(kPagesPerCase, n);
  std::uniform_int_distribution<std::size_t> pick(0, n - kPageSize - 1);
  for (int i = 0; i < kPagesPerCase; ++i) out.push_back(pick(rng));
  return out;
}

// Keyset cursors after random rows of the list (none for depth 0 or a list shorter than a page).
std::vector<std::optional<std::string>> keyset_cursors(const ActivePageQuery& q) {
  const auto rows = all_key_rows(key_rows_statement(q));
  std::vector<std::optional<std::string>> out;
  for (std::size_t d : random_depths(rows.size(), 7)) {
    if (d == 0 || d >= rows.size()) {
      out.emplace_back();
      continue;
    }
    out.push_back(must(encode_active_cursor({1, q.kind, q.query_hash, rows[d - 1].sort_value, rows[d - 1].primary_key}),
                       "cursor"));
  }
  return out;
}

// One page of a list through its body, from the argument form the owner's command decodes.
using PageRun = std::function<Result<HistoryPage, std::string>(const std::optional<std::string>& cursor)>;

PageRun body_for(std::string_view kind, std::optional<std::string> search, std::optional<std::vector<std::string>> tags,
                 bool only_favorites, bool pinned) {
  const StorageState& st = *bench_store().state;
  const bool all = kind.ends_with("_all");
  const bool fav = kind == "paste_favorite" || kind == "path_favorite";
  if (kind.starts_with("paste")) {
    if (fav)
      return [=, &st](const std::optional<std::string>& c) {
        return query_favorite_paste_page(st, {search, tags, pinned, c, kPageSize}, paste_item);
      };
    return [=, &st](const std::optional<std::string>& c) {
      return query_active_paste_page(st, {search, tags, all, only_favorites, false, pinned, c, kPageSize}, paste_item);
    };
  }
  if (kind.starts_with("path")) {
    if (fav)
      return [=, &st](const std::optional<std::string>& c) {
        return query_favorite_path_reference_page(st, {search, tags, pinned, c, kPageSize}, path_items);
      };
    return [=, &st](const std::optional<std::string>& c) {
      return query_active_path_reference_page(st, {search, tags, all, only_favorites, false, pinned, c, kPageSize},
                                              path_items);
    };
  }
  return [=, &st](const std::optional<std::string>& c) {
    ActiveHistoryArgs a;
    a.search = search;
    a.tag_ids = tags;
    a.pinned_first = pinned;
    a.cursor = c;
    a.limit = kPageSize;
    a.include_versions = false;
    a.include_archived = all;
    a.only_favorites = only_favorites;
    return query_active_history_page(st, a, image_loaders());
  };
}

void run_keyset_case(benchmark::State& state, std::string kind, std::optional<std::string> search,
                     std::optional<std::vector<std::string>> tags, bool only_favorites) {
  const auto q = prepared(kind == "paste_favorite" || kind == "path_favorite" ? kind : kind, search, tags, only_favorites);
  const auto cursors = keyset_cursors(q);
  const auto run = body_for(kind, search, tags, only_favorites, false);
  std::size_t items = 0;
  time_each_call(state, cursors.size(), [&](std::size_t i) {
    auto page = run(cursors[i]);
    if (!page) die("page: " + page.error());
    items += page->items.size();
  });
  state.counters["items_per_page"] = static_cast<double>(items) / static_cast<double>(cursors.size());
}

// The key-row statement of a list alone, after the same cursors as its page case.
void run_bare_case(benchmark::State& state, std::string kind) {
  const auto q = prepared(kind);
  const auto rows = all_key_rows(key_rows_statement(q));
  std::vector<PageStatement> statements;
  for (std::size_t d : random_depths(rows.size(), 7)) {
    ActivePageQuery at = q;
    if (d > 0) at.cursor = ActiveCursorPosition{rows[d - 1].sort_value, rows[d - 1].primary_key};
    if (kind == "paste")
      statements.push_back(must(plain_paste_statements(at), "plain").rows);
    else if (kind == "path_ref")
      statements.push_back(must(path_ref_page_sql(at, PageStatementMode::KeyRows), "path sql"));
    else
      statements.push_back(must(ocr_page_sql(at, PageStatementMode::KeyRows), "ocr sql"));
  }
  Storage& st = *bench_store().storage;
  time_each_call(state, statements.size(), [&](std::size_t i) {
    auto guard = must(lock_read_connection(st), "lock");
    auto keys = must(collect_page_key_rows(*guard, statements[i]), "keys");
    benchmark::DoNotOptimize(keys);
  });
}

SharedPinnedOrder ordering_of(const ActivePageQuery& q) {
  const auto params = must(pinned_first_params(q.kind), "params");
  // The ordering's filter is the computed count statement, as the pinned-first page builds it.
  PageStatement base;
  if (q.kind.starts_with("paste"))
    base = must(paste_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed), "paste base");
  else if (q.kind.starts_with("path"))
    base = must(path_ref_page_sql(q, params.base_mode, KeyForm::Computed), "path base");
  else
    base = must(ocr_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed), "ocr base");
  return must(cached_pinned_order(*bench_store().storage, params.record_kind, params.scope, params.sort_expression,
                                  base),
              "ordering");
}

void run_pinned_case(benchmark::State& state, std::string kind) {
  const auto q = prepared(kind);
  const auto params = must(pinned_first_params(kind), "params");
  const auto order = ordering_of(q);  // also fills the cache
  std::vector<std::optional<std::string>> cursors;
  for (std::size_t d : random_depths(order->size(), 11)) {
    if (d == 0 || d >= order->size()) {
      cursors.emplace_back();
      continue;
    }
    const PinnedOrderRow& r = (*order)[d - 1];
    const PinnedCursor c{fmt::format("pins-v4:{}:{}", params.scope, q.query_hash), r.pin_position, r.stamp,
                         r.restoration, r.pk};
    cursors.push_back(base64::encode(write_pinned_cursor(c), base64::Alphabet::UrlSafe));
  }
  const auto run = body_for(kind, std::nullopt, std::nullopt, false, true);
  time_each_call(state, cursors.size(), [&](std::size_t i) {
    auto page = run(cursors[i]);
    if (!page) die("pinned page: " + page.error());
    benchmark::DoNotOptimize(page);
  });
}

void run_cache_miss_case(benchmark::State& state, std::string kind, bool from_ordering) {
  const auto q = prepared(kind);
  std::size_t weight = 0;
  std::size_t rows = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    {
      auto cache = must(lock_record_page_cache(*bench_store().storage), "cache");
      cache->entries.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto page = must(from_ordering ? build_pinned_first_page_from_ordering(q, std::nullopt, *bench_store().storage)
                                   : build_pinned_first_page(q, std::nullopt, *bench_store().storage),
                     "miss");
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    rows = page.total;
  }
  weight = pinned_order_weight(*ordering_of(q));
  report_percentiles(state, ns);
  state.counters["weight_bytes"] = static_cast<double>(weight);
  state.counters["rows"] = static_cast<double>(rows);
}

// The first pinned-first page of a list in a Storage opened just before it: nothing cached, as
// in a new process (the scratch store's file stays in the OS page cache).
void run_fresh_storage_case(benchmark::State& state, std::string kind) {
  const auto q = prepared(kind);
  const std::filesystem::path dir = bench_store().dir;
  std::size_t rows = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    auto storage = must(open_storage(dir), "open");
    const auto t0 = std::chrono::steady_clock::now();
    auto page = must(build_pinned_first_page(q, std::nullopt, *storage), "first page");
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    rows = page.rows.size();
    benchmark::DoNotOptimize(page);
  }
  report_percentiles(state, ns);
  state.counters["page_rows"] = static_cast<double>(rows);
}

void run_display_indices_case(benchmark::State& state, bool cold) {
  const auto q = prepared("ocr");
  // The indices command prepares its query without cursor or limit.
  const auto command_query =
      must(prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt),
           "prepare");
  const auto filter = must(ocr_page_sql(command_query, PageStatementMode::HistoryCount), "filter");
  const auto rows = all_key_rows(key_rows_statement(q));
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, rows.size() - 1);
  std::vector<std::vector<std::string>> id_sets;
  for (int p = 0; p < kPagesPerCase; ++p) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(rows[pick(rng)].id);
    id_sets.push_back(std::move(ids));
  }
  Storage& st = *bench_store().storage;
  must(lock_record_page_cache(st), "cache")->entries.clear();
  if (cold) id_sets.resize(51);
  else must(build_pinned_first_page(q, std::nullopt, st), "page");  // what the list's first page leaves cached
  time_each_call(state, id_sets.size(), [&](std::size_t i) {
    if (cold) must(lock_record_page_cache(st), "cache")->entries.clear();
    auto indices =
        must(list_display_indices(st, command_query, "history", filter, "r.sort_key", id_sets[i]), "indices");
    benchmark::DoNotOptimize(indices);
  });
}

void register_all() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  for (const char* kind : {"ocr", "paste", "path_ref"}) {
    ms(benchmark::RegisterBenchmark(fmt::format("BM_KeysetPage/{}", kind).c_str(),
                                    [kind](benchmark::State& s) { run_keyset_case(s, kind, {}, {}, false); }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_BareKeyRows/{}", kind).c_str(),
                                    [kind](benchmark::State& s) { run_bare_case(s, kind); }));
  }
  for (const char* kind : {"ocr", "paste", "path_ref", "paste_favorite", "path_favorite"})
    ms(benchmark::RegisterBenchmark(fmt::format("BM_PinnedCachedPage/{}", kind).c_str(),
                                    [kind](benchmark::State& s) { run_pinned_case(s, kind); }));
  for (const char* kind : {"ocr", "paste", "path_ref"}) {
    const std::string all = std::string(kind) + "_all";
    ms(benchmark::RegisterBenchmark(fmt::format("BM_FilteredPage/{}/tag", kind).c_str(), [kind](benchmark::State& s) {
      run_keyset_case(s, kind, {}, std::vector<std::string>{"tag-03"}, false);
    }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_FilteredPage/{}/archived_included", kind).c_str(),
                                    [all](benchmark::State& s) { run_keyset_case(s, all, {}, {}, false); }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_FilteredPage/{}/only_favorites", kind).c_str(),
                                    [kind](benchmark::State& s) { run_keyset_case(s, kind, {}, {}, true); }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_FullTextSearch/{}", kind).c_str(), [kind](benchmark::State& s) {
      run_keyset_case(s, kind, std::string("topic042"), {}, false);
    }));
  }
  for (const char* kind : {"paste_favorite", "path_favorite"})
    ms(benchmark::RegisterBenchmark(fmt::format("BM_FilteredPage/{}", kind).c_str(),
                                    [kind](benchmark::State& s) { run_keyset_case(s, kind, {}, {}, false); }));
  ms(benchmark::RegisterBenchmark("BM_DisplayIndices", [](benchmark::State& s) { run_display_indices_case(s, false); }));
  ms(benchmark::RegisterBenchmark("BM_DisplayIndicesCold",
                                  [](benchmark::State& s) { run_display_indices_case(s, true); }));
  for (const bool from_ordering : {false, true})
    for (const char* kind : {"ocr", "paste", "path_ref", "paste_favorite", "path_favorite"})
      benchmark::RegisterBenchmark(
          fmt::format("BM_Pinned{}Miss/{}", from_ordering ? "Ordering" : "Cache", kind).c_str(),
          [kind, from_ordering](benchmark::State& s) { run_cache_miss_case(s, kind, from_ordering); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
  for (const char* kind : {"ocr", "paste", "path_ref", "paste_favorite", "path_favorite"})
    benchmark::RegisterBenchmark(fmt::format("BM_PinnedFirstPageFreshStorage/{}", kind).c_str(),
                                 [kind](benchmark::State& s) { run_fresh_storage_case(s, kind); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
