#include "records/record_pages/statements.h"

#include <fmt/format.h>

#include <utility>

#include "records/record_pages/tag_filter.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/system_tag_filters.h"
#include "storage/list_keys.h"
#include "storage/record_marks.h"

namespace tova {

namespace {

// What distinguishes the three families inside the shared fragments.
struct Family {
  RecordKind kind;
  std::string_view table;
  std::string_view alias;  // without the dot
  std::string_view pk;
  std::string_view fts_table;
};

constexpr Family kOcrFamily{RecordKind::Ocr, "ocr_records", "r", "record_pk", "ocr_records_fts"};
constexpr Family kPasteFamily{RecordKind::Paste, "paste_items", "p", "item_pk", "paste_items_fts"};
constexpr Family kPathFamily{RecordKind::PathRef, "path_references", "p", "path_ref_pk", "path_references_fts"};

constexpr std::string_view kPasteFavoriteSort = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";
constexpr std::string_view kPasteActivitySort =
    "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='paste' "
    "AND a.record_id=p.id),p.modified_at_ms)";

std::string note_match_test(const Family& f) {
  return fmt::format(
      "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='{}' AND n.record_id={}.id AND instr(lower(n.content), "
      "lower(?)) > 0)",
      record_kind_name(f.kind), f.alias);
}

std::string note_match_key_list(const Family& f) {
  return fmt::format(
      "SELECT noted.{} FROM record_notes n CROSS JOIN {} noted ON noted.id = n.record_id WHERE n.kind='{}' AND "
      "instr(lower(n.content), lower(?)) > 0",
      f.pk, f.table, record_kind_name(f.kind));
}

// The rows a search matches, read first and joined to their table in that order: the planner would
// otherwise walk the table (or its time index) and test each row against the matched set.
std::string matched_keys_source(const Family& f, std::string_view own_matches) {
  return fmt::format("FROM (\n{}\nUNION\n{}\n) hit\nCROSS JOIN {} {}\nON {}.{} = hit.matched_pk", own_matches,
                     note_match_key_list(f), f.table, f.alias, f.alias, f.pk);
}

void append_group_condition(std::string& sql, const Family& f) {
  sql.append(" AND (").append(content_group_key_sql(f.kind, f.alias)).append(") IS NOT NULL");
}

void append_favorite_condition(std::string& sql, const Family& f) {
  sql.append(
      fmt::format(" AND json_type({0}.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract({0}.unknown_json, "
                  "'$.favoriteAtMs') > 0",
                  f.alias));
}

void push_text(std::vector<db::SqlValue>& params, std::string_view text, int times = 1) {
  for (int i = 0; i < times; ++i) params.emplace_back(std::string(text));
}

std::int64_t requested_rows(const ActivePageQuery& query) { return static_cast<std::int64_t>(query.limit) + 1; }

// A page's keyset over the order column `order` and the key column `pk` (expressions): the rows after
// the cursor, in the list's order, one more than the page.
void append_keyset(std::string& sql, std::vector<db::SqlValue>& params, std::string_view order, std::string_view pk,
                   const ActivePageQuery& query) {
  if (query.cursor) {
    sql += fmt::format(" AND ({}, {}) < (?, ?)", order, pk);
    params.emplace_back(query.cursor->sort_value);
    params.emplace_back(query.cursor->primary_key);
  }
  sql += fmt::format(" ORDER BY {} DESC, {} DESC LIMIT ?", order, pk);
  params.emplace_back(requested_rows(query));
}

const Family& family_of(RecordKind kind) {
  if (kind == RecordKind::Paste) return kPasteFamily;
  if (kind == RecordKind::PathRef) return kPathFamily;
  return kOcrFamily;
}

}  // namespace

namespace {

// A tag filter as the list keys can test it: the system tags a record's own rows decide as a mask
// of its marks, "system:archive" apart; any other id is a user tag, read through the link table.
struct TagSelection {
  std::int64_t marks = 0;
  bool archive = false;
  bool user = false;
  std::vector<std::string> user_ids;
};

TagSelection select_tags(const std::vector<std::string>& tag_ids) {
  TagSelection t;
  for (const std::string& id : tag_ids) {
    if (id == "system:note") t.marks |= kMarkNote;
    else if (id == "system:paste-versions") t.marks |= kMarkPasteVersions;
    else if (id == "system:ai-cleanup") t.marks |= kMarkAiCleanup;
    else if (id == "system:sync") t.marks |= kMarkSync;
    else if (id == "system:transfer") t.marks |= kMarkTransfer;
    else if (id == "system:clipboard") t.marks |= kMarkClipboard;
    else if (id == "system:group") t.marks |= kMarkGroup;
    else if (id == "system:archive") t.archive = true;
    else if (id != "system:recollected") {
      t.user = true;
      t.user_ids.push_back(id);
    }
  }
  return t;
}

// The condition of a selection without user tags over columns `marks` and `archived` of `prefix`
// (a key row or a count row); empty when it selects everything.
std::string marks_condition(const TagSelection& t, std::string_view prefix) {
  std::string out;
  if (t.marks != 0) out = fmt::format("{}marks & {} <> 0", prefix, t.marks);
  if (t.archive) out += fmt::format("{}{}archived = 1", out.empty() ? "" : " OR ", prefix);
  return out;
}

// A list of the records carrying any of a selection of user tags and marks: one walk per tag (and
// side of the archive, when the list holds both) over the tag rows from the cursor, the first rows
// of each merged (a record of two of the tags comes once).
class TagWalks {
 public:
  TagWalks(RecordKind kind, const ActivePageQuery& query, const TagSelection& tags, bool favorite_list, bool all,
           bool favorites)
      : kind_(kind), query_(query), tags_(tags), favorite_list_(favorite_list), all_(all), favorites_(favorites) {}

