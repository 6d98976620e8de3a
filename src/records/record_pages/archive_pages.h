// The page bodies of the three archive lists (image records, paste items, path references): a
// filtered count and a keyset page by ArchiveCursor, or the records pinned in the archive scope
// first as a slice of the cached pinned ordering by PinnedCursor; then the search excerpts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/archive/archive_query.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/paste_pages.h"
#include "records/record_pages/path_ref_pages.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The arguments of an archive list command.
struct ArchivePageRequest {
  std::optional<std::string> month;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool pinned_first = false;
  std::optional<std::string> cursor;  // a PinnedCursor when pinned_first, else an ArchiveCursor
  std::optional<std::uint32_t> limit;
};

// An archive page as the archive list commands answer it: the keys of every page and, unlike the
// other lists, displayIndices always, as {} when the page numbers nothing (keyset mode).
json::Value serialize_archive_page(HistoryPage page);

// The query of a request: the cursor is handed to the preparation only in keyset mode.
Result<ArchivePageQuery, StorageError> prepare_archive_request(std::string_view kind,
                                                               const ArchivePageRequest& request);

// The image archive: prepares the request itself; `hydrate` builds each record's item (with its
// versions). Every body runs under the storage read guard its caller holds.
Result<HistoryPage, StorageError> query_ocr_archive_page(Storage& storage, const ArchivePageRequest& request,
                                                         const HistoryRecordHydrator& hydrate);

// The item loaders of the two archives: the archived paste item and the PathRefArchiveDto as JSON.
PasteItemLoader archived_paste_item_loader();
PathReferenceItemLoader archived_path_reference_loader();

// The paste and path-reference archives over a query prepared by the caller (kind "paste" or
// "path_ref"); `cursor` is the request's cursor text, read here only in pinned-first mode. An item
// deleted or taken out of the archive after the keys or the ordering were read is skipped.
Result<HistoryPage, StorageError> query_paste_archive_page(
    Storage& storage, const ArchivePageQuery& query, bool pinned_first, const std::optional<std::string>& cursor,
    const PasteItemLoader& load_item = archived_paste_item_loader());
Result<HistoryPage, StorageError> query_path_ref_archive_page(
    Storage& storage, const ArchivePageQuery& query, bool pinned_first, const std::optional<std::string>& cursor,
    const PathReferenceItemLoader& load_item = archived_path_reference_loader());

}  // namespace tova
