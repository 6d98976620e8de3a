#include "records/record_pages/active_history.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/fs_util.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

constexpr std::string_view kActiveCountLabel = "OCR active filtered count";

std::string note_match(std::string_view placeholder) {
  return "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='ocr' AND n.record_id=r.id AND "
         "instr(lower(n.content), lower(" +
         std::string(placeholder) + ")) > 0)";
}

}  // namespace

PageStatement plain_history_count_statement(const std::optional<std::string>& search, SearchForm form) {
  PageStatement s;
  if (!search) {
    s.sql =
        "SELECT count(*) FROM ocr_records INDEXED BY idx_ocr_active_time WHERE archived_month IS NULL AND "
        "deleted_at_ms IS NULL";
    return s;
  }
  if (uses_full_text_search(*search) && form == SearchForm::KeyDriven) {
    s.sql = "SELECT count(*) " + search_matches_source_sql(RecordKind::Ocr) +
            " WHERE r.archived_month IS NULL AND r.deleted_at_ms IS NULL";
    s.params = search_matches_params(RecordKind::Ocr, *search);
    return s;
  }
  const std::string prefix =
      "SELECT count(*) FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE r.archived_month IS NULL AND "
      "r.deleted_at_ms IS NULL AND (";
  if (uses_full_text_search(*search)) {
    s.sql = prefix +
            full_text_key_match_sql("ocr_records_fts", "r.record_pk", "?1") + " OR " +
            note_match("?2") + ")";
    s.params = {full_text_phrase(*search), *search};
  } else {
    s.sql = prefix + "instr(lower(r.result), lower(?1)) > 0 OR " + note_match("?2") + ")";
    s.params = {*search, *search};
  }
  return s;
}

PageStatement active_ocr_records_statement(const ActiveOcrRecordsRequest& request, SearchForm form) {
  const std::uint32_t fetch_limit = std::clamp<std::uint32_t>(request.fetch_limit, 1, 500);
  const auto search = trimmed_search(request.search);
  const bool key_driven = search && uses_full_text_search(*search) && form == SearchForm::KeyDriven;

  std::string index;
  std::string scope_condition;
  PageStatement st;
  std::vector<db::SqlValue>& params = st.params;
  if (key_driven) params = search_matches_params(RecordKind::Ocr, *search);
  if (request.archive_month) {
    index = "idx_ocr_archive_month_time";
    scope_condition = " AND r.archived_month = ?";
    params.emplace_back(*request.archive_month);
  } else {
    switch (request.scope) {
      case OcrRecordScope::Active:
        index = "idx_ocr_active_time";
        scope_condition = " AND r.archived_month IS NULL";
        break;
      case OcrRecordScope::Archived:
        index = "idx_ocr_archived_time_global";
        scope_condition = " AND r.archived_month IS NOT NULL";
        break;
      case OcrRecordScope::All:
        index = "idx_ocr_all_time";
        break;
    }
  }

  std::string& sql = st.sql;
  sql =
      "SELECT r.record_pk, r.id, r.timestamp_ms, r.result, r.ocr_status, r.prompt_name, r.prompt_text, r.engine, "
      "r.model, r.image_asset_file_pk, r.archived_month, r.sort_key, r.row_version, r.deleted_at_ms, "
      "r.delete_batch_id, r.unknown_json, r.created_at_ms, r.updated_at_ms ";
  // A full-text search reads its few matching rows first instead of walking the time index.
  sql += key_driven ? search_matches_source_sql(RecordKind::Ocr) : "FROM ocr_records r INDEXED BY " + index;
  sql += " WHERE r.deleted_at_ms IS NULL" + scope_condition;

  if (search && !key_driven) {
    if (uses_full_text_search(*search)) {
      sql += " AND (" + full_text_key_match_sql("ocr_records_fts", "r.record_pk") + " OR " + note_match("?") + ")";
      params.emplace_back(full_text_phrase(*search));
    } else {
      sql += " AND (instr(lower(r.result), lower(?)) > 0 OR " + note_match("?") + ")";
      params.emplace_back(*search);
    }
    params.emplace_back(*search);
  }
  if (request.cursor) {
    sql += " AND (r.sort_key, r.record_pk) < (?, ?)";
    params.emplace_back(request.cursor->sort_value);
    params.emplace_back(request.cursor->primary_key);
  }
  sql += " ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?";
  params.emplace_back(static_cast<std::int64_t>(fetch_limit));
  return st;
}

