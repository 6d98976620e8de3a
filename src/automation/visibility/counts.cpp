#include "automation/visibility/counts.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "automation/config/model.h"
#include "automation/visibility/privacy_hook.h"
#include "automation/visibility/record_filter.h"
#include "automation/visibility/reference_folder.h"
#include "core/json_record.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/db.h"
#include "storage/record_marks.h"
#include "storage/store.h"

namespace tova::automation {

const json::Record<AiDayCount>& describe(json::Tag<AiDayCount>) {
  static const auto& r = json::describe_record<AiDayCount>("AiDayCount", [](auto& r) {
    r.field("date", &AiDayCount::date).required();
    r.field("count", &AiDayCount::count).required();
  });
  return r;
}

const json::Record<AiTimeline>& describe(json::Tag<AiTimeline>) {
  static const auto& r = json::describe_record<AiTimeline>("AiTimeline", [](auto& r) {
    r.field("images", &AiTimeline::images).required();
    r.field("paste", &AiTimeline::paste).required();
    r.field("references", &AiTimeline::references).required();
  });
  return r;
}

const json::Record<AiFolderCount>& describe(json::Tag<AiFolderCount>) {
  static const auto& r = json::describe_record<AiFolderCount>("AiFolderCount", [](auto& r) {
    r.field("path", &AiFolderCount::path).required();
    r.field("count", &AiFolderCount::count).required();
    r.field("members", &AiFolderCount::members).omit_empty();
  });
  return r;
}

const json::Record<AiRecordCounts>& describe(json::Tag<AiRecordCounts>) {
  static const auto& r = json::describe_record<AiRecordCounts>("AiRecordCounts", [](auto& r) {
    r.field("images", &AiRecordCounts::images).required();
    r.field("paste", &AiRecordCounts::paste).required();
    r.field("references", &AiRecordCounts::references).required();
    r.field("timeline", &AiRecordCounts::timeline).required();
    r.field("referenceFolders", &AiRecordCounts::reference_folders).required();
  });
  return r;
}

json::Value serialize_ai_record_counts(const AiRecordCounts& counts) { return json::encode(counts); }

namespace {

using Days = std::vector<std::string>;

// The local calendar day of the kind's time column, as SQLite's date() writes it.
std::string local_day_sql(RecordKind kind) {
  return "date(r." + std::string(record_kind_time_column(kind)) + " / 1000.0, 'unixepoch', 'localtime')";
}

std::string from_table(RecordKind kind) { return " FROM " + std::string(record_kind_table(kind)) + " r WHERE "; }

// The days of the private records that AI would see redacted (one per record, repeats kept): only
// in "redact" mode, for images and paste with both their workspace and text grants on, and only
// records for which a current redaction exists.
Result<Days, StorageError> private_record_dates(const db::Connection& conn, const Config& settings, RecordKind kind) {
  Days days;
  const Permissions& grants = settings.permissions;
  if (settings.record_filter.private_records != PrivateRecordsMode::Redact) return days;
  const bool shown = kind == RecordKind::Ocr     ? grants.images && grants.read_text.images
                     : kind == RecordKind::Paste ? grants.paste && grants.read_text.paste
                                                 : false;
  if (!shown) return days;

  RecordFilterSql scope = ai_scope_predicate(settings, kind, /*exclude_private=*/false);
  const std::optional<std::string> is_private =
      system_tag_filter_sql(kind, "r", {"system:private"}, scope.params);
  const std::string sql =
      "SELECT r.id, " + local_day_sql(kind) + from_table(kind) + scope.predicate + " AND " + is_private.value_or("0");
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(scope.params));
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(const std::string id, stmt.get_text(0));
    TOVA_TRY(const std::optional<std::string> redacted, resolve_record_privacy(conn, kind, id));
    if (!redacted) continue;
    TOVA_TRY(const std::optional<std::string> day, stmt.get_opt_text(1));
    if (day) days.push_back(*day);
  }
  return days;
}

Result<std::int64_t, StorageError> count_rows(const db::Connection& conn, const Config& settings, RecordKind kind) {
  const RecordFilterSql scope = ai_scope_predicate(settings, kind, /*exclude_private=*/true);
  TOVA_TRY(db::Statement stmt, conn.prepare("SELECT count(*)" + from_table(kind) + scope.predicate));
  TOVA_CHECK(stmt.bind_all(scope.params));
  TOVA_TRY(const bool row, stmt.step());
  if (!row) return std::int64_t{0};
  return stmt.get_i64(0);
}

