// Record group benchmarks, on one store of 100,000 paste items (2% of them in 500 legacy groups,
// one of 100 members, the others of 3 or 4), 1,000 image records, 1,000 path references and 200
// content groups (one of 100 paste items, the others one member of each kind), retention "keep".
// Each case calls the command's body in process, without the dispatcher: the store function the
// command runs, then the JSON encoding of its answer. Counters: median_ns (the p50), p99_ns, max_ns.
//
// BM_QueryRecordGroups/paste: query_record_groups for paste items. Target: p50 ≤ 40 ms.
// BM_MutateRecordGroup/<legacy|content>_<rename|add>: mutate_record_group for paste items under
//   the manual write context, one write transaction each; a legacy group renamed or given one more
//   item, and the same through a content group. Target: p50 ≤ 100 ms.
// BM_ListUnifiedGroups: every group of every kind in one read transaction (no target).
// BM_GetRecordGroupRecords/<legacy|content>: get_record_group_records of a 100-member paste group
//   (no target).
// BM_RetentionPass/paste_limit_<off|on>: a creating transaction (one new paste item, then
//   archive_records_past_retention with the new item protected) with retention "archive", the
//   image and path reference limits off; "on" sets the paste count limit to the units the store
//   holds, so each new item sends one unit to the archive. Times the pass alone (no target);
//   counter tx_median_ns is the whole transaction's p50.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json_record.h"
#include "percentiles.h"
#include "records/history/record_services.h"
#include "records/record_groups/executor.h"
#include "records/record_groups/listing.h"
#include "records/record_groups/member_commands.h"
#include "records/record_groups/mutation.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;

constexpr int kPasteItems = 100'000;
constexpr int kOtherRecords = 1'000;  // image records and path references each
constexpr int kLegacyGroups = 500;
constexpr int kBigGroupSize = 100;
constexpr int kContentGroups = 200;
constexpr int kCallsPerCase = 50;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

std::string id_of(std::string_view prefix, int i) { return fmt::format("{}-{:06d}", prefix, i); }
std::string legacy_id(int g) { return fmt::format("legacy-{:03d}", g); }
std::string content_id(int g) { return fmt::format("content-{:03d}", g); }

// Every 50th paste item is in a legacy group: the first 100 of them in group 0, the other 1,900
// dealt round the other 499 groups.
// About 1% are favourites.
std::string paste_unknown_json(int i) {
  std::vector<std::string> fields;
  if (i % 97 == 3) fields.push_back(fmt::format(R"("favoriteAtMs":{})", kBaseTime + i));
  if (i % 50 == 0) {
    const int k = i / 50;
    const int group = k < kBigGroupSize ? 0 : 1 + (k - kBigGroupSize) % (kLegacyGroups - 1);
    const int position = k < kBigGroupSize ? k : (k - kBigGroupSize) / (kLegacyGroups - 1);
    fields.push_back(fmt::format(R"("recordGroup":{{"id":"{}","name":"Legacy group {}","position":{},"createdAtMs":{}}})",
                                 legacy_id(group), group, position, kBaseTime + std::int64_t{group} * 1000));
  }
  return fmt::format("{{{}}}", fmt::join(fields, ","));
}

// Paste items that no group holds yet, taken in turn by the Add cases.
int free_paste_item(int n) { return 40 + 50 * n; }
// The paste members of content groups: group 0 takes 100, every other group one.
int content_paste_item(int g, int m) { return g == 0 ? 25 + 50 * m : 10 + 50 * g; }

Result<Unit, StorageError> populate_pastes(const db::Connection& conn, int first, int count, std::int64_t file_pk) {
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                    "byte_size, line_count, modified_at_ms, unknown_json) "
                                    "VALUES (?1, 'text', ?2, ?3, ?4, 64, 1, ?5, ?6)"));
  for (int i = first; i < first + count; ++i) {
    paste.reset();
    TOVA_CHECK(paste.bind(1, id_of("paste", i)));
    TOVA_CHECK(paste.bind(2, fmt::format("pasted snippet {} with some more text", i)));
    TOVA_CHECK(paste.bind(3, file_pk));
    TOVA_CHECK(paste.bind(4, fmt::format("snippet-{}.txt", i)));
    TOVA_CHECK(paste.bind(5, kBaseTime + std::int64_t{i} * 1000));
    TOVA_CHECK(paste.bind(6, paste_unknown_json(i)));
    TOVA_CHECK(paste.run());
  }
  return Unit{};
}

