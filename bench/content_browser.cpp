// Content browser benchmarks, on one store of 100,000 mixed records: 40,000 image records, 40,000
// paste items (one in four an image) and 20,000 path references, every one with its activity row;
// 10% archived over 12 months, 5% favourites, 1% carrying one user tag, 500 legacy groups (two
// records each) and 200 content groups (three records of mixed kinds each), 300 pins per scope
// (100 per kind). Each case calls the command's work in process, then encodes its answer.
// Counters: median_ns (the p50), p99_ns, max_ns.
//
// BM_ContentPage/<filter>/<first|next>: query_content_records, the first page (limit 50) and the
//   page after it by cursor. Filtered pages: "tag" (the user tag, scope history), "month" (one
//   archive month, scope archive), "favorites_paste" (onlyFavorites with kind "paste").
//   Target: p50 ≤ 30 ms each.
// Reported without target: "history" (unfiltered history page, every unit of the scope folded),
//   "groups_only", "search" (a 3-character search).
// BM_GetContentRecords: get_content_records of 50 references of mixed kinds, summary mode.
// BM_RelatedPreview: query_related_records of a grouped, tagged paste item (preview, no reason).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json_record.h"
#include "percentiles.h"
#include "records/content_browser/lookups.h"
#include "records/content_browser/query.h"
#include "records/content_browser/query_page.h"
#include "records/content_browser/related.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::make_scratch;
using tova::bench::must;

constexpr int kImages = 40'000;
constexpr int kPastes = 40'000;
constexpr int kPaths = 20'000;
constexpr int kLegacyGroups = 500;
constexpr int kContentGroups = 200;
constexpr int kPinsPerKind = 100;
constexpr int kCallsPerCase = 40;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;
constexpr const char* kTagId = "tag-bench";

std::string id_of(std::string_view prefix, int i) { return fmt::format("{}-{:06d}", prefix, i); }
std::string content_group_id(int g) { return fmt::format("content:{:032x}", g + 1); }

bool archived(int i) { return i % 10 == 0; }
std::string month_of(int i) { return fmt::format("2025-{:02d}", (i / 10) % 12 + 1); }
bool favorite(int i) { return i % 20 == 1; }
bool tagged(int i) { return i % 100 == 2; }
// Records i % 100 == 7 form the legacy groups, two each; every tenth tagged record and every tenth
// favourite is in one too, so that filtered pages meet legacy groups.
bool legacy_member(int i) { return i % 100 == 7 || i % 1000 == 2 || i % 200 == 1; }

std::string unknown_json(std::string_view marker, int i) {
  std::string out = "{";
  if (favorite(i)) out += fmt::format(R"("favoriteAtMs":{})", kBaseTime + std::int64_t{i} * 500);
  if (legacy_member(i)) {
    if (out.size() > 1) out += ",";
    const int g = (i / 100 + i % 100) % kLegacyGroups;
    out += fmt::format(R"("{}":{{"id":"legacy-{}","name":"Legacy {}","createdAtMs":{}}})", marker, g, g,
                       kBaseTime + std::int64_t{g} * 1000);
  }
  return out + "}";
}

struct Kind {
  const char* name;
  const char* prefix;
  int count;
};
constexpr Kind kKinds[] = {{"ocr", "img", kImages}, {"paste", "paste", kPastes}, {"path_ref", "path", kPaths}};