Result<ActiveOcrRecords, StorageError> load_active_ocr_records(Storage& storage,
                                                               const ActiveOcrRecordsRequest& request) {
  if (request.archive_month) {
    TOVA_CHECK(validate_archive_month(std::string_view(*request.archive_month)));
    // The live list holds no archived month.
    if (request.scope == OcrRecordScope::Active) return ActiveOcrRecords{};
  }
  const std::uint32_t fetch_limit = std::clamp<std::uint32_t>(request.fetch_limit, 1, 500);
  const PageStatement statement = active_ocr_records_statement(request);
  const std::string& sql = statement.sql;
  const std::vector<db::SqlValue>& params = statement.params;

  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ActiveOcrRecords, StorageError> {
    ActiveOcrRecords out;
    {
      TOVA_TRY(auto stmt, conn.prepare(sql));
      TOVA_CHECK(stmt.bind_all(params));
      for (;;) {
        TOVA_TRY(bool has_row, stmt.step());
        if (!has_row) break;
        TOVA_TRY(auto record, map_ocr_record_row(stmt));
        out.records.push_back(std::move(record));
      }
    }
    if (request.include_versions && !out.records.empty()) {
      TOVA_TRY(auto versions,
               conn.prepare("SELECT version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, "
                            "timestamp_ms, unknown_json FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal"));
      for (auto& record : out.records) {
        versions.reset();
        TOVA_CHECK(versions.bind(1, record.record_pk));
        TOVA_TRY(record.versions, collect_ocr_versions(versions));
      }
    }
    out.has_more = out.records.size() == fetch_limit;
    if (!out.records.empty())
      out.last_position = ActiveCursorPosition{out.records.back().sort_key, out.records.back().record_pk};
    return out;
  });
}

Result<HistoryPage, StorageError> query_pinned_history_page(Storage& storage, const ActivePageQuery& query,
                                                            const std::optional<std::string>& cursor,
                                                            bool include_versions,
                                                            const HistoryRecordDtoBuilder& build_dto) {
  TOVA_TRY(auto slice, build_pinned_first_page(query, cursor, storage));
  return pinned_history_page_from_slice(storage, std::move(slice), include_versions, build_dto);
}

Result<HistoryPage, StorageError> pinned_history_page_from_slice(Storage& storage, PinnedFirstPage slice,
                                                                 bool include_versions,
                                                                 const HistoryRecordDtoBuilder& build_dto) {
  std::vector<std::string> ids;
  ids.reserve(slice.rows.size());
  for (const auto& row : slice.rows) ids.push_back(row.id);
  HistoryPage page;
  TOVA_TRY(page.items, load_history_page_records(storage, ids, include_versions, build_dto));
  page.next_cursor = std::move(slice.next_cursor);
  page.total = slice.total;
  // A record gone since the ordering was read keeps no index.
  for (const auto& item : page.items) {
    const std::string* id = page_item_id(item);
    if (!id) continue;
    if (auto it = slice.display_indices.find(*id); it != slice.display_indices.end())
      page.display_indices.insert(*it);
  }
  return page;
}

Result<HistoryPage, StorageError> query_filtered_history_page(Storage& storage, const ActivePageQuery& query,
                                                              bool include_versions,
                                                              const HistoryRecordHydrator& hydrate) {
  TOVA_TRY(const PageStatement count_statement, ocr_page_sql(query, PageStatementMode::Count));
  TOVA_TRY(const PageStatement rows_statement, ocr_page_sql(query, PageStatementMode::KeyRows));
  TOVA_TRY(PageKeys keys, read_page_keys(storage, count_statement, rows_statement, kActiveCountLabel));

  HistoryPage page;
  page.total = keys.total;
  TOVA_TRY(page.next_cursor, next_active_cursor(keys.rows, query));
  const bool archived_excluded = query.kind != page_kind::kOcrAll;
  for (const auto& row : keys.rows) {
    TOVA_TRY(auto record, fetch_active_history_record(storage, row.id, include_versions));
    // The record may have changed since the key query: re-check what the list requires.
    if (!record || record->deleted_at_ms) continue;
    if (archived_excluded && record->archived_month) continue;
    if (query.only_favorites && !favorite_at_ms(record->unknown_json)) continue;
    TOVA_TRY(auto item, hydrate(storage, std::move(*record)));
    page.items.push_back(std::move(item));
  }
  return page;
}