Result<Unit, StorageError> populate_others(const db::Connection& conn, std::int64_t image_file_pk) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, "
                                  "created_at_ms, updated_at_ms) VALUES (?1, ?2, 'text', ?3, ?4, ?2, ?2)"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id, original_path, filename, byte_size, "
                                   "created_at_ms) VALUES (?1, ?2, ?3, 10, ?4)"));
  for (int i = 0; i < kOtherRecords; ++i) {
    const std::int64_t t = kBaseTime + std::int64_t{i} * 1000;
    img.reset();
    TOVA_CHECK(img.bind(1, id_of("img", i)));
    TOVA_CHECK(img.bind(2, t));
    TOVA_CHECK(img.bind(3, image_file_pk));
    TOVA_CHECK(img.bind(4, std::int64_t{i} + 1));
    TOVA_CHECK(img.run());
    path.reset();
    TOVA_CHECK(path.bind(1, id_of("path", i)));
    TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/file-{}.txt", i)));
    TOVA_CHECK(path.bind(3, fmt::format("file-{}.txt", i)));
    TOVA_CHECK(path.bind(4, t));
    TOVA_CHECK(path.run());
  }
  TOVA_TRY(auto group, conn.prepare("INSERT INTO content_groups(id, name, created_at_ms) VALUES (?1, ?2, ?3)"));
  TOVA_TRY(auto member, conn.prepare("INSERT INTO content_group_members(kind, record_id, group_id, position) "
                                     "VALUES (?1, ?2, ?3, ?4)"));
  auto add_member = [&](const char* kind, const std::string& record_id, int g, int position) -> Result<Unit, StorageError> {
    member.reset();
    TOVA_CHECK(member.bind(1, std::string_view(kind)));
    TOVA_CHECK(member.bind(2, record_id));
    TOVA_CHECK(member.bind(3, content_id(g)));
    TOVA_CHECK(member.bind(4, std::int64_t{position}));
    TOVA_CHECK(member.run());
    return Unit{};
  };
  for (int g = 0; g < kContentGroups; ++g) {
    group.reset();
    TOVA_CHECK(group.bind(1, content_id(g)));
    TOVA_CHECK(group.bind(2, fmt::format("Content group {}", g)));
    TOVA_CHECK(group.bind(3, kBaseTime + std::int64_t{g} * 1500));
    TOVA_CHECK(group.run());
    if (g == 0) {
      for (int m = 0; m < kBigGroupSize; ++m) TOVA_CHECK(add_member("paste", id_of("paste", content_paste_item(0, m)), g, m));
      continue;
    }
    // One member of each kind, the kinds' order turning with the group.
    const char* kinds[] = {"ocr", "paste", "path_ref"};
    const std::string record_ids[] = {id_of("img", g), id_of("paste", content_paste_item(g, 0)), id_of("path", g)};
    for (int m = 0; m < 3; ++m) TOVA_CHECK(add_member(kinds[(g + m) % 3], record_ids[(g + m) % 3], g, m));
  }
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    BenchStore& s = store;
    s.dir = make_scratch("groups");
    auto storage = must(open_storage(s.dir), "open");
    Storage& st = *storage;
    auto add_file = [&](const char* kind, const char* managed) {
      return must(run_write_transaction(st, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
        TOVA_CHECK(conn.execute("INSERT INTO assets(kind, created_at_ms) VALUES (?1, 1)", {db::SqlValue(kind)}));
        TOVA_CHECK(conn.execute("INSERT INTO asset_files(asset_pk, managed_path) VALUES (?1, ?2)",
                                {db::SqlValue(conn.last_insert_rowid()), db::SqlValue(managed)}));
        return conn.last_insert_rowid();
      }), "asset");
    };
    const std::int64_t text_file = add_file("text", "assets/paste/bench.txt");
    const std::int64_t image_file = add_file("image", "assets/ocr/bench.png");
    for (int first = 0; first < kPasteItems; first += 10'000)
      must(run_write_transaction(st, [&](db::Connection& conn) { return populate_pastes(conn, first, 10'000, text_file); }),
           "populate");
    must(run_write_transaction(st, [&](db::Connection& conn) { return populate_others(conn, image_file); }), "others");
    must(st.writer().conn.execute_batch("DELETE FROM ai_field_heads; DELETE FROM ai_changes; ANALYZE;"), "clear");
    s.storage = storage.get();
    s.state = std::make_unique<StorageState>(std::move(storage));
    return true;
  }();
  (void)filled;
  return store;
}

RetentionSettings keep_retention() { return retention_settings_from_keys({.history_retention_mode = "keep"}); }

// The command's body: the user's manual write with LAN mark intents on, then the encoded answer.
void mutate_paste_group(const GroupMutation& mutation) {
  LanMarkIntentScope lan_marks;
  AiWriteContext manual;
  manual.source = kWriteSourceManual;
  AiWriteContextGuard write_context{std::move(manual)};
  auto result = must(apply_group_mutation_tx(*bench_store().storage, RecordKind::Paste, mutation, keep_retention()),
                     "mutate");
  benchmark::DoNotOptimize(json::encode(result));
}

void run_query_case(benchmark::State& state) {
  Storage& st = *bench_store().storage;
  std::size_t groups = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto listed = must(read_kind_groups_tx(st, RecordKind::Paste), "query");
    groups = listed.size();
    benchmark::DoNotOptimize(json::encode(listed));
  });
  state.counters["groups"] = static_cast<double>(groups);
}

enum class Target { Legacy, Content };

