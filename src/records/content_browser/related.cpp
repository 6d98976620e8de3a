/*
 * Builds one SQL statement that pairs a source record with the others, scores each pair under up
 * to four reasons, and turns the ranked rows into records with their summary items. A request
 * passes through query_related_records, which builds the query's SQL first and then, inside one
 * read transaction, gets the rows by either form and hands them to load_related_records. The
 * computed form joins the per-record facts of meta_select to the source inside related_statement.
 * The sorting functions at the end touch no database: they repeat the statement's ordering over
 * rows held in memory, so a change to the SQL's ORDER BY must be made in newer_or_first as well.
 */
#include "records/content_browser/related.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "records/record_pages/statements.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace {

// Selects one kind's facts under the alias `r`, which the expressions passed in rely on.
// `condition` is pasted straight after the WHERE term, so it must be empty or start with " AND".
std::string meta_select(RecordKind kind, std::string_view condition = "") {
  const std::string_view name = record_kind_name(kind);
  std::string path;
  std::string pdf;
  // A path reference has no asset row here, so its own path serves as the file and its projects
  // are found by that path.
  if (kind == RecordKind::PathRef) {
    path = "r.original_path";
    pdf = "(SELECT json_group_array(project_pk) FROM pdf_projects WHERE source_path=r.original_path)";
  } else {
    const std::string_view asset = kind == RecordKind::Ocr ? "r.image_asset_file_pk" : "r.asset_file_pk";
    path = fmt::format("(SELECT COALESCE(external_path,managed_path) FROM asset_files WHERE asset_file_pk={})", asset);
    // UNION drops a project tied to the record both ways.
    pdf = fmt::format(
        "(SELECT json_group_array(project_pk) FROM (SELECT project_pk FROM pdf_project_files WHERE asset_file_pk={0} "
        "UNION SELECT project_pk FROM pdf_projects WHERE source_asset_file_pk={0}))",
        asset);
  }
  // The time is the activity row's when there is one, else the kind's own time column. Only Ocr
  // rows are filtered by deletion; the constant 1 for the other kinds keeps the WHERE valid for an
  // appended condition.
  return fmt::format(
      "SELECT '{0}' AS kind,r.id AS id,{1} AS group_id,"
      "COALESCE((SELECT a.created_at_ms FROM record_activity a WHERE a.kind='{0}' AND a.record_id=r.id),r.{2}) AS at,"
      "{3} AS tags,"
      "(SELECT s.app_id FROM source_app_records s WHERE s.kind='{0}' AND s.record_id=r.id) AS app,"
      "{4} AS path,{5} AS pdf FROM {6} r WHERE {7}{8}",
      name, content_group_of_record_sql(kind), record_kind_time_column(kind), record_tag_ids_sql(kind), path, pdf,
      record_kind_table(kind), kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1", condition);
}


// The source is looked up in `meta`, not in `allowed`, so it may lie outside the query; a source
// missing from `meta` gives no rows. NULL group ids and apps never compare equal, so records
// without them don't match each other. A record appears once under each reason it meets.
// Application scores fall with distance: four minutes apart gives 600000 - 240000 = 360000, and
// exactly ten minutes gives 0 but still matches.
std::string related_statement(std::string_view allowed_sql, bool page) {
  std::string sql = fmt::format(
      "WITH allowed AS MATERIALIZED ({0}), meta AS MATERIALIZED ({1}),\n"
      "source AS (SELECT * FROM meta WHERE kind=? AND id=?),\n"
      "pairs AS (SELECT m.kind AS kind,m.id AS id,m.group_id AS group_id,m.at AS at,m.app AS app,m.path AS path,"
      "m.pdf AS pdf,s.group_id AS source_group,s.app AS source_app,s.at AS source_at,s.path AS source_path,"
      "s.pdf AS source_pdf,"
      "(SELECT count(*) FROM json_each(m.tags) mt JOIN json_each(s.tags) st ON mt.value=st.value "
      "WHERE mt.value NOT LIKE 'system:%') AS common_tags "
      "FROM meta m CROSS JOIN source s "
      "WHERE (m.kind,m.id) IN (SELECT kind,id FROM allowed) AND (m.kind<>s.kind OR m.id<>s.id)),\n"
      "matches AS (SELECT kind,id,at,'group' AS reason,1 AS score FROM pairs WHERE group_id=source_group\n"
      "UNION ALL SELECT kind,id,at,'tags',common_tags FROM pairs WHERE common_tags>0\n"
      "UNION ALL SELECT kind,id,at,'application',{2}-abs(at-source_at) FROM pairs "
      "WHERE app=source_app AND abs(at-source_at)<={2}\n"
      "UNION ALL SELECT kind,id,at,'file',1 FROM pairs WHERE (path IS NOT NULL AND path<>'' AND path=source_path) "
      "OR EXISTS(SELECT 1 FROM json_each(pdf) mp JOIN json_each(source_pdf) sp ON mp.value=sp.value)),\n"
      "ranked AS (SELECT kind,id,at,reason,score,"
      "row_number() OVER(PARTITION BY reason ORDER BY score DESC,at DESC,kind,id) AS position FROM matches)\n"
      "SELECT kind,id,reason,score FROM ranked ",
      allowed_sql, build_related_record_queries(), kRelatedApplicationWindowMs);
  // Within a single reason this ORDER BY equals the window's order, so a page continues the same
  // ranking the preview cuts at position 4. The preview takes no parameters of its own.
  sql.append(page ? "WHERE reason=? ORDER BY score DESC,at DESC,kind,id LIMIT ? OFFSET ?"
                  : fmt::format("WHERE position<={} ORDER BY reason,position", kRelatedPreviewPerReason));
  return sql;
}

// Compares two rows by the ranking's tie-breakers: newer first, then kind name, then id.
bool newer_or_first(const RelatedMeta& a, const RelatedMeta& b) {
  if (a.at != b.at) return a.at > b.at;
  // Kinds compare by name because the statement sorts its `kind` column as text; the enum's order
  // could differ.
  const std::string_view ak = record_kind_name(a.kind);
  const std::string_view bk = record_kind_name(b.kind);
  if (ak != bk) return ak < bk;
  return a.id < b.id;  // std::string compares as unsigned bytes
}

}  // namespace

