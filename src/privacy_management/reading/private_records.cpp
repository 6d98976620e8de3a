/*
 * Answers three questions about records tagged private: a filtered page, counts per local day, and
 * a set of totals. Shared SQL fragments keep the answers in step: one gathers the tagged rows of
 * three tables, another decides which of them still await review. The page and the timeline leave
 * pending rows out and treat a date outside the allowed bounds as missing, while the totals count
 * pending rows apart. Each loader obtains the storage guard before it does anything else and
 * reports failures as error text.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include "privacy_management/reading/reading.h"
#include "privacy_management/reading/reading_frame.h"
#include "privacy_management/state/state.h"
#include "privacy_management/time_ranges.h"
#include "storage/db.h"

namespace tova::privacy {

namespace {

using reading_detail::coded_text;
using reading_detail::read_in_transaction;

// A reason from this list makes a row pending only if its state is also automatic, so a manual
// mark with the same reason still counts as protected. The words are pasted between single quotes
// into SQL, so none may contain a quote.
constexpr std::string_view kListPendingReasons[] = {"unreadable",  "model_pending",   "batch_pending",
                                                    "model_error", "review_required", "too_large"};

// Numbering starts at ?3 because the row source uses ?1 and ?2. A null ?4 or ?5 switches its
// condition off. Once either is set, undated rows drop out, since comparing NULL yields NULL and
// WHERE keeps only rows that test true.
const std::string& private_list_filter_sql() {
  static const std::string sql =
      "(?3=0 OR marked_at_ms IS NULL)\n"
      "AND (?4 IS NULL OR marked_at_ms>=?4)\n"
      "AND (?5 IS NULL OR marked_at_ms<?5)";
  return sql;
}

// One page row: the state object (null when there is none) is read leniently; the date is the
// one the row source computed, never the raw stored value.
Result<json::Value, StorageError> private_list_entry(const db::Statement& row) {
  // The indexes follow the column order of the page query: kind, id, state, date. Change both
  // together.
  TOVA_TRY(auto kind, row.get_text(0));
  TOVA_TRY(auto id, row.get_text(1));
  TOVA_TRY(auto state_text, row.get_opt_text(2));
  TOVA_TRY(auto date, row.get_opt_i64(3));
  Metadata state;
  // State that can't be parsed doesn't fail the page: the row is still listed, from a default
  // state, and an empty reason is shown as manual.
  if (state_text) {
    if (auto read = read_privacy_state_json(*state_text)) state = std::move(read).value();
  }
  json::Object entry;
  entry.append("kind", json::Value(std::move(kind)));
  entry.append("id", json::Value(std::move(id)));
  entry.append("marked_at_ms", date ? json::Value(*date) : json::Value(nullptr));
  entry.append("reason", json::Value(state.reason.empty() ? std::string("manual") : state.reason));
  json::Array categories;
  for (auto& category : state.categories) categories.push_back(json::Value(std::move(category)));
  entry.append("categories", json::Value(std::move(categories)));
  if (state.matches) serialize_privacy_match_details(entry, state.matches);
  entry.append("preview", json::Value(nullptr));
  return json::Value(std::move(entry));
}

// Tests the room left before adding, because unsigned addition would wrap silently. With sum at
// the maximum minus 1, a count of 1 still fits, while a count of 2 returns the overflow error.
Result<std::uint64_t, StorageError> private_list_add(std::uint64_t sum, std::int64_t count) {
  if (count < 0) return err(coded_storage_error(kPrivacyCountOverflow));
  const auto add = static_cast<std::uint64_t>(count);
  if (sum > std::numeric_limits<std::uint64_t>::max() - add) return err(coded_storage_error(kPrivacyCountOverflow));
  return sum + add;
}

// Counts for one local day. They start at zero, so a kind without records on a listed day is
// reported as 0.
struct TimelineBucket {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
};

}  // namespace

// The first SELECT names the kind column for the whole union, and later queries rely on the names
// kind, id and unknown_json. A new record kind needs a branch here and a matching case in the
// timeline, which rejects kinds it doesn't know.
const std::string& private_rows_sql() {
  static const std::string sql =
      "SELECT 'ocr' kind,r.id,r.unknown_json FROM ocr_records r JOIN ocr_record_tags rt ON "
      "rt.record_pk=r.record_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private' AND r.deleted_at_ms "
      "IS NULL\n"
      " UNION ALL SELECT 'paste',r.id,r.unknown_json FROM paste_items r JOIN paste_item_tags rt ON "
      "rt.item_pk=r.item_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'\n"
      " UNION ALL SELECT 'path_ref',r.id,r.unknown_json FROM path_references r JOIN path_reference_tags rt ON "
      "rt.path_ref_pk=r.path_ref_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'";
  return sql;
}

// Yields 1 for a row awaiting review and 0 otherwise. COALESCE matters for rows without stored
// state: there json_type gives NULL, and NOT NULL is again NULL, so such a row would vanish from
// the protected list as well as from the pending one.
const std::string& review_pending_sql() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& sql = *new std::string([] {
    std::string reasons;
    for (auto reason : kListPendingReasons) {
      if (!reasons.empty()) reasons += ",";
      reasons += "'" + std::string(reason) + "'";
    }
    return "COALESCE(json_type(unknown_json,'$.privacyManagement.automatic')='true' AND "
           "json_extract(unknown_json,'$.privacyManagement.reason') IN (" +
           reasons + "),0)";
  }());
  return sql;
}

// Ends after the WITH clause, so the caller appends its own SELECT and must bind ?1 and ?2, the
// lower and upper date bounds. A date survives only as a JSON integer inside that half-open range.
// With bounds 1000 and 2000, 1500 is kept, while 2000 and the string "1500" become NULL and the
// row counts as undated.
const std::string& dated_row_source_sql() {
  // Never destroyed: a thread may still use it while the process exits.
  static const std::string& sql = *new std::string("WITH private_rows AS (" + private_rows_sql() +
                                 "), dated_private_rows AS (\n"
                                 "SELECT kind,id,unknown_json,\n"
                                 "CASE WHEN json_type(unknown_json,'$.privacyManagement.marked_at_ms')='integer'\n"
                                 "AND json_extract(unknown_json,'$.privacyManagement.marked_at_ms')>=?1\n"
                                 "AND json_extract(unknown_json,'$.privacyManagement.marked_at_ms')<?2\n"
                                 "THEN json_extract(unknown_json,'$.privacyManagement.marked_at_ms') ELSE NULL END "
                                 "AS marked_at_ms\n"
                                 "FROM private_rows WHERE NOT (" +
                                 review_pending_sql() + "))");
  return sql;
}

ReadResult load_private_records_page(const StorageState& state, const PrivateRecordsQuery& query) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // A larger offset would turn negative in the signed cast below.
  if (query.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return err(coded_text(kPrivacyInvalidOffset));
  auto bounds = privacy_date_bounds();
  if (!bounds) return err(bounds.error().display());
  if (auto valid = validate_privacy_time_range(query.start_ms, query.end_ms, query.undated_only, bounds->lower,
                                               bounds->upper);
      !valid)
    return err(valid.error().display());
  // A limit of 0 becomes 1, and 250 becomes 100.
  const std::int64_t limit = query.limit == 0 ? 1 : std::min<std::int64_t>(query.limit, 100);
  const auto offset = static_cast<std::int64_t>(query.offset);
  // Both statements run in one transaction, so the total and the page describe the same state even
  // if another connection writes in between.
  return read_in_transaction(**guard, [&](const db::Connection& conn) -> Result<json::Value, StorageError> {
    // Shared by the count and the page query, so that both select by the same values and the total
    // matches what paging can reach.
    auto bind_filter = [&](db::Statement& stmt) -> Result<Unit, StorageError> {
      TOVA_CHECK(stmt.bind(1, bounds->lower));
      TOVA_CHECK(stmt.bind(2, bounds->upper));
      TOVA_CHECK(stmt.bind(3, static_cast<std::int64_t>(query.undated_only ? 1 : 0)));
      TOVA_CHECK(stmt.bind(4, query.start_ms));
      TOVA_CHECK(stmt.bind(5, query.end_ms));
      return Unit{};
    };
    TOVA_TRY(auto count,
             conn.prepare(dated_row_source_sql() + " SELECT count(*) FROM dated_private_rows WHERE " +
                          private_list_filter_sql()));
    TOVA_CHECK(bind_filter(count));
    TOVA_TRY(const bool counted, count.step());
    if (!counted) return err(SqliteError::no_rows());
    TOVA_TRY(const std::int64_t total, count.get_i64(0));
    if (total < 0) return err(coded_storage_error(kPrivacyCountOverflow));
    // The count has returned its row but hasn't been stepped to its end; the reset finishes it
    // before the page query starts.
    count.reset();

    // SQLite sorts NULL below every number, so undated rows come last in descending order. Kind
    // and id break ties between equal dates; without them, rows could repeat or go missing from
    // one page to the next. State that isn't a JSON object is passed on as NULL.
    TOVA_TRY(auto page, conn.prepare(dated_row_source_sql() +
                                     " SELECT kind,id,\n"
                                     "CASE WHEN json_type(unknown_json,'$.privacyManagement')='object'\n"
                                     "THEN json_extract(unknown_json,'$.privacyManagement') ELSE NULL END,\n"
                                     "marked_at_ms\n"
                                     "FROM dated_private_rows WHERE " +
                                     private_list_filter_sql() +
                                     "\nORDER BY marked_at_ms DESC,kind,id LIMIT ?6 OFFSET ?7"));
    TOVA_CHECK(bind_filter(page));
    TOVA_CHECK(page.bind(6, limit));
    TOVA_CHECK(page.bind(7, offset));
    json::Array records;
    while (true) {
      TOVA_TRY(const bool more, page.step());
      if (!more) break;
      TOVA_TRY(auto entry, private_list_entry(page));
      records.push_back(std::move(entry));
    }
    json::Object out;
    out.append("total", json::Value(static_cast<std::uint64_t>(total)));
    out.append("records", json::Value(std::move(records)));
    return json::Value(std::move(out));
  });
}

ReadResult load_privacy_timeline(const StorageState& state) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto bounds = privacy_date_bounds();
  if (!bounds) return err(bounds.error().display());
  return read_in_transaction(**guard, [&](const db::Connection& conn) -> Result<json::Value, StorageError> {
    // SQL groups by exact millisecond, and the loop below folds those groups into local days. Two
    // OCR groups of 2 and 3 records at different times of one day therefore add up to 5 in that
    // day's bucket.
    TOVA_TRY(auto stmt, conn.prepare(dated_row_source_sql() +
                                     " SELECT kind,marked_at_ms,count(*) FROM dated_private_rows\n"
                                     "GROUP BY kind,marked_at_ms"));
    TOVA_CHECK(stmt.bind(1, bounds->lower));
    TOVA_CHECK(stmt.bind(2, bounds->upper));
    std::map<std::string, TimelineBucket> buckets;
    std::uint64_t undated = 0;
    while (true) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(auto kind, stmt.get_text(0));
      TOVA_TRY(auto date, stmt.get_opt_i64(1));
      TOVA_TRY(const std::int64_t count, stmt.get_i64(2));
      if (count < 0) return err(coded_storage_error(kPrivacyCountOverflow));
      // Undated rows form one group per kind, so several groups may be added here. They belong to
      // no day and must skip the day lookup.
      if (!date) {
        TOVA_TRY(undated, private_list_add(undated, count));
        continue;
      }
      auto key = local_day_key(*date);
      if (!key) return err(coded_storage_error(kPrivacyDateUnavailable));
      TimelineBucket& bucket = buckets[*key];
      std::uint64_t* counter = nullptr;
      if (kind == "ocr") {
        counter = &bucket.ocr;
      } else if (kind == "paste") {
        counter = &bucket.paste;
      } else if (kind == "path_ref") {
        counter = &bucket.path_ref;
      } else {
        // An unknown kind fails the whole timeline rather than leaving its records out of the
        // counts.
        return err(coded_storage_error(kPrivacyInvalidRecordKind));
      }
      TOVA_TRY(*counter, private_list_add(*counter, count));
    }
    json::Array list;
    // The map yields its keys in ascending string order, and a day without records has no entry.
    for (const auto& [key, bucket] : buckets) {
      json::Object entry;
      entry.append("key", json::Value(key));
      entry.append("ocr", json::Value(bucket.ocr));
      entry.append("paste", json::Value(bucket.paste));
      entry.append("pathRef", json::Value(bucket.path_ref));
      list.push_back(json::Value(std::move(entry)));
    }
    json::Object out;
    out.append("buckets", json::Value(std::move(list)));
    out.append("undated_count", json::Value(undated));
    return json::Value(std::move(out));
  });
}

ReadResult load_privacy_overview(const StorageState& state, std::int64_t now_ms) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Today runs from the first millisecond of today's local date to that of tomorrow's, so a day
  // whose midnight the clock skips still has bounds.
  auto today = local_day_start(now_ms);
  auto tomorrow = next_local_day_start(now_ms);
  if (!today || !tomorrow) return err(coded_text(kPrivacyDateUnavailable));
  auto conn_guard = lock_read_connection(**guard);
  if (!conn_guard) return err(conn_guard.error().display());
  const db::Connection& conn = **conn_guard;
  // One statement reads one consistent state; no explicit transaction.
  const std::string sql = "WITH protected_rows AS (SELECT unknown_json, " + review_pending_sql() +
                          " AS review_pending FROM (" + private_rows_sql() +
                          "))\n"
                          "SELECT COALESCE(sum(NOT review_pending),0),\n"
                          "COALESCE(sum(NOT review_pending AND "
                          "json_extract(unknown_json,'$.privacyManagement.marked_at_ms')>=?1 AND "
                          "json_extract(unknown_json,'$.privacyManagement.marked_at_ms')<?2),0),\n"
                          "COALESCE(sum(NOT review_pending AND "
                          "json_extract(unknown_json,'$.privacyManagement.automatic')=1),0),\n"
                          "COALESCE(sum(review_pending),0),\n"
                          "COALESCE(sum(review_pending AND "
                          "json_extract(unknown_json,'$.privacyManagement.reason')='model_error'),0) FROM "
                          "protected_rows";
  auto counters = [&]() -> Result<std::array<std::uint64_t, 5>, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind(1, *today));
    TOVA_CHECK(stmt.bind(2, *tomorrow));
    TOVA_TRY(const bool row, stmt.step());
    if (!row) return err(SqliteError::no_rows());
    std::array<std::uint64_t, 5> values{};
    for (int column = 0; column < 5; ++column) {
      TOVA_TRY(const std::int64_t value, stmt.get_i64(column));
      // A negative value is reported as 0 here, whereas the page and the timeline return an error
      // for one.
      values[column] = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return values;
  }();
  if (!counters) return err(counters.error().display());
  const auto& v = *counters;
  json::Object out;
  // The indexes follow the SELECT order, where the total comes before today's count, not the order
  // of these keys.
  out.append("today_count", json::Value(v[1]));
  out.append("total_count", json::Value(v[0]));
  out.append("automatic_count", json::Value(v[2]));
  out.append("pending_count", json::Value(v[3]));
  out.append("model_error_count", json::Value(v[4]));
  return json::Value(std::move(out));
}

}  // namespace tova::privacy
