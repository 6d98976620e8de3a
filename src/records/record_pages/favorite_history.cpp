/*
 * Lists the favorite image records that are not pinned among the favorites, newest first, with a
 * total, a cursor and display numbers. build_favorite_history_page prepares the query and takes
 * one of two paths: without tags, query_favorite_history_page reads the rows; with tags,
 * favorite_history_sql gives a count and key rows, and each record is fetched by id. Both order by
 * favorite time, then record_pk, and the cursor holds that pair. The base conditions are written
 * out in both functions and must select the same records, because the display numbers come from
 * favorite_history_sql on either path.
 */
#include "records/record_pages/favorite_history.h"

#include <algorithm>
#include <utility>

#include "core/text_util.h"
#include "records/record_pages/display_indices.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/statements.h"
#include "records/record_pages/tag_filter.h"

namespace tova {

namespace {

// Expects the record under alias r and leaves one placeholder for the raw search text.
constexpr std::string_view kNoteMatch =
    "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='ocr' AND n.record_id=r.id AND "
    "instr(lower(n.content), lower(?)) > 0)";

// Applied to the count as well as the key rows, so the total leaves out pinned favorites too.
constexpr std::string_view kNotFavoritePinned =
    " AND NOT EXISTS (\nSELECT 1 FROM favorite_pins fp WHERE fp.record_pk = r.record_pk\n)";

constexpr std::string_view kFavoriteCountLabel = "OCR favorite count";

// The time range; both bounds inclusive.
void append_time_range(std::string& sql, std::vector<db::SqlValue>& params, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> end) {
  if (start) {
    sql += " AND " + std::string(kFavoriteTimeSql) + " >= ?";
    params.emplace_back(*start);
  }
  if (end) {
    sql += " AND " + std::string(kFavoriteTimeSql) + " <= ?";
    params.emplace_back(*end);
  }
}

// Either branch leaves two placeholders. The first takes the phrase or the raw text, depending on
// the branch; the second belongs to the note test and takes the raw text, pushed once at the end
// for both.
void append_search(std::string& sql, std::vector<db::SqlValue>& params, const std::string& search) {
  if (uses_full_text_search(search)) {
    sql += " AND (" + full_text_key_match_sql("ocr_records_fts", "r.record_pk") + " OR ";
    sql += std::string(kNoteMatch) + ")";
    params.emplace_back(full_text_phrase(search));
  } else {
    sql += " AND (instr(lower(r.result), lower(?)) > 0 OR " + std::string(kNoteMatch) + ")";
    params.emplace_back(search);
  }
  params.emplace_back(search);
}

// Columns 0 to 17 are the record's own, in the order of the select in query_favorite_history_page.
// Columns 18 and 19 repeat the same time expression, so favorite_at_ms and sort_value are equal. A
// column added to that select before them shifts both indexes.
Result<FavoriteHistoryRow, StorageError> map_favorite_row(const db::Statement& stmt) {
  FavoriteHistoryRow row;
  TOVA_TRY(row.record, map_ocr_record_row(stmt));
  TOVA_TRY(row.favorite_at_ms, stmt.get_i64(18));
  TOVA_TRY(row.sort_value, stmt.get_i64(19));
  return row;
}

// Runs one prepared statement once per row, so the rows must already carry their record_pk.
// Versions arrive in ordinal order.
Result<Unit, StorageError> attach_versions(const db::Connection& conn, std::vector<FavoriteHistoryRow>& rows) {
  if (rows.empty()) return Unit{};
  TOVA_TRY(auto versions, conn.prepare("SELECT version_pk, id, ordinal, result, prompt_name, prompt_text,\n"
                                       "engine, model, timestamp_ms, unknown_json\nFROM ocr_versions\n"
                                       "WHERE record_pk = ?1\nORDER BY ordinal"));
  for (auto& row : rows) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    versions.reset();
    TOVA_CHECK(versions.bind(1, row.record.record_pk));
    TOVA_TRY(row.record.versions, collect_ocr_versions(versions));
  }
  return Unit{};
}

}  // namespace

