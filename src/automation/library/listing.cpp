/*
 * Answers one page of a kind's records to an AI client, with the total and what is needed to ask
 * for the next page. list_records_for_ai checks the arguments, then picks one of two ways inside a
 * single read transaction. plain_page leaves filtering, counting and cutting to SQL; redacted_page
 * reads the candidates and does the final matching, counting and cutting in memory, because a
 * private record must be judged by its redacted text. Both return a Page, from which the paging
 * figures are worked out.
 */
#include "automation/library/listing.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/args.h"
#include "automation/library/content_version.h"
#include "automation/library/record_text.h"
#include "automation/library/scope.h"
#include "automation/visibility/privacy_hook.h"
#include "automation/visibility/record_filter.h"
#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

constexpr const char* kInvalidPage = "Invalid record search or page";
constexpr const char* kTruncatedMessage =
    "The maximum offset is 100000. Narrow the search or ask the local user to narrow the fixed time range before "
    "continuing.";
// This order is also the order of `pinScopes` in the answer.
constexpr std::array<std::string_view, 3> kPinScopes = {"history", "favorites", "archive"};

// The listing's fixed SQL pieces per kind.
struct ListingColumns {
  std::string_view table;
  // A complete SQL expression that already carries the alias r, whereas `time` is a bare column
  // name to which the statement builders add "r." themselves.
  std::string_view text;
  std::string_view time;
  // The last column breaks ties between records of equal time, so that pages cut by offset follow
  // one order and do not repeat or skip such records.
  std::string_view order;
};

constexpr ListingColumns kListingColumns[] = {
    {"ocr_records", "r.result", "timestamp_ms", "timestamp_ms DESC, sort_key DESC, record_pk DESC"},
    {"paste_items", "coalesce(r.text_content, r.filename)", "modified_at_ms", "modified_at_ms DESC, item_pk DESC"},
    {"path_references", "r.filename", "created_at_ms", "created_at_ms DESC, path_ref_pk DESC"},
};

// The row is picked by the enum's numeric value, so the table must keep the order of RecordKind:
// Ocr at 0, Paste at 1, PathRef at 2. A new kind needs its row at the matching place.
const ListingColumns& listing_columns(RecordKind kind) { return kListingColumns[static_cast<int>(kind)]; }

std::uint32_t configured_limit(const RecordQueryLimits& limits, RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr: return limits.images;
    case RecordKind::Paste: return limits.paste;
    case RecordKind::PathRef: return limits.references;
  }
  // Only a value outside the three kinds gets here; the zero then fails the range test in
  // list_records_for_ai.
  return 0;
}

// A text or image-path grant of the kind's workspace; path references have neither.
bool content_grant(const ContentWorkspaces& grants, RecordKind kind) {
  if (kind == RecordKind::Ocr) return grants.images;
  if (kind == RecordKind::Paste) return grants.paste;
  return false;
}

// True only when private records are set to Redact and the kind's workspace has both its general
// grant and its text grant. If one of these is missing, the listing goes through plain_page.
bool redaction_mode(const Config& settings, RecordKind kind) {
  return settings.record_filter.private_records == PrivateRecordsMode::Redact && kind != RecordKind::PathRef &&
         workspace_granted(settings.permissions, kind) && content_grant(settings.permissions.read_text, kind);
}

// One listed record as the page statements read it.
struct ListedRow {
  std::string id;
  std::string summary;
  std::int64_t time = 0;
  std::optional<std::string> archive_month;
};

// Every row of one statement, each read by `map` (a function of the statement).
template <typename Row, typename Map>
Result<std::vector<Row>, StorageError> collect_rows(const db::Connection& conn, const std::string& sql,
                                                    const std::vector<db::SqlValue>& params, Map map) {
  // A failure to prepare, bind, step or map returns at once and drops the rows read so far, so a
  // caller gets every row or an error, not a partial list.
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
  std::vector<Row> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    auto row = map(*stmt);
    if (!row) return err(std::move(row).error());
    rows.push_back(std::move(row).value());
  }
  stmt->reset();
  return rows;
}

