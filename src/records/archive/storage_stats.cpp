#include "records/archive/storage_stats.h"

#include <fmt/format.h>

#include <limits>

#include "storage/list_keys.h"

namespace tova {

namespace {

// SQLite's date functions accept a Julian day number from 0 up to (not including) 10000-01-01;
// in Unix milliseconds of local time that is this half-open range. The lower end falls at noon.
constexpr std::int64_t kSqliteFirstLocalMs = -210866760000000;
constexpr std::int64_t kSqliteEndLocalMs = 253402300800000;
// Midnight before the lower end: a day-aligned origin that keeps every day number positive.
constexpr std::int64_t kDayOriginLocalMs = -210866803200000;
constexpr std::int64_t kMsPerMinute = 60000;
// The hours cover every stored time that can be formatted at an offset of at most a day.
static_assert(kListHoursFirstMs <= kSqliteFirstLocalMs - std::int64_t{kStatsMaxOffsetMinutes} * kMsPerMinute);
static_assert(kListHoursEndMs >= kSqliteEndLocalMs + std::int64_t{kStatsMaxOffsetMinutes} * kMsPerMinute);

db::StorageResult<std::int64_t> non_negative(std::int64_t value, std::string_view label) {
  if (value < 0) return err(StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(value)));
  return value;
}

db::StorageStatus add_checked(std::uint64_t& total, std::int64_t value, std::string_view overflow_text) {
  const auto v = static_cast<std::uint64_t>(value);
  if (total > std::numeric_limits<std::uint64_t>::max() - v)
    return err(StorageError::integrity(std::string(overflow_text)));
  total += v;
  return Unit{};
}

// One kind's counted times in the indexed form: the table, its index on the time, the time column,
// the rows counted (as terms the index's own condition is made of) and the kind in the hours.
struct CountedTimes {
  std::string_view table;
  std::string_view index;
  std::string_view time;
  std::string_view counted;
  std::string_view kind;
};

constexpr CountedTimes kCountedTimes[] = {
    {"ocr_records", kListKeysOcrCountedIndex, "created_at_ms",
     " AND deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text')", "ocr"},
    {"paste_items", "idx_paste_all_time", "modified_at_ms", "", "paste"},
    {"path_references", "idx_path_refs_all_time", "created_at_ms", "", "path_ref"},
};

// The hour of a time rounded up.
std::string ceil_hour(std::string_view time) { return "(-" + list_hour_sql(fmt::format("-({})", time)) + ")"; }

std::string build_indexed_sql() {
  // The records of a kind with times in [from, to), read from its index.
  auto records = [](const CountedTimes& k, std::string_view from, std::string_view to) {
    return fmt::format("(SELECT count(*) FROM {1} INDEXED BY {2} WHERE {0} >= {3} AND {0} < {4}{5})", k.time, k.table,
                       k.index, from, to, k.counted);
  };
  // The local day (its start: ?6 and whole days) of the first counted time at or after `from`.
  auto next_day = [](std::string_view from) {
    std::string firsts;
    for (const CountedTimes& k : kCountedTimes) {
      if (!firsts.empty()) firsts += ", ";
      firsts += fmt::format("COALESCE((SELECT min({0}) FROM {1} INDEXED BY {2} WHERE {0} >= {3} AND {0} < ?5{4}), ?5)",
                            k.time, k.table, k.index, from, k.counted);
    }
    return fmt::format(
        "(SELECT CASE WHEN m < ?5 THEN ?6 + (m - ?6) / 86400000 * 86400000 END FROM (SELECT min({}) AS m))", firsts);
  };
  // A day's records of a kind: the whole hours in [a, b) from the hours, the rest of the span from
  // the records.
  auto day_count = [&](const CountedTimes& k) {
    return fmt::format(
        "CASE WHEN ha >= hb THEN {0} ELSE (CASE WHEN a = ha * 3600000 THEN 0 ELSE {1} END) + "
        "(SELECT COALESCE(sum(records), 0) FROM {4} WHERE kind = '{3}' AND hour >= ha AND hour < hb) + "
        "(CASE WHEN b = hb * 3600000 THEN 0 ELSE {2} END) END",
        records(k, "a", "b"), records(k, "a", "ha * 3600000"), records(k, "hb * 3600000", "b"), k.kind,
        kListHoursTable);
  };
  constexpr std::string_view kFrom = "max(COALESCE(?3, ?4), ?4)";
  return fmt::format(
      "WITH RECURSIVE\n"
      "days(s) AS (SELECT {0} UNION ALL SELECT {1} FROM days WHERE s IS NOT NULL),\n"
      "spans AS MATERIALIZED (SELECT s, a, b, {2} AS ha, {3} AS hb FROM (SELECT s, max(s, {4}) AS a, "
      "min(s + 86400000, ?5) AS b FROM days WHERE s IS NOT NULL))\n"
      "SELECT bucket, sum(o), sum(p), sum(f) FROM (\n"
      "  SELECT strftime(?1, (max(s, ?4) - (?2 * 60000)) / 1000.0, 'unixepoch') AS bucket,\n"
      "         {5} AS o,\n         {6} AS p,\n         {7} AS f\n"
      "  FROM spans)\n"
      "WHERE bucket IS NOT NULL\nGROUP BY bucket\nORDER BY bucket",
      next_day(kFrom), next_day("s + 86400000"), ceil_hour("a"), list_hour_sql("b"), kFrom,
      day_count(kCountedTimes[0]), day_count(kCountedTimes[1]), day_count(kCountedTimes[2]));
}

}  // namespace

