#include "privacy_management/time_ranges.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

namespace tova::privacy {

namespace {

struct CivilDate {
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  bool operator==(const CivilDate&) const = default;
  auto operator<=>(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t ranges_days_from_civil(CivilDate date) {
  std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = date.month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate ranges_civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct LocalTime {
  CivilDate date;
  int seconds_of_day = 0;
};

// The local wall time of a whole second. The C library is asked afresh each time (tzset) so that
// a changed TZ takes effect; glibc reads TZ, else /etc/localtime, and knows every rule of the zone
// file, including its rule for years past the last listed transition.
std::optional<LocalTime> ranges_local_time(std::int64_t seconds) {
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
    return std::nullopt;
  const time_t t = static_cast<time_t>(seconds);
  tzset();
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  LocalTime out;
  out.date = CivilDate{static_cast<std::int64_t>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday};
  out.seconds_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return out;
}

std::optional<CivilDate> ranges_local_date_of_ms(std::int64_t ms) {
  auto local = ranges_local_time(floor_div(ms, 1000));
  if (!local) return std::nullopt;
  return local->date;
}

// Local offsets stay well inside a day and a quarter; this margin brackets every local midnight.
constexpr std::int64_t kSearchMarginSeconds = 30 * 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

// The first second whose local date is `date` or later. The local date only moves forward across
// a zone's transitions, so bisection over the bracket finds the first second of the day: the
// moment the clock reaches the day when its midnight is skipped, the earlier midnight when it
// repeats. mktime is not used: for a skipped or repeated wall time its answer depends on its guess
// of the daylight-saving flag.
std::optional<std::int64_t> ranges_first_second_of(CivilDate date) {
  const std::int64_t utc_midnight = ranges_days_from_civil(date) * kSecondsPerDay;
  std::int64_t lo = utc_midnight - kSearchMarginSeconds;  // local date before `date`
  std::int64_t hi = utc_midnight + kSearchMarginSeconds;  // local date `date` or after
  auto lo_local = ranges_local_time(lo);
  auto hi_local = ranges_local_time(hi);
  if (!lo_local || !hi_local || !(lo_local->date < date) || hi_local->date < date) return std::nullopt;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    auto local = ranges_local_time(mid);
    if (!local) return std::nullopt;
    if (local->date < date) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

std::optional<std::int64_t> seconds_to_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  return seconds * 1000;
}

// Local midnight at the start of 1 January of `year`; none when that midnight does not exist.
std::optional<std::int64_t> ranges_new_year_midnight_ms(std::int64_t year) {
  const CivilDate date{year, 1, 1};
  auto first = ranges_first_second_of(date);
  if (!first) return std::nullopt;
  auto local = ranges_local_time(*first);
  if (!local || local->date != date || local->seconds_of_day != 0) return std::nullopt;
  return seconds_to_ms(*first);
}

StorageError unavailable() { return coded_storage_error(kPrivacyDateUnavailable); }
StorageError invalid_range() { return coded_storage_error(kPrivacyInvalidTimeRange); }

}  // namespace

Result<PrivacyDateBounds, StorageError> privacy_date_bounds() {
  auto lower = ranges_new_year_midnight_ms(1);
  auto upper = ranges_new_year_midnight_ms(10000);
  if (!lower || !upper) return err(unavailable());
  return PrivacyDateBounds{*lower, *upper};
}

Result<Unit, StorageError> validate_privacy_time_range(std::optional<std::int64_t> start_ms,
                                                       std::optional<std::int64_t> end_ms, bool undated_only,
                                                       std::int64_t lower, std::int64_t upper) {
  if (undated_only && (start_ms || end_ms)) return err(invalid_range());
  if (start_ms && end_ms && *start_ms >= *end_ms) return err(invalid_range());
  for (const auto& bound : {start_ms, end_ms}) {
    if (!bound) continue;
    if (*bound < lower || *bound > upper) return err(invalid_range());
    if (!is_local_day_boundary(*bound)) return err(invalid_range());
  }
  return Unit{};
}

std::optional<std::int64_t> local_day_start(std::int64_t ms) {
  auto date = ranges_local_date_of_ms(ms);
  if (!date) return std::nullopt;
  auto first = ranges_first_second_of(*date);
  if (!first) return std::nullopt;
  return seconds_to_ms(*first);
}

std::optional<std::int64_t> next_local_day_start(std::int64_t ms) {
  auto date = ranges_local_date_of_ms(ms);
  if (!date) return std::nullopt;
  auto first = ranges_first_second_of(ranges_civil_from_days(ranges_days_from_civil(*date) + 1));
  if (!first) return std::nullopt;
  return seconds_to_ms(*first);
}

bool is_local_day_boundary(std::int64_t ms) {
  if (ms == std::numeric_limits<std::int64_t>::min()) return false;
  auto date = ranges_local_date_of_ms(ms);
  auto before = ranges_local_date_of_ms(ms - 1);
  return date && before && *date != *before;
}

std::optional<std::string> local_day_key(std::int64_t ms) {
  auto date = ranges_local_date_of_ms(ms);
  if (!date || date->year < 0 || date->year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
}

}  // namespace tova::privacy
