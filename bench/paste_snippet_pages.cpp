// Paste snippet pages through the command as the UI calls it (dispatcher, blocking task, the page
// body with the paste item view as its loader, serialisation), on a store of 10,000 text items
// written by the paste item writer, each with its own intact managed text file (1% archived, 2%
// favourites, 5% tagged). Pages of 100; each case times 50 pages. Counters: median_ns (the p50),
// p99_ns, max_ns, items_per_page (of the last page), pages (timed).
//
// BM_PasteItemViews: the item views of a page alone (100 rows read again, viewed, turned to JSON).
// BM_PastePageKeysOnly: the plain active page body with a loader that only names each item: the
//   record-page engine's share of a page (key rows, count, indices).
// BM_PastePage/<case>: query_active_paste_snippets. Cases: first (the first 50 pages, the first
//   without a cursor), deep (the cursors of pages 51 to 99 of the list), search3 (the 3-character search "qua", first page and the pages
//   after it), search2 (the 2-character search "qu", figures only), favorites
//   (query_favorite_paste_snippets). Targets: first and deep p50 ≤ 25 ms, search3 p50 ≤ 40 ms.
// BM_PasteSearch/<query>/<items>/<form>: the first page of 50 of a full-text search through
//   query_active_paste_snippets on stores of 1,000, 10,000 and 100,000 text items (10% archived,
//   2% favourites, 5% tagged, 50 pinned, 30 groups of three, a note on every 150th), each call with
//   an empty page cache, as after a key typed. Queries: eight ("marzipan", 100 matches at every
//   size), two_words ("river stone", a phrase of two words each in most items, about 4% match),
//   three ("ech", half the items). Forms: pinned (pinnedFirst, as the window asks) and plain.
//   Counters as above plus total (the page's total). Target: p50 ≤ 30 ms at 100,000.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_dispatch.h"
#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "paste_snippets/commands.h"
#include "records/paste_snippets/items.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/paste_pages.h"
#include "percentiles.h"
#include "storage/assets.h"
#include "storage/db.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::must;

constexpr int kItems = 10'000;
constexpr int kPagesPerCase = 50;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

bool archived(int i) { return i % 100 == 3; }
bool favourite(int i) { return i % 50 == 9; }
bool tagged(int i) { return i % 20 == 7; }

// Words of varied length; "qua" and "qu" occur in some of them, so searches hit about a tenth.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {"alpha",  "bravo", "charlie", "delta",  "echo",   "foxtrot",  "golf",
                                             "hotel",  "india", "juliet",  "kilo",   "lima",   "mike",     "november",
                                             "oscar",  "papa",  "romeo",   "sierra", "tango",  "uniform",  "victor",
                                             "whisky", "xray",  "yankee",  "zulu",   "quartz", "question", "lorem"};
  return w;
}

std::string text_of(int i) {
  std::string text = fmt::format("snippet {} ", i);
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
  const int count = 20 + static_cast<int>(x % 60);
  for (int k = 0; k < count; ++k) {
    x = x * 1664525u + 1013904223u;
    // The "qu" words are rare: about one item in ten holds one.
    std::size_t pick = (x >> 8) % (words().size() - 2);
    if (((x >> 20) % 400) == 0) pick = words().size() - 3 + ((x >> 4) % 2);
    text += words()[pick];
    text += (k % 12 == 11) ? "\n" : " ";
  }
  return text;
}

using Bench = tova::bench::DispatchedStore;

