// Related records read from the source's own facts and the list keys. The computed statement of
// related.cpp builds the facts of every record and the whole set the query admits on each call;
// here each reason's candidates come from what they share with the source, through the index of
// that fact, in the ranking's order, and only as many are held to the query as the answer needs.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "records/content_browser/related.h"
#include "records/content_browser/sql_piece.h"
#include "storage/list_keys.h"

namespace tova {

namespace {

using db::SqlValue;

// The source's facts, as its `meta` row has them.
struct SourceFacts {
  std::optional<std::string> group_id;
  std::int64_t at = 0;
  std::string tags = "[]";
  std::optional<std::string> app;
  std::optional<std::string> path;
  std::string pdf = "[]";
};

Result<std::optional<SourceFacts>, StorageError> read_source(const db::Connection& conn, const RecordRef& source) {
  return conn.query_optional<SourceFacts>(
      fmt::format("SELECT group_id,at,tags,app,path,pdf FROM ({})", related_record_meta_sql(source.kind)),
      {SqlValue(source.id)}, [](const db::Statement& s) -> db::StorageResult<SourceFacts> {
        SourceFacts f;
        TOVA_TRY(f.group_id, s.get_opt_text(0));
        TOVA_TRY(f.at, s.get_i64(1));
        TOVA_TRY(f.tags, s.get_text(2));
        TOVA_TRY(f.app, s.get_opt_text(3));
        TOVA_TRY(f.path, s.get_opt_text(4));
        TOVA_TRY(f.pdf, s.get_text(5));
        return f;
      });
}

struct Candidate {
  RecordKind kind = RecordKind::Ocr;
  std::int64_t pk = 0;
  std::string id;
  std::int64_t score = 0;
};

// Candidate statements select kind, record_pk, record_id, at, score in the ranking's order (score
// descending, time descending, kind name, id) and end in "LIMIT ?", left for the caller to bind.
constexpr std::string_view kRanking = "ORDER BY score DESC,at DESC,kind,record_id LIMIT ?";

std::string key_columns(std::string_view score) {
  return fmt::format("k.kind AS kind,k.record_pk AS record_pk,k.record_id AS record_id,k.seen AS at,{} AS score",
                     score);
}

// Records of the source's group.
SqlPiece group_candidates(const std::string& group_id, std::int64_t limit) {
  SqlPiece sql;
  sql.add(fmt::format("SELECT {} FROM record_list_keys k INDEXED BY {} WHERE k.kind IN ('ocr','paste','path_ref') "
                      "AND k.group_key=? AND k.group_key IS NOT NULL AND k.live=1 {}",
                      key_columns("1"), kListKeysGroupIndex, kRanking))
      .bind(group_id)
      .bind(limit);
  return sql;
}

// Records linked to the source's stored tags whose ids are not of the system's form, scored by
// how many of them they share.
SqlPiece tag_candidates(const std::string& tags, std::int64_t limit) {
  SqlPiece shared;
  for (const RecordKind kind : kAllRecordKinds) {
    if (!shared.text.empty()) shared.add(" UNION ALL ");
    const std::string_view pk = record_kind_key_column(kind);
    shared
        .add(fmt::format("SELECT '{0}' AS kind,rt.{1} AS pk,count(*) AS shared FROM {2} rt WHERE rt.tag_pk IN "
                         "(SELECT tag_pk FROM tags WHERE id IN (SELECT value FROM json_each(?)) AND "
                         "id NOT LIKE 'system:%') GROUP BY rt.{1}",
                         record_kind_name(kind), pk, record_kind_tag_table(kind)))
        .bind(tags);
  }
  SqlPiece sql;
  sql.add(fmt::format("SELECT {} FROM (", key_columns("c.shared")))
      .add(shared)
      .add(fmt::format(") c CROSS JOIN record_list_keys k ON k.kind=c.kind AND k.record_pk=c.pk WHERE k.live=1 {}",
                       kRanking))
      .bind(limit);
  return sql;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Records of the source's application first seen within the window around the source: those first
// seen at their stamp through the stamp's index (both sides of the archive), the others (restored,
// imported again) through that of the first-seen time.
SqlPiece application_candidates(const std::string& app, std::int64_t at, std::int64_t limit) {
  const std::string score = fmt::format("{}-abs(k.seen-?)", kRelatedApplicationWindowMs);
  SqlPiece sql;
  for (const RecordKind kind : kAllRecordKinds) {
    const std::pair<std::string_view, std::string_view> walks[] = {
        {"k.archived IN (0,1) AND k.stamp>=? AND k.stamp<=? AND k.seen=k.stamp", kListKeysStampIndex},
        {"k.seen IS NOT k.stamp AND k.seen>=? AND k.seen<=?", kListKeysSeenIndex}};
    for (const auto& [range, index] : walks) {
      if (!sql.text.empty()) sql.add(" UNION ALL ");
      sql.add(fmt::format("SELECT {} FROM record_list_keys k INDEXED BY {} WHERE k.kind='{}' AND k.live=1 AND {} AND "
                          "abs(k.seen-?)<={} AND EXISTS(SELECT 1 FROM source_app_records s WHERE s.kind=k.kind AND "
                          "s.record_id=k.record_id AND s.app_id=?)",
                          key_columns(score), index, record_kind_name(kind), range, kRelatedApplicationWindowMs))
          .bind(at)
          .bind(saturating_add(at, -kRelatedApplicationWindowMs))
          .bind(saturating_add(at, kRelatedApplicationWindowMs))
          .bind(at)
          .bind(app);
    }
  }
  SqlPiece out{fmt::format("SELECT * FROM ({}) {}", sql.text, kRanking), std::move(sql.params)};
  return std::move(out.bind(limit));
}

// The files (asset rows) and the paths the source shares: its own path, and those of its PDF
// projects (their files and source files, and the paths they were opened from).
struct SharedFiles {
  std::vector<std::int64_t> assets;
  std::vector<std::string> paths;
};

Result<SharedFiles, StorageError> shared_files(const db::Connection& conn, const SourceFacts& source) {
  SharedFiles out;
  auto read_assets = [&](std::string_view sql, const std::vector<SqlValue>& params) -> Result<Unit, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(sql));
    TOVA_CHECK(stmt.bind_all(params));
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) return Unit{};
      TOVA_TRY(const std::int64_t pk, stmt.get_i64(0));
      out.assets.push_back(pk);
    }
  };
  if (source.path && !source.path->empty()) {
    TOVA_CHECK(read_assets("SELECT asset_file_pk FROM asset_files WHERE external_path=?1 UNION SELECT asset_file_pk "
                           "FROM asset_files WHERE external_path IS NULL AND managed_path=?1",
                           {SqlValue(*source.path)}));
    out.paths.push_back(*source.path);
  }
  TOVA_CHECK(read_assets(
      "SELECT asset_file_pk FROM pdf_project_files WHERE project_pk IN (SELECT value FROM json_each(?1)) UNION "
      "SELECT source_asset_file_pk FROM pdf_projects WHERE project_pk IN (SELECT value FROM json_each(?1)) AND "
      "source_asset_file_pk IS NOT NULL",
      {SqlValue(source.pdf)}));
  TOVA_TRY(auto paths, conn.prepare("SELECT DISTINCT source_path FROM pdf_projects WHERE project_pk IN "
                                    "(SELECT value FROM json_each(?1))"));
  TOVA_CHECK(paths.bind(1, source.pdf));
  for (;;) {
    TOVA_TRY(const bool more, paths.step());
    if (!more) break;
    TOVA_TRY(std::string path, paths.get_text(0));
    out.paths.push_back(std::move(path));
  }
  std::sort(out.assets.begin(), out.assets.end());
  out.assets.erase(std::unique(out.assets.begin(), out.assets.end()), out.assets.end());
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

