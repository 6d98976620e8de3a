// The AI-access record counts of the main window's AI-access page, on the record-pages store
// (100,000 image records, 100,000 paste items, 100,000 path references) plus 20,000 path references
// spread over 200 folders (POSIX, drive and network paths, paths without a folder, 15% received
// over the LAN) and 1% of the images and paste items private (a fake privacy resolver redacts them
// all, so the row-by-row part runs).
//
// BM_AiRecordCounts/<settings>: read_ai_record_counts whole, plus each workspace's total and
// timeline (for file references with the folder list) timed apart inside one read transaction.
// Counters: median_ns (the whole), images_ns, paste_ns, references_ns (medians of the parts) and
// the counts.
//   plain:    the default settings (private records excluded, no filter).
//   typical:  as filtered below, with one user tag excluded and groups not excluded.
//   filtered: excluded tags (a user tag, "system:sync"), favourites, grouped and archived
//             excluded, a time window over half the records, 50 excluded folders with "" and the
//             received marker, private records redacted with both text grants.
//   Target: median_ns ≤ 0.5 s. The tag conditions of "system:sync" (with "system:transfer") and
//   of grouped records read unknown_json and the group tables per row; they set the floor of the
//   filtered case.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/visibility/counts.h"
#include "automation/visibility/privacy_hook.h"
#include "bench_support.h"
#include "percentiles.h"
#include "record_pages_data.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::automation::AiRecordCounts;
using tova::automation::Config;
using tova::bench::BenchStore;
using tova::bench::must;

constexpr int kExtraReferences = 20'000;
constexpr int kFolders = 200;

// The path of extra reference i and whether it arrived over the LAN.
std::string extra_path(int i) {
  const int folder = i % kFolders;
  switch (i % 20) {
    case 0:
      return fmt::format("doc-{}.pdf", i);  // no folder part
    case 1:
    case 2:
      return fmt::format("\\\\nas\\share\\f{:03d}\\doc-{}.pdf", folder, i);
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return fmt::format("C:/Users/user/Docs/f{:03d}/doc-{}.pdf", folder, i);
    default:
      return fmt::format("/home/user/library/f{:03d}/doc-{}.pdf", folder, i);
  }
}

Result<Unit, StorageError> add_extras(const db::Connection& conn) {
  TOVA_TRY(auto insert, conn.prepare("INSERT INTO path_references(id, original_path, filename, byte_size, "
                                     "created_at_ms, unknown_json) VALUES (?1, ?2, ?3, 10, ?4, ?5)"));
  for (int i = 0; i < kExtraReferences; ++i) {
    const bool received = i % 100 < 15;
    // A third of the received ones by their minted id, the rest by their flags.
    const std::string id = received && i % 3 == 0 ? fmt::format("lan-file-{:064x}", i) : fmt::format("extra-{:06d}", i);
    const char* unknown = !received || i % 3 == 0 ? "{}"
                          : i % 3 == 1            ? R"({"lanSyncReceived":true})"
                                                  : R"({"lanTransferReceived":true})";
    insert.reset();
    TOVA_CHECK(insert.bind(1, id));
    TOVA_CHECK(insert.bind(2, extra_path(i)));
    TOVA_CHECK(insert.bind(3, fmt::format("doc-{}.pdf", i)));
    TOVA_CHECK(insert.bind(4, bench::record_pages::kBaseTime + std::int64_t{i} * 5000));
    TOVA_CHECK(insert.bind(5, std::string(unknown)));
    TOVA_CHECK(insert.run());
  }
  TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('system:private', 'private', 'private')"));
  TOVA_CHECK(conn.execute("INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, (SELECT tag_pk FROM "
                          "tags WHERE id = 'system:private') FROM ocr_records WHERE record_pk % 100 = 11"));
  TOVA_CHECK(conn.execute("INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT item_pk, (SELECT tag_pk FROM "
                          "tags WHERE id = 'system:private') FROM paste_items WHERE item_pk % 100 = 11"));
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    bench::seed_record_pages_store(store, "automation-counts");
    must(run_write_transaction(*store.storage, [](db::Connection& conn) { return add_extras(conn); }), "extras");
    must(store.storage->writer().conn.execute_batch("ANALYZE;"), "analyze");
    automation::set_resolve_record_privacy_hook(
        [](const db::Connection&, RecordKind, const std::string&) -> Result<std::optional<std::string>, StorageError> {
          return std::optional<std::string>("[REDACTED]");
        });
    return true;
  }();
  (void)filled;
  return store;
}

Config plain_settings() { return Config{}; }
Config filtered_settings();

// Everything of the filtered case but the tag conditions that read unknown_json and the groups.
Config typical_settings() {
  Config c = filtered_settings();
  c.record_filter.excluded_tag_ids = {"tag-03"};
  c.record_filter.exclude_grouped = false;
  return c;
}

Config filtered_settings() {
  Config c;
  c.permissions.read_text = {true, true};
  auto& f = c.record_filter;
  f.private_records = automation::PrivateRecordsMode::Redact;
  f.excluded_tag_ids = {"tag-03", "system:sync"};
  f.exclude_favorites = true;
  f.exclude_grouped = true;
  f.exclude_archived = true;
  f.from_ms = bench::record_pages::kBaseTime + 25'000'000;
  f.to_ms = bench::record_pages::kBaseTime + 75'000'000;
  f.excluded_reference_folders = {"", "tovaline:received/"};
  for (int k = 0; k < 16; ++k) {
    f.excluded_reference_folders.push_back(fmt::format("/home/user/library/f{:03d}/", k * 7));
    f.excluded_reference_folders.push_back(fmt::format("C:\\Users\\user\\Docs\\f{:03d}\\", k * 11));
    f.excluded_reference_folders.push_back(fmt::format("/home/user/projects/dir{}/", k * 5));
  }
  return c;
}

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AiRecordCounts(benchmark::State& state, Config (*settings_of)()) {
  Storage& storage = *bench_store().storage;
  const Config settings = settings_of();
  Config opened = settings;
  opened.permissions.images = opened.permissions.paste = opened.permissions.references = true;
  std::vector<double> whole, parts[3];
  AiRecordCounts counts;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    counts = must(automation::read_ai_record_counts(storage, settings), "counts");
    whole.push_back(elapsed_ns(t0));
    must(run_read_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
           AiRecordCounts scratch;
           for (int k = 0; k < 3; ++k) {
             const auto t = std::chrono::steady_clock::now();
             TOVA_CHECK(automation::count_workspace(conn, opened, kAllRecordKinds[k], scratch));
             parts[k].push_back(elapsed_ns(t));
           }
           return Unit{};
         }),
         "parts");
  }
  report_percentiles(state, whole);
  state.counters["images_ns"] = median(parts[0]);
  state.counters["paste_ns"] = median(parts[1]);
  state.counters["references_ns"] = median(parts[2]);
  state.counters["images"] = static_cast<double>(counts.images);
  state.counters["paste"] = static_cast<double>(counts.paste);
  state.counters["references"] = static_cast<double>(counts.references);
  state.counters["folders"] = static_cast<double>(counts.reference_folders.size());
}

BENCHMARK_CAPTURE(BM_AiRecordCounts, plain, plain_settings)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(BM_AiRecordCounts, typical, typical_settings)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(BM_AiRecordCounts, filtered, filtered_settings)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
