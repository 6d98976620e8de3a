// The content browser's query: which records of the three kinds take part, how they fold into
// display units (a record without a group, or all matching records of one group), the one
// statement that orders and cuts a page of units, the fingerprint that binds a cursor to its
// query, and the cursor's text form. Everything here builds text except the search excerpts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_browser/items.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

inline constexpr std::int64_t kContentUnpinnedRank = 9223372036854775807LL;

struct ContentQuery {
  std::optional<std::string> month;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<RecordKind> kind;
  std::string scope = "history";  // "history", "archive", "favorites" or "all"
  std::string search;             // used trimmed; the fingerprint hashes it as given
  std::vector<std::string> tag_ids;
  bool groups_only = false;
  bool ungrouped_only = false;
  bool only_favorites = false;
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};
// Every key optional; `scope`, `search`, `tagIds`, the three flags and `limit` refuse null.
// Written with every key in the order above, absent values as null.
const json::Record<ContentQuery>& describe(json::Tag<ContentQuery>);

struct ContentCursor {
  std::string query;  // the fingerprint of the listing
  std::int64_t time = 0;
  std::string key;
  std::int64_t pin = 0;
  std::int64_t restoration = 0;
};
// All five keys required, no others.
const json::Record<ContentCursor>& describe(json::Tag<ContentCursor>);

// The invalid-data error "content_query_invalid".
StorageError content_query_invalid();

// A favourite: `favoriteAtMs` in the record's unknown_json (table alias `alias`) is a JSON integer
// above 0; a text "123" or a fraction is none.
std::string content_favorite_sql(std::string_view alias);

struct ContentSql {
  std::string sql;
  std::vector<db::SqlValue> params;
};

// One kind's unit rows: the select list (kind, id, group_id, entered_at, pin_rank, restoration,
// unit_key) over the kind's table aliased `r`, the joins it reads after that table, and its WHERE
// conditions with their parameters (the select list and the joins have none).
struct ContentKindSql {
  RecordKind kind = RecordKind::Ocr;
  std::string columns;
  std::string joins;
  std::string where_joins;  // those of `joins` that `where` reads
  std::string where;
  std::vector<db::SqlValue> params;
  // "SELECT columns FROM <table> r joins WHERE where".
  std::string select_sql() const;
};

// Validates the query, then gives one part per kind taking part, in kind order. Reads nothing.
Result<std::vector<ContentKindSql>, StorageError> build_content_kind_sql(const ContentQuery& query);
// Validates the query, then gives the per-kind union of unit rows (columns kind, id, group_id,
// entered_at, pin_rank, restoration, unit_key) with its parameters. Reads nothing.
Result<ContentSql, StorageError> build_content_unit_sql(const ContentQuery& query);
// A legacy group's creation time over its records aliased `alias` (an aggregate): the smallest
// positive integer `createdAtMs` of their group marks.
std::string legacy_group_time_sql(RecordKind kind, std::string_view alias);
// The groups' creation times a scope takes into account (columns id, created_at_ms); under
// "history" and "all" it reads the page statement's `base` and runs only inside it.
std::string content_group_times_sql(std::string_view scope);
// "groups-v2:" and the SHA-256 of the query's JSON form with `cursor` null and `limit` 50.
std::string content_query_fingerprint(const ContentQuery& query);

std::string encode_content_cursor(const ContentCursor& cursor);
// The cursor of `text`, or "content_query_invalid" when it is not one this listing wrote.
Result<ContentCursor, StorageError> decode_content_cursor(std::string_view text, std::string_view fingerprint);

// The statement of one page: totals, then one row per matching record of each of the first
// `limit` + 1 units after `cursor` (an empty page: one row of totals). Columns: total, records,
// pins, unit_key, entered_at, pin_rank, restoration, kind, id, group_id, record_pin_rank.
struct ContentPageForm {
  // Common table expressions the statement begins with (each followed by a comma), and the values
  // of their placeholders.
  std::string ctes;
  std::vector<db::SqlValue> params;
  // `units` then has a further column `walked`, and one of `ctes` is `matching` (column n, the
  // number of matching records): the units of walked rows are each one record, never pinned, and
  // the totals count the others and add the records they leave out.
  bool counted = false;
};
ContentSql content_page_sql(const ContentSql& units, std::string_view group_times_sql,
                            const std::optional<ContentCursor>& cursor, std::uint64_t limit,
                            const ContentPageForm& form = {});

// Sets "searchExcerpt" and (unless a privacy review is pending) "searchNoteExcerpt" in each
// item's record for a non-empty trimmed `search`, reading on `conn`.
Result<Unit, StorageError> attach_content_search_excerpts(const db::Connection& conn, std::string_view search,
                                                          std::vector<ContentItem>& items);

}  // namespace tova