Result<Unit, StorageError> populate(const db::Connection& conn, std::int64_t text_file, std::int64_t image_file) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id,timestamp_ms,result,image_asset_file_pk,archived_month,"
                                  "sort_key,unknown_json,created_at_ms,updated_at_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?2,?2)"));
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,byte_size,"
                                    "line_count,modified_at_ms,archived_month,unknown_json) "
                                    "VALUES (?1,?2,?3,?4,?5,5,1,?6,?7,?8)"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,"
                                   "archived_month,unknown_json) VALUES (?1,?2,?3,10,?4,?5,?6)"));
  TOVA_TRY(auto activity, conn.prepare("INSERT OR REPLACE INTO record_activity(kind,record_id,created_at_ms) VALUES (?1,?2,?3)"));
  for (int i = 0; i < kImages; ++i) {
    const std::int64_t t = kBaseTime + std::int64_t{i} * 1000;
    img.reset();
    TOVA_CHECK(img.bind(1, id_of("img", i)));
    TOVA_CHECK(img.bind(2, t));
    TOVA_CHECK(img.bind(3, fmt::format("recognised text number {} from a screenshot of a window", i)));
    TOVA_CHECK(img.bind(4, image_file));
    TOVA_CHECK(img.bind(5, archived(i) ? db::SqlValue(month_of(i)) : db::SqlValue(nullptr)));
    TOVA_CHECK(img.bind(6, std::int64_t{i} + 1));
    TOVA_CHECK(img.bind(7, unknown_json("imageGroup", i)));
    TOVA_CHECK(img.run());
  }
  for (int i = 0; i < kPastes; ++i) {
    const bool image = i % 4 == 3;
    paste.reset();
    TOVA_CHECK(paste.bind(1, id_of("paste", i)));
    TOVA_CHECK(paste.bind(2, image ? "image" : "text"));
    TOVA_CHECK(paste.bind(3, image ? db::SqlValue(nullptr) : db::SqlValue(fmt::format("pasted snippet {} and more", i))));
    TOVA_CHECK(paste.bind(4, image ? image_file : text_file));
    TOVA_CHECK(paste.bind(5, fmt::format("snippet-{}.txt", i)));
    TOVA_CHECK(paste.bind(6, kBaseTime + std::int64_t{i} * 1000 + 333));
    TOVA_CHECK(paste.bind(7, archived(i) ? db::SqlValue(month_of(i)) : db::SqlValue(nullptr)));
    TOVA_CHECK(paste.bind(8, unknown_json("recordGroup", i)));
    TOVA_CHECK(paste.run());
  }
  for (int i = 0; i < kPaths; ++i) {
    path.reset();
    TOVA_CHECK(path.bind(1, id_of("path", i)));
    TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/file-{}.txt", i)));
    TOVA_CHECK(path.bind(3, fmt::format("file-{}.txt", i)));
    TOVA_CHECK(path.bind(4, kBaseTime + std::int64_t{i} * 2000 + 666));
    TOVA_CHECK(path.bind(5, archived(i) ? db::SqlValue(month_of(i)) : db::SqlValue(nullptr)));
    TOVA_CHECK(path.bind(6, unknown_json("recordGroup", i)));
    TOVA_CHECK(path.run());
  }
  for (const Kind& k : kKinds)
    for (int i = 0; i < k.count; ++i) {
      activity.reset();
      TOVA_CHECK(activity.bind(1, k.name));
      TOVA_CHECK(activity.bind(2, id_of(k.prefix, i)));
      TOVA_CHECK(activity.bind(3, kBaseTime + std::int64_t{i} * 1000));
      TOVA_CHECK(activity.run());
    }

  TOVA_CHECK(conn.execute("INSERT INTO tags(id,name,name_key) VALUES (?1,'bench','bench')",
                          {db::SqlValue(std::string(kTagId))}));
  const std::int64_t tag_pk = conn.last_insert_rowid();
  TOVA_CHECK(conn.execute(fmt::format("INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT record_pk,{} FROM ocr_records "
                                      "WHERE CAST(substr(id,5) AS INTEGER)%100=2", tag_pk)));
  TOVA_CHECK(conn.execute(fmt::format("INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT item_pk,{} FROM paste_items "
                                      "WHERE CAST(substr(id,7) AS INTEGER)%100=2", tag_pk)));
  TOVA_CHECK(conn.execute(fmt::format("INSERT INTO path_reference_tags(path_ref_pk,tag_pk) SELECT path_ref_pk,{} FROM "
                                      "path_references WHERE CAST(substr(id,6) AS INTEGER)%100=2", tag_pk)));

  // Content groups: three records each, one of every kind, taken from records outside the legacy groups.
  TOVA_TRY(auto group, conn.prepare("INSERT INTO content_groups(id,name,created_at_ms) VALUES (?1,?2,?3)"));
  TOVA_TRY(auto member, conn.prepare("INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES (?1,?2,?3,?4)"));
  for (int g = 0; g < kContentGroups; ++g) {
    group.reset();
    TOVA_CHECK(group.bind(1, content_group_id(g)));
    TOVA_CHECK(group.bind(2, fmt::format("Content group {}", g)));
    TOVA_CHECK(group.bind(3, kBaseTime + std::int64_t{g} * 150'000));
    TOVA_CHECK(group.run());
    for (int m = 0; m < 3; ++m) {
      const Kind& k = kKinds[m];
      member.reset();
      TOVA_CHECK(member.bind(1, k.name));
      TOVA_CHECK(member.bind(2, id_of(k.prefix, g * 97 + 5)));
      TOVA_CHECK(member.bind(3, content_group_id(g)));
      TOVA_CHECK(member.bind(4, std::int64_t{m}));
      TOVA_CHECK(member.run());
    }
  }

  // Pins: history on the newest active records, archive on archived ones, favourites on favourites.
  const char* pin_tables[3][3] = {{"history_pins", "favorite_pins", "ocr_archive_pins"},
                                  {"paste_pins", "paste_favorite_pins", "paste_archive_pins"},
                                  {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"}};
  const char* tables[3] = {"ocr_records", "paste_items", "path_references"};
  const char* keys[3] = {"record_pk", "item_pk", "path_ref_pk"};
  const char* conditions[3] = {"archived_month IS NULL", "json_extract(unknown_json,'$.favoriteAtMs')>0",
                               "archived_month IS NOT NULL"};
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < 3; ++s)
      TOVA_CHECK(conn.execute(fmt::format(
          "INSERT INTO {0}({1},position,pinned_at_ms) SELECT {1},row_number() OVER (ORDER BY {1}),1 FROM "
          "(SELECT {1} FROM {2} WHERE {3} ORDER BY {1} DESC LIMIT {4})",
          pin_tables[k][s], keys[k], tables[k], conditions[s], kPinsPerKind)));
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    BenchStore& s = store;
    s.dir = make_scratch("content");
    auto storage = must(open_storage(s.dir), "open");
    Storage& st = *storage;
    std::filesystem::create_directories(s.dir / "assets/paste");
    std::ofstream(s.dir / "assets/paste/bench.txt") << "bench";
    std::ofstream(s.dir / "assets/paste/bench.png") << "png!!";
    auto add_file = [&](const char* kind, const char* managed) {
      return must(run_write_transaction(st, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
        TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES (?1, 1)", {db::SqlValue(kind)}));
        TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, 5)",
                                {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(managed)}));
        return conn.last_insert_rowid();
      }), "asset");
    };
    const std::int64_t text_file = add_file("text", "assets/paste/bench.txt");
    const std::int64_t image_file = add_file("image", "assets/paste/bench.png");
    must(run_write_transaction(st, [&](db::Connection& conn) { return populate(conn, text_file, image_file); }),
         "populate");
    must(st.writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
    s.storage = storage.get();
    s.state = std::make_unique<StorageState>(std::move(storage));
    return true;
  }();
  (void)filled;
  return store;
}

