/*
 * Answers one page of a path reference list by taking the page's keys, reading those references
 * again in one transaction and handing all the rows to the item loader together. The entry points
 * at the end prepare the query, and run_path_reference_body chooses the pinned-first or the
 * filtered page under the storage guard, then adds the note excerpts. References can change
 * between the key query and the loading, so load_listed_items drops the ones that no longer fit
 * and tries once more if one disappears midway. The total and the cursor keep the values the key
 * stage gave them.
 */
#include "records/record_pages/path_ref_pages.h"

#include <utility>

#include "core/fs_util.h"
#include "records/path_references/store.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

constexpr std::string_view kPathRefCountLabel = "file reference active filtered count";

// The loader's items, checked to be one per row: a short answer would shift every display index.
Result<std::vector<json::Value>, StorageError> load_items_of(Storage& storage, std::vector<PathReferenceRow> rows,
                                                             const PathReferenceItemsLoader& load_items) {
  // Counted before the rows are moved into the loader, since the vector can no longer be relied on
  // afterwards.
  const std::size_t expected = rows.size();
  TOVA_TRY(auto items, load_items(storage, std::move(rows)));
  if (items.size() != expected) return err(StorageError::integrity("文件引用列表项数量与记录数量不一致"));
  return items;
}

// The items of the listed keys, read again first. A reference deleted between that read and the
// item loads is reported missing by the loader: the keys are read once more, so the page leaves it
// out as it would have, instead of failing.
Result<std::vector<json::Value>, StorageError> load_listed_items(Storage& storage, const ActivePageQuery& query,
                                                                 bool pinned, const std::vector<std::string>& ids,
                                                                 const PathReferenceItemsLoader& load_items) {
  // Runs at most twice. A NotFound on the first pass starts over with a fresh read, because the
  // loader has consumed the rows; on the second pass the result goes out whatever it is. Other
  // errors, such as the count mismatch from load_items_of, are returned at once.
  for (int attempt = 0;; ++attempt) {
    // An error of the reread itself leaves the function directly and is not retried.
    TOVA_TRY(auto rows, reread_listed_path_references(storage, query, pinned, ids));
    auto items = load_items_of(storage, std::move(rows), load_items);
    if (items || attempt > 0 || items.error().kind() != StorageError::Kind::NotFound) return items;
  }
}

}  // namespace

// The returned function captures nothing, so it can be kept for any length of time. It converts
// the loaded entries one by one in their order, which the pinned page relies on when it matches
// items to rows.
PathReferenceItemsLoader path_reference_items_loader() {
  return [](Storage& storage, std::vector<PathReferenceRow> rows) -> Result<std::vector<json::Value>, StorageError> {
    TOVA_TRY(auto dtos, load_path_reference_items(storage, std::move(rows)));
    std::vector<json::Value> items;
    items.reserve(dtos.size());
    for (const auto& dto : dtos) items.push_back(path_reference_item_json(dto));
    return items;
  };
}

Result<std::vector<PathReferenceRow>, StorageError> reread_listed_path_references(Storage& storage,
                                                                                  const ActivePageQuery& query,
                                                                                  bool pinned,
                                                                                  const std::vector<std::string>& ids) {
  // The archive and favourite conditions of the keyset statement, checked again on the row as read
  // now: a reference archived or unfavourited since the key query is left out, not shown in the
  // wrong list. The pinned ordering is taken as it is.
  const bool archived_listed = pinned || query.kind == page_kind::kPathRefAll || query.kind == page_kind::kPathFavorite;
  // For a pinned page this is off even when the query asks for favourites only, so the ordering
  // alone decides which references are listed.
  const bool favorites_only = !pinned && query.only_favorites;
  // One transaction shows all the ids in the same state of the database; read separately, a change
  // in the middle could appear in one row and not in another. The rows come out in the order of
  // `ids`, with gaps closed.
  return run_read_transaction(storage,
                              [&](db::Connection& conn) -> Result<std::vector<PathReferenceRow>, StorageError> {
                                std::vector<PathReferenceRow> rows;
                                rows.reserve(ids.size());
                                for (const auto& id : ids) {
                                  TOVA_TRY(auto row, fetch_path_reference(conn, id));
                                  if (!row) continue;
                                  // Has an effect only on a keyset page of the kind without
                                  // archived references. A reference archived after the key query
                                  // is left out there, while on the other pages it stays.
                                  if (row->archived_month && !archived_listed) continue;
                                  if (favorites_only && !favorite_at_ms(row->unknown_json)) continue;
                                  rows.push_back(std::move(*row));
                                }
                                return rows;
                              });
}

