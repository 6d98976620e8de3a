#include "records/content_browser/query.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/base64.h"
#include "core/text_util.h"
#include "records/history/record_services.h"  // describe(RecordKind)
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/statements.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

const json::Record<ContentQuery>& describe(json::Tag<ContentQuery>) {
  using T = ContentQuery;
  static const auto& r = json::describe_record<T>("ContentQuery", [](auto& r) {
    r.field("month", &T::month);
    r.field("startTimestamp", &T::start_timestamp);
    r.field("endTimestamp", &T::end_timestamp);
    r.field("kind", &T::kind);
    r.field("scope", &T::scope);
    r.field("search", &T::search);
    r.field("tagIds", &T::tag_ids);
    r.field("groupsOnly", &T::groups_only);
    r.field("ungroupedOnly", &T::ungrouped_only);
    r.field("onlyFavorites", &T::only_favorites);
    r.field("cursor", &T::cursor);
    r.field("limit", &T::limit);
    r.positional(false);
  });
  return r;
}

const json::Record<ContentCursor>& describe(json::Tag<ContentCursor>) {
  using T = ContentCursor;
  static const auto& r = json::describe_record<T>("ContentCursor", [](auto& r) {
    r.field("query", &T::query).required();
    r.field("time", &T::time).required();
    r.field("key", &T::key).required();
    r.field("pin", &T::pin).required();
    r.field("restoration", &T::restoration).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.positional(false);
  });
  return r;
}

StorageError content_query_invalid() { return StorageError::invalid_data("content_query_invalid"); }

// The text tests come first and skip the JSON parse for records that cannot hold the member: its
// key must appear as written, or the text holds an escape that might spell it.
std::string content_favorite_sql(std::string_view alias) {
  return fmt::format("((instr({0}.unknown_json,'favoriteAtMs')>0 OR instr({0}.unknown_json,'\\')>0) AND "
                     "json_type({0}.unknown_json,'$.favoriteAtMs')='integer' AND "
                     "json_extract({0}.unknown_json,'$.favoriteAtMs')>0)",
                     alias);
}

namespace {

constexpr std::uint64_t kMaxLimit = 1000;
constexpr std::size_t kMaxSearchBytes = 4096;
constexpr std::size_t kMaxTagIds = 64;
constexpr std::size_t kMaxCursorBytes = 4096;

bool known_scope(std::string_view scope) {
  return scope == "history" || scope == "archive" || scope == "all" || scope == "favorites";
}

std::string_view own_time_column(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "r.timestamp_ms";
    case RecordKind::Paste:
      return "r.modified_at_ms";
    case RecordKind::PathRef:
      return "r.created_at_ms";
  }
  return {};
}

std::string_view searched_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "r.result";
    case RecordKind::Paste:
      return "COALESCE(r.text_content,'')||' '||r.filename";
    case RecordKind::PathRef:
      return "r.filename||' '||r.original_path";
  }
  return {};
}

// Not archived, or pinned in the history scope. Tested per row rather than as an IN list of every
// active key: the same records, without building the whole set for each statement.
Result<std::string, StorageError> history_set_sql(RecordKind kind) {
  TOVA_TRY(const PinTable pins, pin_table_for_scope(record_kind_name(kind), "history"));
  return fmt::format("(r.archived_month IS NULL OR EXISTS(SELECT 1 FROM {0} hp WHERE hp.{1}=r.{1}))", pins.pin_table,
                     pins.key_column);
}

