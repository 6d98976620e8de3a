// Day-aligned time ranges in the process's local time zone (TZ, else /etc/localtime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/errors.h"

namespace tova::privacy {

inline constexpr std::string_view kPrivacyDateUnavailable = "privacy_date_unavailable";
inline constexpr std::string_view kPrivacyInvalidTimeRange = "privacy_invalid_time_range";

struct PrivacyDateBounds {
  std::int64_t lower = 0;  // local midnight of 1 January of year 1
  std::int64_t upper = 0;  // local midnight of 1 January of year 10000
};
// The invalid-data error "privacy_date_unavailable" when a midnight needed does not exist.
Result<PrivacyDateBounds, StorageError> privacy_date_bounds();
// The invalid-data error "privacy_invalid_time_range" when the range is refused.
Result<Unit, StorageError> validate_privacy_time_range(std::optional<std::int64_t> start_ms,
                                                       std::optional<std::int64_t> end_ms, bool undated_only,
                                                       std::int64_t lower, std::int64_t upper);

// The first millisecond of the local day holding `ms`, and of the day after; none outside the
// representable range or when no such midnight exists.
std::optional<std::int64_t> local_day_start(std::int64_t ms);
std::optional<std::int64_t> next_local_day_start(std::int64_t ms);
// Whether `ms` is the first millisecond of a local calendar day.
bool is_local_day_boundary(std::int64_t ms);
// The local calendar date of `ms` (floored to whole seconds) as "YYYY-MM-DD"; none when the date
// cannot be formed or its year does not have four digits.
std::optional<std::string> local_day_key(std::int64_t ms);

}  // namespace tova::privacy