  PageStatement page() const {
    PageStatement st;
    const std::string_view order = favorite_list_ ? "t.favorite" : "t.list_order";
    // The favourites' index holds both sides, as the favourite lists do.
    std::vector<int> sides{-1};
    if (!favorite_list_) sides = all_ ? std::vector<int>{0, 1} : std::vector<int>{0};
    std::vector<std::string> walks;
    for (const Tag& tag : selected())
      for (const int side : sides) {
        std::string walk = fmt::format(
            "SELECT k.record_id, {0} AS sort_value, t.record_pk FROM record_list_tags t INDEXED BY {1} CROSS JOIN "
            "record_list_keys k ON k.kind = t.kind AND k.record_pk = t.record_pk WHERE t.kind = '{2}' AND "
            "t.mark = {3} AND t.tag = {4} AND t.live = 1",
            order, favorite_list_ ? kListTagsFavoriteIndex : kListTagsOrderIndex, record_kind_name(kind_), tag.mark,
            tag.mark == 0 ? "(SELECT tag_pk FROM tags WHERE id = ?)" : "0");
        if (tag.mark == 0) st.params.emplace_back(tag.id);
        if (side >= 0) walk += fmt::format(" AND t.archived = {}", side);
        walk += narrowing();
        append_keyset(walk, st.params, order, "t.record_pk", query_);
        walks.push_back(std::move(walk));
      }
    if (walks.size() == 1) {
      st.sql = std::move(walks.front());
      return st;
    }
    for (const std::string& walk : walks)
      st.sql += fmt::format("{}SELECT * FROM ({})", st.sql.empty() ? "" : " UNION ", walk);
    st.sql += " ORDER BY 2 DESC, 3 DESC LIMIT ?";
    st.params.emplace_back(requested_rows(query_));
    return st;
  }

  // A user tag alone has its counts; more tags count the records of their rows once each.
  PageStatement count() const {
    PageStatement st;
    const int archived = all_ || favorite_list_ ? -1 : 0;
    if (tags_.marks == 0 && tags_.user_ids.size() == 1 && !query_.groups_only) {
      st.sql = list_tag_count_sql(kind_, "SELECT tag_pk FROM tags WHERE id = ?", archived, favorites_ ? 1 : -1);
      st.params.emplace_back(tags_.user_ids.front());
      return st;
    }
    // Each tag's rows through its range of the index, each record once.
    std::string any;
    for (const Tag& tag : selected()) {
      any += fmt::format(
          "{}SELECT t.record_pk FROM record_list_tags t INDEXED BY {} CROSS JOIN record_list_keys k ON k.kind = "
          "t.kind AND k.record_pk = t.record_pk WHERE t.kind = '{}' AND t.mark = {} AND t.tag = {} AND t.live = 1",
          any.empty() ? "" : " UNION ", kListTagsOrderIndex, record_kind_name(kind_), tag.mark,
          tag.mark == 0 ? "(SELECT tag_pk FROM tags WHERE id = ?)" : "0");
      if (tag.mark == 0) st.params.emplace_back(tag.id);
      if (archived == 0) any += " AND t.archived = 0";
      any += narrowing();
    }
    st.sql = fmt::format("SELECT count(*) FROM ({})", any);
    return st;
  }

