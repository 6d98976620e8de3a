// Archive and retention benchmarks, on stores of records spread over the three years before now:
// image records (one in fifty soft-deleted, one in twenty-five without text, half of those marked
// "no_text"), paste items (one in four an image) and path references, every one with its activity
// row; a tenth archived. The mixed store holds 100,000 records (50,000 images, 30,000 paste items,
// 20,000 path references); the per-kind store 100,000 of each kind. Each case calls the command's
// work in process. Counters: median_ns (the p50), p99_ns, max_ns.
//
// BM_StorageStats/<granularity>/all: query_storage_stats over every record (rangeDays 0), offset
//   -480, then the reply encoded. Target: p50 ≤ 50 ms each on the mixed store.
// BM_StorageStats/<granularity>/30d: the same with rangeDays 30 (lower bound 30 days before now).
// BM_StorageStats/day/all/per_kind: by day over every record of the per-kind store. Target: p50
//   ≤ 30 ms. .../half_hour_zone: the same at offset -330, whose days do not begin on the hour.
// BM_PreviewRetention: preview_history_retention's work: the pinned settings (every count limit on)
//   made into a policy, then preview_retention and the reply encoded. BM_PreviewRetention/per_kind:
//   the same on the per-kind store. Target: p50 ≤ 100 ms on either store.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bench_support.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "percentiles.h"
#include "records/archive/storage_stats.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::must;

struct StoreSize {
  const char* tag;
  int images;
  int pastes;
  int paths;
};
constexpr StoreSize kMixed{"archive", 50'000, 30'000, 20'000};
constexpr StoreSize kPerKind{"archive-per-kind", 100'000, 100'000, 100'000};
constexpr int kCallsPerCase = 40;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kSpanMs = 3 * 365 * kDayMs;
constexpr std::int32_t kOffsetMinutes = -480;

std::string id_of(std::string_view prefix, int i) { return fmt::format("{}-{:06d}", prefix, i); }

// Record i of `count` evenly over the three years before `now`, the newest last.
std::int64_t time_of(std::int64_t now, int i, int count) {
  return now - kSpanMs + kSpanMs / count * (i + 1) - 1;
}
bool archived(int i) { return i % 10 == 0; }
std::string month_of(std::int64_t t) {
  // The archive month of the record's local time at UTC+8, as the archive would store it.
  const std::int64_t days = (t - std::int64_t{kOffsetMinutes} * 60'000) / kDayMs;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04d}-{:02d}", int(ymd.year()), unsigned(ymd.month()));
}

Result<Unit, StorageError> populate(const db::Connection& conn, const StoreSize& size, std::int64_t file_pk,
                                    std::int64_t now) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id,timestamp_ms,result,ocr_status,image_asset_file_pk,"
                                  "archived_month,sort_key,deleted_at_ms,created_at_ms,updated_at_ms) "
                                  "VALUES (?1,?2,?3,?4,NULL,?5,?6,?7,?2,?2)"));
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,byte_size,"
                                    "line_count,modified_at_ms,archived_month) VALUES (?1,?2,?3,?4,?5,5,1,?6,?7)"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,"
                                   "archived_month) VALUES (?1,?2,?3,10,?4,?5)"));
  TOVA_TRY(auto activity, conn.prepare("INSERT OR REPLACE INTO record_activity(kind,record_id,created_at_ms) VALUES (?1,?2,?3)"));
  auto add_activity = [&](const char* kind, const std::string& id, std::int64_t t) -> Result<Unit, StorageError> {
    activity.reset();
    TOVA_CHECK(activity.bind(1, kind));
    TOVA_CHECK(activity.bind(2, id));
    TOVA_CHECK(activity.bind(3, t));
    TOVA_CHECK(activity.run());
    return Unit{};
  };
  for (int i = 0; i < size.images; ++i) {
    const std::int64_t t = time_of(now, i, size.images);
    const bool no_text = i % 25 == 4;
    img.reset();
    TOVA_CHECK(img.bind(1, id_of("img", i)));
    TOVA_CHECK(img.bind(2, t));
    TOVA_CHECK(img.bind(3, no_text ? std::string() : fmt::format("recognised text number {} from a screenshot", i)));
    TOVA_CHECK(img.bind(4, no_text && i % 50 == 4 ? db::SqlValue("no_text") : db::SqlValue(nullptr)));
    TOVA_CHECK(img.bind(5, archived(i) ? db::SqlValue(month_of(t)) : db::SqlValue(nullptr)));
    TOVA_CHECK(img.bind(6, std::int64_t{i} + 1));
    TOVA_CHECK(img.bind(7, i % 50 == 3 ? db::SqlValue(now) : db::SqlValue(nullptr)));
    TOVA_CHECK(img.run());
    TOVA_CHECK(add_activity("ocr", id_of("img", i), t));
  }
  for (int i = 0; i < size.pastes; ++i) {
    const std::int64_t t = time_of(now, i, size.pastes) - 333;
    const bool image = i % 4 == 3;
    paste.reset();
    TOVA_CHECK(paste.bind(1, id_of("paste", i)));
    TOVA_CHECK(paste.bind(2, image ? "image" : "text"));
    TOVA_CHECK(paste.bind(3, image ? db::SqlValue(nullptr) : db::SqlValue(fmt::format("pasted snippet {}", i))));
    TOVA_CHECK(paste.bind(4, file_pk));
    TOVA_CHECK(paste.bind(5, fmt::format("snippet-{}.txt", i)));
    TOVA_CHECK(paste.bind(6, t));
    TOVA_CHECK(paste.bind(7, archived(i) ? db::SqlValue(month_of(t)) : db::SqlValue(nullptr)));
    TOVA_CHECK(paste.run());
    TOVA_CHECK(add_activity("paste", id_of("paste", i), t));
  }
  for (int i = 0; i < size.paths; ++i) {
    const std::int64_t t = time_of(now, i, size.paths) - 666;
    path.reset();
    TOVA_CHECK(path.bind(1, id_of("path", i)));
    TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/file-{}.txt", i)));
    TOVA_CHECK(path.bind(3, fmt::format("file-{}.txt", i)));
    TOVA_CHECK(path.bind(4, t));
    TOVA_CHECK(path.bind(5, archived(i) ? db::SqlValue(month_of(t)) : db::SqlValue(nullptr)));
    TOVA_CHECK(path.run());
    TOVA_CHECK(add_activity("path_ref", id_of("path", i), t));
  }
  return Unit{};
}