std::string content_group_of_record_sql(RecordKind kind) { return content_group_key_sql(kind, "r"); }

// Both ends of the ranges are accepted: an id of 4096 bytes and an offset of 100000 pass. An
// absent reason is valid, and the offset is checked even then, though the computed preview doesn't
// use it.
Result<Unit, StorageError> validate_related_request(const RecordRef& source, const std::optional<std::string>& reason,
                                                   std::int64_t offset) {
  const auto invalid = [] { return err(StorageError::invalid_data("related_query_invalid")); };
  if (source.id.empty() || source.id.size() > kRelatedMaxIdBytes) return invalid();
  if (reason && std::find(std::begin(kRelatedReasons), std::end(kRelatedReasons), *reason) == std::end(kRelatedReasons))
    return invalid();
  if (offset < 0 || offset > kRelatedMaxOffset) return invalid();
  return Unit{};
}

std::string related_record_meta_sql(RecordKind kind) { return meta_select(kind, " AND r.id=?"); }

// Must stay free of parameters: related_statement places this text between the allowed SQL and the
// source's placeholders, so an extra one would shift the bindings after it.
std::string build_related_record_queries() {
  std::string sql;
  for (RecordKind kind : kAllRecordKinds) {
    if (!sql.empty()) sql.append(" UNION ALL ");
    sql.append(meta_select(kind));
  }
  return sql;
}

Result<std::vector<RelatedRow>, StorageError> read_related_rows(const db::Connection& conn, const RecordRef& source,
                                                                std::string_view allowed_sql,
                                                                const std::vector<db::SqlValue>& allowed_params,
                                                                const std::optional<std::string>& reason,
                                                                std::int64_t offset) {
  TOVA_CHECK(validate_related_request(source, reason, offset));

  // Bound by position, in the order the placeholders occur in the text: the allowed SQL's, the
  // source's kind and id, then for a page the reason, limit and offset. With two allowed
  // parameters a page binds seven values.
  std::vector<db::SqlValue> params = allowed_params;
  params.emplace_back(std::string(record_kind_name(source.kind)));
  params.emplace_back(source.id);
  if (reason) {
    params.emplace_back(*reason);
    params.emplace_back(kRelatedPageLimit);
    params.emplace_back(offset);
  }
  TOVA_TRY(auto stmt, conn.prepare(related_statement(allowed_sql, reason.has_value())));
  TOVA_CHECK(stmt.bind_all(params));
  std::vector<RelatedRow> rows;
  while (true) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(auto kind_name, stmt.get_text(0));
    TOVA_TRY(const RecordKind kind, parse_record_kind(kind_name));
    TOVA_TRY(auto id, stmt.get_text(1));
    TOVA_TRY(auto row_reason, stmt.get_text(2));
    TOVA_TRY(const std::int64_t score, stmt.get_i64(3));
    rows.push_back(RelatedRow{kind, std::move(id), std::move(row_reason), score});
  }
  return rows;
}

