// The page bodies of the path reference lists: the active list (with or without archived
// references) and the favourites, each pinned first or filtered; the loading of the listed keys
// with the rules that skip a key whose reference changed after the key query; and the note
// excerpts a search adds.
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
#include "storage/store.h"

namespace tova {

// The owner's item loader: one stored path reference row to its list item, an ordered JSON object
// carrying at least "id" and "privacyReviewPending".
using PathReferenceItemLoader = std::function<Result<json::Value, StorageError>(Storage&, PathReferenceRow)>;

// The decoded arguments of query_active_path_references.
struct ActivePathReferencePageArgs {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
  bool pinned_first = false;
  std::optional<std::string> cursor;  // a PinnedCursor when pinned_first, else an ActiveCursor
  std::optional<std::uint32_t> limit;
};

// The decoded arguments of query_favorite_path_references.
struct FavoritePathReferencePageArgs {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool pinned_first = false;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

// The two bodies: they take the read side of the storage state for their whole run and answer the
// page, or the display text of the first error.
Result<HistoryPage, std::string> query_active_path_reference_page(const StorageState& state,
                                                                  const ActivePathReferencePageArgs& args,
                                                                  const PathReferenceItemLoader& load_item);
Result<HistoryPage, std::string> query_favorite_path_reference_page(const StorageState& state,
                                                                    const FavoritePathReferencePageArgs& args,
                                                                    const PathReferenceItemLoader& load_item);

// A keyset page of kind "path_ref", "path_ref_all" or "path_favorite".
Result<HistoryPage, StorageError> query_filtered_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                     const PathReferenceItemLoader& load_item);
// A pinned-first page of any path reference kind: a slice of the cached pinned ordering.
Result<HistoryPage, StorageError> query_pinned_path_reference_page(Storage& storage, const ActivePageQuery& query,
                                                                   const std::optional<std::string>& cursor,
                                                                   const PathReferenceItemLoader& load_item);

// With a search (trimmed, not empty): each item not pending privacy review gets
// "searchNoteExcerpt" when its note matches and its own file name and path do not.
Result<HistoryPage, StorageError> attach_path_reference_note_excerpts(Storage& storage,
                                                                      const std::optional<std::string>& search,
                                                                      HistoryPage page);

}  // namespace tova