// The settings the preview reads: every count limit on (images 50, paste items and path
// references 200), no age limit, archive mode.
void pin_preview_settings() {
  static const bool pinned = [] {
    AppSettings s;
    s.enable_max_history_count = true;
    s.enable_text_paste_history_limit = true;
    s.enable_path_ref_history_limit = true;
    pin_settings(s);
    install_retention_settings_reader();
    return true;
  }();
  (void)pinned;
}

BenchStore* make_store(const StoreSize& size) {
  auto* store = new BenchStore;
  const std::int64_t now = tova::clock().now_ms();
  tova::bench::seed_bench_store(*store, size.tag, [&size, now](Storage& st, std::int64_t file_pk) {
    must(run_write_transaction(st, [&](db::Connection& conn) { return populate(conn, size, file_pk, now); }),
         "populate");
  });
  pin_preview_settings();
  return store;
}

BenchStore& bench_store(const StoreSize& size) {
  static BenchStore* mixed = nullptr;
  static BenchStore* per_kind = nullptr;
  BenchStore*& store = &size == &kMixed ? mixed : per_kind;
  if (!store) store = make_store(size);
  return *store;
}

void run_stats_case(benchmark::State& state, const StoreSize& size, const std::string& granularity,
                    std::uint32_t range_days, std::int32_t offset_minutes) {
  Storage& st = *bench_store(size).storage;
  const std::string_view pattern = must(storage_stats_pattern(granularity), "granularity");
  StorageStats last;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    // As the command does: the lower bound is an instant taken at each call.
    std::optional<std::int64_t> lower_bound;
    if (range_days != 0) lower_bound = tova::clock().now_ms() - std::int64_t{range_days} * kDayMs;
    last = must(query_storage_stats(st, pattern, lower_bound, offset_minutes), "stats");
    benchmark::DoNotOptimize(json::encode_text(last));
  });
  state.counters["buckets"] = static_cast<double>(last.buckets.size());
  state.counters["records"] = static_cast<double>(last.totals.ocr + last.totals.paste + last.totals.path_ref);
}

void register_stats() {
  auto add = [](const std::string& name, const StoreSize& size, std::string granularity, std::uint32_t range_days,
                std::int32_t offset_minutes = kOffsetMinutes) {
    benchmark::RegisterBenchmark(name.c_str(), [&size, granularity = std::move(granularity), range_days,
                                                offset_minutes](benchmark::State& state) {
      run_stats_case(state, size, granularity, range_days, offset_minutes);
    })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  };
  for (const char* granularity : {"day", "week", "month"})
    for (const std::uint32_t range_days : {0U, 30U})
      add(fmt::format("BM_StorageStats/{}/{}", granularity, range_days == 0 ? "all" : "30d"), kMixed, granularity,
          range_days);
  add("BM_StorageStats/day/all/per_kind", kPerKind, "day", 0);
  // A zone whose days do not begin on the hour (UTC+5:30).
  add("BM_StorageStats/day/all/per_kind/half_hour_zone", kPerKind, "day", 0, -330);
}

void run_preview_case(benchmark::State& state, const StoreSize& size) {
  Storage& st = *bench_store(size).storage;
  RetentionOutcome last;
  time_each_call(state, kCallsPerCase, [&](std::size_t) {
    const AppSettings settings = must(current_settings(), "settings");
    const RetentionSettings policy =
        retention_settings_from_keys(retention_keys_from_settings(settings), kAllRetentionCountKinds);
    last = must(preview_retention(st, policy), "preview");
    benchmark::DoNotOptimize(json::encode_text(last));
  });
  state.counters["archived"] = static_cast<double>(last.ocr_archived + last.paste_archived + last.path_ref_archived);
  state.counters["remaining"] =
      static_cast<double>(last.ocr_remaining + last.paste_remaining + last.path_ref_remaining);
}
void BM_PreviewRetention(benchmark::State& state) { run_preview_case(state, kMixed); }
BENCHMARK(BM_PreviewRetention)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_PreviewRetention_per_kind(benchmark::State& state) { run_preview_case(state, kPerKind); }
BENCHMARK(BM_PreviewRetention_per_kind)
    ->Name("BM_PreviewRetention/per_kind")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

const bool registered = (register_stats(), true);

}  // namespace

BENCHMARK_MAIN();
