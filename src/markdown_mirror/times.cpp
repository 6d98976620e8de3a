// Local times, titles, record paths and fingerprints of mirrored records.
#include <ctime>

#include <fmt/core.h>

#include "app_services/ui_text.h"
#include "core/crypto.h"
#include "core/json.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/records.h"
#include "records/content_browser/labels.h"

namespace tova::markdown_mirror {

namespace mirror_times {

// Both bounds fit in 32 bits, so a year that passed the checks below can be narrowed to
// std::int32_t without loss.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls at the end of a
  // year, which keeps the month arithmetic regular. Day 0 becomes 719468: era 4, day of era
  // 135080, year of era 369, so y is 1969 until the last line corrects it.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: -1 gives era
  // -1 and day of era 146096, not era 0 with a negative remainder.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Continuing with day 0, doy is 306, mp is 10 and d is 1, which
  // makes January 1.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970.
  if (m <= 2) ++y;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Plain division gives -1 / 86400 = 0, which would put the second before the epoch on
  // 1970-01-01; the correction makes it day -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Four digits at least; years outside 0..9999 carry a sign so that they never read as others.
void append_year(std::string& out, std::int32_t year) {
  if (year >= 0 && year <= 9999) {
    out += fmt::format("{:04d}", year);
  } else {
    out += year < 0 ? '-' : '+';
    // Year 12024 gives "+12024" and -5 gives "-0005". Widened before the negation, since the
    // lowest 32-bit value has no positive counterpart.
    out += fmt::format("{:04d}", year < 0 ? -static_cast<std::int64_t>(year) : static_cast<std::int64_t>(year));
  }
}

void append_two(std::string& out, std::int32_t value) { out += fmt::format("{:02d}", value); }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string_view kind_text_key(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "export_kind_ocr";
    case RecordKind::Paste:
      return "export_kind_paste";
    case RecordKind::PathRef:
      return "export_kind_path";
  }
  // Reached only by a value outside the named kinds, which gets the OCR label.
  return "export_kind_ocr";
}

std::optional<std::string> first_markdown_file(const Entry& entry) {
  for (const auto& [path, digest] : entry.files) {
    // The same test as first_markdown_path in state.cpp. Keep the two in step, or issues and links
    // may name different files for one entry.
    if (path.size() > 2 && path.ends_with(".md")) return path;
  }
  return std::nullopt;
}

}  // namespace mirror_times

Result<LocalTime> mirror_local_time(std::int64_t ms) {
  using namespace mirror_times;
  LocalTime out;
  out.ms = ms;
  // Remainder first: seconds * 1000 would overflow for the earliest instants.
  const std::int64_t rest = ms % 1000;
  // Rounds down so that millis stays in 0..999: -1500 ms gives rest -500, seconds -2 and millis
  // 500.
  out.seconds = ms / 1000 - (rest < 0 ? 1 : 0);
  out.millis = static_cast<std::int32_t>(rest < 0 ? rest + 1000 : rest);
  std::int64_t utc_year = 0;
  unsigned utc_month = 0, utc_day = 0;
  civil_from_days(floor_div(out.seconds, 86400), utc_year, utc_month, utc_day);
  // The UTC year is checked before the system conversion, and the local year again after it,
  // because the zone's offset can carry an instant over either bound.
  if (utc_year < kMinYear || utc_year > kMaxYear) return err(std::string(kMirrorInvalidDate));
  const auto t = static_cast<std::time_t>(out.seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return err(std::string(kMirrorInvalidDate));
  const std::int64_t local_year = static_cast<std::int64_t>(local.tm_year) + 1900;
  if (local_year < kMinYear || local_year > kMaxYear) return err(std::string(kMirrorInvalidDate));
  // The offset in force at this instant, so summer and winter times of one zone differ here.
  out.utc_offset_s = static_cast<std::int32_t>(local.tm_gmtoff);
  out.year = static_cast<std::int32_t>(local_year);
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  return out;
}

std::string format_local_time(const LocalTime& time, std::string_view pattern) {
  using namespace mirror_times;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A '%' that ends the pattern has nothing to select and is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y':
        append_year(out, time.year);
        break;
      case 'm':
        append_two(out, time.month);
        break;
      case 'd':
        append_two(out, time.day);
        break;
      case 'H':
        append_two(out, time.hour);
        break;
      case 'M':
        append_two(out, time.minute);
        break;
      case 'S':
        append_two(out, time.second);
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown letter is kept together with its '%', so "%Q" comes out as "%Q" instead of
        // vanishing.
        out += '%';
        out += pattern[i];
        break;
    }
  }
  return out;
}

std::string format_rfc3339_local(const LocalTime& time) {
  std::string out = format_local_time(time, "%Y-%m-%dT%H:%M:%S");
  // The fraction appears only when it isn't zero, with leading zeros: 5 ms gives ".005".
  if (time.millis != 0) out += fmt::format(".{:03d}", time.millis);
  const std::int32_t offset = time.utc_offset_s;
  // The sign is written separately, so the division works on a positive number: -12600 gives
  // "-03:30".
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  // Offsets with seconds (old local mean times) keep their hours and minutes only.
  out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
  return out;
}

// The day is the local one, so instant 0 falls on 1969-12-31 in a zone five hours behind UTC, and
// a changed time zone can move a record to another day.
Result<std::string> mirror_day_of(std::int64_t ms) {
  TOVA_TRY(auto local, mirror_local_time(ms));
  return format_local_time(local, "%Y-%m-%d");
}

// Accepts only real calendar dates: "2024-02-29" passes and "2023-02-29" doesn't. Days that
// mirror_day_of writes with a signed year are longer than ten characters and are refused.
bool is_mirror_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The digits are checked before `number` runs, which subtracts '0' without testing.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && mirror_times::is_leap(year) ? 1 : 0);
  return day <= last;
}

