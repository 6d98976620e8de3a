#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "privacy_management/reading/reading.h"
#include "privacy_management/time_ranges.h"
#include "reading_store.h"
#include "support/scoped_env.h"

namespace tova::privacy::private_record_tests {

using ::tova::testing::ScopedEnvVar;
using reading_testing::ReadingStore;
using reading_testing::settled_state;
using reading_testing::unknown_with_raw_state;
using reading_testing::unknown_with_state;

constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kMar7 = 1709769600000;  // 2024-03-07T00:00:00Z
// São Paulo, 2018-11-04 began at 01:00 (-03 → -02) and lasted 23 hours.
constexpr std::int64_t kSaoPauloNov4 = 1541300400000;
constexpr std::int64_t kSaoPauloNov5 = 1541383200000;

std::string compact(const ReadResult& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? json::to_compact(*r) : std::string();
}

std::vector<std::string> listed_ids(const json::Value& page) {
  std::vector<std::string> ids;
  for (const auto& entry : page.get("records")->as_array())
    ids.push_back(entry.get("kind")->as_string() + "/" + entry.get("id")->as_string());
  return ids;
}

class PrivateRecordsTest : public ::testing::Test {
 protected:
  ReadResult page(std::uint64_t offset, std::uint32_t limit, std::optional<std::int64_t> start = std::nullopt,
                  std::optional<std::int64_t> end = std::nullopt, bool undated = false) {
    return load_private_records_page(store_.state(), PrivateRecordsQuery{offset, limit, start, end, undated});
  }
  void paste(const std::string& id, const std::string& unknown) { store_.tag("paste", store_.add_paste(id, unknown)); }
  void ocr(const std::string& id, const std::string& unknown) { store_.tag("ocr", store_.add_ocr(id, unknown)); }
  void path(const std::string& id, const std::string& unknown) {
    store_.tag("path_ref", store_.add_path_ref(id, unknown));
  }

  ScopedEnvVar tz_{"TZ", std::string("UTC")};
  ReadingStore store_;
};

TEST_F(PrivateRecordsTest, PageListsSettledRecordsNewestFirstThenUndatedByKindAndId) {
  paste("p-old", unknown_with_state(settled_state(kMar7)));
  path("r-new", unknown_with_state(settled_state(kMar7 + kDay)));
  ocr("o-new", unknown_with_state(settled_state(kMar7 + kDay)));
  paste("p-new", unknown_with_state(settled_state(kMar7 + kDay)));
  paste("p-bare", "{}");
  ocr("o-real", unknown_with_raw_state(R"({"marked_at_ms":1.5e12,"automatic":true,"reason":"rules"})"));
  paste("p-ancient", unknown_with_raw_state(R"({"marked_at_ms":-99999999999999999})"));
  // Not listed: waiting for review, soft-deleted, not private.
  paste("p-pending", unknown_with_raw_state(R"({"automatic":true,"reason":"model_error","marked_at_ms":1})"));
  store_.tag("ocr", store_.add_ocr("o-deleted", unknown_with_state(settled_state(kMar7)), "t", std::nullopt, 9));
  store_.add_paste("p-public", unknown_with_state(settled_state(kMar7)));
  // Set aside by hand after a failed check: listed with its reason.
  paste("p-kept", unknown_with_state(settled_state(kMar7 - kDay, false, "model_error")));

  auto all = page(0, 100);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->get("total")->as_uint(), 8u);
  EXPECT_EQ(listed_ids(*all), (std::vector<std::string>{"ocr/o-new", "paste/p-new", "path_ref/r-new", "paste/p-old",
                                                        "paste/p-kept", "ocr/o-real", "paste/p-ancient",
                                                        "paste/p-bare"}));
  const auto& records = all->get("records")->as_array();
  EXPECT_EQ(json::to_compact(records[4]),
            fmt::format(R"({{"kind":"paste","id":"p-kept","marked_at_ms":{},"reason":"model_error",)"
                        R"("categories":[],"preview":null}})",
                        kMar7 - kDay));
  EXPECT_EQ(json::to_compact(records[7]),
            R"({"kind":"paste","id":"p-bare","marked_at_ms":null,"reason":"manual","categories":[],"preview":null})");

  // Limits clamp, offsets page on with the same total.
  auto one = page(0, 0);
  EXPECT_EQ(listed_ids(*one), std::vector<std::string>{"ocr/o-new"});
  auto rest = page(6, 5000);
  EXPECT_EQ(listed_ids(*rest), (std::vector<std::string>{"paste/p-ancient", "paste/p-bare"}));
  EXPECT_EQ(compact(page(8, 10)), R"({"total":8,"records":[]})");
}