// Relies on the column order both page statements share: 0 id, 1 summary text, 2 time, 3 archive
// month. Further columns must be added after these.
db::StorageResult<ListedRow> read_listed_row(const db::Statement& s) {
  auto id = s.get_text(0);
  if (!id) return err(std::move(id).error());
  auto time = s.get_i64(2);
  if (!time) return err(std::move(time).error());
  auto month = s.get_opt_text(3);
  if (!month) return err(std::move(month).error());
  return ListedRow{std::move(id).value(), s.column_text(1), *time, std::move(month).value()};
}

// For Paste this gives "SELECT r.id, substr(coalesce(r.text_content, r.filename),1,240),
// r.modified_at_ms, r.archived_month FROM paste_items r WHERE ". It ends at WHERE, so the caller
// has to add a condition.
std::string select_listed_columns(const ListingColumns& c) {
  std::string sql = "SELECT r.id, substr(";
  sql += c.text;
  sql += ",1,240), r.";
  sql += c.time;
  sql += ", r.archived_month FROM ";
  sql += c.table;
  sql += " r WHERE ";
  return sql;
}

// instr takes the search literally, so % and _ are ordinary characters, unlike with LIKE. Each use
// of this text brings one `?`, and the caller must push the search once per use, at the matching
// position.
std::string search_condition(const ListingColumns& c) {
  std::string sql = "instr(lower(";
  sql += c.text;
  sql += "), lower(?)) > 0";
  return sql;
}

// Whether the record holds the private marker: the stored tag "system:private" on its link table,
// the only way that id enters its tag ids.
std::string private_mark_column(RecordKind kind) {
  // The subquery refers to the outer row as r, so it fits only in a statement that gives the
  // record table that alias.
  const RecordKindFacts& f = record_kind_facts(kind);
  std::string sql = "EXISTS(SELECT 1 FROM ";
  sql += f.tag_table;
  sql += " rt JOIN tags t ON t.tag_pk = rt.tag_pk WHERE rt.";
  sql += f.key_column;
  sql += " = r.";
  sql += f.key_column;
  sql += " AND t.id = 'system:private')";
  return sql;
}

struct Page {
  json::Array records;
  // Counts the matches in the whole listing, not the rows held in `records`.
  std::uint64_t total = 0;
};

Result<Page, StorageError> plain_page(const db::Connection& conn, const Config& settings, RecordKind kind,
                                      const std::string& search, std::uint32_t page_size, std::uint32_t offset) {
  const ListingColumns& c = listing_columns(kind);
  RecordFilterSql scope = ai_scope_predicate(settings, kind, true);
  // The scope's values come first because its predicate opens the WHERE text; later pushes must
  // follow the order of their markers.
  std::vector<db::SqlValue> params = std::move(scope.params);
  // Every kind's text expression is NOT NULL by the schema, so the empty search matches every row;
  // leaving its condition out spares folding each text of the workspace just to count it.
  std::string where = scope.predicate;
  if (!search.empty()) {
    params.emplace_back(search);
    where += " AND " + search_condition(c);
  }

  std::string count_sql = "SELECT count(*) FROM ";
  count_sql += c.table;
  count_sql += " r WHERE ";
  count_sql += where;
  auto total = conn.query_i64(count_sql, params);
  if (!total) return err(std::move(total).error());

  // Pushed only after the count has run, since the count statement has no markers for them.
  params.emplace_back(static_cast<std::int64_t>(page_size));
  params.emplace_back(static_cast<std::int64_t>(offset));
  std::string page_sql = select_listed_columns(c) + where + " ORDER BY ";
  page_sql += c.order;
  page_sql += " LIMIT ? OFFSET ?";
  auto rows = collect_rows<ListedRow>(conn, page_sql, params, read_listed_row);
  if (!rows) return err(std::move(rows).error());

  Page page;
  page.total = static_cast<std::uint64_t>(*total);
  for (auto& row : *rows) {
    json::Object record =
        map_listed_record_row(std::move(row.id), std::move(row.summary), row.time, std::move(row.archive_month));
    // Runs several statements per record, but only for rows on the page, so the cost follows
    // page_size and not the total.
    if (auto s = enrich_listed_record(conn, settings, kind, record); !s) return err(std::move(s).error());
    page.records.emplace_back(std::move(record));
  }
  return page;
}

