// The privacy model's answer as a detection, with the rules' verdict added when the settings
// combine them. Spans that cannot all be trusted are dropped together; the categories stand.
#include "privacy_management/rules/merge.h"

#include <algorithm>

#include "settings/settings.h"

namespace tova::privacy {

namespace merge_detail {

// UTF-8 continuation bytes have the form 10xxxxxx, so an offset is a boundary when its byte is not
// one: in "é" (C3 A9) offset 1 fails. Offsets at or past the end pass, so the range must be tested
// separately, as span_fits does.
bool on_boundary(std::string_view text, std::uint64_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// An empty span fails. The range tests come first and short-circuit, so both offsets are known to
// lie within the text when the boundaries are looked at.
bool span_fits(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start < end && end <= text.size() && on_boundary(text, start) && on_boundary(text, end);
}

bool has_span_of(const std::vector<Span>& spans, const std::string& category) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.category == category; });
}

}  // namespace merge_detail

Result<PrivacyDetection> merge_model_and_rules(const PrivacyManagementSettings& settings,
                                               const CompiledPrivacyRules& rules, std::string_view text,
                                               const privacy_model::ModelCheckResult& model) {
  using namespace merge_detail;
  const std::vector<std::string>& enabled = settings.model_categories.morwenda_guard;
  // The enabled list is checked before it filters anything, so an invalid list fails the merge
  // instead of silently hiding model categories.
  if (auto checked = validate_privacy_model_categories(enabled); !checked)
    return err(std::move(checked).error());
  auto is_enabled = [&](const std::string& c) { return std::find(enabled.begin(), enabled.end(), c) != enabled.end(); };

  std::vector<std::string> kept_categories;
  for (const std::string& c : model.categories)
    if (is_enabled(c)) kept_categories.push_back(c);
  std::vector<Span> kept_spans;
  for (const auto& s : model.spans)
    if (is_enabled(s.category)) kept_spans.push_back(Span{s.start, s.end, s.category});

  PrivacyDetection out;
  // Without combining, the rules do not run, and an invalid enabled rule does not fail the merge.
  if (!settings.combine_rules) {
    out.categories = kept_categories;
    out.spans = std::move(kept_spans);
    out.matches.model_categories = std::move(kept_categories);
    return out;
  }

  if (rules.has_enabled_invalid_rule) return err(std::string("privacy_invalid_regex_rules"));
  PrivacyDetection found = detect_text_privacy(rules, text);
  out.matches.rules = std::move(found.matches.rules);
  // Copied, not moved, because the kept categories are still needed for the union and the span
  // check below.
  out.matches.model_categories = kept_categories;

  out.categories = found.categories;
  out.categories.insert(out.categories.end(), kept_categories.begin(), kept_categories.end());
  std::sort(out.categories.begin(), out.categories.end());
  out.categories.erase(std::unique(out.categories.begin(), out.categories.end()), out.categories.end());

  // The limit holds for both lists together: 1000 rule spans and 30 model spans make 1030, above
  // 1024, so no span is kept.
  bool spans_ok = found.spans.size() <= kMaxStoredSpans && kept_spans.size() <= kMaxStoredSpans &&
                  found.spans.size() + kept_spans.size() <= kMaxStoredSpans;
  for (const auto* list : {&found.spans, &kept_spans})
    for (const Span& s : *list)
      if (spans_ok && !span_fits(text, s.start, s.end)) spans_ok = false;
  // Each category needs a span from its own source; a model span does not vouch for a category the
  // rules found.
  for (const std::string& c : found.categories)
    if (spans_ok && !has_span_of(found.spans, c)) spans_ok = false;
  for (const std::string& c : kept_categories)
    if (spans_ok && !has_span_of(kept_spans, c)) spans_ok = false;
  if (spans_ok) {
    out.spans = std::move(found.spans);
    out.spans.insert(out.spans.end(), kept_spans.begin(), kept_spans.end());
  }
  return out;
}

PrivacyMatchDetails stored_match_details(const PrivacyDetection& detection) { return detection.matches; }

}  // namespace tova::privacy