TEST_F(PrivateRecordsTest, EntriesCarryCategoriesAndMatchesOfTheState) {
  Metadata state = settled_state(kMar7);
  state.categories = {"private_email"};
  state.matches = PrivacyMatchDetails{};
  state.matches->rules.push_back(PrivacyRuleMatch{"builtin:private_email", "E-mail"});
  paste("mail", unknown_with_state(state));
  auto r = page(0, 10);
  ASSERT_TRUE(r) << r.error();
  const auto& entry = r->get("records")->as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "marked_at_ms", "reason", "categories", "matches", "preview"}));
  EXPECT_EQ(json::to_compact(*entry.get("categories")), R"(["private_email"])");
  EXPECT_EQ(json::to_compact(*entry.get("matches")->get("rules")),
            R"([{"id":"builtin:private_email","name":"E-mail"}])");
}

TEST_F(PrivateRecordsTest, RangesFilterByDateAndBadRequestsAreRefusedInOrder) {
  paste("a", unknown_with_state(settled_state(kMar7 + 5 * kHour)));
  paste("b", unknown_with_state(settled_state(kMar7 + kDay)));
  paste("u", "{}");
  EXPECT_EQ(listed_ids(*page(0, 10, kMar7, kMar7 + kDay)), std::vector<std::string>{"paste/a"});
  EXPECT_EQ(listed_ids(*page(0, 10, kMar7 + kDay)), std::vector<std::string>{"paste/b"});
  EXPECT_EQ(listed_ids(*page(0, 10, std::nullopt, std::nullopt, true)), std::vector<std::string>{"paste/u"});
  EXPECT_EQ(page(0, 10, kMar7, kMar7 + kDay)->get("total")->as_uint(), 1u);

  const std::string range = "数据格式错误：privacy_invalid_time_range";
  const std::uint64_t too_far = std::uint64_t{1} << 63;
  EXPECT_EQ(page(too_far, 10, kMar7 + 1).error(), "数据格式错误：privacy_invalid_offset");
  EXPECT_TRUE(page(too_far - 1, 10));
  EXPECT_EQ(page(0, 10, kMar7, std::nullopt, true).error(), range);
  EXPECT_EQ(page(0, 10, std::nullopt, kMar7, true).error(), range);
  EXPECT_EQ(page(0, 10, kMar7, kMar7).error(), range);
  EXPECT_EQ(page(0, 10, kMar7 + 12 * kHour).error(), range);
  auto bounds = privacy_date_bounds();
  ASSERT_TRUE(bounds);
  EXPECT_TRUE(page(0, 10, std::nullopt, bounds->upper));
}

TEST_F(PrivateRecordsTest, SkippedMidnightDayIsSelectedByItsFirstMillisecond) {
  ScopedEnvVar tz("TZ", std::string("America/Sao_Paulo"));
  paste("first", unknown_with_state(settled_state(kSaoPauloNov4)));
  paste("last", unknown_with_state(settled_state(kSaoPauloNov5 - 1)));
  paste("before", unknown_with_state(settled_state(kSaoPauloNov4 - 1)));
  auto day = page(0, 10, kSaoPauloNov4, kSaoPauloNov5);
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(listed_ids(*day), (std::vector<std::string>{"paste/last", "paste/first"}));
  EXPECT_EQ(page(0, 10, kSaoPauloNov4 - kHour).error(), "数据格式错误：privacy_invalid_time_range");
}

TEST_F(PrivateRecordsTest, TimelineCountsSettledRecordsPerLocalDayAndKind) {
  EXPECT_EQ(compact(load_privacy_timeline(store_.state())), R"({"buckets":[],"undated_count":0})");
  ocr("o", unknown_with_state(settled_state(kMar7 + kHour)));
  path("r", unknown_with_state(settled_state(kMar7 + 2 * kHour)));
  paste("late", unknown_with_state(settled_state(kMar7 - 1)));
  paste("midnight", unknown_with_state(settled_state(kMar7)));
  paste("bare", "{}");
  paste("real", unknown_with_raw_state(R"({"marked_at_ms":1709769600000.5})"));
  paste("pending", unknown_with_raw_state(R"({"automatic":true,"reason":"too_large","marked_at_ms":1709769600000})"));
  store_.tag("ocr", store_.add_ocr("deleted", unknown_with_state(settled_state(kMar7)), "t", std::nullopt, 3));
  EXPECT_EQ(compact(load_privacy_timeline(store_.state())),
            R"({"buckets":[{"key":"2024-03-06","ocr":0,"paste":1,"pathRef":0},)"
            R"({"key":"2024-03-07","ocr":1,"paste":1,"pathRef":1}],"undated_count":2})");
}

