// The page bodies of the paste snippet lists: the active list (with or without archived items) and
// the favourites, each pinned first, filtered, or (the common active case) plain; the loading of
// the listed items with the rules that skip a key whose item changed after the key query; and the
// search excerpts that replace an item's preview and add its note excerpt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/statements.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "records/record_pages/page_args.h"
#include "storage/store.h"

namespace tova {

// The owner's item loader: one stored paste item row (as fetch_paste_item read it) to its list
// item, an ordered JSON object carrying at least "id", "preview" and "privacyReviewPending".
using PasteItemLoader = std::function<Result<json::Value, StorageError>(Storage&, PasteItemRow)>;

// The decoded arguments of query_active_paste_snippets and query_favorite_paste_snippets.
using ActivePastePageArgs = ActivePageArgs;
using FavoritePastePageArgs = FavoritePageArgs;

// The two bodies: they take the read side of the storage state for their whole run and answer the
// page, or the display text of the first error.
Result<HistoryPage, std::string> query_active_paste_page(const StorageState& state, const ActivePastePageArgs& args,
                                                         const PasteItemLoader& load_item);
Result<HistoryPage, std::string> query_favorite_paste_page(const StorageState& state,
                                                           const FavoritePastePageArgs& args,
                                                           const PasteItemLoader& load_item);

// A keyset page of kind "paste", "paste_all" or "paste_favorite" over the general paste statements.
Result<HistoryPage, StorageError> query_filtered_paste_page(Storage& storage, const ActivePageQuery& query,
                                                            const PasteItemLoader& load_item);
// A keyset page of kind "paste" without tags or switches, over fixed statements on
// idx_paste_active_time, ordered by the item's activity time.
Result<HistoryPage, StorageError> query_plain_paste_page(Storage& storage, const ActivePageQuery& query,
                                                         const PasteItemLoader& load_item);
// A pinned-first page of any paste kind: a slice of the cached pinned ordering.
Result<HistoryPage, StorageError> query_pinned_paste_page(Storage& storage, const ActivePageQuery& query,
                                                          const std::optional<std::string>& cursor,
                                                          const PasteItemLoader& load_item);

// With a search (trimmed, not empty): each item's "preview" becomes its text excerpt when it has
// one, and each item not pending privacy review gets "searchNoteExcerpt" when its note matches.
Result<HistoryPage, StorageError> attach_paste_search_excerpts(HistoryPage page, Storage& storage,
                                                               const std::optional<std::string>& search);

// The statements of the plain page, exposed for their tests: the count and the key-row statement
// with "@note_match@" and every "p.modified_at_ms" already replaced, and their parameters.
struct PlainPasteStatements {
  PageStatement count;
  PageStatement rows;
  // For a full-text search read by its matching keys: every matching row of the scope (id,
  // activity time, key) in one statement, from which read_page_keys_once takes the count and the
  // page, so the name scan inside the matches runs once instead of twice.
  std::optional<PageStatement> scope;
};
Result<PlainPasteStatements, StorageError> plain_paste_statements(const ActivePageQuery& query,
                                                                  SearchForm form = SearchForm::KeyDriven,
                                                                  KeyForm keys = KeyForm::ListKeys);

}  // namespace tova
