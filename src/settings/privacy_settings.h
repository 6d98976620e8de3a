// The privacy part of the settings record: its fields and defaults, its JSON form and decoding,
// the load-time repair, and the validation and compilation of the user's regular-expression rules
// into a shared, immutable rule set.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace re2 {
class RE2;
}

namespace tova {

struct PrivacyRegexRule {
  std::string id;
  std::string name;
  std::string pattern;
  bool enabled = false;
  bool operator==(const PrivacyRegexRule&) const = default;
};
const json::Record<PrivacyRegexRule>& describe(json::Tag<PrivacyRegexRule>);

// The model categories in use, per provider (one provider today).
struct PrivacyModelCategories {
  std::vector<std::string> morwenda_guard;
  bool operator==(const PrivacyModelCategories&) const = default;
};
// Missing categories are the default categories.
const json::Record<PrivacyModelCategories>& describe(json::Tag<PrivacyModelCategories>);

std::vector<std::string> default_privacy_model_categories();

struct PrivacyManagementSettings {
  std::string display_mode = "full";
  std::string screenshot_mode = "off";
  std::string clipboard_mode = "off";
  bool model_enabled = false;
  bool combine_rules = false;
  std::string model_provider = "morwenda_guard";
  PrivacyModelCategories model_categories{default_privacy_model_categories()};
  std::vector<PrivacyRegexRule> custom_regex_rules;
  std::vector<PrivacyRegexRule> builtin_regex_overrides;
  bool operator==(const PrivacyManagementSettings&) const = default;
};
// The written form: nine keys in order, categories as {"morwenda_guard": [...]}, each rule as
// {"id","name","pattern","enabled"}. The two rule lists are read leniently
// (deserialize_privacy_rule_list).
const json::Record<PrivacyManagementSettings>& describe(json::Tag<PrivacyManagementSettings>);

PrivacyManagementSettings default_privacy_settings();
inline PrivacyManagementSettings default_privacy_management_settings() {
  return default_privacy_settings();
}

// ---------------------------------------------------------------------------------------------
// Rules

// The five built-in rules an override may name.
bool is_known_builtin_rule_id(std::string_view id);

struct PrivacyRuleIssue {
  std::string rule_id;  // the rule's id when it is 1..64 bytes long, else empty
  std::string code;
  bool operator==(const PrivacyRuleIssue&) const = default;
};
PrivacyRuleIssue privacy_rule_issue(std::string_view rule_id, std::string_view code);

struct CompiledPrivacyRule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::shared_ptr<const re2::RE2> regex;  // never null
};

// What validating one list yields.
struct ValidatedPrivacyRules {
  std::vector<CompiledPrivacyRule> rules;  // the rules without any issue, in list order
  std::vector<PrivacyRuleIssue> issues;
  std::vector<std::size_t> failed_indexes;  // positions of rules with at least one issue
  bool has_enabled_invalid_rule = false;
};

struct CompiledPrivacyRules {
  std::vector<CompiledPrivacyRule> custom_rules;
  std::vector<CompiledPrivacyRule> overrides;
  std::vector<PrivacyRuleIssue> issues;  // custom rules first
  std::vector<std::size_t> failed_custom_indexes;
  std::vector<std::size_t> failed_override_indexes;
  bool has_enabled_invalid_rule = false;
};

// Limits on one rule's expression.
inline constexpr std::size_t kPrivacyPatternMaxBytes = 4096;
inline constexpr std::size_t kPrivacyRuleIdMaxBytes = 64;
inline constexpr std::size_t kPrivacyRuleNameMaxChars = 80;

ValidatedPrivacyRules validate_privacy_rules(const std::vector<PrivacyRegexRule>& rules,
                                             bool is_override);

// Validates and compiles both lists; recently seen lists are answered from a small cache.
std::shared_ptr<const CompiledPrivacyRules> compile_privacy_rules(
    const std::vector<PrivacyRegexRule>& custom, const std::vector<PrivacyRegexRule>& overrides);

// The repair applied when settings.json is loaded; true when anything changed.
bool normalize_privacy_settings_on_load(PrivacyManagementSettings& settings);

// ---------------------------------------------------------------------------------------------
// JSON (entry points over the descriptions above)

json::Value privacy_management_settings_to_json(const PrivacyManagementSettings& settings);
// Appends the compact text of the written form (the text the privacy configuration hash covers).
void serialize_privacy_management_settings(const PrivacyManagementSettings& settings,
                                           std::string& out);

Result<PrivacyManagementSettings> deserialize_privacy_management_settings(const json::Value& v);
Result<PrivacyRegexRule> deserialize_privacy_regex_rule(const json::Value& v);
// Never fails: a non-array gives an empty list, an unreadable element a disabled rule.
std::vector<PrivacyRegexRule> deserialize_privacy_rule_list(const json::Value& v);

}  // namespace tova
