// Storage statistics: argument checks and their order, the buckets against formatting every
// stored row's local time, the counting rules and the period bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "records/archive/commands.h"
#include "records/archive/storage_stats.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

// Formats each counted row on its own; the grouped statement must give the same buckets.
constexpr std::string_view kPerRowSql = R"sql(
SELECT bucket, sum(kind = 0), sum(kind = 1), sum(kind = 2) FROM (
  SELECT strftime(?1, (created_at_ms - (?2 * 60000)) / 1000.0, 'unixepoch') AS bucket, 0 AS kind FROM ocr_records
   WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text') AND (?3 IS NULL OR created_at_ms >= ?3)
  UNION ALL
  SELECT strftime(?1, (modified_at_ms - (?2 * 60000)) / 1000.0, 'unixepoch'), 1 FROM paste_items
   WHERE ?3 IS NULL OR modified_at_ms >= ?3
  UNION ALL
  SELECT strftime(?1, (created_at_ms - (?2 * 60000)) / 1000.0, 'unixepoch'), 2 FROM path_references
   WHERE ?3 IS NULL OR created_at_ms >= ?3
) WHERE bucket IS NOT NULL GROUP BY bucket ORDER BY bucket)sql";

std::string rows_text(const std::vector<StorageStatsBucket>& buckets) {
  std::string out;
  for (const auto& b : buckets)
    out += b.key + " " + std::to_string(b.ocr) + "/" + std::to_string(b.paste) + "/" + std::to_string(b.path_ref) + "\n";
  return out;
}

std::string per_row_text(SeedStore& store, std::string_view pattern, std::int32_t offset,
                         std::optional<std::int64_t> bound) {
  auto conn = lock_read_connection(store.storage());
  EXPECT_TRUE(conn);
  auto stmt = (*conn)->prepare(kPerRowSql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  EXPECT_TRUE(stmt->bind(1, pattern));
  EXPECT_TRUE(stmt->bind(2, static_cast<std::int64_t>(offset)));
  EXPECT_TRUE(stmt->bind(3, bound));
  std::string out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().display();
    if (!row || !*row) break;
    out += stmt->column_text(0) + " " + std::to_string(stmt->column_int64(1)) + "/" +
           std::to_string(stmt->column_int64(2)) + "/" + std::to_string(stmt->column_int64(3)) + "\n";
  }
  return out;
}

class StorageStatsTest : public RecordCommandTest<> {
 protected:
  void image(std::int64_t created, std::string result = "text", std::optional<std::string> status = std::nullopt,
             std::optional<std::int64_t> deleted = std::nullopt) {
    const auto pk = store_.add_image({.id = "i" + std::to_string(++n_), .result = std::move(result),
                                      .archived_month = n_ % 3 == 0 ? std::optional<std::string>("2020-01")
                                                                    : std::nullopt,
                                      .deleted_at_ms = deleted});
    store_.exec("UPDATE ocr_records SET created_at_ms = ?1, ocr_status = ?2 WHERE record_pk = ?3",
                {db::SqlValue(created), status ? db::SqlValue(*status) : db::SqlValue(nullptr), db::SqlValue(pk)});
  }
  void paste(std::int64_t modified) {
    store_.add_paste({.id = "p" + std::to_string(++n_), .text = "x", .modified_at_ms = modified});
  }
  void path_ref(std::int64_t created) { store_.add_path_ref({.id = "r" + std::to_string(++n_), .created_at_ms = created}); }

  void expect_matches_per_row(std::optional<std::int64_t> bound) {
    for (const char* granularity : {"day", "week", "month"}) {
      const auto pattern = *storage_stats_pattern(granularity);
      for (std::int32_t offset : {-1440, -1439, -480, -345, -1, 0, 1, 300, 330, 1439, 1440}) {
        const std::string expected = per_row_text(store_, pattern, offset, bound);
        for (const StorageStatsForm form : {StorageStatsForm::Indexed, StorageStatsForm::Computed}) {
          SCOPED_TRACE(std::string(granularity) + " " + std::to_string(offset) +
                       (form == StorageStatsForm::Indexed ? " indexed" : " computed"));
          auto stats = query_storage_stats(store_.storage(), pattern, bound, offset, form);
          ASSERT_TRUE(stats) << stats.error().display();
          ASSERT_EQ(rows_text(stats->buckets), expected);
          std::uint64_t ocr = 0, paste = 0, path_ref = 0;
          for (const auto& b : stats->buckets) ocr += b.ocr, paste += b.paste, path_ref += b.path_ref;
          EXPECT_EQ(stats->totals.ocr, ocr);
          EXPECT_EQ(stats->totals.paste, paste);
          EXPECT_EQ(stats->totals.path_ref, path_ref);
        }
      }
    }
  }

  SeedStore store_;
  int n_ = 0;
};