Result<HistoryPage, StorageError> query_plain_history_page(Storage& storage, const ActivePageQuery& query,
                                                           bool include_versions,
                                                           const HistoryRecordHydrator& hydrate) {
  TOVA_TRY(const std::uint64_t total,
           cached_page_count(storage, plain_history_count_statement(query.search), kActiveCountLabel));

  if (query.limit == std::numeric_limits<std::uint32_t>::max())
    return err(StorageError::invalid_data("active OCR limit 超出 u32"));
  ActiveOcrRecordsRequest request;
  request.scope = OcrRecordScope::Active;
  request.search = query.search;
  request.cursor = query.cursor;
  request.fetch_limit = query.limit + 1;
  request.include_versions = include_versions;
  TOVA_TRY(auto loaded, load_active_ocr_records(storage, request));

  HistoryPage page;
  page.total = total;
  if (loaded.records.size() > query.limit) {
    loaded.records.resize(query.limit);
    if (loaded.records.empty()) return err(StorageError::integrity("active OCR page 截断后意外为空"));
    const OcrRecordRow& last = loaded.records.back();
    TOVA_TRY(auto cursor, encode_active_cursor(ActiveCursor{1, query.kind, query.query_hash, last.sort_key,
                                                            last.record_pk}));
    page.next_cursor = std::move(cursor);
  }
  page.items.reserve(loaded.records.size());
  for (auto& record : loaded.records) {
    TOVA_TRY(auto item, hydrate(storage, std::move(record)));
    page.items.push_back(std::move(item));
  }
  return page;
}

Result<HistoryPage, StorageError> load_note_excerpts(Storage& storage, const std::optional<std::string>& search,
                                                     HistoryPage page) {
  TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::Ocr, search, page.items));
  return page;
}

namespace {

std::optional<std::string> keyset_cursor_of(const ActiveHistoryArgs& args) {
  // A pinned-first cursor is read by the pinned procedure, never by the keyset preparation.
  return args.pinned_first ? std::nullopt : args.cursor;
}

Result<ActivePageQuery, StorageError> prepare_active_history_query(const ActiveHistoryArgs& args) {
  const std::string_view kind = args.include_archived ? page_kind::kOcrAll : page_kind::kOcr;
  return prepare_history_page_query(kind, args.search, args.tag_ids, args.only_favorites, args.groups_only,
                                    keyset_cursor_of(args), args.limit);
}

Result<HistoryPage, StorageError> run_active_history_page(Storage& storage, const ActivePageQuery& query,
                                                          const ActiveHistoryArgs& args,
                                                          const HistoryItemLoaders& loaders) {
  const bool include_versions = args.include_versions.value_or(true);
  auto built = [&]() -> Result<HistoryPage, StorageError> {
    if (args.pinned_first)
      return query_pinned_history_page(storage, query, args.cursor, include_versions, loaders.build_dto);
    const bool filtered =
        query.kind == page_kind::kOcrAll || !query.tag_ids.empty() || query.only_favorites || query.groups_only;
    if (filtered) return query_filtered_history_page(storage, query, include_versions, loaders.hydrate);
    return query_plain_history_page(storage, query, include_versions, loaders.hydrate);
  }();
  if (!built) return built;
  return load_note_excerpts(storage, query.search, std::move(built).value());
}

}  // namespace

Result<HistoryPage, StorageError> query_active_history_page(Storage& storage, const ActiveHistoryArgs& args,
                                                            const HistoryItemLoaders& loaders) {
  TOVA_TRY(const ActivePageQuery query, prepare_active_history_query(args));
  return run_active_history_page(storage, query, args, loaders);
}

Result<HistoryPage, std::string> query_active_history_page(const StorageState& state, const ActiveHistoryArgs& args,
                                                           const HistoryItemLoaders& loaders) {
  // The query is prepared before the guard: a refused argument never waits for a writer.
  auto query = prepare_active_history_query(args);
  if (!query) return err(query.error().display());
  return run_page_under_guard(
      state, [&](Storage& storage) { return run_active_history_page(storage, *query, args, loaders); });
}

}  // namespace tova
