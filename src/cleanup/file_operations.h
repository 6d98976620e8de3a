// The three operations of the file cleanup view over a fresh scan each: a filtered page of cleanup
// files, a preview of one of them, and the deletion of a selection through the collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/scan.h"
#include "cleanup/selection.h"
#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class Storage;
class StorageWriteGuard;

// The list's `query` argument: every key optional, others ignored, a repeated key refused; also an
// array of the four values in this order.
struct CleanupFilesQuery {
  std::string search;
  std::optional<std::string> kind;  // absent or "all": every kind
  std::optional<std::int64_t> cursor;
  std::optional<std::uint64_t> limit;  // 100 when absent, clamped to 1..10,000
};
const json::Record<CleanupFilesQuery>& describe(json::Tag<CleanupFilesQuery>);

inline constexpr std::uint64_t kCleanupPageDefault = 100;
inline constexpr std::uint64_t kCleanupPageMax = 10'000;

struct CleanupFilePage {
  std::vector<CleanupFileItem> items;
  std::uint64_t total = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::int64_t> next_cursor;
  std::uint64_t unavailable = 0;
  std::vector<SkippedCleanupEntry> skipped;
};
const json::Record<CleanupFilePage>& describe(json::Tag<CleanupFilePage>);
const json::Record<CleanupFileItem>& describe(json::Tag<CleanupFileItem>);
const json::Record<SkippedCleanupEntry>& describe(json::Tag<SkippedCleanupEntry>);

// Filters a scan by kind and search (full Unicode lower case) and cuts the page after the cursor;
// the scan's failures pass unchanged.
CleanupFilePage page_cleanup_files(CleanupScan scan, const CleanupFilesQuery& query);
// Under the caller's shared storage guard: a scan, then its page.
Result<CleanupFilePage, StorageError> query_cleanup_files(Storage& storage, const CleanupFilesQuery& query);

inline constexpr std::size_t kCleanupTextPreviewBytes = 262'144;
inline constexpr std::uint64_t kCleanupImageAllowance = 134'217'728;
inline constexpr std::uint32_t kCleanupImagePreviewSide = 1400;

struct CleanupFilePreview {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> image_url;
  bool truncated = false;
};
const json::Record<CleanupFilePreview>& describe(json::Tag<CleanupFilePreview>);

// The preview by kind of an item just verified. Reads open without waiting; what is found at the
// item's place must still be a regular file ("CLEANUP_FILE_CHANGED").
Result<CleanupFilePreview, StorageError> preview_cleanup_item(const CleanupFileItem& item);
// Under the caller's shared storage guard: a fresh scan, the selection verified against it, then the
// preview by kind. The item must still be a cleanup file ("CLEANUP_FILE_IN_USE").
Result<CleanupFilePreview, StorageError> preview_cleanup_file(Storage& storage, const CleanupSelection& selection);

struct CleanupDeleteOutcome {
  std::vector<std::int64_t> deleted_ids;  // in the order processed
  std::uint64_t deleted_bytes = 0;        // the stored sizes of the deleted items
  std::vector<CleanupItemFailure> failures;
};
const json::Record<CleanupDeleteOutcome>& describe(json::Tag<CleanupDeleteOutcome>);

// Under the exclusive storage guard the caller holds for the whole call (collector passes
// included). Fails as a whole only for "CLEANUP_INVALID_SELECTION" and the scan's own failures;
// each selection is verified, released in its own transaction and collected on its own.
Result<CleanupDeleteOutcome, StorageError> delete_cleanup_files(const StorageWriteGuard& exclusive,
                                                                const std::vector<CleanupSelection>& selections);

}  // namespace tova
