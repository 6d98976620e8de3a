// The page body of the image history list: pinned first (a slice of the cached ordering),
// filtered (the general image statements), or plain (fixed statements on the active-time index),
// then the note excerpts of a search. Shared with the favourite and archive image pages: the note
// excerpts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/record_pages/history_records.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

// The history records' own item builder (`hydrate_history_records`): one stored record, with its
// versions as loaded, to its list item (an ordered JSON object with at least "id" and
// "privacyReviewPending"), reading what else it needs under the caller's storage guard.
using HistoryRecordHydrator = std::function<Result<json::Value, StorageError>(Storage&, OcrRecordRow)>;

// The owner's two item builders.
struct HistoryItemLoaders {
  HistoryRecordHydrator hydrate;       // filtered and plain pages
  HistoryRecordDtoBuilder build_dto;  // pinned-first pages
};

// The decoded arguments of query_active_history.
struct ActiveHistoryArgs {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool pinned_first = false;
  std::optional<std::string> cursor;  // a PinnedCursor when pinned_first, else an ActiveCursor
  std::optional<std::uint32_t> limit;
  std::optional<bool> include_versions;  // absent means true
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
};

// The body: takes the read side of the storage state for its whole run and answers the page, or
// the display text of the first error.
Result<HistoryPage, std::string> query_active_history_page(const StorageState& state, const ActiveHistoryArgs& args,
                                                           const HistoryItemLoaders& loaders);
// The same under a storage guard the caller holds.
Result<HistoryPage, StorageError> query_active_history_page(Storage& storage, const ActiveHistoryArgs& args,
                                                            const HistoryItemLoaders& loaders);

// The three ways of building the page, before the note excerpts.
Result<HistoryPage, StorageError> query_pinned_history_page(Storage& storage, const ActivePageQuery& query,
                                                            const std::optional<std::string>& cursor,
                                                            bool include_versions,
                                                            const HistoryRecordDtoBuilder& build_dto);
Result<HistoryPage, StorageError> query_filtered_history_page(Storage& storage, const ActivePageQuery& query,
                                                              bool include_versions,
                                                              const HistoryRecordHydrator& hydrate);
Result<HistoryPage, StorageError> query_plain_history_page(Storage& storage, const ActivePageQuery& query,
                                                           bool include_versions,
                                                           const HistoryRecordHydrator& hydrate);

// The pinned-first page of a slice read before: the items of its rows that still exist, the
// slice's cursor and total, and the indices of the items only.
Result<HistoryPage, StorageError> pinned_history_page_from_slice(Storage& storage, PinnedFirstPage slice,
                                                                 bool include_versions,
                                                                 const HistoryRecordDtoBuilder& build_dto);

// The count statement of the plain page for a trimmed search (none, fewer than 3 characters, or
// more), exposed for its tests.
PageStatement plain_history_count_statement(const std::optional<std::string>& search,
                                            SearchForm form = SearchForm::KeyDriven);

enum class OcrRecordScope { Active, Archived, All };

struct ActiveOcrRecordsRequest {
  std::optional<ActiveCursorPosition> cursor;
  std::optional<std::string> archive_month;
  OcrRecordScope scope = OcrRecordScope::Active;
  std::optional<std::string> search;
  std::uint32_t fetch_limit = 0;
  bool include_versions = true;
};

struct ActiveOcrRecords {
  std::vector<OcrRecordRow> records;
  bool has_more = false;
  std::optional<ActiveCursorPosition> last_position;
};

// The records of the plain page in keyset order: (sort_key, record_pk) descending, after the
// cursor, at most the fetch limit (clamped to 1..500).
Result<ActiveOcrRecords, StorageError> load_active_ocr_records(Storage& storage,
                                                               const ActiveOcrRecordsRequest& request);
// Its statement (the fetch limit already clamped), exposed for its tests.
PageStatement active_ocr_records_statement(const ActiveOcrRecordsRequest& request,
                                           SearchForm form = SearchForm::KeyDriven);

// With a search that is not blank: every item not pending privacy review gets the note excerpt of
// its image record as "searchNoteExcerpt" (left out when the note does not match). Shared by the
// image pages.
Result<HistoryPage, StorageError> load_note_excerpts(Storage& storage, const std::optional<std::string>& search,
                                                     HistoryPage page);

}  // namespace tova
