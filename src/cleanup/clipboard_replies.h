// The answers of the clipboard-collection cleanup commands and of deleting records with their
// files, each one declarative JSON description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/clipboard_candidates.h"
#include "core/json_record.h"
#include "storage/record_kind.h"

namespace tova {

// {ocr, paste, pathRef} of counts.
struct ClipboardKindCounts {
  std::uint64_t ocr = 0;
  std::uint64_t paste = 0;
  std::uint64_t path_ref = 0;
  std::uint64_t& of(RecordKind kind);
};
const json::Record<ClipboardKindCounts>& describe(json::Tag<ClipboardKindCounts>);

// {ocr, paste, pathRef} of id lists.
struct ClipboardKindIds {
  std::vector<std::string> ocr;
  std::vector<std::string> paste;
  std::vector<std::string> path_ref;
  std::vector<std::string>& of(RecordKind kind);
};
const json::Record<ClipboardKindIds>& describe(json::Tag<ClipboardKindIds>);

struct ClipboardIncludedCounts {
  std::uint64_t favorites = 0;
  std::uint64_t pinned = 0;
  std::uint64_t archived = 0;
};
const json::Record<ClipboardIncludedCounts>& describe(json::Tag<ClipboardIncludedCounts>);

struct ClipboardPreviewFiles {
  std::uint64_t delete_count = 0;
  std::uint64_t keep_count = 0;
};
const json::Record<ClipboardPreviewFiles>& describe(json::Tag<ClipboardPreviewFiles>);

struct ClipboardCleanupPreviewAnswer {
  std::string token;
  std::int64_t expires_at = 0;
  ClipboardKindCounts counts;
  std::uint64_t protected_count = 0;
  ClipboardIncludedCounts included;
  ClipboardKindIds record_ids;
  ClipboardPreviewFiles files;
};
const json::Record<ClipboardCleanupPreviewAnswer>& describe(json::Tag<ClipboardCleanupPreviewAnswer>);

struct ClipboardCleanupExecutionAnswer {
  ClipboardKindCounts counts;
  ClipboardKindIds removed_ids;
  std::uint64_t skipped_count = 0;
  std::uint64_t deleted_files = 0;
  std::uint64_t kept_files = 0;
  std::vector<std::string> file_errors;
};
const json::Record<ClipboardCleanupExecutionAnswer>& describe(json::Tag<ClipboardCleanupExecutionAnswer>);

const json::Record<ClipboardCollectedCounts>& describe(json::Tag<ClipboardCollectedCounts>);
struct ClipboardCleanupAvailability {
  ClipboardCollectedCounts ocr;
  ClipboardCollectedCounts paste;
  ClipboardCollectedCounts path_ref;
};
const json::Record<ClipboardCleanupAvailability>& describe(json::Tag<ClipboardCleanupAvailability>);

struct DeleteRecordsWithFilesAnswer {
  std::vector<std::string> removed_ids;
  std::uint64_t deleted_files = 0;
  std::uint64_t kept_files = 0;
  std::vector<std::string> file_errors;
};
const json::Record<DeleteRecordsWithFilesAnswer>& describe(json::Tag<DeleteRecordsWithFilesAnswer>);

}  // namespace tova