// The items are written the way the text savers write them: the file in the paste month folder,
// registered as a managed asset, then the item row through the paste item writer; one transaction.
void seed(Bench& b) {
  b.store.dir = tova::bench::make_scratch("paste-pages");
  auto storage = must(open_storage(b.store.dir), "open");
  Storage& st = *storage;
  const auto folder = b.store.dir / "assets" / "paste" / "2024" / "05";
  std::filesystem::create_directories(folder);
  std::vector<ManagedAssetDescription> assets;
  assets.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    const auto path = folder / fmt::format("text_{:06d}.txt", i);
    std::ofstream(path, std::ios::binary) << text_of(i);
    assets.push_back(must(read_managed_asset(st, path, "paste_text"), "describe"));
  }
  must(run_write_transaction(st, [&](db::Connection& conn) -> Result<Unit, StorageError> {
         TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-bench', 'Bench', 'bench')"));
         const std::int64_t tag_pk = conn.last_insert_rowid();
         for (int i = 0; i < kItems; ++i) {
           TOVA_TRY(auto registered, register_asset_occurrences(conn, assets[static_cast<std::size_t>(i)].asset));
           const std::string text = text_of(i);
           PasteItemWrite item;
           item.id = fmt::format("paste-file-{:06d}", i);
           item.filename = fmt::format("text_{:06d}.txt", i);
           item.text_content = text;
           item.asset_file_pk = registered.asset_file_pks.front();
           item.byte_size = text.size();
           item.line_count = text_line_count(text);
           item.modified_at_ms = kBaseTime + 1000LL * i;
           item.kind = PasteKind::Text;
           json::Object flags;
           if (favourite(i)) flags.set("favoriteAtMs", json::Value(static_cast<std::uint64_t>(kBaseTime + 7 * i)));
           TOVA_CHECK(upsert_paste_item(conn, item, json::Value(std::move(flags))));
           if (archived(i))
             TOVA_CHECK(conn.execute("UPDATE paste_items SET archived_month='2024-05' WHERE id=?1",
                                     {db::SqlValue(item.id)}));
           if (tagged(i))
             TOVA_CHECK(conn.execute("INSERT INTO paste_item_tags(item_pk, tag_pk) VALUES (?1, ?2)",
                                     {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(tag_pk)}));
         }
         return Unit{};
       }),
       "seed");
  must(st.writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
  b.store.storage = storage.get();
  b.store.state = std::make_unique<StorageState>(std::move(storage));
}

Bench& bench() {
  static Bench* b = [] {
    auto* out = new Bench;
    seed(*out);
    out->start([](CommandRegistry& commands) { register_paste_page_commands(commands); });
    return out;
  }();
  return *b;
}

// One call through the dispatcher, waited for; the answer as the text the web view receives.
std::string call(const std::string& name, const json::Value& args) {
  return bench::call_command(*bench().dispatcher, name, args);
}

json::Value parse_answer(const std::string& text) {
  auto v = json::parse(text);
  if (!v) die("answer is no JSON: " + v.error().to_string());
  return std::move(v).value();
}

json::Value args_of(const std::optional<std::string>& search, const std::optional<std::string>& cursor) {
  json::Object o;
  if (search) o.set("search", json::Value(*search));
  if (cursor) o.set("cursor", json::Value(*cursor));
  o.set("limit", json::Value(100));
  return json::Value(std::move(o));
}

// The cursors of pages `from` to `from + count - 1` of a list (page 0 has none).
std::vector<std::optional<std::string>> cursors(const std::string& command, const std::optional<std::string>& search,
                                                int from, int count) {
  std::vector<std::optional<std::string>> out;
  std::optional<std::string> cursor;
  for (int page = 0; page < from + count; ++page) {
    if (page >= from) out.push_back(cursor);
    const json::Value answer = parse_answer(call(command, args_of(search, cursor)));
    const json::Value* next = answer.get("nextCursor");
    if (!next || !next->is_string()) break;
    cursor = next->as_string();
  }
  if (out.empty()) die(command + ": list too short");
  return out;
}

void run_case(benchmark::State& state, const std::string& command, const std::optional<std::string>& search,
              int from) {
  const auto starts = cursors(command, search, from, kPagesPerCase);
  std::size_t items = 0;
  time_each_call(state, starts.size(), [&](std::size_t i) {
    const std::string text = call(command, args_of(search, starts[i]));
    const json::Value answer = parse_answer(text);
    items = answer.get("items")->as_array().size();
    benchmark::DoNotOptimize(text);
  });
  state.counters["items_per_page"] = static_cast<double>(items);
  state.counters["pages"] = static_cast<double>(starts.size());
}

// The item views of one page alone: 100 rows read again and loaded with the paste item view.
void BM_PasteItemViews(benchmark::State& state) {
  Storage& st = *bench().store.storage;
  std::vector<std::vector<std::string>> pages;
  for (int p = 0; p < kPagesPerCase; ++p) {
    std::vector<std::string> ids;
    for (int k = 0; k < 100; ++k) ids.push_back(fmt::format("paste-file-{:06d}", (p * 197 + k) % kItems));
    pages.push_back(std::move(ids));
  }
  time_each_call(state, pages.size(), [&](std::size_t i) {
    for (const auto& id : pages[i]) {
      auto row = must(fetch_paste_item(st, id), "fetch");
      if (!row) die("row gone");
      auto view = must(load_paste_items(st, std::move(*row)), "view");
      benchmark::DoNotOptimize(paste_item_json(view));
    }
  });
}