Result<ContentKindSql, StorageError> kind_select(const ContentQuery& query, RecordKind kind,
                                                 std::string_view search) {
  const std::string_view name = record_kind_name(kind);
  const std::string_view key = record_kind_key_column(kind);
  const bool favorites = query.scope == "favorites";
  TOVA_TRY(const PinTable pins,
           pin_table_for_scope(name, query.scope == "all" ? std::string_view("history") : query.scope));
  const std::string group = content_group_key_sql(kind, "r");
  // The activity time of activity_time_sql, read through one join on record_activity that also
  // gives the restore order (one index probe per record instead of two).
  const std::string entered =
      favorites ? std::string("CAST(json_extract(r.unknown_json,'$.favoriteAtMs') AS INTEGER)")
                : fmt::format("MAX(COALESCE(COALESCE(a.restored_at_ms,a.created_at_ms),{}),"
                              "COALESCE(CAST(json_extract(r.unknown_json,'$.lastImportedAtMs') AS INTEGER),0))",
                              own_time_column(kind));

  ContentKindSql out;
  out.kind = kind;
  out.columns = fmt::format("'{0}' AS kind,r.id AS id,{1} AS group_id,{2} AS entered_at,"
                            "COALESCE((SELECT -p.position FROM {3} p WHERE p.{4}=r.{4}),{5}) AS pin_rank,",
                            name, group, entered, pins.pin_table, key, kContentUnpinnedRank);
  out.columns += favorites ? "0 AS restoration," : "COALESCE(a.restore_order,0) AS restoration,";
  out.columns += fmt::format("COALESCE({},'record:{}:'||r.id) AS unit_key", group, name);
  if (!favorites) out.joins = fmt::format(" LEFT JOIN record_activity a ON a.kind='{}' AND a.record_id=r.id", name);

  std::string& sql = out.where;
  std::vector<db::SqlValue>& params = out.params;
  sql = kind == RecordKind::Ocr ? "r.deleted_at_ms IS NULL" : "1";
  if (favorites) {
    sql += " AND " + content_favorite_sql("r");
  } else if (query.scope == "history") {
    TOVA_TRY(const std::string history, history_set_sql(kind));
    sql += " AND " + history;
  } else if (query.scope == "archive") {
    sql += " AND r.archived_month IS NOT NULL";
  }
  if (query.groups_only) sql += fmt::format(" AND {} IS NOT NULL", group);
  if (query.only_favorites) sql += " AND " + content_favorite_sql("r");
  if (query.month) {
    sql += " AND r.archived_month=?";
    params.emplace_back(*query.month);
  }
  const std::string bounded_time = query.scope == "archive" ? std::string(own_time_column(kind)) : entered;
  if ((query.start_timestamp || query.end_timestamp) && query.scope != "archive") out.where_joins = out.joins;
  if (query.start_timestamp) {
    sql += fmt::format(" AND {}>=?", bounded_time);
    params.emplace_back(*query.start_timestamp);
  }
  if (query.end_timestamp) {
    sql += fmt::format(" AND {}<=?", bounded_time);
    params.emplace_back(*query.end_timestamp);
  }
  if (query.ungrouped_only) {
    sql += fmt::format(" AND {} IS NULL", group);
    // An image record without its image is never listed on its own.
    if (kind == RecordKind::Ocr) sql += " AND r.image_asset_file_pk IS NOT NULL";
  }
  if (!search.empty()) {
    const std::string_view field = record_kind_group_field(kind);
    sql += fmt::format(
        " AND (instr(lower({0}),lower(?))>0"
        " OR instr(lower(COALESCE((SELECT g.name FROM content_groups g WHERE g.id={1}),"
        "CASE WHEN json_type(r.unknown_json,'$.{2}.name')='text' THEN json_extract(r.unknown_json,'$.{2}.name') END,"
        "'')),lower(?))>0"
        " OR EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='{3}' AND n.record_id=r.id AND "
        "instr(lower(n.content),lower(?))>0))",
        searched_text(kind), group, field, name);
    for (int i = 0; i < 3; ++i) params.emplace_back(std::string(search));
  }
  if (!query.tag_ids.empty()) {
    if (auto tags = system_tag_filter_sql(kind, "r", query.tag_ids, params)) sql += " AND " + *tags;
  }
  return out;
}

}  // namespace

bool content_query_valid(const ContentQuery& query) {
  return known_scope(query.scope) && query.limit != 0 && query.limit <= kMaxLimit &&
         query.search.size() <= kMaxSearchBytes && query.tag_ids.size() <= kMaxTagIds &&
         !(query.groups_only && query.ungrouped_only);
}

Result<std::vector<ContentKindSql>, StorageError> build_content_kind_sql(const ContentQuery& query) {
  if (!content_query_valid(query)) return err(content_query_invalid());
  const std::string_view search = trim_white_space(query.search);
  std::vector<ContentKindSql> out;
  for (const RecordKind kind : kAllRecordKinds) {
    if (query.kind && *query.kind != kind) continue;
    TOVA_TRY(ContentKindSql part, kind_select(query, kind, search));
    out.push_back(std::move(part));
  }
  return out;
}

