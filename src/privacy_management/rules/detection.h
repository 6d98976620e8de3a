// The rule engine: the five built-in detectors, the user's overrides of them and the user's own
// rules, run over one UTF-8 text. Pure: no settings, database or state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {

// Byte offsets into the text, end exclusive, both on character boundaries.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string category;
  bool operator==(const Span&) const = default;
};
// Stored form {"start","end","category"}: all three required, any other key refused.
const json::Record<Span>& describe(json::Tag<Span>);

struct PrivacyRuleMatch {
  std::string id;
  std::string name;
  bool operator==(const PrivacyRuleMatch&) const = default;
};
// {"id","name"}: both required, other keys ignored.
const json::Record<PrivacyRuleMatch>& describe(json::Tag<PrivacyRuleMatch>);

struct PrivacyMatchDetails {
  std::vector<PrivacyRuleMatch> rules;
  std::vector<std::string> model_categories;
  bool operator==(const PrivacyMatchDetails&) const = default;
};
// {"rules","model_categories"}: either may be missing (empty), other keys ignored.
const json::Record<PrivacyMatchDetails>& describe(json::Tag<PrivacyMatchDetails>);

struct PrivacyDetection {
  std::vector<std::string> categories;  // ascending by bytes, unique
  std::vector<Span> spans;              // in the order found, at most kMaxDetectionSpans
  PrivacyMatchDetails matches;          // model_categories empty from the rules
  bool operator==(const PrivacyDetection&) const = default;
};

// The rules run on at most this many bytes of text (a text of exactly this size is checked).
inline constexpr std::size_t kPrivacyRuleTextLimit = 131072;
// The most spans a state or a redaction accepts; a detection reports one more to show the excess.
inline constexpr std::size_t kMaxStoredSpans = 1024;
inline constexpr std::size_t kMaxDetectionSpans = 1025;

struct BuiltinPrivacyRule {
  std::string_view id;        // "builtin:" + category
  std::string_view category;
  std::string_view pattern;   // how the rule is shown to the user; detection runs the detectors
};
// BUILTIN_PRIVACY_RULES: five rows in report order.
const std::array<BuiltinPrivacyRule, 5>& builtin_privacy_rules();

// The White_Space characters the rules trim.
bool is_privacy_white_space(char32_t c);
std::string_view trim_privacy_white_space(std::string_view text);
// Blank: nothing left after trimming.
bool is_blank_privacy_text(std::string_view text);

struct DetectionRuleResult {
  std::vector<std::string> categories;
  std::vector<Span> spans;
  std::vector<std::string> matched_rule_ids;  // built-in ids in table order, then custom ids in rule order
};
DetectionRuleResult run_detection_rules(std::string_view text, const CompiledPrivacyRules& rules);
PrivacyDetection detect_text_privacy(const CompiledPrivacyRules& rules, std::string_view text);

// Sum over the first 17 characters of digit value × weight.
int identity_checksum(std::string_view first_seventeen);

}  // namespace tova::privacy
