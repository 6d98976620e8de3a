#include "cleanup/clipboard_replies.h"

namespace tova {

std::uint64_t& ClipboardKindCounts::of(RecordKind kind) {
  return for_record_kind(kind, ocr, paste, path_ref);
}

std::vector<std::string>& ClipboardKindIds::of(RecordKind kind) {
  return for_record_kind(kind, ocr, paste, path_ref);
}

const json::Record<ClipboardKindCounts>& describe(json::Tag<ClipboardKindCounts>) {
  static const auto& r = json::describe_record<ClipboardKindCounts>("ClipboardKindCounts", [](auto& r) {
    r.field("ocr", &ClipboardKindCounts::ocr);
    r.field("paste", &ClipboardKindCounts::paste);
    r.field("pathRef", &ClipboardKindCounts::path_ref);
  });
  return r;
}

const json::Record<ClipboardKindIds>& describe(json::Tag<ClipboardKindIds>) {
  static const auto& r = json::describe_record<ClipboardKindIds>("ClipboardKindIds", [](auto& r) {
    r.field("ocr", &ClipboardKindIds::ocr);
    r.field("paste", &ClipboardKindIds::paste);
    r.field("pathRef", &ClipboardKindIds::path_ref);
  });
  return r;
}

const json::Record<ClipboardIncludedCounts>& describe(json::Tag<ClipboardIncludedCounts>) {
  static const auto& r = json::describe_record<ClipboardIncludedCounts>("ClipboardIncludedCounts", [](auto& r) {
    r.field("favorites", &ClipboardIncludedCounts::favorites);
    r.field("pinned", &ClipboardIncludedCounts::pinned);
    r.field("archived", &ClipboardIncludedCounts::archived);
  });
  return r;
}

const json::Record<ClipboardPreviewFiles>& describe(json::Tag<ClipboardPreviewFiles>) {
  static const auto& r = json::describe_record<ClipboardPreviewFiles>("ClipboardPreviewFiles", [](auto& r) {
    r.field("deleteCount", &ClipboardPreviewFiles::delete_count);
    r.field("keepCount", &ClipboardPreviewFiles::keep_count);
  });
  return r;
}

const json::Record<ClipboardCleanupPreviewAnswer>& describe(json::Tag<ClipboardCleanupPreviewAnswer>) {
  static const auto& r =
      json::describe_record<ClipboardCleanupPreviewAnswer>("ClipboardCleanupPreviewAnswer", [](auto& r) {
        r.field("token", &ClipboardCleanupPreviewAnswer::token);
        r.field("expiresAt", &ClipboardCleanupPreviewAnswer::expires_at);
        r.field("counts", &ClipboardCleanupPreviewAnswer::counts);
        r.field("protectedCount", &ClipboardCleanupPreviewAnswer::protected_count);
        r.field("included", &ClipboardCleanupPreviewAnswer::included);
        r.field("recordIds", &ClipboardCleanupPreviewAnswer::record_ids);
        r.field("files", &ClipboardCleanupPreviewAnswer::files);
      });
  return r;
}

const json::Record<ClipboardCleanupExecutionAnswer>& describe(json::Tag<ClipboardCleanupExecutionAnswer>) {
  static const auto& r =
      json::describe_record<ClipboardCleanupExecutionAnswer>("ClipboardCleanupExecutionAnswer", [](auto& r) {
        r.field("counts", &ClipboardCleanupExecutionAnswer::counts);
        r.field("removedIds", &ClipboardCleanupExecutionAnswer::removed_ids);
        r.field("skippedCount", &ClipboardCleanupExecutionAnswer::skipped_count);
        r.field("deletedFiles", &ClipboardCleanupExecutionAnswer::deleted_files);
        r.field("keptFiles", &ClipboardCleanupExecutionAnswer::kept_files);
        r.field("fileErrors", &ClipboardCleanupExecutionAnswer::file_errors);
      });
  return r;
}

const json::Record<ClipboardCollectedCounts>& describe(json::Tag<ClipboardCollectedCounts>) {
  static const auto& r = json::describe_record<ClipboardCollectedCounts>("ClipboardCollectedCounts", [](auto& r) {
    r.field("total", &ClipboardCollectedCounts::total);
    r.field("favorites", &ClipboardCollectedCounts::favorites);
    r.field("pinned", &ClipboardCollectedCounts::pinned);
    r.field("archived", &ClipboardCollectedCounts::archived);
  });
  return r;
}

const json::Record<ClipboardCleanupAvailability>& describe(json::Tag<ClipboardCleanupAvailability>) {
  static const auto& r =
      json::describe_record<ClipboardCleanupAvailability>("ClipboardCleanupAvailability", [](auto& r) {
        r.field("ocr", &ClipboardCleanupAvailability::ocr);
        r.field("paste", &ClipboardCleanupAvailability::paste);
        r.field("pathRef", &ClipboardCleanupAvailability::path_ref);
      });
  return r;
}

const json::Record<DeleteRecordsWithFilesAnswer>& describe(json::Tag<DeleteRecordsWithFilesAnswer>) {
  static const auto& r =
      json::describe_record<DeleteRecordsWithFilesAnswer>("DeleteRecordsWithFilesAnswer", [](auto& r) {
        r.field("removedIds", &DeleteRecordsWithFilesAnswer::removed_ids);
        r.field("deletedFiles", &DeleteRecordsWithFilesAnswer::deleted_files);
        r.field("keptFiles", &DeleteRecordsWithFilesAnswer::kept_files);
        r.field("fileErrors", &DeleteRecordsWithFilesAnswer::file_errors);
      });
  return r;
}

}  // namespace tova