const std::string& storage_stats_indexed_sql() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& sql = *new std::string(build_indexed_sql());
  return sql;
}

const json::Record<StorageStatsBucket>& describe(json::Tag<StorageStatsBucket>) {
  using B = StorageStatsBucket;
  static const auto& r = json::describe_record<B>("StorageStatsBucket", [](auto& r) {
    r.field("key", &B::key);
    r.field("ocr", &B::ocr);
    r.field("paste", &B::paste);
    r.field("pathRef", &B::path_ref);
  });
  return r;
}

const json::Record<StorageStatsTotals>& describe(json::Tag<StorageStatsTotals>) {
  using T = StorageStatsTotals;
  static const auto& r = json::describe_record<T>("StorageStatsTotals", [](auto& r) {
    r.field("ocr", &T::ocr);
    r.field("paste", &T::paste);
    r.field("pathRef", &T::path_ref);
  });
  return r;
}

const json::Record<StorageStats>& describe(json::Tag<StorageStats>) {
  using S = StorageStats;
  static const auto& r = json::describe_record<S>("StorageStats", [](auto& r) {
    r.field("buckets", &S::buckets);
    r.field("totals", &S::totals);
  });
  return r;
}

Result<std::string_view, std::string> storage_stats_pattern(std::string_view granularity) {
  if (granularity == "day") return std::string_view("%Y-%m-%d");
  if (granularity == "week") return std::string_view("%G-W%V");
  if (granularity == "month") return std::string_view("%Y-%m");
  return err("不支持的统计粒度：" + std::string(granularity) + "（应为 day/week/month）");
}

Result<StorageStats, StorageError> query_storage_stats(Storage& storage, std::string_view pattern,
                                                       std::optional<std::int64_t> lower_bound_ms,
                                                       std::int32_t timezone_offset_minutes,
                                                       StorageStatsForm form) {
  auto conn = lock_read_connection(storage);
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(form == StorageStatsForm::Indexed ? std::string_view(storage_stats_indexed_sql())
                                                                 : kStorageStatsComputedSql);
  if (!stmt) return err(std::move(stmt).error());
  // Stored UTC times whose local time SQLite can format, and the day origin, all shifted by the
  // offset (local = UTC - offset); the offset is at most a day, so none of these overflow.
  const std::int64_t shift = static_cast<std::int64_t>(timezone_offset_minutes) * kMsPerMinute;
  TOVA_CHECK(stmt->bind(1, pattern));
  TOVA_CHECK(stmt->bind(2, static_cast<std::int64_t>(timezone_offset_minutes)));
  TOVA_CHECK(stmt->bind(3, lower_bound_ms));
  TOVA_CHECK(stmt->bind(4, kSqliteFirstLocalMs + shift));
  TOVA_CHECK(stmt->bind(5, kSqliteEndLocalMs + shift));
  TOVA_CHECK(stmt->bind(6, kDayOriginLocalMs + shift));
  StorageStats stats;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) break;
    StorageStatsBucket bucket;
    TOVA_TRY(bucket.key, stmt->get_text(0));
    TOVA_TRY(auto ocr, stmt->get_i64(1));
    TOVA_TRY(auto paste, stmt->get_i64(2));
    TOVA_TRY(auto path_ref, stmt->get_i64(3));
    TOVA_TRY(ocr, non_negative(ocr, "stats OCR bucket"));
    TOVA_TRY(paste, non_negative(paste, "stats paste bucket"));
    TOVA_TRY(path_ref, non_negative(path_ref, "stats file reference bucket"));
    TOVA_CHECK(add_checked(stats.totals.ocr, ocr, "stats OCR total 溢出"));
    TOVA_CHECK(add_checked(stats.totals.paste, paste, "stats paste total 溢出"));
    TOVA_CHECK(add_checked(stats.totals.path_ref, path_ref, "stats file reference total 溢出"));
    bucket.ocr = static_cast<std::uint64_t>(ocr);
    bucket.paste = static_cast<std::uint64_t>(paste);
    bucket.path_ref = static_cast<std::uint64_t>(path_ref);
    stats.buckets.push_back(std::move(bucket));
  }
  return stats;
}

}  // namespace tova
