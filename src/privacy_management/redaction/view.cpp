#include "privacy_management/redaction/view.h"

#include <algorithm>
#include <utility>

#include "core/private_tags.h"
#include "privacy_management/state/state.h"
#include "records/history/record_services.h"

namespace tova::privacy {

bool is_pending_privacy_reason(std::string_view reason) {
  return reason == "unreadable" || reason == "model_pending" || reason == "batch_pending" ||
         reason == "model_error" || reason == "review_required" || reason == "too_large";
}

namespace {

bool view_span_boundary(std::string_view text, std::uint64_t at) {
  if (at == 0 || at == text.size()) return true;
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte < 0x80 || byte > 0xBF;
}

}  // namespace

std::optional<RecordPrivacyView> redact_text_spans(std::string_view text, const std::vector<Span>& spans) {
  if (spans.empty() || spans.size() > kMaxStoredSpans) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(spans.size());
  for (const Span& span : spans) {
    if (span.start >= span.end || span.end > text.size()) return std::nullopt;
    if (!view_span_boundary(text, span.start) || !view_span_boundary(text, span.end)) return std::nullopt;
    ranges.emplace_back(span.start, span.end);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  }
  RecordPrivacyView view;
  std::uint64_t cursor = 0;
  for (const auto& [start, end] : merged) {
    if (start > cursor) view.push_back(RedactedSegment{std::string(text.substr(cursor, start - cursor)), false});
    view.push_back(RedactedSegment{std::string(kRedactedMask), true});
    cursor = end;
  }
  if (cursor < text.size()) view.push_back(RedactedSegment{std::string(text.substr(cursor)), false});
  return view;
}

Result<std::optional<RecordPrivacyView>, StorageError> load_record_privacy_view(const db::Connection& conn,
                                                                                RecordKind kind,
                                                                                std::string_view record_id) {
  using Answer = std::optional<RecordPrivacyView>;
  TOVA_TRY(auto tags, record_tag_ids(conn, kind, record_id));
  if (!find_private_tag(tags)) return Answer{};
  TOVA_TRY(auto incomplete, ocr_record_incomplete(conn, kind, record_id));
  if (incomplete) return Answer{};
  TOVA_TRY(auto state, read_record_privacy_state(conn, kind, record_id));
  if (is_pending_privacy_reason(state.reason) || state.redaction_pending || !state.redaction) return Answer{};
  TOVA_TRY(auto text, read_record_text_for_privacy(conn, kind, record_id));
  if (!text || text->text.size() > kPrivacyRuleTextLimit) return Answer{};
  if (is_blank_privacy_text(text->text)) return Answer{};
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
  if (!fingerprint || *fingerprint != state.redaction->fingerprint) return Answer{};
  return redact_text_spans(text->text, state.redaction->spans);
}

Result<std::optional<std::string>, StorageError> resolve_record_privacy(const db::Connection& conn, RecordKind kind,
                                                                        std::string_view record_id) {
  TOVA_TRY(auto view, load_record_privacy_view(conn, kind, record_id));
  if (!view) return std::optional<std::string>{};
  std::string joined;
  for (const RedactedSegment& piece : *view) joined += piece.text;
  return std::optional<std::string>{std::move(joined)};
}

}  // namespace tova::privacy