ContentQuery query_of(const std::string& text) { return must(json::decode_text<ContentQuery>(text), "query"); }

void run_page_case(benchmark::State& state, const std::string& query_text, bool next) {
  Storage& st = *bench_store().storage;
  ContentQuery query = query_of(query_text);
  if (next) {
    const ContentPage first = must(query_content_page(st, query), "first page");
    if (!first.next_cursor) tova::bench::die("no second page for " + query_text);
    query.cursor = first.next_cursor;
  }
  std::size_t items = 0, total = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    const ContentPage page = must(query_content_page(st, query), "page");
    benchmark::DoNotOptimize(json::encode_text(page));
    items = page.items.size();
    total = page.total;
  });
  state.counters["items"] = static_cast<double>(items);
  state.counters["units"] = static_cast<double>(total);
}

void register_pages() {
  const std::pair<const char*, const char*> cases[] = {
      {"tag", R"({"tagIds":["tag-bench"]})"},
      {"month", R"({"scope":"archive","month":"2025-03"})"},
      {"favorites_paste", R"({"onlyFavorites":true,"kind":"paste"})"},
      {"history", R"({})"},
      {"groups_only", R"({"groupsOnly":true})"},
      {"search", R"({"search":"t 1"})"},
  };
  for (const auto& [name, text] : cases)
    for (const bool next : {false, true})
      benchmark::RegisterBenchmark(fmt::format("BM_ContentPage/{}/{}", name, next ? "next" : "first").c_str(),
                                   [text = std::string(text), next](benchmark::State& state) {
                                     run_page_case(state, text, next);
                                   })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
}

void BM_GetContentRecords(benchmark::State& state) {
  Storage& st = *bench_store().storage;
  std::vector<RecordRef> refs;
  for (int i = 0; i < 50; ++i) {
    const Kind& k = kKinds[i % 3];
    refs.push_back({RecordKind(i % 3), id_of(k.prefix, (i * 397) % k.count)});
  }
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto items = must(read_content_records(st, refs, true), "records");
    std::string out;
    serialize_content_items(items, out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_GetContentRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RelatedPreview(benchmark::State& state) {
  Storage& st = *bench_store().storage;
  // Paste 102 is tagged; content group 1 holds paste 102 (1 * 97 + 5).
  const RecordRef source{RecordKind::Paste, id_of("paste", 102)};
  const ContentQuery query = query_of("{}");
  std::size_t n = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto related = must(query_related_records(st, source, query, std::nullopt, 0), "related");
    benchmark::DoNotOptimize(json::encode_text(related));
    n = related.size();
  });
  state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_RelatedPreview)->Iterations(1)->Unit(benchmark::kMillisecond);

const bool registered = (register_pages(), true);

}  // namespace

BENCHMARK_MAIN();
