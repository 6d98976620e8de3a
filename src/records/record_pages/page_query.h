// The prepared query of every live record list: the arguments of a list command normalised into
// the fingerprint of what selects its rows, the clamped page size and the keyset position of an
// accepted cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/record_pages/active_cursor.h"
#include "records/record_pages/page_helpers.h"
#include "storage/errors.h"

namespace tova {

// The page kinds: hashed into the fingerprint, written into the cursor, and the choice of the
// statement family. The "_all" kinds include archived records.
namespace page_kind {
inline constexpr std::string_view kOcr = "ocr";
inline constexpr std::string_view kOcrAll = "ocr_all";
inline constexpr std::string_view kFavorite = "favorite";
inline constexpr std::string_view kPaste = "paste";
inline constexpr std::string_view kPasteAll = "paste_all";
inline constexpr std::string_view kPasteFavorite = "paste_favorite";
inline constexpr std::string_view kPathRef = "path_ref";
inline constexpr std::string_view kPathRefAll = "path_ref_all";
inline constexpr std::string_view kPathFavorite = "path_favorite";
}  // namespace page_kind

inline constexpr std::size_t kActiveSearchMaxBytes = 4096;
inline constexpr std::uint32_t kDefaultPageLimit = 100;
inline constexpr std::uint32_t kMaxPageLimit = 200;

struct ActivePageQuery {
  std::string kind;
  std::optional<std::string> search;  // trimmed; absent when empty
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::vector<std::string> tag_ids;  // normalised: trimmed, byte order, unique, at most 32
  std::string query_hash;            // 64 lower-case hex characters
  std::optional<ActiveCursorPosition> cursor;
  std::uint32_t limit = kDefaultPageLimit;  // 1..200
  bool only_favorites = false;
  bool groups_only = false;
};

// Used directly by the three favourite lists (only the image one passes a time range).
Result<ActivePageQuery, StorageError> prepare_active_page_query(
    std::string_view kind, const std::optional<std::string>& search, std::optional<std::int64_t> start_timestamp,
    std::optional<std::int64_t> end_timestamp, const std::optional<std::vector<std::string>>& tag_ids,
    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit);

// The variant of the lists with the only-favourites and groups-only switches; no time range.
Result<ActivePageQuery, StorageError> prepare_history_page_query(
    std::string_view kind, const std::optional<std::string>& search,
    const std::optional<std::vector<std::string>>& tag_ids, bool only_favorites, bool groups_only,
    const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit);

// The query hash: lower-case hex SHA-256 of the fingerprint input (streamed, never assembled).
std::string active_query_hash(std::string_view kind, const std::optional<std::string>& search,
                              std::optional<std::int64_t> start_timestamp, std::optional<std::int64_t> end_timestamp,
                              const std::vector<std::string>& tag_ids);

// Cuts the key rows of a page statement (which asked for limit + 1) to at most `limit` rows and
// returns the cursor after the last kept row, or none when no row was cut.
Result<std::optional<std::string>, StorageError> next_active_cursor(std::vector<PageKeyRow>& rows,
                                                                    const ActivePageQuery& query);

}  // namespace tova
