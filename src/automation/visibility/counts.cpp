#include "automation/visibility/counts.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Rows are grouped by the hour of their time, and each hour's local day is asked of SQLite once:
// SQLite's 'localtime' costs microseconds per row. An hour whose first and last millisecond fall on
// different local days (a zone whose day starts off the hour, a clock change, SQLite's range ends)
// has its rows' days read one by one.
constexpr std::int64_t kHourMs = 3'600'000;
// The times SQLite's date() can write (Julian day 0 to the end of 9999); outside them the hour is
// NULL and the rows are read one by one (their day is NULL, so they drop out of the timeline).
constexpr std::string_view kFirstDatedMs = "-210866760000000";
constexpr std::string_view kLastDatedMs = "253402300799999";

std::string time_column(RecordKind kind) { return "r." + std::string(record_kind_time_column(kind)); }

// The local calendar day of the kind's time column, as SQLite's date() writes it.
std::string local_day_sql(RecordKind kind) { return "date(" + time_column(kind) + " / 1000.0, 'unixepoch', 'localtime')"; }

std::string hour_sql(RecordKind kind) {
  const std::string t = time_column(kind);
  return "CASE WHEN " + t + " BETWEEN " + std::string(kFirstDatedMs) + " AND " + std::string(kLastDatedMs) +
         " THEN " + t + " - ((" + t + " % 3600000) + 3600000) % 3600000 END";
}

// Whether the record lies in the time window, as a column, with its values.
RecordFilterSql window_sql(const RecordFilter& filter, RecordKind kind) {
  RecordFilterSql w;
  std::vector<std::string> parts;
  if (filter.from_ms) {
    parts.push_back(time_column(kind) + " >= ?");
    w.params.emplace_back(*filter.from_ms);
  }
  if (filter.to_ms) {
    parts.push_back(time_column(kind) + " < ?");
    w.params.emplace_back(*filter.to_ms);
  }
  w.predicate = parts.empty() ? "1" : "(" + parts[0] + (parts.size() > 1 ? " AND " + parts[1] : "") + ")";
  return w;
}

// One group of visible image records or paste items: in the time window or not, their local day,
// how many.
struct RowGroup {
  bool in_window = false;
  std::optional<std::string> day;
  std::int64_t count = 0;
};

// What the file references of one folder key add up to: those in the time window that arrived
// locally, whether any in the window arrived over the LAN, and the folder exclusions' answer for
// the key.
struct FolderSlot {
  std::int64_t local = 0;
  bool received = false;
  bool key_hidden = false;
};

// What the groups add up to for one workspace.
struct Tally {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> days;
  std::map<std::string, std::int64_t> folders;
  std::set<std::string> received_folders;
};

class WorkspaceCounter {
 public:
  WorkspaceCounter(const db::Connection& conn, const Config& settings, RecordKind kind)
      : conn_(conn),
        settings_(settings),
        kind_(kind),
        refs_(kind == RecordKind::PathRef),
        folder_test_(settings.record_filter.excluded_reference_folders) {
    RecordFilter base = settings.record_filter;
    base.from_ms.reset();
    base.to_ms.reset();
    // File references are counted for the folder list whatever their grant, and their folder
    // exclusions apply here, per group, so that the list still shows every folder.
    if (refs_) base.excluded_reference_folders.clear();
    scope_ = ai_counting_record_filter_sql(base, kind, /*exclude_private=*/true);
    private_scope_ = ai_counting_record_filter_sql(base, kind, /*exclude_private=*/false);
    window_ = window_sql(settings.record_filter, kind);
    open_ = workspace_granted(settings.permissions, kind);
  }

  Result<Tally, StorageError> run() {
    Tally tally;
    if (!open_ && !refs_) return tally;
    TOVA_CHECK(count_by_hour(tally));
    if (refs_) TOVA_CHECK(fold_references(tally));
    TOVA_CHECK(count_private(tally));
    return tally;
  }