// Private records are searched in their redacted text only, so the search never sees a hidden value;
// every candidate is walked to count the matches past the page.
Result<Page, StorageError> redacted_page(const db::Connection& conn, const Config& settings, RecordKind kind,
                                         const std::string& search, std::uint32_t page_size, std::uint32_t offset) {
  const ListingColumns& c = listing_columns(kind);
  // Each candidate carries its private mark and whether its raw text matches, read by the same
  // statement (one snapshot) instead of two more statements per candidate.
  std::string raw_match = search_condition(c);
  // Columns 0 to 3 match read_listed_row; column 4 is the private mark and column 5 the raw match.
  std::string sql = "SELECT r.id, substr(";
  sql += c.text;
  sql += ",1,240), r.";
  sql += c.time;
  sql += ", r.archived_month, " + private_mark_column(kind) + ", " + raw_match + " FROM ";
  sql += c.table;
  sql += " r WHERE ";
  std::vector<db::SqlValue> params;
  // This copy serves the match column in the select list, which is there even for an empty search.
  // With "abc" the values are "abc", then those of the listing predicate, then "abc" again for the
  // condition below.
  params.emplace_back(search);
  sql += ai_listing_predicate(settings, kind, params);
  // The empty search matches every text (never NULL), so every listed record is a candidate.
  if (!search.empty()) {
    // A record with a redaction object stays a candidate without a raw match, because the loop
    // tests a private one against its redacted text. If it turns out not to be private, its raw
    // match is still false and it drops out there.
    params.emplace_back(search);
    sql += " AND (json_type(r.unknown_json, '$.privacyManagement.redaction')='object' OR " + raw_match + ")";
  }
  sql += " ORDER BY ";
  sql += c.order;

  struct Candidate {
    ListedRow row;
    bool is_private = false;
    bool raw_match = false;
  };
  auto candidates = collect_rows<Candidate>(
      conn, sql, params, [](const db::Statement& s) -> db::StorageResult<Candidate> {
        auto row = read_listed_row(s);
        if (!row) return err(std::move(row).error());
        return Candidate{std::move(row).value(), s.column_int64(4) != 0, !s.column_is_null(5) && s.column_int64(5) != 0};
      });
  if (!candidates) return err(std::move(candidates).error());

  // SQLite's built-in lower() folds ASCII letters only, so this folding keeps the redacted search
  // in step with the raw one.
  const std::string folded_search = ascii_lower(search);
  Page page;
  for (auto& [candidate, is_private, raw_match_found] : *candidates) {
    bool matches = raw_match_found;
    if (is_private) {
      auto view = resolve_record_privacy(conn, kind, candidate.id);
      if (!view) return err(std::move(view).error());
      // Without a redacted view the record is skipped before the total is raised, so it shows
      // neither on the page nor in the count.
      if (!*view) continue;
      const std::string& redacted = **view;
      // Replaces the raw result, so a search that hits only a hidden value finds nothing. An empty
      // search is found in any text and matches.
      matches = ascii_lower(redacted).find(folded_search) != std::string::npos;
      // The summary read from column 1 was cut from the raw text, so it has to be replaced before
      // the row is mapped.
      candidate.summary = slice_text_by_chars(redacted, 0, kListSummaryChars);
    }
    if (!matches) continue;
    ++page.total;
    // Matches off the page are still counted. With offset 1, page_size 2 and five matches, the
    // first is skipped, the second and third are added, the last two only raise the total to 5.
    if (page.total <= offset || page.records.size() >= page_size) continue;
    json::Object record = map_listed_record_row(std::move(candidate.id), std::move(candidate.summary), candidate.time,
                                                std::move(candidate.archive_month));
    if (is_private) {
      // A private record gets these two marks in place of the enrichment, so it carries no content
      // version, tags, pin scopes or favorite flag.
      record.append("privacy", "redacted");
      record.append("readOnly", true);
    } else if (auto s = enrich_listed_record(conn, settings, kind, record); !s) {
      return err(std::move(s).error());
    }
    page.records.emplace_back(std::move(record));
  }
  return page;
}