std::string ContentKindSql::select_sql() const {
  return fmt::format("SELECT {} FROM {} r{} WHERE {}", columns, record_kind_table(kind), joins, where);
}

Result<ContentSql, StorageError> build_content_unit_sql(const ContentQuery& query) {
  TOVA_TRY(const auto parts, build_content_kind_sql(query));
  ContentSql out;
  for (const ContentKindSql& part : parts) {
    if (!out.sql.empty()) out.sql += " UNION ALL ";
    out.sql += part.select_sql();
    out.params.insert(out.params.end(), part.params.begin(), part.params.end());
  }
  return out;
}

std::string legacy_group_time_sql(RecordKind kind, std::string_view alias) {
  const std::string path = fmt::format("'$.{}.createdAtMs'", record_kind_group_field(kind));
  return fmt::format("MIN(CASE WHEN json_type({0}.unknown_json,{1})='integer' AND json_extract({0}.unknown_json,{1})>0 "
                     "THEN json_extract({0}.unknown_json,{1}) END)",
                     alias, path);
}

std::string content_group_times_sql(std::string_view scope) {
  if (scope != "history" && scope != "all") return "SELECT id,created_at_ms FROM content_groups WHERE 0";
  // The legacy groups' times, as legacy_groups_sql gives them, with each kind's scan guarded by
  // whether the page's base holds a legacy group of that kind at all: a table whose legacy groups
  // no unit joins is not read. The guard is a one-row subquery joined first (LIMIT keeps it from
  // being flattened into a test per scanned row); the text tests skip the JSON parse of records
  // that cannot hold the marker (its key as written, or an escape that might spell it).
  std::string parts = "SELECT id,created_at_ms FROM content_groups";
  for (const RecordKind kind : kAllRecordKinds) {
    const std::string_view name = record_kind_name(kind);
    const std::string id_path = fmt::format("'$.{}.id'", record_kind_group_field(kind));
    parts += fmt::format(
        " UNION ALL SELECT 'legacy:{0}:'||json_extract(legacy.unknown_json,{1}) AS id,{2} AS created_at_ms "
        "FROM (SELECT 1 WHERE EXISTS(SELECT 1 FROM base lb WHERE lb.group_id>='legacy:{0}:' AND "
        "lb.group_id<'legacy:{0};') LIMIT 1) AS guard CROSS JOIN {3} legacy WHERE {4} "
        "AND (instr(legacy.unknown_json,'{5}')>0 OR instr(legacy.unknown_json,'\\')>0) "
        "AND json_type(legacy.unknown_json,{1})='text' AND NOT EXISTS(SELECT 1 FROM content_group_members m "
        "WHERE m.kind='{0}' AND m.record_id=legacy.id) GROUP BY json_extract(legacy.unknown_json,{1})",
        name, id_path, legacy_group_time_sql(kind, "legacy"), record_kind_table(kind),
        kind == RecordKind::Ocr ? "legacy.deleted_at_ms IS NULL" : "1", record_kind_group_field(kind));
  }
  return fmt::format("SELECT id,MIN(created_at_ms) AS created_at_ms FROM ({}) GROUP BY id", parts);
}

std::string content_query_fingerprint(const ContentQuery& query) {
  ContentQuery form = query;
  form.cursor.reset();
  form.limit = 50;
  return "groups-v2:" + sha256_hex_of(json::encode_text(form));
}

std::string encode_content_cursor(const ContentCursor& cursor) {
  return base64::encode(json::encode_text(cursor), base64::Alphabet::UrlSafe);
}

Result<ContentCursor, StorageError> decode_content_cursor(std::string_view text, std::string_view fingerprint) {
  if (text.size() > kMaxCursorBytes) return err(content_query_invalid());
  auto bytes = base64::decode(text, {.alphabet = base64::Alphabet::UrlSafe});
  if (!bytes) return err(content_query_invalid());
  auto cursor = json::decode_text<ContentCursor>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!cursor) return err(content_query_invalid());
  constexpr std::int64_t kNoNegation = std::numeric_limits<std::int64_t>::min();
  if (cursor->query != fingerprint || cursor->time == kNoNegation || cursor->restoration == kNoNegation)
    return err(content_query_invalid());
  return std::move(cursor).value();
}