 private:
  std::string select_list(const std::string& day_or_hour) const {
    // File references are read row by row: their paths are nearly all distinct, so grouping them
    // in SQL would only sort every row; the tally adds them up the same way.
    std::string sql = "SELECT " + window_.predicate + " AS w, " + day_or_hour + " AS d, " + (refs_ ? "1" : "count(*)");
    // As a CASE, the LAN id's parts are tested only while the ones before them hold.
    if (refs_) sql += ", r.original_path, CASE WHEN " + lan_received_sql(RecordKind::PathRef, "r") + " THEN 1 ELSE 0 END AS received";
    return sql;
  }
  std::string from_where() const {
    return " FROM " + std::string(record_kind_table(kind_)) + " r WHERE " + scope_.predicate;
  }
  std::string group_by() const { return refs_ ? "" : " GROUP BY w, d"; }
  std::vector<db::SqlValue> values(const RecordFilterSql& scope) const {
    std::vector<db::SqlValue> v = window_.params;
    v.insert(v.end(), scope.params.begin(), scope.params.end());
    return v;
  }

  // Adds the groups of `stmt`; by hour, the groups whose hour has no single day are passed over
  // and their hours noted in `split_hours` (`undated` for the NULL hour).
  Result<Unit, StorageError> read_groups(db::Statement& stmt, bool by_hour, std::vector<std::int64_t>* split_hours,
                                         bool* undated, Tally& tally) {
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      if (refs_) {
        TOVA_CHECK(add_reference(stmt, by_hour, split_hours, undated, tally));
        continue;
      }
      RowGroup g;
      TOVA_TRY(const std::int64_t w, stmt.get_i64(0));
      g.in_window = w != 0;
      TOVA_TRY(g.count, stmt.get_i64(2));
      if (by_hour) {
        TOVA_TRY(const std::optional<std::int64_t> hour, stmt.get_opt_i64(1));
        if (!hour) {
          *undated = true;
          continue;
        }
        TOVA_TRY(const std::optional<std::optional<std::string>> day, day_of_hour(*hour));
        if (!day) {
          if (std::find(split_hours->begin(), split_hours->end(), *hour) == split_hours->end()) {
            split_hours->push_back(*hour);
          }
          continue;
        }
        g.day = *day;
      } else {
        TOVA_TRY(g.day, stmt.get_opt_text(1));
      }
      add(g, tally);
    }
    return Unit{};
  }

  void add(const RowGroup& g, Tally& tally) const {
    if (!open_) return;
    if (g.in_window) tally.total += g.count;
    if (g.day) tally.days[*g.day] += g.count;
  }

  // One file reference row (its path stays in SQLite's buffer). Its folder key is looked up once,
  // with the key's exclusion answer; by hour, the visible rows of an hour with one day are added
  // up per hour and given their day at the end (fold_references).
  Result<Unit, StorageError> add_reference(db::Statement& stmt, bool by_hour, std::vector<std::int64_t>* split_hours,
                                           bool* undated, Tally& tally) {
    std::int64_t* hour_count = nullptr;
    std::optional<std::string> day;
    if (by_hour) {
      TOVA_TRY(const std::optional<std::int64_t> hour, stmt.get_opt_i64(1));
      if (!hour) {
        *undated = true;
        return Unit{};
      }
      if (!last_hour_ || *last_hour_ != *hour) {
        TOVA_TRY(const std::optional<std::optional<std::string>> hour_day, day_of_hour(*hour));
        last_hour_ = *hour;
        last_hour_split_ = !hour_day;
        last_hour_count_ = hour_day && *hour_day ? &hour_counts_[*hour] : nullptr;
        if (last_hour_split_ && std::find(split_hours->begin(), split_hours->end(), *hour) == split_hours->end()) {
          split_hours->push_back(*hour);
        }
      }
      if (last_hour_split_) return Unit{};
      hour_count = last_hour_count_;
    } else {
      TOVA_TRY(day, stmt.get_opt_text(1));
    }
    TOVA_TRY(const std::int64_t w, stmt.get_i64(0));
    TOVA_TRY(const std::int64_t received_flag, stmt.get_i64(4));
    TOVA_TRY(const std::string_view path, stmt.get_text_view(3));
    const bool in_window = w != 0;
    const bool received = received_flag != 0;
    const std::string_view key = reference_folder_key(path, key_scratch_);
    auto slot = folder_slots_.find(key);
    if (slot == folder_slots_.end()) {
      slot = folder_slots_.emplace(std::string(key), FolderSlot{.key_hidden = folder_test_.key_hidden(key)}).first;
    }
    FolderSlot& folder = slot->second;
    if (open_ && !folder_test_.hides(path, received, folder.key_hidden)) {
      if (in_window) ++tally.total;
      if (hour_count) ++*hour_count;
      if (day) ++tally.days[*day];
    }
    if (in_window) {
      if (received) {
        folder.received = true;
        ++received_in_window_;
      } else {
        ++folder.local;
      }
    }
    return Unit{};
  }

  // The per-hour and per-folder sums of the file references into the tally.
  Result<Unit, StorageError> fold_references(Tally& tally) {
    for (const auto& [hour, n] : hour_counts_) {
      TOVA_TRY(const std::optional<std::optional<std::string>> day, day_of_hour(hour));
      if (day && *day && n > 0) tally.days[**day] += n;
    }
    for (const auto& [key, folder] : folder_slots_) {
      if (folder.local > 0) tally.folders[key] += folder.local;
      if (folder.received) tally.received_folders.insert(key);
    }
    if (received_in_window_ > 0) tally.folders[std::string(kReceivedFolderKey)] += received_in_window_;
    return Unit{};
  }

  // The one local day of every millisecond of the hour (none inside: NULL, outside SQLite's
  // range), or nothing when the hour spans two days.
  Result<std::optional<std::optional<std::string>>, StorageError> day_of_hour(std::int64_t hour) {
    if (auto known = hour_days_.find(hour); known != hour_days_.end()) return known->second;
    if (!day_stmt_) {
      TOVA_TRY(day_stmt_, conn_.prepare("SELECT date(?1 / 1000.0, 'unixepoch', 'localtime'), "
                                        "date(?2 / 1000.0, 'unixepoch', 'localtime')"));
    }
    day_stmt_.reset();
    TOVA_CHECK(day_stmt_.bind(1, hour));
    TOVA_CHECK(day_stmt_.bind(2, hour + (kHourMs - 1)));
    TOVA_TRY(const bool row, day_stmt_.step());
    std::optional<std::optional<std::string>> day;
    if (row) {
      TOVA_TRY(const std::optional<std::string> first, day_stmt_.get_opt_text(0));
      TOVA_TRY(const std::optional<std::string> last, day_stmt_.get_opt_text(1));
      if (first == last) day = first;
    }
    hour_days_.emplace(hour, day);
    return day;
  }

  Result<Unit, StorageError> count_by_hour(Tally& tally) {
    std::vector<std::int64_t> split_hours;
    bool undated = false;
    {
      TOVA_TRY(db::Statement stmt, conn_.prepare(select_list(hour_sql(kind_)) + from_where() + group_by()));
      TOVA_CHECK(stmt.bind_all(values(scope_)));
      TOVA_CHECK(read_groups(stmt, /*by_hour=*/true, &split_hours, &undated, tally));
    }
    if (split_hours.empty() && !undated) return Unit{};
    json::Array hours;
    for (std::int64_t h : split_hours) hours.emplace_back(static_cast<long long>(h));
    std::vector<db::SqlValue> v = values(scope_);
    v.emplace_back(json::to_compact(json::Value(std::move(hours))));
    const std::string hour = "(" + hour_sql(kind_) + ")";
    TOVA_TRY(db::Statement stmt, conn_.prepare(select_list(local_day_sql(kind_)) + from_where() + " AND (" + hour +
                                               " IS NULL OR " + hour + " IN (SELECT value FROM json_each(?)))" +
                                               group_by()));
    TOVA_CHECK(stmt.bind_all(v));
    return read_groups(stmt, /*by_hour=*/false, nullptr, nullptr, tally);
  }

  // The private records that AI would see redacted, read one by one (whether a current redaction
  // exists is decided per record): only in "redact" mode, for images and paste with their
  // workspace and text grants on.
  Result<Unit, StorageError> count_private(Tally& tally) {
    const Permissions& grants = settings_.permissions;
    if (settings_.record_filter.private_records != PrivateRecordsMode::Redact || !open_) return Unit{};
    const bool text = kind_ == RecordKind::Ocr     ? grants.read_text.images
                      : kind_ == RecordKind::Paste ? grants.read_text.paste
                                                   : false;
    if (!text) return Unit{};
    // The cheap private test stands first, so the filter runs only for the few private rows.
    RecordFilterSql scope;
    const std::optional<std::string> is_private = system_tag_filter_sql(kind_, "r", {"system:private"}, scope.params);
    scope.params.insert(scope.params.end(), private_scope_.params.begin(), private_scope_.params.end());
    const std::string sql = "SELECT r.id, " + local_day_sql(kind_) + ", " + window_.predicate + " FROM " +
                            std::string(record_kind_table(kind_)) + " r WHERE " + is_private.value_or("0") + " AND " +
                            private_scope_.predicate;
    // The window's placeholders stand first, in the select list.
    const std::vector<db::SqlValue> v = values(scope);
    TOVA_TRY(db::Statement stmt, conn_.prepare(sql));
    TOVA_CHECK(stmt.bind_all(v));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(const std::string id, stmt.get_text(0));
      TOVA_TRY(const std::optional<std::string> redacted, resolve_record_privacy(conn_, kind_, id));
      if (!redacted) continue;
      TOVA_TRY(const std::optional<std::string> day, stmt.get_opt_text(1));
      if (!day) continue;  // a private record without a day counts nowhere
      TOVA_TRY(const std::int64_t in_window, stmt.get_i64(2));
      if (in_window != 0) ++tally.total;
      ++tally.days[*day];
    }
    return Unit{};
  }

  const db::Connection& conn_;
  const Config& settings_;
  RecordKind kind_;
  bool refs_;
  bool open_ = false;
  RecordFilterSql scope_;
  RecordFilterSql private_scope_;
  RecordFilterSql window_;
  db::Statement day_stmt_;
  std::map<std::int64_t, std::optional<std::optional<std::string>>> hour_days_;
  // File references only.
  ExcludedFolderTest folder_test_;
  std::string key_scratch_;
  std::unordered_map<std::string, FolderSlot, StringHash, std::equal_to<>> folder_slots_;
  std::unordered_map<std::int64_t, std::int64_t> hour_counts_;
  std::optional<std::int64_t> last_hour_;
  bool last_hour_split_ = false;
  std::int64_t* last_hour_count_ = nullptr;
  std::int64_t received_in_window_ = 0;
};

}  // namespace

Result<Unit, StorageError> count_workspace(const db::Connection& conn, const Config& settings, RecordKind kind,
                                           AiRecordCounts& counts) {
  TOVA_TRY(Tally tally, WorkspaceCounter(conn, settings, kind).run());
  for_record_kind(kind, counts.images, counts.paste, counts.references) = tally.total;
  std::vector<AiDayCount>& days =
      for_record_kind(kind, counts.timeline.images, counts.timeline.paste, counts.timeline.references);
  days.clear();
  for (auto& [date, n] : tally.days) days.push_back(AiDayCount{date, n});
  if (kind == RecordKind::PathRef) {
    counts.reference_folders.clear();
    for (auto& [path, n] : tally.folders) {
      AiFolderCount entry{path, n, std::nullopt};
      if (path == kReceivedFolderKey) entry.members.emplace(tally.received_folders.begin(), tally.received_folders.end());
      counts.reference_folders.push_back(std::move(entry));
    }
  }
  return Unit{};
}

Result<AiRecordCounts, StorageError> count_ai_visible_records(const db::Connection& conn, const Config& settings) {
  AiRecordCounts counts;
  for (const RecordKind kind : kAllRecordKinds) TOVA_CHECK(count_workspace(conn, settings, kind, counts));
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