// The page body with a loader that only names the item: the key rows, count and indices alone.
void BM_PastePageKeysOnly(benchmark::State& state) {
  const PasteItemLoader ids_only = [](Storage&, PasteItemRow row) -> Result<json::Value, StorageError> {
    json::Object o;
    o.set("id", json::Value(row.id));
    o.set("preview", json::Value(""));
    o.set("privacyReviewPending", json::Value(false));
    return json::Value(std::move(o));
  };
  time_each_call(state, kPagesPerCase, [&](std::size_t) {
    ActivePastePageArgs args;
    args.limit = 100;
    auto page = query_active_paste_page(*bench().store.state, args, ids_only);
    if (!page) die(page.error());
    benchmark::DoNotOptimize(page);
  });
}

void BM_PastePage_first(benchmark::State& s) {
  run_case(s, "query_active_paste_snippets", std::nullopt, 0);
}
void BM_PastePage_deep(benchmark::State& s) { run_case(s, "query_active_paste_snippets", std::nullopt, 50); }
void BM_PastePage_search3(benchmark::State& s) { run_case(s, "query_active_paste_snippets", std::string("qua"), 0); }
void BM_PastePage_search2(benchmark::State& s) { run_case(s, "query_active_paste_snippets", std::string("qu"), 0); }
void BM_PastePage_favorites(benchmark::State& s) {
  run_case(s, "query_favorite_paste_snippets", std::nullopt, 0);
}

// The stores of the search series: text items written as rows (one shared managed file), their
// words drawn so that each query of the series hits as its description says.
using SearchBench = tova::bench::DispatchedStore;

// None of these holds "ech" or "marzipan"; "river" and "stone" are among them.
const std::vector<std::string>& search_words() {
  static const std::vector<std::string> w = {"alpha", "bravo", "charlie", "delta", "foxtrot", "golf",   "hotel",
                                             "india", "juliet", "kilo",   "lima",  "mike",    "november", "oscar",
                                             "papa",  "romeo", "sierra",  "tango", "uniform", "victor", "whisky",
                                             "xray",  "yankee", "zulu",   "river", "stone",   "lorem",  "ipsum",
                                             "dolor", "amet"};
  return w;
}

std::string search_text_of(int i, int items) {
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 97u;
  std::string text = fmt::format("note {} ", i);
  const int count = 20 + static_cast<int>(x % 40);
  for (int k = 0; k < count; ++k) {
    x = x * 1664525u + 1013904223u;
    text += search_words()[(x >> 8) % search_words().size()];
    text += (k % 12 == 11) ? "\n" : " ";
  }
  if (((x >> 16) & 1u) == 0) text += "echo ";
  if (i % (items / 100) == 17 % (items / 100)) text += "marzipan ";
  return text;
}