void run_mutate_case(benchmark::State& state, Target target, bool add) {
  bench_store();
  static int next_free = 0;  // Add cases never reuse an item
  static int renames = 0;    // every Rename gives a new name
  time_each_call(state, kCallsPerCase, [&](std::size_t i) {
    const int n = static_cast<int>(i);
    const std::string group = target == Target::Legacy ? legacy_id(1 + n % (kLegacyGroups - 1))
                                                       : content_id(1 + n % (kContentGroups - 1));
    if (add) {
      mutate_paste_group({GroupMutation::Add{group, {id_of("paste", free_paste_item(next_free++))}}});
    } else {
      mutate_paste_group({GroupMutation::Rename{group, fmt::format("Renamed {}", renames++)}});
    }
  });
}

void run_unified_case(benchmark::State& state) {
  Storage& st = *bench_store().storage;
  std::size_t groups = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto listed = must(run_read_transaction(st, [](const db::Connection& conn) { return list_unified_groups(conn); }),
                       "unified");
    groups = listed.size();
    benchmark::DoNotOptimize(listed);
  });
  state.counters["groups"] = static_cast<double>(groups);
}

void run_members_case(benchmark::State& state, Target target) {
  Storage& st = *bench_store().storage;
  const std::string group = target == Target::Legacy ? legacy_id(0) : content_id(0);
  std::size_t members = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    auto records = must(load_record_group_records(st, RecordKind::Paste, group), "members");
    members = records.size();
    benchmark::DoNotOptimize(json::encode(records));
  });
  if (members != kBigGroupSize) die(fmt::format("the 100-member group answered {} members", members));
  state.counters["members"] = static_cast<double>(members);
}

void run_retention_case(benchmark::State& state, bool paste_limit) {
  Storage& st = *bench_store().storage;
  static int next_new = 0;
  RetentionSettingsKeys keys{.history_retention_mode = "archive",
                             .enable_max_history_count = false,
                             .enable_text_paste_history_limit = paste_limit,
                             .enable_path_ref_history_limit = false};
  if (paste_limit) {
    const auto units = must(run_read_transaction(st, [](const db::Connection& conn) {
      return count_remaining_units(conn, RecordKind::Paste);
    }), "units");
    keys.text_paste_history_limit = static_cast<std::uint32_t>(units);
  }
  const RetentionSettings settings = retention_settings_from_keys(keys);
  const std::int64_t file_pk = must(run_read_transaction(st, [](const db::Connection& conn) {
    return conn.query_i64("SELECT asset_file_pk FROM asset_files WHERE managed_path = 'assets/paste/bench.txt'");
  }), "file");
  std::vector<double> pass_ns;
  std::uint64_t archived = 0;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    const std::string id = id_of("new-paste", next_new++);
    must(run_write_transaction(st, [&](db::Connection& conn) -> Result<Unit, StorageError> {
      TOVA_CHECK(conn.execute("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, "
                              "line_count, modified_at_ms) VALUES (?1, 'text', 'new', ?2, 'new.txt', 3, 1, ?3)",
                              {db::SqlValue(id), db::SqlValue(file_pk),
                               db::SqlValue(kBaseTime + std::int64_t{kPasteItems + next_new} * 1000)}));
      const auto t0 = std::chrono::steady_clock::now();
      TOVA_TRY(const auto result, archive_records_past_retention(conn, settings, {{RecordKind::Paste, id}}));
      pass_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      archived += result.paste_archived;
      return Unit{};
    }), "create");
  });
  // The whole transaction's percentiles are the case's; the pass alone takes the main counters.
  const double tx_median = state.counters["median_ns"];
  report_percentiles(state, pass_ns);
  state.counters["tx_median_ns"] = tx_median;
  state.counters["archived"] = static_cast<double>(archived);
}

void register_all() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  ms(benchmark::RegisterBenchmark("BM_QueryRecordGroups/paste", run_query_case));
  for (Target target : {Target::Legacy, Target::Content}) {
    const char* name = target == Target::Legacy ? "legacy" : "content";
    ms(benchmark::RegisterBenchmark(fmt::format("BM_MutateRecordGroup/{}_rename", name).c_str(),
                                    [target](benchmark::State& s) { run_mutate_case(s, target, false); }));
    ms(benchmark::RegisterBenchmark(fmt::format("BM_MutateRecordGroup/{}_add", name).c_str(),
                                    [target](benchmark::State& s) { run_mutate_case(s, target, true); }));
  }
  ms(benchmark::RegisterBenchmark("BM_ListUnifiedGroups", run_unified_case));
  ms(benchmark::RegisterBenchmark("BM_GetRecordGroupRecords/legacy",
                                  [](benchmark::State& s) { run_members_case(s, Target::Legacy); }));
  ms(benchmark::RegisterBenchmark("BM_GetRecordGroupRecords/content",
                                  [](benchmark::State& s) { run_members_case(s, Target::Content); }));
  // Last: the limit sends units to the archive.
  ms(benchmark::RegisterBenchmark("BM_RetentionPass/paste_limit_off",
                                  [](benchmark::State& s) { run_retention_case(s, false); }));
  ms(benchmark::RegisterBenchmark("BM_RetentionPass/paste_limit_on",
                                  [](benchmark::State& s) { run_retention_case(s, true); }));
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