// SQLite formats local times from Julian day 0 (noon, 24 Nov 4714 BC) up to the end of 9999;
// in Unix milliseconds of local time:
constexpr std::int64_t kFirstFormattable = -210866760000000;
constexpr std::int64_t kEndFormattable = 253402300800000;
constexpr std::int64_t kStatsI64Max = INT64_MAX;
constexpr std::int64_t kI64Min = INT64_MIN;

TEST_F(StorageStatsTest, BucketsEqualFormattingEveryRow) {
  // The process zone plays no part: the buckets follow the offset alone.
  const char* old_tz = std::getenv("TZ");
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "America/St_Johns", 1);
  tzset();

  std::vector<std::int64_t> times = {0, -1, 1, 86399999, 86400000, 1735516800000 /* Mon 30 Dec 2024 */,
                                     1704067199999, 1704067200000, 1609459200000 /* Fri 1 Jan 2021 */,
                                     kStatsI64Max, kI64Min, kStatsI64Max - 1, kI64Min + 1};
  // Around both ends of the formattable range, for every offset's shift.
  for (std::int64_t shift : {-1440LL * 60000, -1439LL * 60000, 0LL, 1440LL * 60000, 300LL * 60000}) {
    for (std::int64_t d : {-86400001LL, -43200001LL, -43200000LL, -1LL, 0LL, 1LL, 43199999LL, 86400000LL}) {
      times.push_back(kFirstFormattable + shift + d);
      times.push_back(kEndFormattable + shift + d);
    }
  }
  std::mt19937_64 rng(25);
  std::uniform_int_distribution<std::int64_t> wide(kFirstFormattable - 86400000LL * 400,
                                                   kEndFormattable + 86400000LL * 400);
  std::uniform_int_distribution<std::int64_t> recent(1500000000000, 1800000000000);
  for (int i = 0; i < 150; ++i) times.push_back(wide(rng));
  for (int i = 0; i < 150; ++i) times.push_back(recent(rng));
  for (std::size_t i = 0; i < times.size(); ++i) {
    switch (i % 3) {
      case 0: image(times[i]); break;
      case 1: paste(times[i]); break;
      default: path_ref(times[i]); break;
    }
  }
  expect_matches_per_row(std::nullopt);
  expect_matches_per_row(1700000000000);
  expect_matches_per_row(kI64Min);

  if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Local days and their edges, a summer-time change among them (the offset of the call holds for
// every record), many records on one millisecond, the counted and the left-out image records, the
// archive, records written after the first count, and bounds on a local midnight and inside a day.
TEST_F(StorageStatsTest, DaysAroundLocalMidnightsAndAClockChange) {
  constexpr std::int64_t kChange = 1711846800000;  // 2024-03-31 01:00 UTC: Europe moves to summer time
  constexpr std::int64_t kHour = 3600000;
  std::vector<std::int64_t> times;
  for (std::int64_t h = -50; h <= 50; ++h) times.push_back(kChange + h * kHour);
  for (const std::int64_t offset : {-60LL, -120LL, -480LL, 300LL, 0LL}) {
    // The local midnights of the two days around the change, and a millisecond either side.
    for (const std::int64_t day : {1711756800000LL, 1711843200000LL, 1711929600000LL}) {
      const std::int64_t midnight = day + offset * 60000;
      for (const std::int64_t d : {-1LL, 0LL, 1LL}) times.push_back(midnight + d);
    }
  }
  for (int i = 0; i < 7; ++i) times.push_back(kChange);
  for (std::size_t i = 0; i < times.size(); ++i) {
    switch (i % 4) {
      case 0: image(times[i]); break;
      case 1: paste(times[i]); break;
      case 2: path_ref(times[i]); break;
      default:
        image(times[i], "", i % 8 == 3 ? std::optional<std::string>("no_text") : std::nullopt,
              i % 12 == 7 ? std::optional<std::int64_t>(1) : std::nullopt);
        break;
    }
  }
  expect_matches_per_row(std::nullopt);
  expect_matches_per_row(1711843200000 - 120 * 60000);  // a local midnight two hours east
  expect_matches_per_row(kChange + 1);

  // Writes after the first count: a record's time moved, one soft-deleted, text recognised.
  store_.exec("UPDATE paste_items SET modified_at_ms = modified_at_ms + 3600000 WHERE id IN ('p2', 'p6')");
  store_.exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = 'i1'");
  store_.exec("UPDATE ocr_records SET result = 'read' WHERE result = '' AND ocr_status IS NULL AND id IN "
              "(SELECT id FROM ocr_records WHERE result = '' LIMIT 3)");
  expect_matches_per_row(std::nullopt);
}

TEST_F(StorageStatsTest, CountingRulesAndKeys) {
  const std::int64_t t = 1735516800000 - 30 * 60000;  // 2024-12-29 23:30 UTC
  image(t);                                   // counted
  image(t, "", "no_text");                    // counted: marked as holding no text
  image(t, "", std::nullopt);                 // left out: empty, no status
  image(t, "", "done");                       // left out
  image(t, "text", std::nullopt, 5);          // left out: soft-deleted
  paste(t);
  path_ref(t);
  path_ref(kEndFormattable);                  // cannot be formatted: no bucket
  const auto stats = query_storage_stats(store_.storage(), "%Y-%m-%d", std::nullopt, -480);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(json::to_compact(json::encode(*stats)),
            R"({"buckets":[{"key":"2024-12-30","ocr":2,"paste":1,"pathRef":1}],"totals":{"ocr":2,"paste":1,"pathRef":1}})");
  const auto weeks = query_storage_stats(store_.storage(), "%G-W%V", std::nullopt, 0);
  ASSERT_TRUE(weeks);
  EXPECT_EQ(rows_text(weeks->buckets), "2024-W52 2/1/1\n");
  const auto next_week = query_storage_stats(store_.storage(), "%G-W%V", std::nullopt, -480);
  EXPECT_EQ(rows_text(next_week->buckets), "2025-W01 2/1/1\n");
  const auto west = query_storage_stats(store_.storage(), "%Y-%m", std::nullopt, 300);
  // Five hours west, the last formattable UTC instant is still in 9999 locally.
  EXPECT_EQ(rows_text(west->buckets), "2024-12 2/1/1\n9999-12 0/0/1\n");
  // The bound is compared with the stored time itself.
  EXPECT_EQ(rows_text(query_storage_stats(store_.storage(), "%Y-%m", t, 0)->buckets), "2024-12 2/1/1\n");
  EXPECT_TRUE(query_storage_stats(store_.storage(), "%Y-%m", t + 1, 0)->buckets.empty());
}

TEST_F(StorageStatsTest, CommandArgumentsAndPeriod) {
  const std::int64_t now = 1735516800000;
  fix_clock(now);
  paste(now - 86400000);      // exactly one day back: inside rangeDays 1
  paste(now - 86400001);
  path_ref(1000);
  start_dispatcher(store_, register_archive_overview_commands);

  EXPECT_EQ(ok("get_storage_stats", R"({"granularity":"month","rangeDays":1,"timezoneOffsetMinutes":0})"),
            R"({"buckets":[{"key":"2024-12","ocr":0,"paste":1,"pathRef":0}],"totals":{"ocr":0,"paste":1,"pathRef":0}})");
  EXPECT_EQ(ok("get_storage_stats", R"({"granularity":"month","rangeDays":0,"timezoneOffsetMinutes":0})"),
            R"({"buckets":[{"key":"1970-01","ocr":0,"paste":0,"pathRef":1},{"key":"2024-12","ocr":0,"paste":2,"pathRef":0}],"totals":{"ocr":0,"paste":2,"pathRef":1}})");
  EXPECT_EQ(ok("get_storage_stats", R"({"granularity":"day","rangeDays":4294967295,"timezoneOffsetMinutes":-1440})")
                .substr(0, 12),
            R"({"buckets":[)");
  ok("get_storage_stats", R"({"granularity":"day","rangeDays":0,"timezoneOffsetMinutes":1440})");

  struct Case {
    const char* args;
    const char* text;  // empty: any argument-decoding refusal
  };
  for (const Case& c : std::vector<Case>{
           {R"({"granularity":"Day","rangeDays":0,"timezoneOffsetMinutes":0})", "不支持的统计粒度：Day（应为 day/week/month）"},
           {R"({"granularity":" day","rangeDays":0,"timezoneOffsetMinutes":0})", "不支持的统计粒度： day（应为 day/week/month）"},
           // Both wrong: the granularity is reported.
           {R"({"granularity":"year","rangeDays":0,"timezoneOffsetMinutes":1441})", "不支持的统计粒度：year（应为 day/week/month）"},
           {R"({"granularity":"day","rangeDays":0,"timezoneOffsetMinutes":1441})", "timezoneOffsetMinutes 超出有效范围"},
           {R"({"granularity":"day","rangeDays":0,"timezoneOffsetMinutes":-1441})", "timezoneOffsetMinutes 超出有效范围"},
           {R"({"rangeDays":0,"timezoneOffsetMinutes":0})", "command get_storage_stats missing required key granularity"},
           {R"({"granularity":"day","rangeDays":-1,"timezoneOffsetMinutes":0})", ""},
           {R"({"granularity":"day","rangeDays":1.5,"timezoneOffsetMinutes":0})", ""},
           {R"({"granularity":"day","rangeDays":0,"timezoneOffsetMinutes":0.0})", ""},
           {R"({"granularity":"day","rangeDays":4294967296,"timezoneOffsetMinutes":0})", ""},
       }) {
    const std::string text = fails("get_storage_stats", c.args);
    if (*c.text) EXPECT_NE(text.find(c.text), std::string::npos) << c.args << " -> " << text;
    else EXPECT_EQ(text.rfind("invalid args `", 0), 0u) << c.args << " -> " << text;
  }
}

}  // namespace
}  // namespace tova::testing