// Beyond this many files and paths their records are gathered in one sorted set instead of one
// ordered walk each (a compound statement has a bounded number of parts).
constexpr std::size_t kMaxFileWalks = 48;

// Records holding one of the files or naming one of the paths: each file and path walked in the
// ranking's order, each walk cut at the limit, the records of several walks taken once.
SqlPiece file_candidates(const SharedFiles& files, std::int64_t limit) {
  SqlPiece walks;
  auto walk = [&](const std::string& where, SqlValue value, std::string_view index) {
    if (!walks.text.empty()) walks.add(" UNION ");
    walks.add(fmt::format("SELECT * FROM (SELECT {} FROM record_list_keys k INDEXED BY {} WHERE {} AND k.live=1 "
                          "ORDER BY k.seen DESC,k.record_id LIMIT ?)",
                          key_columns("1"), index, where))
        .bind(std::move(value))
        .bind(limit);
  };
  if (files.assets.size() + files.paths.size() <= kMaxFileWalks) {
    for (const std::int64_t asset : files.assets)
      for (const std::string_view kind : {std::string_view("ocr"), std::string_view("paste")})
        walk(fmt::format("k.kind='{}' AND k.kind<>'path_ref' AND k.asset_file=?", kind), asset, kListKeysAssetIndex);
    for (const std::string& path : files.paths) walk("k.path=? AND k.path IS NOT NULL", path, kListKeysPathIndex);
  } else {
    json::Array assets;
    for (const std::int64_t asset : files.assets) assets.emplace_back(static_cast<long long>(asset));
    json::Array paths;
    for (const std::string& path : files.paths) paths.emplace_back(path);
    walks.add(fmt::format("SELECT {} FROM record_list_keys k WHERE k.kind IN ('ocr','paste') AND k.kind<>'path_ref' "
                          "AND k.live=1 AND k.asset_file IN (SELECT value FROM json_each(?)) UNION SELECT {} FROM "
                          "record_list_keys k WHERE k.path IN (SELECT value FROM json_each(?)) AND k.path IS NOT NULL "
                          "AND k.live=1",
                          key_columns("1"), key_columns("1")))
        .bind(json::to_compact(json::Value(std::move(assets))))
        .bind(json::to_compact(json::Value(std::move(paths))));
  }
  if (walks.text.empty()) return {};
  SqlPiece sql{fmt::format("SELECT * FROM ({}) {}", walks.text, kRanking), std::move(walks.params)};
  return std::move(sql.bind(limit));
}