// Both modes share the conditions from the pin test to the tags. The json_type test admits
// integers only, so a record whose favoriteAtMs is missing, null or a string is no favorite, and
// neither is one with a time of zero or less.
Result<PageStatement, StorageError> favorite_history_sql(const ActivePageQuery& query, PageStatementMode mode) {
  const std::string expr(kFavoriteTimeSql);
  PageStatement s;
  const bool key_rows = mode == PageStatementMode::KeyRows;
  if (key_rows) {
    s.sql = "SELECT r.id, " + expr + ", r.record_pk\nFROM ocr_records r\nWHERE r.deleted_at_ms IS NULL\n" +
            "AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\nAND " + expr + " > 0";
  } else {
    s.sql = "SELECT count(*) FROM ocr_records r\nWHERE r.deleted_at_ms IS NULL\n"
            "AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n"
            "AND CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
  }
  s.sql += kNotFavoritePinned;
  append_time_range(s.sql, s.params, query.start_timestamp, query.end_timestamp);
  if (query.search) append_search(s.sql, s.params, *query.search);
  TOVA_CHECK(append_tag_filter_sql(s.sql, s.params, query.tag_ids, "favorite"));
  if (key_rows) {
    // The cursor narrows the key rows alone; the count keeps the whole filter.
    if (query.cursor) {
      s.sql += " AND (" + expr + ", r.record_pk) < (?, ?)";
      s.params.emplace_back(query.cursor->sort_value);
      s.params.emplace_back(query.cursor->primary_key);
    }
    s.sql += " ORDER BY " + expr + " DESC, r.record_pk DESC LIMIT ?";
    s.params.emplace_back(static_cast<std::int64_t>(query.limit) + 1);
  }
  return s;
}