std::string mirror_kind_label(std::string_view language, RecordKind kind) {
  return std::string(lookup_ui_text(language, mirror_times::kind_text_key(kind)));
}

Result<std::optional<std::string>> format_mirror_time_label(std::string_view language, const MirrorRecord& record) {
  // Tested before the title, so a redacted record never shows the title it may still carry.
  if (record.redacted) return std::optional<std::string>{};
  if (record.title) return std::optional<std::string>{*record.title};
  TOVA_TRY(auto local, mirror_local_time(record.record.timestamp));
  return std::optional<std::string>{mirror_kind_label(language, record.record.kind) + " " +
                                    format_local_time(local, "%Y-%m-%d %H:%M")};
}

Result<std::string> mirror_record_path(bool daily_notes, const Entry& entry, std::int64_t record_ms) {
  // A path already recorded wins, so a record stays in its file when the time zone or the daily
  // notes setting changes.
  if (auto existing = mirror_times::first_markdown_file(entry)) return std::move(*existing);
  TOVA_TRY(auto local, mirror_local_time(record_ms));
  const std::string key = hashed_record_key(entry.kind, entry.id);
  std::string out = daily_notes ? ".tovaline-records" : "notes";
  out += '/';
  out += format_local_time(local, "%Y/%m");
  out += '/';
  out += format_local_time(local, "%Y-%m-%d");
  out += '-';
  out += record_kind_name(entry.kind);
  out += '-';
  // Records of the same kind and day differ only in this part of the name. The view points into
  // `key`, which lives until the function returns.
  out += std::string_view(key).substr(0, 20);
  out += ".md";
  return out;
}

// Gives one target per related entry, in the same order; the first error drops the whole list.
Result<std::vector<std::string>> related_link_targets_in(bool daily_notes, const std::filesystem::path& state_folder,
                                                         std::unordered_map<std::string, std::string>& link_map,
                                                         const SavedEntryLoader& load_entry,
                                                         const std::vector<RelatedEntry>& related) {
  std::vector<std::string> out;
  out.reserve(related.size());
  for (const RelatedEntry& entry : related) {
    // With daily notes the link goes to the day's page, so neither the map nor a saved entry is
    // consulted.
    if (daily_notes) {
      TOVA_TRY(auto day, mirror_day_of(entry.timestamp));
      out.push_back("daily/" + day + ".md");
      continue;
    }
    const std::string key = hashed_record_key(entry.reference.kind, entry.reference.id);
    if (auto known = link_map.find(key); known != link_map.end()) {
      out.push_back(known->second);
      continue;
    }
    TOVA_TRY(auto state_file, safe_mirror_join(state_folder, key + ".json", false));
    TOVA_TRY(auto saved, load_entry(state_file));
    Entry fallback;
    fallback.kind = entry.reference.kind;
    fallback.id = entry.reference.id;
    // Without a saved entry the fallback owns no files, so the path is computed from the
    // timestamp. `false` is right here because daily notes were dealt with above.
    TOVA_TRY(auto path, mirror_record_path(false, saved ? *saved : fallback, entry.timestamp));
    // Remembered so that a later link to the same record needs no second load.
    link_map[key] = path;
    out.push_back(std::move(path));
  }
  return out;
}

Result<std::string> mirror_record_fingerprint(const PassContext& pass, const MirrorRecord& record,
                                              const std::vector<std::string>& link_targets) {
  return mirror_record_fingerprint(pass.render_text, pass.config_fingerprint, record, link_targets);
}

Result<std::string> mirror_record_fingerprint(std::string_view render_text, std::string_view config_revision,
                                              const MirrorRecord& record, const std::vector<std::string>& link_targets) {
  TOVA_TRY(auto local, mirror_local_time(record.record.timestamp));
  // Builds one JSON array and hashes it. Quoting keeps the boundaries clear, so the single link
  // "a,b" and the links "a" and "b" hash differently. Any change to the order or form of the parts
  // changes the fingerprint of every record.
  std::string bytes = "[2,";
  json::append_quoted(bytes, render_text);
  bytes += ',';
  json::append_quoted(bytes, config_revision);
  bytes += ',';
  // The same record reads differently under another UTC offset, so the offset has to change the
  // fingerprint too.
  bytes += std::to_string(local.utc_offset_s);
  bytes += ',';
  TOVA_CHECK(serialize_mirror_record(record, bytes));
  bytes += ",[";
  for (std::size_t i = 0; i < link_targets.size(); ++i) {
    if (i > 0) bytes += ',';
    json::append_quoted(bytes, link_targets[i]);
  }
  bytes += "]]";
  return sha256_hex_of(bytes);
}

void register_mirrored_record(PassContext& pass, const std::string& key, const Entry& entry, std::int64_t record_ms,
                              std::string fingerprint) {
  // Without a ".md" file a link already mapped for this key stays as it was, while the entry below
  // is replaced in any case.
  if (auto path = mirror_times::first_markdown_file(entry)) pass.link_map[key] = std::move(*path);
  pass.entry_map.insert_or_assign(key, MappedEntry{entry, record_ms, std::move(fingerprint)});
}

void register_mirrored_record(PassContext& pass, const std::string& key, Entry&& entry, std::int64_t record_ms,
                              std::string fingerprint) {
  // The path has to be taken before the next line moves the entry into the map.
  if (auto path = mirror_times::first_markdown_file(entry)) pass.link_map[key] = std::move(*path);
  pass.entry_map.insert_or_assign(key, MappedEntry{std::move(entry), record_ms, std::move(fingerprint)});
}

}  // namespace tova::markdown_mirror
