// The favourite image list: favourites (a positive integer `favoriteAtMs`) that are not pinned
// among the favourites, newest favourite first, keyset-paged with the cursor kind "favorite";
// archived favourites included. Its statements, its one-transaction page read, the display
// indices of a page and the page body itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "storage/errors.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

// The favourite time of an image record aliased r.
inline constexpr std::string_view kFavoriteTimeSql = "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)";

// Key rows (mode KeyRows) or the count (any other mode) of the list, with the query's time range,
// search, tag filter and (key rows only) cursor position.
Result<PageStatement, StorageError> favorite_history_sql(const ActivePageQuery& query, PageStatementMode mode);

// How a page finds its rows: the list's keys read once per database state and cut at the cursor
// (what the command runs; the favourite time has no index, so each statement is a full scan), or
// the count and keyset statements on every page.
enum class FavoriteReadForm { CachedKeys, Statements };

struct FavoriteHistoryPageArgs {
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<ActiveCursorPosition> cursor;
  std::optional<std::string> search;
  std::uint32_t page_size = 0;  // 0 reads as 1, above 500 as 500
  bool include_versions = true;
  FavoriteReadForm form = FavoriteReadForm::CachedKeys;
};

struct FavoriteHistoryRow {
  OcrRecordRow record;  // with its versions when asked for
  std::int64_t favorite_at_ms = 0;
  std::int64_t sort_value = 0;
};

struct FavoriteHistoryRows {
  std::vector<FavoriteHistoryRow> rows;
  std::uint64_t total = 0;
  std::optional<ActiveCursorPosition> next_position;
};

// Total, rows and versions of one page (the list without a tag filter). With cached keys a record
// changed between the key read and the row read is left out, as the filtered pages do.
Result<FavoriteHistoryRows, StorageError> query_favorite_history_page(Storage& storage,
                                                                      const FavoriteHistoryPageArgs& args);

// The display indices of the page's records (by id, in page order) within the query's favourite
// list.
Result<std::map<std::string, std::int64_t>, StorageError> favorite_display_indices(
    Storage& storage, const ActivePageQuery& query, const std::vector<std::string>& record_ids);

// The decoded arguments of query_favorite_history.
struct FavoriteHistoryArgs {
  std::optional<std::string> search;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<bool> include_versions;  // absent means true
};

// The page body of query_favorite_history: the one-transaction read without tags, the favourite
// statements and a load per record with tags; items through the owner's hydrator, then display
// indices and note excerpts.
Result<HistoryPage, StorageError> build_favorite_history_page(Storage& storage, const FavoriteHistoryArgs& args,
                                                              const HistoryRecordHydrator& hydrate);
// The same taking the storage state's read side for its whole run; errors as display text.
Result<HistoryPage, std::string> build_favorite_history_page(const StorageState& state,
                                                             const FavoriteHistoryArgs& args,
                                                             const HistoryRecordHydrator& hydrate);

}  // namespace tova