// The kind's candidates among `pks` that the query admits.
Result<std::unordered_set<std::int64_t>, StorageError> admitted(const db::Connection& conn, const ContentKindSql& part,
                                                               const std::vector<std::int64_t>& pks) {
  std::unordered_set<std::int64_t> out;
  if (pks.empty()) return out;
  json::Array keys;
  for (const std::int64_t pk : pks) keys.emplace_back(static_cast<long long>(pk));
  const std::string list = json::to_compact(json::Value(std::move(keys)));
  SqlPiece sql;
  sql.add(fmt::format("SELECT r.{0} FROM json_each(?) j CROSS JOIN {1} r ON r.{0}=j.value{2} WHERE ",
                      record_kind_key_column(part.kind), record_kind_table(part.kind), part.where_joins))
      .bind(list)
      .add(part.where, part.params);
  TOVA_TRY(auto stmt, conn.prepare(sql.text));
  TOVA_CHECK(stmt.bind_all(sql.params));
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    TOVA_TRY(const std::int64_t pk, stmt.get_i64(0));
    out.insert(pk);
  }
  return out;
}

// The first `wanted` candidates of one reason that the query admits, the source left out: the
// candidates are read in ranking order in growing batches, each batch held to the query.
using CandidateSql = std::function<SqlPiece(std::int64_t limit)>;