 private:
  struct Tag {
    std::int64_t mark = 0;  // 0 for a user tag
    std::string id;
  };

  std::vector<Tag> selected() const {
    std::vector<Tag> out;
    for (const std::string& id : tags_.user_ids) out.push_back(Tag{0, id});
    for (std::int64_t bit = 1; bit <= tags_.marks; bit <<= 1)
      if ((tags_.marks & bit) != 0) out.push_back(Tag{bit, {}});
    return out;
  }

  // The list's switches over the tag rows `t` and the keys `k`.
  std::string narrowing() const {
    std::string out;
    if (favorites_) out += " AND t.favorite IS NOT NULL";
    if (query_.groups_only) out += " AND k.group_key IS NOT NULL";
    return out;
  }

  RecordKind kind_;
  const ActivePageQuery& query_;
  const TagSelection& tags_;
  bool favorite_list_;
  bool all_;
  bool favorites_;
};

}  // namespace

Result<std::optional<PageStatement>, StorageError> keyed_page_sql(RecordKind kind, const ActivePageQuery& query,
                                                                   PageStatementMode mode) {
  if (query.search || mode == PageStatementMode::HistoryCount) return std::optional<PageStatement>{};
  const Family& f = family_of(kind);
  const std::string_view page = query.kind;
  const bool favorite_list = page == page_kind::kPasteFavorite || page == page_kind::kPathFavorite;
  const bool all = page == page_kind::kOcrAll || page == page_kind::kPasteAll || page == page_kind::kPathRefAll;
  const TagSelection tags = select_tags(query.tag_ids);
  const bool by_marks = !query.tag_ids.empty() && !tags.user;
  // User tags and marks without the archive's tag: the records of each tag, walked in order.
  const bool by_tags = (tags.user || tags.marks != 0) && !tags.archive;
  // The image lists' own sort_key indexes serve them, except when only favourites or tagged records
  // are listed.
  if (kind == RecordKind::Ocr && !query.only_favorites && !by_tags) return std::optional<PageStatement>{};

  const bool favorites = favorite_list || query.only_favorites;
  const std::string_view order = favorite_list ? "k.favorite" : "k.list_order";
  const std::string marked = by_marks ? marks_condition(tags, "k.") : std::string();

  PageStatement st;
  std::string& sql = st.sql;
  if (mode == PageStatementMode::Count && (query.tag_ids.empty() || by_marks)) {
    std::string cells = by_marks ? marks_condition(tags, "") : std::string();
    if (query.groups_only) cells = cells.empty() ? "marks & 64 <> 0" : fmt::format("({}) AND marks & 64 <> 0", cells);
    sql = list_count_sql(kind, all || favorite_list ? -1 : 0, favorites ? 1 : -1, cells);
    return std::optional<PageStatement>(std::move(st));
  }
  if (by_tags) {
    const TagWalks walks{kind, query, tags, favorite_list, all, favorites};
    st = mode == PageStatementMode::Count ? walks.count() : walks.page();
    return std::optional<PageStatement>(std::move(st));
  }

  std::string_view index = kListKeysOrderIndex;
  if (favorites) index = favorite_list ? kListKeysFavoriteIndex : kListKeysFavoriteOrderIndex;
  // One walk of the index from the cursor, `side` (when given) keeping to one side of the archive.
  const auto walk = [&](std::string_view side) -> Result<std::string, StorageError> {
    std::string out = mode == PageStatementMode::KeyRows
                          ? fmt::format("SELECT k.record_id, {} AS sort_value, k.record_pk ", order)
                          : std::string("SELECT count(*) ");
    if (by_marks || query.tag_ids.empty()) {
      out += fmt::format("FROM record_list_keys k INDEXED BY {} WHERE k.kind = '{}' AND k.live = 1", index,
                         record_kind_name(kind));
    } else {
      // The tag filter reads the record's own row: the keys first, the record only for the rows the
      // walk reaches.
      out += fmt::format("FROM record_list_keys k INDEXED BY {0} CROSS JOIN {1} {2} ON {2}.{3} = k.record_pk "
                         "WHERE k.kind = '{4}' AND k.live = 1",
                         index, f.table, f.alias, f.pk, record_kind_name(kind));
    }
    // The order index leaves the image records out (their lists walk their own indexes).
    if (index == kListKeysOrderIndex) out += " AND k.kind <> 'ocr'";
    if (favorites) out += " AND k.favorite IS NOT NULL";
    if (!all && !favorite_list) out += " AND k.archived = 0";
    if (query.groups_only) out += " AND k.group_key IS NOT NULL";
    if (!side.empty()) out += fmt::format(" AND {}", side);
    if (!marked.empty()) out += fmt::format(" AND ({})", marked);
    if (!by_marks) TOVA_CHECK(append_tag_filter_sql(out, st.params, query.tag_ids, record_kind_name(kind)));
    if (mode == PageStatementMode::KeyRows) append_keyset(out, st.params, order, "k.record_pk", query);
    return out;
  };
  // The order indexes hold the archive's side second: a page of both sides merges one walk of each.
  if (index != kListKeysFavoriteIndex && all && mode == PageStatementMode::KeyRows) {
    TOVA_TRY(const std::string first, walk("k.archived = 0"));
    TOVA_TRY(const std::string second, walk("k.archived = 1"));
    sql = fmt::format("SELECT * FROM ({}) UNION ALL SELECT * FROM ({}) ORDER BY 2 DESC, 3 DESC LIMIT ?", first, second);
    st.params.emplace_back(requested_rows(query));
  } else {
    TOVA_TRY(sql, walk(""));
  }
  return std::optional<PageStatement>(std::move(st));
}

bool uses_full_text_search(std::string_view search) {
  std::size_t chars = 0;
  for (const char c : search) {
    // Count every byte that is not a UTF-8 continuation byte: one per scalar value.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (++chars >= kFullTextSearchMinChars) return true;
    }
  }
  return false;
}

