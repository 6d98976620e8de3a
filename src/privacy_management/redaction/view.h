// A private record's masked form: its text with every stored span replaced by "[REDACTED]", given
// only when the record is private, its state settled and the spans still belong to its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy_management/rules/detection.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::privacy {

inline constexpr std::string_view kRedactedMask = "[REDACTED]";

struct RedactedSegment {
  std::string text;
  bool concealed = false;
  bool operator==(const RedactedSegment&) const = default;
};
using RecordPrivacyView = std::vector<RedactedSegment>;

// "unreadable", "model_pending", "batch_pending", "model_error", "review_required", "too_large".
bool is_pending_privacy_reason(std::string_view reason);

// None when the spans do not fit the text (empty, more than 1024, out of bounds, off a character
// boundary, a text over 131072 bytes).
std::optional<RecordPrivacyView> redact_text_spans(std::string_view text, const std::vector<Span>& spans);
Result<std::optional<RecordPrivacyView>, StorageError> load_record_privacy_view(const db::Connection& conn,
                                                                                RecordKind kind,
                                                                                std::string_view record_id);
// The view joined into one text.
Result<std::optional<std::string>, StorageError> resolve_record_privacy(const db::Connection& conn, RecordKind kind,
                                                                        std::string_view record_id);

}  // namespace tova::privacy