// returned × 10000 ÷ total, rounded half away from zero, as hundredths.
double coverage_percent(std::uint64_t returned, std::uint64_t total) {
  if (total == 0) return 0.0;
  // Adding total before dividing by twice the total does the rounding in integers. For 2 of 3:
  // (40000 + 3) / 6 = 6667, which becomes 66.67.
  const std::uint64_t basis_points = (returned * 20000 + total) / (2 * total);
  return static_cast<double>(basis_points) / 100.0;
}

}  // namespace

json::Object map_listed_record_row(std::string id, std::string summary, std::int64_t created_at,
                                   std::optional<std::string> archive_month) {
  json::Object record;
  record.append("id", std::move(id));
  record.append("summary", std::move(summary));
  record.append("createdAt", static_cast<long long>(created_at));
  record.append("archiveMonth", archive_month ? json::Value(std::move(*archive_month)) : json::Value(nullptr));
  return record;
}

Result<std::vector<std::string_view>, StorageError> record_pin_scopes(const db::Connection& conn, RecordKind kind,
                                                                      std::string_view record_id) {
  // The views point at the literals in kPinScopes, so they stay valid after this call.
  std::vector<std::string_view> pinned_in;
  for (std::string_view scope : kPinScopes) {
    auto tables = pin_table_for_scope(record_kind_name(kind), scope);
    if (!tables) return err(std::move(tables).error());
    std::string sql = "SELECT EXISTS(SELECT 1 FROM ";
    sql += tables->pin_table;
    sql += " p JOIN ";
    sql += tables->record_table;
    sql += " r USING(";
    sql += tables->key_column;
    sql += ") WHERE r.id=?1)";
    auto pinned = conn.query_i64(sql, {std::string(record_id)});
    if (!pinned) return err(std::move(pinned).error());
    if (*pinned != 0) pinned_in.push_back(scope);
  }
  return pinned_in;
}

// Decides whether a row gets `contentVersion` and `cleanupStatus` at all. Once suggest_cleanup is
// on, either the text grant or the image-path grant of the workspace is enough.
bool listing_cleanup_possible(const Config& settings, RecordKind kind) {
  if (kind == RecordKind::PathRef || !settings.permissions.actions.suggest_cleanup) return false;
  return content_grant(settings.permissions.read_text, kind) || content_grant(settings.permissions.image_paths, kind);
}