std::string full_text_phrase(std::string_view search) {
  std::string phrase = "\"";
  for (const char c : search) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

std::string full_text_key_match_sql(std::string_view fts_table, std::string_view key, std::string_view placeholder) {
  return fmt::format("{} IN (SELECT rowid FROM {} WHERE {} MATCH {})", key, fts_table, fts_table, placeholder);
}

std::string search_matches_source_sql(RecordKind kind) {
  // File name and id as LIKE tests, of the items the name index proposes: its trigram match holds
  // wherever the LIKE test does (it folds more case than LIKE, never less), so no item is missed and
  // the list is not read whole.
  if (kind == RecordKind::Paste)
    return matched_keys_source(kPasteFamily,
                               "SELECT rowid AS matched_pk FROM paste_items_fts WHERE paste_items_fts MATCH ?\n"
                               "UNION\n" + std::string(kPasteNameMatchKeys));
  return matched_keys_source(kOcrFamily,
                             "SELECT rowid AS matched_pk FROM ocr_records_fts WHERE ocr_records_fts MATCH ?");
}

std::vector<db::SqlValue> search_matches_params(RecordKind kind, std::string_view search) {
  std::vector<db::SqlValue> params;
  params.emplace_back(full_text_phrase(search));
  if (kind == RecordKind::Paste) {
    const std::string pattern = contains_like_pattern(search);
    params.emplace_back(full_text_phrase(search));
    params.emplace_back(pattern);
    params.emplace_back(pattern);
  }
  params.emplace_back(std::string(search));  // the note test
  return params;
}

std::string contains_like_pattern(std::string_view search) {
  std::string pattern = "%";
  for (const char c : search) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

Result<PageStatement, StorageError> ocr_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                 SearchForm form, KeyForm keys) {
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(auto keyed, keyed_page_sql(RecordKind::Ocr, query, mode));
    if (keyed) return std::move(*keyed);
  }
  const Family& f = kOcrFamily;
  const bool all = query.kind == "ocr_all";
  const bool full_text = query.search && uses_full_text_search(*query.search);
  const bool key_driven = full_text && form == SearchForm::KeyDriven;
  PageStatement st;
  std::string& sql = st.sql;

  sql = "SELECT ";
  sql.append(mode == PageStatementMode::KeyRows ? "r.id, r.sort_key, r.record_pk" : "count(*)").append(" ");
  if (key_driven) {
    sql.append(search_matches_source_sql(f.kind));
    st.params = search_matches_params(f.kind, *query.search);
  }
  if (key_driven) {
    sql.append(" WHERE r.deleted_at_ms IS NULL");
  } else if (all && full_text) {
    sql.append("FROM ocr_records r WHERE r.deleted_at_ms IS NULL");
  } else if (all) {
    sql.append("FROM ocr_records r INDEXED BY idx_ocr_all_time WHERE r.deleted_at_ms IS NULL");
  } else if (mode != PageStatementMode::HistoryCount) {
    sql.append(
        "FROM ocr_records r INDEXED BY idx_ocr_active_time\n"
        "WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL");
  } else {
    sql.append("FROM ocr_records r WHERE r.deleted_at_ms IS NULL");
  }
  if (!all && mode == PageStatementMode::HistoryCount) {
    TOVA_TRY(const std::string pinned, history_pinned_keys_sql(f.kind, f.alias));
    sql.append(" AND ").append(pinned);
  } else if (!all && key_driven) {
    sql.append(" AND r.archived_month IS NULL");
  }

  if (query.groups_only) append_group_condition(sql, f);
  if (query.only_favorites) append_favorite_condition(sql, f);

  if (query.search && !key_driven) {
    const std::string& search = *query.search;
    if (full_text && all) {
      sql.append(" AND r.record_pk IN (\nSELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?\nUNION\n")
          .append(note_match_key_list(f))
          .append("\n)");
      st.params.emplace_back(full_text_phrase(search));
      push_text(st.params, search);
    } else if (full_text) {
      sql.append(" AND (")
          .append(full_text_key_match_sql(f.fts_table, "r.record_pk"))
          .append(" OR ")
          .append(note_match_test(f))
          .append(")");
      st.params.emplace_back(full_text_phrase(search));
      push_text(st.params, search);
    } else {
      sql.append(" AND (instr(lower(r.result), lower(?)) > 0 OR ").append(note_match_test(f)).append(")");
      push_text(st.params, search, 2);
    }
  }

  TOVA_CHECK(append_tag_filter_sql(sql, st.params, query.tag_ids, "ocr"));

  if (mode == PageStatementMode::KeyRows) {
    if (query.cursor) {
      sql.append(" AND (r.sort_key, r.record_pk) < (?, ?)");
      st.params.emplace_back(query.cursor->sort_value);
      st.params.emplace_back(query.cursor->primary_key);
    }
    sql.append(" ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?");
    st.params.emplace_back(requested_rows(query));
  }
  return st;
}