void seed_search_store(SearchBench& b, int items) {
  tova::bench::seed_bench_store(b.store, fmt::format("paste-search-{}", items), [items](Storage& st, std::int64_t file_pk) {
    must(run_write_transaction(st, [&](db::Connection& conn) -> Result<Unit, StorageError> {
           TOVA_TRY(auto insert, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                              "byte_size, line_count, modified_at_ms, archived_month, unknown_json) "
                                              "VALUES (?1, 'text', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
           for (int i = 0; i < items; ++i) {
             const std::string text = search_text_of(i, items);
             insert.reset();
             TOVA_CHECK(insert.bind(1, fmt::format("paste-{:06d}", i)));
             TOVA_CHECK(insert.bind(2, text));
             TOVA_CHECK(insert.bind(3, file_pk));
             TOVA_CHECK(insert.bind(4, fmt::format("text_{:06d}.txt", i)));
             TOVA_CHECK(insert.bind(5, static_cast<std::int64_t>(text.size())));
             TOVA_CHECK(insert.bind(6, static_cast<std::int64_t>(text_line_count(text))));
             TOVA_CHECK(insert.bind(7, std::int64_t{kBaseTime + 1000LL * i}));
             TOVA_CHECK(insert.bind(8, i % 10 == 0 ? std::optional<std::string>("2024-05") : std::nullopt));
             TOVA_CHECK(insert.bind(9, i % 50 == 9 ? fmt::format(R"({{"favoriteAtMs":{}}})", kBaseTime + 7 * i)
                                                   : std::string("{}")));
             TOVA_CHECK(insert.run());
           }
           TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-search', 'Search', 'search')"));
           TOVA_CHECK(conn.execute("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, "
                                   "(SELECT tag_pk FROM tags WHERE id = 'tag-search') FROM paste_items "
                                   "WHERE item_pk % 20 = 7"));
           TOVA_CHECK(conn.execute(fmt::format("INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, "
                                               "row_number() OVER (ORDER BY item_pk), 1 FROM paste_items WHERE "
                                               "archived_month IS NULL AND item_pk % {} = 3 ORDER BY item_pk LIMIT 50",
                                               items / 50)));
           TOVA_CHECK(conn.execute("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) "
                                   "SELECT 'paste', id, 'a note on ' || id || ' about the river stone', 1, 1 "
                                   "FROM paste_items WHERE item_pk % 150 = 7"));
           for (int g = 0; g < 30; ++g) {
             const std::string group = fmt::format("group-{:02d}", g);
             TOVA_CHECK(conn.execute("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?1, ?2)",
                                     {db::SqlValue(group), db::SqlValue(kBaseTime + std::int64_t{g} * 10'000)}));
             for (int m = 0; m < 3; ++m)
               TOVA_CHECK(conn.execute("INSERT INTO content_group_members(kind, record_id, group_id, position) "
                                       "VALUES ('paste', ?1, ?2, ?3)",
                                       {db::SqlValue(fmt::format("paste-{:06d}", (g * items / 30 + m * 7 + 11) % items)),
                                        db::SqlValue(group), db::SqlValue(std::int64_t{m})}));
           }
           return Unit{};
         }),
         "seed search store");
  });
}

SearchBench& search_bench(int items) {
  static std::map<int, SearchBench*> benches;
  SearchBench*& b = benches[items];
  if (!b) {
    b = new SearchBench;
    seed_search_store(*b, items);
    b->start([](CommandRegistry& commands) { register_paste_page_commands(commands); });
  }
  return *b;
}


constexpr int kSearchCalls = 21;

void run_search_case(benchmark::State& state, const std::string& search, int items, bool pinned) {
  SearchBench& b = search_bench(items);
  json::Object o;
  o.set("search", json::Value(search));
  o.set("limit", json::Value(50));
  if (pinned) o.set("pinnedFirst", json::Value(true));
  const json::Value args(std::move(o));
  double total = 0;
  std::size_t shown = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (int i = 0; i < kSearchCalls; ++i) {
      must(lock_record_page_cache(*b.store.storage), "cache")->entries.clear();
      const auto t0 = std::chrono::steady_clock::now();
      const std::string text = bench::call_command(*b.dispatcher, "query_active_paste_snippets", args);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      const json::Value answer = parse_answer(text);
      total = static_cast<double>(answer.get("total")->as_uint());
      shown = answer.get("items")->as_array().size();
    }
  }
  report_percentiles(state, ns);
  state.counters["total"] = total;
  state.counters["items_per_page"] = static_cast<double>(shown);
}

void register_search_cases() {
  const std::pair<const char*, const char*> queries[] = {{"eight", "marzipan"}, {"two_words", "river stone"}, {"three", "ech"}};
  for (const auto& [name, search] : queries)
    for (const int items : {1'000, 10'000, 100'000})
      for (const bool pinned : {true, false})
        benchmark::RegisterBenchmark(
            fmt::format("BM_PasteSearch/{}/{}/{}", name, items, pinned ? "pinned" : "plain").c_str(),
            [search = std::string(search), items, pinned](benchmark::State& s) { run_search_case(s, search, items, pinned); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

const bool kSearchRegistered = (register_search_cases(), true);

BENCHMARK(BM_PasteItemViews)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePageKeysOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePage_first)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePage_deep)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePage_search3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePage_search2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastePage_favorites)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