ContentSql content_page_sql(const ContentSql& units, std::string_view group_times_sql,
                            const std::optional<ContentCursor>& cursor, std::uint64_t limit,
                            const ContentPageForm& form) {
  ContentSql out;
  out.params = form.params;
  out.params.insert(out.params.end(), units.params.begin(), units.params.end());
  const std::string totals =
      form.counted ? fmt::format("SELECT count(*)+(SELECT n FROM matching)-COALESCE(sum(members),0) AS total,"
                                 "(SELECT n FROM matching) AS records,COALESCE(sum(pin_rank<{}),0) AS pins FROM units "
                                 "WHERE unit_key IN (SELECT unit_key FROM base WHERE walked=0)",
                                 kContentUnpinnedRank)
                   : fmt::format("SELECT count(*) AS total,COALESCE(sum(members),0) AS records,"
                                 "COALESCE(sum(pin_rank<{}),0) AS pins FROM units",
                                 kContentUnpinnedRank);
  // The page size is written into the text, here and in the walks: SQLite plans with the value
  // bound to a LIMIT, and compiles a kept statement again each time that value is bound anew.
  out.sql = fmt::format(
      "WITH {4}base AS MATERIALIZED ({0}),\n"
      "group_times AS MATERIALIZED ({1}),\n"
      "units AS MATERIALIZED (SELECT b.unit_key AS unit_key,"
      "MAX(MAX(b.entered_at,COALESCE(g.created_at_ms,b.entered_at))) AS entered_at,"
      "MIN(b.pin_rank) AS pin_rank,MAX(b.restoration) AS restoration,count(*) AS members "
      "FROM base b LEFT JOIN group_times g ON g.id=b.group_id GROUP BY b.unit_key),\n"
      "totals AS ({2}),\n"
      "page AS MATERIALIZED (SELECT unit_key,entered_at,pin_rank,restoration FROM units{3} "
      "ORDER BY pin_rank,entered_at DESC,restoration DESC,unit_key LIMIT {5})\n"
      "SELECT t.total,t.records,t.pins,p.unit_key,p.entered_at,p.pin_rank,p.restoration,"
      "b.kind,b.id,b.group_id,b.pin_rank FROM totals t LEFT JOIN page p ON 1 "
      "LEFT JOIN base b ON b.unit_key=p.unit_key "
      "ORDER BY p.pin_rank,p.entered_at DESC,p.restoration DESC,p.unit_key,"
      "b.entered_at DESC,b.restoration DESC,b.kind,b.id",
      units.sql, group_times_sql, totals, cursor ? " WHERE (pin_rank,-entered_at,-restoration,unit_key)>(?,?,?,?)" : "",
      form.ctes, limit + 1);
  if (cursor) {
    out.params.emplace_back(cursor->pin);
    out.params.emplace_back(-cursor->time);
    out.params.emplace_back(-cursor->restoration);
    out.params.emplace_back(cursor->key);
  }
  return out;
}

Result<Unit, StorageError> attach_content_search_excerpts(const db::Connection& conn, std::string_view search,
                                                          std::vector<ContentItem>& items) {
  const std::string_view trimmed = trim_white_space(search);
  if (trimmed.empty()) return Unit{};
  for (auto& item : items) {
    if (!item.record.is_object()) continue;
    json::Object& record = item.record.as_object();
    TOVA_TRY(auto excerpt, load_search_excerpt(conn, item.reference.kind, item.reference.id, trimmed));
    if (excerpt) record.set("searchExcerpt", json::Value(std::move(*excerpt)));
    const json::Value* pending = record.find("privacyReviewPending");
    if (pending && pending->is_bool() && pending->as_bool()) continue;
    TOVA_TRY(auto note, search_note_excerpt_sql(conn, item.reference.kind, item.reference.id, trimmed));
    if (note) record.set("searchNoteExcerpt", json::Value(std::move(*note)));
  }
  return Unit{};
}

}  // namespace tova
