#include "records/record_pages/path_ref_pages.h"

#include <utility>

#include "core/fs_util.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

constexpr std::string_view kCountLabel = "file reference active filtered count";

}  // namespace

Result<HistoryPage, StorageError> query_filtered_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                     const PathReferenceItemLoader& load_item) {
  TOVA_TRY(const auto count_statement, path_ref_page_sql(query, PageStatementMode::Count));
  TOVA_TRY(const auto rows_statement, path_ref_page_sql(query, PageStatementMode::KeyRows));
  TOVA_TRY(auto read, read_page_keys(storage, count_statement, rows_statement, kCountLabel));

  HistoryPage page;
  TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
  page.total = read.total;
  // The archive and favourite conditions of the statement, checked again on the row as read now:
  // a reference archived or unfavourited since the key query is left out, not shown in the wrong
  // list.
  const bool archived_listed = query.kind == page_kind::kPathRefAll || query.kind == page_kind::kPathFavorite;
  page.items.reserve(read.rows.size());
  for (const auto& key : read.rows) {
    TOVA_TRY(auto row, load_path_reference(storage, key.id));
    if (!row) continue;
    if (row->archived_month && !archived_listed) continue;
    if (query.only_favorites && !favorite_at_ms(row->unknown_json)) continue;
    TOVA_TRY(auto item, load_item(storage, std::move(*row)));
    page.items.push_back(std::move(item));
  }
  return page;
}

Result<HistoryPage, StorageError> query_pinned_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                   const std::optional<std::string>& cursor,
                                                                   const PathReferenceItemLoader& load_item) {
  TOVA_TRY(auto slice, build_pinned_first_page(query, cursor, storage));
  HistoryPage page;
  page.next_cursor = std::move(slice.next_cursor);
  page.total = slice.total;
  page.items.reserve(slice.rows.size());
  // The pinned ordering is taken as it is: no second archive or favourite check.
  for (const auto& ordered : slice.rows) {
    TOVA_TRY(auto row, load_path_reference(storage, ordered.id));
    if (!row) continue;
    TOVA_TRY(auto item, load_item(storage, std::move(*row)));
    page.display_indices[ordered.id] = ordered.display_index;
    page.items.push_back(std::move(item));
  }
  return page;
}

Result<HistoryPage, StorageError> attach_path_reference_note_excerpts(Storage& storage,
                                                                      const std::optional<std::string>& search,
                                                                      HistoryPage page) {
  TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::PathRef, search, page.items));
  return page;
}

namespace {

Result<HistoryPage, std::string> run_path_reference_body(const StorageState& state,
                                                         Result<ActivePageQuery, StorageError> prepared,
                                                         bool pinned_first, const std::optional<std::string>& cursor,
                                                         const PathReferenceItemLoader& load_item) {
  if (!prepared) return err(prepared.error().display());
  const ActivePageQuery& query = *prepared;
  return run_page_under_guard(state, [&](Storage& storage) -> Result<HistoryPage, StorageError> {
    TOVA_TRY(auto page, pinned_first ? query_pinned_path_reference_page(storage, query, cursor, load_item)
                                     : query_filtered_path_reference_page(storage, query, load_item));
    return attach_path_reference_note_excerpts(storage, query.search, std::move(page));
  });
}

}  // namespace

Result<HistoryPage, std::string> query_active_path_reference_page(const StorageState& state,
                                                                  const ActivePathReferencePageArgs& args,
                                                                  const PathReferenceItemLoader& load_item) {
  const std::string_view kind = args.include_archived ? page_kind::kPathRefAll : page_kind::kPathRef;
  // A pinned-first cursor is read by the pinned procedure, never by the keyset preparation.
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  return run_path_reference_body(state,
                                 prepare_history_page_query(kind, args.search, args.tag_ids, args.only_favorites,
                                                            args.groups_only, keyset_cursor, args.limit),
                                 args.pinned_first, args.cursor, load_item);
}

Result<HistoryPage, std::string> query_favorite_path_reference_page(const StorageState& state,
                                                                    const FavoritePathReferencePageArgs& args,
                                                                    const PathReferenceItemLoader& load_item) {
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  return run_path_reference_body(state,
                                 prepare_active_page_query(page_kind::kPathFavorite, args.search, std::nullopt,
                                                           std::nullopt, args.tag_ids, keyset_cursor, args.limit),
                                 args.pinned_first, args.cursor, load_item);
}

}  // namespace tova
