// The record lists at 1,000 and at 100,000 records per kind: each list mode through the command the
// window calls (dispatcher, page body, item loading, JSON), page of 50, on two stores seeded alike
// (10% archived, every 50th a favourite, 5% tagged with one of 20 tags, one record in 16 with the
// tag "tag-wide" besides, 20 pins per scope, 20 content groups of three, notes on one record in 15:
// the lists of a note or of the wide tag fill their pages of 50 at 1,000 records too). Each case: 2
// warm calls, then the median of 9 (p50_ms_1k, p50_ms_100k) and their ratio (growth).
//
// Targets: growth at most 3 and p50_ms_100k at most 15 ms for every list mode; the content
// browser's unfiltered, tag and favourite pages at most 30 ms; related records at most 100 ms. The
// *_cold cases empty the page cache before each call (the first page after a write): the
// pinned-first pages and the display indices of 50 records spread over the history at most 50 ms
// at 100,000 records.
//
// BM_Write/<what>: one write at 100,000 records through its command (median of 192, p50_ms): a
// snippet saved, a favourite set, an archive, a pin and a tag; p50_cpu_ms is the process's
// processor time of the same calls and pages the pages each wrote; as many without the triggers
// that keep the list keys (the *_without_keys figures), in alternating rounds (run_write). Target:
// ratio (and cpu_ratio) at most 1.3.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_dispatch.h"
#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "paste_snippets/commands.h"
#include "path_references/commands.h"
#include "record_pages_data.h"
#include "records/commands.h"
#include "settings/retention_reader.h"
#include "storage/config_dir.h"
#include "storage/db.h"
#include "storage/list_keys.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::must;
namespace record_pages = tova::bench::record_pages;

using Library = tova::bench::DispatchedStore;