// The visible records per local day, the private ones merged in; `settings` without a time window.
Result<std::vector<AiDayCount>, StorageError> timeline(const db::Connection& conn, const Config& settings,
                                                       RecordKind kind, const Days& private_days) {
  const RecordFilterSql scope = ai_scope_predicate(settings, kind, /*exclude_private=*/true);
  const std::string sql = "SELECT " + local_day_sql(kind) + " AS day, count(*)" + from_table(kind) +
                          scope.predicate + " GROUP BY day HAVING day IS NOT NULL ORDER BY day";
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(scope.params));
  std::vector<AiDayCount> days;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    AiDayCount day;
    TOVA_TRY(day.date, stmt.get_text(0));
    TOVA_TRY(day.count, stmt.get_i64(1));
    days.push_back(std::move(day));
  }

  for (const std::string& date : private_days) {
    auto entry = std::find_if(days.begin(), days.end(), [&](const AiDayCount& d) { return d.date == date; });
    if (entry != days.end()) {
      ++entry->count;
    } else {
      days.push_back(AiDayCount{date, 1});
    }
  }
  std::stable_sort(days.begin(), days.end(),
                   [](const AiDayCount& a, const AiDayCount& b) { return a.date < b.date; });
  return days;
}

}  // namespace

// The visible file references per folder key, folder exclusions ignored (the list the user picks
// them from); received references only under the received pseudo folder.
Result<std::vector<AiFolderCount>, StorageError> count_reference_folders(const db::Connection& conn,
                                                                         const Config& settings) {
  RecordFilter filter = settings.record_filter;
  filter.excluded_reference_folders.clear();
  const RecordFilterSql scope = ai_access_record_filter_sql(filter, RecordKind::PathRef, /*exclude_private=*/true);
  const std::string sql = "SELECT r.original_path, COALESCE(" + lan_received_sql(RecordKind::PathRef, "r") +
                          ", 0) AS received, count(*)" + from_table(RecordKind::PathRef) + scope.predicate +
                          " GROUP BY r.original_path, received";
  TOVA_TRY(db::Statement stmt, conn.prepare(sql));
  TOVA_CHECK(stmt.bind_all(scope.params));
  std::map<std::string, std::int64_t> counts;
  std::set<std::string> received_members;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(const std::string path, stmt.get_text(0));
    TOVA_TRY(const std::int64_t received, stmt.get_i64(1));
    TOVA_TRY(const std::int64_t n, stmt.get_i64(2));
    std::string folder = normalize_reference_folder(path);
    if (received != 0) {
      received_members.insert(std::move(folder));
      counts[std::string(kReceivedFolderKey)] += n;
    } else {
      counts[std::move(folder)] += n;
    }
  }
  std::vector<AiFolderCount> out;
  out.reserve(counts.size());
  for (auto& [path, n] : counts) {
    AiFolderCount entry{path, n, std::nullopt};
    if (path == kReceivedFolderKey) entry.members.emplace(received_members.begin(), received_members.end());
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Unit, StorageError> count_workspace(const db::Connection& conn, const Config& settings, RecordKind kind,
                                           AiRecordCounts& counts) {
  // The timeline ignores the time window; every other filter applies.
  Config without_window = settings;
  without_window.record_filter.from_ms.reset();
  without_window.record_filter.to_ms.reset();
  const bool windowed = settings.record_filter.from_ms || settings.record_filter.to_ms;

  TOVA_TRY(const std::int64_t visible, count_rows(conn, settings, kind));
  TOVA_TRY(const Days private_days, private_record_dates(conn, settings, kind));
  for_record_kind(kind, counts.images, counts.paste, counts.references) =
      visible + static_cast<std::int64_t>(private_days.size());
  Days unwindowed_private_days;
  if (windowed) {
    TOVA_TRY(unwindowed_private_days, private_record_dates(conn, without_window, kind));
  }
  TOVA_TRY(for_record_kind(kind, counts.timeline.images, counts.timeline.paste, counts.timeline.references),
           timeline(conn, without_window, kind, windowed ? unwindowed_private_days : private_days));
  return Unit{};
}

Result<AiRecordCounts, StorageError> count_ai_visible_records(const db::Connection& conn, const Config& settings) {
  AiRecordCounts counts;
  for (const RecordKind kind : kAllRecordKinds) TOVA_CHECK(count_workspace(conn, settings, kind, counts));
  TOVA_TRY(counts.reference_folders, count_reference_folders(conn, settings));
  return counts;
}

Result<AiRecordCounts, StorageError> read_ai_record_counts(Storage& storage, const Config& settings) {
  // The page shows what each workspace would show once opened; the text grants still decide the
  // private records.
  Config opened = settings;
  opened.permissions.images = true;
  opened.permissions.paste = true;
  opened.permissions.references = true;
  return run_read_transaction(storage, [&](db::Connection& conn) { return count_ai_visible_records(conn, opened); });
}

}  // namespace tova::automation
