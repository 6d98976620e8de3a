// The library tools of AI clients, called in process on one store: 100,000 paste items (texts of
// about 300 bytes, 1% images, 1% tagged, 5% favourites, 10% archived) and 10,000 path references;
// the default record filter with one excluded tag and every grant on.
//
// BM_ListRecords/<case>: list_records of paste items, pages of 20.
//   offset_0, offset_10000: empty search. Target: median_ns ≤ 30 ms.
//   search: a word that 10% of the texts hold, offset 0.
//   redacted: "redact" mode with 1% of the items private (a fake privacy resolver redacts each),
//             empty search, offset 0: every candidate is walked in memory.
// Counters: median_ns, p99_ns, max_ns of one call; total of the listing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/listing.h"
#include "automation/visibility/privacy_hook.h"
#include "bench_support.h"
#include "percentiles.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::automation::Config;
using tova::bench::BenchStore;
using tova::bench::must;

constexpr int kPasteItems = 100'000;
constexpr int kReferences = 10'000;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

Result<Unit, StorageError> seed_tool_rows(const db::Connection& conn, std::int64_t file_pk) {
  TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-kept', 'Kept', 'kept'), "
                          "('tag-hidden', 'Hidden', 'hidden'), ('system:private', 'private', 'private')"));
  // Texts of about 300 bytes; every tenth holds "needle". 1% are images (no text), every 20th a
  // favourite, every 10th archived.
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, archived_month, unknown_json) "
      "SELECT printf('paste-%06d', i), CASE WHEN i % 100 = 7 THEN 'image' ELSE 'text' END, "
      "CASE WHEN i % 100 = 7 THEN NULL ELSE printf('item %d %s ', i, CASE WHEN i % 10 = 3 THEN 'needle' ELSE 'hay' "
      "END) || substr(replace(hex(zeroblob(150)), '00', 'lorem ipsum '), 1, 280) END, ?1, printf('paste-%06d.txt', i), "
      "300, 1, ?3 + i * 1000, CASE WHEN i % 10 = 5 THEN '2023-10' END, "
      "CASE WHEN i % 20 = 9 THEN printf('{\"favoriteAtMs\":%d}', ?3 + i) ELSE '{}' END FROM n",
      {db::SqlValue(file_pk), db::SqlValue(std::int64_t{kPasteItems}), db::SqlValue(kBaseTime)}));
  // 1% tagged, half of them with the excluded tag.
  TOVA_CHECK(conn.execute(
      "INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, (SELECT tag_pk FROM tags WHERE id = "
      "CASE WHEN item_pk % 200 = 1 THEN 'tag-hidden' ELSE 'tag-kept' END) FROM paste_items WHERE item_pk % 100 = 1"));
  TOVA_CHECK(conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
      "SELECT printf('ref-%05d', i), printf('/home/user/docs/f%02d/doc-%d.pdf', i % 50, i), printf('doc-%d.pdf', i), "
      "10, ?2 + i * 1000, '{}' FROM n",
      {db::SqlValue(std::int64_t{kReferences}), db::SqlValue(kBaseTime)}));
  return Unit{};
}

BenchStore& tools_store() {
  static BenchStore store;
  static const bool filled = [] {
    bench::seed_bench_store(store, "automation-tools", [](Storage& st, std::int64_t file_pk) {
      must(run_write_transaction(st, [&](db::Connection& conn) { return seed_tool_rows(conn, file_pk); }), "seed");
    });
    return true;
  }();
  (void)filled;
  return store;
}

// Every grant on; the default filter with one excluded tag.
Config tools_settings() {
  Config c;
  c.ai_enabled = true;
  auto& p = c.permissions;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = true;
  p.read_text = {true, true};
  p.read_notes = true;
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  c.record_filter.excluded_tag_ids = {"tag-hidden"};
  return c;
}

// 1% of the paste items private, redacted by a resolver that answers every private record.
void make_private_once() {
  static const bool done = [] {
    Storage& st = *tools_store().storage;
    must(st.writer().conn.execute("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, (SELECT tag_pk FROM "
                                  "tags WHERE id = 'system:private') FROM paste_items WHERE item_pk % 100 = 11"),
         "private");
    automation::set_resolve_record_privacy_hook(
        [](const db::Connection&, RecordKind, const std::string&) -> Result<std::optional<std::string>, StorageError> {
          return std::optional<std::string>("item [REDACTED] lorem ipsum");
        });
    return true;
  }();
  (void)done;
}

struct ListCase {
  const char* search;
  std::uint32_t offset;
  bool redacted;
};

void BM_ListRecords(benchmark::State& state, ListCase c) {
  Storage& storage = *tools_store().storage;
  Config settings = tools_settings();
  if (c.redacted) {
    make_private_once();
    settings.record_filter.private_records = automation::PrivateRecordsMode::Redact;
  }
  automation::ListArgs args;
  args.kind = RecordKind::Paste;
  args.search = c.search;
  args.limit = 20;
  args.offset = c.offset;
  std::vector<double> ns;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = must(automation::list_records_for_ai(storage, settings, args), "list");
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    total = static_cast<double>(r.get("total")->as_uint());
    if (r.get("records")->as_array().size() != 20) bench::die("a short page");
  }
  report_percentiles(state, ns);
  state.counters["total"] = total;
}

BENCHMARK_CAPTURE(BM_ListRecords, offset_0, ListCase{"", 0, false})->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK_CAPTURE(BM_ListRecords, offset_10000, ListCase{"", 10000, false})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21);
BENCHMARK_CAPTURE(BM_ListRecords, search, ListCase{"NEEDLE", 0, false})->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK_CAPTURE(BM_ListRecords, redacted, ListCase{"", 0, true})->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
