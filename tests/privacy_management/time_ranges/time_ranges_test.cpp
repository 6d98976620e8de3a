/*
 * Pins down how local days and day-aligned time ranges behave in zones whose clocks skip or repeat
 * midnight. The functions under test take no zone, so each test sets TZ for its own scope before
 * calling them, and instants are UTC milliseconds. The day functions turn an instant into the
 * start of its day, the start of the next day or a date key. privacy_date_bounds gives the outer
 * limits, which the range tests then hand to validate_privacy_time_range together with a start and
 * an end. Limits and range have to be computed under the same TZ, or the day boundaries would not
 * line up.
 */
#include "privacy_management/time_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace tova::privacy::time_range_tests {

using ::tova::testing::ScopedEnvVar;

constexpr std::int64_t kHour = 3600 * 1000;
// A fixed 24 hours, not a local day: 4 November below lasts 23 hours in São Paulo and 25 in
// Havana.
constexpr std::int64_t kDay = 24 * kHour;
// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kUtcYear1 = -62135596800000;
constexpr std::int64_t kUtcYear10000 = 253402300800000;

// São Paulo, 2018-11-04: at 00:00 (-03) the clocks jumped to 01:00 (-02); the day has 23 hours.
constexpr std::int64_t kSaoPauloNov4 = 1541300400000;  // 03:00Z, shown as 01:00
constexpr std::int64_t kSaoPauloNov3 = 1541214000000;
// 02:00Z, since midnight is now at -02; 3 November began at 03:00Z.
constexpr std::int64_t kSaoPauloNov5 = 1541383200000;
// Havana, 2018-11-04: at 01:00 (-04) the clocks went back to 00:00 (-05); midnight came twice.
constexpr std::int64_t kHavanaNov4First = 1541304000000;   // 04:00Z
constexpr std::int64_t kHavanaNov4Second = 1541307600000;  // 05:00Z
constexpr std::int64_t kHavanaNov5 = 1541394000000;

// Compares the bare code in the error's message, without the prefix that display() adds. A
// success, or an error of another kind, counts as no match.
bool has_code(const Result<Unit, StorageError>& r, std::string_view code) {
  if (r) return false;
  const auto* data = r.error().as<StorageError::InvalidData>();
  return data != nullptr && data->message == code;
}

struct BoundsCase {
  const char* tz;
  std::int64_t lower;
  std::int64_t upper;
};

