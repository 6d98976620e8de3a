// Cleanup suggestions by AI clients: marking one image record or paste item, whose text or image
// the client has actually looked at, as a candidate for the user to clean up. Nothing is deleted,
// hidden or archived; the user decides in the AI operation history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/library/frame.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::automation {

struct Config;
struct CleanupArgs;

// The invalid-data StorageError whose message is exactly `code` (e.g. "AI_CLEANUP_PROTECTED").
StorageError cleanup_error_code(std::string_view code);

// The kind's code in `ai_cleanup_suggestions`: "ocr" or "paste"; path references fail with
// "AI_CLEANUP_UNSUPPORTED_KIND".
Result<std::string_view, StorageError> cleanup_kind_code(RecordKind kind);

// One stored suggestion: "suggested" or "kept", and the content version it names.
struct CleanupSuggestion {
  std::string state;
  std::string content_version;
};

// The record's suggestion row, or none.
Result<std::optional<CleanupSuggestion>, StorageError> load_cleanup_suggestion(const db::Connection& conn,
                                                                               std::string_view kind_code,
                                                                               std::string_view record_id);

// The executor of "suggest_cleanup" (the dispatcher has checked the evidence grants and, for basis
// "image", resolved the image). One write transaction under the thread's AI write context: the
// strict scope, the kind, the reason (trimmed, at most 500 scalars, no control character but line
// feed), the content version against `expectedVersion`, favourite and pins, the basis, a kept row
// of the same version, then the upsert. Each refusal rolls everything back. On success:
// {"requestId", "kind", "recordId", "status": "suggested"}.
ExecutorResult suggest_cleanup_for_ai(Storage& storage, const Config& settings, const CleanupArgs& args);

}  // namespace tova::automation