Result<PageStatement, StorageError> paste_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                   SearchForm form, KeyForm keys) {
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(auto keyed, keyed_page_sql(RecordKind::Paste, query, mode));
    if (keyed) return std::move(*keyed);
  }
  const Family& f = kPasteFamily;
  const bool favorite = query.kind == "paste_favorite";
  const bool all = query.kind == "paste_all";
  const bool full_text = query.search && uses_full_text_search(*query.search);
  const bool key_driven = full_text && form == SearchForm::KeyDriven;
  const std::string_view sort = favorite ? kPasteFavoriteSort : kPasteActivitySort;
  PageStatement st;
  std::string& sql = st.sql;

  std::string scope;
  std::string_view hint;
  if (favorite) {
    scope =
        "json_type(p.unknown_json, '$.favoriteAtMs') = 'integer'\n"
        "AND CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
  } else if (all) {
    scope = "1 = 1";
    if (!full_text) hint = " INDEXED BY idx_paste_all_time";
  } else if (mode == PageStatementMode::HistoryCount) {
    TOVA_TRY(scope, history_pinned_keys_sql(f.kind, f.alias));
  } else {
    scope = "p.archived_month IS NULL";
    if (!key_driven) hint = " INDEXED BY idx_paste_active_time";
  }

  if (mode == PageStatementMode::KeyRows) {
    sql.append("SELECT p.id, ").append(sort).append(", p.item_pk ");
  } else {
    sql.append("SELECT count(*) ");
  }
  if (key_driven) {
    sql.append(search_matches_source_sql(f.kind));
    st.params = search_matches_params(f.kind, *query.search);
  } else {
    sql.append("FROM paste_items p").append(hint);
  }
  sql.append(" WHERE ").append(scope);

  if (query.groups_only) append_group_condition(sql, f);
  if (query.only_favorites) append_favorite_condition(sql, f);

  if (query.search && !key_driven) {
    const std::string& search = *query.search;
    if (full_text && all) {
      sql.append(
             " AND p.item_pk IN (\nSELECT rowid FROM paste_items_fts WHERE paste_items_fts MATCH ?\nUNION\n"
             "SELECT item_pk FROM paste_items\nWHERE instr(lower(filename), lower(?)) > 0\n"
             "OR instr(lower(id), lower(?)) > 0\nUNION\n")
          .append(note_match_key_list(f))
          .append("\n)");
      st.params.emplace_back(full_text_phrase(search));
      push_text(st.params, search, 3);
    } else if (full_text) {
      sql.append(" AND (\n")
          .append(full_text_key_match_sql(f.fts_table, "p.item_pk"))
          .append("\nOR instr(lower(p.filename), lower(?)) > 0\nOR instr(lower(p.id), lower(?)) > 0\nOR ")
          .append(note_match_test(f))
          .append("\n)");
      st.params.emplace_back(full_text_phrase(search));
      push_text(st.params, search, 3);
    } else {
      sql.append(
             " AND (\ninstr(lower(COALESCE(p.text_content, '')), lower(?)) > 0\n"
             "OR instr(lower(p.filename), lower(?)) > 0\nOR instr(lower(p.id), lower(?)) > 0\nOR ")
          .append(note_match_test(f))
          .append("\n)");
      push_text(st.params, search, 4);
    }
  }

  TOVA_CHECK(append_tag_filter_sql(sql, st.params, query.tag_ids, "paste"));

  if (mode == PageStatementMode::KeyRows) {
    if (query.cursor) {
      sql.append(" AND (").append(sort).append(", p.item_pk) < (?, ?)");
      st.params.emplace_back(query.cursor->sort_value);
      st.params.emplace_back(query.cursor->primary_key);
    }
    sql.append(" ORDER BY ").append(sort).append(" DESC, p.item_pk DESC LIMIT ?");
    st.params.emplace_back(requested_rows(query));
  }
  return st;
}

