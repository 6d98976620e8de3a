// Pinned-first pages and display indices read from the list keys instead of from the ordering of
// the whole list. The records pinned in the scope and the grouped ones are few: they are read whole
// with their group times and ordered here. Every other listed record is its own display unit and
// sits in an index of the keys in list order, so a page walks that index from its place, and the
// number of units below a place is the count of that index range below it, taken as the index's
// total (a count the store keeps beside the keys) less the range above it. A page therefore reads
// the pinned and grouped records, its own rows and the index entries above it; no list is read whole.
// While the database is unchanged the record page cache keeps a list's pinned and grouped records
// and the counts taken, so that the next page counts on from where the one before stopped.
//
// Lists with a tag filter, and searches of the other kinds, have no such form: their records are not
// one index range. They keep the ordering of the whole filtered list (pinned_order.h), which stays
// the reference these answers are checked against. A full-text search of the active paste lists
// walks the same indexes keeping its matches (search_keys.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/search_keys.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// A pinned-first list as the list keys describe it.
struct KeyedPinnedList {
  RecordKind kind = RecordKind::Ocr;
  bool favorites_scope = false;         // pins of the scope "favorites", ordered by the favourite time
  bool archived_listed = false;         // archived records are listed
  bool pinned_archived_listed = false;  // archived records pinned in the scope are listed all the same
  bool only_favorites = false;
  bool groups_only = false;
  bool pinned_excluded = false;         // records pinned in the scope are not listed (shown apart)
  std::optional<std::int64_t> favorite_from;  // bounds of the favourite time, inclusive
  std::optional<std::int64_t> favorite_to;
};

// The keyed form of a prepared query's pinned-first list (page kinds "ocr", "ocr_all", "paste",
// "paste_all", "path_ref", "path_ref_all", "paste_favorite", "path_favorite", and "favorite" for
// the image favourites' numbers); none for a search, a tag filter or another kind.
std::optional<KeyedPinnedList> keyed_pinned_list(const ActivePageQuery& query);

// The page after `after` (already checked against `pinned_query`), at most `limit` rows, with the
// list's total, the next cursor and the page's display indices: what the ordering of the whole list
// gives. None when the list holds something only that ordering answers for (a legacy group time
// that is no integer); the caller then reads the ordering.
Result<std::optional<PinnedFirstPage>, StorageError> keyed_pinned_page(Storage& storage, const KeyedPinnedList& list,
                                                                       const std::optional<PinnedCursor>& after,
                                                                       std::uint32_t limit,
                                                                       std::string_view pinned_query);

// The keyed form of a pinned-first paste list ("paste", "paste_all") searched in the full-text
// class without tags or switches; none for any other query. Its page is keyed_search_pinned_page.
std::optional<KeyedPinnedList> keyed_search_pinned_list(const ActivePageQuery& query);

// The page of that list narrowed to the search's matches (read once as a key set, kept in the page
// cache with the snapshot): the pinned and grouped matches as the list's own, the others walked in
// list order (or, when few, each looked up) and numbered by the matching entries below them. What
// the ordering of the whole searched list gives; none where keyed_pinned_page gives none.
Result<std::optional<PinnedFirstPage>, StorageError> keyed_search_pinned_page(
    Storage& storage, const KeyedPinnedList& list, std::string_view search, const std::optional<PinnedCursor>& after,
    std::uint32_t limit, std::string_view pinned_query, MatchRead read = MatchRead::Cheapest);

// The display indices of the given records in the list; ids outside it are absent. None as above.
Result<std::optional<std::map<std::string, std::int64_t>>, StorageError> keyed_display_indices(
    Storage& storage, const KeyedPinnedList& list, const std::vector<std::string>& record_ids);

}  // namespace tova
