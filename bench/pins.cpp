// Pin and tag edit benchmarks through the store functions the commands run, under the AI write
// context and LAN mark flag the commands install. One store of 20,000 image records, 20,000 paste
// items and 100,000 path references, 5% user tagged. Each case sets its own pin table up first;
// what a timed call changed is put back untimed after it. Counters: median_ns (the p50), p99_ns,
// max_ns.
//
// BM_SetRecordPin/<kind>/dense: set_record_pin's work (update_record_pin_tx, then the pin list it
//   answers with) pinning one more record into a history pin table of 9,999 pins at positions
//   0…9,998, so the renumbering rewrites nothing. Target: p50 ≤ 60 ms. Counter update_median_ns:
//   the pin write alone.
// BM_SetRecordPin/ocr/every_position_moves: the same with the 9,999 pins at 1…9,999, so the
//   renumbering rewrites every row and the capture triggers fire for each (no target).
// BM_MutateRecordsTags/<kind>: mutate_records_tags' work (apply_records_tag_mutation) adding three
//   tags to 200 records, some of which hold one of them already. Target: p50 ≤ 60 ms.
// BM_UnpinHistoryRecords/path_ref/<all_live|mostly_archived>: unpin_history_records unpinning one
//   of 20 history pins of path references with a count limit that the unpin oversteps by one, so
//   the retention run walks the kind's live records and archives one; all_live: 100,000 live
//   records, limit 99,980; mostly_archived: 220 live, limit 200 (no target). Counter
//   undo_median_ns: the untimed undo_history_unpin_tx that puts each back.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "percentiles.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/pins.h"
#include "records/tags_pins/tag_edit.h"
#include "records/tags_pins/unpin.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/record_kind.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::seed_bench_store;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;

constexpr int kImages = 20'000;
constexpr int kPastes = 20'000;
constexpr int kPathRefs = 100'000;
constexpr int kUnpinPins = 20;
constexpr int kChunk = 10'000;
constexpr std::int64_t kPins = 9'999;
constexpr int kTagBatch = 200;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

int record_count(RecordKind kind) {
  return kind == RecordKind::Ocr ? kImages : kind == RecordKind::Paste ? kPastes : kPathRefs;
}

// The id of the record with primary key `pk` (rows go in in order, keys from 1).
std::string id_of(RecordKind kind, std::int64_t pk) {
  const std::string_view prefix = kind == RecordKind::Ocr ? "img" : kind == RecordKind::Paste ? "paste" : "path";
  return fmt::format("{}-{:06d}", prefix, pk);
}

Result<Unit, StorageError> populate_kind(const db::Connection& conn, RecordKind kind, int first, int count,
                                         std::int64_t file_pk) {
  std::string sql;
  switch (kind) {
    case RecordKind::Ocr:
      sql = "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
            "VALUES (?1, ?2, 'recognised text of an image', ?3, '{}', ?2, ?2)";
      break;
    case RecordKind::Paste:
      sql = "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
            "modified_at_ms, unknown_json) VALUES (?1, 'text', 'pasted snippet', ?4, 'snippet.txt', 14, 1, ?2, '{}')";
      break;
    case RecordKind::PathRef:
      sql = "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
            "VALUES (?1, '/home/user/file-' || ?3 || '.txt', 'file-' || ?3 || '.txt', 10, ?2, '{}')";
      break;
  }
  TOVA_TRY(auto insert, conn.prepare(sql));
  for (int i = first; i < first + count; ++i) {
    const std::int64_t pk = i + 1;
    insert.reset();
    TOVA_CHECK(insert.bind(1, id_of(kind, pk)));
    TOVA_CHECK(insert.bind(2, kBaseTime + pk * 1000));
    TOVA_CHECK(insert.bind(3, pk));
    if (kind == RecordKind::Paste) TOVA_CHECK(insert.bind(4, file_pk));
    TOVA_CHECK(insert.run());
  }
  return Unit{};
}

Result<Unit, StorageError> populate_tags(const db::Connection& conn) {
  for (int t = 0; t < 20; ++t)
    TOVA_CHECK(conn.execute("INSERT INTO tags(id, name, name_key) VALUES (?1, ?2, ?2)",
                            {db::SqlValue(fmt::format("tag-{:02d}", t)), db::SqlValue(fmt::format("tag {}", t))}));
  for (RecordKind kind : kAllRecordKinds) {
    const RecordKindFacts& f = record_kind_facts(kind);
    TOVA_CHECK(conn.execute(fmt::format("INSERT INTO {0}({1}, tag_pk) SELECT {1}, "
                                        "(SELECT tag_pk FROM tags WHERE id = printf('tag-%02d', ({1} / 20) % 20)) "
                                        "FROM {2} WHERE {1} % 20 = 3",
                                        f.tag_table, f.key_column, f.table)));
  }
  return Unit{};
}