TEST_F(PrivateRecordsTest, TimelineKeepsDaysOfTwentyThreeAndTwentyFiveHoursWhole) {
  {
    ScopedEnvVar tz("TZ", std::string("America/Sao_Paulo"));
    paste("first", unknown_with_state(settled_state(kSaoPauloNov4)));
    paste("last", unknown_with_state(settled_state(kSaoPauloNov5 - 1)));
    paste("next", unknown_with_state(settled_state(kSaoPauloNov5)));
    EXPECT_EQ(compact(load_privacy_timeline(store_.state())),
              R"({"buckets":[{"key":"2018-11-04","ocr":0,"paste":2,"pathRef":0},)"
              R"({"key":"2018-11-05","ocr":0,"paste":1,"pathRef":0}],"undated_count":0})");
  }
  {
    // Havana, 2018-11-04: from 04:00Z to 05:00Z of the next day, midnight repeated.
    ScopedEnvVar tz("TZ", std::string("America/Havana"));
    paste("h-first", unknown_with_state(settled_state(1541304000000)));
    paste("h-last", unknown_with_state(settled_state(1541393999999)));
    // São Paulo's first record is still 3 November here; the other two and both of Havana's
    // fall into the one long day.
    EXPECT_EQ(compact(load_privacy_timeline(store_.state())),
              R"({"buckets":[{"key":"2018-11-03","ocr":0,"paste":1,"pathRef":0},)"
              R"({"key":"2018-11-04","ocr":0,"paste":4,"pathRef":0}],"undated_count":0})");
  }
  {
    ScopedEnvVar tz("TZ", std::string("AAA3BBB,J1/0,J300/2"));
    EXPECT_EQ(load_privacy_timeline(store_.state()).error(), "数据格式错误：privacy_date_unavailable");
    EXPECT_EQ(page(0, 10).error(), "数据格式错误：privacy_date_unavailable");
  }
}

TEST_F(PrivateRecordsTest, OverviewCountsTodaySettledAutomaticPendingAndModelErrors) {
  const std::int64_t now = kMar7 + 10 * kHour;
  EXPECT_EQ(compact(load_privacy_overview(store_.state(), now)),
            R"({"today_count":0,"total_count":0,"automatic_count":0,"pending_count":0,"model_error_count":0})");
  paste("today-auto", unknown_with_state(settled_state(kMar7)));
  paste("today-hand", unknown_with_state(settled_state(kMar7 + kDay - 1, false, "manual")));
  paste("yesterday", unknown_with_state(settled_state(kMar7 - 1)));
  paste("tomorrow", unknown_with_state(settled_state(kMar7 + kDay)));
  paste("real-today", unknown_with_raw_state(R"({"marked_at_ms":1709769600000.5})"));
  paste("bare", "{}");
  paste("failed", unknown_with_raw_state(R"({"automatic":true,"reason":"model_error","marked_at_ms":1709769600000})"));
  paste("waiting", unknown_with_raw_state(R"({"automatic":true,"reason":"model_pending"})"));
  store_.tag("ocr", store_.add_ocr("deleted", unknown_with_state(settled_state(kMar7)), "t", std::nullopt, 3));
  EXPECT_EQ(compact(load_privacy_overview(store_.state(), now)),
            R"({"today_count":3,"total_count":6,"automatic_count":3,"pending_count":2,"model_error_count":1})");
}

TEST_F(PrivateRecordsTest, OverviewTodayStartsAtTheFirstMillisecondWhenMidnightIsSkipped) {
  ScopedEnvVar tz("TZ", std::string("America/Sao_Paulo"));
  paste("first", unknown_with_state(settled_state(kSaoPauloNov4)));
  paste("before", unknown_with_state(settled_state(kSaoPauloNov4 - 1)));
  paste("last", unknown_with_state(settled_state(kSaoPauloNov5 - 1)));
  auto r = load_privacy_overview(store_.state(), kSaoPauloNov4 + 11 * kHour);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get("today_count")->as_uint(), 2u);
  EXPECT_EQ(r->get("total_count")->as_uint(), 3u);
}

}  // namespace tova::privacy::private_record_tests