// Has two forms with the same conditions and order. Statements runs a count and a LIMIT query in
// one read transaction; the other form takes the ordered keys of the whole list from the cache,
// cuts the page out of them and reads just those rows.
Result<FavoriteHistoryRows, StorageError> query_favorite_history_page(Storage& storage,
                                                                      const FavoriteHistoryPageArgs& args) {
  std::optional<std::string> search;
  if (args.search) {
    // A search of nothing but white space counts as no search.
    std::string_view t = trim_white_space(*args.search);
    if (!t.empty()) search = std::string(t);
  }
  // Measured in bytes and after trimming, so surrounding white space does not use up the limit.
  if (search && search->size() > kActiveSearchMaxBytes)
    return err(StorageError::invalid_data("收藏搜索超过 4096 字节"));
  // Equal bounds pass, as both ends are inclusive: they select that single millisecond.
  if (args.start_timestamp && args.end_timestamp && *args.start_timestamp > *args.end_timestamp)
    return err(StorageError::invalid_data("收藏开始时间不能晚于结束时间"));

  const std::string expr(kFavoriteTimeSql);
  // This text and condition_params are reused by the count, the row select and the key ordering,
  // so they must stay free of any cursor or limit.
  std::string condition =
      " WHERE r.deleted_at_ms IS NULL\nAND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n"
      "AND CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0\nAND NOT EXISTS (\n"
      "SELECT 1 FROM favorite_pins fp WHERE fp.record_pk = r.record_pk\n)";
  std::vector<db::SqlValue> condition_params;
  append_time_range(condition, condition_params, args.start_timestamp, args.end_timestamp);
  if (search) append_search(condition, condition_params, *search);

  // A size of 0 becomes 1 and 900 becomes 500. The lower bound also keeps the last-row lookups
  // below valid.
  const std::uint32_t page_size = std::clamp<std::uint32_t>(args.page_size, 1, 500);
  std::string rows_sql =
      "SELECT\nr.record_pk, r.id, r.timestamp_ms, r.result,\nr.ocr_status, r.prompt_name, r.prompt_text, r.engine, "
      "r.model,\nr.image_asset_file_pk, r.archived_month, r.sort_key, r.row_version,\nr.deleted_at_ms, "
      "r.delete_batch_id, r.unknown_json,\nr.created_at_ms, r.updated_at_ms,\n" +
      expr + ",\n" + expr + "\nFROM ocr_records r" + condition;
  std::vector<db::SqlValue> rows_params = condition_params;

  if (args.form == FavoriteReadForm::Statements) {
    if (args.cursor) {
      rows_sql += " AND (" + expr + ", r.record_pk) < (?, ?)";
      rows_params.emplace_back(args.cursor->sort_value);
      rows_params.emplace_back(args.cursor->primary_key);
    }
    rows_sql += " ORDER BY " + expr + " DESC, r.record_pk DESC LIMIT ?";
    rows_params.emplace_back(static_cast<std::int64_t>(page_size) + 1);
    // Count and rows are read in one transaction, so a write in between cannot make the total
    // disagree with the page.
    return run_read_transaction(storage, [&](db::Connection& conn) -> Result<FavoriteHistoryRows, StorageError> {
      FavoriteHistoryRows out;
      TOVA_TRY(auto total, conn.query_i64("SELECT count(*) FROM ocr_records r" + condition, condition_params));
      TOVA_TRY(out.total, checked_page_count(total, kFavoriteCountLabel));
      {
        TOVA_TRY(auto stmt, conn.prepare(rows_sql));
        TOVA_CHECK(stmt.bind_all(rows_params));
        for (;;) {
          TOVA_TRY(bool has_row, stmt.step());
          if (!has_row) break;
          TOVA_TRY(auto row, map_favorite_row(stmt));
          out.rows.push_back(std::move(row));
        }
      }
      if (args.include_versions) TOVA_CHECK(attach_versions(conn, out.rows));
      // The row beyond the page only proves that more follow. With a size of 50 and 51 rows read,
      // the last is dropped and row 50 becomes the position, after which the next page starts.
      if (out.rows.size() > page_size) {
        out.rows.resize(page_size);
        out.next_position = ActiveCursorPosition{out.rows.back().sort_value, out.rows.back().record.record_pk};
      }
      return out;
    });
  }

  // Has no cursor and no LIMIT, so the same cached keys can serve each page of this filter.
  const PageStatement ordered{"SELECT " + expr + ", r.record_pk FROM ocr_records r" + condition + " ORDER BY " +
                                  expr + " DESC, r.record_pk DESC",
                              condition_params};
  TOVA_TRY(const SharedPageOrderKeys keys, cached_page_order_keys(storage, ordered));
  FavoriteHistoryRows out;
  TOVA_TRY(out.total, checked_page_count(static_cast<std::int64_t>(keys->size()), kFavoriteCountLabel));
  auto first = keys->begin();
  if (args.cursor) {
    const std::pair cursor{args.cursor->sort_value, args.cursor->primary_key};
    // The keys run downwards, so those at or before the cursor form the front part. With keys
    // (900, 4), (700, 9), (700, 3), (500, 1) and the cursor (700, 9), the page starts at (700, 3).
    // The place is found even if the cursor's own record has left the list.
    first = std::partition_point(keys->begin(), keys->end(), [&](const PageOrderKey& k) {
      return std::pair{k.sort_value, k.pk} >= cursor;
    });
  }
  const auto available = static_cast<std::size_t>(keys->end() - first);
  const std::size_t taken = std::min<std::size_t>(available, page_size);
  // The position comes from the keys and not from the rows read below, so a row skipped there does
  // not move the next page.
  if (available > page_size) out.next_position = ActiveCursorPosition{first[taken - 1].sort_value, first[taken - 1].pk};

  // Each row is read again under the list's condition, so one that left the list since is skipped.
  rows_sql += " AND r.record_pk = ?";
  // Parameters are numbered from 1 and the key's placeholder is the last in the text: after three
  // condition values it is number 4.
  const int pk_index = static_cast<int>(condition_params.size()) + 1;
  auto read = run_read_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare(rows_sql));
    for (std::size_t i = 0; i < taken; ++i) {
      stmt.reset();
      TOVA_CHECK(stmt.bind_all(condition_params));
      TOVA_CHECK(stmt.bind(pk_index, first[i].pk));
      TOVA_TRY(bool has_row, stmt.step());
      // The page may thus hold fewer rows than were taken, while the total still counts the one
      // that is gone.
      if (!has_row) continue;
      TOVA_TRY(auto row, map_favorite_row(stmt));
      out.rows.push_back(std::move(row));
    }
    if (args.include_versions) TOVA_CHECK(attach_versions(conn, out.rows));
    return Unit{};
  });
  if (!read) return err(std::move(read).error());
  return out;
}