BenchStore& bench_store() {
  static BenchStore store;
  static const bool filled = [] {
    seed_bench_store(store, "pins", [](Storage& st, std::int64_t file_pk) {
      for (RecordKind kind : kAllRecordKinds)
        for (int first = 0; first < record_count(kind); first += kChunk)
          must(run_write_transaction(st, [&](db::Connection& conn) {
                 return populate_kind(conn, kind, first, kChunk, file_pk);
               }),
               "populate");
      must(run_write_transaction(st, [](db::Connection& conn) { return populate_tags(conn); }), "tags");
    });
    return true;
  }();
  (void)filled;
  return store;
}

// Runs SQL on the writer in a transaction of its own (setup and restores, never timed).
void write_sql(const std::string& sql) {
  must(run_write_transaction(*bench_store().storage,
                             [&](db::Connection& conn) -> Result<Unit, StorageError> {
                               TOVA_CHECK(conn.execute_batch(sql));
                               return Unit{};
                             }),
       "setup");
}

// Times `call(i)` for i in 0…count-1 on every pass and runs `restore(i)` untimed after each.
void time_each_restored(benchmark::State& state, std::size_t count, const std::function<void(std::size_t)>& call,
                        const std::function<void(std::size_t)>& restore) {
  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call(i);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      restore(i);
    }
  }
  report_percentiles(state, ns);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// 9,999 history pins on the kind's first records, at 0…9,998 (dense) or 1…9,999.
void seed_history_pins(RecordKind kind, std::int64_t first_position) {
  const RecordKindFacts& f = record_kind_facts(kind);
  const PinTable table = must(pin_table_for_scope(f.name, "history"), "pin table");
  write_sql(fmt::format("DELETE FROM {0}; INSERT INTO {0}({1}, position, pinned_at_ms) SELECT {1}, {1} - 1 + {2}, 1 "
                        "FROM {3} WHERE {1} <= {4}; DELETE FROM ai_field_heads; DELETE FROM ai_changes;",
                        table.pin_table, table.key_column, first_position, table.record_table, kPins));
}

void run_set_pin_case(benchmark::State& state, RecordKind kind, bool every_position_moves, std::size_t calls) {
  Storage& st = *bench_store().storage;
  const std::string_view kind_name = record_kind_name(kind);
  const PinTable table = must(pin_table_for_scope(kind_name, "history"), "pin table");
  seed_history_pins(kind, every_position_moves ? 1 : 0);
  std::vector<double> update_ns;
  std::size_t listed = 0;
  auto id_for = [&](std::size_t i) { return id_of(kind, kPins + 1 + static_cast<std::int64_t>(i)); };
  time_each_restored(
      state, calls,
      [&](std::size_t i) {
        // What the command installs around its write: the default source and the LAN mark flag.
        AiWriteContextGuard write_context{AiWriteContext{}};
        LanMarkIntentScope lan_marks;
        const auto t0 = std::chrono::steady_clock::now();
        must(update_record_pin_tx(st, kind_name, "history", id_for(i), true), "pin");
        update_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        listed = must(read_pinned_ids(st, kind_name, "history"), "pin list").size();
      },
      [&](std::size_t i) {
        AiWriteContextGuard write_context{AiWriteContext{}};
        must(update_record_pin_tx(st, kind_name, "history", id_for(i), false), "unpin");
        if (every_position_moves) write_sql(fmt::format("UPDATE {} SET position = position + 1", table.pin_table));
      });
  if (listed != static_cast<std::size_t>(kPins + 1)) die(fmt::format("pin list of {} rows", listed));
  state.counters["update_median_ns"] = median(update_ns);
}

