// Record counts per local day, ISO week or month over a chosen past period, for the storage
// statistics view. Active and archived records count alike; nothing is written or cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

struct StorageStatsBucket {
  std::string key;
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
};
// Keys key, ocr, paste, pathRef.
const json::Record<StorageStatsBucket>& describe(json::Tag<StorageStatsBucket>);

struct StorageStatsTotals {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
};
// Keys ocr, paste, pathRef.
const json::Record<StorageStatsTotals>& describe(json::Tag<StorageStatsTotals>);

struct StorageStats {
  std::vector<StorageStatsBucket> buckets;  // ascending by key, no empty buckets
  StorageStatsTotals totals;
};
const json::Record<StorageStats>& describe(json::Tag<StorageStats>);

// The SQLite date format of a granularity ("day", "week", "month", byte for byte), else the plain
// text "不支持的统计粒度：<text>（应为 day/week/month）".
Result<std::string_view, std::string> storage_stats_pattern(std::string_view granularity);

// Range of timezoneOffsetMinutes (minutes added to local time to get UTC).
inline constexpr std::int32_t kStatsMaxOffsetMinutes = 1440;

// The computed form, the reference the indexed form is checked against: one aggregate over the
// three tables, grouped first by local day and the pattern applied once per day (every pattern here
// depends on the date alone), so the buckets are those of formatting each row's local time; times
// SQLite's date functions cannot represent are left out, as formatting them would give NULL.
// Parameters: ?1 pattern, ?2 offset in minutes, ?3 lower bound or NULL, ?4 and ?5 the formattable
// range of stored times, ?6 a local midnight before it (all shifted by the offset).
inline constexpr std::string_view kStorageStatsComputedSql = R"sql(
SELECT bucket, sum(o), sum(p), sum(f) FROM (
  SELECT strftime(?1, (min(t) - (?2 * 60000)) / 1000.0, 'unixepoch') AS bucket,
         sum(o) AS o, sum(p) AS p, sum(f) AS f
  FROM (
    SELECT (created_at_ms - ?6) / 86400000 AS d, min(created_at_ms) AS t, count(*) AS o, 0 AS p, 0 AS f
      FROM ocr_records
     WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text')
       AND (?3 IS NULL OR created_at_ms >= ?3) AND created_at_ms >= ?4 AND created_at_ms < ?5
     GROUP BY d
    UNION ALL
    SELECT (modified_at_ms - ?6) / 86400000 AS d, min(modified_at_ms), 0, count(*), 0 FROM paste_items
     WHERE (?3 IS NULL OR modified_at_ms >= ?3) AND modified_at_ms >= ?4 AND modified_at_ms < ?5
     GROUP BY d
    UNION ALL
    SELECT (created_at_ms - ?6) / 86400000 AS d, min(created_at_ms), 0, 0, count(*) FROM path_references
     WHERE (?3 IS NULL OR created_at_ms >= ?3) AND created_at_ms >= ?4 AND created_at_ms < ?5
     GROUP BY d
  )
  GROUP BY d
)
WHERE bucket IS NOT NULL
GROUP BY bucket
ORDER BY bucket
)sql";

// The indexed form, with the same parameters and rows: one local day at a time, only the days that
// hold a counted record (the next such day is a seek away on each kind's index of its times), each
// kind's count of a day the sum of its whole hours in the store's hourly counts and, for a day that
// does not begin on the hour, the records of the parts of hours at its ends; nothing is sorted but
// the days' keys.
const std::string& storage_stats_indexed_sql();

enum class StorageStatsForm : std::uint8_t { Indexed, Computed };

// Runs the statement on a pooled read connection: `pattern` from storage_stats_pattern, the lower
// bound in UTC milliseconds (none: every record), the offset in minutes (within ±1440).
Result<StorageStats, StorageError> query_storage_stats(Storage& storage, std::string_view pattern,
                                                       std::optional<std::int64_t> lower_bound_ms,
                                                       std::int32_t timezone_offset_minutes,
                                                       StorageStatsForm form = StorageStatsForm::Indexed);

}  // namespace tova