Result<std::map<std::string, std::int64_t>, StorageError> favorite_display_indices(
    Storage& storage, const ActivePageQuery& query, const std::vector<std::string>& record_ids) {
  // The count form is used because the lookup expects a filter text that begins with SELECT
  // count(*).
  TOVA_TRY(const PageStatement filter, favorite_history_sql(query, PageStatementMode::Count));
  return list_display_indices(storage, query, "favorites", filter, kFavoriteTimeSql, record_ids);
}

Result<HistoryPage, StorageError> build_favorite_history_page(Storage& storage, const FavoriteHistoryArgs& args,
                                                              const HistoryRecordHydrator& hydrate) {
  TOVA_TRY(const ActivePageQuery query,
           prepare_active_page_query(page_kind::kFavorite, args.search, args.start_timestamp, args.end_timestamp,
                                     args.tag_ids, args.cursor, args.limit));
  // Versions are included unless the caller turns them off.
  const bool include_versions = args.include_versions.value_or(true);

  HistoryPage page;
  std::vector<OcrRecordRow> records;
  // query_favorite_history_page applies no tag filter, so a list with tags has to take the other
  // branch.
  if (query.tag_ids.empty()) {
    FavoriteHistoryPageArgs page_args;
    page_args.start_timestamp = query.start_timestamp;
    page_args.end_timestamp = query.end_timestamp;
    page_args.cursor = query.cursor;
    page_args.search = query.search;
    page_args.page_size = query.limit;
    page_args.include_versions = include_versions;
    TOVA_TRY(auto read, query_favorite_history_page(storage, page_args));
    page.total = read.total;
    if (read.next_position) {
      // Kind and query hash travel with the position, which ties the cursor to this filter.
      TOVA_TRY(auto cursor, encode_active_cursor(ActiveCursor{1, query.kind, query.query_hash,
                                                              read.next_position->sort_value,
                                                              read.next_position->primary_key}));
      page.next_cursor = std::move(cursor);
    }
    records.reserve(read.rows.size());
    for (auto& row : read.rows) records.push_back(std::move(row.record));
  } else {
    TOVA_TRY(const PageStatement count_statement, favorite_history_sql(query, PageStatementMode::Count));
    TOVA_TRY(const PageStatement rows_statement, favorite_history_sql(query, PageStatementMode::KeyRows));
    TOVA_TRY(PageKeys read, read_page_keys(storage, count_statement, rows_statement, kFavoriteCountLabel));
    page.total = read.total;
    TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
    for (const auto& row : read.rows) {
      TOVA_TRY(auto record, fetch_active_history_record(storage, row.id, include_versions));
      // A record can vanish or be deleted between the key read and this fetch. It is left out,
      // though the total and the cursor were settled from the keys.
      if (!record || record->deleted_at_ms) continue;
      records.push_back(std::move(*record));
    }
  }

  std::vector<std::string> ids;
  ids.reserve(records.size());
  // The ids are copied first, because the loop below moves the records into the hydrator.
  for (const auto& record : records) ids.push_back(record.id);
  page.items.reserve(records.size());
  for (auto& record : records) {
    TOVA_TRY(auto item, hydrate(storage, std::move(record)));
    page.items.push_back(std::move(item));
  }
  // The count filter behind these numbers ignores the cursor, so they refer to the whole list and
  // not to this page.
  TOVA_TRY(page.display_indices, favorite_display_indices(storage, query, ids));
  // Comes last because it takes over the finished page, items included.
  return load_note_excerpts(storage, query.search, std::move(page));
}

// Runs the overload above under the storage guard, and reports failure as text instead of a
// StorageError.
Result<HistoryPage, std::string> build_favorite_history_page(const StorageState& state,
                                                             const FavoriteHistoryArgs& args,
                                                             const HistoryRecordHydrator& hydrate) {
  return run_page_under_guard(state,
                              [&](Storage& storage) { return build_favorite_history_page(storage, args, hydrate); });
}

}  // namespace tova