void run_mutate_tags_case(benchmark::State& state, RecordKind kind) {
  Storage& st = *bench_store().storage;
  const std::vector<std::string> tags = {"tag-01", "tag-02", "tag-03"};
  constexpr std::size_t kCalls = 20;
  auto batch = [&](std::size_t i) {
    std::vector<std::string> ids;
    for (int n = 0; n < kTagBatch; ++n)
      ids.push_back(id_of(kind, static_cast<std::int64_t>(i) * kTagBatch + n + 1));
    return ids;
  };
  // The user's own change: source "manual", nothing approved.
  AiWriteContext manual;
  manual.source = kWriteSourceManual;
  time_each_restored(
      state, kCalls,
      [&](std::size_t i) {
        LanMarkIntentScope lan_marks;
        AiWriteContextGuard write_context{manual};
        const auto edited = must(apply_records_tag_mutation(st, kind, batch(i), tags, false), "add tags");
        if (edited.size() != kTagBatch) die("tag batch answered the wrong records");
      },
      [&](std::size_t i) {
        AiWriteContextGuard write_context{manual};
        must(apply_records_tag_mutation(st, kind, batch(i), tags, true), "remove tags");
      });
}

// Path references 1…archived_up_to archived, the rest live; history pins on the 20 oldest live
// ones; a count limit one below what the unpin of one of them leaves live.
void run_unpin_case(benchmark::State& state, std::int64_t archived_up_to) {
  Storage& st = *bench_store().storage;
  write_sql(fmt::format("UPDATE path_references SET archived_month = CASE WHEN path_ref_pk <= {0} THEN '2024-01' END "
                        "WHERE archived_month IS NOT (CASE WHEN path_ref_pk <= {0} THEN '2024-01' END); "
                        "DELETE FROM path_reference_pins; "
                        "INSERT INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, "
                        "path_ref_pk - {0} - 1, 1 FROM path_references WHERE path_ref_pk > {0} AND path_ref_pk <= {1}; "
                        "DELETE FROM ai_field_heads; DELETE FROM ai_changes;",
                        archived_up_to, archived_up_to + kUnpinPins));
  RetentionSettings settings;
  settings.archive_enabled = true;
  settings.path_ref.count_limit_enabled = true;
  settings.path_ref.count_limit = static_cast<std::uint32_t>(kPathRefs - archived_up_to - kUnpinPins);
  std::vector<double> undo_ns;
  std::string token;
  std::uint64_t archived = 0;
  time_each_restored(
      state, 20,
      [&](std::size_t i) {
        AiWriteContextGuard write_context{AiWriteContext{}};
        const auto id = id_of(RecordKind::PathRef, archived_up_to + 1 + static_cast<std::int64_t>(i % kUnpinPins));
        auto result = must(unpin_history_records(st, settings, "path_ref", {id}, std::nullopt), "unpin");
        if (!result.undo_token) die("unpin left no receipt");
        token = *result.undo_token;
        archived = result.archived_count;
      },
      [&](std::size_t) {
        if (archived != 1) die(fmt::format("the retention run archived {} records", archived));
        AiWriteContextGuard write_context{AiWriteContext{}};
        LanMarkIntentScope lan_marks;
        const auto t0 = std::chrono::steady_clock::now();
        must(undo_history_unpin_tx(st, token), "undo");
        undo_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      });
  state.counters["undo_median_ns"] = median(undo_ns);
}

void register_all() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  for (RecordKind kind : kAllRecordKinds)
    ms(benchmark::RegisterBenchmark(fmt::format("BM_SetRecordPin/{}/dense", record_kind_name(kind)).c_str(),
                                    [kind](benchmark::State& s) { run_set_pin_case(s, kind, false, 30); }));
  ms(benchmark::RegisterBenchmark("BM_SetRecordPin/ocr/every_position_moves",
                                  [](benchmark::State& s) { run_set_pin_case(s, RecordKind::Ocr, true, 5); }));
  for (RecordKind kind : kAllRecordKinds)
    ms(benchmark::RegisterBenchmark(fmt::format("BM_MutateRecordsTags/{}", record_kind_name(kind)).c_str(),
                                    [kind](benchmark::State& s) { run_mutate_tags_case(s, kind); }));
  ms(benchmark::RegisterBenchmark("BM_UnpinHistoryRecords/path_ref/all_live",
                                  [](benchmark::State& s) { run_unpin_case(s, 0); }));
  ms(benchmark::RegisterBenchmark("BM_UnpinHistoryRecords/path_ref/mostly_archived",
                                  [](benchmark::State& s) { run_unpin_case(s, kPathRefs - 220); }));
}

// Registered while the program starts, so BENCHMARK_MAIN's flag handling sees the cases.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
