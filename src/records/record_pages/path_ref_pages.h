// The page bodies of the path reference lists: the active list (with or without archived
// references) and the favourites, each pinned first or filtered; the loading of the listed keys
// with the rules that skip a key whose reference changed after the key query; and the note
// excerpts a search adds. A page hands all its rows to the item loader at once, so the items of
// one page are read in one read transaction.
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
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "records/record_pages/page_args.h"
#include "storage/store.h"

namespace tova {

// A per-row item loader: one stored path reference row to its list item, an ordered JSON object
// carrying at least "id" and "privacyReviewPending". The archive list loads its items this way.
using PathReferenceItemLoader = std::function<Result<json::Value, StorageError>(Storage&, PathReferenceRow)>;

// The item loader of the live lists: the page's rows in, one item per row out, in the same order;
// items as PathReferenceItemLoader describes them.
using PathReferenceItemsLoader =
    std::function<Result<std::vector<json::Value>, StorageError>(Storage&, std::vector<PathReferenceRow>)>;

// The real loader: `load_path_reference_items` (tags, restore times and backups of the whole page in
// one read transaction), each item as `path_reference_item_json`.
PathReferenceItemsLoader path_reference_items_loader();

// The decoded arguments of query_active_path_references and query_favorite_path_references.
using ActivePathReferencePageArgs = ActivePageArgs;
using FavoritePathReferencePageArgs = FavoritePageArgs;

// The two bodies: they take the read side of the storage state for their whole run and answer the
// page, or the display text of the first error.
Result<HistoryPage, std::string> query_active_path_reference_page(const StorageState& state,
                                                                  const ActivePathReferencePageArgs& args,
                                                                  const PathReferenceItemsLoader& load_items);
Result<HistoryPage, std::string> query_favorite_path_reference_page(const StorageState& state,
                                                                    const FavoritePathReferencePageArgs& args,
                                                                    const PathReferenceItemsLoader& load_items);

// The references of a page's keys as they are now, in key order, read in one read transaction. A
// key whose reference is gone is left out; on a keyset page (not `pinned`) so is one archived since
// the key query on kind "path_ref", and one no longer a favourite under only-favourites.
Result<std::vector<PathReferenceRow>, StorageError> reread_listed_path_references(Storage& storage,
                                                                                  const ActivePageQuery& query,
                                                                                  bool pinned,
                                                                                  const std::vector<std::string>& ids);

// A keyset page of kind "path_ref", "path_ref_all" or "path_favorite".
Result<HistoryPage, StorageError> query_filtered_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                     const PathReferenceItemsLoader& load_items);
// A pinned-first page of any path reference kind: a slice of the cached pinned ordering.
Result<HistoryPage, StorageError> query_pinned_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                   const std::optional<std::string>& cursor,
                                                                   const PathReferenceItemsLoader& load_items);

// With a search (trimmed, not empty): each item not pending privacy review gets
// "searchNoteExcerpt" when its note matches and its own file name and path do not.
Result<HistoryPage, StorageError> attach_path_reference_note_excerpts(Storage& storage,
                                                                      const std::optional<std::string>& search,
                                                                      HistoryPage page);

}  // namespace tova