TEST(PrivacyDateBoundsTest, LocalNewYearMidnightsOfYearOneAndTenThousand) {
  const BoundsCase cases[] = {
      {"UTC", kUtcYear1, kUtcYear10000},
      // Local mean time (-3:06:28) long before the first transition, -03 long after the last.
      {"America/Sao_Paulo", kUtcYear1 + 11188000, kUtcYear10000 + 3 * kHour},
      {"Asia/Tokyo", kUtcYear1 - 33539000, kUtcYear10000 - 9 * kHour},
      // A rule that repeats the first hour of 1 January: the earlier midnight counts.
      {"AAA3BBB2,J300/2,J1/1", 0, kUtcYear10000 + 2 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Declared inside the loop so that each row reads its bounds under its own zone.
    ScopedEnvVar tz("TZ", std::string(c.tz));
    auto bounds = privacy_date_bounds();
    ASSERT_TRUE(bounds) << bounds.error().display();
    // A lower of 0 marks a row with no exact value to compare; the boundary check below still
    // covers it.
    if (c.lower != 0) EXPECT_EQ(bounds->lower, c.lower);
    EXPECT_EQ(bounds->upper, c.upper);
    EXPECT_TRUE(is_local_day_boundary(bounds->lower));
    EXPECT_TRUE(is_local_day_boundary(bounds->upper));
  }
}

TEST(PrivacyDateBoundsTest, SkippedNewYearMidnightMakesTheBoundsUnavailable) {
  // Daylight time starts at 00:00 on 1 January: that midnight never shows on the clock.
  ScopedEnvVar tz("TZ", std::string("AAA3BBB,J1/0,J300/2"));
  auto bounds = privacy_date_bounds();
  ASSERT_FALSE(bounds);
  // The display text carries a prefix before the code, so the whole string is compared here.
  EXPECT_EQ(bounds.error().display(), "数据格式错误：privacy_date_unavailable");
  // The day still has a first millisecond: 01:00 local.
  auto start = local_day_start(kUtcYear10000 + 12 * kHour);
  ASSERT_TRUE(start);
  // 03:00Z would be 00:00 at -03, but the clock jumps to 01:00 at -02 in that instant.
  EXPECT_EQ(*start, kUtcYear10000 + 3 * kHour);
}

TEST(LocalDayTest, SkippedMidnightDayStartsAtTheFirstMillisecondOnTheClock) {
  ScopedEnvVar tz("TZ", std::string("America/Sao_Paulo"));
  EXPECT_EQ(local_day_start(kSaoPauloNov4 + 5 * kHour), kSaoPauloNov4);
  EXPECT_EQ(local_day_start(kSaoPauloNov4), kSaoPauloNov4);
  // One millisecond earlier is 23:59:59.999 on 3 November, so the answer falls back a whole day.
  EXPECT_EQ(local_day_start(kSaoPauloNov4 - 1), kSaoPauloNov3);
  EXPECT_EQ(next_local_day_start(kSaoPauloNov3 + kHour), kSaoPauloNov4);
  EXPECT_EQ(next_local_day_start(kSaoPauloNov4), kSaoPauloNov5);
  EXPECT_EQ(kSaoPauloNov5 - kSaoPauloNov4, 23 * kHour);
  EXPECT_TRUE(is_local_day_boundary(kSaoPauloNov4));
  EXPECT_FALSE(is_local_day_boundary(kSaoPauloNov4 - kHour));  // 23:00 of the day before
  EXPECT_EQ(local_day_key(kSaoPauloNov4), "2018-11-04");
  EXPECT_EQ(local_day_key(kSaoPauloNov4 - 1), "2018-11-03");
}

TEST(LocalDayTest, RepeatedMidnightDayStartsAtTheEarlierMidnight) {
  ScopedEnvVar tz("TZ", std::string("America/Havana"));
  // 06:00Z is 01:00 at -05, after both midnights; the day still starts at the first, 04:00Z.
  EXPECT_EQ(local_day_start(kHavanaNov4Second + kHour), kHavanaNov4First);
  EXPECT_EQ(next_local_day_start(kHavanaNov4First - 1), kHavanaNov4First);
  EXPECT_EQ(next_local_day_start(kHavanaNov4Second), kHavanaNov5);
  EXPECT_EQ(kHavanaNov5 - kHavanaNov4First, 25 * kHour);
  EXPECT_TRUE(is_local_day_boundary(kHavanaNov4First));
  // The second 00:00 follows 00:59:59.999 of the same date.
  EXPECT_FALSE(is_local_day_boundary(kHavanaNov4Second));
  EXPECT_EQ(local_day_key(kHavanaNov4Second), "2018-11-04");
}

TEST(LocalDayTest, DayKeysHaveFourDigitYearsAndFloorToSeconds) {
  ScopedEnvVar tz("TZ", std::string("UTC"));
  EXPECT_EQ(local_day_key(kUtcYear1), "0001-01-01");
  EXPECT_EQ(local_day_key(kUtcYear10000 - 1), "9999-12-31");
  // Truncating -1 ms toward zero would give second 0 and the date 1970-01-01; rounding down gives
  // second -1, still in 1969.
  EXPECT_EQ(local_day_key(-1), "1969-12-31");
  EXPECT_EQ(local_day_key(0), "1970-01-01");
  // The first instant of year 10000 has no four-digit key, although it serves as the upper bound
  // in UTC.
  EXPECT_EQ(local_day_key(kUtcYear10000), std::nullopt);
}

struct RangeCase {
  const char* name;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool undated_only;
  bool ok;
};

TEST(ValidatePrivacyTimeRangeTest, RefusesWhatIsNotADayAlignedRangeWithinTheBounds) {
  ScopedEnvVar tz("TZ", std::string("America/Sao_Paulo"));
  auto bounds = privacy_date_bounds();
  ASSERT_TRUE(bounds);
  const std::int64_t lower = bounds->lower;
  const std::int64_t upper = bounds->upper;
  // Most refused rows break a single rule. A day past upper is again a local midnight, so
  // alignment alone would let it through, while upper + 1 is both unaligned and out of bounds. A
  // start at upper passes because there is no end for it to be compared with.
  const RangeCase cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, true},
      {"undated alone", std::nullopt, std::nullopt, true, true},
      {"undated with a start", kSaoPauloNov3, std::nullopt, true, false},
      {"undated with an end", std::nullopt, kSaoPauloNov5, true, false},
      {"one day", kSaoPauloNov3, kSaoPauloNov4, false, true},
      {"skipped midnight's first millisecond", kSaoPauloNov4, kSaoPauloNov5, false, true},
      {"the hour before it", kSaoPauloNov4 - kHour, kSaoPauloNov5, false, false},
      {"start equal to end", kSaoPauloNov4, kSaoPauloNov4, false, false},
      {"start after end", kSaoPauloNov5, kSaoPauloNov4, false, false},
      {"noon start", kSaoPauloNov3 + 12 * kHour, std::nullopt, false, false},
      {"one millisecond late", std::nullopt, kSaoPauloNov5 + 1, false, false},
      {"end at upper", std::nullopt, upper, false, true},
      {"end past upper", std::nullopt, upper + 1, false, false},
      {"end a day past upper", std::nullopt, upper + kDay, false, false},
      {"start at lower", lower, std::nullopt, false, true},
      {"start a day before lower", lower - kDay, std::nullopt, false, false},
      {"start at upper", upper, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_privacy_time_range(c.start, c.end, c.undated_only, lower, upper);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      EXPECT_TRUE(has_code(r, kPrivacyInvalidTimeRange));
    }
  }
}

TEST(ValidatePrivacyTimeRangeTest, ExtremeBoundsFailWithoutOverflow) {
  ScopedEnvVar tz("TZ", std::string("UTC"));
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // With the limits at the extremes of the type, min and max are not outside them, so the refusal
  // has to come from the day lookup, which must not overflow.
  EXPECT_TRUE(has_code(validate_privacy_time_range(min, std::nullopt, false, min, max), kPrivacyInvalidTimeRange));
  EXPECT_TRUE(has_code(validate_privacy_time_range(std::nullopt, max, false, min, max), kPrivacyInvalidTimeRange));
  // An instant whose day cannot be worked out gives no value instead of a wrapped one.
  EXPECT_EQ(local_day_start(min), std::nullopt);
  EXPECT_EQ(next_local_day_start(max), std::nullopt);
}

}  // namespace tova::privacy::time_range_tests