Result<Unit, StorageError> populate_extras(const db::Connection& conn, int records) {
  const char* kinds[] = {"ocr", "paste", "path_ref"};
  const char* prefixes[] = {"img", "paste", "path"};
  const char* tables[] = {"ocr_records", "paste_items", "path_references"};
  const char* keys[] = {"record_pk", "item_pk", "path_ref_pk"};
  const char* history_pins[] = {"history_pins", "paste_pins", "path_reference_pins"};
  const char* favourite_pins[] = {"favorite_pins", "paste_favorite_pins", "path_reference_favorite_pins"};
  const char* tag_tables[] = {"ocr_record_tags", "paste_item_tags", "path_reference_tags"};
  for (int t = 0; t < 20; ++t)
    TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, ?2)",
                            {db::SqlValue(fmt::format("tag-{:02d}", t)), db::SqlValue(fmt::format("tag {}", t))}));
  TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES ('tag-wide', 'wide', 'wide')"));
  for (int k = 0; k < 3; ++k) {
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, position, pinned_at_ms) SELECT {1}, "
                                        "row_number() OVER (ORDER BY {1}), 1 FROM {2} WHERE archived_month IS NULL "
                                        "ORDER BY {1} LIMIT 20",
                                        history_pins[k], keys[k], tables[k])));
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, position, pinned_at_ms) SELECT {1}, "
                                        "row_number() OVER (ORDER BY {1}), 1 FROM {2} WHERE "
                                        "json_type(unknown_json, '$.favoriteAtMs') = 'integer' ORDER BY {1} LIMIT 20",
                                        favourite_pins[k], keys[k], tables[k])));
    // 5% tagged, one tag in 20 each; the wide tag on one record in 16.
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, tag_pk) SELECT {1}, "
                                        "(SELECT tag_pk FROM tags WHERE id = printf('tag-%02d', ({1} / 20) % 20)) "
                                        "FROM {2} WHERE {1} % 20 = 3",
                                        tag_tables[k], keys[k], tables[k])));
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, tag_pk) SELECT {1}, (SELECT tag_pk FROM tags "
                                        "WHERE id = 'tag-wide') FROM {2} WHERE {1} % 16 = 5",
                                        tag_tables[k], keys[k], tables[k])));
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO record_notes(kind, record_id, content, row_version, "
                                        "updated_at_ms) SELECT '{0}', id, 'a note on ' || id, 1, 1 FROM {2} "
                                        "WHERE {1} % 15 = 7",
                                        kinds[k], keys[k], tables[k])));
  }
  for (int g = 0; g < 20; ++g) {
    const std::string group = fmt::format("group-{:03d}", g);
    TOVA_CHECK(conn.execute("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?1, ?2)",
                            {db::SqlValue(group), db::SqlValue(record_pages::kBaseTime + std::int64_t{g} * 40'000)}));
    const int k = g % 3;
    for (int m = 0; m < 3; ++m) {
      const int i = (g * 37 + m * 7) % records;
      TOVA_CHECK(conn.execute("INSERT OR IGNORE INTO content_group_members(kind, record_id, group_id, position) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              {db::SqlValue(kinds[k]), db::SqlValue(record_pages::id_of(prefixes[k], i)),
                               db::SqlValue(group), db::SqlValue(std::int64_t{m})}));
    }
  }
  return Unit{};
}

Library* make_library(int records) {
  auto* out = new Library;
  // The snippet writer reads the retention settings: defaults, from a folder of the benchmark's.
  static const bool settings = [] {
    set_config_dir_override(tova::bench::make_scratch("lists-config"));
    install_retention_settings_reader();
    return true;
  }();
  (void)settings;
  tova::bench::seed_bench_store(out->store, fmt::format("lists-{}", records), [records](Storage& st, std::int64_t file_pk) {
    for (int first = 0; first < records; first += 10'000) {
      const int count = std::min(10'000, records - first);
      must(run_write_transaction(st, [&](db::Connection& conn) {
             return record_pages::populate_chunk(conn, first, count, file_pk);
           }),
           "populate");
    }
    must(run_write_transaction(st, [&](db::Connection& conn) { return populate_extras(conn, records); }), "extras");
  });
  out->start([](CommandRegistry& commands) {
    register_records_commands(commands);
    register_paste_snippet_commands(commands);
    register_path_reference_page_commands(commands);
  });
  return out;
}

Library& small() {
  static Library* library = make_library(1'000);
  return *library;
}
Library& large() {
  static Library* library = make_library(100'000);
  return *library;
}

std::string call(Library& library, const std::string& name, const json::Value& args) {
  return bench::call_command(*library.dispatcher, name, args);
}

// Empties the store's page cache, as every write does.
void empty_page_cache(Library& library) {
  auto cache = lock_record_page_cache(*library.store.storage);
  if (!cache) die("page cache lock");
  (*cache)->entries.clear();
}

double median_ms(Library& library, const std::string& name, const json::Value& args, bool cold = false) {
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(call(library, name, args));
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    if (cold) empty_page_cache(library);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(library, name, args));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[4];
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) die("answer is no JSON");
  return std::move(v).value();
}

// The arguments with the cursor of page `depth` (0: none) of the same list.
json::Value at_depth(Library& library, const std::string& name, json::Value args, int depth, bool nested) {
  for (int page = 0; page < depth; ++page) {
    const json::Value answer = parse(call(library, name, args));
    const json::Value* next = answer.get("nextCursor");
    if (!next || !next->is_string()) die(name + ": list too short for its depth");
    json::Object& target = nested ? args.as_object().find("query")->as_object() : args.as_object();
    target.set("cursor", *next);
  }
  return args;
}

void report_growth(benchmark::State& state, const double (&figures)[2]) {
  state.counters["p50_ms_1k"] = figures[0];
  state.counters["p50_ms_100k"] = figures[1];
  state.counters["growth"] = figures[0] > 0 ? figures[1] / figures[0] : 0;
}

// `cold`: the page cache is emptied before each timed call, as after a write.
void run_case(benchmark::State& state, const std::string& name, const std::string& args_json, int depth = 0,
              bool cold = false) {
  const bool nested = name == "query_content_records";
  const json::Value args = parse(args_json);
  double figures[2] = {0, 0};
  Library* libraries[2] = {&small(), &large()};
  for (auto _ : state) {
    for (int l = 0; l < 2; ++l) {
      const json::Value at = at_depth(*libraries[l], name, args, depth, nested);
      figures[l] = median_ms(*libraries[l], name, at, cold);
    }
  }
  report_growth(state, figures);
}

// The display indices of 50 image records spread over the whole history, with an emptied cache.
void BM_List_history_display_indices_cold(benchmark::State& state) {
  double figures[2] = {0, 0};
  const int sizes[2] = {1'000, 100'000};
  Library* libraries[2] = {&small(), &large()};
  for (auto _ : state) {
    for (int l = 0; l < 2; ++l) {
      json::Array ids;
      for (int i = 0; i < 50; ++i) ids.emplace_back(record_pages::id_of("img", sizes[l] / 50 * i + 1));
      json::Object args;
      args.set("recordIds", json::Value(std::move(ids)));
      figures[l] = median_ms(*libraries[l], "query_history_display_indices", json::Value(std::move(args)), true);
    }
  }
  report_growth(state, figures);
}
BENCHMARK(BM_List_history_display_indices_cold)->Iterations(1)->Unit(benchmark::kMillisecond);

#define LIST_CASE(label, command, args, depth)                                              \
  void BM_List_##label(benchmark::State& s) { run_case(s, command, args, depth); }         \
  BENCHMARK(BM_List_##label)->Iterations(1)->Unit(benchmark::kMillisecond)

LIST_CASE(paste_plain, "query_active_paste_snippets", R"({"limit":50})", 0);
LIST_CASE(paste_plain_page5, "query_active_paste_snippets", R"({"limit":50})", 5);
LIST_CASE(paste_archived_included, "query_active_paste_snippets", R"({"limit":50,"includeArchived":true})", 0);
LIST_CASE(paste_only_favorites, "query_active_paste_snippets", R"({"limit":50,"onlyFavorites":true})", 0);
LIST_CASE(paste_favorites, "query_favorite_paste_snippets", R"({"limit":50})", 0);
LIST_CASE(path_plain, "query_active_path_references", R"({"limit":50})", 0);
LIST_CASE(path_plain_page5, "query_active_path_references", R"({"limit":50})", 5);
LIST_CASE(path_archived_included, "query_active_path_references", R"({"limit":50,"includeArchived":true})", 0);
LIST_CASE(path_only_favorites, "query_active_path_references", R"({"limit":50,"onlyFavorites":true})", 0);
LIST_CASE(path_favorites, "query_favorite_path_references", R"({"limit":50})", 0);
LIST_CASE(paste_note_tag, "query_active_paste_snippets", R"({"limit":50,"tagIds":["system:note"]})", 0);
LIST_CASE(paste_user_tag, "query_active_paste_snippets", R"({"limit":50,"tagIds":["tag-03"]})", 0);
LIST_CASE(paste_wide_tag, "query_active_paste_snippets", R"({"limit":50,"tagIds":["tag-wide"]})", 0);
LIST_CASE(history_wide_tag, "query_active_history", R"({"limit":50,"tagIds":["tag-wide"]})", 0);
LIST_CASE(path_group_tag, "query_active_path_references", R"({"limit":50,"tagIds":["system:group"]})", 0);
LIST_CASE(history_plain, "query_active_history", R"({"limit":50})", 0);
LIST_CASE(history_note_tag, "query_active_history", R"({"limit":50,"tagIds":["system:note"]})", 0);
LIST_CASE(history_only_favorites, "query_active_history", R"({"limit":50,"onlyFavorites":true})", 0);
LIST_CASE(history_favorites, "query_favorite_history", R"({"limit":50})", 0);
LIST_CASE(history_archive, "query_ocr_archive", R"({"limit":50})", 0);
LIST_CASE(paste_archive, "query_paste_archive", R"({"limit":50})", 0);
LIST_CASE(paste_archive_page2, "query_paste_archive", R"({"limit":50})", 1);
LIST_CASE(path_archive, "query_path_ref_archive", R"({"limit":50})", 0);
// The pinned-first lists with the page cache emptied before each call: the first page after a write.
#define COLD_LIST_CASE(label, command, args, depth)                                         \
  void BM_List_##label(benchmark::State& s) { run_case(s, command, args, depth, true); }    \
  BENCHMARK(BM_List_##label)->Iterations(1)->Unit(benchmark::kMillisecond)

COLD_LIST_CASE(history_pinned_cold, "query_active_history", R"({"limit":50,"pinnedFirst":true})", 0);
COLD_LIST_CASE(history_pinned_page5_cold, "query_active_history", R"({"limit":50,"pinnedFirst":true})", 5);
COLD_LIST_CASE(history_pinned_only_favorites_cold, "query_active_history",
               R"({"limit":50,"pinnedFirst":true,"onlyFavorites":true})", 0);
COLD_LIST_CASE(paste_pinned_cold, "query_active_paste_snippets", R"({"limit":50,"pinnedFirst":true})", 0);
COLD_LIST_CASE(paste_pinned_archived_included_cold, "query_active_paste_snippets",
               R"({"limit":50,"pinnedFirst":true,"includeArchived":true})", 0);
COLD_LIST_CASE(path_pinned_cold, "query_active_path_references", R"({"limit":50,"pinnedFirst":true})", 0);
COLD_LIST_CASE(paste_favorites_pinned_cold, "query_favorite_paste_snippets", R"({"limit":50,"pinnedFirst":true})", 0);
COLD_LIST_CASE(path_favorites_pinned_cold, "query_favorite_path_references", R"({"limit":50,"pinnedFirst":true})", 0);

LIST_CASE(content_plain, "query_content_records", R"({"query":{"limit":50}})", 0);
LIST_CASE(content_tag, "query_content_records", R"({"query":{"limit":50,"tagIds":["tag-03"]}})", 0);
LIST_CASE(content_wide_tag, "query_content_records", R"({"query":{"limit":50,"tagIds":["tag-wide"]}})", 0);
LIST_CASE(content_wide_tag_page2, "query_content_records", R"({"query":{"limit":50,"tagIds":["tag-wide"]}})", 2);
LIST_CASE(content_wide_tag_all_favorites, "query_content_records",
          R"({"query":{"limit":50,"scope":"all","onlyFavorites":true,"tagIds":["tag-wide"]}})", 0);
LIST_CASE(content_two_tags, "query_content_records", R"({"query":{"limit":50,"tagIds":["tag-wide","tag-03"]}})", 0);
LIST_CASE(content_favorites, "query_content_records", R"({"query":{"limit":50,"scope":"favorites"}})", 0);
LIST_CASE(content_archive_page5, "query_content_records", R"({"query":{"limit":50,"scope":"archive"}})", 5);
LIST_CASE(content_plain_page5, "query_content_records", R"({"query":{"limit":50}})", 5);
// A paste item of a content group; every paste item of these stores shares its one file.
LIST_CASE(related_preview, "query_related_records",
          R"({"reference":{"kind":"paste","id":"paste-000037"},"query":{}})", 0);
LIST_CASE(related_file_page, "query_related_records",
          R"({"reference":{"kind":"paste","id":"paste-000037"},"query":{"scope":"all"},"reason":"file","offset":62})", 0);

// The upkeep of the list keys: the triggers that keep them current and the index they add to a
// record table, as the store holds them, so that a run can drop them and make them again as they
// were (the keys' tables stay for the commands that read them).
struct ListKeyUpkeep {
  std::vector<std::string> drops;
  std::vector<std::string> creates;
};

Result<ListKeyUpkeep, StorageError> read_list_key_upkeep(const db::Connection& conn) {
  ListKeyUpkeep out;
  TOVA_TRY(auto names, conn.prepare("SELECT type, name, sql FROM sqlite_schema WHERE (type = 'trigger' AND name LIKE "
                                    "'record\\_list\\_%' ESCAPE '\\') OR (type = 'index' AND tbl_name NOT LIKE "
                                    "'record\\_list\\_%' ESCAPE '\\' AND name LIKE 'idx\\_record\\_list\\_%' "
                                    "ESCAPE '\\')"));
  for (;;) {
    TOVA_TRY(const bool more, names.step());
    if (!more) break;
    TOVA_TRY(const std::string type, names.get_text(0));
    TOVA_TRY(const std::string name, names.get_text(1));
    TOVA_TRY(std::string sql, names.get_text(2));
    out.drops.push_back(fmt::format("DROP {} \"{}\"", type == "trigger" ? "TRIGGER" : "INDEX", name));
    out.creates.push_back(std::move(sql));
  }
  return out;
}

Result<Unit, StorageError> run_all(const db::Connection& conn, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) TOVA_CHECK(conn.execute_batch(sql));
  return Unit{};
}

// The processor time of the process (the command runs on a worker): on a shared machine it shows
// what the write itself costs (the triggers' work among it) without a busy machine's waits.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The pages the store's writer connection has written to the log so far.
double pages_written(Storage& storage) {
  int current = 0;
  int high = 0;
  if (sqlite3_db_status(storage.writer().conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &high, 0) != SQLITE_OK)
    die("db status");
  return current;
}

// Per write: its wall time, its processor time and the pages it wrote.
struct WriteTimes {
  std::vector<double> figures[3];
};

// Writes `first` to `first + count - 1`, their figures appended to `times`.
void time_writes(const std::string& command, const std::function<std::string(int)>& args, int first, int count,
                 WriteTimes& times) {
  Storage& storage = *large().store.storage;
  for (int i = first; i < first + count; ++i) {
    const json::Value body = parse(args(i));
    const double pages_before = pages_written(storage);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_ms();
    benchmark::DoNotOptimize(call(large(), command, body));
    times.figures[1].push_back(process_cpu_ms() - cpu_start);
    times.figures[0].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    times.figures[2].push_back(pages_written(storage) - pages_before);
  }
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One write at 100,000 records through its command, as the window makes it (the command's own
// reads, its transaction, its answer), each of another record: after 10 unmeasured, 24 rounds of
// 8 with the list keys and 8 without their upkeep, the form that goes first alternating from round
// to round, so that neither has the warmer store or the quieter spell of a shared machine; before
// each form's writes one unmeasured (after a switch its statements are prepared again). The
// figures: the medians of 192 each way (p50_ms, p50_cpu_ms, pages: the pages the write put in the
// log) and their ratios; *_low and *_high the lowest and highest ratio of the four quarters of the
// rounds (48 writes each way). The keys of the records written without their upkeep are built
// again afterwards.
void run_write(benchmark::State& state, const std::string& command, const std::function<std::string(int)>& args) {
  constexpr int kRounds = 24;
  constexpr int kPerRound = 8;
  constexpr int kQuarters = 4;
  WriteTimes with_keys[kQuarters];
  WriteTimes without_keys[kQuarters];
  Storage& storage = *large().store.storage;
  for (auto _ : state) {
    WriteTimes unmeasured;
    time_writes(command, args, 0, 10, unmeasured);
    const ListKeyUpkeep upkeep =
        must(run_write_transaction(storage, [](db::Connection& conn) { return read_list_key_upkeep(conn); }), "upkeep");
    int next = 10;
    bool in_place = true;
    for (int round = 0; round < kRounds; ++round) {
      const int quarter = round * kQuarters / kRounds;
      for (int form = 0; form < 2; ++form) {
        const bool keyed = (form == 0) == (round % 2 == 0);
        if (keyed != in_place) {
          const auto& change = keyed ? upkeep.creates : upkeep.drops;
          must(run_write_transaction(storage, [&](db::Connection& conn) { return run_all(conn, change); }), "switch");
          in_place = keyed;
        }
        time_writes(command, args, next++, 1, unmeasured);
        time_writes(command, args, next, kPerRound, keyed ? with_keys[quarter] : without_keys[quarter]);
        next += kPerRound;
      }
    }
    // The records written without the upkeep get their keys again.
    must(run_write_transaction(storage,
                               [](db::Connection& conn) -> Result<Unit, StorageError> {
                                 TOVA_CHECK(drop_list_keys(conn));
                                 return ensure_list_keys(conn);
                               }),
         "rebuild");
  }
  const char* names[3] = {"p50_ms", "p50_cpu_ms", "pages"};
  const char* ratios[2] = {"ratio", "cpu_ratio"};
  for (int f = 0; f < 3; ++f) {
    std::vector<double> with_all;
    std::vector<double> without_all;
    std::vector<double> quarter_ratios;
    for (int q = 0; q < kQuarters; ++q) {
      with_all.insert(with_all.end(), with_keys[q].figures[f].begin(), with_keys[q].figures[f].end());
      without_all.insert(without_all.end(), without_keys[q].figures[f].begin(), without_keys[q].figures[f].end());
      quarter_ratios.push_back(median(with_keys[q].figures[f]) / median(without_keys[q].figures[f]));
    }
    const double with_value = median(with_all);
    const double without_value = median(without_all);
    state.counters[names[f]] = with_value;
    state.counters[std::string(names[f]) + "_without_keys"] = without_value;
    if (f == 2) continue;
    state.counters[ratios[f]] = without_value > 0 ? with_value / without_value : 0;
    state.counters[std::string(ratios[f]) + "_low"] = *std::min_element(quarter_ratios.begin(), quarter_ratios.end());
    state.counters[std::string(ratios[f]) + "_high"] = *std::max_element(quarter_ratios.begin(), quarter_ratios.end());
  }
}

void BM_Write_create(benchmark::State& s) {
  run_write(s, "save_text_snippet", [](int i) { return fmt::format(R"({{"content":"a new snippet {}"}})", i); });
}
void BM_Write_favorite(benchmark::State& s) {
  run_write(s, "set_paste_favorite", [](int i) {
    return fmt::format(R"({{"recordId":"{}","favorite":true}})", record_pages::id_of("paste", 30'001 + i * 13));
  });
}
void BM_Write_archive(benchmark::State& s) {
  run_write(s, "set_content_archive", [](int i) {
    return fmt::format(R"({{"references":[{{"kind":"path_ref","id":"{}"}}],"archived":true}})",
                       record_pages::id_of("path", 40'001 + i * 13));
  });
}
void BM_Write_pin(benchmark::State& s) {
  run_write(s, "set_record_pin", [](int i) {
    return fmt::format(R"({{"kind":"paste","scope":"history","recordId":"{}","pinned":true}})",
                       record_pages::id_of("paste", 50'001 + i * 13));
  });
}
void BM_Write_tag(benchmark::State& s) {
  run_write(s, "mutate_records_tags", [](int i) {
    return fmt::format(R"({{"kind":"ocr","recordIds":["{}"],"tagIds":["tag-01"],"action":"add"}})",
                       record_pages::id_of("img", 60'001 + i * 13));
  });
}
// Opening the 100,000-record store after its list keys were dropped: the one-time upgrade that
// builds and fills them (counter open_ms; open_cpu_ms the processor time of the same). The store is
// closed first, as a start finds it (no other connection holds the file), and the reopened store
// takes its place for the cases after this one. Target: at most 3 s.
void BM_OpenWithoutListKeys(benchmark::State& state) {
  Library& library = large();
  double open_ms = 0;
  double open_cpu_ms = 0;
  for (auto _ : state) {
    must(run_write_transaction(*library.store.storage,
                               [](db::Connection& conn) { return drop_list_keys(conn); }),
         "drop");
    auto slot = write_storage_state(*library.store.state);
    if (!slot) die("storage state");
    slot->slot().reset();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_ms();
    auto reopened = must(open_storage(library.store.dir), "open");
    open_cpu_ms = process_cpu_ms() - cpu_start;
    open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    library.store.storage = reopened.get();
    slot->slot() = std::move(reopened);
  }
  state.counters["open_ms"] = open_ms;
  state.counters["open_cpu_ms"] = open_cpu_ms;
}
BENCHMARK(BM_OpenWithoutListKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Write_create)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_favorite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_archive)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_pin)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_tag)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