Result<PageStatement, StorageError> path_ref_page_sql(const ActivePageQuery& query, PageStatementMode mode,
                                                     KeyForm keys) {
  if (keys == KeyForm::ListKeys) {
    TOVA_TRY(auto keyed, keyed_page_sql(RecordKind::PathRef, query, mode));
    if (keyed) return std::move(*keyed);
  }
  const Family& f = kPathFamily;
  const bool favorite = query.kind == "path_favorite";
  const bool all = query.kind == "path_ref_all";
  const bool full_text = query.search && uses_full_text_search(*query.search);
  PageStatement st;
  std::string& sql = st.sql;

  std::string condition;
  std::string_view hint;
  if (favorite) {
    condition =
        "json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(p.unknown_json, "
        "'$.favoriteAtMs') > 0";
    hint = " INDEXED BY idx_path_refs_all_time";
  } else if (all) {
    condition = "1 = 1";
    hint = " INDEXED BY idx_path_refs_all_time";
  } else if (mode == PageStatementMode::HistoryCount) {
    TOVA_TRY(condition, history_pinned_keys_sql(f.kind, f.alias));
  } else {
    condition = "p.archived_month IS NULL";
    hint = " INDEXED BY idx_path_refs_active_time";
  }

  sql = "SELECT ";
  sql.append(mode == PageStatementMode::KeyRows ? "p.id, p.created_at_ms, p.path_ref_pk" : "count(*)").append(" ");
  if (full_text) {
    sql.append(path_fts_source_sql());
    st.params.emplace_back(full_text_phrase(*query.search));
    push_text(st.params, *query.search);
  } else {
    sql.append("FROM path_references p").append(hint).append(" WHERE 1 = 1");
  }
  sql.append(" AND ").append(condition);

  if (query.groups_only) append_group_condition(sql, f);
  if (query.only_favorites) append_favorite_condition(sql, f);
  // The substring tests apply on top of the full-text candidates too.
  if (query.search) path_search_condition_sql(sql, st.params, *query.search);

  TOVA_CHECK(append_tag_filter_sql(sql, st.params, query.tag_ids, "path_ref"));

  if (mode == PageStatementMode::KeyRows) {
    if (query.cursor) {
      sql.append(" AND (p.created_at_ms, p.path_ref_pk) < (?, ?)");
      st.params.emplace_back(query.cursor->sort_value);
      st.params.emplace_back(query.cursor->primary_key);
    }
    sql.append(" ORDER BY p.created_at_ms DESC, p.path_ref_pk DESC LIMIT ?");
    st.params.emplace_back(requested_rows(query));
  }

  // The list's order is its sort expression, not the stored creation time: swap it in everywhere
  // (select list, keyset comparison, order) in one pass, since the activity expression itself
  // contains the column it replaces.
  const std::string sort_expr = favorite
                                    ? std::string("CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)")
                                    : activity_time_sql(RecordKind::PathRef, "p.");
  st.sql = replace_all_once(st.sql, "p.created_at_ms", sort_expr);
  return st;
}

