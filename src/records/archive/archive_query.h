// The prepared query of an archive page and its keyset cursor: the request's arguments checked and
// normalised, the hash that binds a cursor to its filter, the decoded cursor, the clamped page size;
// and the next cursor made from the last row of a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/record_pages/page_helpers.h"
#include "storage/errors.h"

namespace tova {

struct ArchiveCursor {
  std::uint8_t version = 2;
  std::string kind;
  std::string query_sha256;
  std::int64_t timestamp_ms = 0;  // sort value of the last row of the previous page
  std::int64_t primary_key = 0;
};
// Keys version, kind, querySha256, timestampMs, primaryKey, each exactly once, no other key.
const json::Record<ArchiveCursor>& describe(json::Tag<ArchiveCursor>);

inline constexpr std::size_t kArchiveCursorMaxTextBytes = 1024;
inline constexpr std::size_t kArchiveCursorMaxJsonBytes = 512;
inline constexpr std::size_t kArchiveSearchMaxBytes = 4096;
inline constexpr std::uint32_t kArchiveDefaultLimit = 50;
inline constexpr std::uint32_t kArchiveMaxLimit = 200;

struct ArchivePageQuery {
  std::string kind;  // "ocr", "paste" or "path_ref"
  std::optional<std::string> month;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<std::string> search;  // trimmed, never empty
  std::vector<std::string> tag_ids;   // normalised
  std::string query_sha256;
  std::optional<ArchiveCursor> cursor;  // verified against this query
  std::uint32_t limit = kArchiveDefaultLimit;
};

// Checks, in order: month, time range, search, tags, then the cursor against the query's hash;
// the limit is 50 when absent, 1 for 0, at most 200. Errors are invalid data with the texts of
// the archive lists ("archive cursor 与当前查询不匹配" and the others).
Result<ArchivePageQuery, StorageError> prepare_archive_page_query(
    std::string_view kind, const std::optional<std::string>& month, std::optional<std::int64_t> start_timestamp,
    std::optional<std::int64_t> end_timestamp, const std::optional<std::string>& search,
    const std::optional<std::vector<std::string>>& tag_ids, const std::optional<std::string>& cursor,
    std::optional<std::uint32_t> limit);

// Lower-case hex SHA-256 of the filter: kind, month, trimmed search, time bounds and tag ids.
std::string archive_query_hash(std::string_view kind, const std::optional<std::string>& month,
                               const std::optional<std::string>& search, std::optional<std::int64_t> start_timestamp,
                               std::optional<std::int64_t> end_timestamp, const std::vector<std::string>& tag_ids);

// The cursor's text: compact JSON in URL-safe base64 without padding.
std::string write_archive_cursor(const ArchiveCursor& cursor);

// Cuts `rows` (read with limit + 1) to the page and returns the cursor of its last row, or none
// when every row fits.
Result<std::optional<std::string>, StorageError> encode_archive_cursor(std::vector<PageKeyRow>& rows,
                                                                       const ArchivePageQuery& query);

}  // namespace tova