Result<Unit, StorageError> enrich_listed_record(const db::Connection& conn, const Config& settings, RecordKind kind,
                                                json::Object& record) {
  // The id is read back from the object, so the record must have been through
  // map_listed_record_row first.
  const json::Value* id_value = record.find("id");
  const std::string id = id_value && id_value->is_string() ? id_value->as_string() : std::string();
  const std::string_view kind_name = record_kind_name(kind);

  if (listing_cleanup_possible(settings, kind)) {
    auto version = record_content_version(conn, kind, id);
    if (!version) return err(std::move(version).error());
    // The version is part of the key, so a suggestion stored for different content is not
    // reported; the status is then null.
    auto state = conn.query_optional<std::string>(
        "SELECT state FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2 AND content_version=?3",
        {std::string(kind_name), id, *version}, [](const db::Statement& s) { return s.get_text(0); });
    if (!state) return err(std::move(state).error());
    // Moved only now, because the query above still needed the version as a parameter.
    record.append("contentVersion", std::move(version).value());
    record.append("cleanupStatus", *state ? json::Value(std::move(**state)) : json::Value(nullptr));
  }

  // Without the tags permission the key is left out, which a client can tell from the empty array
  // of an untagged record.
  if (settings.permissions.tags) {
    auto tags = record_tag_ids(conn, kind, id);
    if (!tags) return err(std::move(tags).error());
    json::Array tag_ids;
    for (auto& tag : *tags) tag_ids.emplace_back(std::move(tag));
    record.append("tagIds", std::move(tag_ids));
  }

  auto scopes = record_pin_scopes(conn, kind, id);
  if (!scopes) return err(std::move(scopes).error());
  json::Array pin_scopes;
  for (std::string_view scope : *scopes) pin_scopes.emplace_back(scope);
  record.append("pinScopes", std::move(pin_scopes));

  // COALESCE turns the NULL of a missing key into 0. A positive integer gives 1; zero, a negative
  // number or a value of another JSON type gives 0.
  std::string favorite_sql =
      "SELECT COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
      "json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM ";
  favorite_sql += listing_columns(kind).table;
  favorite_sql += " WHERE id=?1";
  auto favorite = conn.query_i64(favorite_sql, {id});
  if (!favorite) return err(std::move(favorite).error());
  record.append("isFavorite", *favorite != 0);
  return Unit{};
}

Result<json::Value> list_records_for_ai(Storage& storage, const Config& settings, const ListArgs& args) {
  const RecordKind kind = args.kind;
  const std::uint32_t configured = configured_limit(settings.record_query_limits, kind);
  const std::uint32_t wanted = args.limit.value_or(configured);
  // A limit outside 1 to 100 is refused, while one inside it but above the configured limit is
  // lowered: with 20 configured, 50 gives pages of 20 and 150 gives the error. The search is
  // measured in bytes, not characters.
  if (configured < 1 || configured > 100 || wanted < 1 || wanted > 100 || args.offset > kListMaxOffset ||
      args.search.size() > kListMaxSearchBytes) {
    return err(kInvalidPage);
  }
  const std::uint32_t page_size = std::min(wanted, configured);
  const std::uint32_t offset = args.offset;

  // One transaction covers the count, the page and the enrichment, so the total and the rows
  // describe the same state.
  auto page = run_read_transaction(storage, [&](db::Connection& conn) -> Result<Page, StorageError> {
    if (redaction_mode(settings, kind)) return redacted_page(conn, settings, kind, args.search, page_size, offset);
    return plain_page(conn, settings, kind, args.search, page_size, offset);
  });
  if (!page) return err(page.error().display());

  const std::uint64_t returned = page->records.size();
  const std::uint64_t total = page->total;
  // With offset 40, 20 rows returned and a total of 70, 60 < 70 means more and the next offset is
  // 60. An offset past the total returns no rows and reports no more.
  const bool has_more = offset + returned < total;
  const std::uint64_t next = static_cast<std::uint64_t>(offset) + page_size;
  // More records exist, but the next offset would be refused by the check above, so `nextOffset`
  // becomes null and the message tells the client to narrow the search.
  const bool truncated = has_more && next > kListMaxOffset;

  json::Object result;
  result.append("kind", std::string(record_kind_name(kind)));
  result.append("records", std::move(page->records));
  result.append("defaultLimit", configured);
  result.append("effectiveLimit", page_size);
  result.append("returnedCount", static_cast<unsigned long long>(returned));
  result.append("total", static_cast<unsigned long long>(total));
  // Covers this page alone, not the pages before it: 20 rows of 70 give 28.57 at any offset.
  result.append("pageCoveragePercent", coverage_percent(returned, total));
  result.append("hasMore", has_more);
  result.append("nextOffset", has_more && !truncated ? json::Value(static_cast<unsigned long long>(next))
                                                     : json::Value(nullptr));
  result.append("truncated", truncated);
  result.append("message", truncated ? json::Value(kTruncatedMessage) : json::Value(nullptr));
  return json::Value(std::move(result));
}

}  // namespace tova::automation