const json::Record<RelatedRecord>& describe(json::Tag<RelatedRecord>) {
  static const auto& r = json::describe_record<RelatedRecord>("RelatedRecord", [](auto& r) {
    r.field("reason", &RelatedRecord::reason).required();
    r.field("item", &RelatedRecord::item).required();
  });
  return r;
}

Result<std::vector<RelatedRecord>, StorageError> load_related_records(Storage& storage, const db::Connection& conn,
                                                                      std::span<const RelatedRow> rows) {
  std::vector<RecordRef> refs;
  std::unordered_map<RecordRef, std::size_t> index;
  for (const auto& row : rows) {
    RecordRef ref{row.kind, row.id};
    // A record related for several reasons has several rows but is loaded once.
    if (index.contains(ref)) continue;
    index.emplace(ref, index.size());
    refs.push_back(std::move(ref));
  }
  // Asked even without rows: a store without a data folder cannot answer related records at all.
  TOVA_CHECK(require_data_dir(storage));
  TOVA_TRY(auto items, load_content_items(storage, conn, refs, true));
  // The map points into `items`, which must not change while it is in use.
  std::unordered_map<RecordRef, const ContentItem*> by_ref;
  for (const auto& item : items) by_ref.emplace(item.reference, &item);
  std::vector<RelatedRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto found = by_ref.find(RecordRef{row.kind, row.id});
    if (found == by_ref.end()) continue;
    // The item is copied, not moved, since a later row with another reason may need the same one.
    out.push_back(RelatedRecord{row.reason, *found->second});
  }
  return out;
}

Result<std::vector<RelatedRecord>, StorageError> query_related_records(Storage& storage, const RecordRef& source,
                                                                       const ContentQuery& query,
                                                                       const std::optional<std::string>& reason,
                                                                       std::int64_t offset, KeyForm keys) {
  // Both forms of the query are built whichever `keys` asks for, so a refusal by either builder
  // ends the call under both settings.
  TOVA_TRY(const auto parts, build_content_kind_sql(query));
  TOVA_TRY(const ContentSql allowed, build_content_unit_sql(query));
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<std::vector<RelatedRecord>, StorageError> {
    std::vector<RelatedRow> rows;
    if (keys == KeyForm::ListKeys) {
      TOVA_TRY(rows, read_related_rows_keyed(conn, source, parts, reason, offset));
    } else {
      TOVA_TRY(rows, read_related_rows(conn, source, allowed.sql, allowed.params, reason, offset));
    }
    return load_related_records(storage, conn, rows);
  });
}

// Each index must be below rows.size(); rows of equal time keep their incoming order.
void sort_by_related_time(std::vector<std::size_t>& indices, std::span<const RelatedMeta> rows) {
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].at < rows[b].at; });
}

void sort_related_ranking(std::vector<RelatedCandidate>& candidates, std::span<const RelatedMeta> rows) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](const RelatedCandidate& a, const RelatedCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return newer_or_first(rows[a.index], rows[b.index]);
  });
}

std::vector<RelatedCandidate> rank_related_candidates(std::vector<RelatedCandidate> candidates,
                                                      std::span<const RelatedMeta> rows) {
  if (candidates.size() < 2) return candidates;
  // Sorting by index brings duplicates together, and stability keeps the first given in front for
  // unique to retain. Pairs of index and score (5,2), (3,1), (5,9) become (3,1), (5,2), (5,9), and
  // (5,9) is dropped even though it scores higher. The ranking must come after this, as it would
  // separate duplicates whose scores differ.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RelatedCandidate& a, const RelatedCandidate& b) { return a.index < b.index; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const RelatedCandidate& a, const RelatedCandidate& b) { return a.index == b.index; }),
                   candidates.end());
  sort_related_ranking(candidates, rows);
  return candidates;
}

}  // namespace tova