Result<HistoryPage, StorageError> query_filtered_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                     const PathReferenceItemsLoader& load_items) {
  TOVA_TRY(const auto count_statement, path_ref_page_sql(query, PageStatementMode::Count));
  TOVA_TRY(const auto rows_statement, path_ref_page_sql(query, PageStatementMode::KeyRows));
  TOVA_TRY(auto read, read_page_keys(storage, count_statement, rows_statement, kPathRefCountLabel));

  HistoryPage page;
  // Has to come before the ids are taken: it works on the complete key rows, and the loop below
  // moves the id out of each one.
  TOVA_TRY(page.next_cursor, next_active_cursor(read.rows, query));
  page.total = read.total;
  std::vector<std::string> ids;
  ids.reserve(read.rows.size());
  for (auto& key : read.rows) ids.push_back(std::move(key.id));
  // The false marks a keyset page, which turns on the tests for archived and unfavourited
  // references in the reread.
  TOVA_TRY(page.items, load_listed_items(storage, query, false, ids, load_items));
  return page;
}

Result<HistoryPage, StorageError> query_pinned_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                   const std::optional<std::string>& cursor,
                                                                   const PathReferenceItemsLoader& load_items) {
  TOVA_TRY(auto slice, build_pinned_first_page(query, cursor, storage));
  HistoryPage page;
  page.next_cursor = std::move(slice.next_cursor);
  page.total = slice.total;
  std::vector<std::string> ids;
  ids.reserve(slice.rows.size());
  // Copied, not moved, because the ids in slice.rows are compared with the loaded items further
  // down.
  for (const auto& ordered : slice.rows) ids.push_back(ordered.id);
  TOVA_TRY(page.items, load_listed_items(storage, query, true, ids, load_items));
  // The items follow the ordering with the deleted ones left out: each takes the index of its row.
  std::size_t next = 0;
  // Walks the ordering and the items side by side, advancing `next` only on a match. With rows a,
  // b, c at indices 0, 1, 2 and b deleted, the items are a and c: a takes 0, b does not match c
  // and is passed, c takes 2. This works only while the loader keeps the row order and gives each
  // item its "id".
  for (const auto& ordered : slice.rows) {
    // Ends the walk once each item has its index, and keeps the access below within the items when
    // the last rows were deleted or the page is empty.
    if (next == page.items.size()) break;
    const std::string* id = page_item_id(page.items[next]);
    if (!id || *id != ordered.id) continue;
    page.display_indices[ordered.id] = ordered.display_index;
    ++next;
  }
  return page;
}

// Works on the page it is given and hands it back, so the caller must move its page in and use the
// returned one.
Result<HistoryPage, StorageError> attach_path_reference_note_excerpts(Storage& storage,
                                                                      const std::optional<std::string>& search,
                                                                      HistoryPage page) {
  TOVA_CHECK(attach_search_note_excerpts(storage, RecordKind::PathRef, search, page.items));
  return page;
}

namespace {

// The error of a failed preparation is turned into its display text here, without touching the
// storage. There is no plain variant as for pastes: a page that is not pinned first takes the
// filtered path even with no condition set.
Result<HistoryPage, std::string> run_path_reference_body(const StorageState& state,
                                                         Result<ActivePageQuery, StorageError> prepared,
                                                         bool pinned_first, const std::optional<std::string>& cursor,
                                                         const PathReferenceItemsLoader& load_items) {
  if (!prepared) return err(prepared.error().display());
  const ActivePageQuery& query = *prepared;
  return run_page_under_guard(state, [&](Storage& storage) -> Result<HistoryPage, StorageError> {
    TOVA_TRY(auto page, pinned_first ? query_pinned_path_reference_page(storage, query, cursor, load_items)
                                     : query_filtered_path_reference_page(storage, query, load_items));
    return attach_path_reference_note_excerpts(storage, query.search, std::move(page));
  });
}

}  // namespace

Result<HistoryPage, std::string> query_active_path_reference_page(const StorageState& state,
                                                                  const ActivePathReferencePageArgs& args,
                                                                  const PathReferenceItemsLoader& load_items) {
  // The kind carries the wish for archived references into the statements and also into the
  // reread, where it decides whether an archived row may stay.
  const std::string_view kind = args.include_archived ? page_kind::kPathRefAll : page_kind::kPathRef;
  // A pinned-first cursor is read by the pinned procedure, never by the keyset preparation.
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  return run_path_reference_body(state,
                                 prepare_history_page_query(kind, args.search, args.tag_ids, args.only_favorites,
                                                            args.groups_only, keyset_cursor, args.limit),
                                 args.pinned_first, args.cursor, load_items);
}

Result<HistoryPage, std::string> query_favorite_path_reference_page(const StorageState& state,
                                                                    const FavoritePathReferencePageArgs& args,
                                                                    const PathReferenceItemsLoader& load_items) {
  // As in the active list, a pinned-first cursor is withheld from the preparation and travels to
  // the pinned page as the separate args.cursor argument.
  const std::optional<std::string> keyset_cursor = args.pinned_first ? std::nullopt : args.cursor;
  return run_path_reference_body(state,
                                 prepare_active_page_query(page_kind::kPathFavorite, args.search, std::nullopt,
                                                           std::nullopt, args.tag_ids, keyset_cursor, args.limit),
                                 args.pinned_first, args.cursor, load_items);
}

}  // namespace tova
