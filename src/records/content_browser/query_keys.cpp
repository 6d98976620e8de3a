#include "records/content_browser/query_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "records/content_browser/sql_piece.h"
#include "records/record_pages/statements.h"
#include "records/tags_pins/pin_sql.h"
#include "storage/record_marks.h"
#include "storage/list_keys.h"

namespace tova {

namespace {

using db::SqlValue;

using Sql = SqlPiece;

Result<std::string_view, StorageError> pin_table(RecordKind kind, std::string_view scope) {
  TOVA_TRY(const PinTable pins,
           pin_table_for_scope(record_kind_name(kind), scope == "all" ? std::string_view("history") : scope));
  return pins.pin_table;
}

bool favorites_scope(const ContentQuery& q) { return q.scope == "favorites"; }
bool favorites_only(const ContentQuery& q) { return favorites_scope(q) || q.only_favorites; }
bool has_time_range(const ContentQuery& q) { return q.start_timestamp || q.end_timestamp; }

// A record's unit time as its list keys hold it: the favourite time in the scope "favorites", the
// activity time (import marks included) otherwise. Outside the archive the time range bounds it.
std::string_view unit_time(const ContentQuery& q) { return favorites_scope(q) ? "k.favorite" : "k.entered"; }

// The stretches of the list keys' indexes that hold a scope's units in their order, each with the
// condition that keeps to it: one per side of the archive the scope lists. The favourites' index
// breaks ties of a favourite time otherwise; a walk sorts the records of one time by their id.
struct Stretch {
  std::string_view index;
  std::string_view condition;
};
// The indexes of one table that hold the units in their order: by favourite time, and by unit order
// of the favourites and of all.
struct UnitIndexes {
  std::string_view favorite;
  std::string_view favorite_units;
  std::string_view units;
};
constexpr UnitIndexes kKeysUnitIndexes{kListKeysFavoriteIndex, kListKeysFavoriteUnitsIndex, kListKeysUnitsIndex};
constexpr UnitIndexes kTagsUnitIndexes{kListTagsFavoriteIndex, kListTagsFavoriteUnitsIndex, kListTagsUnitsIndex};
std::vector<Stretch> unit_stretches(const ContentQuery& q, const UnitIndexes& indexes = kKeysUnitIndexes) {
  if (favorites_scope(q)) return {{indexes.favorite, ""}};
  const std::string_view index = q.only_favorites ? indexes.favorite_units : indexes.units;
  if (q.scope == "archive") return {{index, " AND k.archived=1"}};
  if (q.scope == "history") return {{index, " AND k.archived=0"}};
  return {{index, " AND k.archived=0"}, {index, " AND k.archived=1"}};
}

void append_time_range(Sql& sql, const ContentQuery& q) {
  if (q.start_timestamp) sql.add(fmt::format(" AND {}>=?", unit_time(q))).bind(*q.start_timestamp);
  if (q.end_timestamp) sql.add(fmt::format(" AND {}<=?", unit_time(q))).bind(*q.end_timestamp);
}

// The records of the kind in the query's scope, over list keys `k`: live, archived or not as the
// scope has it (in the history scope also archived ones pinned there), favourites where only they
// count, within the time range outside the archive.
Result<Sql, StorageError> scope_keys(RecordKind kind, const ContentQuery& q) {
  const std::string_view pk = record_kind_key_column(kind);
  Sql sql;
  sql.add(fmt::format("k.kind='{}' AND k.live=1", record_kind_name(kind)));
  if (q.scope == "history") {
    TOVA_TRY(const std::string_view pins, pin_table(kind, "history"));
    sql.add(fmt::format(" AND (k.archived=0 OR EXISTS(SELECT 1 FROM {0} hp WHERE hp.{1}=k.record_pk))", pins, pk));
  } else if (q.scope == "archive") {
    sql.add(" AND k.archived=1");
  }
  if (favorites_only(q)) sql.add(" AND k.favorite IS NOT NULL");
  if (q.scope != "archive") append_time_range(sql, q);
  return sql;
}

// The system tags the list keys' marks hold.
struct Mark {
  std::string_view tag;
  std::int64_t bit;
};
constexpr Mark kMarks[] = {{"system:note", kMarkNote},       {"system:paste-versions", kMarkPasteVersions},
                           {"system:ai-cleanup", kMarkAiCleanup}, {"system:sync", kMarkSync},
                           {"system:transfer", kMarkTransfer}, {"system:clipboard", kMarkClipboard},
                           {"system:group", kMarkGroup}};
const Mark* marked_tag(std::string_view id) {
  const Mark* mark = std::find_if(std::begin(kMarks), std::end(kMarks), [&](const Mark& m) { return m.tag == id; });
  return mark == std::end(kMarks) ? nullptr : mark;
}

// At most this many distinct tags are walked one by one; a page of more reads their records whole.
constexpr std::size_t kMaxWalkedTags = 8;

// The distinct stored tags of a page that only they narrow (no month, no search, no archive time
// range), when no other tag sets a condition: the page then walks each tag's rows in unit order.
std::vector<std::string> walked_tag_ids(const ContentQuery& q) {
  std::vector<std::string> ids;
  if (q.month || !trim_white_space(q.search).empty() || (q.scope == "archive" && has_time_range(q))) return ids;
  for (const std::string& id : q.tag_ids) {
    if (id == "system:recollected") continue;
    if (id == "system:archive" || marked_tag(id)) return {};
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.size() > kMaxWalkedTags) return {};
  return ids;
}

// The tag_pk of the tag of id `?` (NULL when there is none).
constexpr std::string_view kTagPkSql = "(SELECT tag_pk FROM tags WHERE id=?)";

// The tag_pks of `ids`, as "IN (...)".
Sql tag_pks_in(const std::vector<std::string>& ids) {
  Sql sql;
  sql.add("IN (SELECT tag_pk FROM tags WHERE id IN (");
  for (std::size_t i = 0; i < ids.size(); ++i) sql.add(i == 0 ? "?" : ",?").bind(ids[i]);
  sql.add("))");
  return sql;
}

// The record of list keys `k` of the kind carries one of the tags `ids`.
Sql carries_tag(RecordKind kind, const std::vector<std::string>& ids) {
  Sql sql;
  sql.add(fmt::format(" AND EXISTS(SELECT 1 FROM record_list_tags x WHERE x.kind='{}' AND x.record_pk=k.record_pk "
                      "AND x.mark=0 AND x.tag ",
                      record_kind_name(kind)))
      .add(tag_pks_in(ids))
      .add(")");
  return sql;
}

// The query's conditions over list keys `k` alone, for a page whose narrowing filter selects
// exactly the records it names (an archive month, or stored tags only, "system:private" among
// them): the record rows are then read only for the page. None when a condition reads them (a
// search, a system tag, the archive's time range over the records' own times).
Result<std::optional<Sql>, StorageError> keyed_conditions(RecordKind kind, const ContentQuery& q) {
  bool tags = false;
  bool stored = true;
  for (const std::string& id : q.tag_ids) {
    if (id == "system:recollected") continue;
    tags = true;
    stored = stored && id != "system:archive" && !marked_tag(id);
  }
  const bool exact = trim_white_space(q.search).empty() && (q.month ? !tags : tags && stored) &&
                     !(q.scope == "archive" && has_time_range(q));
  if (!exact) return std::optional<Sql>();
  TOVA_TRY(Sql sql, scope_keys(kind, q));
  if (q.groups_only) sql.add(" AND k.group_key IS NOT NULL");
  if (q.ungrouped_only) {
    sql.add(" AND k.group_key IS NULL");
    // An image record without its image is never listed on its own.
    if (kind == RecordKind::Ocr) sql.add(" AND k.asset_file IS NOT NULL");
  }
  return std::optional<Sql>(std::move(sql));
}

// "record:<kind>:" + id > key, over the list key id: every id, no id, or those above a bound.
struct IdBound {
  enum { All, None, Above } form = All;
  std::string above;
};
IdBound ids_after(RecordKind kind, const std::string& key) {
  const std::string prefix = fmt::format("record:{}:", record_kind_name(kind));
  if (key.compare(0, prefix.size(), prefix) == 0) return {IdBound::Above, key.substr(prefix.size())};
  // Not of this kind's form: the prefix alone decides, byte by byte.
  return {key < prefix ? IdBound::All : IdBound::None, {}};
}

// The kind's record table joined on `key`, with `joins` after it: those its rows read, or only
// those its conditions read (part.where_joins) where the rows are not made.
std::string record_join(const ContentKindSql& part, std::string_view key, std::string_view joins) {
  return fmt::format("CROSS JOIN {0} r ON r.{1}={2}{3}", record_kind_table(part.kind),
                     record_kind_key_column(part.kind), key, joins);
}

// The kind's unit rows of the records `driver` selects (columns `pk`, each key once, and `walked`):
// those that meet the kind's conditions, or (`matched`) all of them, when the driver selects only
// matching records.
Sql driven_rows(const ContentKindSql& part, const Sql& driver, bool matched = false) {
  Sql sql;
  sql.add(fmt::format("SELECT {},c.walked AS walked FROM (", part.columns))
      .add(driver)
      .add(fmt::format(") c {}", record_join(part, "c.pk", part.joins)));
  if (!matched) sql.add(fmt::format(" WHERE {}", part.where), part.params);
  return sql;
}

Sql union_all(const std::vector<Sql>& parts) {
  Sql out;
  for (const Sql& part : parts) {
    if (!out.text.empty()) out.add(" UNION ALL ");
    out.add(part);
  }
  return out;
}

// Grouped records, over the group keys.
std::string grouped_keys(RecordKind kind) {
  return fmt::format(
      "SELECT k.record_pk AS pk FROM record_list_keys k INDEXED BY {} WHERE k.kind='{}' AND k.group_key IS NOT NULL",
      kListKeysGroupIndex, record_kind_name(kind));
}

// The ways a unit of the kind that is neither grouped nor pinned (pin rank the largest) follows
// the cursor, over list keys `k`: every such unit when the cursor's unit is pinned; otherwise an
// earlier time, or the same time and a lower restoration, or both the same and a later unit key.
struct Branch {
  std::string text;
  std::vector<SqlValue> params;
};
std::vector<Branch> cursor_branches(RecordKind kind, const ContentQuery& q,
                                    const std::optional<ContentCursor>& cursor) {
  std::vector<Branch> branches;
  if (!cursor || cursor->pin < kContentUnpinnedRank) {
    branches.push_back({});
    return branches;
  }
  const std::string_view time = unit_time(q);
  // In the scope "favorites" every unit's restoration is 0.
  const std::string_view restoration = favorites_scope(q) ? "0" : "k.restoration";
  branches.push_back({fmt::format(" AND {}<?", time), {cursor->time}});
  branches.push_back({fmt::format(" AND {}=? AND {}<?", time, restoration), {cursor->time, cursor->restoration}});
  const IdBound ids = ids_after(kind, cursor->key);
  if (ids.form == IdBound::All) {
    branches.push_back({fmt::format(" AND {}=? AND {}=?", time, restoration), {cursor->time, cursor->restoration}});
  } else if (ids.form == IdBound::Above) {
    branches.push_back({fmt::format(" AND {}=? AND {}=? AND k.record_id>?", time, restoration),
                        {cursor->time, cursor->restoration, ids.above}});
  }
  return branches;
}

// The unit order of such records over list keys `k`.
std::string walk_order(const ContentQuery& q) {
  return favorites_scope(q) ? fmt::format("{} DESC,k.record_id", unit_time(q))
                            : fmt::format("{} DESC,k.restoration DESC,k.record_id", unit_time(q));
}

// The first `limit` + 1 matching records of the kind after the cursor that are neither grouped nor
// pinned, in unit order, walked through the scope's index: one stretch per archived value, and
// with a cursor on such a unit one per way of following it. With `tag_ids` (those of
// walked_tag_ids) each tag's rows are walked instead of the list keys, so that a record that carries
// several of them may come more than once (merged_walk keeps each once, with the columns `t`,
// `restoration` and `record_id` of its unit order); the tag rows and the list keys decide the
// match alone.
Result<Sql, StorageError> walked_keys(const ContentKindSql& part, const ContentQuery& q,
                                     const std::optional<ContentCursor>& cursor,
                                     const std::vector<std::string>& tag_ids = {}) {
  const RecordKind kind = part.kind;
  const std::string_view name = record_kind_name(kind);
  const std::string_view pk = record_kind_key_column(kind);
  TOVA_TRY(const std::string_view pins, pin_table(kind, q.scope));
  const std::string order = walk_order(q);
  const std::vector<Branch> branches = cursor_branches(kind, q, cursor);
  const bool by_tag = !tag_ids.empty();
  // Each walk reads the list keys `k`, or a tag's rows `k` (the columns the walk reads have the same
  // names there) beside the record's list keys `lk`.
  const std::vector<std::string> walks = by_tag ? tag_ids : std::vector<std::string>{std::string()};

  // The stretches select disjoint records.
  Sql keys;
  for (const std::string& tag : walks) {
    for (const Stretch& stretch : unit_stretches(q, by_tag ? kTagsUnitIndexes : kKeysUnitIndexes)) {
      for (const Branch& branch : branches) {
        if (!keys.text.empty()) keys.add(" UNION ALL ");
        if (by_tag) {
          keys.add(fmt::format("SELECT * FROM (SELECT k.record_pk AS pk,{4} AS t,k.restoration AS restoration,"
                               "k.record_id AS record_id FROM record_list_tags k INDEXED BY {0} "
                               "CROSS JOIN record_list_keys lk ON lk.kind='{1}' AND lk.record_pk=k.record_pk "
                               "WHERE k.kind='{1}' AND k.mark=0 AND k.tag={2} AND k.live=1{3} AND lk.group_key IS NULL",
                               stretch.index, name, kTagPkSql, stretch.condition, unit_time(q)))
              .bind(tag);
          // An image record without its image is never listed on its own.
          if (q.ungrouped_only && kind == RecordKind::Ocr) keys.add(" AND lk.asset_file IS NOT NULL");
        } else {
          keys.add(fmt::format("SELECT * FROM (SELECT k.record_pk AS pk FROM record_list_keys k INDEXED BY {} {} "
                               "WHERE k.kind='{}' AND k.live=1{} AND k.group_key IS NULL",
                               stretch.index, record_join(part, "k.record_pk", part.where_joins), name,
                               stretch.condition));
        }
        if (favorites_only(q)) keys.add(" AND k.favorite IS NOT NULL");
        keys.add(fmt::format(" AND NOT EXISTS(SELECT 1 FROM {0} wp WHERE wp.{1}=k.record_pk)", pins, pk));
        if (q.scope != "archive") append_time_range(keys, q);
        keys.add(branch.text, branch.params);
        if (!by_tag) keys.add(" AND ").add(part.where, part.params);
        keys.add(fmt::format(" ORDER BY {} LIMIT {})", order, q.limit + 1));
      }
    }
  }
  return keys;
}

// Whether the count of a page of the stored tags `tag_ids` (those of walked_tag_ids) reads the
// tags' rows: for several tags, or within a time range; one tag's count is kept otherwise.
bool counts_tag_rows(const ContentQuery& q, const std::vector<std::string>& tag_ids) {
  return tag_ids.size() > 1 || (!tag_ids.empty() && has_time_range(q));
}

std::string tag_sizes_name(RecordKind kind) { return fmt::format("tag_sizes_{}", record_kind_name(kind)); }

// The stored tags `tag_ids` that exist, each (`tag`) with the kept number (`size`) of its records
// in the scope (favourites where only they count), as a CTE named by tag_sizes_name: the order in
// which the count takes the tags.
Sql tag_sizes_cte(RecordKind kind, const ContentQuery& q, const std::vector<std::string>& tag_ids) {
  const int archived = q.scope == "history" ? 0 : q.scope == "archive" ? 1 : -1;
  Sql sql;
  sql.add(fmt::format("{} AS MATERIALIZED (SELECT t.tag_pk AS tag,({}) AS size FROM tags t WHERE t.id IN (",
                      tag_sizes_name(kind),
                      list_tag_count_sql(kind, "t.tag_pk", archived, favorites_only(q) ? 1 : -1)));
  for (std::size_t i = 0; i < tag_ids.size(); ++i) sql.add(i == 0 ? "?" : ",?").bind(tag_ids[i]);
  sql.add(")),\n");
  return sql;
}

// The first `limit` + 1 records of the walks of several tags (walked_keys), each once, in unit
// order: only they can be on the page, so that only they are read whole.
Sql merged_walk(const Sql& walked, const ContentQuery& q) {
  Sql sql;
  sql.add("SELECT pk FROM (SELECT DISTINCT pk,t,restoration,record_id FROM (")
      .add(walked)
      .add(fmt::format(")) ORDER BY {} LIMIT {}",
                       favorites_scope(q) ? "t DESC,record_id" : "t DESC,restoration DESC,record_id", q.limit + 1));
  return sql;
}

// How many of the kind's records match a query that only the scope, the favourites, the time
// range and the group switches narrow: the kept counts (or, with a time range, a count of the
// range in the units index), less what ungroupedOnly leaves out. With `tag_ids` (those of
// walked_tag_ids), of the records that carry one of them: the kept count of one tag, or without it
// (several tags, a time range) each record once, at the first of its tags in the order of
// tag_sizes_cte (the largest first): the first tag's kept count, and of every later tag its rows
// in scope that carry none of the tags before it, read through that tag's index. Within a time
// range every tag's rows are read so.
Result<Sql, StorageError> matching_count(RecordKind kind, const ContentQuery& q,
                                         const std::vector<std::string>& tag_ids = {}) {
  const std::string_view name = record_kind_name(kind);
  const std::string_view pk = record_kind_key_column(kind);
  const bool fav = favorites_only(q);
  const int archived = q.scope == "history" ? 0 : q.scope == "archive" ? 1 : -1;
  const bool by_tag = !tag_ids.empty();
  const Sql tagged = by_tag ? carries_tag(kind, tag_ids) : Sql{};
  Sql sql;
  sql.add("(");
  if (by_tag && !counts_tag_rows(q, tag_ids)) {
    sql.add(list_tag_count_sql(kind, kTagPkSql, archived, fav ? 1 : -1)).bind(tag_ids.front());
  } else if (by_tag) {
    const std::string sizes = tag_sizes_name(kind);
    // Tag e comes before tag r.
    constexpr std::string_view before = "(e.size>r.size OR (e.size=r.size AND e.tag<r.tag))";
    const std::string first =
        has_time_range(q) ? std::string("0") : fmt::format("NOT EXISTS(SELECT 1 FROM {} e WHERE {})", sizes, before);
    const std::string_view index = favorites_scope(q) ? kListTagsFavoriteIndex
                                   : fav              ? kListTagsFavoriteUnitsIndex
                                                      : kListTagsUnitsIndex;
    sql.add(fmt::format("SELECT COALESCE(sum(CASE WHEN {} THEN r.size ELSE (SELECT count(*) FROM record_list_tags k "
                        "INDEXED BY {} WHERE k.kind='{}' AND k.mark=0 AND k.tag=r.tag AND k.live=1",
                        first, index, name));
    if (archived >= 0) sql.add(fmt::format(" AND k.archived={}", archived));
    if (fav) sql.add(" AND k.favorite IS NOT NULL");
    append_time_range(sql, q);
    // A record's rows of its tags hold the same keys: the earlier tag's row is sought in the same
    // index, near the one sought before it, rather than among the record's own rows.
    const std::string_view same_keys = favorites_scope(q)
                                           ? "x.favorite=k.favorite"
                                           : "x.archived=k.archived AND x.entered IS k.entered AND "
                                             "x.restoration=k.restoration AND x.record_id=k.record_id";
    sql.add(fmt::format(" AND NOT EXISTS(SELECT 1 FROM {0} e CROSS JOIN record_list_tags x INDEXED BY {1} ON "
                        "x.kind='{2}' AND x.mark=0 AND x.tag=e.tag AND {3} AND x.record_pk=k.record_pk AND x.live=1{4} "
                        "WHERE {5})) END),0) FROM {0} r",
                        sizes, index, name, same_keys, fav ? " AND x.favorite IS NOT NULL" : "", before));
  } else if (!has_time_range(q) || q.scope == "archive") {
    sql.add(list_count_sql(kind, archived, fav ? 1 : -1));
  } else {
    bool first = true;
    for (const Stretch& stretch : unit_stretches(q)) {
      sql.add(fmt::format("{}(SELECT count(*) FROM record_list_keys k INDEXED BY {} WHERE k.kind='{}' AND k.live=1{}",
                          first ? "SELECT " : "+", stretch.index, name, stretch.condition));
      if (fav) sql.add(" AND k.favorite IS NOT NULL");
      append_time_range(sql, q);
      sql.add(")");
      first = false;
    }
  }
  sql.add(")");
  if (q.scope == "history") {
    // Archived records pinned in the history scope take part too.
    TOVA_TRY(const std::string_view pins, pin_table(kind, "history"));
    sql.add(fmt::format("+(SELECT count(*) FROM {0} p CROSS JOIN record_list_keys k ON k.kind='{1}' AND "
                        "k.record_pk=p.{2} WHERE k.live=1 AND k.archived=1",
                        pins, name, pk));
    if (fav) sql.add(" AND k.favorite IS NOT NULL");
    append_time_range(sql, q);
    sql.add(tagged).add(")");
  }
  if (q.ungrouped_only) {
    TOVA_TRY(const Sql in_scope, scope_keys(kind, q));
    sql.add(fmt::format("-(SELECT count(*) FROM record_list_keys k INDEXED BY {} WHERE ", kListKeysGroupIndex))
        .add(in_scope)
        .add(" AND k.group_key IS NOT NULL")
        .add(tagged)
        .add(")");
    if (kind == RecordKind::Ocr) {
      // Nor is an image record without its image.
      sql.add(fmt::format("-(SELECT count(*) FROM record_list_keys k INDEXED BY {} WHERE ", kListKeysAssetIndex))
          .add(in_scope)
          .add(" AND k.kind<>'path_ref' AND k.asset_file IS NULL AND k.group_key IS NULL")
          .add(tagged)
          .add(")");
    }
  }
  return sql;
}

// The records a search may match: its full-text hits (or, for a search too short for the index,
// the records whose text holds it), the paste file names and path-reference paths that can hold it,
// the noted records whose note holds it, and every grouped record (a group's name may hold it).
Sql search_driver(RecordKind kind, std::string_view search) {
  const std::string_view name = record_kind_name(kind);
  const std::string_view table = record_kind_table(kind);
  const std::string_view pk = record_kind_key_column(kind);
  std::vector<Sql> parts;
  if (uses_full_text_search(search)) {
    const std::string fts = fmt::format("{}_fts", table);
    parts.push_back(Sql{fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?", fts), {full_text_phrase(search)}});
    // The searched text of a paste item is its text, a space and its file name; that of a path
    // reference its file name, a space and its path (both in its index). A match may hold that
    // space: the part after it then begins the file name, or the path.
    std::vector<std::string> tails;
    for (std::size_t i = 0; i < search.size(); ++i)
      if (search[i] == ' ') tails.push_back(contains_like_pattern(search.substr(i + 1)).substr(1));
    if (kind == RecordKind::Paste) {
      Sql names{"SELECT item_pk FROM paste_items WHERE filename LIKE ? ESCAPE '\\'", {contains_like_pattern(search)}};
      for (const std::string& tail : tails) names.add(" OR filename LIKE ? ESCAPE '\\'").bind(tail);
      parts.push_back(std::move(names));
    } else if (kind == RecordKind::PathRef && !tails.empty()) {
      Sql paths{"SELECT path_ref_pk FROM path_references WHERE 0", {}};
      for (const std::string& tail : tails) paths.add(" OR original_path LIKE ? ESCAPE '\\'").bind(tail);
      parts.push_back(std::move(paths));
    }
  } else {
    const std::string_view text = kind == RecordKind::Ocr     ? "result"
                                  : kind == RecordKind::Paste ? "COALESCE(text_content,'')||' '||filename"
                                                              : "filename||' '||original_path";
    parts.push_back(
        Sql{fmt::format("SELECT {} FROM {} WHERE instr(lower({}),lower(?))>0", pk, table, text),
            {std::string(search)}});
  }
  parts.push_back(Sql{fmt::format("SELECT t.{0} FROM record_notes n CROSS JOIN {1} t ON t.id=n.record_id "
                                  "WHERE n.kind='{2}' AND instr(lower(n.content),lower(?))>0",
                                  pk, table, name),
                      {std::string(search)}});
  parts.push_back(Sql{grouped_keys(kind), {}});
  return union_all(parts);
}

// The records a tag selection may match (any of the tags): the stored tags' links, the archived
// records, and for the other system tags the records whose list keys carry their mark. None when
// the selection sets no condition.
std::optional<Sql> tags_driver(RecordKind kind, const std::vector<std::string>& tag_ids) {
  const std::string_view name = record_kind_name(kind);
  const std::string_view pk = record_kind_key_column(kind);
  std::vector<Sql> parts;
  Sql stored;
  std::int64_t marks = 0;
  bool conditions = false;
  for (const std::string& id : tag_ids) {
    if (id == "system:recollected") continue;
    conditions = true;
    const Mark* mark = marked_tag(id);
    if (mark) {
      marks |= mark->bit;
    } else if (id == "system:archive") {
      parts.push_back(Sql{fmt::format("SELECT k.record_pk FROM record_list_keys k INDEXED BY {} WHERE k.kind='{}' "
                                      "AND k.archived=1 AND k.live=1",
                                      kListKeysUnitsIndex, name),
                          {}});
    } else {
      stored.add(stored.params.empty() ? "?" : ",?").bind(id);
    }
  }
  if (!conditions) return std::nullopt;
  // The records of each mark, from their tag rows.
  if (marks != 0) {
    std::string bits;
    for (std::int64_t bit = 1; bit <= marks; bit <<= 1)
      if ((marks & bit) != 0) bits += fmt::format("{}{}", bits.empty() ? "" : ",", bit);
    parts.push_back(Sql{fmt::format("SELECT t.record_pk FROM record_list_tags t INDEXED BY {} WHERE t.kind='{}' AND "
                                    "t.mark IN ({}) AND t.tag=0 AND t.live=1",
                                    kListTagsOrderIndex, name, bits),
                        {}});
  }
  if (!stored.params.empty()) {
    Sql links;
    links
        .add(fmt::format("SELECT rt.{} FROM {} rt JOIN tags tf ON tf.tag_pk=rt.tag_pk WHERE tf.id IN (", pk,
                         record_kind_tag_table(kind)))
        .add(stored)
        .add(")");
    parts.push_back(std::move(links));
  }
  if (parts.empty()) return Sql{"SELECT NULL WHERE 0", {}};
  return union_all(parts);
}

// The records an archive listing within a time range may hold: archived ones whose own time is in
// it, through the tables' archive time indexes (image records have none on their own time: every
// archived one).
Sql archive_range_driver(RecordKind kind, const ContentQuery& q) {
  Sql sql;
  if (kind == RecordKind::Ocr) {
    sql.add(fmt::format("SELECT k.record_pk FROM record_list_keys k INDEXED BY {} WHERE k.kind='ocr' AND "
                        "k.archived=1 AND k.live=1",
                        kListKeysUnitsIndex));
    return sql;
  }
  const bool paste = kind == RecordKind::Paste;
  const std::string_view time = record_kind_time_column(kind);
  sql.add(fmt::format("SELECT {} FROM {} INDEXED BY {} WHERE archived_month IS NOT NULL", record_kind_key_column(kind),
                      record_kind_table(kind),
                      paste ? "idx_paste_archived_time_global" : "idx_path_refs_archived_time_global"));
  if (q.start_timestamp) sql.add(fmt::format(" AND {}>=?", time)).bind(*q.start_timestamp);
  if (q.end_timestamp) sql.add(fmt::format(" AND {}<=?", time)).bind(*q.end_timestamp);
  return sql;
}

// The records of the kind a narrowing filter selects through an index of its own, when the query
// has such a filter.
std::optional<Sql> narrowing_driver(RecordKind kind, const ContentQuery& q) {
  if (q.month) {
    return Sql{fmt::format("SELECT {} FROM {} WHERE archived_month=?{}", record_kind_key_column(kind),
                           record_kind_table(kind), kind == RecordKind::Ocr ? " AND deleted_at_ms IS NULL" : ""),
               {*q.month}};
  }
  if (auto tags = tags_driver(kind, q.tag_ids)) return tags;
  const std::string_view search = trim_white_space(q.search);
  if (!search.empty()) return search_driver(kind, search);
  if (q.scope == "archive" && has_time_range(q)) return archive_range_driver(kind, q);
  return std::nullopt;
}

Sql distinct_keys(const Sql& driver) {
  Sql sql;
  sql.add("SELECT DISTINCT pk FROM (SELECT NULL AS pk WHERE 0 UNION ALL ").add(driver).add(")");
  return sql;
}

}  // namespace

Result<ContentSql, StorageError> keyed_content_page_sql(const ContentQuery& query,
                                                       const std::optional<ContentCursor>& cursor) {
  TOVA_TRY(const auto parts, build_content_kind_sql(query));
  // A page of a few stored tags walks their rows in unit order.
  const std::vector<std::string> tag_ids = walked_tag_ids(query);
  // A narrowing filter's records are read once per kind, with those of their list keys the page
  // orders them by, into `narrowed_<kind>` (columns named as in record_list_keys).
  bool narrowed = tag_ids.empty();
  std::vector<Sql> drivers;
  for (const ContentKindSql& part : parts) {
    if (!narrowed) break;
    auto driver = narrowing_driver(part.kind, query);
    if (!driver) {
      narrowed = false;
      break;
    }
    drivers.push_back(distinct_keys(*driver));
  }

  Sql ctes;
  std::vector<Sql> kind_rows;
  Sql matching;  // the number of matching records, a sum over the kinds
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ContentKindSql& part = parts[i];
    const RecordKind kind = part.kind;
    const std::string_view name = record_kind_name(kind);
    const std::string_view pk = record_kind_key_column(kind);
    TOVA_TRY(const std::string_view pins, pin_table(kind, query.scope));
    if (!matching.text.empty()) matching.add("+");

    if (narrowed) {
      // The narrowed records that match, read once with the list keys that order them; then the
      // grouped and pinned ones whole, and the others from the cursor.
      const std::string keys = fmt::format("narrowed_{}", name);
      Sql matched;
      matched.add(fmt::format("{0} AS MATERIALIZED (SELECT c.pk AS pk,k.entered AS entered,k.restoration AS "
                              "restoration,k.favorite AS favorite,k.record_id AS record_id,"
                              "(k.group_key IS NOT NULL OR EXISTS(SELECT 1 FROM {1} p WHERE p.{2}=c.pk)) AS special "
                              "FROM (",
                              keys, pins, pk))
          .add(drivers[i])
          .add(fmt::format(") c CROSS JOIN record_list_keys k ON k.kind='{}' AND k.record_pk=c.pk ", name));
      TOVA_TRY(const std::optional<Sql> on_keys, keyed_conditions(kind, query));
      if (on_keys) {
        matched.add("WHERE ").add(*on_keys);
      } else {
        matched.add(fmt::format("{} WHERE ", record_join(part, "c.pk", part.where_joins))).add(part.where, part.params);
      }
      matched.add("),\n");
      ctes.add(matched);
      Sql rows;
      rows.add(fmt::format("SELECT pk,0 AS walked FROM {0} WHERE special UNION ALL SELECT pk,1 FROM (SELECT k.pk AS pk "
                           "FROM {0} k WHERE NOT k.special AND (0",
                           keys));
      for (const Branch& branch : cursor_branches(kind, query, cursor)) {
        rows.add(" OR (1").add(branch.text, branch.params).add(")");
      }
      rows.add(fmt::format(") ORDER BY {} LIMIT {})", walk_order(query), query.limit + 1));
      kind_rows.push_back(driven_rows(part, rows));
      matching.add(fmt::format("(SELECT count(*) FROM {})", keys));
      continue;
    }

    // The walk: grouped and pinned records whole, the others through the scope's index (or the
    // tags' rows).
    Sql special;
    if (!query.ungrouped_only) {
      TOVA_TRY(const Sql in_scope, scope_keys(kind, query));
      special.add(grouped_keys(kind)).add(" AND ").add(in_scope);
    }
    if (!query.groups_only) {
      if (!special.text.empty()) special.add(" UNION ALL ");
      special.add(fmt::format("SELECT {} FROM {}", pk, pins));
    }
    Sql rows;
    const bool by_tag = !tag_ids.empty();
    if (by_tag) {
      // The grouped and pinned records that match, by their list keys and tag rows alone.
      TOVA_TRY(const std::optional<Sql> on_keys, keyed_conditions(kind, query));
      if (!on_keys) return err(content_query_invalid());  // walked_tag_ids admits none such
      rows.add("SELECT k.record_pk AS pk,0 AS walked FROM (")
          .add(distinct_keys(special))
          .add(fmt::format(") c CROSS JOIN record_list_keys k ON k.kind='{}' AND k.record_pk=c.pk WHERE ", name))
          .add(*on_keys)
          .add(carries_tag(kind, tag_ids));
    } else {
      rows.add("SELECT pk,0 AS walked FROM (").add(distinct_keys(special)).add(")");
    }
    if (!query.groups_only) {
      TOVA_TRY(const Sql walked, walked_keys(part, query, cursor, tag_ids));
      rows.add(" UNION ALL SELECT pk,1 FROM (").add(by_tag ? merged_walk(walked, query) : walked).add(")");
    }
    kind_rows.push_back(driven_rows(part, rows, by_tag));
    if (query.groups_only) continue;
    if (counts_tag_rows(query, tag_ids)) ctes.add(tag_sizes_cte(kind, query, tag_ids));
    TOVA_TRY(const Sql records, matching_count(kind, query, tag_ids));
    matching.add(records);
  }
  ContentPageForm form;
  // With only groups listed every matching record is grouped, and the page's own totals count them.
  if (!query.groups_only) {
    ctes.add("matching AS (SELECT ").add(matching).add(" AS n),\n");
    form.counted = true;
  }
  form.ctes = std::move(ctes.text);
  form.params = std::move(ctes.params);
  Sql base = union_all(kind_rows);
  return content_page_sql(ContentSql{std::move(base.text), std::move(base.params)},
                          keyed_group_times_sql(query.scope), cursor, query.limit, form);
}

std::string keyed_group_times_sql(std::string_view scope) {
  if (scope != "history" && scope != "all") return "SELECT id,created_at_ms FROM content_groups WHERE 0";
  // Content groups by their id; a legacy group's time from its records (those without a content
  // group membership), found through the group keys. Each starts from the base's group ids, so
  // that only the groups on the page are read.
  std::string parts =
      "SELECT g.id,g.created_at_ms FROM (SELECT DISTINCT group_id FROM base WHERE group_id IS NOT NULL) b "
      "CROSS JOIN content_groups g ON g.id=b.group_id";
  for (const RecordKind kind : kAllRecordKinds) {
    const std::string_view name = record_kind_name(kind);
    parts += fmt::format(
        " UNION ALL SELECT k.group_key AS id,{1} AS created_at_ms "
        "FROM (SELECT DISTINCT group_id FROM base WHERE group_id>='legacy:{0}:' AND group_id<'legacy:{0};') b "
        "CROSS JOIN record_list_keys k INDEXED BY {2} ON k.kind='{0}' AND k.group_key=b.group_id "
        "CROSS JOIN {3} legacy ON legacy.{4}=k.record_pk "
        "WHERE k.group_key IS NOT NULL AND k.live=1 AND NOT EXISTS(SELECT 1 FROM content_group_members m "
        "WHERE m.kind='{0}' AND m.record_id=legacy.id) GROUP BY k.group_key",
        name, legacy_group_time_sql(kind, "legacy"), kListKeysGroupIndex, record_kind_table(kind),
        record_kind_key_column(kind));
  }
  return fmt::format("SELECT id,MIN(created_at_ms) AS created_at_ms FROM ({}) GROUP BY id", parts);
}

Result<std::string, StorageError> keyed_kind_counts_sql(RecordKind kind, std::string_view scope) {
  auto count = [&](int archived, int favorite) {
    return fmt::format("({})", list_count_sql(kind, archived, favorite));
  };
  if (scope == "archive") return fmt::format("SELECT {},{},{}", count(1, -1), count(1, -1), count(1, 1));
  if (scope == "favorites") return fmt::format("SELECT {},{},{}", count(-1, 1), count(1, 1), count(-1, 1));
  if (scope != "history") return fmt::format("SELECT {},{},{}", count(-1, -1), count(1, -1), count(-1, 1));
  // The history scope's favourites: those not archived, and the archived ones pinned there.
  TOVA_TRY(const std::string_view pins, pin_table(kind, "history"));
  return fmt::format(
      "SELECT {},{},{}+(SELECT count(*) FROM {} p CROSS JOIN record_list_keys k ON k.kind='{}' AND "
      "k.record_pk=p.{} WHERE k.live=1 AND k.archived=1 AND k.favorite IS NOT NULL)",
      count(-1, -1), count(1, -1), count(0, 1), pins, record_kind_name(kind), record_kind_key_column(kind));
}

}  // namespace tova