std::string activity_time_sql(RecordKind kind, std::string_view alias) {
  std::string_view base = "timestamp_ms";
  if (kind == RecordKind::Paste) base = "modified_at_ms";
  if (kind == RecordKind::PathRef) base = "created_at_ms";
  return fmt::format(
      "MAX(COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='{0}' "
      "AND a.record_id={1}id),{1}{2}),COALESCE(CAST(json_extract({1}unknown_json,'$.lastImportedAtMs') AS "
      "INTEGER),0))",
      record_kind_name(kind), alias, base);
}

namespace {

// The record's own tag rows (kind's link table joined to tags) for the record aliased "r".
std::string linked_tags_sql(RecordKind kind) {
  std::string_view link = "ocr_record_tags";
  std::string_view pk = "record_pk";
  if (kind == RecordKind::Paste) {
    link = "paste_item_tags";
    pk = "item_pk";
  } else if (kind == RecordKind::PathRef) {
    link = "path_reference_tags";
    pk = "path_ref_pk";
  }
  return fmt::format(
      "SELECT t.id AS id,0 AS category,t.name_key AS tag_name_key,t.tag_pk AS tag_order\n"
      "FROM {0} rt JOIN tags t ON t.tag_pk=rt.tag_pk WHERE rt.{1}=r.{1}",
      link, pk);
}

}  // namespace

std::string record_tag_ids_sql(RecordKind kind) {
  return fmt::format(
      "(SELECT json_group_array(id) FROM ({} UNION ALL SELECT 'system:ai-cleanup',1,'',0 WHERE {} UNION ALL "
      "SELECT 'system:note',2,'',0 WHERE {} UNION ALL SELECT 'system:paste-versions',3,'',0 WHERE {} UNION ALL "
      "SELECT 'system:archive',4,'',0 WHERE {} ORDER BY category,tag_name_key,tag_order))",
      linked_tags_sql(kind), ai_cleanup_suggested_sql(kind, "r"), note_tag_sql(kind, "r"),
      paste_versions_tag_sql(kind, "r"), archive_tag_sql("r"));
}

std::string record_linked_tag_ids_sql(RecordKind kind) {
  return fmt::format("(SELECT json_group_array(id) FROM ({} ORDER BY tag_name_key,tag_order))", linked_tags_sql(kind));
}

void path_search_condition_sql(std::string& sql, std::vector<db::SqlValue>& params, std::string_view search) {
  sql.append(
      " AND (\ninstr(lower(p.original_path), lower(?)) > 0\nOR instr(lower(p.filename), lower(?)) > 0\n"
      "OR instr(lower(p.id), lower(?)) > 0\n"
      "OR EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='path_ref' AND n.record_id=p.id AND "
      "instr(lower(n.content), lower(?)) > 0)\n)");
  push_text(params, search, 4);
}

std::string path_fts_source_sql() {
  return "FROM (\nSELECT rowid AS matched_pk FROM path_references_fts\nWHERE path_references_fts MATCH ?\nUNION\n"
         "SELECT noted.path_ref_pk FROM record_notes n CROSS JOIN path_references noted ON noted.id = n.record_id "
         "WHERE n.kind='path_ref' AND instr(lower(n.content), lower(?)) > 0\n) hit\n"
         "CROSS JOIN path_references p\nON p.path_ref_pk = hit.matched_pk\nWHERE 1 = 1";
}

}  // namespace tova