Result<std::vector<Candidate>, StorageError> admitted_candidates(const db::Connection& conn,
                                                                 const CandidateSql& candidates,
                                                                 const RecordRef& source,
                                                                 const std::vector<ContentKindSql>& parts,
                                                                 std::size_t wanted) {
  std::vector<Candidate> out;
  if (!candidates) return out;
  std::size_t checked = 0;
  for (std::int64_t limit = static_cast<std::int64_t>(wanted) + 8;; limit *= 4) {
    const SqlPiece bound = candidates(limit);
    if (bound.text.empty()) return out;
    TOVA_TRY(auto stmt, conn.prepare(bound.text));
    TOVA_CHECK(stmt.bind_all(bound.params));
    std::vector<Candidate> ranked;
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      Candidate c;
      TOVA_TRY(const std::string kind, stmt.get_text(0));
      TOVA_TRY(c.kind, parse_record_kind(kind));
      TOVA_TRY(c.pk, stmt.get_i64(1));
      TOVA_TRY(c.id, stmt.get_text(2));
      TOVA_TRY(c.score, stmt.get_i64(4));
      ranked.push_back(std::move(c));
    }
    // Hold the new ones to the query, kind by kind, and keep those it admits in ranking order.
    std::vector<std::unordered_set<std::int64_t>> admits(3);
    for (const ContentKindSql& part : parts) {
      std::vector<std::int64_t> pks;
      for (std::size_t i = checked; i < ranked.size(); ++i)
        if (ranked[i].kind == part.kind) pks.push_back(ranked[i].pk);
      TOVA_TRY(admits[static_cast<int>(part.kind)], admitted(conn, part, pks));
    }
    for (std::size_t i = checked; i < ranked.size() && out.size() < wanted; ++i) {
      const Candidate& c = ranked[i];
      if (c.kind == source.kind && c.id == source.id) continue;
      if (admits[static_cast<int>(c.kind)].contains(c.pk)) out.push_back(c);
    }
    checked = ranked.size();
    if (out.size() >= wanted || ranked.size() < static_cast<std::size_t>(limit)) return out;
  }
}

}  // namespace

Result<std::vector<RelatedRow>, StorageError> read_related_rows_keyed(const db::Connection& conn,
                                                                      const RecordRef& source,
                                                                      const std::vector<ContentKindSql>& parts,
                                                                      const std::optional<std::string>& reason,
                                                                      std::int64_t offset) {
  TOVA_CHECK(validate_related_request(source, reason, offset));
  TOVA_TRY(const auto facts, read_source(conn, source));
  std::vector<RelatedRow> rows;
  if (!facts) return rows;  // no such live record

  const std::size_t wanted = reason ? static_cast<std::size_t>(offset + kRelatedPageLimit) : kRelatedPreviewPerReason;
  for (const std::string_view name : kRelatedReasons) {
    if (reason && *reason != name) continue;
    CandidateSql candidates;
    SharedFiles files;
    if (name == "group") {
      if (facts->group_id) candidates = [&](std::int64_t limit) { return group_candidates(*facts->group_id, limit); };
    } else if (name == "tags") {
      candidates = [&](std::int64_t limit) { return tag_candidates(facts->tags, limit); };
    } else if (name == "application") {
      if (facts->app)
        candidates = [&](std::int64_t limit) { return application_candidates(*facts->app, facts->at, limit); };
    } else {
      TOVA_TRY(files, shared_files(conn, *facts));
      candidates = [&](std::int64_t limit) { return file_candidates(files, limit); };
    }
    TOVA_TRY(auto found, admitted_candidates(conn, candidates, source, parts, wanted));
    const std::size_t first = reason ? std::min(found.size(), static_cast<std::size_t>(offset)) : 0;
    for (std::size_t i = first; i < found.size(); ++i)
      rows.push_back(RelatedRow{found[i].kind, std::move(found[i].id), std::string(name), found[i].score});
  }
  return rows;
}

}  // namespace tova
