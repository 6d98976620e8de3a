// Related records: for one record, the others that share its content group, its user tags, its
// source application within ten minutes, or its file or PDF project, limited to the records the
// browser's current query admits. The per-record facts come from one SQL union that the Markdown
// mirror reads as well; the mirror ranks its own candidates in the order the statement does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_browser/items.h"
#include "records/content_browser/query.h"
#include "records/content_groups/record_ref.h"
#include "records/record_pages/statements.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

class Storage;

// The four reasons, exact and case-sensitive, in their text order.
inline constexpr std::string_view kRelatedReasons[] = {"application", "file", "group", "tags"};
// Same application counts within this many milliseconds, both ends included.
inline constexpr std::int64_t kRelatedApplicationWindowMs = 600000;
inline constexpr std::size_t kRelatedPreviewPerReason = 4;
inline constexpr std::int64_t kRelatedPageLimit = 31;
inline constexpr std::int64_t kRelatedMaxOffset = 100000;
inline constexpr std::size_t kRelatedMaxIdBytes = 4096;

// The record's group id expression against the kind's table aliased `r`: its content group, else
// "legacy:<kind>:<legacy id>", else NULL.
std::string content_group_of_record_sql(RecordKind kind);

// The union of one `meta` row per live record of every kind, with the columns
// kind,id,group_id,at,tags,app,path,pdf (no parameters).
std::string build_related_record_queries();
// The `meta` row of the kind's live record whose id is the one parameter.
std::string related_record_meta_sql(RecordKind kind);

struct RelatedRow {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::string reason;
  std::int64_t score = 0;  // orders the rows; never sent
};

// "related_query_invalid" for an empty or too long id, an unknown reason or an offset out of range.
Result<Unit, StorageError> validate_related_request(const RecordRef& source, const std::optional<std::string>& reason,
                                                   std::int64_t offset);

// Validates the request ("related_query_invalid"), then runs the related statement over the
// records `allowed_sql` selects (its `kind` and `id` columns) and answers its rows in order: the
// best four of every reason without `reason`, else one page of 31 from `offset`.
Result<std::vector<RelatedRow>, StorageError> read_related_rows(const db::Connection& conn, const RecordRef& source,
                                                                std::string_view allowed_sql,
                                                                const std::vector<db::SqlValue>& allowed_params,
                                                                const std::optional<std::string>& reason,
                                                                std::int64_t offset);

// The same rows, read from the source's own facts and the list keys: each reason's candidates are
// found through what they share with the source (group keys, tag links, first-seen times within
// the window, files and paths), ranked, and held to the query's conditions (`parts`, of
// build_content_kind_sql) only as far down the ranking as the answer reaches.
Result<std::vector<RelatedRow>, StorageError> read_related_rows_keyed(const db::Connection& conn,
                                                                      const RecordRef& source,
                                                                      const std::vector<ContentKindSql>& parts,
                                                                      const std::optional<std::string>& reason,
                                                                      std::int64_t offset);

struct RelatedRecord {
  std::string reason;
  ContentItem item;
};
// Written {"reason":…,"item":{…}}.
const json::Record<RelatedRecord>& describe(json::Tag<RelatedRecord>);

// The rows as records, in row order, each with the summary item of its record under one read
// transaction on `conn`; a row whose record yields no item is left out.
Result<std::vector<RelatedRecord>, StorageError> load_related_records(Storage& storage, const db::Connection& conn,
                                                                      std::span<const RelatedRow> rows);

// The command's work: the records `query` admits are the candidates (the source itself need not be
// admitted); one read transaction covers the rows and their items. A query refusal comes before
// any connection is taken. `keys` picks the rows' statements (the computed ones are the reference).
Result<std::vector<RelatedRecord>, StorageError> query_related_records(Storage& storage, const RecordRef& source,
                                                                       const ContentQuery& query,
                                                                       const std::optional<std::string>& reason,
                                                                       std::int64_t offset,
                                                                       KeyForm keys = KeyForm::ListKeys);

// One `meta` record as the Markdown mirror holds it, as far as the ranking reads it.
struct RelatedMeta {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::int64_t at = 0;  // 0 when the row has no time
};
struct RelatedCandidate {
  std::size_t index = 0;  // into the mirror's meta list
  std::int64_t score = 0;
};

// Stable sort of row indices by the rows' time, ascending.
void sort_by_related_time(std::vector<std::size_t>& indices, std::span<const RelatedMeta> rows);
// Stable sort: score descending, then time descending, then kind name and id ascending (bytes).
void sort_related_ranking(std::vector<RelatedCandidate>& candidates, std::span<const RelatedMeta> rows);
// One reason's candidates in the statement's order: each candidate once (its first pair), then
// the ranking order. Fewer than two pairs come back unchanged.
std::vector<RelatedCandidate> rank_related_candidates(std::vector<RelatedCandidate> candidates,
                                                      std::span<const RelatedMeta> rows);

}  // namespace tova
