#include "records/archive/storage_stats.h"

#include <limits>

namespace tova {

namespace {

// SQLite's date functions accept a Julian day number from 0 up to (not including) 10000-01-01;
// in Unix milliseconds of local time that is this half-open range. The lower end falls at noon.
constexpr std::int64_t kSqliteFirstLocalMs = -210866760000000;
constexpr std::int64_t kSqliteEndLocalMs = 253402300800000;
// Midnight before the lower end: a day-aligned origin that keeps every day number positive.
constexpr std::int64_t kDayOriginLocalMs = -210866803200000;
constexpr std::int64_t kMsPerMinute = 60000;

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

}  // namespace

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
                                                       std::int32_t timezone_offset_minutes) {
  auto conn = lock_read_connection(storage);
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(kStorageStatsSql);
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
